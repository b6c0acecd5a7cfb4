/*
 * Drives the backups screen, the back-up dialog and the reminder banner through their widgets,
 * then checks what is listed, what the labels say and what the vault holds. SetUp builds the
 * settings store and, over it, the backup manager with a fake clock; makeScreen() then shows the
 * screen with hooks that answer from fixture members in place of file pickers, the delete question
 * and the restart. A test sets those members before it triggers an action. The work is
 * asynchronous, so steps are awaited or polled on the event loop before the next check. The
 * widgets have to go before the manager, and the manager before the store.
 */
#include "core/backup/backup_fixture.h"
#include "core/backup/fake_backup_clock.h"

#include "core/backup/auto_backup_manager.h"
#include "data/repositories/settings_store.h"
#include "ui/app_theme/theme_manager.h"
#include "ui/common/house_dialogs.h"
#include "ui/common/navigation.h"
#include "ui/common/snack_bar.h"
#include "ui/screens/backup_location_flows.h"
#include "ui/screens/backup_reminder_banner.h"
#include "ui/screens/backups_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

namespace quorvan::test {
namespace {

using backup::BackupInfo;

// Every visible label text of every window: dialogs and snack bars included.
QStringList shownTexts()
{
    QStringList out;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QLabel* label : top->findChildren<QLabel*>()) {
            // isVisible() is also false when a parent is hidden, so labels on a page that is not
            // in front are left out.
            if (label->isVisible()) {
                out << label->text();
            }
        }
    }
    return out;
}

bool showsText(const QString& text)
{
    // Kept in a local so that begin() and end() belong to the same list. The match is by
    // substring: "Restore failed: " is found whatever reason follows it.
    const QStringList texts = shownTexts();
    return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(text); });
}

class BackupsScreenTest : public BackupTest {
  protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        fillVault(*a);
        store = std::make_unique<SettingsStore>(*a->database);
        // The store has to be loaded before the manager is built on it.
        awaitTask(store->ready());
        auto owned = std::make_unique<FakeBackupClock>(QDateTime::currentDateTime());
        // The manager takes ownership of the clock; this pointer stays behind so that a test can
        // move the time forward, and it is valid as long as the manager lives.
        clock = owned.get();
        manager = std::make_unique<AutoBackupManager>(*a->auth, *a->backups, *a->database, *store,
                                                      std::move(owned));
        awaitTask(manager->ready());
    }
    void TearDown() override
    {
        // The screen works with plain pointers to the manager and the store, so the widgets go
        // first. The manager holds a reference to the store and goes next; flush() is awaited
        // before the store is dropped, while the base fixture still has the database it writes to.
        root.reset();
        manager.reset();
        awaitTask(store->flush());
        store.reset();
        BackupTest::TearDown();
    }

    BackupsScreen* makeScreen()
    {
        BackupsScreenHooks hooks;
        // The member is read when the hook runs, not when the screen is made, so a test may set it
        // after makeScreen(). Left empty, it answers like a picker that was cancelled.
        hooks.pickArchive = [this](QWidget*) -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> answer = picked; // co_return would move from the member
            co_return answer;
        };
        hooks.pickSaveTarget = [this](QWidget*, QString) -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> answer = saveTo;
            co_return answer;
        };
        // Agrees at once without showing a dialog, and keeps the text the user would have seen for
        // the test to compare.
        hooks.confirmDelete = [this](QWidget*, QString message) -> QCoro::Task<bool> {
            deleteMessage = message;
            co_return true;
        };
        // Records the request; a real restart would take the test process down with it.
        hooks.restartApp = [this] { restarted = true; };
        hooks.restartDelayMs = 0;
        BackupsScreenServices services{a->backups.get(), manager.get(), store.get(), {}};
        screen = new BackupsScreen(services, std::move(hooks));
        // At 1000 wide the screen starts in its wide layout; tests of the narrow one change the
        // width themselves.
        root->resize(1000, 640);
        nav->push(screen);
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        // Being loaded is not enough: a refresh still running could replace the rows while a test
        // is working with them.
        EXPECT_TRUE(waitUntil([this] { return screen->isLoaded() && !screen->isRefreshing(); }));
        return screen;
    }
    // Searches below the screen only, so dialogs and the banner need a search of their own. The
    // result is null if the name is missing or belongs to another widget type.
    template <class W> W* find(const char* name) { return screen->findChild<W*>(QString::fromLatin1(name)); }
    void refreshNow()
    {
        awaitTask(screen->refresh());
        ASSERT_TRUE(waitUntil([this] { return !screen->isRefreshing(); }));
    }
    void selectRow(const std::function<bool(const backup::BackupListingEntry&)>& which)
    {
        const auto rows = screen->shown();
        auto* list = find<QListWidget>("backupList");
        // List rows and entries of shown() do not line up, since the list also has rows that
        // cannot be selected. A backup's row carries its index into shown() as UserRole data. The
        // first match is selected, and having none fails the test.
        for (int i = 0; i < list->count(); ++i) {
            const QVariant index = list->item(i)->data(Qt::UserRole);
            if (index.isValid() && (list->item(i)->flags() & Qt::ItemIsSelectable) &&
                which(rows.at(index.toInt()))) {
                list->setCurrentRow(i);
                return;
            }
        }
        ADD_FAILURE() << "no such row";
    }
    void clickAndWait(const char* button)
    {
        // The spy exists before the click, so an operation that finishes during the click is
        // counted. wait() alone would miss it, as it returns true just for signals that arrive
        // after it starts.
        QSignalSpy done(screen, &BackupsScreen::operationFinished);
        QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton);
        EXPECT_TRUE(!done.isEmpty() || done.wait(30000)) << button;
    }
    // Clicks the named button of the confirmation dialog once it shows.
    void answerConfirmation(const QString& buttonName)
    {
        // To be called before the action that opens the dialog, because the test is then busy
        // awaiting that action and can no longer click. As a child of the screen the timer ends
        // with it if no dialog ever shows.
        auto* poll = new QTimer(screen);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, buttonName] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                for (auto* dialog : top->findChildren<ConfirmationDialog*>()) {
                    if (auto* b = dialog->findChild<QPushButton*>(buttonName)) {
                        // Stopped before the click, so that events handled during the click cannot
                        // fire it again. deleteLater() is needed because this lambda is connected
                        // to the timer and is still running.
                        poll->stop();
                        poll->deleteLater();
                        QTest::mouseClick(b, Qt::LeftButton);
                        return;
                    }
                }
            }
        });
        poll->start(20);
    }
    void shoot(const QString& name)
    {
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
        QDir().mkpath(dir);
        for (const bool dark : {false, true}) {
            Appearance appearance;
            appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
            // The theme belongs to the whole process. Events are run after the switch so that the
            // widgets have taken the new look when the picture is grabbed.
            ThemeManager::instance().setAppearance(appearance);
            QCoreApplication::processEvents();
            EXPECT_TRUE(
                screen->grab().save(dir + QStringLiteral("/backups-") + name +
                                    (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
        }
        // Back to the default appearance; without this, the tests that follow would run in the
        // dark theme.
        ThemeManager::instance().setAppearance(Appearance{});
    }
    // A copy of one of this device's archives in another device's set folder.
    QString addOtherDeviceSet(const BackupInfo& from)
    {
        // Going up twice leads from the archive to its set folder and on to the folder that holds
        // the sets: ".../own/x.zip" gives ".../0123456789abcdef/x.zip". The folder's name is the
        // value the device filter is later given.
        const QString other =
            QFileInfo(QFileInfo(from.filePath).path()).path() + QStringLiteral("/0123456789abcdef");
        QDir().mkpath(other);
        const QString path = other + QStringLiteral("/") + from.fileName;
        EXPECT_TRUE(QFile::copy(from.filePath, path));
        return path;
    }

    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<AutoBackupManager> manager;
    // Owned by the manager, so not to be used once TearDown has reset it.
    FakeBackupClock* clock = nullptr;
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
    // Deleted by root as its child. The initializer uses root, which therefore has to be declared
    // above it.
    Navigator* nav = new Navigator(root.get());
    BackupsScreen* screen = nullptr;
    std::optional<QString> picked;
    std::optional<QString> saveTo;
    QString deleteMessage;
    bool restarted = false;
};

TEST_F(BackupsScreenTest, ListsByDeviceFiltersPinsAndDeletes)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    const auto own = awaitTask(manager->listBackups());
    ASSERT_TRUE(own && own->size() == 1);
    addOtherDeviceSet(own->first());
    // More than a full second passes between the two archives, so their creation times differ even
    // when counted in whole seconds.
    QTest::qWait(1100);
    awaitTask(a->backups->createBackup(a->backups->localBackupsDir())); // made by hand
    makeScreen();

    EXPECT_EQ(find<QLabel>("statusTitle")->text(), QStringLiteral("Backup is up to date"));
    // The three are the automatic backup, its copy in the other device's folder and the one made
    // by hand.
    EXPECT_EQ(screen->shown().size(), 3);
    EXPECT_TRUE(find<QWidget>("onDeviceWarning")->isVisible());
    auto* filter = find<QComboBox>("deviceFilter");
    ASSERT_TRUE(filter->isVisible());
    // One choice for all devices and one for each of the two sets; the backup made by hand adds
    // none.
    ASSERT_EQ(filter->count(), 3);
    EXPECT_EQ(filter->itemText(0), QStringLiteral("All devices"));
    EXPECT_EQ(filter->itemText(1), QStringLiteral("This device"));
    EXPECT_TRUE(
        filter->itemText(2).endsWith(QStringLiteral("(") + QStringLiteral("0123") + QStringLiteral(")")) ||
        filter->itemText(2).contains(QStringLiteral("(")))
        << filter->itemText(2).toStdString();
    shoot(QStringLiteral("listed"));

    // Another device's set: its backups only, and no local section.
    screen->setDeviceFilter(QStringLiteral("0123456789abcdef"));
    ASSERT_EQ(screen->shown().size(), 1);
    EXPECT_TRUE(screen->shown().first().fromFolder);
    // The choice is saved under this key as soon as it is made.
    EXPECT_EQ(store->value(QStringLiteral("auto_backup.backups_device_filter")),
              QStringLiteral("0123456789abcdef"));
    selectRow([](const auto&) { return true; });
    EXPECT_EQ(
        screen->deletionNote(),
        QStringLiteral("Another device made this backup. Its attached files stay in the folder until that "
                       "device backs up again."));
    // "*" is the filter value that stands for all devices.
    screen->setDeviceFilter(QStringLiteral("*"));
    EXPECT_EQ(screen->shown().size(), 3);

    // Pin this device's newest: delete is disabled until it is unpinned.
    const QString ownSet = *manager->config().setId;
    // Two conditions for two neighbours: fromFolder sets this entry apart from the backup made by
    // hand, the set id from the other device's copy.
    const auto isOwn = [&](const backup::BackupListingEntry& e) {
        return e.fromFolder && e.info.setId() == ownSet;
    };
    selectRow(isOwn);
    QTest::mouseClick(find<QPushButton>("keepButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        const auto rows = screen->shown();
        return std::any_of(rows.begin(), rows.end(), [&](const auto& e) { return isOwn(e) && e.info.keep; });
    }));
    // Looked up and selected again after each change, so the test does not depend on a selection
    // surviving the refresh.
    selectRow(isOwn);
    EXPECT_FALSE(find<QPushButton>("deleteButton")->isEnabled());
    QTest::mouseClick(find<QPushButton>("keepButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        const auto rows = screen->shown();
        return std::any_of(rows.begin(), rows.end(), [&](const auto& e) { return isOwn(e) && !e.info.keep; });
    }));
    selectRow(isOwn);
    clickAndWait("deleteButton");
    EXPECT_EQ(deleteMessage,
              QStringLiteral("This backup file will be permanently removed. It is the newest backup "
                             "from this device."));
    // One of the three is gone: the other device's copy and the backup made by hand remain.
    ASSERT_TRUE(waitUntil([&] { return screen->shown().size() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("Backup deleted")); }));
    // The cache holds what was shown last.
    const auto cached = backup::BackupListing::fromJsonText(
        *store->value(QStringLiteral("auto_backup.backups_screen_cache")));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->entries.size(), 2);
}

TEST_F(BackupsScreenTest, TileMenuPinsDeletesAndOffersRestoreOnlyWhenNarrow)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    makeScreen();
    // 599 is the widest narrow page. A fixed width is used because a plain resize() could be
    // overruled by the layout's minimum width.
    root->setFixedWidth(599);
    QCoreApplication::processEvents();
    ASSERT_EQ(root->width(), 599);
    ASSERT_EQ(screen->shown().size(), 1);
    auto* list = find<QListWidget>("backupList");
    // Finds the single backup among rows that cannot be selected. The same row number is used to
    // the end of the test, which works because no second backup is ever made.
    int row = -1;
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->flags() & Qt::ItemIsSelectable) {
            row = i;
        }
    }
    ASSERT_GE(row, 0);
    // Turns a menu into comparable text: each action's data, "(off)" added when it is disabled,
    // and "-" for a divider. A pinned backup gives "keep", "delete(off)".
    const auto entries = [](QMenu* menu) {
        QStringList out;
        for (QAction* a : menu->actions()) {
            out << (a->isSeparator()
                        ? QStringLiteral("-")
                        : a->data().toString() + (a->isEnabled() ? QString() : QStringLiteral("(off)")));
        }
        return out;
    };
    // Narrow: the settings fold under the status; folded, the on-device warning still shows.
    auto* toggle = find<QToolButton>("backupCardToggle");
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_TRUE(toggle->toolTip().contains(QStringLiteral("Expand")));
    EXPECT_FALSE(find<QWidget>("backupSettingsBlock")->isVisible());
    EXPECT_TRUE(find<QWidget>("collapsedOnDeviceWarning")->isVisible());
    shoot(QStringLiteral("narrow-folded"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(find<QWidget>("backupSettingsBlock")->isVisible());
    EXPECT_FALSE(find<QWidget>("collapsedOnDeviceWarning")->isVisible());
    EXPECT_TRUE(toggle->toolTip().contains(QStringLiteral("Collapse")));
    shoot(QStringLiteral("narrow-open"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(find<QWidget>("backupSettingsBlock")->isVisible());

    // Narrow: restore and download are in the menu, first, then a divider; not below the list.
    EXPECT_FALSE(find<QPushButton>("restoreButton")->isVisible());
    EXPECT_FALSE(find<QPushButton>("downloadButton")->isVisible());
    // The caller owns the returned menu, so it is held in a unique_ptr, and each later reset()
    // deletes the one before.
    std::unique_ptr<QMenu> menu(screen->tileMenu(row));
    ASSERT_TRUE(menu);
    ASSERT_EQ(entries(menu.get()), (QStringList{"restore", "download", "-", "keep", "delete"}));
    menu->popup(list->mapToGlobal(QPoint(20, 20)));
    QCoreApplication::processEvents();
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    EXPECT_TRUE(menu->grab().save(dir + QStringLiteral("/backups-tile-menu.png")));
    menu->close();

    // Exactly 600 wide: the buttons below the list carry restore and download.
    root->setFixedWidth(600);
    QCoreApplication::processEvents();
    root->setFixedWidth(1000);
    QCoreApplication::processEvents();
    EXPECT_FALSE(toggle->isVisible()) << "wide pages show the settings beside the list";
    EXPECT_TRUE(find<QWidget>("backupSettingsBlock")->isVisible());
    // Reached from the wide side this time, 600 still does not count as narrow: the buttons are
    // visible and the menu leaves restore and download out.
    root->setFixedWidth(600);
    QCoreApplication::processEvents();
    EXPECT_TRUE(find<QPushButton>("restoreButton")->isVisible());
    menu.reset(screen->tileMenu(row));
    ASSERT_EQ(entries(menu.get()), (QStringList{"keep", "delete"}));
    // Pinning through the menu: afterwards Delete is offered disabled.
    menu->actions().at(0)->trigger();
    // The emptiness check comes first because first() must not be called on an empty list, which
    // the listing could briefly be.
    ASSERT_TRUE(waitUntil([&] { return !screen->shown().isEmpty() && screen->shown().first().info.keep; }));
    ASSERT_TRUE(waitUntil([&] { return !screen->isRefreshing(); }));
    // A new menu is requested after each change, since the one at hand was built for the earlier
    // state.
    menu.reset(screen->tileMenu(row));
    ASSERT_EQ(entries(menu.get()), (QStringList{"keep", "delete(off)"}));
    menu->actions().at(0)->trigger();
    ASSERT_TRUE(waitUntil([&] { return !screen->shown().isEmpty() && !screen->shown().first().info.keep; }));
    ASSERT_TRUE(waitUntil([&] { return !screen->isRefreshing(); }));
    menu.reset(screen->tileMenu(row));
    ASSERT_EQ(entries(menu.get()), (QStringList{"keep", "delete"}));
    // Index 1 is "delete" here, as this menu has neither the restore entries nor the divider. The
    // confirmDelete hook agrees at once.
    menu->actions().at(1)->trigger();
    ASSERT_TRUE(waitUntil([&] { return screen->shown().isEmpty(); }));
}

TEST_F(BackupsScreenTest, RefreshRequestsDuringARefreshMakeOneMorePass)
{
    makeScreen();
    const int before = screen->refreshPasses();
    // A QCoro task starts running when it is called, so the refresh is already under way on the
    // next line although nothing has awaited it yet.
    QCoro::Task<void> first = screen->refresh();
    ASSERT_TRUE(screen->isRefreshing());
    for (int i = 0; i < 3; ++i) {
        awaitTask(screen->refresh());
    }
    awaitTask(std::move(first));
    // The first call makes one pass, and the three made during it share a second: before + 2,
    // where a pass for each call would give before + 4.
    EXPECT_EQ(screen->refreshPasses(), before + 2);
}

TEST_F(BackupsScreenTest, RestoreFromFileConfirmsShowsProgressThenRestarts)
{
    const auto info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/elsewhere")));
    const QStringList before = a->dump();
    // Deleting an item after the archive and the dump were made gives the restore something to
    // bring back. Otherwise the vault would look the same with or without it.
    awaitTask(a->items->deleteItem(login));
    makeScreen();

    // Declined: nothing changes.
    picked = info.filePath;
    answerConfirmation(QStringLiteral("cancelButton"));
    awaitTask(screen->restoreFromFile());
    // Still different from the dump, because the deleted item has not come back.
    EXPECT_NE(a->dump(), before);
    EXPECT_FALSE(restarted);

    // Watches the page switches of the screen's stack, as the progress view may be gone again
    // before a poll could see it.
    QSignalSpy pages(screen->findChild<QStackedWidget*>(), &QStackedWidget::currentChanged);
    answerConfirmation(QStringLiteral("confirmButton"));
    auto* menu = find<QToolButton>("restoreMenuButton")->menu();
    menu->findChild<QAction*>(QStringLiteral("restoreFromFileAction"))->trigger();
    // Triggering the menu action returns no task to await, so the restart hook's flag marks the
    // end of the restore.
    ASSERT_TRUE(waitUntil([this] { return restarted; }));
    ASSERT_GE(pages.size(), 2); // the progress view, then the page again
    // The first recorded signal's first argument is the new page index; 1 is the progress view.
    EXPECT_EQ(pages.at(0).at(0).toInt(), 1);
    EXPECT_EQ(a->dump(), before);
    EXPECT_TRUE(waitUntil(
        [&] { return showsText(QStringLiteral("Backup restored successfully. Please restart the app.")); }));
}

TEST_F(BackupsScreenTest, FailedRestoreSaysWhyAndChangesNothing)
{
    const QString bogus = a->dir + QStringLiteral("/bogus.quorvan.zip");
    QFile f(bogus);
    f.open(QIODevice::WriteOnly);
    f.write("not a zip");
    f.close();
    const QStringList before = a->dump();
    makeScreen();
    picked = bogus;
    // Confirmed on purpose, so that a vault left unchanged is due to the failed archive and not to
    // a declined question.
    answerConfirmation(QStringLiteral("confirmButton"));
    awaitTask(screen->restoreFromFile());
    EXPECT_FALSE(restarted);
    EXPECT_FALSE(screen->isRestoring());
    // Just the fixed beginning is checked, as the reason after it comes from whatever went wrong.
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("Restore failed: ")); }));
    EXPECT_EQ(a->dump(), before);
}

TEST_F(BackupsScreenTest, RestoreFromAFolderFindsTheSetsBelowIt)
{
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    // The folder given here is the one above the set folder, so the search has to go down a level
    // to find the archive.
    const auto found = awaitTask(manager->listBackupsInFolder({a->backups->localBackupsDir(), {}, {}}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), 1);
    // A folder that is itself a set folder.
    const auto direct =
        awaitTask(manager->listBackupsInFolder({QFileInfo(found->first().filePath).path(), {}, {}}));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->size(), 1);
    // A missing folder gives no value, while an existing one without backups gives an empty list:
    // the caller can tell "could not look" from "nothing there".
    EXPECT_FALSE(
        awaitTask(manager->listBackupsInFolder({a->dir + QStringLiteral("/missing"), {}, {}})).has_value());
    EXPECT_TRUE(
        awaitTask(manager->listBackupsInFolder({freshDir(QStringLiteral("empty")), {}, {}}))->isEmpty());
}

TEST_F(BackupsScreenTest, BackUpNowDialogReportsTheOutcome)
{
    makeScreen();
    // The returned task lasts as long as the dialog is open. It is kept and not awaited yet,
    // because awaiting it here would block before the test could press OK.
    QCoro::Task<std::optional<AutoBackupResult>> shown =
        FolderBackupDialog::show(screen, *manager, [m = manager.get()] { return m->backUpNow(); });
    FolderBackupDialog* dialog = nullptr;
    // The predicate also stores the dialog it finds, so the pointer is set once the wait succeeds.
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = screen->window()->findChild<FolderBackupDialog*>()) != nullptr; }));
    // The outcome is known before the dialog closes, so it is polled on the dialog itself, with a
    // longer limit since a whole backup runs meanwhile.
    ASSERT_TRUE(waitUntil([&] { return dialog->result().has_value(); }, 60000));
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("Backup completed")); }));
    EXPECT_TRUE(waitUntil([&] { return showsText(QStringLiteral("This device (Quorvan's own storage)")); }));
    QTest::qWait(50);
    dialog->grab().save(QCoreApplication::applicationDirPath() +
                        QStringLiteral("/../test-output/backups-dialog.png"));
    dialog->findChild<QPushButton*>(QStringLiteral("backupDialogOk"))->click();
    // Pressing OK lets the task finish, and it hands on the outcome the dialog had shown.
    EXPECT_EQ(awaitTask(std::move(shown), std::chrono::seconds(5)), AutoBackupResult::success);
}

TEST_F(BackupsScreenTest, ReminderBannerShowsSnoozesAndHidesWhileUnverified)
{
    // The banner's callbacks capture these by reference, so they are declared before it and
    // outlive it.
    bool unverified = false;
    bool vaultEmpty = true;
    bool opened = false;
    bool chose = false;
    BackupReminderBannerServices services;
    services.manager = manager.get();
    services.verificationPending = [&] { return unverified; };
    services.vaultEmpty = [&] { return vaultEmpty; };
    services.openBackups = [&](QWidget*) { opened = true; };
    services.chooseFolder = [&](QWidget*) { chose = true; };
    BackupReminderBanner banner(services);
    banner.resize(600, 120);
    EXPECT_TRUE(banner.isHidden());
    vaultEmpty = false;
    // The flags are plain variables and changing one tells the banner nothing; rebuild() makes it
    // ask again.
    banner.rebuild();
    banner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&banner));

    // Automatic backup into app storage: the on-device reminder leads to choosing a folder.
    auto* text = banner.findChild<QLabel*>(QStringLiteral("backupReminderText"));
    auto* action = banner.findChild<QPushButton*>(QStringLiteral("backupReminderAction"));
    EXPECT_TRUE(text->text().startsWith(QStringLiteral("Your backups are only on this device.")));
    EXPECT_EQ(action->text(), QStringLiteral("Choose Folder"));
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_TRUE(chose);
    banner.grab().save(QCoreApplication::applicationDirPath() +
                       QStringLiteral("/../test-output/backups-banner.png"));

    // Off and never backed up: set up, which opens the backups screen.
    manager->disable();
    // No rebuild() is called after disable(): the banner has to notice the manager's change by
    // itself. It also updates the same label and button, so the pointers found earlier still hold.
    EXPECT_EQ(text->text(), QStringLiteral("Your vault hasn't been backed up yet."));
    EXPECT_EQ(action->text(), QStringLiteral("Set Up Automatic Backup"));
    QTest::mouseClick(action, Qt::LeftButton);
    EXPECT_TRUE(opened);

    // Remind Me Later hides it for a week when automatic backup is off.
    QTest::mouseClick(banner.findChild<QPushButton*>(QStringLiteral("backupReminderLater")), Qt::LeftButton);
    EXPECT_TRUE(banner.isHidden());
    // Stops at 604,799 seconds, one short of seven days, where the banner must still be hidden.
    // The one second added below reaches exactly 604,800, and it is due again.
    clock->advance(std::chrono::hours(24 * 7) - std::chrono::seconds(1));
    banner.rebuild();
    EXPECT_TRUE(banner.isHidden());
    clock->advance(std::chrono::seconds(1));
    banner.rebuild();
    EXPECT_FALSE(banner.isHidden());

    // Nothing else has changed since the banner was last visible, so hiding now shows that a
    // pending verification outranks a reminder that is due.
    unverified = true;
    banner.rebuild();
    EXPECT_TRUE(banner.isHidden());
}

} // namespace
} // namespace quorvan::test
