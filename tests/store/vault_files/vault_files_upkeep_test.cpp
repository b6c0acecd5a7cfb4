/*
 * Checks the upkeep operations of `vault.files` by damaging the fixture's vault behind their back,
 * through SQL or by removing files, then running an operation and reading back rows and files.
 * Where an operation is run twice, a result of 0 the second time shows that the first run left
 * nothing to do. The last two tests go through a FileCache instead, whose hooks borrow the key
 * through a function supplied by the test and use a predicate to recognise a refused loan.
 */
#include "store/vault_files/vault_files_fixture.h"

#include "store/repositories/file_cache.h"
#include "support/await_task.h"

#include <QFileInfo>
#include <QPromise>

namespace quorvan::test {
namespace {

const QString kItem = QStringLiteral("item-1");

// A type of its own, so that the predicates below can pick out a refused loan with dynamic_cast
// and leave other runtime errors alone.
struct Locked : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Tells a locked loan apart, and counts the calls made through a copy already destroyed. The
// allocator reuses only the leading bytes of a freed block of this rare size, so `alive` keeps
// its last value.
struct LockCheck {
    explicit LockCheck(int* lateCalls) : lateCalls(lateCalls) {}
    // Copies share the counter pointer, so a late call through whichever copy lands in the one int
    // the test reads.
    LockCheck(const LockCheck&) = default;
    ~LockCheck() { alive = false; }
    bool operator()(const std::exception& e) const
    {
        if (!alive) {
            ++*lateCalls;
        }
        return dynamic_cast<const Locked*>(&e) != nullptr;
    }
    // Has to stay in front of `alive`: it takes up the leading bytes that the allocator overwrites
    // after the free.
    void* reusedByAllocator[64] = {};
    volatile bool alive = true; // volatile: the store in the destructor must happen
    int* lateCalls;
};

// A data-key loan that is refused as locked once `answer` is finished.
QCoro::Task<int> refusedLater(std::shared_ptr<QPromise<void>> answer)
{
    // Suspends until the test finishes the promise, so the refusal comes at a moment the test
    // picks. The shared pointer, taken by value, keeps the promise alive in the coroutine
    // meanwhile.
    co_await answer->future();
    throw Locked("locked");
}

class VaultFilesUpkeepTest : public ::testing::Test {
  protected:
    void SetUp() override { vault.addItem(kItem); }
    Vault vault{QStringLiteral("device-a")};
};

TEST_F(VaultFilesUpkeepTest, RebuildsMissingThumbnailsAndClearsImpossibleOnes)
{
    const VaultFile photo =
        vault.add(kItem, QStringLiteral("p.jpg"), jpegBytes(800, 600), QStringLiteral("image/jpeg"));
    ASSERT_TRUE(photo.hasThumbnail);
    EXPECT_TRUE(quorvan::test::awaitTask(vault.files->regenerateThumbnail(photo.id, vault.key)));

    // Only the file goes, while the row still claims a thumbnail. That mismatch is what the next
    // call counts: 1 rebuilt, then 0 once the file is back.
    QFile::remove(vault.storage->thumbPath(photo.id));
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->regenerateMissingThumbnails(vault.key)), 1);
    EXPECT_TRUE(vault.storage->thumbExists(photo.id));
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->regenerateMissingThumbnails(vault.key)), 0);

    const VaultFile text = vault.add(kItem, QStringLiteral("t.txt"), "text");
    // Text can have no thumbnail, so the flag is forced on to give the call a false claim to
    // clear.
    vault.exec(QStringLiteral("UPDATE vault_files SET has_thumbnail = 1 WHERE id = ?"), {text.id});
    EXPECT_FALSE(quorvan::test::awaitTask(vault.files->regenerateThumbnail(text.id, vault.key)));
    EXPECT_FALSE(vault.row(text.id).hasThumbnail);

    // Name and media type say PNG but the bytes are no image, so this row gets past a check of the
    // type and fails on the content.
    const VaultFile fake =
        vault.add(kItem, QStringLiteral("f.png"), "not a picture", QStringLiteral("image/png"));
    vault.exec(QStringLiteral("UPDATE vault_files SET has_thumbnail = 1 WHERE id = ?"), {fake.id});
    EXPECT_FALSE(quorvan::test::awaitTask(vault.files->regenerateThumbnail(fake.id, vault.key)));
    EXPECT_FALSE(vault.row(fake.id).hasThumbnail);

    // The flag is set again because the call above cleared it. The recorded size becomes 12 * 1024
    // * 1024 + 1 = 12582913 bytes while the blob stays tiny, so the different outcome comes from
    // the size in the row.
    vault.exec(QStringLiteral("UPDATE vault_files SET has_thumbnail = 1, size_bytes = 12582913 WHERE id = ?"),
               {fake.id});
    EXPECT_FALSE(quorvan::test::awaitTask(vault.files->regenerateThumbnail(fake.id, vault.key)));
    EXPECT_TRUE(vault.row(fake.id).hasThumbnail) << "an oversized image keeps its flag";
}

TEST_F(VaultFilesUpkeepTest, MarksLostBlobsOnce)
{
    const VaultFile kept = vault.add(kItem, QStringLiteral("a.txt"), "a");
    const VaultFile lost = vault.add(kItem, QStringLiteral("b.txt"), "b");
    QFile::remove(vault.storage->blobPath(lost.id));
    const QSet<QString> ids{kept.id, lost.id};
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->markBlobsMissing(ids)), 1);
    EXPECT_FALSE(vault.row(lost.id).blobAvailable);
    EXPECT_TRUE(vault.row(kept.id).blobAvailable);
    // The same two ids go in again, but the lost one is already marked, and the result counts only
    // new changes.
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->markBlobsMissing(ids)), 0);
}

TEST_F(VaultFilesUpkeepTest, PurgesRowsOfVanishedItemsOnly)
{
    vault.addItem(QStringLiteral("item-2"));
    const VaultFile gone = vault.add(QStringLiteral("item-2"), QStringLiteral("a.txt"), "a");
    const VaultFile stays = vault.add(kItem, QStringLiteral("b.txt"), "b");
    // A tombstoned item still has its row, so its attachment must stay; item-2 loses its row
    // altogether, which makes its attachment an orphan.
    vault.exec(QStringLiteral("UPDATE items SET tombstone = 1 WHERE id = ?"), {kItem});
    vault.exec(QStringLiteral("DELETE FROM items WHERE id = 'item-2'"));
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->purgeOrphanedRows()), QStringList{gone.id});
    EXPECT_FALSE(vault.storage->blobExists(gone.id));
    EXPECT_TRUE(vault.storage->blobExists(stays.id));
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->liveFileIds()), QSet<QString>{stays.id});
}

TEST_F(VaultFilesUpkeepTest, BackfillSurvivesNullAndMalformedPayloads)
{
    const VaultFile old = vault.add(kItem, QStringLiteral("old.txt"), "a");
    const VaultFile deleted = vault.add(kItem, QStringLiteral("gone.txt"), "b");
    // Backfill must not announce this file, even though the log is about to lose the operation
    // that recorded its deletion.
    quorvan::test::awaitTask(vault.files->deleteFile(deleted.id));
    const VaultFile revived = vault.add(kItem, QStringLiteral("c.txt"), "c");
    // The attachments predate file operations, apart from an old deletion naming `revived`;
    // other devices left a null payload, JSON null and bytes that are not JSON.
    vault.exec(QStringLiteral("DELETE FROM change_log WHERE op_type IN ('file_upsert', 'file_delete')"));
    // With the row live, the file_delete operation inserted below is what keeps `revived` from
    // being announced.
    vault.exec(QStringLiteral("UPDATE vault_files SET tombstone = 0 WHERE id = ?"), {revived.id});
    int n = 0;
    for (const db::SqlValue& payload :
         {db::SqlValue(), db::SqlValue(QByteArray("null")), db::SqlValue(QByteArray("{not json")),
          db::SqlValue(QByteArray("{\"id\":\"") + revived.id.toUtf8() + QByteArray("\"}"))}) {
        // For n = 0 to 2 the unusable payloads go in as file_upsert, and n = 3 becomes the
        // file_delete for `revived`. Ids run from op-0 to op-3 and sequences from 1 to 4.
        vault.exec(
            QStringLiteral(
                "INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, device_id, sequence) "
                "VALUES (?, ?, ?, ?, 0, 'device-b', ?)"),
            {QStringLiteral("op-%1").arg(n), kItem,
             n == 3 ? QStringLiteral("file_delete") : QStringLiteral("file_upsert"), payload, n + 1});
        ++n;
    }
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->backfillMissingFileOps()), 1)
        << "only `old` is announced";
    // json_extract raises an error on malformed text, and one row still holds such bytes, so
    // json_valid stands before it. The casts turn payloads stored as bytes into text.
    EXPECT_EQ(
        vault.scalar(
            QStringLiteral(
                "SELECT COUNT(*) FROM change_log WHERE op_type = 'file_upsert' AND "
                "json_valid(CAST(payload AS TEXT)) AND json_extract(CAST(payload AS TEXT), '$.id') = ?"),
            {old.id}),
        1);
    EXPECT_EQ(quorvan::test::awaitTask(vault.files->backfillMissingFileOps()), 0);
}

TEST_F(VaultFilesUpkeepTest, StartupSweepThroughTheRepositoryHooks)
{
    const VaultFile kept =
        vault.add(kItem, QStringLiteral("a.jpg"), jpegBytes(300, 200), QStringLiteral("image/jpeg"));
    const VaultFile lost = vault.add(kItem, QStringLiteral("b.txt"), "b");
    // Three kinds of damage for one sweep: a row without its thumbnail file, a row without its
    // blob, and below a blob without a row.
    QFile::remove(vault.storage->thumbPath(kept.id));
    QFile::remove(vault.storage->blobPath(lost.id));
    QFile orphan(vault.storage->blobPath(QStringLiteral("orphan")));
    ASSERT_TRUE(orphan.open(QIODevice::WriteOnly));
    orphan.close();

    FileCache cache(*vault.storage, true);
    cache.setWriteGate(vault.gate);
    // The first function lends the key by running the task with it at once; the second tells a
    // refused loan from other errors.
    cache.installRepositoryHooks(
        *vault.files,
        [this](std::function<QCoro::Task<int>(SecretKeyPtr)> task) -> QCoro::Task<int> {
            co_return co_await task(vault.key);
        },
        [](const std::exception& e) { return dynamic_cast<const Locked*>(&e) != nullptr; });
    bool finished = false;
    // Connected before the key holder changes, so that the signal cannot be missed.
    QObject::connect(&cache, &FileCache::startupSweepFinished, [&] { finished = true; });
    cache.onKeyHolderChanged(true, false);
    ASSERT_TRUE(waitUntil([&] { return finished; }, 20000));
    EXPECT_TRUE(vault.storage->thumbExists(kept.id));
    EXPECT_FALSE(vault.storage->blobExists(QStringLiteral("orphan")));
    EXPECT_FALSE(vault.row(lost.id).blobAvailable);
    EXPECT_TRUE(vault.row(kept.id).blobAvailable);
}

TEST_F(VaultFilesUpkeepTest, ThumbnailHookOutlivesItsCacheWhileTheKeyIsOnLoan)
{
    auto cache = std::make_unique<FileCache>(*vault.storage, true);
    // Shared by the test and the loan function, so either can outlast the other.
    auto answer = std::make_shared<QPromise<void>>();
    answer->start();
    int lateCalls = 0;
    cache->installRepositoryHooks(
        *vault.files,
        [answer](std::function<QCoro::Task<int>(SecretKeyPtr)>) { return refusedLater(answer); },
        LockCheck(&lateCalls));
    QCoro::Task<int> rebuild = cache->thumbnailRebuildHook();
    cache.reset(); // the root went (a restore) while the sweep waited for the key
    answer->finish();
    // The refusal arrives after the cache is gone and must end as 0 rebuilt thumbnails, not as an
    // exception.
    EXPECT_EQ(awaitTask(std::move(rebuild)), 0);
    EXPECT_EQ(lateCalls, 0) << "the hook used what its cache had already released";
}

} // namespace
} // namespace quorvan::test
