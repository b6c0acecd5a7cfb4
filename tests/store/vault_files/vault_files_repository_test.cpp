/*
 * Exercises the attachments repository over a real vault: adding, reading, renaming, exporting and
 * deleting files, with the limits, damage and failures that can interrupt them. A change has to
 * keep several things in step: the sealed blob, its row, the item's file count and version, and
 * the change log. The tests therefore act through the repository and then check these stores
 * directly, by SQL and by listing the storage. Failed operations are checked for what they leave
 * behind as much as for the error they give.
 */
#include "store/vault_files/vault_files_fixture.h"
#include "support/await_task.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/worker/worker_service.h"
#include "store/files/file_store_error.h"
#include "store/files/store_write_gate.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "support/case_name.h"
#include "support/pool_hold.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <array>

namespace quorvan::test {
namespace {

const QString kItem = QStringLiteral("item-1");

class VaultFilesRepositoryTest : public ::testing::Test {
  protected:
    // Tests start with one item at version 1, no files and an empty change log, so absolute counts
    // can be expected below.
    void SetUp() override { vault.addItem(kItem); }
    Vault vault{QStringLiteral("device-a")};
};

// Takes one file through its whole life, so the later counts build on the earlier steps: the add
// and the rename each give one file_upsert and one item update.
TEST_F(VaultFilesRepositoryTest, AddReadRenameExportDeleteRoundTrip)
{
    QStringList notified;
    // Set before the add so that its notification is caught as well; add and rename together must
    // give two.
    vault.files->fileChangeListener = [&](const QString& itemId) { notified.append(itemId); };
    const QByteArray content = QByteArray("first line\nsecond line\n").repeated(1000);
    const VaultFile added = vault.add(kItem, QStringLiteral("notes.txt"), content);

    EXPECT_EQ(added.itemId, kItem);
    EXPECT_EQ(added.name, QStringLiteral("notes.txt"));
    EXPECT_EQ(added.sizeBytes, content.size());
    EXPECT_EQ(added.sortOrder, 0);
    EXPECT_TRUE(added.blobAvailable);
    EXPECT_FALSE(added.hasThumbnail);
    // cipherSize is the size of the sealed blob on disk, while sizeBytes above is that of the
    // plain content.
    EXPECT_EQ(added.cipherSize, QFileInfo(vault.storage->blobPath(added.id)).size());
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->getFile(added.id, vault.key)), added);
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->getFilesForItem(kItem, vault.key)),
              QList<VaultFile>{added});
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->readFileBytes(added.id, vault.key)), content);
    EXPECT_EQ(vault.fileCount(kItem), 1);
    // The temporary files used while sealing must be gone once the add has returned.
    EXPECT_TRUE(vault.partFiles().isEmpty());
    const db::VaultFile row = vault.row(added.id);
    EXPECT_FALSE(row.encryptedName.contains("notes")) << "names are stored sealed";

    const QString exported = freshDir(QStringLiteral("export")) + QStringLiteral("/copy.txt");
    quorvan::test::awaitTask(vault.files->exportFileTo(added.id, exported, vault.key));
    QFile copy(exported);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), content);

    // Read after the add, so the difference seen below is the rename's alone.
    const qint64 version = vault.itemVersion(kItem);
    quorvan::test::awaitTask(vault.files->renameFile(added.id, QStringLiteral("renamed.md"), vault.key));
    const auto renamed = quorvan::test::awaitTask(vault.files->getFile(added.id, vault.key));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, QStringLiteral("renamed.md"));
    EXPECT_EQ(renamed->viewerKind(), FileViewerKind::markdown) << "the .md name decides before text/plain";
    EXPECT_EQ(vault.itemVersion(kItem), version + 1);
    EXPECT_EQ(vault.ops(QStringLiteral("file_upsert")), 2);
    EXPECT_EQ(vault.ops(QStringLiteral("update")), 2) << "add and rename touch the item";
    EXPECT_EQ(notified, (QStringList{kItem, kItem}));

    quorvan::test::awaitTask(vault.files->deleteFile(added.id));
    EXPECT_TRUE(quorvan::test::awaitTask(vault.files->getFilesForItem(kItem, vault.key)).isEmpty());
    // A deleted file leaves the item's list, but its row stays as a tombstone and can still be
    // fetched by id.
    const auto deleted = quorvan::test::awaitTask(vault.files->getFile(added.id, vault.key));
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->tombstone);
    EXPECT_FALSE(deleted->blobAvailable);
    EXPECT_FALSE(vault.storage->blobExists(added.id));
    EXPECT_EQ(vault.fileCount(kItem), 0);
    EXPECT_EQ(vault.ops(QStringLiteral("file_delete")), 1);
    // The two failures differ: a deleted file is still known but has no blob, while an unknown id
    // has no row at all.
    EXPECT_EQ(failureOf<FileStoreError>(vault.files->readFileBytes(added.id, vault.key)),
              QStringLiteral("E: File ") + added.id + QStringLiteral(" has no local blob"));
    EXPECT_EQ(failureOf<FileStoreError>(vault.files->readFileBytes(QStringLiteral("nope"), vault.key)),
              QStringLiteral("E: no such File: nope"));
}

TEST_F(VaultFilesRepositoryTest, RenameOfAMissingIdRecordsNothing)
{
    // Both calls end without throwing. Nothing may be logged, as other devices would otherwise
    // hear of a file that does not exist.
    quorvan::test::awaitTask(
        vault.files->renameFile(QStringLiteral("missing"), QStringLiteral("x"), vault.key));
    quorvan::test::awaitTask(vault.files->deleteFile(QStringLiteral("missing")));
    EXPECT_EQ(vault.scalar(QStringLiteral("SELECT COUNT(*) FROM change_log")), 0);
}

// A change, its file operation and the item's touch commit together: one job, one transaction.
TEST_F(VaultFilesRepositoryTest, EachAttachmentChangeCommitsOnce)
{
    // A commit is announced on a later turn of the loop than its caller may hear of it (an answer
    // ready when awaited comes at once): the set-up's announcement goes before counting, and the
    // last change's comes before the count is read.
    ASSERT_TRUE(runPendingEvents());
    QSignalSpy commits(vault.database, &db::AppDatabase::tablesChanged);
    const VaultFile added = vault.add(kItem, QStringLiteral("a.txt"), "a");
    quorvan::test::awaitTask(vault.files->renameFile(added.id, QStringLiteral("b.txt"), vault.key));
    quorvan::test::awaitTask(vault.files->deleteFile(added.id));
    ASSERT_TRUE(runPendingEvents());
    // Add, rename and delete make three commits. A change split over several transactions would
    // raise the count, and each announcement would name fewer tables.
    ASSERT_EQ(commits.count(), 3);
    for (const auto& commit : commits) {
        const QStringList tables = commit.at(0).toStringList();
        for (const char* table : {"vault_files", "items", "change_log", "version_vectors"}) {
            EXPECT_TRUE(tables.contains(QLatin1String(table))) << table;
        }
    }
    EXPECT_EQ(vault.ops(QStringLiteral("update")), 3) << "every change touches the item";
}

// An item last edited on another device that gets a file added, renamed or removed here was
// last edited here: each change moves its time and names this device, also for what syncs.
TEST_F(VaultFilesRepositoryTest, EachAttachmentChangeMakesThisDeviceTheItemsLastEditor)
{
    // Puts the item back to a state left by another device before each change. The time of 1 is so
    // low that a real edit is bound to exceed it.
    const auto editedElsewhere = [&] {
        vault.exec(QStringLiteral("UPDATE items SET last_edited_by_device_id = 'device-b', "
                                  "last_edited_by_label = 'Phone', last_modified = 1 WHERE id = ?"),
                   {kItem});
    };
    // Checks the item's row and also its newest update operation, since the row alone would not
    // show what other devices are told.
    const auto expectEditedHere = [&](const char* change) {
        const db::ResultSet rows =
            vault.query(QStringLiteral("SELECT last_edited_by_device_id, last_edited_by_label, last_modified "
                                       "FROM items WHERE id = ?"),
                        {kItem});
        EXPECT_EQ(rows.at(0).at(0).toText(), QStringLiteral("device-a")) << change;
        EXPECT_TRUE(rows.at(0).at(1).isNull()) << change << ": the other device's label stays behind";
        EXPECT_GT(rows.at(0).at(2).toInt(), 1) << change;
        EXPECT_EQ(
            vault
                .query(QStringLiteral("SELECT device_id FROM change_log WHERE item_id = ? AND op_type = "
                                      "'update' ORDER BY sequence DESC LIMIT 1"),
                       {kItem})
                .at(0)
                .at(0)
                .toText(),
            QStringLiteral("device-a"))
            << change;
    };
    editedElsewhere();
    const VaultFile added = vault.add(kItem, QStringLiteral("scan.txt"), "scan");
    expectEditedHere("add");
    editedElsewhere();
    quorvan::test::awaitTask(vault.files->renameFile(added.id, QStringLiteral("scan.md"), vault.key));
    expectEditedHere("rename");
    editedElsewhere();
    quorvan::test::awaitTask(vault.files->deleteFile(added.id));
    expectEditedHere("delete");
}

// One file size and whether an add of that size goes through.
struct LimitCase {
    qint64 size;
    bool accepted;
};

// Takes the one-item vault from the fixture above and a size from the list below.
class SizeLimitTest : public VaultFilesRepositoryTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SizeLimitTest, AtTheLimitAndOneByteOver)
{
    const QString source = freshDir(QStringLiteral("big")) + QStringLiteral("/big.bin");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(GetParam().size)); // sparse: quick to make
    // Closed before the add, which opens the file again by its path.
    file.close();
    const QString failure = failureOf<FileTooLargeException>(vault.files->addFile(
        kItem, QStringLiteral("application/octet-stream"), QStringLiteral("big.bin"), source, vault.key));
    if (GetParam().accepted) {
        // An empty string from failureOf means that nothing was thrown.
        EXPECT_EQ(failure, QString());
        // The query needs no condition, as this vault has had just the one add.
        EXPECT_EQ(vault.scalar(QStringLiteral("SELECT size_bytes FROM vault_files")), GetParam().size);
    } else {
        // The error names both sizes, the file's and the limit's, here one byte apart.
        EXPECT_EQ(failure, QStringLiteral("E: FileTooLargeException: 26214401 bytes exceeds 26214400"));
        // A refused file leaves no trace: no row, no blob, no temporary file and no operation.
        EXPECT_EQ(vault.scalar(QStringLiteral("SELECT COUNT(*) FROM vault_files")), 0);
        EXPECT_TRUE(vault.storage->listBlobIds().isEmpty());
        EXPECT_TRUE(vault.partFiles().isEmpty());
        EXPECT_EQ(vault.scalar(QStringLiteral("SELECT COUNT(*) FROM change_log")), 0);
    }
}

// The limit is inclusive: 26214400 bytes, which is 25 * 1024 * 1024, is accepted and 26214401 is
// not.
INSTANTIATE_TEST_SUITE_P(Limit, SizeLimitTest,
                         ::testing::Values(LimitCase{26214400, true}, LimitCase{26214401, false}),
                         [](const auto& info) { return quorvan::test::caseName(info.param.size); });

// Ways a stored blob can stop matching its row. The test names below are looked up by position, so
// a new value needs a name at the same place.
enum class Damage { truncate, flipByte, foreignKey };

class DamagedBlobTest : public VaultFilesRepositoryTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedBlobTest, FailsIntegrityAndWritesNoPlainCopy)
{
    // The content is 300000 bytes, so the middle and the end of the blob, where the damage is
    // done, lie far apart.
    const VaultFile added = vault.add(kItem, QStringLiteral("a.txt"), QByteArray(300000, 'q'));
    const QString blob = vault.storage->blobPath(added.id);
    QFile file(blob);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    switch (GetParam()) {
    case Damage::truncate:
        // Takes 100 bytes off the end and leaves the rest as it was.
        bytes.chop(100);
        break;
    case Damage::flipByte:
        // Flips one bit in the middle and keeps the length, so a check of the size alone would not
        // notice.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        break;
    case Damage::foreignKey: {
        // A valid container sealed under another file key.
        const VaultFile other = vault.add(kItem, QStringLiteral("b.txt"), QByteArray(300000, 'q'));
        QFile otherBlob(vault.storage->blobPath(other.id));
        ASSERT_TRUE(otherBlob.open(QIODevice::ReadOnly));
        bytes = otherBlob.readAll();
        break;
    }
    }
    // Emptied first because the truncated version is 100 bytes shorter and would otherwise keep
    // the old tail. The seek is needed since readAll left the position at the end.
    file.resize(0);
    file.seek(0);
    file.write(bytes);
    // Closing flushes the damaged bytes to disk before the repository reads them.
    file.close();

    // Only the exception's type is fixed here: another type would give "other" and no exception an
    // empty string, and neither starts with "E: ".
    EXPECT_TRUE(failureOf<FileIntegrityException>(vault.files->readFileBytes(added.id, vault.key))
                    .startsWith(QStringLiteral("E: ")));
    const QString destinationDir = freshDir(QStringLiteral("export"));
    EXPECT_TRUE(failureOf<FileIntegrityException>(
                    vault.files->exportFileTo(added.id, destinationDir + QStringLiteral("/a.txt"), vault.key))
                    .startsWith(QStringLiteral("E: ")));
    // Exporting must not leave output that was written before the damage was noticed, so the
    // directory has to be empty.
    EXPECT_TRUE(QDir(destinationDir).isEmpty()) << "no plain copy, complete or partial";

    // An earlier file at the destination stays as it was.
    const QString earlier = vault.writeSource(QStringLiteral("earlier.txt"), "previous");
    EXPECT_FALSE(
        failureOf<FileIntegrityException>(vault.files->exportFileTo(added.id, earlier, vault.key)).isEmpty());
    QFile kept(earlier);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("previous"));
    // Hidden files are counted too, so a temporary file left beside the destination would show.
    EXPECT_EQ(QDir(QFileInfo(earlier).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedBlobTest, ::testing::Values(Damage::truncate, Damage::flipByte, Damage::foreignKey),
    [](const auto& info) {
        // Indexed by the enum's value: flipByte is 1 and gives "flip_byte". The order must follow
        // the enum.
        return std::string(std::array{"truncate", "flip_byte", "foreign_key"}[std::size_t(info.param)]);
    });

TEST_F(VaultFilesRepositoryTest, ImagesGetThumbnailsUnlessTheyDoNotDecode)
{
    // The upper-case type still gets a thumbnail, so letter case does not matter in the MIME type.
    const VaultFile photo =
        vault.add(kItem, QStringLiteral("photo.jpg"), jpegBytes(1024, 2048), QStringLiteral("IMAGE/JPEG"));
    EXPECT_TRUE(photo.hasThumbnail);
    EXPECT_TRUE(vault.storage->thumbExists(photo.id));
    const auto thumb = quorvan::test::awaitTask(vault.files->readThumbnailBytes(photo.id, vault.key));
    ASSERT_TRUE(thumb);
    // The picture is reduced to a quarter with its proportions kept: 1024 x 2048 becomes 256 x
    // 512.
    EXPECT_EQ(QImage::fromData(*thumb).size(), QSize(256, 512));

    // Declared as an image but not decodable. The add itself still succeeds, just without a
    // thumbnail.
    const VaultFile broken = vault.add(kItem, QStringLiteral("broken.png"), QByteArray("no pixels here"),
                                       QStringLiteral("image/png"));
    EXPECT_FALSE(broken.hasThumbnail);
    EXPECT_FALSE(vault.storage->thumbExists(broken.id));
    EXPECT_FALSE(quorvan::test::awaitTask(vault.files->readThumbnailBytes(broken.id, vault.key)));

    const VaultFile blank =
        vault.add(kItem, QStringLiteral("blank.jpg"), jpegBytes(64, 64), QStringLiteral(" image/jpeg"));
    EXPECT_FALSE(blank.hasThumbnail) << "MIME types are not trimmed";
    EXPECT_TRUE(vault.partFiles().isEmpty()) << "no plain thumbnail stays behind";
}

// A picture whose thumbnail is still being made on the thread pool when the vault's stack goes
// (torn down with the add under way) ends there, without reaching for the repository it had.
TEST_F(VaultFilesRepositoryTest, AnAddWhoseThumbnailOutlivesTheRepositoryEndsWithoutTouchingIt)
{
    // The process-wide gate, as the application's: the add's lease outlives this vault's own.
    vault.files->setWriteGate(StoreWriteGate::shared());
    const QString source = vault.writeSource(QStringLiteral("photo.jpg"), jpegBytes(1024, 2048));
    // Copied now, because the storage object is gone by the time the vault has been reset.
    const QString root = vault.storage->root();
    // Holds the thread pool from before the add starts, so the thumbnail cannot finish until
    // release is called.
    PoolHold pool;
    bool ended = false;
    // The path and the key are taken by value and live in the coroutine's frame. The repository is
    // a reference that goes stale on purpose, while done refers to a local that outlasts the wait.
    auto run = [](VaultFilesRepository& files, QString path, SecretKeyPtr k,
                  bool& done) -> QCoro::Task<void> {
        // How the add ends is left open, with or without an error; what counts is that it ends, so
        // done is set either way.
        try {
            co_await files.addFile(kItem, QStringLiteral("image/jpeg"), QStringLiteral("photo.jpg"), path, k);
        } catch (...) {
        }
        done = true;
    }(*vault.files, source, vault.key, ended);
    // The blob is in once it shows; the thumbnail was handed to the pool in the same step.
    ASSERT_TRUE(
        waitUntil([&] { return !QDir(root).entryList({QStringLiteral("*.enc")}, QDir::Files).isEmpty(); }));
    // The order is the point of the test: the repository goes while the add is suspended, and only
    // then may the thumbnail finish. Released first, the add could complete with the repository
    // still alive.
    vault.vault.reset();
    pool.release();
    // The fixture's handles dangle from here on, so only the local flag is looked at.
    EXPECT_TRUE(waitUntil([&] { return ended; }));
}

TEST_F(VaultFilesRepositoryTest, ThumbnailSourceLimit)
{
    const QByteArray image = jpegBytes(600, 600);
    // The second argument is the largest source that still gets a thumbnail. Set to the image's
    // exact size it lets the image through; one byte less, further down, does not, though the file
    // is still added.
    vault.files->setLimitsForTesting(0, image.size());
    EXPECT_TRUE(vault.add(kItem, QStringLiteral("at.jpg"), image, QStringLiteral("image/jpeg")).hasThumbnail);
    vault.files->setLimitsForTesting(0, image.size() - 1);
    EXPECT_FALSE(
        vault.add(kItem, QStringLiteral("over.jpg"), image, QStringLiteral("image/jpeg")).hasThumbnail);
}

TEST_F(VaultFilesRepositoryTest, SortOrderNeverReusesAPosition)
{
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        const VaultFile file = vault.add(kItem, QStringLiteral("f%1.txt").arg(i), "x");
        EXPECT_EQ(file.sortOrder, i);
        ids.append(file.id);
    }
    quorvan::test::awaitTask(vault.files->deleteFile(ids.last()));
    // Positions 0 and 1 are live and 2 was just deleted. Counting live files alone would give 2
    // again, but the new file must get 3.
    EXPECT_EQ(vault.add(kItem, QStringLiteral("next.txt"), "x").sortOrder, 3);
}

// Deleting an item's files in bulk logs a file_delete for each but leaves the item's version alone
// and logs no update for it, unlike deleteFile.
TEST_F(VaultFilesRepositoryTest, DeletingAllFilesOfAnItemTouchesNothing)
{
    const VaultFile a = vault.add(kItem, QStringLiteral("a.txt"), "a");
    const VaultFile b = vault.add(kItem, QStringLiteral("b.txt"), "b");
    const qint64 version = vault.itemVersion(kItem);
    // The two adds have already logged updates of their own, so the count is compared with this
    // one and not with zero.
    const qint64 touches = vault.ops(QStringLiteral("update"));
    const QStringList deleted = quorvan::test::awaitTask(vault.files->deleteFilesForItem(kItem));
    // Compared as sets, so the order in which the ids come back does not matter.
    EXPECT_EQ(QSet<QString>(deleted.begin(), deleted.end()), (QSet<QString>{a.id, b.id}));
    EXPECT_EQ(vault.ops(QStringLiteral("file_delete")), 2);
    EXPECT_EQ(vault.ops(QStringLiteral("update")), touches);
    EXPECT_EQ(vault.itemVersion(kItem), version);
    EXPECT_EQ(vault.fileCount(kItem), 0);
    EXPECT_TRUE(vault.storage->listBlobIds().isEmpty());
    // A second call finds no live files left and reports none, so files already tombstoned are not
    // deleted twice.
    EXPECT_TRUE(quorvan::test::awaitTask(vault.files->deleteFilesForItem(kItem)).isEmpty());
}

// Peers must see an item's attachments go before the item itself.
TEST_F(VaultFilesRepositoryTest, DeletingAnItemRecordsItsFileDeletesBeforeTheItemDelete)
{
    CryptoService& crypto = vault.vault->registry().cryptoService();
    SearchIndexService search(*vault.database, crypto.worker(), [] { return SecretKeyPtr(); });
    ItemsRepository items(*vault.database, crypto, search, *vault.changeLog);
    // This link is what lets deleteItem take the attachments along: the test makes no call of its
    // own to delete files.
    items.setAttachments(&vault.files->itemAttachments());
    const QString withFiles = quorvan::test::awaitTask(
        items.createItem(vault.key, QStringLiteral("With files"), "[]", QStringLiteral("note")));
    // The item without files shows that a delete adds no file operations when there is nothing to
    // remove.
    const QString bare = quorvan::test::awaitTask(
        items.createItem(vault.key, QStringLiteral("Bare"), "[]", QStringLiteral("note")));
    const VaultFile a = vault.add(withFiles, QStringLiteral("a.txt"), "a");
    const VaultFile b = vault.add(withFiles, QStringLiteral("b.txt"), "b");

    quorvan::test::awaitTask(items.deleteItem(withFiles));
    quorvan::test::awaitTask(items.deleteItem(bare));

    QStringList order;
    // The sequence is the order in which this device numbered its operations, the order that
    // matters here.
    for (const auto& r :
         vault.query(QStringLiteral("SELECT op_type, item_id FROM change_log WHERE op_type IN "
                                    "('file_delete', 'delete') ORDER BY sequence"))) {
        // The ids are made at run time, so they are shortened to A for the item with files and B
        // for the bare one.
        order << r.at(0).toText() + u' ' + (r.at(1).toText() == withFiles ? u'A' : u'B');
    }
    EXPECT_EQ(order, (QStringList{"file_delete A", "file_delete A", "delete A", "delete B"}));
    // The rows of both attachments stay as tombstones; only their blobs are gone.
    EXPECT_EQ(vault.scalar(QStringLiteral("SELECT COUNT(*) FROM vault_files WHERE tombstone = 1")), 2);
    EXPECT_FALSE(vault.storage->blobExists(a.id) || vault.storage->blobExists(b.id));
}

TEST_F(VaultFilesRepositoryTest, AFailingChangeLogStillAddsTheFile)
{
    // With the table gone, no operation can be written. The add must still return the file, and
    // its content must be readable.
    vault.exec(QStringLiteral("DROP TABLE change_log"));
    const VaultFile added = vault.add(kItem, QStringLiteral("a.txt"), "content");
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->readFileBytes(added.id, vault.key)),
              QByteArray("content"));
}

TEST_F(VaultFilesRepositoryTest, AFailedInsertLeavesNoBlob)
{
    // Makes the database refuse the row, so the add fails at a point where sealed bytes may
    // already be in storage.
    vault.exec(QStringLiteral(
        "CREATE TRIGGER refuse BEFORE INSERT ON vault_files BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    EXPECT_TRUE(failureOf<std::exception>(
                    vault.files->addFile(kItem, QStringLiteral("text/plain"), QStringLiteral("a.txt"),
                                         vault.writeSource(QStringLiteral("a.txt"), "a"), vault.key))
                    .startsWith(QStringLiteral("E: ")));
    // A blob without a row would belong to no file, so the failed add has to take back what it
    // wrote.
    EXPECT_TRUE(vault.storage->listBlobIds().isEmpty());
    EXPECT_TRUE(vault.partFiles().isEmpty());
    // The item's count must not include a file whose row was refused.
    EXPECT_EQ(vault.fileCount(kItem), 0);
}

} // namespace
} // namespace quorvan::test

namespace quorvan::test {
namespace {

// Makes its own vault and takes a file with no content through an add and a read, the lower end of
// the size range.
TEST(VaultFilesEmptyFileTest, AnEmptyFileRoundTrips)
{
    Vault vault{QStringLiteral("device-a")};
    vault.addItem(QStringLiteral("item-1"));
    const VaultFile added = vault.add(QStringLiteral("item-1"), QStringLiteral("empty.txt"), QByteArray());
    EXPECT_EQ(added.sizeBytes, 0);
    // Sealing adds bytes even where there is no content: 0 plain bytes become a blob of 25.
    EXPECT_EQ(added.cipherSize, 25);
    // Empty content is a valid result and must be told apart from a missing blob, which throws.
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->readFileBytes(added.id, vault.key)), QByteArray());
}

} // namespace
} // namespace quorvan::test
