#include "store/sync/remote_change_applier.h"

#include "database/db/app_database.h"
#include "database/models/own_sequence.h"
#include "foundation/crypto/base64.h"
#include "store/sync/file_op_applier.h"
#include "store/sync/json_fields.h"
#include "store/sync/share_contact_appliers.h"
#include "store/sync/sync_conflict_resolver.h"
#include "store/sync/sync_log.h"
#include "store/sync/version_vector.h"

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <tuple>

namespace quorvan::sync {

namespace {

using fields::flag;
using fields::integer;
using fields::text;

db::SqlValue sqlOf(const std::optional<QString>& v)
{
    return v ? db::SqlValue(*v) : db::SqlValue();
}
db::SqlValue sqlOf(const std::optional<qint64>& v)
{
    return v ? db::SqlValue(*v) : db::SqlValue();
}

[[noreturn]] void refuse(const SyncChange& change, const QString& why)
{
    throw SyncDataError(QStringLiteral("operation ") + change.opId + QStringLiteral(" refused: ") + why);
}

void record(db::Connection& c, const SyncChange& change, const db::SqlValue& payload)
{
    c.execute(
        QStringLiteral("INSERT OR REPLACE INTO change_log (op_id, item_id, op_type, payload, timestamp, "
                       "device_id, sequence) VALUES (?,?,?,?,?,?,?)"),
        {change.opId, change.itemId, change.opType, payload, change.timestamp, change.sourceDeviceId,
         change.sequence});
}

struct HeldRow {
    bool held = false;
    bool hole = false;
};

HeldRow heldRow(db::Connection& c, const QString& opId)
{
    const db::ResultSet rows =
        c.query(QStringLiteral("SELECT payload IS NULL OR CAST(payload AS TEXT) = 'null' FROM change_log "
                               "WHERE op_id = ?"),
                {opId});
    return rows.empty() ? HeldRow{} : HeldRow{true, rows.front().at(0).toBool()};
}

// Ids inside a body must name the operation's own item: a body cannot reach another row.
void checkConsistent(const SyncChange& change)
{
    const auto mustName = [&](const std::optional<Json>& body, const char* key, const char* what) {
        if (body) {
            const auto id = text(*body, key);
            if (id && *id != change.itemId) {
                refuse(change, QString::fromLatin1(what) + QStringLiteral(" names another item"));
            }
        }
    };
    if (change.isItemOp()) {
        mustName(change.item, "id", "item body");
        mustName(change.taskIndex, "itemId", "task index");
        mustName(change.noteIndex, "itemId", "note index");
        for (const Json& link : change.links.value_or(QList<Json>())) {
            if (text(link, "fromId") != change.itemId && text(link, "toId") != change.itemId) {
                refuse(change, QStringLiteral("link does not touch its item"));
            }
        }
    } else if (change.isShareOp()) {
        mustName(change.share, "itemId", "share");
    } else if (change.isContactOp()) {
        mustName(change.contact, "contactId", "contact");
    } else if (change.isFileOp()) {
        mustName(change.file, "itemId", "file");
    }
}

QByteArray strictBytes(const SyncChange& change, const QString& value)
{
    try {
        return base64::decode(value);
    } catch (const QuorvanError&) {
        refuse(change, QStringLiteral("invalid Base64"));
    }
}

// A body that stands for a deleted row and can be written as one.
bool bodyIsTombstone(const SyncChange& change)
{
    if (!change.item || !flag(*change.item, "tombstone").value_or(false)) {
        return false;
    }
    const Json& item = *change.item;
    return text(item, "encryptedBlob") && text(item, "type") && integer(item, "version") &&
           integer(item, "lastModified");
}

// The items row as the body gives it, file_count aside.
void writeItemRow(db::Connection& c, const SyncChange& change)
{
    const Json& item = *change.item;
    const auto blob = text(item, "encryptedBlob");
    if (!blob) {
        refuse(change, QStringLiteral("item body without encryptedBlob"));
    }
    const auto name = text(item, "encryptedName");
    const QString type = fields::requiredText(item, "type");
    const qint64 version = fields::requiredInteger(item, "version");
    const qint64 lastModified = fields::requiredInteger(item, "lastModified");
    c.execute(QStringLiteral(
                  "INSERT INTO items (id, type, encrypted_name, encrypted_blob, version, last_modified, "
                  "tombstone, size, last_edited_by_device_id, last_edited_by_label, content_modified_at) "
                  "VALUES (?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET type = excluded.type, "
                  "encrypted_name = excluded.encrypted_name, encrypted_blob = excluded.encrypted_blob, "
                  "version = excluded.version, last_modified = excluded.last_modified, "
                  "tombstone = excluded.tombstone, size = excluded.size, "
                  "last_edited_by_device_id = excluded.last_edited_by_device_id, "
                  "last_edited_by_label = excluded.last_edited_by_label, "
                  "content_modified_at = excluded.content_modified_at"),
              {change.itemId, type, name ? db::SqlValue(strictBytes(change, *name)) : db::SqlValue(),
               strictBytes(change, *blob), version, lastModified, flag(item, "tombstone").value_or(false),
               integer(item, "size").value_or(0), sqlOf(text(item, "lastEditedByDeviceId")),
               sqlOf(text(item, "lastEditedByLabel")), sqlOf(SyncConflictResolver::contentStampOf(change))});
}

void applyItemBody(db::Connection& c, const SyncChange& change)
{
    writeItemRow(c, change);
    for (const Json& link : change.links.value_or(QList<Json>())) {
        c.execute(
            QStringLiteral("INSERT INTO links (id, from_id, to_id, role, created_at, size) VALUES "
                           "(?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET from_id = excluded.from_id, "
                           "to_id = excluded.to_id, role = excluded.role, created_at = excluded.created_at, "
                           "size = excluded.size"),
            {fields::requiredText(link, "id"), fields::requiredText(link, "fromId"),
             fields::requiredText(link, "toId"), fields::requiredText(link, "role"),
             fields::requiredInteger(link, "createdAt"), integer(link, "size").value_or(0)});
    }
    if (change.taskIndex) {
        const Json& t = *change.taskIndex;
        const db::SqlArgs args{change.itemId,
                               flag(t, "isCompleted").value_or(false),
                               sqlOf(integer(t, "dueDate")),
                               sqlOf(integer(t, "reminderTime")),
                               sqlOf(text(t, "listId")),
                               fields::requiredInteger(t, "lastModified"),
                               sqlOf(text(t, "fieldKey")),
                               sqlOf(integer(t, "completedAt")),
                               sqlOf(text(t, "status"))};
        c.execute(QStringLiteral("DELETE FROM task_indices WHERE item_id = ?"), {change.itemId});
        c.execute(QStringLiteral(
                      "INSERT INTO task_indices (item_id, is_completed, due_date, reminder_time, list_id, "
                      "last_modified, field_key, completed_at, status) VALUES (?,?,?,?,?,?,?,?,?)"),
                  args);
    }
    if (change.noteIndex) {
        const Json& n = *change.noteIndex;
        const db::SqlArgs args{change.itemId, fields::requiredText(n, "fieldKey"),
                               fields::requiredInteger(n, "lastModified")};
        c.execute(QStringLiteral("DELETE FROM note_indices WHERE item_id = ?"), {change.itemId});
        c.execute(
            QStringLiteral("INSERT INTO note_indices (item_id, field_key, last_modified) VALUES (?,?,?)"),
            args);
    }
}

void applyItemChange(db::Connection& c, const SyncChange& change)
{
    if (change.opType == op::remove && bodyIsTombstone(change)) {
        // The deleting side's tombstone as a whole (its time, content stamp and sealed copy): every
        // device then holds the same row, and later comparisons give the same answer everywhere.
        writeItemRow(c, change);
    } else if (change.opType == op::remove) {
        c.execute(QStringLiteral("UPDATE items SET last_modified = ?, tombstone = 1 WHERE id = ?"),
                  {change.timestamp, change.itemId});
    } else if (change.item) {
        applyItemBody(c, change);
    }
    record(c, change, db::SqlValue());
}

// Whether the vacant operation's id or number is held here already: it then adds nothing.
bool numberHeld(db::Connection& c, const SyncChange& vacant)
{
    return c
        .queryValue(
            QStringLiteral("SELECT 1 FROM change_log WHERE op_id = ? OR (device_id = ? AND sequence = ?)"),
            {vacant.opId, vacant.sourceDeviceId, vacant.sequence})
        .has_value();
}

// A vacant row held for the operation's id or number gives way to the operation itself, which is
// then taken as one never held (an item purged here comes back when a device sends it again).
void giveWay(db::Connection& c, const SyncChange& change)
{
    c.execute(QStringLiteral("DELETE FROM change_log WHERE op_type = ? AND (op_id = ? OR (device_id = ? AND "
                             "sequence = ?))"),
              {op::vacant, change.opId, change.sourceDeviceId, change.sequence});
}

// Whatever a vacant operation carries is dropped: it names no item and holds no payload.
void recordVacant(db::Connection& c, const SyncChange& change)
{
    SyncChange bare;
    bare.opId = change.opId;
    bare.opType = op::vacant;
    bare.timestamp = change.timestamp;
    bare.sourceDeviceId = change.sourceDeviceId;
    bare.sequence = change.sequence;
    record(c, bare, db::SqlValue());
}

// Whether the origin made the operation after every other operation of its on the same item held
// here, by its own numbers: a restored device's edits come after its deletions that reached
// others before the restore, whatever order they arrive in. Without numbers to tell, arrival
// order stands.
bool madeAfterItsOthers(db::Connection& c, const SyncChange& change)
{
    if (change.sequence < 1) {
        return true;
    }
    const auto newest =
        c.queryValue(QStringLiteral("SELECT MAX(sequence) FROM change_log WHERE device_id = ? "
                                    "AND item_id = ? AND op_id <> ? AND op_type <> ?"),
                     {change.sourceDeviceId, change.itemId, change.opId, op::vacant});
    return !newest || newest->isNull() || change.sequence > newest->toInt();
}

// Whether the sender's row wins over the one here by the conflict rule itself, so that a repaired
// row is what the rule makes of the two, alike on both sides. Two rows carry no order of their
// editor's operations, so an editor's deletion counts as any other's; a row of the same moment,
// stamp, state and editor is left as it is.
bool laterRow(const db::QueryRow& local, const Json& body)
{
    const qint64 localTime = local.at(0).toInt();
    const bool localDeleted = local.at(1).toBool();
    const auto localStamp = local.at(2).isNull() ? std::nullopt : std::optional<qint64>(local.at(2).toInt());
    const QString localEditor = local.at(3).isNull() ? QString() : local.at(3).toText();
    const qint64 remoteTime = fields::requiredInteger(body, "lastModified");
    const bool remoteDeleted = flag(body, "tombstone").value_or(false);
    const auto remoteStamp = integer(body, "contentModifiedAt");
    const QString remoteEditor = text(body, "lastEditedByDeviceId").value_or(QString());
    if (std::tie(localTime, localDeleted, localStamp, localEditor) ==
        std::tie(remoteTime, remoteDeleted, remoteStamp, remoteEditor)) {
        return false;
    }
    return SyncConflictResolver::resolve(localEditor, localTime, localDeleted, remoteEditor, remoteTime,
                                         remoteDeleted, localStamp, remoteStamp,
                                         false) == SyncResolution::acceptRemote;
}

// The attachment row a file operation names, as the rule reads it (a row that names no last
// editor was last edited here); empty when there is none.
std::vector<db::SqlValue> fileRowOf(db::Connection& c, const SyncChange& change, const QString& ownDeviceId)
{
    std::vector<db::SqlValue> values;
    const auto id = change.file ? fields::text(*change.file, "id") : std::nullopt;
    if (!id) {
        return values;
    }
    for (const db::QueryRow& row : c.query(
             QStringLiteral("SELECT item_id, encrypted_name, encrypted_mime_type, size_bytes, cipher_size, "
                            "checksum, dek_wrapped, blob_format, has_thumbnail, blob_available, sort_order, "
                            "created_at, last_modified, tombstone, COALESCE(last_edited_by_device_id, ?) "
                            "FROM vault_files WHERE id = ?"),
             {ownDeviceId, *id})) {
        for (int i = 0; i < int(row.columnNames().size()); ++i) {
            values.push_back(row.at(i));
        }
    }
    return values;
}

// A held operation in a full sync the user started: where the row it carries (the sender's
// current one) and the row here differ, the later state is written; the change log stays as it
// is. Both sides do the same, so both end with one row.
void settleRow(db::Connection& c, const SyncChange& change, const QString& ownDeviceId, BatchOutcome& out)
{
    if (change.isFileOp()) {
        // Only a row the settling changed counts: an operation both sides hold alike is written
        // again as it was, and a run between devices holding the same rows reports nothing.
        const std::vector<db::SqlValue> before = fileRowOf(c, change, ownDeviceId);
        if (const auto itemId = FileOpApplier::applyRemoteFileChange(c, change, ownDeviceId)) {
            if (fileRowOf(c, change, ownDeviceId) != before) {
                FileOpApplier::recomputeFileCountForItem(c, *itemId);
                out.appliedItemIds.insert(change.itemId);
            }
        }
        return;
    }
    if (!change.isItemOp() || !change.item) {
        return;
    }
    const bool remoteDeleted = flag(*change.item, "tombstone").value_or(false);
    if (remoteDeleted ? !bodyIsTombstone(change) : !SyncConflictResolver::contentStampOf(change)) {
        return;
    }
    const db::ResultSet local =
        c.query(QStringLiteral("SELECT last_modified, tombstone, content_modified_at, "
                               "last_edited_by_device_id FROM items WHERE id = ?"),
                {change.itemId});
    if (!local.empty() && !laterRow(local.front(), *change.item)) {
        return;
    }
    if (remoteDeleted) {
        writeItemRow(c, change);
    } else {
        applyItemBody(c, change);
    }
    out.appliedItemIds.insert(change.itemId);
}

} // namespace

bool RemoteChangeApplier::collidesWithLocalStream(db::Connection& c, const SyncChange& change)
{
    // A vacant number carries nothing: it gives way to the operation that holds the number, and
    // one arriving for a number held here already is passed over.
    if (change.sequence <= 0 || change.isVacant()) {
        return false;
    }
    return c
        .queryValue(
            QStringLiteral("SELECT 1 FROM change_log WHERE device_id = ? AND sequence = ? AND op_id <> ? "
                           "AND op_type <> ?"),
            {change.sourceDeviceId, change.sequence, change.opId, op::vacant})
        .has_value();
}

void RemoteChangeApplier::recordChangelogOnly(db::Connection& c, const SyncChange& change)
{
    record(c, change, db::SqlValue());
}

BatchOutcome RemoteChangeApplier::applyBatch(db::Connection& c, const QList<SyncChange>& changes,
                                             const QString& ownDeviceId, HeldOperations heldOperations)
{
    BatchOutcome out;
    for (const SyncChange& change : changes) {
        checkConsistent(change);
        if (collidesWithLocalStream(c, change)) {
            out.collidingOpId = change.opId;
            return out;
        }
    }
    QSet<QString> origins;
    std::optional<qint64> ownIssued;
    for (const SyncChange& change : changes) {
        if (change.isVacant()) {
            if (numberHeld(c, change)) {
                continue;
            }
        } else {
            giveWay(c, change);
        }
        const HeldRow held = heldRow(c, change.opId);
        // An operation already held is never applied again: an echo of an old delete must not
        // undo a newer edit. Only a file operation held without its payload is taken again.
        if (held.held && !(change.isFileOp() && held.hole && change.file)) {
            if (heldOperations == HeldOperations::settleRows) {
                settleRow(c, change, ownDeviceId, out);
            }
            continue;
        }
        if (change.sourceDeviceId == ownDeviceId) {
            // This device's own operation that its log no longer holds (it went back to a backup)
            // comes back as any other device's would. One it never issued is nobody's.
            if (!ownIssued) {
                ownIssued = highestOwnSequence(c, ownDeviceId);
            }
            if (change.sequence < 1 || change.sequence > *ownIssued) {
                refuse(change, QStringLiteral("claims this device as origin with a number it never gave"));
            }
        }
        origins.insert(change.sourceDeviceId);
        if (change.isVacant()) {
            recordVacant(c, change);
            continue;
        }
        if (change.isFileOp()) {
            const auto itemId = FileOpApplier::applyRemoteFileChange(c, change, ownDeviceId);
            FileOpApplier::recordRemoteFileOp(c, change);
            if (itemId) {
                FileOpApplier::recomputeFileCountForItem(c, *itemId);
            }
            out.appliedItemIds.insert(change.itemId);
            continue;
        }
        if (change.isShareOp() || change.isContactOp()) {
            if (change.isShareOp()) {
                ShareApplier::applyRemoteShareChange(c, change);
            } else {
                ContactApplier::applyRemoteContactChange(c, change);
            }
            const std::optional<Json>& body = change.isShareOp() ? change.share : change.contact;
            record(c, change, body ? db::SqlValue(QByteArray::fromStdString(body->dump())) : db::SqlValue());
            out.appliedItemIds.insert(change.itemId);
            continue;
        }
        const auto remoteStamp = SyncConflictResolver::contentStampOf(change);
        if (change.opType != op::remove && change.item && !remoteStamp) {
            qCWarning(lcSync).noquote() << "SyncEngine: refusing unbound item op" << change.opId << "for"
                                        << change.itemId << "(no content stamp)";
            recordChangelogOnly(c, change);
            out.keptItemIds.insert(change.itemId);
            continue;
        }
        const db::ResultSet local =
            c.query(QStringLiteral("SELECT last_modified, tombstone, content_modified_at, "
                                   "last_edited_by_device_id FROM items WHERE id = ?"),
                    {change.itemId});
        if (local.empty()) {
            // A deletion of an item never held here still leaves the deleting side's tombstone, so
            // that every device ends with the same row whichever of the item's operations it saw.
            if (!change.item || (change.opType == op::remove && !bodyIsTombstone(change))) {
                recordChangelogOnly(c, change);
            } else {
                applyItemChange(c, change);
                out.appliedItemIds.insert(change.itemId);
            }
            continue;
        }
        const db::QueryRow& row = local.front();
        const bool remoteDeleted = change.opType == op::remove;
        // A stamp counts only where it belongs to the state the operation stands for: a live
        // edit's content, or a deletion's tombstone (which settles two deletions at the same time).
        const bool stampCounts = remoteDeleted == bodyIsTombstone(change);
        const QString localEditor = row.at(3).isNull() ? ownDeviceId : row.at(3).toText();
        const bool followsLocal = !remoteDeleted || row.at(1).toBool() ||
                                  localEditor != change.sourceDeviceId || madeAfterItsOthers(c, change);
        const SyncResolution resolution = SyncConflictResolver::resolve(
            localEditor, row.at(0).toInt(), row.at(1).toBool(), change.sourceDeviceId, change.timestamp,
            remoteDeleted, row.at(2).isNull() ? std::nullopt : std::optional<qint64>(row.at(2).toInt()),
            stampCounts ? remoteStamp : std::nullopt, followsLocal);
        if (resolution == SyncResolution::acceptRemote) {
            applyItemChange(c, change);
            out.appliedItemIds.insert(change.itemId);
        } else {
            recordChangelogOnly(c, change);
            out.keptItemIds.insert(change.itemId);
        }
    }
    // Once per origin and batch, after all of the batch's rows are in.
    const db::VersionVectorsTable vectors(nullptr);
    for (const QString& origin : origins) {
        vectors.recomputeContiguous(c, origin);
    }
    return out;
}

QCoro::Task<BatchOutcome> RemoteChangeApplier::applyBatch(QList<SyncChange> changes, QString ownDeviceId,
                                                          HeldOperations held) const
{
    co_return co_await m_database.transaction([changes, ownDeviceId, held](db::Connection& c) {
        return applyBatch(c, changes, ownDeviceId, held);
    });
}

const QStringList& RemoteChangeApplier::writtenTables()
{
    static const QStringList tables{QStringLiteral("items"),
                                    QStringLiteral("links"),
                                    QStringLiteral("task_indices"),
                                    QStringLiteral("note_indices"),
                                    QStringLiteral("vault_files"),
                                    QStringLiteral("shared_items"),
                                    QStringLiteral("sharing_contacts"),
                                    QStringLiteral("change_log")};
    return tables;
}

} // namespace quorvan::sync
