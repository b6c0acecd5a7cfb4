#include "store/vault_files/vault_files_fixture.h"

#include "foundation/worker/worker_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/items_repository.h"

#include <QSignalSpy>

namespace quorvan::test {
namespace {

// Deleting items with attachments over a real vault: the item store, the attachments
// repository and the start-up sweep wired as the root wires them.
class ItemDeleteTest : public ::testing::Test {
  protected:
    ItemDeleteTest()
        : search(*vault.database, vault.vault->registry().cryptoService().worker(),
                 [] { return SecretKeyPtr(); }),
          items(*vault.database, vault.vault->registry().cryptoService(), search, *vault.changeLog)
    {
        items.setAttachments(&vault.files->itemAttachments());
    }

    QString createItem(const QString& name)
    {
        return awaitTask(items.createItem(vault.key, name, "[]", QStringLiteral("note")));
    }
    bool tombstoned(const QString& itemId)
    {
        return vault.scalar(QStringLiteral("SELECT tombstone FROM items WHERE id = ?"), {itemId}) != 0;
    }
    qint64 liveFiles(const QString& itemId)
    {
        return vault.scalar(
            QStringLiteral("SELECT COUNT(*) FROM vault_files WHERE item_id = ? AND tombstone = 0"), {itemId});
    }
    // The item's operations in the order this device numbered them, as "<type> <device>".
    QStringList opsOf(const QString& itemId)
    {
        QStringList out;
        for (const auto& r :
             vault.query(QStringLiteral("SELECT op_type, device_id FROM change_log WHERE item_id = ? "
                                        "ORDER BY rowid"),
                         {itemId})) {
            out << r.at(0).toText() + u' ' + r.at(1).toText();
        }
        return out;
    }
    // Runs the start-up sweep as the first unlock of a sign-in does.
    void runStartupSweep()
    {
        FileCache cache(*vault.storage, true);
        cache.setWriteGate(vault.gate);
        cache.installRepositoryHooks(
            *vault.files,
            [this](std::function<QCoro::Task<int>(SecretKeyPtr)> task) -> QCoro::Task<int> {
                co_return co_await task(vault.key);
            },
            [](const std::exception&) { return false; });
        cache.installItemStoreHook(items);
        bool finished = false;
        QObject::connect(&cache, &FileCache::startupSweepFinished, [&] { finished = true; });
        cache.onKeyHolderChanged(true, false);
        ASSERT_TRUE(waitUntil([&] { return finished; }, 20000));
    }

    Vault vault{QStringLiteral("device-a")};
    SearchIndexService search;
    ItemsRepository items;
};

// A delete is one change: when its record cannot be written, the item, its attachments and their
// blobs stay as they were, and nothing was told to other devices.
TEST_F(ItemDeleteTest, ADeleteThatCannotBeRecordedLeavesItemAndAttachmentsAsTheyWere)
{
    const QString id = createItem(QStringLiteral("With files"));
    const VaultFile a = vault.add(id, QStringLiteral("a.txt"), "a");
    const VaultFile b = vault.add(id, QStringLiteral("b.txt"), "b");
    vault.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON change_log WHEN NEW.op_type = 'delete' "
                              "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));

    EXPECT_ANY_THROW(awaitTask(items.deleteItem(id)));

    EXPECT_FALSE(tombstoned(id));
    EXPECT_EQ(liveFiles(id), 2);
    EXPECT_EQ(vault.fileCount(id), 2);
    EXPECT_TRUE(vault.storage->blobExists(a.id) && vault.storage->blobExists(b.id));
    EXPECT_EQ(vault.ops(QStringLiteral("file_delete")), 0);
}

TEST_F(ItemDeleteTest, ADeleteRecordsItsAttachmentsThenTheItemInOneChange)
{
    const QString id = createItem(QStringLiteral("With files"));
    const VaultFile a = vault.add(id, QStringLiteral("a.txt"), "a");
    QSignalSpy deleted(&items, &ItemsRepository::itemDeleted);

    awaitTask(items.deleteItem(id));

    EXPECT_TRUE(tombstoned(id));
    EXPECT_EQ(liveFiles(id), 0);
    EXPECT_FALSE(vault.storage->blobExists(a.id));
    const QStringList ops = opsOf(id);
    ASSERT_GE(ops.size(), 2);
    EXPECT_EQ(ops.mid(ops.size() - 2),
              (QStringList{QStringLiteral("file_delete device-a"), QStringLiteral("delete device-a")}));
    // Both carry the same time: they were written by one transaction.
    EXPECT_EQ(
        vault.scalar(QStringLiteral("SELECT COUNT(DISTINCT timestamp) FROM change_log WHERE item_id = ? "
                                    "AND op_type IN ('file_delete', 'delete')"),
                     {id}),
        1);
    EXPECT_EQ(deleted.count(), 1);
}

// Earlier versions deleted in three commits; a crash between them left deletes half done, which
// the start-up sweep finishes. Deletes that came from other devices are left alone.
TEST_F(ItemDeleteTest, TheStartUpSweepFinishesDeletesACrashLeftHalfDone)
{
    // Stopped after the tombstone: the attachments are still live.
    const QString beforeFiles = createItem(QStringLiteral("Before files"));
    const VaultFile a = vault.add(beforeFiles, QStringLiteral("a.txt"), "a");
    vault.exec(QStringLiteral("UPDATE items SET tombstone = 1 WHERE id = ?"), {beforeFiles});
    // Stopped after the attachments: no "delete" after their "file_delete".
    const QString beforeRecord = createItem(QStringLiteral("Before record"));
    const VaultFile b = vault.add(beforeRecord, QStringLiteral("b.txt"), "b");
    vault.exec(QStringLiteral("UPDATE items SET tombstone = 1 WHERE id = ?"), {beforeRecord});
    awaitTask(vault.files->deleteFilesForItem(beforeRecord));
    // Deleted by another device, then given an attachment by a third: not this device's to finish.
    const QString remote = createItem(QStringLiteral("Remote"));
    const VaultFile c = vault.add(remote, QStringLiteral("c.txt"), "c");
    vault.exec(QStringLiteral("UPDATE items SET tombstone = 1 WHERE id = ?"), {remote});
    vault.exec(
        QStringLiteral("INSERT INTO change_log (op_id, item_id, op_type, timestamp, device_id, sequence) "
                       "VALUES ('remote-delete', ?, 'delete', 1, 'device-b', 1)"),
        {remote});
    // A live item with an attachment.
    const QString live = createItem(QStringLiteral("Live"));
    const VaultFile d = vault.add(live, QStringLiteral("d.txt"), "d");
    const QStringList remoteOps = opsOf(remote);
    const QStringList liveOps = opsOf(live);
    QSignalSpy deleted(&items, &ItemsRepository::itemDeleted);

    runStartupSweep();

    EXPECT_EQ(liveFiles(beforeFiles), 0);
    EXPECT_FALSE(vault.storage->blobExists(a.id));
    EXPECT_EQ(opsOf(beforeFiles).mid(opsOf(beforeFiles).size() - 2),
              (QStringList{QStringLiteral("file_delete device-a"), QStringLiteral("delete device-a")}));
    EXPECT_FALSE(vault.storage->blobExists(b.id));
    EXPECT_EQ(opsOf(beforeRecord).mid(opsOf(beforeRecord).size() - 2),
              (QStringList{QStringLiteral("file_delete device-a"), QStringLiteral("delete device-a")}));
    EXPECT_EQ(opsOf(remote), remoteOps);
    EXPECT_EQ(liveFiles(remote), 1);
    EXPECT_TRUE(vault.storage->blobExists(c.id));
    EXPECT_EQ(opsOf(live), liveOps);
    EXPECT_TRUE(vault.storage->blobExists(d.id));
    QStringList told;
    for (const auto& signal : deleted) {
        told << signal.at(0).toString();
    }
    told.sort();
    QStringList expected{beforeFiles, beforeRecord};
    expected.sort();
    EXPECT_EQ(told, expected);

    // Finished once: a second sweep records nothing more.
    const qint64 before = vault.scalar(QStringLiteral("SELECT COUNT(*) FROM change_log"));
    runStartupSweep();
    EXPECT_EQ(vault.scalar(QStringLiteral("SELECT COUNT(*) FROM change_log")), before);
}

} // namespace
} // namespace quorvan::test
