/*
 * Exercises the backup service end to end on real vault profiles: create, list, verify, copy, pin,
 * delete and restore. A typical test takes reference values such as dump() and storeFiles(),
 * writes an archive under `a->dir`, changes something, runs the next service call and compares the
 * outcome with the references. Service calls hand back tasks: awaitTask yields the result of one
 * that must succeed, failureText the message of one that must fail. The profile `a` and the ids
 * `login`, `note`, `task` and `fileA` come from the base fixture, and tests that read those ids
 * call fillVault first.
 */
#include "backup_fixture.h"

#include "services/backup/backup_reader.h"
#include "services/backup/zip_archive.h"

namespace quorvan::test {
namespace {

using backup::BackupInfo;

// Adds nothing to BackupTest; it only gives these tests a suite name of their own.
class BackupRoundTrip : public BackupTest {};

TEST_F(BackupRoundTrip, CountsTheItemsTheItemsListShows)
{
    // Three items the list shows (a login, a note, a task list), a standalone task, two tasks
    // inside the list and a deleted item: the backup holds every row but counts three.
    a->addItem(QStringLiteral("Bank login"), fieldsPayload({{"username", "alice"}}),
               QStringLiteral("password"));
    a->addItem(QStringLiteral("Travel notes"), fieldsPayload({{"notes", "drawer"}}), QStringLiteral("note"));
    a->addItem(QStringLiteral("Renew passport"), fieldsPayload({{"text", "renew"}}), QStringLiteral("task"));
    // The returned id is kept because the two tasks below are created with it as their parent
    // list.
    const QString list = awaitTask(a->items->createTaskList(a->auth->dataKey(), QStringLiteral("Chores"),
                                                            fieldsPayload({{"description", "home"}})));
    for (const char* name : {"Sweep", "Dust"}) {
        awaitTask(a->items->createTask(a->auth->dataKey(), QString::fromLatin1(name),
                                       fieldsPayload({{"notes", "n"}}), list, std::nullopt, std::nullopt));
    }
    const QString gone =
        a->addItem(QStringLiteral("Old"), fieldsPayload({{"notes", "x"}}), QStringLiteral("note"));
    awaitTask(a->items->deleteItem(gone));
    // 3 + 1 + 2 + 1 = 7. The deleted item still has its row, so the 3 expected below cannot come
    // from a plain row count. This is an ASSERT because the later counts mean nothing on a
    // different set of rows.
    ASSERT_EQ(a->scalar(QStringLiteral("SELECT COUNT(*) FROM items")), 7);

    const BackupInfo info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/count")));
    EXPECT_EQ(info.itemCount, 3);
    // The listing has to report the same count as the call that created the archive.
    const auto listed = awaitTask(a->backups->listBackupsIn(a->dir + QStringLiteral("/count")));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].itemCount, 3);
}

TEST_F(BackupRoundTrip, RestoresTheVaultAndKeepsTheDevice)
{
    fillVault(*a);
    const QStringList before = a->dump();
    const QStringList storeBefore = a->storeFiles();
    const qint64 opsBefore = a->scalar(QStringLiteral("SELECT COUNT(*) FROM change_log"));
    // Set to true before the backup and to false after it, so the final check can tell a setting
    // that was kept from one that was brought back out of the archive.
    a->set(QStringLiteral("auto_backup.config"), QStringLiteral("{\"enabled\":true}"));

    const QString folder = a->dir + QStringLiteral("/out");
    const BackupInfo info = awaitTask(a->backups->createBackup(folder));
    EXPECT_TRUE(QFileInfo::exists(info.filePath));
    // The archive is written under a working name ending in .partial, which must be gone once the
    // task has finished.
    EXPECT_FALSE(QFileInfo::exists(info.filePath + QStringLiteral(".partial")));
    EXPECT_EQ(info.itemCount, 2) << "the standalone task is no entry of the items list";
    EXPECT_EQ(info.linkCount, 1);
    EXPECT_EQ(info.fileCount, 2);
    EXPECT_TRUE(info.fileName.startsWith(QStringLiteral("Quorvan_backup_user_one@example.com_")));
    EXPECT_FALSE(a->get(QStringLiteral("auto_backup.last_backup_at")).has_value())
        << "the automatic backups record the last backup time, not the archive writer";
    const auto manifest = awaitTask(a->backups->verifyBackup(info.filePath));
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->externalBlobs.isEmpty());
    // The 2 are the stored files counted above. Without the externalBlobs option they are
    // embedded, so they appear among the entries and the external list is empty.
    EXPECT_EQ(manifest->entries.size(), 7 + 2);

    const auto listed = awaitTask(a->backups->listBackupsIn(folder));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].fileCount, 2);
    EXPECT_EQ(listed[0].origin->deviceName, QStringLiteral("Test laptop"));
    EXPECT_EQ(listed[0].appVersion, QStringLiteral("1.0.0"));

    // Change the vault and the device after the backup.
    awaitTask(a->items->deleteItem(login));
    a->addItem(QStringLiteral("Later"), fieldsPayload({{"x", "y"}}), QStringLiteral("note"));
    // These rows are written after the backup, so the archive knows nothing of them. The values 99
    // and 'syncing' are chosen to differ from what the restore must leave, which is NULL and
    // 'idle'.
    a->exec(QStringLiteral(
        "INSERT INTO allowed_devices (device_id, device_name, public_key, paired_at, last_sync_at) "
        "VALUES ('peer', 'Phone', 'pk', 1, 99)"));
    a->exec(QStringLiteral(
        "INSERT INTO sync_metadata (device_id, last_sync_at, status) VALUES ('peer', 99, 'syncing')"));
    a->exec(QStringLiteral(
        "INSERT INTO retired_devices (retired_id, retired_at, confidence) VALUES ('old', 1, 'high')"));
    a->set(QStringLiteral("local_sync_enabled"), QStringLiteral("true"));
    a->set(QStringLiteral("auto_backup.config"), QStringLiteral("{\"enabled\":false}"));

    // Collects each progress report in the order it arrives, for the checks on order and wording
    // at the end.
    QList<double> fractions;
    QStringList texts;
    awaitTask(a->backups->restoreBackup(info.filePath, [&](double f, const QString& t) {
        fractions << f;
        texts << t;
    }));

    // Equality covers both changes made since the backup: the deleted login is back and the item
    // "Later" is gone.
    EXPECT_EQ(a->dump(), before);
    EXPECT_EQ(a->storeFiles(), storeBefore);
    // The paired device stays in the table, but its sync time is cleared. The query returns the
    // result of IS NULL, so 1 means that the row exists and holds NULL.
    EXPECT_EQ(a->scalar(QStringLiteral(
                  "SELECT last_sync_at IS NULL FROM allowed_devices WHERE device_id = 'peer'")),
              1);
    EXPECT_EQ(a->query(QStringLiteral("SELECT status FROM sync_metadata")).at(0).at(0).toText(),
              QStringLiteral("idle"));
    // The retired device was added after the backup and must survive, so this table is not
    // replaced by the archive's state.
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT COUNT(*) FROM retired_devices")), 1);
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT COUNT(*) FROM sharing_contacts")), 1);
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT COUNT(*) FROM shared_items")), 1);
    EXPECT_EQ(a->get(QStringLiteral("local_sync_enabled")), QStringLiteral("true"));
    EXPECT_EQ(a->get(QStringLiteral("auto_backup.config")), QStringLiteral("{\"enabled\":false}"));
    // The change log is the backup's again.
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT COUNT(*) FROM change_log")), opsBefore);
    // Search works over the restored items.
    const auto hits = awaitTask(a->search->search(QStringLiteral("bank")));
    ASSERT_FALSE(hits.isEmpty());
    // One item may give several hits, so the loop checks that each belongs to the login instead of
    // expecting a single hit.
    for (const auto& hit : hits) {
        EXPECT_EQ(hit.itemId, login);
    }
    ASSERT_FALSE(fractions.isEmpty());
    // is_sorted accepts equal neighbours: progress may stand still between two reports but must
    // not go back.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(texts.last(), QStringLiteral("Done"));
    EXPECT_TRUE(texts.contains(QStringLiteral("Restoring items")));
    EXPECT_FALSE(a->backups->restoreInProgress());
    // Reading through the file service with the data key shows that the restored row and its
    // stored blob still fit together, which comparing the two listings alone would not.
    EXPECT_EQ(awaitTask(a->files->readFileBytes(fileA, a->auth->dataKey())),
              QByteArray("codes: 1234 5678\n").repeated(50));
}

// A restore takes the backup's rows and change log and nothing of this device's own that the
// backup does not hold; its own vector entry says what the restored log holds, so the other
// devices send back its later operations. Its next operation is numbered above the highest it ever
// gave, which is kept beside the log.
TEST_F(BackupRoundTrip, RestoreTakesTheBackupsLogAndNumbersOnAboveTheHighestEverGiven)
{
    fillVault(*a);
    const QString folder = a->dir + QStringLiteral("/out");
    // Ordering by op_id makes two lists comparable whatever order the rows were inserted in.
    const auto opIds = [&] {
        QStringList out;
        for (const auto& row : a->query(QStringLiteral("SELECT op_id FROM change_log ORDER BY op_id"))) {
            out << row.at(0).toText();
        }
        return out;
    };
    const QStringList logAtBackup = opIds();
    const BackupInfo info = awaitTask(a->backups->createBackup(folder));
    const QString self = QStringLiteral("11111111-1111-4111-8111-111111111111");
    // Only operations numbered by this device count here, since the log can hold those of other
    // devices too.
    const auto highestOwn = [&] {
        return a->scalar(QStringLiteral("SELECT MAX(sequence) FROM change_log WHERE device_id = ?"), {self});
    };
    const qint64 ownAtBackup = highestOwn();
    awaitTask(a->items->deleteItem(login));
    a->addItem(QStringLiteral("Later"), fieldsPayload({{"x", "y"}}), QStringLiteral("note"));
    const qint64 lastBefore = highestOwn();
    // Makes sure operations were given after the backup. Otherwise both numbers would be equal and
    // the checks below could not tell them apart.
    ASSERT_GT(lastBefore, ownAtBackup);

    awaitTask(a->backups->restoreBackup(info.filePath, {}));

    EXPECT_EQ(opIds(), logAtBackup);
    // The login was deleted after the backup, so a tombstone of 0 shows that the restore took back
    // the deletion.
    EXPECT_EQ(a->scalar(QStringLiteral("SELECT tombstone FROM items WHERE id = ?"), {login}), 0);
    const auto ownEntry = [&] {
        return a->scalar(QStringLiteral("SELECT last_sequence_seen FROM version_vectors WHERE device_id = ?"),
                         {self});
    };
    // With 10 as the number at backup and 12 as the last one given, the restore leaves the vector
    // entry at 10 and the kept highest number at 12. The next operation then gets 13 while the
    // vector entry stays at 10, because 11 and 12 are missing from the log.
    EXPECT_EQ(ownEntry(), ownAtBackup);
    EXPECT_EQ(a->get(QStringLiteral("sync_highest_own_sequence")), QString::number(lastBefore));

    a->addItem(QStringLiteral("After the restore"), fieldsPayload({{"x", "z"}}), QStringLiteral("note"));
    EXPECT_EQ(highestOwn(), lastBefore + 1) << "a number given before the restore came back";
    EXPECT_EQ(ownEntry(), ownAtBackup) << "the operations between are still to come back from the others";

    // A second restore never lowers the highest number given.
    awaitTask(a->backups->restoreBackup(info.filePath, {}));
    EXPECT_EQ(a->get(QStringLiteral("sync_highest_own_sequence")), QString::number(lastBefore + 1));
}

TEST_F(BackupRoundTrip, ExternalArchiveRestoresOnAFreshProfile)
{
    fillVault(*a);
    const QStringList before = a->dump();
    const QString folder = a->dir + QStringLiteral("/set");
    BackupService::CreateOptions options;
    // Stored files now go to a blobs folder beside the archive, and the manifest lists them by
    // name and size instead of embedding them.
    options.externalBlobs = true;
    const BackupInfo info = awaitTask(a->backups->createBackup(folder, options));
    const auto manifest = awaitTask(a->backups->verifyBackup(info.filePath));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->externalBlobs.size(), 2);
    EXPECT_EQ(QDir(folder + QStringLiteral("/blobs")).entryList(QDir::Files).size(), 2);
    // The total covers the archive and the blobs it depends on; each external entry is a pair of
    // file name and size.
    EXPECT_EQ(info.totalSize,
              info.fileSize + manifest->externalBlobs[0].second + manifest->externalBlobs[1].second);

    // A second backup copies no blob again.
    const QFileInfo blob(folder + QStringLiteral("/blobs/") + manifest->externalBlobs[0].first);
    // An unchanged modification time is the sign that the second backup reused the blob and did
    // not write it again.
    const QDateTime written = blob.lastModified();
    awaitTask(a->backups->createBackup(folder, options));
    EXPECT_EQ(QFileInfo(blob.filePath()).lastModified(), written);

    // A different device id with the same encrypted data key: another device of the same account.
    // The shared key is what lets this profile open an archive sealed by `a`.
    Profile fresh(QStringLiteral("fresh"), QStringLiteral("22222222-2222-4222-8222-222222222222"),
                  *a->get(QStringLiteral("encrypted_data_key")));
    // Without an unlocked data key the restore below could not decrypt the archive, so the test
    // stops here.
    ASSERT_TRUE(fresh.auth->dataKey());
    awaitTask(fresh.backups->restoreBackup(info.filePath));
    EXPECT_EQ(fresh.dump(), before);
    EXPECT_EQ(fresh.storeFiles(), a->storeFiles());
    // A set, because an item can be hit more than once and the order of hits does not matter here.
    // Finding both items shows that the fresh profile's search covers the restored rows.
    QSet<QString> found;
    for (const auto& hit : awaitTask(fresh.search->search(QStringLiteral("passport")))) {
        found.insert(hit.itemId);
    }
    EXPECT_EQ(found, QSet<QString>({note, task}));
}

TEST_F(BackupRoundTrip, StandaloneCopyEmbedsEveryBlob)
{
    fillVault(*a);
    const QString folder = a->dir + QStringLiteral("/set");
    BackupService::CreateOptions options;
    options.externalBlobs = true;
    const BackupInfo info = awaitTask(a->backups->createBackup(folder, options));
    const QString copy = a->dir + QStringLiteral("/download/copy.quorvan.zip");
    // Creates the target folder up front, so the test does not depend on the copy doing it.
    QDir().mkpath(QFileInfo(copy).path());
    awaitTask(a->backups->writeStandaloneCopy(info.filePath, copy));
    const auto manifest = awaitTask(a->backups->verifyBackup(copy));
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->externalBlobs.isEmpty());
    // The same 7 + 2 entries as in an archive created with embedded files, although the source
    // kept both files outside.
    EXPECT_EQ(manifest->entries.size(), 7 + 2);
    const auto peek = backup::peekArchive(copy);
    ASSERT_TRUE(peek && peek->metadata);
    // The metadata has to be rewritten along with the members. A copy that still announced
    // external blobs would contradict its own manifest.
    EXPECT_EQ(backup::parseMetadata(*peek->metadata)["blob_storage"], "embedded");
    EXPECT_FALSE(QFileInfo::exists(copy + QStringLiteral(".partial")));

    // A copy of an embedded archive is the same bytes.
    const QString again = a->dir + QStringLiteral("/download/again.quorvan.zip");
    awaitTask(a->backups->writeStandaloneCopy(copy, again));
    QFile x(copy), y(again);
    x.open(QIODevice::ReadOnly);
    y.open(QIODevice::ReadOnly);
    EXPECT_EQ(x.readAll(), y.readAll());
}

// A copy that does not finish leaves nothing under its working name, whatever stopped it, and a
// file already at the target stays as it was until a finished copy takes its place.
TEST_F(BackupRoundTrip, StandaloneCopyLeavesNoWorkingFileUnlessItFinishes)
{
    fillVault(*a);
    BackupService::CreateOptions options;
    options.externalBlobs = true;
    const BackupInfo info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/set"), options));
    const QString folder = a->dir + QStringLiteral("/download");
    QDir().mkpath(folder);
    const QString target = folder + QStringLiteral("/copy.quorvan.zip");
    const QString working = target + QStringLiteral(".partial");
    // ASSERT_TRUE needs a function returning void and leaves only this lambda when it fails, not
    // the test.
    auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    // A missing file reads as empty, so comparing with known text also shows that the file exists.
    auto contentOf = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    write(target, "the earlier file");

    // A source that does not verify, with what an interrupted earlier copy left behind.
    write(working, "left by an earlier copy");
    const QString damaged = folder + QStringLiteral("/damaged.quorvan.zip");
    write(damaged, "not an archive");
    // Only the fact of failing matters here; the messages for damaged archives are checked in the
    // verify tests.
    EXPECT_FALSE(failureText(a->backups->writeStandaloneCopy(damaged, target)).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(working));

    // Stopped by its caller.
    const auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(failureText(a->backups->writeStandaloneCopy(info.filePath, target, cancel)),
              QStringLiteral("Backup cancelled"));
    EXPECT_FALSE(QFileInfo::exists(working));
    // Checked after both failures, so neither of them may have touched the earlier file.
    EXPECT_EQ(contentOf(target), QByteArray("the earlier file"));

    // Finished: the copy stands at the target, nothing beside it.
    awaitTask(a->backups->writeStandaloneCopy(info.filePath, target));
    EXPECT_TRUE(awaitTask(a->backups->verifyBackup(target)));
    // QDir sorts by name unless told otherwise, so the expected order is fixed. The damaged source
    // is still there because the test put it in the same folder.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files),
              (QStringList{QStringLiteral("copy.quorvan.zip"), QStringLiteral("damaged.quorvan.zip")}));
}

TEST_F(BackupRoundTrip, PinAndDelete)
{
    const BackupInfo info = awaitTask(a->backups->createBackup(a->backups->localBackupsDir()));
    // The added letter makes a path where no file exists. The message is compared by its beginning
    // only, as more text may follow.
    EXPECT_TRUE(failureText(a->backups->setKeep(info.filePath + QStringLiteral("x"), true))
                    .startsWith(QStringLiteral("Backup not found")));
    awaitTask(a->backups->setKeep(info.filePath, true));
    EXPECT_TRUE(awaitTask(a->backups->listLocalBackups()).at(0).keep);
    // A pinned backup refuses deletion until the mark is cleared, and the file must still be there
    // afterwards.
    EXPECT_EQ(failureText(a->backups->deleteBackup(info.filePath)),
              QStringLiteral("This backup is marked Do not delete."));
    EXPECT_TRUE(QFileInfo::exists(info.filePath));
    awaitTask(a->backups->setKeep(info.filePath, false));
    // Clearing a mark that is already cleared must succeed without complaint.
    awaitTask(a->backups->setKeep(info.filePath, false));
    awaitTask(a->backups->deleteBackup(info.filePath));
    EXPECT_TRUE(awaitTask(a->backups->listLocalBackups()).isEmpty());
}

TEST_F(BackupRoundTrip, LockedVaultAndMissingAccountFail)
{
    // The vault is still unlocked here, so the missing public key is the only thing in the way.
    a->set(QStringLiteral("ppk_public_key"), QString());
    const QString folder = a->dir + QStringLiteral("/out");
    EXPECT_EQ(failureText(a->backups->createBackup(folder)),
              QStringLiteral("RSA Public Key not found. Login required."));
    // entryList is also empty for a folder that does not exist, so this holds whether or not the
    // folder was created before the failure.
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
    a->auth->lock();
    // The public key is still missing, yet the lock is what gets reported: being unlocked is
    // checked first.
    EXPECT_EQ(failureText(a->backups->createBackup(folder)), QStringLiteral("Not authenticated"));
}

TEST_F(BackupRoundTrip, ForeignAccountArchivesAreHiddenAndRefused)
{
    fillVault(*a);
    const QString folder = a->dir + QStringLiteral("/out");
    const BackupInfo info = awaitTask(a->backups->createBackup(folder));
    // Changes the account after the archive was written, which makes the existing archive a
    // foreign one.
    a->set(QStringLiteral("remote_user_id"), QStringLiteral("someone-else"));
    // Listing leaves a foreign archive out without failing, while restoring it by path fails with
    // a message.
    EXPECT_TRUE(awaitTask(a->backups->listBackupsIn(folder)).isEmpty());
    const QStringList before = a->dump();
    EXPECT_EQ(failureText(a->backups->restoreBackup(info.filePath)),
              QStringLiteral("This backup was created by a different account."));
    EXPECT_EQ(a->dump(), before);
}

TEST_F(BackupRoundTrip, CancelledBackupLeavesNothing)
{
    fillVault(*a);
    const QString folder = a->dir + QStringLiteral("/out");
    BackupService::CreateOptions options;
    // Cancelled before it starts, so nothing may remain in the folder, neither an archive nor a
    // working file.
    options.cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(failureText(a->backups->createBackup(folder, options)), QStringLiteral("Backup cancelled"));
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
}

} // namespace
} // namespace quorvan::test

namespace quorvan::test {
namespace {

TEST_F(BackupRoundTrip, RestoreWaitsForARunningBackup)
{
    fillVault(*a);
    const QString folder = a->dir + QStringLiteral("/out");
    const BackupInfo first = awaitTask(a->backups->createBackup(folder));
    // Stays at -1 if the signal never reports a running restore, which the check for 2 would then
    // catch.
    int archivesWhenRestoreStarted = -1;
    // Counts the archives at the moment the restore begins. The pattern does not match names
    // ending in .partial, so an archive still being written is not counted.
    QObject::connect(a->backups, &BackupService::restoreInProgressChanged, [&](bool running) {
        if (running) {
            archivesWhenRestoreStarted =
                int(QDir(folder).entryList({QStringLiteral("*.quorvan.zip")}).size());
        }
    });
    auto backup = a->backups->createBackup(folder);
    // Checked before anything is awaited: the service counts as busy as soon as the call returns.
    EXPECT_TRUE(a->backups->isBusy());
    // Asked for while the backup is still running. Seeing 2 archives at its start, the first one
    // and the one in progress, proves that the restore waited for the backup to finish.
    auto restore = a->backups->restoreBackup(first.filePath);
    awaitTask(std::move(backup));
    awaitTask(std::move(restore));
    EXPECT_EQ(archivesWhenRestoreStarted, 2);
    EXPECT_FALSE(a->backups->isBusy());
}

} // namespace
} // namespace quorvan::test
