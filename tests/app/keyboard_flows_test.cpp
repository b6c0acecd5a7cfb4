// The main window worked from the keyboard, through the application as main() builds it: where the
// keys go as the user moves between the rail, a section and the dialogs its controls open.
#include "foundation/l10n/l10n_keys.h"
#include "foundation/utils/quill_formatting.h"
#include "shell/service_registry.h"
#include "support/app_fixture.h"
#include "support/test_env.h"
#include "viewmodels/home_view_model.h"
#include "widgets/editor/edit_item_form.h"
#include "widgets/editor/edit_item_screen.h"
#include "widgets/editor/field_editors.h"
#include "widgets/home/home_navigation.h"
#include "widgets/otp/otp_display_widget.h"
#include "widgets/rich_text/rich_text_editor.h"
#include "widgets/theme/focus_ring.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

namespace k = l10n::key;
using test::AppFixture;
using test::text;

class KeyboardFlows : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(app.signIn(1280, 860));
        app.click(app.waitForButton(text(k::dismiss)));
        // A vault with something in it: an empty one shows its first steps instead of the rail.
        ASSERT_NO_FATAL_FAILURE(app.addItem(QStringLiteral("password"), QStringLiteral("Bank")));
        // Wide enough for the rail and the status bar.
        app.resize(1280, 860);
        activate();
    }
    // The window is the active one, as it is while the user types into it (the offscreen
    // platform gives the activation back to no window after some popups and new sections).
    void activate()
    {
        app.window().activateWindow();
        QApplication::setActiveWindow(&app.window());
        ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
    }

    // The rail's entry of a section, by its label.
    NavRailItem* railEntry(std::string_view label) const
    {
        for (auto* entry : app.window().findChildren<NavRailItem*>()) {
            if (entry->isVisible() && entry->accessibleName() == text(label)) {
                return entry;
            }
        }
        ADD_FAILURE() << "no rail entry " << label;
        return nullptr;
    }
    static QString focusName()
    {
        const QWidget* w = QApplication::focusWidget();
        return w ? w->metaObject()->className() + QStringLiteral(" ") + w->objectName()
                 : QStringLiteral("nothing");
    }

    // Tab from the control with the keys until `reached` holds of the focused widget (a page's
    // worth of presses at most).
    bool tabUntil(const std::function<bool(QWidget*)>& reached) const
    {
        QStringList stops;
        for (int i = 0; i < 60; ++i) {
            QWidget* focused = QApplication::focusWidget();
            if (!focused) {
                break;
            }
            if (reached(focused)) {
                return true;
            }
            stops << focusName();
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        ADD_FAILURE() << "Tab went through " << stops.join(QStringLiteral(", ")).toStdString();
        return false;
    }
    // The ring shows around `control`.
    bool ringed(const QWidget* control) const
    {
        const FocusRing* ring = FocusRing::of(control->window());
        return ring && ring->target() == control;
    }
    EditItemScreen* openEditor(const QString& itemType)
    {
        app.click(app.waitForButton(text(k::addItem)));
        app.chooseItemType(itemType);
        return app.waitFor<EditItemScreen>(QStringLiteral("editItemScreen"));
    }

    AppFixture app;
};

// A button of the status bar takes no focus from a click; the dialog it opened still gives the
// keys back to it, not to the rail entry clicked before.
TEST_F(KeyboardFlows, AClosedDialogGivesTheKeysBackToTheButtonThatOpenedIt)
{
    app.click(railEntry(k::settings));
    ASSERT_TRUE(app.waitFor(QStringLiteral("settingsScreen")));
    QAbstractButton* commands = app.waitForButton(text(k::commandPalette));
    ASSERT_TRUE(commands);
    app.click(commands);
    auto* search = app.waitFor<QLineEdit>(QStringLiteral("paletteSearch"));
    ASSERT_TRUE(search);
    ASSERT_TRUE(app.waitUntil([&] { return search->hasFocus(); }));
    QTest::keyClick(search, Qt::Key_Escape);
    ASSERT_TRUE(app.waitUntil([&] { return app.find(QStringLiteral("commandPalette")) == nullptr; }));
    EXPECT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == commands; }))
        << "the keys are with " << focusName().toStdString();
}

// Entered, Settings give the search field the keys; Tab then goes through the screen as it stands,
// the search field, the tiles, and only then the status bar, and Shift+Tab from the field back to
// the rail.
TEST_F(KeyboardFlows, SettingsOpenOnTheirSearchAndTabFollowsTheScreen)
{
    NavRailItem* entry = railEntry(k::settings);
    ASSERT_TRUE(entry);
    entry->setFocus(Qt::TabFocusReason);
    QTest::keyClick(entry, Qt::Key_Return);
    QWidget* settings = app.waitFor(QStringLiteral("settingsScreen"));
    ASSERT_TRUE(settings);
    auto* search = app.waitFor<QLineEdit>(QStringLiteral("settingsSearch"));
    ASSERT_TRUE(app.waitUntil([&] { return QApplication::focusWidget() == search; }))
        << "the keys are with " << focusName().toStdString();

    QWidget* statusBar = app.waitFor(QStringLiteral("desktopStatusBar"));
    QWidget* rail = app.waitFor(QStringLiteral("navigationRail"));
    int tiles = 0;
    for (int i = 0; i < 400 && settings->isAncestorOf(QApplication::focusWidget()); ++i) {
        tiles += QApplication::focusWidget()->objectName().startsWith(QStringLiteral("settingsTile_"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_GT(tiles, 5);
    EXPECT_TRUE(statusBar->isAncestorOf(QApplication::focusWidget()))
        << "after the last tile the keys are with " << focusName().toStdString();

    search->setFocus(Qt::TabFocusReason);
    QTest::keyClick(search, Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_TRUE(rail->isAncestorOf(QApplication::focusWidget()))
        << "before the search field the keys are with " << focusName().toStdString();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), search);
}

// A task's status and due date are set from the keyboard alone: Tab goes from its text to its
// status, Space opens the statuses and Enter takes one, Tab goes on to the due date, Enter opens
// the calendar and takes its day; after each choice the keys are on the control that made it.
TEST_F(KeyboardFlows, ATaskStatusAndDueDateAreSetByKeysAlone)
{
    EditItemScreen* screen = openEditor(QStringLiteral("task_list"));
    ASSERT_TRUE(screen);
    app.click(app.waitFor(QStringLiteral("addTaskButton"), screen));
    auto* task = app.waitFor<QLineEdit>(QStringLiteral("taskTextInput"), screen);
    ASSERT_TRUE(task);
    task->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(task, QStringLiteral("Post the letters"));
    QTest::keyClick(task, Qt::Key_Tab);
    QWidget* status = QApplication::focusWidget();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->objectName().toStdString(), "taskStatusButton");
    EXPECT_TRUE(app.waitUntil([&] { return ringed(status); }));

    QTest::keyClick(status, Qt::Key_Space);
    QMenu* menu = nullptr;
    ASSERT_TRUE(
        app.waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    const QString inProgress = text(k::taskStatusInProgress);
    for (int i = 0; i < 8 && !(menu->activeAction() && menu->activeAction()->text() == inProgress); ++i) {
        QTest::keyClick(menu, Qt::Key_Down);
    }
    ASSERT_TRUE(menu->activeAction() && menu->activeAction()->text() == inProgress);
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_TRUE(app.waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    ASSERT_TRUE(test::runPendingEvents());
    activate();
    auto* chosen = static_cast<QToolButton*>(nullptr);
    EXPECT_TRUE(app.waitUntil([&] {
        chosen = qobject_cast<QToolButton*>(QApplication::focusWidget());
        return chosen && chosen->objectName() == QStringLiteral("taskStatusButton") &&
               chosen->text().contains(inProgress);
    })) << "the keys are with "
        << focusName().toStdString();
    ASSERT_TRUE(chosen);

    QTest::keyClick(chosen, Qt::Key_Tab);
    QWidget* due = QApplication::focusWidget();
    ASSERT_TRUE(due);
    ASSERT_EQ(due->objectName().toStdString(), "taskDueDatePicker");
    EXPECT_TRUE(app.waitUntil([&] { return ringed(due); }));
    QTest::keyClick(due, Qt::Key_Return);
    auto* calendar = app.waitFor<QCalendarWidget>(QStringLiteral("datePickerCalendar"));
    ASSERT_TRUE(calendar);
    const QDate day = calendar->selectedDate();
    ASSERT_TRUE(app.waitUntil([&] {
        QWidget* focused = QApplication::focusWidget();
        return focused && (focused == calendar || calendar->isAncestorOf(focused));
    }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    const QString shown = formatFieldInstant(QDateTime(day, QTime(0, 0)), true, false);
    EXPECT_TRUE(app.waitUntil([&] {
        QWidget* focused = QApplication::focusWidget();
        auto* label = focused && focused->objectName() == QStringLiteral("taskDueDatePicker")
                          ? app.find<QLabel>(QStringLiteral("dateTimeText"), focused)
                          : nullptr;
        return label && label->text() == shown;
    })) << "the keys are with "
        << focusName().toStdString();
}

// Tab leaves a multiline field and a notes field for the next control, typing no tab; in a list
// of the notes, Tab indents the line and Ctrl+Tab leaves.
TEST_F(KeyboardFlows, TabLeavesMultilineAndNotesFieldsAndIndentsInAList)
{
    EditItemScreen* screen = openEditor(QStringLiteral("password"));
    ASSERT_TRUE(screen);
    screen->form()->addField(FieldType::multiline);
    auto* multiline = app.waitFor<QPlainTextEdit>(QStringLiteral("fieldValueInput"), screen);
    ASSERT_TRUE(multiline);
    multiline->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(multiline, QStringLiteral("two"));
    QTest::keyClick(multiline, Qt::Key_Tab);
    EXPECT_FALSE(multiline->hasFocus());
    EXPECT_EQ(multiline->toPlainText().toStdString(), "two");

    screen->form()->addField(FieldType::notes);
    auto* notes = app.waitFor<RichTextEditor>(QStringLiteral("fieldNotesEditor"), screen);
    ASSERT_TRUE(notes);
    RichTextEdit* edit = notes->textEdit();
    edit->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(edit, QStringLiteral("milk"));
    QTest::keyClick(edit, Qt::Key_Tab);
    EXPECT_FALSE(edit->hasFocus()) << "the keys are with " << focusName().toStdString();
    EXPECT_FALSE(edit->toPlainText().contains(u'\t'));

    edit->setFocus(Qt::TabFocusReason);
    QTextCursor cursor = edit->textCursor();
    QuillFormatting::setLine(cursor, QStringLiteral("list"), QStringLiteral("bullet"));
    edit->setTextCursor(cursor);
    QTest::keyClick(edit, Qt::Key_Tab);
    EXPECT_TRUE(edit->hasFocus());
    EXPECT_EQ(QuillFormatting::lineValue(edit->textCursor().block(), QStringLiteral("indent")).toInt(), 1);
    EXPECT_FALSE(edit->toPlainText().contains(u'\t'));
    QTest::keyClick(edit, Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_TRUE(edit->hasFocus());
    EXPECT_EQ(QuillFormatting::lineValue(edit->textCursor().block(), QStringLiteral("indent")).toInt(), 0);
    QTest::keyClick(edit, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_FALSE(edit->hasFocus()) << "the keys are with " << focusName().toStdString();
}

// On the codes screen Tab reaches a code's eye, which shows the ring and reveals the code on
// Enter, and then its copy button, which copies it on Space.
TEST_F(KeyboardFlows, ACodeIsRevealedAndCopiedByKeys)
{
    app.storeCodeItem(QStringLiteral("Mail code"));
    app.registry().homeViewModel().setNavigationIndex(3);
    QWidget* codes = app.waitFor(QStringLiteral("otpScreen"));
    ASSERT_TRUE(codes);
    auto* display = app.waitFor<OtpDisplayWidget>(QStringLiteral("otpDisplay"), codes);
    ASSERT_TRUE(display);
    auto* eye = app.waitFor(QStringLiteral("otpToggle"), display);
    ASSERT_TRUE(eye);
    activate();
    railEntry(k::otpCodes)->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(tabUntil([&](QWidget* w) { return w == eye; }))
        << "Tab stops at " << focusName().toStdString();
    EXPECT_TRUE(app.waitUntil([&] { return ringed(eye); }));
    QTest::keyClick(eye, Qt::Key_Return);
    ASSERT_TRUE(app.waitUntil([&] { return display->isCodeVisible() && !display->code().isEmpty(); }));
    QTest::keyClick(eye, Qt::Key_Tab);
    QWidget* copy = QApplication::focusWidget();
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->objectName().toStdString(), "otpCopy");
    EXPECT_TRUE(app.waitUntil([&] { return ringed(copy); }));
    QTest::keyClick(copy, Qt::Key_Space);
    EXPECT_TRUE(app.waitUntil([&] { return QApplication::clipboard()->text() == display->code(); }));
}

// The task list's add menu shows its entries as written, "Date & Time" with its ampersand.
TEST_F(KeyboardFlows, TheTaskListAddMenuShowsItsEntriesAsWritten)
{
    EditItemScreen* screen = openEditor(QStringLiteral("task_list"));
    ASSERT_TRUE(screen);
    auto* arrow = app.waitFor<QToolButton>(QStringLiteral("addFieldMenuButton"), screen);
    ASSERT_TRUE(arrow);
    arrow->setFocus(Qt::TabFocusReason);
    QTest::keyClick(arrow, Qt::Key_Space);
    QMenu* menu = nullptr;
    ASSERT_TRUE(
        app.waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    QStringList shown;
    for (const QAction* a : menu->actions()) {
        // What the menu draws: "&&" as one ampersand, a lone "&" as the underline of the next letter.
        shown << QString(a->text())
                     .replace(QStringLiteral("&&"), QStringLiteral("\x01"))
                     .remove(u'&')
                     .replace(u'\x01', u'&');
    }
    EXPECT_TRUE(shown.contains(QStringLiteral("Date & Time")))
        << shown.join(QStringLiteral(", ")).toStdString();
    QTest::keyClick(menu, Qt::Key_Escape);
}

} // namespace
} // namespace quorvan
