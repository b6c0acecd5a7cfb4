/*
 * Runs the automatic backup manager on a test vault and real folders, with a fake clock in place
 * of timers. A test changes the vault, moves the clock on and ticks; the manager then decides
 * whether to back up, and the test looks at the archives in the set folder, the status and the
 * saved configuration. The settings store outlives the manager, which is how a restart within a
 * test finds its configuration again. The last two tests need no manager: they feed fixed times to
 * the policy that picks a backup reminder and says when it may next change.
 */
#include "backup_fixture.h"
#include "fake_backup_clock.h"

#include "services/backup/auto_backup_manager.h"
#include "store/repositories/settings_store.h"

namespace quorvan::test {
namespace {

using backup::BackupInfo;
using namespace std::chrono_literals;

class AutoBackupManagerTest : public BackupTest {
  protected:
    void SetUp() override
    {
        BackupTest::SetUp();
        store = std::make_unique<SettingsStore>(*a->database);
        awaitTask(store->ready());
        start();
    }
    void TearDown() override
    {
        // The manager works with the store by reference, so it goes first; the flush then lets
        // pending writes finish before the store goes too.
        manager.reset();
        awaitTask(store->flush());
        store.reset();
        BackupTest::TearDown();
    }
    void start()
    {
        auto owned = std::make_unique<FakeBackupClock>(QDateTime::currentDateTime());
        // The manager takes ownership of the clock below, so this pointer is good only until the
        // manager is reset; calling start() again renews it.
        clock = owned.get();
        manager = std::make_unique<AutoBackupManager>(*a->auth, *a->backups, *a->database, *store,
                                                      std::move(owned));
        awaitTask(manager->ready());
    }
    void tickAt(std::chrono::seconds later)
    {
        // The step is relative to the fake present, so calls add up: 0 s, 59 s and 1 s end one
        // minute after the first.
        clock->advance(later);
        awaitTask(manager->tick());
    }
    QString ownSetDir(const QString& location)
    {
        // Needs a configuration with a set id. The parent of this folder is the account's, where
        // sets of other devices stand beside it.
        return location + QStringLiteral("/") + backupSetSegments(kEmail, *manager->config().setId).join('/');
    }
    QStringList archivesIn(const QString& dir)
    {
        return QDir(dir).entryList({QStringLiteral("*.quorvan.zip")}, QDir::Files);
    }
    QString appStorage() { return a->backups->localBackupsDir(); }

    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<AutoBackupManager> manager;
    FakeBackupClock* clock = nullptr;
};

TEST_F(AutoBackupManagerTest, FirstUseBacksUpIntoAppStorageAfterTheQuietMinute)
{
    const AutoBackupConfig& config = manager->config();
    EXPECT_TRUE(config.enabled);
    EXPECT_TRUE(config.appStorage);
    ASSERT_TRUE(config.setId.has_value());
    EXPECT_TRUE(isBackupSetId(*config.setId));
    // The first-use configuration is saved at once, set id included, so a restart does not draw a
    // new id.
    EXPECT_EQ(AutoBackupConfig::fromJson(*store->value(QStringLiteral("auto_backup.config"))), config);
    EXPECT_EQ(manager->status(), AutoBackupStatus::changesPending);
    EXPECT_FALSE(manager->locationPrompted());
    EXPECT_EQ(clock->period, 30s);
    EXPECT_EQ(clock->shots, 1); // the first check, 3 s after the start

    fillVault(*a);
    // This tick notices the change, and the quiet minute counts from here: 59 s later one second
    // is left, which is what nextBackupAt gives.
    tickAt(0s);
    tickAt(59s);
    EXPECT_TRUE(archivesIn(ownSetDir(appStorage())).isEmpty());
    EXPECT_EQ(manager->nextBackupAt(), clock->current.addSecs(1));
    tickAt(1s);
    EXPECT_EQ(archivesIn(ownSetDir(appStorage())).size(), 1);
    EXPECT_EQ(manager->status(), AutoBackupStatus::upToDate);
    EXPECT_EQ(manager->config().lastSuccessAt, clock->current);
    ASSERT_TRUE(manager->lastBackupAt().has_value());
    EXPECT_EQ(store->find(setting::autoBackupLastBackupAt), manager->lastBackupAt()->toMSecsSinceEpoch());
    EXPECT_GT(manager->config().lastFolderSize.value_or(0), 0);
    // With no change since the backup there is nothing to plan.
    EXPECT_FALSE(manager->nextBackupAt().has_value());

    // A restart reads the same configuration back and keeps the set id.
    const QString setId = *manager->config().setId;
    // Reset before start(), which builds the new manager before it assigns it; otherwise two would
    // be alive on the same store for a while.
    manager.reset();
    start();
    EXPECT_EQ(manager->config().setId, setId);
}

TEST_F(AutoBackupManagerTest, SecondRunWhileOneRunsIsBusyAndManualRunsNeedOnlyALocation)
{
    fillVault(*a);
    // Disabling stops the schedule but leaves the app's storage as the location, so a backup by
    // hand still has somewhere to go.
    manager->disable();
    EXPECT_EQ(manager->status(), AutoBackupStatus::off);
    // Deliberately not awaited: the task runs up to its first suspension as soon as it is called,
    // so the manager counts as running when the call returns.
    QCoro::Task<AutoBackupResult> first = manager->backUpNow();
    EXPECT_TRUE(manager->isRunning());
    EXPECT_EQ(manager->status(), AutoBackupStatus::running);
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::busy);
    // Asked for while the run is on, so it yields that run's result; asked for after the end, as
    // below, it yields nothing.
    QCoro::Task<std::optional<AutoBackupResult>> watcher = manager->currentRun();
    EXPECT_EQ(awaitTask(std::move(first)), AutoBackupResult::success);
    EXPECT_EQ(awaitTask(std::move(watcher)), AutoBackupResult::success)
        << "a watcher learns how the run ended";
    EXPECT_EQ(awaitTask(manager->currentRun()), std::nullopt);
    EXPECT_EQ(manager->status(), AutoBackupStatus::off);
    EXPECT_EQ(archivesIn(ownSetDir(appStorage())).size(), 1);

    // No location at all: nothing to run into, even by hand.
    AutoBackupConfig none = manager->config();
    // No folder was chosen in this test, so without the app's storage neither kind of location is
    // left.
    none.appStorage = false;
    store->setText(QStringLiteral("auto_backup.config"), none.toJson());
    awaitTask(manager->tick());
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::notConfigured);
}

// A listing asked for while a backup runs waits for that run; a manager destroyed meanwhile
// (signing out, quitting) ends that wait at once instead of leaving it suspended for good.
TEST_F(AutoBackupManagerTest, AWaitForTheRunningBackupEndsWhenTheManagerGoes)
{
    fillVault(*a);
    // Started without waiting, so that both tasks are still open when the manager is destroyed.
    const auto run = startTask(manager->backUpNow());
    ASSERT_TRUE(manager->isRunning());
    const auto listing = startTask(manager->listBackups({}));
    ASSERT_FALSE(listing->done);
    manager.reset();
    // The backup itself must end as well, not just the listing that waits for it.
    ASSERT_TRUE(waitUntil([&] { return listing->done && run->done; }, 5000));
}

TEST_F(AutoBackupManagerTest, FolderGoneWaitsForItWithoutNewFailuresThenBacksUpWhenBack)
{
    fillVault(*a);
    const QString usb = freshDir(QStringLiteral("usb"));
    // Changing the folder backs up into it straight away and returns how that went.
    EXPECT_EQ(awaitTask(manager->changeFolder({usb, {}, {}})), AutoBackupResult::success);
    EXPECT_TRUE(manager->locationPrompted());
    EXPECT_EQ(archivesIn(ownSetDir(usb)).size(), 1);

    QDir(usb).removeRecursively();
    a->addItem(QStringLiteral("New"), fieldsPayload({{"notes", "x"}}), QStringLiteral("note"));
    // 16 minutes also pass the 900 s gap after the first backup, so that the quiet minute alone
    // holds the next one back.
    tickAt(16min); // the change is seen: a quiet minute follows
    EXPECT_FALSE(manager->config().lastError.has_value());
    tickAt(1min);
    EXPECT_EQ(manager->config().lastError, QStringLiteral("unavailable"));
    EXPECT_EQ(manager->status(), AutoBackupStatus::waitingForLocation);
    const auto failedAt = manager->config().lastFailureAt;
    ASSERT_TRUE(failedAt.has_value());

    // Still gone: the checks only look, they record nothing new.
    tickAt(30s);
    // Now 630 s after the failure, well past the 300 s retry wait: an ordinary retry would have
    // stamped a new failure time.
    tickAt(10min);
    EXPECT_EQ(manager->config().lastFailureAt, failedAt);
    EXPECT_EQ(manager->status(), AutoBackupStatus::waitingForLocation);

    // Back again: backed up at the next check, without waiting out the retry time.
    QDir().mkpath(usb);
    tickAt(30s);
    EXPECT_EQ(manager->status(), AutoBackupStatus::upToDate);
    EXPECT_FALSE(manager->config().lastError.has_value());
    // The folder came back empty, so this one archive is the new backup.
    EXPECT_EQ(archivesIn(ownSetDir(usb)).size(), 1);
}

TEST_F(AutoBackupManagerTest, ChangesAfterASuccessWaitForTheMinimumGap)
{
    fillVault(*a);
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    tickAt(0s);
    EXPECT_EQ(manager->status(), AutoBackupStatus::upToDate);

    a->addItem(QStringLiteral("Later"), fieldsPayload({{"notes", "y"}}), QStringLiteral("note"));
    tickAt(2min);
    EXPECT_EQ(manager->status(), AutoBackupStatus::changesPending);
    // The quiet minute would end sooner, but the gap of 900 s after the last success is the later
    // limit and decides.
    EXPECT_EQ(manager->nextBackupAt(), manager->config().lastSuccessAt->addSecs(900));
    // 14 minutes after the success, 840 s, is still too early; one more minute reaches 900 s
    // exactly.
    tickAt(12min);
    EXPECT_EQ(manager->status(), AutoBackupStatus::changesPending);
    tickAt(1min);
    EXPECT_EQ(manager->status(), AutoBackupStatus::upToDate);
    EXPECT_EQ(archivesIn(ownSetDir(appStorage())).size(), 2);
}

TEST_F(AutoBackupManagerTest, ListingPinningDeletingAndMovingToAFolderKeepsPinnedOnes)
{
    fillVault(*a);
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    // By hand a second archive is made although nothing changed, which gives one to pin and one to
    // lose.
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);

    // Another device's set beside this one, and folders that are not sets.
    const QString account = QFileInfo(ownSetDir(appStorage())).path();
    const QString other = account + QStringLiteral("/0123456789abcdef");
    QDir().mkpath(other);
    QFile::copy(QDir(ownSetDir(appStorage())).filePath(archivesIn(ownSetDir(appStorage())).first()),
                other + QStringLiteral("/") + archivesIn(ownSetDir(appStorage())).first());
    // Set ids are in lower case, so this name is not one although its letters and digits match.
    QDir().mkpath(account + QStringLiteral("/0123456789ABCDEF"));
    QDir().mkpath(account + QStringLiteral("/notes"));

    const auto listed = awaitTask(manager->listBackups());
    ASSERT_TRUE(listed.has_value());
    // Two archives of this installation and the copied one; the two folders that are not sets add
    // nothing.
    ASSERT_EQ(listed->size(), 3);
    EXPECT_GE(listed->at(0).createdAt, listed->at(1).createdAt);
    // The copied archive may share its time with one of ours and so come first. Just one is
    // foreign, so if the first entry is not ours, the second is.
    const BackupInfo newest =
        listed->at(0).setId() == manager->config().setId ? listed->at(0) : listed->at(1);

    awaitTask(manager->setKeep(newest, true));
    EXPECT_THROW(awaitTask(manager->deleteBackup(newest)), BackupKeptException);
    const BackupInfo otherOne = *std::find_if(listed->begin(), listed->end(), [](const BackupInfo& i) {
        return i.setId() == QStringLiteral("0123456789abcdef");
    });
    // Made seconds ago: the emptied set folder of the other device stays.
    awaitTask(manager->deleteBackup(otherOne));
    EXPECT_TRUE(QFileInfo(other).isDir());

    // Moving to a chosen folder drops the unpinned on-device archives but keeps the pinned one.
    const QString usb = freshDir(QStringLiteral("usb2"));
    EXPECT_EQ(awaitTask(manager->changeFolder({usb, {}, {}})), AutoBackupResult::success);
    EXPECT_EQ(archivesIn(ownSetDir(appStorage())), QStringList{newest.fileName});
    // The archive keeps its data in the blobs folder beside it, so a file that merely exists is
    // not enough: clearing out the unpinned archive must have left the blobs this one needs.
    EXPECT_EQ(awaitTask(a->backups->verifyBackup(newest.filePath,
                                                 std::make_shared<DirectoryBlobStore>(
                                                     ownSetDir(appStorage()) + QStringLiteral("/blobs"))))
                  .has_value(),
              true);
}

// A backup killed mid-way leaves its partial archive, the ZIP library's temporary copy beside it
// and a partial blob; the next start removes them from this installation's sets, in the app's
// storage and in the chosen folder, whether or not a backup follows, and leaves everything else.
TEST_F(AutoBackupManagerTest, AStartRemovesWhatInterruptedBackupsLeftInItsSets)
{
    fillVault(*a);
    const QString usb = freshDir(QStringLiteral("usb-leftovers"));
    EXPECT_EQ(awaitTask(manager->changeFolder({usb, {}, {}})), AutoBackupResult::success);
    // No backup will follow the restart, so the clearing must come from the start itself.
    manager->disable();
    const QString archive = archivesIn(ownSetDir(usb)).value(0);
    ASSERT_FALSE(archive.isEmpty());
    // The name a second archive of the same moment would have: x.quorvan.zip becomes
    // x_2.quorvan.zip.
    const QString interrupted =
        archive.chopped(int(qstrlen(".quorvan.zip"))) + QStringLiteral("_2.quorvan.zip");
    const QStringList leftovers{interrupted + QStringLiteral(".partial"),
                                interrupted + QStringLiteral(".partial.Xy12Ab"),
                                QStringLiteral("blobs/abc.enc.partial")};
    // The second name merely contains the ending of a partial blob; a match that is too loose
    // would delete it.
    const QStringList kept{QStringLiteral("notes.txt"), QStringLiteral("blobs/abc.enc.partial.txt")};
    for (const QString& set : {ownSetDir(usb), ownSetDir(appStorage())}) {
        // The move to the folder may have left no set in the app's storage, so its folders are
        // made here.
        QDir().mkpath(set + QStringLiteral("/blobs"));
        for (const QString& name : leftovers + kept) {
            QFile file(set + u'/' + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("left");
        }
    }
    manager.reset();
    start();
    for (const QString& set : {ownSetDir(usb), ownSetDir(appStorage())}) {
        for (const QString& name : leftovers) {
            EXPECT_FALSE(QFileInfo::exists(set + u'/' + name)) << name.toStdString();
        }
        for (const QString& name : kept) {
            EXPECT_TRUE(QFileInfo::exists(set + u'/' + name)) << name.toStdString();
        }
    }
    // The finished archive shares most of its name with the leftovers and must survive them.
    EXPECT_EQ(archivesIn(ownSetDir(usb)), QStringList{archive});
}

TEST_F(AutoBackupManagerTest, SignOutClearsAndUnlockChecksAgain)
{
    const int shots = clock->shots;
    fillVault(*a);
    a->auth->lock();
    tickAt(5min); // locked: no check runs
    // Five minutes are well past the quiet minute, so an unlocked vault would have been backed up
    // by now.
    EXPECT_FALSE(manager->config().lastSuccessAt.has_value());
    EXPECT_TRUE(awaitTask(a->auth->unlockWithPassword(kPassword)));
    // Unlocking asks the clock for one more single check, like the one after a start, rather than
    // waiting for the periodic one.
    EXPECT_EQ(clock->shots, shots + 1);
}

TEST(BackupReminderPolicy, Table)
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'750'000'000'000);
    const auto ago = [&](qint64 seconds) { return now.addSecs(-seconds); };
    struct Row {
        const char* name;
        BackupReminderInput input;
        std::optional<BackupReminder> expected;
    };
    const auto in = [&](bool active, std::optional<QDateTime> success, bool app, AutoBackupStatus status,
                        std::optional<QDateTime> last) {
        BackupReminderInput i;
        i.active = active;
        i.lastSuccessAt = success;
        i.appStorage = app;
        i.status = status;
        i.lastBackupAt = last;
        i.now = now;
        return i;
    };
    // This input and the snoozed one match the "never" row but for one field, so that field alone
    // silences the reminder.
    BackupReminderInput empty = in(false, {}, false, AutoBackupStatus::off, {});
    empty.vaultEmpty = true;
    BackupReminderInput snoozed = in(false, {}, false, AutoBackupStatus::off, {});
    snoozed.snoozedUntil = now.addSecs(1);
    // With an ordinary frequency two minutes without success would be far too short to count as
    // stuck.
    BackupReminderInput testStuck = in(true, ago(120), false, AutoBackupStatus::failed, ago(120));
    testStuck.testFrequency = true;
    BackupStale seven;
    seven.days = 7;
    // Both limits count from the exact moment: seven days is stale and 1 ms less is not; a failing
    // backup is stuck at 24 h but not at 23 h. Before that, failing into the app's storage still
    // warns that the backups are only on this device, and once stuck that warning gives way.
    // Without any success the stuck reminder carries no time.
    const std::vector<Row> rows = {
        {"empty vault", empty, std::nullopt},
        {"snoozed", snoozed, std::nullopt},
        {"never", in(false, {}, false, AutoBackupStatus::off, {}), NeverBackedUp{}},
        {"stale at seven days", in(false, {}, false, AutoBackupStatus::off, ago(7 * 86400)), seven},
        {"not stale a moment before",
         in(false, {}, false, AutoBackupStatus::off, now.addMSecs(-(7 * 86400000LL - 1))), std::nullopt},
        {"failed 23 h, app storage", in(true, ago(23 * 3600), true, AutoBackupStatus::failed, {}),
         BackupOnlyOnDevice{}},
        {"failed 23 h, folder", in(true, ago(23 * 3600), false, AutoBackupStatus::failed, {}), std::nullopt},
        {"failed 24 h, app storage", in(true, ago(86400), true, AutoBackupStatus::failed, {}),
         AutoBackupStuck{ago(86400)}},
        {"waiting, never succeeded", in(true, {}, false, AutoBackupStatus::waitingForLocation, {}),
         AutoBackupStuck{}},
        {"testing frequency stuck after two minutes", testStuck, AutoBackupStuck{ago(120)}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(BackupReminderPolicy::evaluate(row.input), row.expected) << row.name;
    }
}

// When time alone changes the reminder, so that the banner looks again then.
TEST(BackupReminderPolicy, NextChange)
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'750'000'000'000);
    const qint64 day = 86'400'000;
    const auto input = [&](bool active, std::optional<QDateTime> success, std::optional<QDateTime> last) {
        BackupReminderInput i;
        i.active = active;
        i.lastSuccessAt = success;
        i.lastBackupAt = last;
        i.now = now;
        return i;
    };
    // A backup two days old turns stale in five days, but the snooze ends in 60 s, and the earlier
    // moment is the answer.
    BackupReminderInput snoozed = input(false, {}, now.addMSecs(-2 * day));
    snoozed.snoozedUntil = now.addSecs(60);
    // A stale reminder shows whole days, so it changes daily: at 8 days and 5 ms the ninth day is
    // full in one day less 5 ms. Where no past time is known, nothing changes by waiting and the
    // result is empty.
    const struct {
        const char* name;
        BackupReminderInput input;
        std::optional<QDateTime> expected;
    } rows[] = {
        {"never backed up, off", input(false, {}, {}), std::nullopt},
        {"fresh backup turns stale at seven days", input(false, {}, now.addMSecs(-day)),
         now.addMSecs(6 * day)},
        {"stale: one more day", input(false, {}, now.addMSecs(-(8 * day + 5))), now.addMSecs(day - 5)},
        {"a snooze ending first", snoozed, now.addSecs(60)},
        {"on: stuck a day after the last success", input(true, now.addMSecs(-1000), {}),
         now.addMSecs(day - 1000)},
        {"on, never succeeded", input(true, {}, {}), std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(BackupReminderPolicy::nextChange(row.input), row.expected) << row.name;
    }
}

} // namespace
} // namespace quorvan::test
