/*
 * Checks how one device describes an item's attachments to another and how the receiver merges
 * that description into its own rows. Entries are built from the owner's vault, sent through JSON
 * text as they would travel, and applied to a second vault, or back to the owner's. The outcome
 * rests on modification times, on whether the sender owns the item and on the time of the grant.
 * Each apply is judged by its three counts, for files added, updated and deleted, and by the rows,
 * blobs and log left behind.
 */
#include "store/vault_files/vault_files_fixture.h"
#include "support/await_task.h"

#include "store/files/file_store_error.h"

#include <nlohmann/json.hpp>

namespace quorvan::test {
namespace {

const QString kItem = QStringLiteral("item-1");

// Dumps each entry to text and parses it again, so that apply sees just what survives
// serialisation and not the in-memory entry.
QList<nlohmann::json> asJson(const QList<SharedFileEntry>& entries)
{
    QList<nlohmann::json> out;
    for (const SharedFileEntry& entry : entries) {
        out.append(nlohmann::json::parse(entry.toJson().dump()));
    }
    return out;
}

// The owner's device (a) shares item-1 with a contact's device (b).
class ShareManifestTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Both sides need a row for the same item id: the attachments hang on it and its
        // file_count is checked.
        owner.addItem(kItem);
        recipient.addItem(kItem);
    }
    // The defaults are the simple case, an owner sending with a grant time of 0. The order differs
    // from applyShareManifest, which takes the grant time first.
    SharedFilesApplyResult apply(Vault& vault, const QList<nlohmann::json>& entries, bool senderOwns = true,
                                 qint64 grantTime = 0, const QString& item = kItem)
    {
        return quorvan::test::awaitTask(vault.files->applyShareManifest(
            grantTime, item, entries, QStringLiteral("device-x"), senderOwns, vault.key));
    }
    QList<SharedFileEntry> manifest()
    {
        return quorvan::test::awaitTask(owner.files->buildShareManifest(kItem, owner.key));
    }

    Vault owner{QStringLiteral("device-a")};
    Vault recipient{QStringLiteral("device-b")};
};

// Follows one live and one deleted file from the owner's manifest to readable content on the
// recipient, then applies the same manifest again.
TEST_F(ShareManifestTest, BuildsAndAppliesOnceUnderTheRecipientsKey)
{
    const VaultFile live =
        owner.add(kItem, QStringLiteral("scan.pdf"), "%PDF-1.7 body", QStringLiteral("application/pdf"));
    const VaultFile removed = owner.add(kItem, QStringLiteral("old.txt"), "old");
    // A deleted file stays in the manifest as a deletion entry, which is why two entries are
    // expected, the live one first.
    quorvan::test::awaitTask(owner.files->deleteFile(removed.id));

    const QList<SharedFileEntry> entries = manifest();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_FALSE(entries[0].deleted);
    EXPECT_EQ(entries[0].name, QStringLiteral("scan.pdf"));
    EXPECT_EQ(entries[0].checksum, live.checksum);
    EXPECT_EQ(entries[0].dek->size(), 32);
    EXPECT_TRUE(entries[1].deleted);

    // The deletion names a file the recipient never had, so it counts for nothing: one file added,
    // none updated, none deleted.
    EXPECT_EQ(apply(recipient, asJson(entries)), (SharedFilesApplyResult{1, 0, 0}));
    const auto received = quorvan::test::awaitTask(recipient.files->getFile(live.id, recipient.key));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->name, QStringLiteral("scan.pdf"));
    EXPECT_EQ(received->mimeType, QStringLiteral("application/pdf"));
    EXPECT_FALSE(received->blobAvailable) << "the blob is still to be fetched";
    EXPECT_EQ(received->lastEditedByDeviceId, QStringLiteral("device-x"));
    EXPECT_EQ(recipient.fileCount(kItem), 1);
    EXPECT_EQ(recipient.ops(QStringLiteral("file_upsert")), 1);

    // The fetched blob opens with the shared file key.
    QFile::copy(owner.storage->blobPath(live.id), recipient.storage->blobPath(live.id));
    // The copy above went past the repository, so the row still says the blob is missing until the
    // flag is set by hand.
    recipient.exec(QStringLiteral("UPDATE vault_files SET blob_available = 1"));
    EXPECT_EQ(quorvan::test::awaitTask(recipient.files->readFileBytes(live.id, recipient.key)),
              QByteArray("%PDF-1.7 body"));

    // Entries no newer than the stored rows must change nothing and log nothing, or repeated
    // manifests would keep producing operations.
    const qint64 logged = recipient.scalar(QStringLiteral("SELECT COUNT(*) FROM change_log"));
    EXPECT_EQ(apply(recipient, asJson(entries)), (SharedFilesApplyResult{0, 0, 0}));
    EXPECT_EQ(recipient.scalar(QStringLiteral("SELECT COUNT(*) FROM change_log")), logged);
}

TEST_F(ShareManifestTest, BuildingWhileLockedFailsAsLocked)
{
    owner.add(kItem, QStringLiteral("scan.pdf"), "%PDF-1.7 body", QStringLiteral("application/pdf"));
    // A null key is how a locked vault shows itself to the repository.
    EXPECT_EQ(failureOf<FileStoreError>(owner.files->buildShareManifest(kItem, nullptr)),
              QStringLiteral("E: The vault is locked"));
}

TEST_F(ShareManifestTest, TimesDecideBetweenLiveRowsAndDeletions)
{
    const VaultFile file = owner.add(kItem, QStringLiteral("a.txt"), "a");
    const QList<SharedFileEntry> entries = manifest();
    apply(recipient, asJson(entries));
    const qint64 t = entries[0].lastModified;

    SharedFileEntry older = entries[0];
    // One step older than the stored row, so the entry loses and its name is not taken over.
    older.lastModified = t - 1;
    older.name = QStringLiteral("older.txt");
    EXPECT_EQ(apply(recipient, asJson({older})), (SharedFilesApplyResult{0, 0, 0}));

    SharedFileEntry newer = entries[0];
    newer.lastModified = t + 10;
    newer.name = QStringLiteral("newer.txt");
    EXPECT_EQ(apply(recipient, asJson({newer})), (SharedFilesApplyResult{0, 1, 0}));
    EXPECT_EQ(quorvan::test::awaitTask(recipient.files->getFile(file.id, recipient.key))->name,
              QStringLiteral("newer.txt"));

    // The row now stands at t + 10 from the rename, and the deletion carries that same time.
    EXPECT_EQ(apply(recipient, asJson({SharedFileEntry::deletion(file.id, t + 10)})),
              (SharedFilesApplyResult{0, 0, 1}))
        << "at equal times a deletion wins";
    EXPECT_TRUE(recipient.row(file.id).tombstone);
    EXPECT_EQ(recipient.fileCount(kItem), 0);
}

TEST_F(ShareManifestTest, ChecksumDecidesWhetherTheLocalBlobStays)
{
    const VaultFile file = owner.add(kItem, QStringLiteral("a.txt"), "a");
    SharedFileEntry entry = manifest()[0];
    entry.lastModified += 5;
    // Applied to the owner's own vault, where the blob is already present. The time is newer but
    // the checksum is the same, so the row is updated and the blob kept.
    EXPECT_EQ(apply(owner, asJson({entry})), (SharedFilesApplyResult{0, 1, 0}));
    EXPECT_TRUE(owner.row(file.id).blobAvailable);
    EXPECT_TRUE(owner.storage->blobExists(file.id));

    entry.lastModified += 5;
    // Same file, newer again, but now with a checksum that the local blob does not match.
    entry.checksum = QString(64, QLatin1Char('0'));
    EXPECT_EQ(apply(owner, asJson({entry})), (SharedFilesApplyResult{0, 1, 0}));
    EXPECT_FALSE(owner.row(file.id).blobAvailable);
    EXPECT_FALSE(owner.storage->blobExists(file.id)) << "stale bytes under a replaced checksum are dropped";
}

TEST_F(ShareManifestTest, GrantTimeRulesRevivalsAndOldDeletions)
{
    const VaultFile file = owner.add(kItem, QStringLiteral("a.txt"), "a");
    const SharedFileEntry entry = manifest()[0];
    apply(recipient, asJson({entry}));
    quorvan::test::awaitTask(recipient.files->deleteFile(file.id));
    const qint64 deletedAt = recipient.row(file.id).lastModified;

    // The owner shares again after the recipient's deletion: the file comes back, later than the deletion.
    EXPECT_EQ(apply(recipient, asJson({entry}), true, deletedAt), (SharedFilesApplyResult{0, 1, 0}));
    EXPECT_FALSE(recipient.row(file.id).tombstone);
    // A revived row with a time at or before the deletion would lose to that deletion if the two
    // met again, since a deletion wins a tie.
    EXPECT_GT(recipient.row(file.id).lastModified, deletedAt);
    EXPECT_EQ(recipient.fileCount(kItem), 1);

    // A non-owner's deletion from before the grant is not applied.
    const qint64 now = recipient.row(file.id).lastModified;
    // At now + 1 the deletion is newer than the row and would win by time alone. The grant at now
    // + 5 is later still, and the sender is not the owner, so it is held back.
    EXPECT_EQ(apply(recipient, asJson({SharedFileEntry::deletion(file.id, now + 1)}), false, now + 5),
              (SharedFilesApplyResult{0, 0, 0}));
    EXPECT_FALSE(recipient.row(file.id).tombstone);
}

TEST_F(ShareManifestTest, SkipsMalformedEntriesAndFilesOfOtherItems)
{
    const VaultFile file = owner.add(kItem, QStringLiteral("a.txt"), "a");
    owner.addItem(QStringLiteral("item-2"));
    QList<nlohmann::json> entries = asJson(manifest());
    // An id shaped like a path, placed first so that the valid entry after it is still reached.
    // Blob paths are made from ids, so such an id must not get through.
    entries.prepend(nlohmann::json::parse(R"({"id":"../../etc/passwd","lastModified":1,"deleted":true})"));
    EXPECT_EQ(quorvan::test::awaitTask(owner.files->applyShareManifest(
                  0, QStringLiteral("item-2"), entries, QStringLiteral("device-x"), true, owner.key)),
              (SharedFilesApplyResult{0, 0, 0}));
    // The valid entry belongs to item-1 but was applied to item-2: it must not move the file
    // there.
    EXPECT_EQ(owner.row(file.id).itemId, kItem);
}

} // namespace
} // namespace quorvan::test
