// Urdu in the running window: right to left, with Nastaliq's tall lines. At a phone's, a tablet's
// and a desktop's width in both themes, the list rows, note cards, task rows and buttons keep
// their text whole and in reading order. The pictures land in build/test-output/rtl for a look.
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/session_state_service.h"
#include "shell/quorvan_root.h"
#include "shell/service_registry.h"
#include "store/repositories/items_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/editor/edit_item_screen.h"
#include "widgets/files/files_panel.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/item_detail/generic_item_detail.h"
#include "widgets/items/item_tiles.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/notes/note_card.h"
#include "widgets/tasks/task_views.h"
#include "widgets/theme/theme_manager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>

#include <gtest/gtest.h>

#include <functional>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::awaitTask;
using test::text;

// The widest run of background columns between the first and the last column with ink: an icon
// and its label drawn apart leave a wide one.
int widestInnerGap(const QImage& image)
{
    const QRgb background = image.pixel(2, image.height() / 2);
    QList<bool> inked;
    for (int x = 0; x < image.width(); ++x) {
        bool ink = false;
        for (int y = 0; y < image.height() && !ink; ++y) {
            const QColor c(image.pixel(x, y));
            const QColor b(background);
            ink = std::abs(c.red() - b.red()) + std::abs(c.green() - b.green()) +
                      std::abs(c.blue() - b.blue()) >
                  90;
        }
        inked << ink;
    }
    const int first = int(inked.indexOf(true));
    const int last = int(inked.lastIndexOf(true));
    int widest = 0;
    int run = 0;
    for (int x = first; x >= 0 && x <= last; ++x) {
        run = inked[x] ? 0 : run + 1;
        widest = std::max(widest, run);
    }
    return widest;
}

// Where a label draws its text, in its window: a plain-text label mirrors its alignment by the
// direction of the text itself.
QRect drawnText(const QLabel* label)
{
    const Qt::LayoutDirection own = label->text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    const QRect drawn =
        QStyle::alignedRect(own, QStyle::visualAlignment(own, label->alignment()),
                            label->fontMetrics().size(0, label->text()), label->contentsRect());
    return QRect(label->mapTo(label->window(), drawn.topLeft()), drawn.size());
}

int inkRight(const QLabel* label)
{
    return drawnText(label).right();
}

// How many pixels of a one-line label's letters reach above or below the label, where they are
// cut off.
int inkOutside(const QLabel* label)
{
    const QFontMetrics fm(label->font());
    const QRect cr = label->contentsRect();
    const int baseline = cr.top() + (cr.height() - fm.height()) / 2 + fm.ascent();
    const QRect ink = fm.boundingRect(label->text()).translated(0, baseline);
    return std::max({0, -ink.top(), ink.bottom() + 1 - label->height()});
}

// The labels whose letters, drawn where the label draws them, reach outside the label, where
// they are cut off: Nastaliq's ink runs past the advance a line is measured by, above, below
// and at the line's start.
QStringList labelsCuttingTheirInk(const QWidget* root)
{
    QStringList cut;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->wordWrap() || label->text().isEmpty() ||
            label->text().contains(u'\n') || label->textFormat() == Qt::RichText ||
            !label->pixmap().isNull() || !label->text().isRightToLeft()) {
            continue;
        }
        const QFontMetrics fm(label->font());
        const Qt::LayoutDirection own = Qt::RightToLeft;
        const QRect box = QStyle::alignedRect(own, QStyle::visualAlignment(own, label->alignment()),
                                              fm.size(0, label->text()), label->contentsRect());
        const int baseline = box.top() + (box.height() - fm.height()) / 2 + fm.ascent();
        const QRect ink = fm.tightBoundingRect(label->text()).translated(box.left(), baseline);
        // A label scrolled out of view, wholly or in part, is left for the rows in view.
        const QRect seen = label->visibleRegion().boundingRect();
        if (seen == label->rect() && !seen.contains(ink)) {
            cut << QStringLiteral("%1=%2 ink %3,%4 %5x%6 in %7,%8 %9x%10")
                       .arg(label->objectName(), label->text())
                       .arg(ink.x())
                       .arg(ink.y())
                       .arg(ink.width())
                       .arg(ink.height())
                       .arg(seen.x())
                       .arg(seen.y())
                       .arg(seen.width())
                       .arg(seen.height());
        }
    }
    return cut;
}

class RightToLeft : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
        app.click(app.waitForButton(text(k::dismiss)));
        ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("password"), QStringLiteral("Bank of the North")));
        ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("note"), QStringLiteral("Shopping ideas")));
        TasksViewModel& tasks = app.registry().tasksViewModel();
        const auto list =
            awaitTask(tasks.createList(QStringLiteral("Errands for the week"), QStringLiteral("List Name")));
        ASSERT_TRUE(list);
        const qint64 noon = QDateTime(QDate::currentDate(), QTime(12, 0)).toMSecsSinceEpoch();
        for (const QString& t :
             {QStringLiteral("Buy stamps"), QStringLiteral("Post the letters to the bank")}) {
            awaitTask(tasks.addTask(t, noon, std::nullopt, *list, QStringLiteral("Title")));
        }
        listId = *list;
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/rtl");
        QDir().mkpath(dir);
    }
    void shoot(const QString& name)
    {
        SnackBarHost* snacks = app.stack().navigator()->snackBars();
        while (snacks->current()) {
            snacks->closeCurrent();
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(test::runPendingEvents());
        const QImage picture = app.window().grab().toImage();
        test::expectDrawnInTheme(app.window(), picture);
        EXPECT_TRUE(picture.save(dir + u'/' + name + QStringLiteral(".png")));
    }
    void show(int section)
    {
        app.registry().homeViewModel().setNavigationIndex(section);
        QCoreApplication::processEvents();
    }

    AppFixture app;
    QString dir;
    QString listId;
};

TEST_F(RightToLeft, UrduRowsCardsAndButtonsKeepTheirTextWholeAndInReadingOrder)
{
    SettingsViewModel& settings = app.registry().settingsViewModel();
    awaitTask(settings.setAppLanguage(QStringLiteral("ur")));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::layoutDirection() == Qt::RightToLeft; }));
    const AppTheme& theme = currentTheme();
    const QFontMetrics title(theme.font(TextRole::titleMedium));
    const QFontMetrics small(theme.font(TextRole::bodySmall));
    ASSERT_GT(glyphOverflow(theme.font(TextRole::bodySmall)), 0) << "Urdu leads with Nastaliq";
    TasksViewModel& tasks = app.registry().tasksViewModel();
    awaitTask(app.registry().homeViewModel().selectItem(std::nullopt)); // the list, not an item's page
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        for (const int width : {400, 800, 1280}) {
            SCOPED_TRACE(width);
            const QString suffix = QStringLiteral("%1_%2").arg(width).arg(toString(mode));
            app.resize(width, 860);

            // The items list: each row as tall as its Nastaliq lines, the icon at the right.
            const auto viewAs = [&](bool grid) {
                if (settings.isGridView() != grid) {
                    awaitTask(settings.toggleViewMode());
                }
            };
            viewAs(false);
            show(0);
            auto* items = app.waitFor<QListView>(QStringLiteral("home_list"));
            ASSERT_TRUE(items);
            ASSERT_TRUE(app.waitUntil([&] { return items->model()->rowCount() == 3; }));
            for (int row = 0; row < 3; ++row) {
                const QRect r = items->visualRect(items->model()->index(row, 0));
                // Title, the list's counter line, the date: none drawn into the next.
                EXPECT_GE(r.height(), title.height() + 2 * small.height()) << row;
                EXPECT_GT(VaultItemTile::leadingRect(r).left(), r.center().x()) << row;
            }
            EXPECT_EQ(test::cutLabels(&app.window()), QStringList()) << "items_";
            shoot(QStringLiteral("items_") + suffix);

            // Notes: the card's band holds the name over the date.
            viewAs(true);
            show(1);
            auto* card = app.waitFor<NoteCard>(QStringLiteral("noteCard"));
            ASSERT_TRUE(card);
            QFont name = theme.font(TextRole::bodyLarge);
            name.setBold(true);
            EXPECT_GE(card->height(), 240 - 60 + QFontMetrics(name).height() + small.height() + 20);
            EXPECT_LT(card->editRect().right(), card->width() / 2) << "its buttons at the end: the left";
            // "+ New Note" stands across the window's width below 600 px: the icon stays by its label.
            auto* newNote = app.waitFor<QPushButton>(QStringLiteral("addNoteButton"));
            ASSERT_TRUE(newNote);
            EXPECT_LE(widestInnerGap(newNote->grab().toImage()), 16);
            EXPECT_EQ(test::cutLabels(&app.window()), QStringList()) << "notes_";
            shoot(QStringLiteral("notes_") + suffix);

            // Tasks of the list: the box at the right, the status at the left; "+ New Task List"
            // and "+ New Task" keep their icons by their labels.
            show(2);
            tasks.setFilter(TaskFilter::list, listId);
            auto* rows = app.waitFor<TaskListView>(QStringLiteral("taskListView"));
            ASSERT_TRUE(rows);
            ASSERT_TRUE(app.waitUntil([&] { return rows->model()->rowCount() == 2; }));
            const QRect row = rows->visualRect(rows->model()->index(0, 0));
            EXPECT_GT(rows->tileDelegate()->checkRect(row).left(), row.center().x());
            EXPECT_LT(rows->tileDelegate()->chipRect(row, text(k::taskStatusTodo)).right(), row.center().x());
            for (const char* name : {"newTaskButton", "newTaskListButton"}) {
                auto* button = app.find<QPushButton>(QString::fromLatin1(name));
                if (!button) {
                    continue; // the list pane is hidden on a narrow window
                }
                button->setMinimumWidth(300); // as wide as the pane makes it, and more
                QCoreApplication::processEvents();
                EXPECT_LE(widestInnerGap(button->grab().toImage()), 16) << name;
                button->setMinimumWidth(0);
            }
            EXPECT_EQ(test::cutLabels(&app.window()), QStringList()) << "tasks_";
            shoot(QStringLiteral("tasks_") + suffix);
            app.registry().sessionStateService().setTaskViewMode(2);
            auto* timeline = app.waitFor<TaskListView>(QStringLiteral("taskTimelineView"));
            ASSERT_TRUE(timeline);
            EXPECT_EQ(test::cutLabels(&app.window()), QStringList()) << "timeline_";
            shoot(QStringLiteral("timeline_") + suffix);
            app.registry().sessionStateService().setTaskViewMode(1);
            ASSERT_TRUE(app.waitFor(QStringLiteral("kanbanHeader")));
            EXPECT_EQ(test::cutLabels(&app.window()), QStringList()) << "kanban";
            shoot(QStringLiteral("kanban_") + suffix);
            app.registry().sessionStateService().setTaskViewMode(0);
            tasks.setFilter(TaskFilter::today);
        }
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
}

// An authenticator in Urdu: its page and its editor at every width and in both themes, each
// label whole and level with its value.
TEST_F(RightToLeft, UrduAuthenticatorPageAndEditorKeepTheirLabelsWhole)
{
    ServiceRegistry& r = app.registry();
    awaitTask(r.itemsRepository().createItem(
        r.authService().dataKey(), QStringLiteral("Mail code"),
        R"([{"key":"username","label":"","value":"ana@example.com","type":"text"},)"
        R"({"key":"totpSecret","label":"","value":"{\"secret\":\"JBSWY3DPEHPK3PXP\"}","type":"otp"}])",
        QStringLiteral("otp")));
    SettingsViewModel& settings = app.registry().settingsViewModel();
    awaitTask(settings.setAppLanguage(QStringLiteral("ur")));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::layoutDirection() == Qt::RightToLeft; }));
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        for (const int width : {400, 800, 1280}) {
            SCOPED_TRACE(width);
            const QString suffix = QStringLiteral("%1_%2").arg(width).arg(toString(mode));
            app.resize(width, 860);
            show(0);
            app.clickItem(QStringLiteral("Mail code"));
            QWidget* page = app.waitFor(QStringLiteral("itemDetailScreen"));
            ASSERT_TRUE(page);
            ASSERT_TRUE(test::runPendingEvents());
            EXPECT_EQ(test::cutLabels(&app.window()), QStringList()) << "otp_page_";
            // Both labels keep to the right edge, where the row starts, though one opens with
            // "OTP": the page's right edge is the start of every row.
            auto* otpLabel = app.waitFor<QLabel>(QStringLiteral("otpLabel"), page);
            auto* rowLabel = app.waitFor<QLabel>(QStringLiteral("rowLabel"), page);
            ASSERT_TRUE(otpLabel && rowLabel);
            ASSERT_TRUE(test::runPendingEvents()); // laid out at this width
            EXPECT_NEAR(inkRight(otpLabel), inkRight(rowLabel), 24);
            shoot(QStringLiteral("otp_page_") + suffix);
            // Back to the list, so the next width opens a page of its own and not this one.
            if (QWidget* back = app.find(QStringLiteral("backButton"), page)) {
                app.click(back);
            }
            awaitTask(app.registry().homeViewModel().selectItem(std::nullopt));
            ASSERT_TRUE(
                app.waitUntil([&] { return app.find(QStringLiteral("itemDetailScreen")) == nullptr; }));
            ASSERT_TRUE(test::runPendingEvents());
        }
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
}

// Urdu writes its dates and times in its own digits wherever they show: the fields of an item's
// page, under the system format and a chosen one, and the date fields of its editor, as the
// list's cards do.
TEST_F(RightToLeft, UrduWritesTheDatesOfAnItemInItsOwnDigits)
{
    ServiceRegistry& r = app.registry();
    awaitTask(r.itemsRepository().createItem(
        r.authService().dataKey(), QStringLiteral("Flight"),
        R"([{"key":"departs","label":"Departs","value":"2026-12-29T14:08:00.000","type":"dateTime"},)"
        R"({"key":"day","label":"Day","value":"2026-12-28T00:00:00.000","type":"date"},)"
        R"({"key":"boarding","label":"Boarding","value":"2026-12-29T13:30:00.000","type":"time"}])",
        QStringLiteral("note")));
    SettingsViewModel& settings = app.registry().settingsViewModel();
    awaitTask(settings.setAppLanguage(QStringLiteral("ur")));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::layoutDirection() == Qt::RightToLeft; }));
    const auto inUrduDigits = [](const QString& shown) {
        return !shown.isEmpty() && !shown.contains(QRegularExpression(QStringLiteral("[0-9]"))) &&
               shown.contains(QRegularExpression(QStringLiteral("[\u06F0-\u06F9]")));
    };
    for (const char* format : {"system", "dd/MM/yyyy HH:mm", "MM/dd/yyyy h:mm a"}) {
        SCOPED_TRACE(format);
        awaitTask(settings.setDateFormat(QString::fromLatin1(format)));
        show(0);
        app.clickItem(QStringLiteral("Flight"));
        QWidget* pane = app.waitFor(QStringLiteral("detailPane"));
        ASSERT_TRUE(pane);
        QList<DetailRow*> rows;
        ASSERT_TRUE(app.waitUntil([&] {
            rows.clear();
            for (DetailRow* row : pane->findChildren<DetailRow*>()) {
                if (row->isVisible()) {
                    rows << row;
                }
            }
            return rows.size() == 3;
        }));
        for (DetailRow* row : rows) {
            EXPECT_TRUE(inUrduDigits(row->shownValue())) << row->shownValue().toStdString();
        }
    }
    app.click(app.waitFor(QStringLiteral("editButton"), app.waitFor(QStringLiteral("detailPane"))));
    auto* editor = app.waitFor<EditItemScreen>(QStringLiteral("editItemScreen"));
    ASSERT_TRUE(editor);
    // Each date field of the form shows its value as a line of text.
    QStringList dates;
    ASSERT_TRUE(app.waitUntil([&] {
        dates.clear();
        for (QLabel* label : editor->findChildren<QLabel*>()) {
            if (label->isVisibleTo(editor) &&
                label->text().contains(QRegularExpression(QStringLiteral("[0-9\u06F0-\u06F9]")))) {
                dates << label->text();
            }
        }
        return dates.size() >= 3;
    })) << dates.join(u'|').toStdString();
    for (const QString& date : dates) {
        EXPECT_TRUE(inUrduDigits(date)) << date.toStdString();
    }
    shoot(QStringLiteral("dates_editor"));
    awaitTask(settings.setDateFormat(QStringLiteral("system")));
}

// Settings in Urdu, both themes: a value without Urdu letters ("100%") stands under its title at
// the start of the row, and the section headings keep Nastaliq's tall letters whole.
TEST_F(RightToLeft, UrduSettingsValuesSitUnderTheirTitlesAndHeadingsStayWhole)
{
    SettingsViewModel& settings = app.registry().settingsViewModel();
    awaitTask(settings.setAppLanguage(QStringLiteral("ur")));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::layoutDirection() == Qt::RightToLeft; }));
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        for (const int width : {400, 1280}) {
            SCOPED_TRACE(width);
            app.resize(width, 860);
            show(5);
            ASSERT_TRUE(app.waitFor(QStringLiteral("settingsScreen")));
            ASSERT_TRUE(test::runPendingEvents()); // the page rebuilt for this width and theme
            QLabel* title = nullptr;
            QLabel* value = nullptr;
            ASSERT_TRUE(app.waitUntil([&] {
                QWidget* scale = app.find(QStringLiteral("settingsTile_appScale"));
                title = scale ? app.find<QLabel>(QStringLiteral("settingsTileTitle"), scale) : nullptr;
                value = scale ? app.find<QLabel>(QStringLiteral("settingsTileSubtitle"), scale) : nullptr;
                return title && value && value->isVisible();
            }));
            ASSERT_FALSE(value->text().isRightToLeft()) << "a value of digits alone";
            EXPECT_NEAR(inkRight(value), inkRight(title), 4);
            const auto headings = app.window().findChildren<QLabel*>(QStringLiteral("settingsSectionTitle"));
            ASSERT_FALSE(headings.isEmpty());
            for (const QLabel* heading : headings) {
                if (heading->isVisible()) {
                    EXPECT_EQ(inkOutside(heading), 0) << heading->text().toStdString();
                }
            }
            shoot(QStringLiteral("settings_%1_%2").arg(width).arg(toString(mode)));
        }
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
}

// Headings and titles of every screen in Urdu, at a phone's, a short and a desktop's window, in
// both themes: each keeps its letters inside its label, the card's heading above its first row
// too.
TEST_F(RightToLeft, UrduHeadingsKeepTheirInkInsideTheirLabels)
{
    SettingsViewModel& settings = app.registry().settingsViewModel();
    awaitTask(settings.setAppLanguage(QStringLiteral("ur")));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::layoutDirection() == Qt::RightToLeft; }));
    struct Screen {
        const char* name;
        std::function<QWidget*()> open;
    };
    const std::vector<Screen> screens{
        {"home",
         [&] {
             show(0);
             return static_cast<QWidget*>(&app.window());
         }},
        {"item",
         [&] {
             show(0);
             app.clickItem(QStringLiteral("Bank of the North"));
             // Its headings once its item has loaded, not the page's spinner.
             QWidget* page = app.waitFor(QStringLiteral("itemDetailScreen"));
             return page && app.waitFor(QStringLiteral("detailTitle"), page) ? page : nullptr;
         }},
        {"notes",
         [&] {
             show(1);
             return app.waitFor(QStringLiteral("noteCard"));
         }},
        {"localSync",
         [&] {
             app.chooseMenuEntry(text(k::localSync));
             return app.waitFor(QStringLiteral("localSyncScreen"));
         }},
        {"settings",
         [&] {
             show(5);
             return app.waitFor(QStringLiteral("settingsScreen"));
         }},
        {"backups",
         [&] {
             app.chooseMenuEntry(text(k::backups));
             return app.waitFor(QStringLiteral("backupsScreen"));
         }},
    };
    awaitTask(app.registry().homeViewModel().selectItem(std::nullopt)); // the list, not an item's page
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        for (const QSize size : {QSize(480, 860), QSize(800, 440), QSize(1400, 860)}) {
            app.resize(size.width(), size.height());
            for (const Screen& screen : screens) {
                SCOPED_TRACE(screen.name);
                SCOPED_TRACE(size.width());
                QWidget* shown = screen.open();
                ASSERT_TRUE(shown);
                ASSERT_TRUE(test::runPendingEvents());
                EXPECT_EQ(labelsCuttingTheirInk(shown->window()).join(QStringLiteral(" | ")).toStdString(),
                          "");
                shoot(QStringLiteral("headings_%1_%2x%3_%4")
                          .arg(QString::fromLatin1(screen.name))
                          .arg(size.width())
                          .arg(size.height())
                          .arg(toString(mode)));
                if (QWidget* back = app.find(QStringLiteral("backButton"),
                                             app.find(QStringLiteral("itemDetailScreen")))) {
                    app.click(back);
                }
                QWidget* backups = app.find(QStringLiteral("backupsScreen"));
                if (backups && backups->window() != &app.window()) {
                    backups->window()->close();
                }
                awaitTask(app.registry().homeViewModel().selectItem(std::nullopt));
                ASSERT_TRUE(test::runPendingEvents());
            }
        }
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
}

// A short window squeezes the list under the search, not the search and its count into each other.
TEST_F(RightToLeft, UrduItemCountKeepsClearOfTheSearchInAShortWindow)
{
    SettingsViewModel& settings = app.registry().settingsViewModel();
    awaitTask(settings.setAppLanguage(QStringLiteral("ur")));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::layoutDirection() == Qt::RightToLeft; }));
    awaitTask(app.registry().homeViewModel().selectItem(std::nullopt));
    app.resize(800, 440);
    show(0);
    ASSERT_TRUE(test::runPendingEvents());
    QWidget* pane = app.waitFor(QStringLiteral("itemsPane"));
    ASSERT_TRUE(pane);
    QWidget* search = app.find(QStringLiteral("searchField"), pane);
    auto* count = app.find<QLabel>(QStringLiteral("itemsPaneCount"), pane);
    ASSERT_TRUE(search && count);
    ASSERT_FALSE(count->text().isEmpty());
    const QRect searchRect(search->mapTo(&app.window(), QPoint()), search->size());
    const QRect countRect(count->mapTo(&app.window(), QPoint()), count->size());
    EXPECT_FALSE(searchRect.intersects(countRect))
        << "search " << searchRect.y() << "+" << searchRect.height() << ", count " << countRect.y() << "+"
        << countRect.height();
    EXPECT_GE(count->height(), count->minimumSizeHint().height())
        << "the count keeps the room of its letters";
    shoot(QStringLiteral("item_count_800x440"));
}

// Latin words in an Urdu line and Urdu words in a Latin line ("اردو" in the language list) look
// as big as the line's own letters: their bodies and their tallest letters come out alike in the
// fonts the window draws with, at the sizes of body text and of titles.
TEST_F(RightToLeft, LatinAndUrduRunsOfALineLookAlikeInSize)
{
    SettingsViewModel& settings = app.registry().settingsViewModel();
    struct Case {
        const char* language;
        TextRole role;
    };
    for (const Case& c : {Case{"ur", TextRole::bodyMedium}, Case{"ur", TextRole::titleMedium},
                          Case{"ur", TextRole::bodySmall}, Case{"en", TextRole::bodyLarge},
                          Case{"de", TextRole::bodyMedium}}) {
        SCOPED_TRACE(c.language);
        SCOPED_TRACE(int(c.role));
        awaitTask(settings.setAppLanguage(QString::fromLatin1(c.language)));
        ASSERT_TRUE(app.waitUntil([&] { return uiLanguage() == QString::fromLatin1(c.language); }));
        QFont font = currentTheme().font(c.role);
        font.setPixelSize(48); // large enough to measure a letter's body to the pixel
        const VisualSize latin = visualSize(font, latinSample());
        const VisualSize urdu = visualSize(font, urduSample());
        ASSERT_GT(latin.body, 0);
        ASSERT_GT(urdu.body, 0);
        EXPECT_NEAR(sizeMatch(latin, urdu), 1.0, 0.1)
            << latin.body << '/' << latin.tallest << " against " << urdu.body << '/' << urdu.tallest;
        // Nastaliq's alef stands higher over its letters' bodies than a Latin ascender does: one
        // scale matches the two together, each alone stays within a few tenths.
        EXPECT_NEAR(urdu.body / latin.body, 1.0, 0.4);
        EXPECT_NEAR(urdu.tallest / latin.tallest, 1.0, 0.4);
    }
    awaitTask(settings.setAppLanguage(QStringLiteral("en")));
}

// A file's name under its picture in the item's files panel, in Urdu: the line is as tall as the
// name's font draws, Nastaliq's reach included, so nothing of it is cut at the tile's foot.
TEST_F(RightToLeft, UrduFileNamesUnderThumbnailsStayWhole)
{
    const QString picked = test::freshDir(QStringLiteral("rtl-files"));
    QFile file(picked + QStringLiteral("/statement-june.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("balance\n");
    file.close();
    SettingsViewModel& settings = app.registry().settingsViewModel();
    awaitTask(settings.setAppLanguage(QStringLiteral("ur")));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::layoutDirection() == Qt::RightToLeft; }));
    show(0);
    app.clickItem(QStringLiteral("Bank of the North"));
    app.dialogs().toOpen = {file.fileName()};
    app.click(app.waitForButton(text(k::filesAdd)));
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        FileThumbTile* tile = nullptr;
        const auto tileShown = [&] {
            tile = app.find<FileThumbTile>(QStringLiteral("fileThumbTile"),
                                           app.find(QStringLiteral("detailPane")));
            return tile && tile->isVisible() && !tile->nameRect().isEmpty();
        };
        ASSERT_TRUE(app.waitUntil(tileShown, 30000));
        ASSERT_TRUE(test::runPendingEvents());
        // Those events may have built the tiles anew (a thumbnail that arrived, the new theme, the
        // pane built again for the item the file changed), and the new ones come a turn or more later.
        ASSERT_TRUE(app.waitUntil(tileShown, 30000));
        const QFont font = FileThumbTile::nameFont();
        ASSERT_GT(glyphOverflow(font), 0) << "Urdu leads with Nastaliq";
        const QFontMetrics fm(font);
        const QRect name = tile->nameRect();
        const int baseline = name.top() + (name.height() - fm.height()) / 2 + fm.ascent();
        const QString shown = fm.elidedText(tile->file().name, Qt::ElideRight, name.width());
        const QRect ink = fm.boundingRect(shown).translated(0, baseline);
        EXPECT_GE(ink.top(), name.top());
        EXPECT_LE(ink.bottom(), name.bottom());
        // and the strip that holds the tiles shows all of it
        EXPECT_LE(ink.bottom(), tile->visibleRegion().boundingRect().bottom());
        shoot(QStringLiteral("file_tiles_") + toString(mode));
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
}

} // namespace
} // namespace quorvan
