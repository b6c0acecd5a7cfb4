/*
 * Checks the application's action table and the ways a user reaches it: shortcuts, tools menu,
 * command palette and menu bar. Most tests build a Harness, whose host and target callbacks count
 * their runs in one map, so a test can tell which command ran and that no other did. The table is
 * built by buildAppActions from that host and those targets, and the lock and sync flags are read
 * through callbacks, so a test may flip them after construction. Holding back repeated starts goes
 * through the static AppActionRunner, which the Harness resets and gives a clock that moves only
 * by hand.
 */
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "support/await_task.h"
#include "support/case_name.h"
#include "support/test_env.h"
#include "widgets/kit/navigation.h"
#include "widgets/menus/app_action_shortcuts.h"
#include "widgets/menus/app_actions.h"
#include "widgets/menus/app_menus.h"
#include "widgets/menus/command_palette.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <QKeySequence>
#include <algorithm>
#include <map>
#include <memory>

namespace quorvan {
namespace {

// English texts for the keys these tests read.

struct Harness {
    // The root is the one widget held by a smart pointer; the raw pointers below belong to Qt's
    // parent tree. It must come first, since members are initialised in order of declaration and
    // the navigator is built on it.
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    Navigator* nav = new Navigator(root.get());
    // Created without a parent and pushed onto the navigator in the constructor. It has to be
    // declared before the field, which is its child.
    QWidget* main = new QWidget;
    QLineEdit* field = new QLineEdit(main);
    // Run counters by command. Reading a missing name with [] adds it with a count of 0, so a
    // check that the map is empty or lacks a name must come before such a read.
    std::map<QString, int> runs;
    // Both flags are read through callbacks that capture this, so a change takes effect at the
    // next question, and a Harness must stay at the address where it was built.
    bool locked = false;
    bool syncOn = false;
    AppActionHost host;
    AppActionTargets targets;

    Harness()
    {
        // The tests compare labels with English texts, so the language is set before any row is
        // built.
        AppLocalizations::setCurrent(AppLocalizations::english());
        // The runner's state is static and outlasts a test; without the reset, a command started
        // just before could hold back the first one here.
        AppActionRunner::reset();
        // The clock callback keeps a pointer into this object, which is why the destructor has to
        // replace it. With two harnesses alive, the one built last supplies the time for both.
        qint64* now = &clockMs;
        AppActionRunner::setClock([now] { return *now; });
        host.onNewItem = [this] { ++runs["new_item"]; };
        host.onNavigate = [this](int s) { ++runs[QStringLiteral("go_%1").arg(s)]; };
        host.onSyncNow = [this]() -> QCoro::Task<void> {
            // A QCoro task starts running when it is called, so the counter has moved by the time
            // the call returns. The co_return is what makes the lambda a coroutine.
            ++runs["sync_now"];
            co_return;
        };
        host.onOpenPalette = [this]() -> QCoro::Task<void> {
            ++runs["command_palette"];
            co_return;
        };
        // Only the lock, sync and theme targets are filled in. The others stay empty, which makes
        // rows such as back_up_now unavailable until a test installs a target.
        auto& t = targets;
        t.isLocked = [this] { return locked; };
        t.isLocalSyncEnabled = [this] { return syncOn; };
        t.lock = [this]() -> QCoro::Task<void> {
            ++runs["lock"];
            co_return;
        };
        t.setThemeMode = [this](ThemeMode m) { ++runs["theme:" + toString(m)]; };
        nav->push(main);
        root->resize(900, 700);
        root->show();
        // The handler receives a function that builds the table, not a finished table, so the
        // function sees the host and targets as they are when it is called.
        shortcuts = std::make_unique<AppActionShortcuts>(
            main, [this] { return buildAppActions(host, targets); }, targets);
    }
    ~Harness()
    {
        // The handler goes while the widgets and callbacks it was given still exist; then the
        // runner lets go of the pointer to clockMs.
        shortcuts.reset();
        AppActionRunner::setClock({});
    }

    bool press(int key, Qt::KeyboardModifiers mods, bool autoRepeat = false)
    {
        // The event goes straight to the handler, past Qt's delivery and the focus. The result
        // tells whether the handler claimed the key, which is not the same as a command having
        // run: a press held back as a repeat is claimed too.
        QKeyEvent e(QEvent::KeyPress, key, mods, QString(), autoRepeat);
        return shortcuts->onKey(&e);
    }

    // Time stands still unless a test adds to it, so two presses in a row happen at the same
    // millisecond.
    qint64 clockMs = 1'000'000;
    std::unique_ptr<AppActionShortcuts> shortcuts;
};

TEST(AppActions, TableHas29UniqueRowsInOrder)
{
    const AppActionTargets targets;
    // An empty host and empty targets still give the full table: a row that cannot run is marked
    // so through availableIn and is not left out.
    const auto rows = buildAppActions({}, targets);
    ASSERT_EQ(rows.size(), 29u);
    const QStringList expected{"command_palette",
                               "new_item",
                               "sync_now",
                               "lock",
                               "logout",
                               "appearance",
                               "toggle_theme",
                               "theme_system",
                               "theme_light",
                               "theme_dark",
                               "toggle_view",
                               "view_grid",
                               "view_list",
                               "app_colour",
                               "back_up_now",
                               "backups",
                               "import",
                               "export",
                               "check_recovery_key",
                               "password_generator",
                               "refresh_search",
                               "database_analytics",
                               "purge_deleted",
                               "go_0",
                               "go_1",
                               "go_2",
                               "go_3",
                               "go_6",
                               "go_5"};
    QStringList ids;
    for (const auto& r : rows) {
        ids << r.id;
    }
    EXPECT_EQ(ids, expected);
    // A set drops duplicates, so a size that is still 29 shows that no id occurs twice.
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 29);
}

TEST(AppActions, ShortcutLabels)
{
    QStringList labels;
    const AppActionTargets targets;
    for (const auto& r : buildAppActions({}, targets)) {
        // The shortcut is optional: 14 of the 29 rows have one, and the labels come in table
        // order.
        if (r.shortcut) {
            labels << shortcutLabel(*r.shortcut);
        }
    }
    // The extra parentheses keep the macro from taking the commas inside the braces as separators
    // between its arguments.
    EXPECT_EQ(labels, (QStringList{"Ctrl+K", "Ctrl+N", "Ctrl+Shift+S", "Ctrl+L", "Ctrl+Shift+L",
                                   "Ctrl+Shift+V", "Ctrl+Shift+B", "Ctrl+Shift+G", "Ctrl+1", "Ctrl+2",
                                   "Ctrl+3", "Ctrl+4", "Ctrl+5", "Ctrl+,"}));
    // No row uses all three modifiers, so this made-up combination fixes the order in which they
    // are written.
    EXPECT_EQ(shortcutLabel(KeyCombo{Qt::Key_N, true, true, true}), "Ctrl+Alt+Shift+N");
}

// Each window's table reads that window's targets: another window clearing its own (as its
// root does when it goes) leaves these rows and shortcuts working.
TEST(AppActions, RowsReadTheTargetsOfTheirOwnWindow)
{
    Harness h;
    int otherLocks = 0;
    AppActionTargets other;
    other.lock = [&otherLocks]() -> QCoro::Task<void> {
        ++otherLocks;
        co_return;
    };
    const auto lockOf = [](const std::vector<AppAction>& rows) {
        // Returns a copy, because the vector passed in is a temporary that is gone after the call.
        // The result of the search is dereferenced unchecked, so the table must contain a lock
        // row.
        return *std::find_if(rows.begin(), rows.end(), [](const AppAction& a) { return a.id == "lock"; });
    };
    const AppAction own = lockOf(buildAppActions(h.host, h.targets));
    const AppAction others = lockOf(buildAppActions(h.host, other));
    // Emptied only after both tables exist: the row built on these targets is then unavailable,
    // while the harness's own row is untouched.
    other = AppActionTargets{};
    EXPECT_FALSE(others.availableIn(h.main));
    ASSERT_TRUE(own.availableIn(h.main));
    quorvan::test::awaitTask(own.run(h.main));
    EXPECT_TRUE(h.press(Qt::Key_L, Qt::ControlModifier));
    // One run comes from calling the row directly and one from Ctrl+L. The clock has not moved
    // between them, so a direct run does not count as a recent start that would hold back the
    // shortcut.
    EXPECT_EQ(h.runs["lock"], 2);
    EXPECT_EQ(otherLocks, 0);
}

// Two main windows in one process (two accounts, as the sharing tests open): a key typed into
// one runs that window's command only, though every handler sees every key of the process and no
// window is active (offscreen).
TEST(AppActions, AShortcutRunsInTheWindowItWasTypedInto)
{
    Harness first;
    Harness second;
    for (Harness* typed : {&first, &second}) {
        // Both windows use the same command id and the clock stands still, so without the reset
        // the second window's key would be swallowed as a repeat of the first.
        AppActionRunner::reset();
        QApplication::setActiveWindow(nullptr);
        typed->field->setFocus();
        // Unlike press(), this sends the key through Qt's event delivery, so the handlers of both
        // windows get to see it.
        QTest::keyClick(typed->field, Qt::Key_N, Qt::ControlModifier);
    }
    EXPECT_EQ(first.runs["new_item"], 1);
    EXPECT_EQ(second.runs["new_item"], 1);
}

struct KeyCase {
    int key;
    Qt::KeyboardModifiers mods;
    // What onKey is to return. In this table a refused key runs nothing and a claimed one runs
    // exactly one command.
    bool handled;
    const char* ran; // run counter expected to move, or nullptr
};

class Shortcuts : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Shortcuts, ModifiersMustMatchExactly)
{
    const KeyCase c = GetParam();
    Harness h;
    EXPECT_EQ(h.press(c.key, c.mods), c.handled);
    if (c.ran) {
        EXPECT_EQ(h.runs[c.ran], 1) << c.ran;
    }
    // Adding up every counter catches a second command started by the same key. For Ctrl+Shift+L,
    // "theme:dark" must be 1 and the total 1 as well, so lock, which has the same key without
    // Shift, did not run.
    int total = 0;
    for (const auto& [id, n] : h.runs) {
        total += n;
    }
    EXPECT_EQ(total, c.ran ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Shortcuts,
    ::testing::Values(KeyCase{Qt::Key_N, Qt::ControlModifier, true, "new_item"},
                      KeyCase{Qt::Key_L, Qt::ControlModifier, true, "lock"},
                      KeyCase{Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier, true, "theme:dark"},
                      KeyCase{Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, false, nullptr},
                      KeyCase{Qt::Key_N, Qt::ControlModifier | Qt::AltModifier, false, nullptr},
                      KeyCase{Qt::Key_N, Qt::ControlModifier | Qt::MetaModifier, false, nullptr},
                      KeyCase{Qt::Key_N, Qt::NoModifier, false, nullptr},
                      KeyCase{Qt::Key_N, Qt::ControlModifier | Qt::KeypadModifier, true, "new_item"},
                      KeyCase{Qt::Key_5, Qt::ControlModifier, true, "go_6"},
                      KeyCase{Qt::Key_Comma, Qt::ControlModifier, true, "go_5"},
                      // Local sync is off: the first candidate is unavailable and nothing runs.
                      KeyCase{Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, false, nullptr},
                      // No backup target installed yet.
                      KeyCase{Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier, false, nullptr}),
    [](const auto& info) {
        // GoogleTest wants unique names without characters such as "+", which key sequences
        // contain, so the text goes through caseName together with the index.
        return quorvan::test::caseName(
            QKeySequence(QKeyCombination(info.param.mods, Qt::Key(info.param.key))).toString(), info.index);
    });

TEST(Shortcuts, RepeatsAndBurstsStartOnce)
{
    Harness h;
    EXPECT_TRUE(h.press(Qt::Key_N, Qt::ControlModifier));
    // A key held down is refused outright, while a fresh press that comes too early, as below, is
    // claimed but starts nothing.
    EXPECT_FALSE(h.press(Qt::Key_N, Qt::ControlModifier, true));
    // The first start was at 1,000,000. A press at 1,000,399 is held back and one at 1,000,400
    // runs, so the gap is 400 ms, counted from the last start: the swallowed press does not begin
    // a new wait.
    h.clockMs += 399;
    EXPECT_TRUE(h.press(Qt::Key_N, Qt::ControlModifier));
    EXPECT_EQ(h.runs["new_item"], 1);
    h.clockMs += 1;
    EXPECT_TRUE(h.press(Qt::Key_N, Qt::ControlModifier));
    EXPECT_EQ(h.runs["new_item"], 2);
    // Different ids never block each other.
    EXPECT_TRUE(h.press(Qt::Key_1, Qt::ControlModifier));
    EXPECT_TRUE(h.press(Qt::Key_2, Qt::ControlModifier));
    EXPECT_EQ(h.runs["go_0"], 1);
    EXPECT_EQ(h.runs["go_1"], 1);
}

TEST(Shortcuts, NothingWhileLockedOrCovered)
{
    Harness h;
    h.locked = true;
    // While locked, even the lock shortcut is refused; the menu bar's Lock entry differs and still
    // runs.
    EXPECT_FALSE(h.press(Qt::Key_L, Qt::ControlModifier));
    h.locked = false;
    // The task is kept because it finishes only when the dialog closes. It is awaited after
    // dismiss(), so the dialog is done with before a page is pushed.
    auto dialog = showDialog(h.main, new QLabel("over"));
    EXPECT_FALSE(h.press(Qt::Key_K, Qt::ControlModifier));
    h.nav->topRoute()->dismiss();
    quorvan::test::awaitTask(std::move(dialog));
    h.nav->push(new QLabel("page"));
    EXPECT_FALSE(h.press(Qt::Key_K, Qt::ControlModifier));
    h.nav->pop();
    // The shortcut handler is not rebuilt here; the flag alone makes the sync row available.
    h.syncOn = true;
    EXPECT_TRUE(h.press(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier));
    EXPECT_EQ(h.runs["sync_now"], 1);
    // Asks with count, which adds no entry; the Ctrl+L pressed while locked must have left no
    // trace.
    EXPECT_TRUE(h.runs.count("lock") == 0);
}

TEST(Shortcuts, OnlyWhileTheMainWindowIsTheActiveOne)
{
    Harness h;
    QWidget other;
    other.resize(300, 200);
    other.show();
    QApplication::setActiveWindow(&other);
    // Activation may arrive later. Shortcuts also run when no window is active, so without this
    // wait the refusals below could fail for a reason that has nothing to do with the rule.
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return QApplication::activeWindow() == &other; }));
    for (const int key : {int(Qt::Key_L), int(Qt::Key_N), int(Qt::Key_K), int(Qt::Key_1)}) {
        EXPECT_FALSE(h.press(key, Qt::ControlModifier)) << key;
    }
    EXPECT_TRUE(h.runs.empty());
    QApplication::setActiveWindow(h.root.get());
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return QApplication::activeWindow() == h.root.get(); }));
    // The clock has not moved since the refused Ctrl+L, so a refused key does not count as a start
    // either.
    EXPECT_TRUE(h.press(Qt::Key_L, Qt::ControlModifier));
    EXPECT_EQ(h.runs["lock"], 1);
}

TEST(Shortcuts, ActWhileATextFieldHasTheFocus)
{
    Harness h;
    h.root->activateWindow();
    h.field->setFocus();
    QTest::keyClick(h.field, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(h.runs["command_palette"], 1);
    // A plain letter must pass the handler and reach the field, and the "k" of the shortcut before
    // it must not have been typed.
    QTest::keyClick(h.field, Qt::Key_A);
    EXPECT_EQ(h.field->text(), "a");
}

// The tools menu: the four tool groups under their headings, with shortcut labels; the vault,
// appearance and navigation rows (Sync among them) have their own places.
TEST(ToolsMenu, ListsTheToolGroupsUnderHeadingsWithShortcuts)
{
    Harness h;
    // Sync is made available so that its absence from the menu below comes from the choice of
    // groups and not from a row that cannot run.
    h.syncOn = true;
    auto& t = h.targets;
    bool hasDestination = false;
    // Does nothing when run; a target only has to be present for its row to become available.
    const auto none = [](QWidget*) -> QCoro::Task<void> { co_return; };
    t.backUpNow = none;
    t.hasBackupDestination = [&hasDestination] { return hasDestination; };
    t.showBackups = t.importData = t.exportVault = t.checkRecoveryKey = t.passwordGenerator = none;
    t.reindexSearch = t.databaseAnalytics = t.purgeDeletedData = none;

    // Builds a fresh menu on each call and flattens it to text: "--" for a separator, "# " before
    // a heading, and " | " between a label and its shortcut.
    const auto read = [&] {
        QMenu menu;
        QStringList chosen;
        fillToolsMenu(&menu, h.main, buildAppActions(h.host, h.targets),
                      [&chosen](const AppAction& action) { chosen << action.id; });
        QStringList lines;
        for (QAction* a : menu.actions()) {
            if (a->isSeparator()) {
                lines << QStringLiteral("--");
            } else if (auto* w = qobject_cast<QWidgetAction*>(a)) {
                // A heading is a label wrapped in an action, disabled so that it cannot be chosen.
                EXPECT_FALSE(a->isEnabled());
                lines << QStringLiteral("# ") + qobject_cast<QLabel*>(w->defaultWidget())->text();
            } else {
                lines << a->text() + (a->shortcut().isEmpty()
                                          ? QString()
                                          : QStringLiteral(" | ") + a->shortcut().toString());
            }
        }
        return lines;
    };
    // Back Up Now is missing although its target is set, because hasBackupDestination still
    // answers false; this menu leaves out a row that cannot run.
    EXPECT_EQ(read(), (QStringList{"# Backup & Restore", "Backups", "--", "# Import & Export", "Import",
                                   "Export", "--", "# Security", "Check Recovery Key",
                                   "Password Generator | Ctrl+Shift+G", "--", "# Maintenance",
                                   "Refresh search data", "Database Analytics", "Purge Deleted Data"}));
    // Built each time it opens: a destination chosen meanwhile brings Back Up Now back.
    hasDestination = true;
    const QStringList withBackup = read();
    // Stops the test here if the list is too short, since the next line reads index 1, the first
    // entry after the heading.
    ASSERT_GE(withBackup.size(), 3);
    EXPECT_EQ(withBackup[1], QStringLiteral("Back Up Now | Ctrl+Shift+B"));
    EXPECT_FALSE(withBackup.join(QLatin1Char('\n')).contains(QStringLiteral("Sync")));

    QMenu menu;
    QStringList chosen;
    fillToolsMenu(&menu, h.main, buildAppActions(h.host, h.targets),
                  [&chosen](const AppAction& action) { chosen << action.id; });
    // Entries are found by object name, "tool_" followed by the id. Triggering one hands the row
    // to the callback, which here only notes it.
    menu.findChild<QAction*>(QStringLiteral("tool_purge_deleted"))->trigger();
    EXPECT_EQ(chosen, QStringList{QStringLiteral("purge_deleted")});
}

TEST(CommandPalette, MatchingByLabelGroupAndKeywords)
{
    Harness h;
    const auto rows = buildAppActions(h.host, h.targets);
    auto ids = [&](const QString& q) {
        QStringList out;
        for (const auto& a : matchActions(rows, q)) {
            out << a.id;
        }
        return out;
    };
    EXPECT_EQ(ids("theme"),
              (QStringList{"appearance", "toggle_theme", "theme_system", "theme_light", "theme_dark"}));
    EXPECT_EQ(ids("THEME"), ids("theme"));
    // Neither label, "Import" or "Export", contains "csv", so these matches come from something
    // other than the label.
    EXPECT_EQ(ids("csv"), (QStringList{"import", "export"}));
    EXPECT_EQ(ids("go to"), (QStringList{"go_0", "go_1", "go_2", "go_3", "go_6", "go_5"}));
    // A query of spaces matches the whole table, unavailable rows included; filtering by
    // availability is left to the palette.
    EXPECT_EQ(ids("   ").size(), 29);
}

TEST(CommandPalette, KeysMoveChooseAndClose)
{
    Harness h;
    h.syncOn = false;
    // The task ends when the palette closes, so it is held while keys are sent and awaited only
    // after a command has been chosen.
    auto task = CommandPalette::show(h.main, buildAppActions(h.host, h.targets));
    auto* palette = h.nav->topRoute()->findChild<CommandPalette*>();
    ASSERT_NE(palette, nullptr);
    QStringList offered;
    for (const auto& a : palette->matches()) {
        offered << a.id;
    }
    // The host can open the palette, yet the palette does not offer itself. The two rows below are
    // missing because sync is off and no backup target is set.
    EXPECT_FALSE(offered.contains("command_palette"));
    EXPECT_FALSE(offered.contains("sync_now"));
    EXPECT_FALSE(offered.contains("back_up_now"));
    QLineEdit* search = palette->searchField();
    QTest::keyClick(search, Qt::Key_Up);
    // The selection starts at 0, so Up wraps round to the last row, and the Down that follows
    // wraps back to 0.
    EXPECT_EQ(palette->selectedIndex(), static_cast<int>(offered.size()) - 1);
    QTest::keyClick(search, Qt::Key_Down);
    EXPECT_EQ(palette->selectedIndex(), 0);
    // Moves off the first row, so that the 0 expected after typing shows that a new query resets
    // the selection.
    QTest::keyClick(search, Qt::Key_Down);
    QTest::keyClicks(search, "zzzz");
    EXPECT_EQ(palette->selectedIndex(), 0);
    QTest::keyClick(search, Qt::Key_Return);
    // Return with no match neither runs anything nor closes the palette. The count covers what
    // lies above the main page, which is why it is 0 once the palette has closed.
    EXPECT_EQ(h.nav->openRouteCount(), 1);
    search->setText("dark");
    QTest::keyClick(search, Qt::Key_Down); // "Switch Light/Dark" -> "Theme: Dark"
    EXPECT_EQ(palette->matches().at(palette->selectedIndex()).id, "theme_dark");
    QTest::keyClick(search, Qt::Key_Return);
    quorvan::test::awaitTask(std::move(task));
    EXPECT_EQ(h.runs["theme:dark"], 1);

    auto closed = CommandPalette::show(h.main, buildAppActions(h.host, h.targets));
    QTest::keyClick(h.nav->topRoute()->findChild<CommandPalette*>()->searchField(), Qt::Key_Escape);
    quorvan::test::awaitTask(std::move(closed));
    EXPECT_EQ(h.nav->openRouteCount(), 0);
}

TEST(MenuBar, AvailabilityAndLockRules)
{
    Harness h;
    AppMenuSettings settings;
    // The prefix keeps a theme chosen through the menu settings apart from one set through the
    // targets, which count as "theme:".
    settings.setThemeMode = [&](ThemeMode m) { ++h.runs["menu-theme:" + toString(m)]; };
    settings.themeMode = ThemeMode::dark;
    TaskScope tasks(QStringLiteral("menus"));
    const auto menus = buildAppMenus(h.main, buildAppActions(h.host, h.targets), h.targets, settings, tasks);
    ASSERT_EQ(menus.size(), 6u);
    // Looks only at the entries directly in the given groups, not inside submenus, skips null
    // entries and returns null when no label matches.
    auto find = [&](const std::vector<AppMenuGroup>& groups,
                    const QString& label) -> std::shared_ptr<AppMenuEntry> {
        for (const auto& g : groups) {
            for (const auto& e : g) {
                if (e && e->label == label) {
                    return e;
                }
            }
        }
        return nullptr;
    };
    const auto tools = menus[4];
    // The menu bar keeps an unavailable row and leaves its onSelected empty, where the tools menu
    // drops the row.
    EXPECT_FALSE(find(tools.groups, AppLocalizations::english().text(l10n::key::syncNow))
                     ->onSelected); // local sync off
    auto lock = find(menus[0].groups, AppLocalizations::english().text(l10n::key::statusBarLock));
    auto newItem = find(menus[0].groups, AppLocalizations::english().text(l10n::key::addItem));
    ASSERT_TRUE(lock && newItem && lock->onSelected && newItem->onSelected);
    // The menus were built unlocked, so the entries have to ask for the lock state at the moment
    // they are chosen.
    h.locked = true;
    newItem->onSelected();
    lock->onSelected();
    EXPECT_EQ(h.runs["new_item"], 0);
    EXPECT_EQ(h.runs["lock"], 1);
    auto theme = find(menus[1].groups, "Theme");
    ASSERT_TRUE(theme && theme->isSubmenu());
    // The theme choices stand in the order system, light, dark, so index 2 is the dark mode set
    // above and index 1 is light.
    EXPECT_EQ(theme->groups[0][2]->checked, std::optional<bool>(true));
    theme->groups[0][1]->onSelected();
    EXPECT_EQ(h.runs["menu-theme:light"], 0); // choices do nothing while locked
    h.locked = false;
    theme->groups[0][1]->onSelected();
    EXPECT_EQ(h.runs["menu-theme:light"], 1);
    DesktopMenuBar bar(
        h.main, [&] { return buildAppActions(h.host, h.targets); }, h.targets, [&] { return settings; });
    EXPECT_EQ(bar.actions().size(), 6);
}

// A rebuild (every change of settings or sign-in state) replaces the bar's menus: the old ones go
// with their actions, so one set of shortcuts stays and memory does not grow with each change.
TEST(MenuBar, ARebuildLeavesOnlyTheNewMenus)
{
    Harness h;
    AppMenuSettings settings;
    DesktopMenuBar bar(
        h.main, [&] { return buildAppActions(h.host, h.targets); }, h.targets, [&] { return settings; });
    // Counts direct children only, so submenus nested in a menu do not change the number.
    const auto menus = [&] { return bar.findChildren<QMenu*>(Qt::FindDirectChildrenOnly).size(); };
    const auto first = menus();
    for (int i = 0; i < 3; ++i) {
        bar.rebuild();
    }
    // Objects given to deleteLater wait for an event loop, and none runs here. Sending the
    // deferred deletions by hand makes the old menus go before they are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(menus(), first);
    EXPECT_EQ(bar.actions().size(), 6);
}

// Every "&" of a label reaches the menu doubled, so it shows as written and makes no mnemonic.
TEST(MenuBar, AmpersandsShowAsWritten)
{
    Harness h;
    AppMenuSettings settings;
    settings.colourPresets = {{"Black & White", 0xFF000000}};
    settings.setPrimaryColor = [](QRgb) {};
    DesktopMenuBar bar(
        h.main, [&] { return buildAppActions(h.host, h.targets); }, h.targets, [&] { return settings; });
    QStringList texts;
    // A std::function, since a lambda cannot call itself by name; it walks down into every
    // submenu.
    std::function<void(const QList<QAction*>&)> collect = [&](const QList<QAction*>& actions) {
        for (QAction* a : actions) {
            texts << a->text();
            if (a->menu()) {
                collect(a->menu()->actions());
            }
        }
    };
    collect(bar.actions());
    EXPECT_TRUE(texts.contains("Black && White"));
    // QStringList::contains compares whole entries, so this would find only a label that had
    // reached the menu undoubled.
    EXPECT_FALSE(texts.contains("Black & White"));
    // The data & privacy submenu's joined label is escaped too.
    EXPECT_TRUE(texts.contains("Data && Privacy"));
}

TEST(MenuBar, GoEntriesFollowTheTableAndLanguageIsChosenInPlace)
{
    Harness h;
    AppMenuSettings settings;
    QString chosen;
    settings.appLanguage = "system";
    settings.setAppLanguage = [&](const QString& code) { chosen = code; };
    TaskScope tasks(QStringLiteral("menus"));
    const auto menus = buildAppMenus(h.main, buildAppActions(h.host, h.targets), h.targets, settings, tasks);
    for (const auto& entry : menus[2].groups[0]) {
        EXPECT_TRUE(entry->onSelected) << entry->label.toStdString();
    }
    menus[2].groups[0][1]->onSelected(); // Notes
    EXPECT_EQ(h.runs["go_1"], 1);
    std::shared_ptr<AppMenuEntry> localization;
    // The entry is looked up by its label and kept in a shared pointer, which also keeps alive the
    // rows referred to below.
    for (const auto& e : menus[5].groups[0]) {
        if (e->label == AppLocalizations::english().text(l10n::key::localization)) {
            localization = e;
        }
    }
    ASSERT_TRUE(localization);
    const auto& rows = localization->groups[0];
    ASSERT_TRUE(rows[0]->isSubmenu());                                    // the languages themselves
    EXPECT_EQ(rows[0]->groups[0][0]->checked, std::optional<bool>(true)); // system default
    // Guards the index on the next line. The group after the system default holds the languages,
    // and the second is chosen without naming its code, so the checks only ask for some code other
    // than "system".
    ASSERT_GE(rows[0]->groups[1].size(), 5u);
    rows[0]->groups[1][1]->onSelected();
    EXPECT_FALSE(chosen.isEmpty());
    EXPECT_NE(chosen, "system");
    // Without a settings screen to open, the other settings entries stay disabled.
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_FALSE(rows[i]->onSelected) << rows[i]->label.toStdString();
    }
}

} // namespace
} // namespace quorvan
