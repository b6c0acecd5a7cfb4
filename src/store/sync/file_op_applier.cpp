/*
 * Writes a peer's attachment operation into vault_files, logs it in change_log and recounts the
 * item's files. For an operation newly taken, RemoteChangeApplier::applyBatch calls the steps in
 * that order: applyRemoteFileChange settles the incoming row against the local one,
 * recordRemoteFileOp logs the operation whichever side won, and the recount runs only if the first
 * step returned an item. Nothing is held between calls; the state is in the tables, so the steps
 * belong in one transaction. The checks and typed reads come before the first write, so a
 * SyncDataError from them leaves the row as it was.
 */
#include "store/sync/file_op_applier.h"

#include "database/db/sqlite_connection.h"
#include "foundation/crypto/base64.h"
#include "store/files/secure_file_storage.h"
#include "store/sync/json_fields.h"
#include "store/sync/sync_conflict_resolver.h"
#include "store/sync/sync_log.h"

namespace quorvan::sync {

// Accepts the null pointer that fields::find gives for an absent key. Text that base64::decode
// rejects gives none as well, so callers see one kind of failure.
std::optional<QByteArray> FileOpApplier::decodeBlob(const Json* value)
{
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    try {
        return base64::decode(QByteArray::fromStdString(value->get<std::string>()));
    } catch (const QuorvanError&) {
        return std::nullopt;
    }
}

// Returns none both for a payload too bare to apply and for one that loses to the local row;
// applyBatch skips the recount in either case. Refusals are thrown instead and end the caller's
// batch.
std::optional<QString> FileOpApplier::applyRemoteFileChange(db::Connection& c, const SyncChange& change,
                                                            const QString& localDeviceId)
{
    if (!change.file) {
        return std::nullopt;
    }
    const Json& f = *change.file;
    const auto id = fields::text(f, "id");
    const auto itemId = fields::text(f, "itemId");
    if (!id || !itemId) {
        return std::nullopt;
    }
    // The id names the blob's file on disk: it is checked before anything can build a path of it.
    if (!SecureFileStorage::isValidFileId(*id)) {
        throw SyncDataError(QStringLiteral("file operation ") + change.opId +
                            QStringLiteral(" names an invalid file id"));
    }
    if (*itemId != change.itemId) {
        throw SyncDataError(QStringLiteral("file operation ") + change.opId +
                            QStringLiteral(" belongs to another item than its payload"));
    }
    // Every typed value is read before anything is written, so a mistyped one fails the operation.
    const qint64 effective = fields::integer(f, "lastModified").value_or(change.timestamp);
    // Either sign makes it a deletion: the operation type, or a tombstone flag on a row sent under
    // another type.
    const bool deletion = change.opType == op::fileDelete || fields::flag(f, "tombstone").value_or(false);
    const qint64 sizeBytes = fields::integer(f, "sizeBytes").value_or(0);
    const qint64 cipherSize = fields::integer(f, "cipherSize").value_or(0);
    const QString checksum = fields::text(f, "checksum").value_or(QString());
    const qint64 blobFormat = fields::integer(f, "blobFormat").value_or(1);
    const bool hasThumbnail = fields::flag(f, "hasThumbnail").value_or(false);
    const qint64 sortOrder = fields::integer(f, "sortOrder").value_or(0);
    // With neither time in the payload and an operation timestamp of 1700, both last_modified and
    // created_at become 1700.
    const qint64 createdAt = fields::integer(f, "createdAt").value_or(effective);
    const auto lastEditor = fields::text(f, "lastEditedByDeviceId");
    // Unlike the typed fields above, a missing or undecodable value does not fail the operation:
    // the column gets empty bytes.
    const QByteArray name = decodeBlob(fields::find(f, "encryptedName")).value_or(QByteArray());
    const QByteArray mime = decodeBlob(fields::find(f, "encryptedMimeType")).value_or(QByteArray());
    const QByteArray dek = decodeBlob(fields::find(f, "dekWrapped")).value_or(QByteArray());

    const db::ResultSet local = c.query(
        QStringLiteral("SELECT last_edited_by_device_id, last_modified, tombstone, blob_available, checksum "
                       "FROM vault_files WHERE id = ?"),
        {*id});
    if (!local.empty()) {
        const db::QueryRow& row = local.front();
        // A null editor counts as this device when the row is compared with the sender's.
        const QString localEditor = row.at(0).isNull() ? localDeviceId : row.at(0).toText();
        if (SyncConflictResolver::resolve(localEditor, row.at(1).toInt(), row.at(2).toBool(),
                                          change.sourceDeviceId, effective,
                                          deletion) == SyncResolution::keepLocal) {
            qCInfo(lcSync) << "FileOpApplier: file operation" << change.opId << "kept locally";
            return std::nullopt;
        }
    }
    // A known row is only marked: its name, checksum and sort order stay, whatever the payload
    // says. A deletion of an unknown file falls through to the insert below and leaves a
    // tombstone, so that an older edit arriving later has a row to be compared with.
    if (deletion && !local.empty()) {
        c.execute(
            QStringLiteral("UPDATE vault_files SET last_modified = ?, tombstone = 1, blob_available = 0, "
                           "last_edited_by_device_id = ? WHERE id = ?"),
            {effective, change.sourceDeviceId, *id});
        return itemId;
    }
    // Bytes already here count only while they match the new metadata: an available row with
    // checksum "ab" stays available when "ab" comes again and turns unavailable when "cd" comes. A
    // file new here starts at false.
    bool blobAvailable = false;
    if (!deletion && !local.empty()) {
        blobAvailable = local.front().at(3).toBool() && local.front().at(4).toText() == checksum;
    }
    // A deletion gets here only without a local row, and is stored with fixed format, thumbnail
    // and sort order and the sender as editor. A live row names the payload's editor, or the
    // sender where that is absent.
    c.execute(
        QStringLiteral(
            "INSERT INTO vault_files (id, item_id, encrypted_name, encrypted_mime_type, size_bytes, "
            "cipher_size, "
            "checksum, dek_wrapped, blob_format, has_thumbnail, blob_available, sort_order, created_at, "
            "last_modified, tombstone, last_edited_by_device_id) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
            "ON CONFLICT(id) DO UPDATE SET item_id = excluded.item_id, encrypted_name = "
            "excluded.encrypted_name, "
            "encrypted_mime_type = excluded.encrypted_mime_type, size_bytes = excluded.size_bytes, "
            "cipher_size = excluded.cipher_size, checksum = excluded.checksum, dek_wrapped = "
            "excluded.dek_wrapped, "
            "blob_format = excluded.blob_format, has_thumbnail = excluded.has_thumbnail, "
            "blob_available = excluded.blob_available, sort_order = excluded.sort_order, "
            "created_at = excluded.created_at, last_modified = excluded.last_modified, "
            "tombstone = excluded.tombstone, last_edited_by_device_id = excluded.last_edited_by_device_id"),
        {*id, *itemId, name, mime, sizeBytes, cipherSize, checksum, dek, deletion ? qint64(1) : blobFormat,
         deletion ? false : hasThumbnail, blobAvailable, deletion ? qint64(0) : sortOrder, createdAt,
         effective, deletion, deletion ? change.sourceDeviceId : lastEditor.value_or(change.sourceDeviceId)});
    return itemId;
}

void FileOpApplier::recordRemoteFileOp(db::Connection& c, const SyncChange& change)
{
    // An arrival with a payload goes on and overwrites the stored row; this is how an operation
    // first logged with a NULL payload gets filled in.
    if (!change.file &&
        c.queryValue(QStringLiteral("SELECT 1 FROM change_log WHERE op_id = ?"), {change.opId})) {
        return;
    }
    c.execute(
        QStringLiteral("INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, device_id, "
                       "sequence) VALUES (?,?,?,?,?,?,?) ON CONFLICT(op_id) DO UPDATE SET "
                       "item_id = excluded.item_id, op_type = excluded.op_type, payload = excluded.payload, "
                       "timestamp = excluded.timestamp, device_id = excluded.device_id, "
                       "sequence = excluded.sequence"),
        {change.opId, change.itemId, change.opType,
         change.file ? db::SqlValue(QByteArray::fromStdString(change.file->dump())) : db::SqlValue(),
         change.timestamp, change.sourceDeviceId, change.sequence});
}

void FileOpApplier::recomputeFileCountForItem(db::Connection& c, const QString& itemId)
{
    // Counted afresh rather than stepped up or down, so applying an operation twice gives the same
    // number. COUNT(*) yields a row even when nothing matches, so an item without live files gets
    // 0.
    const qint64 count =
        c.queryValue(
             QStringLiteral("SELECT COUNT(*) AS c FROM vault_files WHERE item_id = ? AND tombstone = 0"),
             {itemId})
            ->toInt();
    c.execute(QStringLiteral("UPDATE items SET file_count = ? WHERE id = ?"), {count, itemId});
}

} // namespace quorvan::sync
