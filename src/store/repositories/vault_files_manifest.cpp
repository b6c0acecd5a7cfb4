// File manifests of shared items: built from the local rows, applied from a contact's device.

#include "store/repositories/vault_files_repository.h"

#include "database/db/app_database.h"
#include "foundation/worker/crypto_service.h"
#include "store/files/files_log.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/vault_files_queries.h"

#include <QCoro/QCoroFuture>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorvan {

// Walks the item's rows in sort order and turns each into an entry with readable metadata and the
// unwrapped file key, which the receiving side wraps again under its own vault key. Rows without a
// local blob are included too.
QCoro::Task<QList<SharedFileEntry>> VaultFilesRepository::buildShareManifest(QString itemId, SecretKeyPtr key)
{
    requireKey(key);
    const QList<Row> rows =
        co_await vault_files_queries::rowsOfItem(m_db, itemId, false, QStringLiteral("sort_order ASC"));
    QList<SharedFileEntry> entries;
    for (const Row& row : rows) {
        // Tombstones are sent as well, since the other device learns of a deletion only from such
        // an entry; they need no decryption.
        if (row.tombstone) {
            entries.append(SharedFileEntry::deletion(row.id, row.lastModified));
            continue;
        }
        const auto name = co_await decryptText(row.encryptedName, key);
        const auto mimeType = co_await decryptText(row.encryptedMimeType, key);
        // A row whose metadata does not open is left out, so one damaged file does not stop the
        // whole share.
        if (!name || !mimeType) {
            continue;
        }
        QByteArray dek;
        try {
            const SecretKeyPtr fileKey = co_await openFileKey(row.dekWrapped, key);
            dek = fileKey->bytes();
        } catch (const std::exception& e) {
            qCDebug(lcFiles).noquote() << QStringLiteral("VaultFilesRepository: File ") + row.id +
                                              QStringLiteral(" left out of share: ") +
                                              QString::fromUtf8(e.what());
            continue;
        }
        SharedFileEntry entry;
        entry.id = row.id;
        entry.lastModified = row.lastModified;
        entry.name = *name;
        entry.mimeType = *mimeType;
        entry.sizeBytes = row.sizeBytes;
        entry.cipherSize = row.cipherSize;
        entry.checksum = row.checksum;
        entry.dek = dek;
        entry.blobFormat = row.blobFormat;
        entry.hasThumbnail = row.hasThumbnail;
        entry.sortOrder = row.sortOrder;
        entry.createdAt = row.createdAt;
        secureWipe(dek);
        entries.append(std::move(entry));
    }
    co_return entries;
}

QCoro::Task<SharedFilesApplyResult>
VaultFilesRepository::applyShareManifest(qint64 grantTime, QString itemId, QList<nlohmann::json> entries,
                                         QString senderDeviceId, bool senderOwnsItem, SecretKeyPtr key)
{
    // Each entry is judged against the local row with the same id and is then skipped, applied as
    // a deletion, or written as an upsert. Change log entries are collected in noted and recorded
    // after the loop.
    requireKey(key);
    SharedFilesApplyResult result;
    QList<std::pair<QString, QString>> noted; // (file id, operation)
    for (const nlohmann::json& value : entries) {
        auto parsed = SharedFileEntry::tryParse(value);
        if (!parsed) {
            qCDebug(lcFiles).noquote() << "VaultFilesRepository: skipped a malformed shared File";
            continue;
        }
        SharedFileEntry entry = std::move(*parsed);
        const auto row = co_await rowOf(entry.id);
        // An id already used by another item is not taken over, so a share can change only files
        // of its own item.
        if (row && row->itemId != itemId) {
            qCDebug(lcFiles).noquote() << QStringLiteral("VaultFilesRepository: shared File ") + entry.id +
                                              QStringLiteral(" belongs to another item here - ignored");
            continue;
        }
        // The owner re-sends an attachment that was deleted here before the share began.
        const bool revives =
            senderOwnsItem && row && row->tombstone && !entry.deleted && row->lastModified <= grantTime;
        if (row && !revives) {
            // At equal times a deletion wins over a live row, while a live entry does not bring
            // back a tombstone. Both sides therefore settle on the same state, and applying one
            // manifest twice changes nothing the second time.
            const bool deletionBeatsLive = entry.deleted && !row->tombstone;
            const bool stale = row->lastModified > entry.lastModified ||
                               (row->lastModified == entry.lastModified && !deletionBeatsLive);
            if (stale) {
                continue;
            }
        }
        // With a grant time of 1000, a recipient's deletion stamped 900 is ignored and one stamped
        // 1001 is applied. The owner's deletions are not held to this limit.
        if (entry.deleted && !senderOwnsItem && entry.lastModified <= grantTime) {
            qCDebug(lcFiles).noquote()
                << QStringLiteral("VaultFilesRepository: kept File ") + entry.id +
                       QStringLiteral(": the recipient's deletion predates this share");
            continue;
        }

        if (entry.deleted) {
            // A deletion of a file that is unknown or already deleted here writes nothing, not
            // even a tombstone.
            if (!row || row->tombstone) {
                continue;
            }
            const QStringList ids(entry.id);
            co_await markDeleted(ids, itemId, entry.lastModified, senderDeviceId);
            m_storage.deleteFile(entry.id);
            noted.append({entry.id, QStringLiteral("file_delete")});
            ++result.removed;
            continue;
        }

        QByteArray dek = entry.dek.value_or(QByteArray());
        WipeOnExit wipeDek(dek);
        db::VaultFilesCompanion columns;
        columns.id = entry.id;
        columns.itemId = itemId;
        columns.encryptedName = co_await sealText(entry.name, key);
        columns.encryptedMimeType = co_await sealText(entry.mimeType, key);
        // The sender's file key is sealed under this vault's key, so openFileKey() can later open
        // it like that of a file added locally.
        columns.dekWrapped = co_await m_crypto.encrypt(dek, *key);
        columns.sizeBytes = entry.sizeBytes;
        columns.cipherSize = entry.cipherSize;
        columns.checksum = entry.checksum;
        columns.blobFormat = entry.blobFormat;
        columns.hasThumbnail = entry.hasThumbnail;
        columns.sortOrder = entry.sortOrder;
        columns.createdAt = entry.createdAt;
        // With an unchanged checksum, as after a rename, the bytes already here stay valid and
        // only the row is rewritten. Otherwise the row is marked as having no local blob.
        const bool keepsBlob =
            row && !row->tombstone && row->blobAvailable && row->checksum == entry.checksum;
        columns.blobAvailable = keepsBlob;
        columns.tombstone = false;
        columns.lastEditedByDeviceId = std::optional<QString>(senderDeviceId);
        // A revived row must be newer than its tombstone. With an entry at 50 and a tombstone at
        // 80 it gets 81, so the same entry arriving again counts as stale.
        columns.lastModified =
            revives ? std::max(entry.lastModified, row->lastModified + 1) : entry.lastModified;
        if (entry.dek) {
            secureWipe(*entry.dek);
        }
        QFuture<void> written = m_db.transaction([db = &m_db, columns, itemId](db::Connection& c) {
            // The row and the item's file count change in one transaction, so neither is seen
            // without the other.
            db->vaultFiles().insertOnConflictUpdate(c, columns);
            db->items().recountFiles(c, itemId);
        });
        co_await written;
        // Runs after the commit: if the transaction throws, the old row still has its blob.
        if (row && !keepsBlob) {
            // Other bytes (and maybe another key) are coming: the old blob and thumbnail would
            // never open or would show the previous content.
            m_storage.deleteFile(entry.id);
        }
        noted.append({entry.id, QStringLiteral("file_upsert")});
        // A revived tombstone had a row, so it counts as updated, not added.
        ++(row ? result.updated : result.added);
    }
    for (const auto& [fileId, opType] : std::as_const(noted)) {
        // Reads the row again, so the operation carries the state that was committed, including
        // tombstone and time.
        co_await recordFileOp(fileId, opType);
    }
    co_return result;
}

} // namespace quorvan
