// A walk through the screens of the shell and the account dialogs in the running window, at a
// phone's, a tablet's and a desktop's width in both themes: the tools menu, the settings page and
// the recovery key dialog. The pictures land in build/test-output/walk for a look.
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "shell/quorvan_root.h"
#include "shell/service_registry.h"
#include "store/repositories/items_repository.h"
#include "support/app_fixture.h"
#include "support/await_task.h"
#include "support/picture_checks.h"
#include "support/test_env.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/backups/backup_reminder_banner.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPainter>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::awaitTask;
using test::text;

class ShellWalk : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
        app.click(app.waitForButton(text(k::dismiss)));
        // A vault with something in it: an empty one shows its first steps instead of the tools.
        ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("password"), QStringLiteral("Bank")));
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/walk");
        QDir().mkpath(dir);
    }

    // Saves the window (with `popup` drawn over it) after checking what it shows: drawn in the theme
    // in effect, no label cut, the popup over the window and not squeezed.
    void shoot(const QString& name, QWidget* popup = nullptr)
    {
        ASSERT_TRUE(test::runPendingEvents());
        QImage shot = app.window().grab().toImage();
        test::expectDrawnInTheme(app.window(), shot);
        EXPECT_EQ(test::cutLabels(&app.window()), QStringList()) << name.toStdString();
        if (popup) {
            // Opened over the window (it may reach past a narrow one), as wide as its entries need.
            const QRect window(app.window().mapToGlobal(QPoint(0, 0)), app.window().size());
            EXPECT_TRUE(window.intersects(popup->geometry())) << name.toStdString();
            EXPECT_GE(popup->width(), popup->sizeHint().width()) << name.toStdString();
            QPainter painter(&shot);
            painter.drawPixmap(app.window().mapFromGlobal(popup->pos()), popup->grab());
        }
        EXPECT_TRUE(shot.save(dir + u'/' + name + QStringLiteral(".png"))) << name.toStdString();
    }

    AppFixture app;
    QString dir;
};

TEST_F(ShellWalk, ToolsMenuSettingsAndRecoveryKeyAtThreeWidthsInBothThemes)
{
    SettingsViewModel& settings = app.registry().settingsViewModel();
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        for (const int width : {400, 800, 1280}) {
            SCOPED_TRACE(width);
            const QString suffix = QStringLiteral("%1_%2").arg(width).arg(toString(mode));
            app.resize(width, 860);
            app.registry().homeViewModel().setNavigationIndex(0);
            QCoreApplication::processEvents();

            // The tools menu from the rail, or from the top bar where there is no rail.
            QWidget* tools = app.find(QStringLiteral("railTools"));
            if (!tools) {
                tools = app.waitFor(QStringLiteral("toolsButton"));
            }
            ASSERT_TRUE(tools);
            app.click(tools);
            QMenu* menu = nullptr;
            ASSERT_TRUE(app.waitUntil([&] {
                menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                return menu && menu->isVisible();
            }));
            QStringList entries;
            for (QAction* action : menu->actions()) {
                entries << action->text();
            }
            EXPECT_FALSE(entries.contains(text(k::syncNow))) << entries.join(u',').toStdString();
            shoot(QStringLiteral("tools_menu_") + suffix, menu);
            menu->close();

            app.registry().homeViewModel().setNavigationIndex(5);
            ASSERT_TRUE(app.waitFor(QStringLiteral("settingsScreen")));
            shoot(QStringLiteral("settings_") + suffix);
            // One title, in the top bar or nowhere (the rail names the section).
            int titles = 0;
            for (QLabel* label : app.window().findChildren<QLabel*>()) {
                titles += label->isVisible() && label->text() == text(k::settings) ? 1 : 0;
            }
            EXPECT_LE(titles, 1);

            app.click(app.waitFor(QStringLiteral("settingsTile_recoveryKey")));
            QWidget* dialog = app.waitFor(QStringLiteral("recoveryKeyDialog"));
            ASSERT_TRUE(dialog);
            EXPECT_LE(dialog->mapTo(&app.window(), QPoint(dialog->width(), 0)).x(), app.window().width());
            shoot(QStringLiteral("recovery_key_") + suffix);
            app.click(app.waitFor(QStringLiteral("accountDialogClose"), dialog));
            ASSERT_TRUE(
                app.waitUntil([&] { return app.find(QStringLiteral("recoveryKeyDialog")) == nullptr; }));
        }
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
}

// A wide but short window (800x440) with an item open beside the list: its first rows show whole
// above the footer, in both themes; who changed it last comes after the fields there.
TEST_F(ShellWalk, ItemBesideTheListAtAShortWindowShowsItsRowsAboveTheFooter)
{
    ServiceRegistry& r = app.registry();
    awaitTask(r.itemsRepository().createItem(
        r.authService().dataKey(), QStringLiteral("Mail"),
        R"([{"key":"username","label":"","value":"ana@example.com","type":"text"},)"
        R"({"key":"password","label":"","value":"s3cret-pass","type":"password"}])",
        QStringLiteral("password")));
    awaitTask(r.homeViewModel().refresh());
    SettingsViewModel& settings = r.settingsViewModel();
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        app.resize(800, 440);
        app.clickItem(QStringLiteral("Mail"));
        ASSERT_TRUE(test::runPendingEvents());
        QWidget* body = nullptr;
        QWidget* footer = nullptr;
        QList<QWidget*> rows;
        ASSERT_TRUE(app.waitUntil([&] {
            QWidget* page = app.find(QStringLiteral("itemDetailScreen"));
            body = page ? app.find(QStringLiteral("detailBody"), page) : nullptr;
            footer = page ? app.find(QStringLiteral("detailActions"), page) : nullptr;
            rows = page ? page->findChildren<QWidget*>(QStringLiteral("detailRow")) : QList<QWidget*>();
            return body && footer && rows.size() >= 2 && body->isVisible();
        }));
        SnackBarHost* snacks = app.stack().navigator()->snackBars();
        while (snacks->current()) {
            snacks->closeCurrent();
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(test::runPendingEvents());
        const QWidget* viewport = static_cast<QAbstractScrollArea*>(body)->viewport();
        const int shownBottom = viewport->mapTo(&app.window(), QPoint(0, viewport->height())).y();
        const int footerTop = footer->mapTo(&app.window(), QPoint(0, 0)).y();
        EXPECT_LE(shownBottom, footerTop);
        // Username and Password: each row whole, its label and its value.
        for (const QWidget* row : rows.first(2)) {
            const int rowBottom = row->mapTo(&app.window(), QPoint(0, row->height())).y();
            EXPECT_LE(rowBottom, shownBottom) << row->findChild<QLabel*>()->text().toStdString();
        }
        EXPECT_NE(app.find(QStringLiteral("itemUpdatedBox"), body), nullptr)
            << "still told, after the fields";
        shoot(QStringLiteral("item_beside_list_800x440_") + toString(mode));
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
}

// The backup reminder a new vault shows: its text wrapped in a tall window, one line over its
// buttons in a short one, so the list under it keeps rows to show.
TEST_F(ShellWalk, TheBackupReminderTakesOneLineInAShortWindow)
{
    auto* banner = app.waitFor<BackupReminderBanner>(QStringLiteral("backupReminderBanner"));
    ASSERT_TRUE(banner);
    auto* text = app.waitFor<QLabel>(QStringLiteral("backupReminderText"), banner);
    const QString whole = text->text();
    ASSERT_TRUE(whole.startsWith(QStringLiteral("Your backups are only on this device.")));
    SettingsViewModel& settings = app.registry().settingsViewModel();
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        awaitTask(settings.setThemeMode(mode));
        app.resize(800, 440);
        ASSERT_TRUE(app.waitUntil([&] { return banner->isCompact(); }));
        ASSERT_TRUE(test::runPendingEvents());
        EXPECT_LE(banner->height(), 72);
        EXPECT_NE(text->text(), whole) << "cut to one line";
        EXPECT_GE(text->width(), banner->width() / 2);
        EXPECT_EQ(text->toolTip(), whole);
        EXPECT_LE(text->fontMetrics().horizontalAdvance(text->text()), text->width());
        const QWidget* later = app.find(QStringLiteral("backupReminderLater"), banner);
        EXPECT_TRUE(later->isVisible());
        EXPECT_LE(later->mapTo(banner, QPoint(0, later->height())).y(), banner->height());
        auto* list = qobject_cast<QAbstractScrollArea*>(app.find(QStringLiteral("home_grid")));
        if (!list) {
            list = qobject_cast<QAbstractScrollArea*>(app.find(QStringLiteral("home_list")));
        }
        ASSERT_TRUE(list);
        EXPECT_GE(list->viewport()->height(), 100) << "room for two rows of the list";
        shoot(QStringLiteral("backup_reminder_800x440_") + toString(mode));

        app.resize(1400, 860);
        ASSERT_TRUE(app.waitUntil([&] { return !banner->isCompact(); }));
        EXPECT_EQ(text->text(), whole);
        EXPECT_TRUE(text->toolTip().isEmpty());
        shoot(QStringLiteral("backup_reminder_1400x860_") + toString(mode));
    }
    awaitTask(settings.setThemeMode(ThemeMode::light));
}

} // namespace
} // namespace quorvan
