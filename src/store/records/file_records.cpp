/*
 * Keeps attachment rows, their item's file count and the change log in step when files change.
 * Callers alter the rows first and then call appendFileOperations, which reads them again so that
 * each operation carries the new state. removeLiveFilesOfItem shows the order: collect the live
 * ids, mark the rows, then record. The returned operations are for the caller to announce after
 * its own commit.
 */
#include "store/records/file_records.h"

#include "database/db/app_database.h"
#include "database/models/item_payload.h"
#include "database/models/vault_file.h"
#include "store/files/files_log.h"

namespace quorvan::file_records {

QList<ChangeOperation> appendFileOperations(db::Connection& c, const db::AppDatabase& database,
                                            const QStringList& fileIds, const QString& opType, bool touchItem,
                                            const QString& deviceId, qint64 now)
{
    try {
        // If anything below throws, this is left without a commit, and the operations, their
        // sequences and the item touches go back together.
        db::Transaction record(c);
        QList<ChangeOperation> ops;
        QStringList items;
        for (const QString& id : fileIds) {
            const auto row = database.vaultFiles().selectOne(c, QStringLiteral("id = ?"), {id});
            // An id without a row is passed over, and the other files are still recorded.
            if (!row) {
                continue;
            }
            ops.append(
                ChangeLogService::newOperation(row->itemId, opType, toJsonBytes(vaultFileToJson(*row))));
            // Two files of one item give two file operations but a single "update".
            if (touchItem && !items.contains(row->itemId)) {
                items.append(row->itemId);
            }
        }
        for (const QString& itemId : std::as_const(items)) {
            // An item for which no row was touched gets no "update" operation.
            if (database.items().touchEdited(c, itemId, now, deviceId) > 0) {
                ops.append(ChangeLogService::newOperation(itemId, QStringLiteral("update"), std::nullopt));
            }
        }
        // Numbers follow list order, so the file operations come before the item updates.
        ChangeLogService::append(c, deviceId, ops, now);
        record.commit();
        return ops;
    } catch (const std::exception& e) {
        qCWarning(lcFiles).noquote() << QStringLiteral("VaultFiles: recording ") + opType +
                                            QStringLiteral(
                                                " FAILED - this change will NOT reach other devices: ") +
                                            QString::fromUtf8(e.what());
        // An empty list leaves the caller with nothing to announce for a record that was rolled
        // back.
        return {};
    }
}

// Only `itemId` is recounted, so all the ids must belong to that item.
void markRowsDeleted(db::Connection& c, const db::AppDatabase& database, const QStringList& fileIds,
                     const QString& itemId, qint64 now, const std::optional<QString>& editorDeviceId)
{
    db::VaultFilesCompanion change;
    change.tombstone = true;
    change.blobAvailable = false;
    change.lastModified = now;
    change.lastEditedByDeviceId = editorDeviceId;
    for (const QString& id : fileIds) {
        database.vaultFiles().update(c, change, QStringLiteral("id = ?"), {id});
    }
    // The recount comes after the updates so that it sees the new tombstones.
    database.items().recountFiles(c, itemId);
}

RemovedFiles removeLiveFilesOfItem(db::Connection& c, const db::AppDatabase& database, const QString& itemId,
                                   const QString& deviceId, qint64 now)
{
    RemovedFiles removed;
    for (const db::VaultFile& row :
         database.vaultFiles().select(c, QStringLiteral("item_id = ? AND tombstone = 0"), {itemId})) {
        removed.fileIds.append(row.id);
    }
    // Without live files there is no recount and no operation.
    if (removed.fileIds.isEmpty()) {
        return removed;
    }
    // Marking comes first, because the operations below must carry rows that already show the
    // deletion.
    markRowsDeleted(c, database, removed.fileIds, itemId, now, std::nullopt);
    removed.operations = appendFileOperations(c, database, removed.fileIds, QStringLiteral("file_delete"),
                                              false, deviceId, now);
    return removed;
}

} // namespace quorvan::file_records
