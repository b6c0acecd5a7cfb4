/*
 * Runs a BackupsViewModel on a test vault's backup service, settings store and AutoBackupManager,
 * with scripted answers in place of the user. The fixture fills the vault `a` and readies the
 * store and the manager, which the model from makeModel() then works on. A test sets the answers
 * in `prompts` and `dialogs`, awaits an operation, and checks the rows, the notices and a dump of
 * the vault. The list is read again asynchronously after an operation, so tests wait for the
 * expected row count and for the refresh to end before they look at rows.
 */
#include "services/backup/backup_fixture.h"
#include "services/backup/fake_backup_clock.h"
#include "support/scripted_file_dialogs.h"

#include "services/backup/auto_backup_manager.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/backups_view_model.h"

#include <QDir>
#include <QSignalSpy>
#include <QStandardPaths>

namespace quorvan::test {
namespace {

using backup::BackupInfo;

// The user's answers, scripted: every question is answered with `yes`; a reported run just runs.
struct ScriptedPrompts : BackupsPrompts {
    // Counts before the run starts, so a run that fails is counted too. `run` is taken by value
    // and so stays alive in the coroutine's frame across the co_await.
    QCoro::Task<std::optional<AutoBackupResult>> runReported(Run run) override
    {
        ++runs;
        const AutoBackupResult result = co_await run();
        co_return result;
    }
    // Always declined, so the tests set up a backup location through keepOnDevice() instead.
    QCoro::Task<bool> chooseFolder() override { co_return false; }
    QCoro::Task<bool> confirmDelete(QString message) override
    {
        // Kept whatever the answer is, so a test can check the wording of a question it then
        // declines.
        deleteMessages << message;
        co_return yes;
    }
    QCoro::Task<bool> confirmRestore() override
    {
        ++restoreQuestions;
        co_return yes;
    }
    // Picks the first backup offered. With an empty offer it returns nullopt, the same as a user
    // who picks nothing.
    QCoro::Task<std::optional<BackupInfo>>
    pickBackup(QList<std::pair<BackupInfo, BackupDeviceLabel>> offered) override
    {
        std::optional<BackupInfo> first;
        if (!offered.isEmpty()) {
            first = offered.first().first;
        }
        co_return first;
    }
    bool yes = true;
    int runs = 0;
    int restoreQuestions = 0;
    QStringList deleteMessages;
};

// Counts the requests to stop local sync, which shows whether a restore got as far as touching the
// vault.
struct CountingSyncStop : sync::LocalSyncStop {
    QCoro::Task<void> stopLocalSync() override
    {
        ++stops;
        co_return;
    }
    int stops = 0;
};

class BackupsViewModelTest : public BackupTest {
  protected:
    // The order matters: the manager is built on the store, so the store has to finish loading
    // first. Both are ready before a test body runs, and the model is left to makeModel() so that
    // a test can prepare files or change the vault beforehand.
    void SetUp() override
    {
        BackupTest::SetUp();
        fillVault(*a);
        store = std::make_unique<SettingsStore>(*a->database);
        awaitTask(store->ready());
        manager = std::make_unique<AutoBackupManager>(
            *a->auth, *a->backups, *a->database, *store,
            std::make_unique<FakeBackupClock>(QDateTime::currentDateTime()));
        awaitTask(manager->ready());
    }
    // Goes in the reverse order of construction, because the model uses the manager and the store,
    // and the manager uses the store. The flush completes pending settings writes while the
    // database of `a` still exists; BackupTest::TearDown() comes last for that reason.
    void TearDown() override
    {
        model.reset();
        manager.reset();
        awaitTask(store->flush());
        store.reset();
        BackupTest::TearDown();
    }
    BackupsViewModel& makeModel()
    {
        model = std::make_unique<BackupsViewModel>(
            BackupsServices{syncStop, dialogs, *a->backups, *manager, *store}, prompts, 0);
        // The spy belongs to this one model, so a test that makes a second model starts again with
        // an empty list of notices.
        notices = std::make_unique<QSignalSpy>(model.get(), &BackupsViewModel::notice);
        // Returns only once the first listing has settled, so a later wait for rows cannot be met
        // by the opening refresh. EXPECT is used because ASSERT needs a function that returns
        // void.
        EXPECT_TRUE(waitUntil([this] { return model->isLoaded() && !model->isRefreshing(); }));
        return *model;
    }
    // The texts of the notices so far, errors marked with "!".
    QStringList noticeTexts() const
    {
        QStringList out;
        for (const QList<QVariant>& args : *notices) {
            // The signal carries the text first and the error flag second: ("Backup deleted",
            // false) gives "Backup deleted", and a text sent with true gets "!" in front.
            out << (args.at(1).toBool() ? QStringLiteral("!") : QString()) + args.at(0).toString();
        }
        return out;
    }

    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<AutoBackupManager> manager;
    // These three are handed to the model, so they are declared before it and outlive it.
    CountingSyncStop syncStop;
    ScriptedFileDialogs dialogs;
    ScriptedPrompts prompts;
    std::unique_ptr<BackupsViewModel> model;
    std::unique_ptr<QSignalSpy> notices;
};

TEST_F(BackupsViewModelTest, BackUpNowRunsInFrontOfTheUserThenListsAndCachesTheNewBackup)
{
    BackupsViewModel& vm = makeModel();
    EXPECT_TRUE(vm.rows().isEmpty());
    EXPECT_TRUE(vm.showsEmpty());

    // Keeping the backups on this device backs up there at once.
    QSignalSpy finished(&vm, &BackupsViewModel::operationFinished);
    awaitTask(vm.keepOnDevice());
    EXPECT_EQ(prompts.runs, 1);
    // Both conditions are needed: the row can appear while a refresh is still under way, and the
    // next step should start from a settled list.
    ASSERT_TRUE(waitUntil([&] { return vm.rows().size() == 1 && !vm.isRefreshing(); }));
    awaitTask(vm.backUpNow());
    EXPECT_EQ(prompts.runs, 2);
    ASSERT_TRUE(waitUntil([&] { return vm.rows().size() == 2 && !vm.isRefreshing(); }));
    // One signal for each of the two operations, keepOnDevice() and backUpNow().
    EXPECT_EQ(finished.size(), 2);

    const BackupsViewModel::Row& newest = vm.rows().first();
    EXPECT_TRUE(newest.automatic);
    EXPECT_TRUE(newest.label.thisDevice);
    EXPECT_FALSE(newest.inFolder);
    EXPECT_EQ(newest.note, QStringLiteral("It is the newest backup from this device."));
    EXPECT_FALSE(vm.showsEmpty());
    EXPECT_FALSE(vm.offersFilter()) << "one set only";
    const BackupsViewModel::Status status = vm.status();
    EXPECT_EQ(status.title, QStringLiteral("Backup is up to date"));
    EXPECT_TRUE(status.hasLocation);
    EXPECT_TRUE(status.last.has_value());
    // The next opening shows the list at once from the cache.
    const auto cached = backup::BackupListing::fromJsonText(
        *store->value(QStringLiteral("auto_backup.backups_screen_cache")));
    // Two entries show that the cache was written again after the second backup, not just after
    // the first.
    EXPECT_EQ(cached.entries.size(), 2);
}

TEST_F(BackupsViewModelTest, TheRunningStateFollowsTheManagerAndRefreshesFoldIntoOneMorePass)
{
    BackupsViewModel& vm = makeModel();
    awaitTask(vm.keepOnDevice());
    ASSERT_TRUE(waitUntil([&] { return vm.rows().size() == 1 && !vm.isRefreshing(); }));

    bool sawRunning = false;
    // The running state is over by the time the awaited run returns, so it has to be caught from
    // inside the signal. The flag is set only if the model, its status and the manager all say
    // "running" at the same moment.
    QObject::connect(&vm, &BackupsViewModel::configChanged, &vm, [&] {
        if (vm.isBackupRunning()) {
            sawRunning = sawRunning || (vm.status().running && manager->isRunning());
        }
    });
    // Started on the manager directly, so the model can learn of the run only from the manager.
    EXPECT_EQ(awaitTask(manager->backUpNow()), AutoBackupResult::success);
    EXPECT_TRUE(sawRunning);
    EXPECT_FALSE(vm.status().running);
    awaitTask(vm.refresh());
    EXPECT_EQ(vm.rows().size(), 2);

    const int passes = vm.refreshPasses();
    // The task starts at once and is held here unfinished, so the second refresh() arrives in the
    // middle of its pass.
    QCoro::Task<void> first = vm.refresh();
    EXPECT_TRUE(vm.isRefreshing());
    awaitTask(vm.refresh());
    awaitTask(std::move(first));
    EXPECT_FALSE(vm.isRefreshing());
    // One pass for the first call and one more for the call that came during it, which picks up
    // whatever changed after the first pass had begun.
    EXPECT_EQ(vm.refreshPasses(), passes + 2);
}

TEST_F(BackupsViewModelTest, RestoreFromAFileShowsProgressThenAsksForTheRestart)
{
    // The dump is taken while vault and backup agree, and the login is deleted afterwards. From
    // then on only a real restore can make the dump equal `before` again.
    const BackupInfo info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/elsewhere")));
    const QStringList before = a->dump();
    awaitTask(a->items->deleteItem(login));
    BackupsViewModel& vm = makeModel();
    QList<double> fractions;
    QList<bool> restoring;
    QObject::connect(&vm, &BackupsViewModel::restoreProgressChanged, &vm,
                     [&] { fractions << vm.restoreFraction(); });
    // Records changes of the state, not signals: true, true, false becomes {true, false}. The
    // first signal is recorded whatever the state is, so an empty list after the declined restore
    // also shows that no stateChanged was sent.
    QObject::connect(&vm, &BackupsViewModel::stateChanged, &vm, [&] {
        if (restoring.isEmpty() || restoring.last() != vm.isRestoring()) {
            restoring << vm.isRestoring();
        }
    });
    QSignalSpy restart(&vm, &BackupsViewModel::restartRequested);
    dialogs.toOpen = {info.filePath};

    // Declined: nothing happens.
    prompts.yes = false;
    awaitTask(vm.restoreFromFile());
    EXPECT_TRUE(restoring.isEmpty());
    EXPECT_NE(a->dump(), before);

    prompts.yes = true;
    awaitTask(vm.restoreFromFile());
    EXPECT_EQ(prompts.restoreQuestions, 2);
    EXPECT_EQ(restoring, (QList<bool>{true, false}));
    ASSERT_FALSE(fractions.isEmpty());
    // Equal neighbours pass, as in 0.5, 0.5, 1.0; a fraction that falls back does not.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.last(), 1.0);
    // Two questions but one stop: sync is stopped only after the user has agreed.
    EXPECT_EQ(syncStop.stops, 1);
    EXPECT_EQ(restart.size(), 1);
    EXPECT_EQ(noticeTexts(), QStringList{QStringLiteral("Backup restored successfully.")});
    EXPECT_EQ(a->dump(), before);
}

// Each failure reaches the user once, in their words, and leaves the vault and the page as they were.
TEST_F(BackupsViewModelTest, FailuresBecomeOneNoticeAndChangeNothing)
{
    const QString bogus = a->dir + QStringLiteral("/bogus.quorvan.zip");
    QFile file(bogus);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a zip");
    file.close();
    const QString empty = freshDir(QStringLiteral("no-backups"));
    const QStringList before = a->dump();
    BackupsViewModel& vm = makeModel();
    QSignalSpy restart(&vm, &BackupsViewModel::restartRequested);

    // `notice` is the expected start of the text in the form noticeTexts() gives, so the leading
    // "!" also checks that it was sent as an error.
    struct Case {
        const char* name;
        // The lambdas are plain functions that set the dialog's answer and return the model's
        // task. Each answer is therefore set only when its case runs, and does not disturb the one
        // before.
        std::function<QCoro::Task<void>()> action;
        QString notice;
    };
    const std::vector<Case> cases{
        {"a file that is no backup",
         [&] {
             dialogs.toOpen = {bogus};
             return vm.restoreFromFile();
         },
         QStringLiteral("!Restore failed: ")},
        {"a folder without backups",
         [&] {
             dialogs.folder = empty;
             return vm.restoreFromFolder();
         },
         QStringLiteral("!No backups of this account were found in that folder.")},
        {"a folder that is gone",
         [&] {
             dialogs.folder = a->dir + QStringLiteral("/missing");
             return vm.restoreFromFolder();
         },
         QStringLiteral("!Quorvan couldn't open that folder.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the count of one below belongs to this failure alone.
        notices->clear();
        awaitTask(c.action());
        ASSERT_EQ(notices->size(), 1);
        EXPECT_TRUE(noticeTexts().first().startsWith(c.notice)) << noticeTexts().first().toStdString();
        EXPECT_FALSE(vm.isRestoring());
        EXPECT_TRUE(vm.busyText().isEmpty());
    }
    EXPECT_EQ(restart.size(), 0);
    EXPECT_EQ(a->dump(), before);
}

TEST_F(BackupsViewModelTest, DeleteAsksWithTheBackupsNoteAndKeepsItWhenDeclined)
{
    BackupsViewModel& vm = makeModel();
    awaitTask(vm.keepOnDevice());
    ASSERT_TRUE(waitUntil([&] { return vm.rows().size() == 1 && !vm.isRefreshing(); }));

    prompts.yes = false;
    awaitTask(vm.deleteShown(0));
    // The question is a fixed sentence followed by the row's own note, here the one for the newest
    // backup.
    EXPECT_EQ(
        prompts.deleteMessages,
        QStringList{QStringLiteral("This backup file will be permanently removed. It is the newest backup "
                                   "from this device.")});
    EXPECT_EQ(vm.rows().size(), 1);

    // A pinned backup stays listed pinned; once unpinned it can go.
    awaitTask(vm.setShownKeep(0, true));
    EXPECT_TRUE(vm.rows().first().info.keep);
    awaitTask(vm.setShownKeep(0, false));
    prompts.yes = true;
    awaitTask(vm.deleteShown(0));
    // The manager names no last backup any more, which reads the list once more.
    EXPECT_TRUE(waitUntil([&] { return vm.rows().isEmpty() && !vm.isRefreshing(); }));
    // The only notice of the whole test: declining, pinning and unpinning send none.
    EXPECT_EQ(noticeTexts(), QStringList{QStringLiteral("Backup deleted")});
}

// What a download leaves in the temporary folder: nothing once it ended, however it ended.
QStringList downloadFolders()
{
    // Matches by name prefix, files as well as folders and hidden ones too, so leftovers of
    // another kind would also be found.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
        .entryList({QStringLiteral("backup_download*")}, QDir::AllEntries | QDir::Hidden);
}

// Saving a copy of a backup either puts a whole archive where the user chose or leaves what was
// there untouched, and the copy's temporary folder goes with the download, also when the page
// goes in the middle.
TEST_F(BackupsViewModelTest, DownloadReplacesTheChosenFileOnlyWithAWholeCopy)
{
    makeModel();
    awaitTask(model->keepOnDevice());
    ASSERT_TRUE(waitUntil([&] { return model->rows().size() == 1 && !model->isRefreshing(); }));
    const QString name = model->rows().first().info.fileName;

    // The page goes while the copy is being prepared: no dialog opens, nothing stays behind.
    model->run(model->downloadShown(0), "download");
    ASSERT_EQ(downloadFolders().size(), 1);
    model.reset();
    EXPECT_TRUE(waitUntil([] { return downloadFolders().isEmpty(); }))
        << downloadFolders().join(u' ').toStdString();
    EXPECT_TRUE(dialogs.suggestedNames.isEmpty());

    const QString chosen = freshDir(QStringLiteral("chosen"));
    const QString target = QDir(chosen).filePath(name);
    QFile earlier(target);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier copy");
    earlier.close();
    dialogs.saveTo = target;
    makeModel();

    // The prepared copy cannot be read while the dialog is open: the earlier file stays as it was.
    dialogs.whileSaving = [] {
        // Runs while the save dialog is open, after the copy was prepared and before it is written
        // to the target. A failed ASSERT in here leaves only this lambda, not the test.
        const QStringList folders = downloadFolders();
        ASSERT_EQ(folders.size(), 1);
        const QDir folder(
            QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).filePath(folders.first()));
        const QStringList files = folder.entryList(QDir::Files);
        ASSERT_EQ(files.size(), 1);
        ASSERT_TRUE(QFile::remove(folder.filePath(files.first())));
        // A folder under the file's name keeps the path in existence but makes opening it as a
        // file fail.
        ASSERT_TRUE(folder.mkdir(files.first()));
    };
    awaitTask(model->downloadShown(0));
    ASSERT_EQ(noticeTexts().size(), 1);
    EXPECT_TRUE(noticeTexts().first().startsWith(QStringLiteral("!Couldn't save the backup: ")))
        << noticeTexts().first().toStdString();
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), QByteArray("an earlier copy"));
    earlier.close();
    // Hidden entries are listed too, so a partly written file left beside the target would show up
    // here.
    EXPECT_EQ(QDir(chosen).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{name});
    EXPECT_TRUE(downloadFolders().isEmpty());

    // Saved: the archive takes the earlier file's place and restores as any backup does.
    dialogs.whileSaving = nullptr;
    notices->clear();
    awaitTask(model->downloadShown(0));
    EXPECT_EQ(noticeTexts(), QStringList{QStringLiteral("Backup saved")});
    // Two names, from the failed and the successful download; the one cut off earlier never
    // reached the dialog.
    EXPECT_EQ(dialogs.suggestedNames, (QStringList{name, name}));
    EXPECT_EQ(QDir(chosen).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{name});
    EXPECT_TRUE(awaitTask(a->backups->verifyBackup(target)).has_value());
    EXPECT_TRUE(downloadFolders().isEmpty());
}

} // namespace
} // namespace quorvan::test
