// The queries of the individual tables that the repositories, the sync engine and the backups
// build on. Every value is bound; the SQL texts are constants.

#include "database/db/app_database.h"
#include "foundation/utils/json_input.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace quorvan::db {

namespace {

// Reads by position, so a query passed here must select the wanted value first. Row order and
// duplicates are kept as the query gives them.
QStringList firstColumn(const ResultSet& rows)
{
    QStringList out;
    for (const QueryRow& r : rows) {
        out << r.at(0).toText();
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------- items, links

QString ItemsTable::vaultStateToken(Connection& c) const
{
    // MAX and SUM give NULL on an empty table, and joining NULL with || would turn the whole token
    // into NULL, hence the IFNULL around each. The version sum shows an edit that leaves the count
    // and the newest time as they were.
    const auto rows = c.query(QStringLiteral(
        "SELECT (SELECT COUNT(*) || ':' || IFNULL(MAX(last_modified), 0) || ':' || IFNULL(SUM(version), 0) "
        "FROM items) || '|' || (SELECT COUNT(*) || ':' || IFNULL(MAX(last_modified), 0) FROM vault_files) || "
        "'|' || (SELECT COUNT(*) || ':' || IFNULL(MAX(created_at), 0) FROM links) AS token"));
    return rows.empty() ? QString() : rows.at(0).at(0).toText();
}

// The version is raised inside the statement from its stored value, so no earlier read is needed.
// The editor label is cleared because it belonged to the previous edit's device. Gives 0 when no
// item has this id.
int ItemsTable::touchEdited(Connection& c, const QString& id, qint64 now, const QString& deviceId) const
{
    return c.execute(QStringLiteral("UPDATE items SET version = version + 1, last_modified = ?, "
                                    "last_edited_by_device_id = ?, last_edited_by_label = NULL WHERE id = ?"),
                     {now, deviceId, id});
}

// Derives the count from the file rows instead of adjusting it by one, so calling it again gives
// the same result. It has to run after the file rows have changed, and files with a tombstone do
// not count.
int ItemsTable::recountFiles(Connection& c, const QString& id) const
{
    return c.execute(QStringLiteral("UPDATE items SET file_count = (SELECT COUNT(*) FROM vault_files "
                                    "WHERE item_id = items.id AND tombstone = 0) WHERE id = ?"),
                     {id});
}

// Has no WHERE on the items, so deleted items are recounted too and an item without live files is
// set to 0.
int ItemsTable::recountAllFiles(Connection& c) const
{
    return c.execute(QStringLiteral("UPDATE items SET file_count = (SELECT COUNT(*) FROM vault_files "
                                    "WHERE item_id = items.id AND tombstone = 0)"));
}

QStringList ItemsTable::ids(Connection& c, bool liveOnly) const
{
    return firstColumn(c.query(liveOnly ? QStringLiteral("SELECT id FROM items WHERE tombstone = 0")
                                        : QStringLiteral("SELECT id FROM items")));
}

// The queued job calls the synchronous overload through the captured this, so the table object
// must still exist when the worker gets to the job.
QFuture<QStringList> ItemsTable::ids(bool liveOnly) const
{
    return database()->run([this, liveOnly](Connection& c) { return ids(c, liveOnly); });
}

// DISTINCT does not change the answer of NOT IN. A NULL among the logged item ids would: the
// comparison then becomes unknown for each unlogged id and the list comes back empty, so the query
// relies on item_id being filled in the log.
QFuture<QStringList> ItemsTable::liveIdsWithoutOperations() const
{
    return database()->run([](Connection& c) {
        return firstColumn(c.query(QStringLiteral("SELECT id FROM items WHERE tombstone = 0 AND id NOT IN "
                                                  "(SELECT DISTINCT item_id FROM change_log)")));
    });
}

// COUNT without GROUP BY gives exactly one row even on an empty table, so reading the first row
// needs no check.
qint64 ItemsTable::countLive(Connection& c) const
{
    return c.query(QStringLiteral("SELECT COUNT(*) FROM items WHERE tombstone = 0")).at(0).at(0).toInt();
}

qint64 ItemsTable::countDeleted(Connection& c) const
{
    return c.query(QStringLiteral("SELECT COUNT(*) FROM items WHERE tombstone = 1")).at(0).at(0).toInt();
}

// An id without a row gives false, the same answer as a live item; a caller that must tell the two
// apart has to look the item up itself.
bool ItemsTable::isDeleted(Connection& c, const QString& id) const
{
    const auto tombstone = c.queryValue(QStringLiteral("SELECT tombstone FROM items WHERE id = ?"), {id});
    return tombstone && !tombstone->isNull() && tombstone->toInt() != 0;
}

// Adds up both groups in one pass over the table. Live items of 10 and 5 and a deleted one of 7
// give {15, 7}. The inner ELSE 0 keeps the other group out of each sum, and COALESCE covers an
// empty table, where SUM is NULL.
ItemSizes ItemsTable::sizes(Connection& c) const
{
    const ResultSet rows =
        c.query(QStringLiteral("SELECT COALESCE(SUM(CASE WHEN tombstone = 0 THEN size ELSE 0 END), 0), "
                               "COALESCE(SUM(CASE WHEN tombstone = 1 THEN size ELSE 0 END), 0) FROM items"));
    return ItemSizes{rows.at(0).at(0).toInt(), rows.at(0).at(1).toInt()};
}

// Types come in the order of their earliest live row, not by name or count: rows note, task, note
// give (note, 2), (task, 1). Deleting the first item of a type can therefore move that type down
// the list.
QList<std::pair<QString, qint64>> ItemsTable::liveTypeCounts(Connection& c) const
{
    QList<std::pair<QString, qint64>> out;
    for (const QueryRow& row : c.query(QStringLiteral(
             "SELECT type, COUNT(*) FROM items WHERE tombstone = 0 GROUP BY type ORDER BY MIN(rowid)"))) {
        out.append({row.at(0).toText(), row.at(1).toInt()});
    }
    return out;
}

// One entry per live item in no promised order; equal times are kept, so the list's length is the
// number of live items.
QList<qint64> ItemsTable::liveModifiedTimes(Connection& c) const
{
    QList<qint64> out;
    for (const QueryRow& row :
         c.query(QStringLiteral("SELECT last_modified FROM items WHERE tombstone = 0"))) {
        out.append(row.at(0).toInt());
    }
    return out;
}

qint64 LinksTable::count(Connection& c) const
{
    return c.query(QStringLiteral("SELECT COUNT(*) FROM links")).at(0).at(0).toInt();
}

// SUM over no rows is NULL, which COALESCE turns into 0.
qint64 LinksTable::totalSize(Connection& c) const
{
    return c.query(QStringLiteral("SELECT COALESCE(SUM(size), 0) FROM links")).at(0).at(0).toInt();
}

// An item can stand at either end of a link, so the id is bound once for each column.
int LinksTable::removeOfItem(Connection& c, const QString& itemId) const
{
    return remove(c, QStringLiteral("from_id = ? OR to_id = ?"), {itemId, itemId});
}

// Looks at whether the item row exists, not at its tombstone: links of a deleted item stay as long
// as its row is kept.
int LinksTable::purgeDangling(Connection& c) const
{
    return remove(
        c, QStringLiteral("from_id NOT IN (SELECT id FROM items) OR to_id NOT IN (SELECT id FROM items)"));
}

// ---------------------------------------------------------------- search, notes, tasks

bool SearchMatch::operator<(const SearchMatch& o) const
{
    return std::tie(itemId, fieldKey) < std::tie(o.itemId, o.fieldKey);
}

// SQL never finds NULL equal to anything, so a missing field key needs its own IS NULL condition;
// binding it to the second statement would remove nothing.
int SearchIndexTable::clearField(Connection& c, const QString& itemId,
                                 const Nullable<QString>& fieldKey) const
{
    if (!fieldKey) {
        return remove(c, QStringLiteral("item_id = ? AND field_key IS NULL"), {itemId});
    }
    return remove(c, QStringLiteral("item_id = ? AND field_key = ?"), {itemId, *fieldKey});
}

// Adds one row per hash and removes nothing, so when a field is indexed again its old rows must
// first go through clearField, or tokens that are no longer in the text would still be found.
void SearchIndexTable::insertTokens(Connection& c, const QString& itemId, const Nullable<QString>& fieldKey,
                                    const QStringList& tokenHashes) const
{
    // Groups the inserts into one commit instead of one per token, and an exception part way rolls
    // back the tokens already added. Inside a caller's transaction this is a savepoint, so the
    // caller still decides about the final commit.
    Transaction batch(c);
    StatementHandle stmt = c.prepare(QStringLiteral(
        "INSERT INTO \"search_index\" (\"token_hash\", \"item_id\", \"field_key\", \"weight\") "
        "VALUES (?, ?, ?, ?)"));
    for (const QString& hash : tokenHashes) {
        stmt->run({hash, itemId, fieldKey, 1});
    }
    batch.commit();
}

// Finds the fields that contain every given token by intersecting the matches token by token. If
// the first hash is in (n1, title) and (n2, body), and the second in (n2, body) and (n2, title),
// only (n2, body) is left; tokens spread over two fields of one item do not match. An empty token
// list gives an empty result.
QList<SearchMatch> SearchIndexTable::search(Connection& c, const QStringList& tokenHashes) const
{
    QList<SearchMatch> result;
    for (qsizetype i = 0; i < tokenHashes.size(); ++i) {
        QList<SearchMatch> matches;
        for (const QueryRow& r :
             c.query(QStringLiteral("SELECT DISTINCT item_id, field_key FROM search_index WHERE ") +
                         searchTokenIn(1),
                     {tokenHashes[i]})) {
            const SqlValue key = r.at(1);
            // A NULL field key stays an absent value and is not turned into text, so it takes part
            // in the comparison between tokens as its own case.
            matches.append({r.at(0).toText(), key.isNull() ? Nullable<QString>() : key.toText()});
        }
        // The first token has to fill the result, since intersecting with the initially empty list
        // would leave nothing.
        if (i == 0) {
            result = matches;
        } else {
            // Later tokens can only remove entries, so the order from the first token's query is
            // kept.
            result.removeIf([&](const SearchMatch& m) { return !matches.contains(m); });
        }
        // Once nothing is left no later token can add a match, so the remaining queries are
        // skipped.
        if (result.isEmpty()) {
            break;
        }
    }
    return result;
}

int NoteIndicesTable::removeOfItem(Connection& c, const QString& itemId) const
{
    return remove(c, QStringLiteral("item_id = ?"), {itemId});
}

// Only rows whose item row is gone are removed; a deleted item that still has its row keeps its
// note entries.
int NoteIndicesTable::purgeOrphans(Connection& c) const
{
    return remove(c, QStringLiteral("item_id NOT IN (SELECT id FROM items)"));
}

// The range includes from and excludes below: with 100 and 200, a task due at 100 is returned and
// one due at 200 is not, so neighbouring ranges never report a task twice. Completed tasks are
// returned as well and carry their flag and status for the caller to filter. The id as second sort
// key fixes the order of tasks due at the same time.
QList<DueTask> TaskIndicesTable::dueBetween(Connection& c, qint64 from, qint64 below) const
{
    const ResultSet rows =
        c.query(QStringLiteral("SELECT t.item_id, i.type, t.field_key, t.due_date, t.is_completed, t.status "
                               "FROM task_indices t JOIN items i ON i.id = t.item_id "
                               "WHERE i.tombstone = 0 AND t.due_date IS NOT NULL AND t.due_date >= ? AND "
                               "t.due_date < ? ORDER BY t.due_date, t.id"),
                {from, below});
    QList<DueTask> out;
    out.reserve(qsizetype(rows.size()));
    for (const QueryRow& r : rows) {
        DueTask task;
        task.itemId = r.at(0).toText();
        task.itemType = r.at(1).toText();
        // A NULL column leaves the field at its default rather than storing a converted text, so
        // an absent key stays distinct from an empty one.
        if (!r.at(2).isNull()) {
            task.fieldKey = r.at(2).toText();
        }
        task.dueDate = r.at(3).toInt();
        task.isCompleted = r.at(4).toBool();
        if (!r.at(5).isNull()) {
            task.status = r.at(5).toText();
        }
        out.append(task);
    }
    return out;
}

// Keeps the item's rows whose field key is NULL or empty and removes those that name a field.
int TaskIndicesTable::removeEmbedded(Connection& c, const QString& itemId) const
{
    return remove(c, QStringLiteral("item_id = ? AND field_key IS NOT NULL AND field_key <> ''"), {itemId});
}

// The same id is tried as a task's own item and as the list it belongs to, so removing a list also
// removes the index rows of tasks held by other items.
int TaskIndicesTable::removeOfItemOrList(Connection& c, const QString& itemId) const
{
    return remove(c, QStringLiteral("item_id = ? OR list_id = ?"), {itemId, itemId});
}

int TaskIndicesTable::purgeOrphans(Connection& c) const
{
    return remove(c, QStringLiteral("item_id NOT IN (SELECT id FROM items)"));
}

// ---------------------------------------------------------------- change log

std::optional<ChangeLogData> ChangeLogTable::newestOf(Connection& c, const QString& deviceId) const
{
    return selectOne(c, QStringLiteral("device_id = ?"), {deviceId}, QStringLiteral("sequence DESC"));
}

// Ascending sequence lets a caller go through the device's operations in the order they were
// numbered.
QList<ChangeLogData> ChangeLogTable::operationsOf(Connection& c, const QString& deviceId) const
{
    return select(c, QStringLiteral("device_id = ?"), {deviceId}, QStringLiteral("sequence"));
}

QFuture<std::optional<qint64>> ChangeLogTable::highestSequenceOf(const QString& deviceId) const
{
    return database()->run([deviceId](Connection& c) {
        const ResultSet rows =
            c.query(QStringLiteral("SELECT MAX(sequence) FROM change_log WHERE device_id = ?"), {deviceId});
        // MAX without GROUP BY gives one row even when the device has no operations, with NULL in
        // it. The NULL check is therefore what detects the empty case.
        return rows.empty() || rows.front().at(0).isNull()
                   ? std::optional<qint64>()
                   : std::optional<qint64>(rows.front().at(0).toInt());
    });
}

// Gives, per device, the lowest sequence of a file operation whose payload is missing. A device
// lacking payloads at 4 and 7 maps to 4; a device without such rows is not in the map at all. The
// payload counts as missing when it is NULL or the JSON text null, and the CAST is needed because
// SQLite never finds a blob equal to a text literal.
QMap<QString, qint64> ChangeLogTable::fileOperationHoles(Connection& c) const
{
    QMap<QString, qint64> holes;
    for (const QueryRow& r : c.query(
             QStringLiteral("SELECT device_id, MIN(sequence) AS seq FROM change_log WHERE op_type IN "
                            "('file_upsert', 'file_delete') "
                            "AND (payload IS NULL OR CAST(payload AS TEXT) = 'null') GROUP BY device_id"))) {
        holes.insert(r.at(0).toText(), r.at(1).toInt());
    }
    return holes;
}

// The three tables are emptied in one transaction because the vectors state what the log holds:
// entries that outlived the log would claim sequences that are no longer there.
void ChangeLogTable::clearAll(Connection& c) const
{
    emptyTables(c, {QStringLiteral("change_log"), QStringLiteral("version_vectors"),
                    QStringLiteral("peer_knowledge")});
}

// ---------------------------------------------------------------- settings

std::optional<QString> AppSettingsTable::read(Connection& c, const QString& key) const
{
    const auto v = c.queryValue(
        QStringLiteral("SELECT \"value\" FROM \"app_settings\" WHERE \"key\" = ? LIMIT 1"), {key});
    return v ? std::optional<QString>(v->toText()) : std::nullopt;
}

void AppSettingsTable::save(Connection& c, const QString& key, const QString& value) const
{
    insertOnConflictUpdate(c, AppSettingsCompanion::insert(key, value));
}

void AppSettingsTable::deleteKey(Connection& c, const QString& key) const
{
    remove(c, QStringLiteral("\"key\" = ?"), {key});
}

// The pattern is bound but still read as a pattern: an underscore in a key prefix matches any
// single character, and SQLite's LIKE by default ignores the case of ASCII letters. Callers that
// need an exact prefix must check the returned keys.
QList<AppSetting> AppSettingsTable::readMatching(Connection& c, const QString& likePattern) const
{
    QList<AppSetting> settings;
    for (const auto& row :
         c.query(QStringLiteral("SELECT key, value FROM app_settings WHERE key LIKE ?"), {likePattern})) {
        settings.append({row.at(0).toText(), row.at(1).toText()});
    }
    return settings;
}

// The job runs after this call has returned, so the key is captured by value; the reference
// parameter may be gone by then. The queued save and deleteKey do the same.
QFuture<std::optional<QString>> AppSettingsTable::read(const QString& key) const
{
    return database()->run([this, key](Connection& c) { return read(c, key); });
}

QFuture<void> AppSettingsTable::save(const QString& key, const QString& value) const
{
    return database()->run([this, key, value](Connection& c) { save(c, key, value); });
}

QFuture<void> AppSettingsTable::deleteKey(const QString& key) const
{
    return database()->run([this, key](Connection& c) { deleteKey(c, key); });
}

// ---------------------------------------------------------------- devices and sync bookkeeping

qint64 AllowedDevicesTable::countActive(Connection& c) const
{
    const auto rows =
        c.query(QStringLiteral("SELECT COUNT(*) AS n FROM allowed_devices WHERE is_active = 1"));
    return rows.empty() ? 0 : rows.front().at(0).toInt();
}

// Retired ids are left out in both modes; activeOnly only adds a further condition. Sorting by
// device_id after the pairing time gives devices paired at the same moment a fixed order.
QList<AllowedDevice> AllowedDevicesTable::devices(Connection& c, bool activeOnly) const
{
    return select(c,
                  QStringLiteral("device_id NOT IN (SELECT retired_id FROM retired_devices)") +
                      (activeOnly ? QStringLiteral(" AND is_active = 1") : QString()),
                  {}, QStringLiteral("paired_at, device_id"));
}

// The change log, the version vectors and the retired devices are not touched, so the vault's own
// history survives the loss of its pairings.
void AllowedDevicesTable::clearAllPairedData(Connection& c) const
{
    emptyTables(c, {QStringLiteral("sync_metadata"), QStringLiteral("allowed_devices"),
                    QStringLiteral("peer_knowledge")});
}

// Forgets the inactive devices except the one to keep and gives back their ids. Retired devices
// are skipped, so their rows stay. The list is read and the rows are deleted in one transaction,
// so the returned ids are exactly the ones forgotten, and a failure part way leaves them all in
// place.
QStringList AllowedDevicesTable::forgetPeerUnpairs(Connection& c, const QString& keepDeviceId) const
{
    Transaction transaction(c);
    const QStringList gone = firstColumn(
        c.query(QStringLiteral("SELECT device_id FROM allowed_devices WHERE is_active = 0 AND device_id <> ? "
                               "AND device_id NOT IN (SELECT retired_id FROM retired_devices)"),
                {keepDeviceId}));
    // The ids were read completely before the first delete, so the loop does not change a table
    // that a query is still walking through.
    for (const QString& id : gone) {
        forgetDevice(c, id);
    }
    transaction.commit();
    return gone;
}

// Opens no transaction of its own: forgetPeerUnpairs supplies one, and another caller needs its
// own if the three deletes must succeed or fail together.
void AllowedDevicesTable::forgetDevice(Connection& c, const QString& deviceId) const
{
    c.execute(QStringLiteral("DELETE FROM allowed_devices WHERE device_id = ?"), {deviceId});
    c.execute(QStringLiteral("DELETE FROM sync_metadata WHERE device_id = ?"), {deviceId});
    c.execute(QStringLiteral("DELETE FROM peer_knowledge WHERE peer_device_id = ?"), {deviceId});
}

// Unlike forgetDevice, this leaves the device's peer_knowledge row, so what is known about its
// vector is kept.
void AllowedDevicesTable::removeWithSyncState(Connection& c, const QString& deviceId) const
{
    c.execute(QStringLiteral("DELETE FROM allowed_devices WHERE device_id = ?"), {deviceId});
    c.execute(QStringLiteral("DELETE FROM sync_metadata WHERE device_id = ?"), {deviceId});
}

// Inactive devices are included. An id equal to exceptDeviceId is left out, so a device can look
// for others using its own key.
QStringList AllowedDevicesTable::idsWithKey(Connection& c, const QString& publicKey,
                                            const QString& exceptDeviceId) const
{
    return firstColumn(c.query(
        QStringLiteral("SELECT device_id FROM allowed_devices WHERE public_key = ? AND device_id <> ?"),
        {publicKey, exceptDeviceId}));
}

// Puts the pairing back as active whatever the given record says: is_active is written as 1, and
// last_sync_at and deactivated_at as NULL, in the insert and in the conflict branch alike. A
// column added to one of the two branches must be added to the other, or a new and an existing row
// would end up different. The bound values follow the order of the question marks.
void AllowedDevicesTable::restorePairing(Connection& c, const AllowedDevice& device) const
{
    c.execute(
        QStringLiteral("INSERT INTO allowed_devices (device_id, device_name, public_key, paired_at, "
                       "last_sync_at, auto_sync, is_active, user_email, attestation, deactivated_at) "
                       "VALUES (?,?,?,?,NULL,?,1,?,?,NULL) ON CONFLICT(device_id) DO UPDATE SET "
                       "device_name = excluded.device_name, public_key = excluded.public_key, "
                       "paired_at = excluded.paired_at, last_sync_at = NULL, auto_sync = excluded.auto_sync, "
                       "is_active = 1, user_email = excluded.user_email, "
                       "attestation = excluded.attestation, deactivated_at = NULL"),
        {device.deviceId, device.deviceName, device.publicKey, device.pairedAt, device.autoSync,
         device.userEmail ? SqlValue(*device.userEmail) : SqlValue(),
         device.attestation ? SqlValue(*device.attestation) : SqlValue()});
}

// Keeps the time of the first switch-off. An active device switched off at 500 stores 500, and a
// second call at 900 leaves it. If an active row still carries an older time, the new one replaces
// it. SQLite evaluates the CASE on the row as it was before the update, so setting is_active in
// the same statement does not disturb the test.
void AllowedDevicesTable::switchOff(Connection& c, const QString& deviceId, qint64 at) const
{
    c.execute(QStringLiteral("UPDATE allowed_devices SET deactivated_at = CASE WHEN is_active = 1 OR "
                             "deactivated_at IS NULL THEN ? ELSE deactivated_at END, is_active = 0 "
                             "WHERE device_id = ?"),
              {at, deviceId});
}

// Rows of one key stand together with the latest pairing first. If A paired at 10 and B at 20
// share key K, the result is (B, K), (A, K), so a caller can take the first entry of each key as
// the newest. Inactive devices are left out both of the count and of the result.
QList<std::pair<QString, QString>> AllowedDevicesTable::activeKeyDuplicates(Connection& c) const
{
    QList<std::pair<QString, QString>> out;
    for (const QueryRow& r :
         c.query(QStringLiteral("SELECT device_id, public_key FROM allowed_devices WHERE is_active = 1 AND "
                                "public_key IN (SELECT public_key FROM allowed_devices WHERE is_active = 1 "
                                "GROUP BY public_key HAVING COUNT(*) > 1) "
                                "ORDER BY public_key, paired_at DESC, device_id DESC"))) {
        out.append({r.at(0).toText(), r.at(1).toText()});
    }
    return out;
}

// On an existing row only the columns set in the holder are written and the others keep their
// values. The status goes back to idle, so the device also drops out of syncingDeviceIds.
void SyncMetadataTable::recordExchange(Connection& c, const QString& deviceId, qint64 at) const
{
    SyncMetadataCompanion row = SyncMetadataCompanion::insert(deviceId, at);
    row.status = QStringLiteral("idle");
    insertOnConflictUpdate(c, row);
}

int SyncMetadataTable::removeOf(Connection& c, const QString& deviceId) const
{
    return c.execute(QStringLiteral("DELETE FROM sync_metadata WHERE device_id = ?"), {deviceId});
}

QFuture<QStringList> SyncMetadataTable::syncingDeviceIds() const
{
    return database()->run([](Connection& c) {
        return firstColumn(
            c.query(QStringLiteral("SELECT device_id FROM sync_metadata WHERE status = 'syncing'")));
    });
}

// Only changes an existing row; unlike recordExchange it creates none, and gives 0 for a device
// without one.
QFuture<int> SyncMetadataTable::markIdle(const QString& deviceId) const
{
    return database()->run([deviceId](Connection& c) {
        return c.execute(QStringLiteral("UPDATE sync_metadata SET status = 'idle' WHERE device_id = ?"),
                         {deviceId});
    });
}

QMap<QString, qint64> VersionVectorsTable::localVector(Connection& c) const
{
    QMap<QString, qint64> out;
    for (const VersionVector& v : select(c)) {
        out.insert(v.deviceId, v.lastSequenceSeen);
    }
    return out;
}

// Gives 0 when there is no entry. Sequences start at 1, so 0 reads as nothing seen yet.
qint64 VersionVectorsTable::entry(Connection& c, const QString& deviceId) const
{
    const auto v = c.queryValue(
        QStringLiteral("SELECT last_sequence_seen FROM version_vectors WHERE device_id = ?"), {deviceId});
    return v ? v->toInt() : 0;
}

// Writes the number as given and takes no maximum with the stored one. recomputeContiguous needs
// this, because it may have to lower an entry.
void VersionVectorsTable::setEntry(Connection& c, const QString& deviceId, qint64 sequence) const
{
    VersionVectorsCompanion row = VersionVectorsCompanion::insert(deviceId);
    row.lastSequenceSeen = sequence;
    insertOnConflictUpdate(c, row);
}

// Stores and returns the end of the unbroken run of the origin's sequences. With 5 stored and 1 to
// 7 and 9 in the log, the check finds all five, reading starts above 5, takes 6 and 7 and stops at
// 9, so the entry becomes 7. When 8 arrives later, the next call moves it to 9.
qint64 VersionVectorsTable::recomputeContiguous(Connection& c, const QString& origin) const
{
    // The run starts at the origin's first number, 1: rows held only above a gap (an origin that
    // went back to a backup sends its later operations before the ones it lost come back) leave
    // the entry below the gap, so the missing numbers are asked for. The stored end is where the
    // last count left the run; when every sequence from 1 up to it is still there, only the rows
    // above it need reading (a long sync otherwise reads the whole stream again for every batch).
    qint64 from = 0;
    const auto stored = c.queryValue(
        QStringLiteral("SELECT last_sequence_seen FROM version_vectors WHERE device_id = ?"), {origin});
    if (stored && !stored->isNull() && stored->toInt() > 0) {
        const qint64 end = stored->toInt();
        // The distinct sequences from 1 to end can number end only if none is missing. With 5
        // stored but just 1, 2, 4 and 5 present the count is 4, so the run is read again from the
        // start and the entry falls back to 2.
        const auto present = c.queryValue(QStringLiteral("SELECT COUNT(DISTINCT sequence) FROM change_log "
                                                         "WHERE device_id = ? AND sequence BETWEEN 1 AND ?"),
                                          {origin, end});
        if (present && present->toInt() == end) {
            from = end;
        }
    }
    qint64 reached = from;
    for (const QueryRow& r : c.query(
             QStringLiteral("SELECT DISTINCT sequence FROM change_log WHERE device_id = ? AND sequence > ? "
                            "ORDER BY sequence ASC"),
             {origin, from})) {
        const qint64 s = r.at(0).toInt();
        // The rows come in ascending order, so the first one that skips a number ends the run and
        // nothing after it can extend it.
        if (s > reached + 1) {
            break;
        }
        reached = std::max(reached, s);
    }
    // Written even when the result is 0 or below the stored value, so an origin without log rows
    // also gets an entry and a lost operation lowers it.
    setEntry(c, origin, reached);
    return reached;
}

// Covers the origins that have rows in the log. An entry whose origin has none is left as it is,
// since the loop never reaches it.
void VersionVectorsTable::recomputeAll(Connection& c) const
{
    for (const QString& origin : firstColumn(
             c.query(QStringLiteral("SELECT DISTINCT device_id FROM change_log ORDER BY device_id")))) {
        recomputeContiguous(c, origin);
    }
}

// Without its row the device reads as 0 through entry(), the same as a device never seen.
QFuture<int> VersionVectorsTable::forget(const QString& deviceId) const
{
    return database()->run([deviceId](Connection& c) {
        return c.execute(QStringLiteral("DELETE FROM version_vectors WHERE device_id = ?"), {deviceId});
    });
}

int PeerKnowledgeTable::removeOf(Connection& c, const QString& peerDeviceId) const
{
    return c.execute(QStringLiteral("DELETE FROM peer_knowledge WHERE peer_device_id = ?"), {peerDeviceId});
}

std::optional<RetiredDevice> RetiredDevicesTable::find(Connection& c, const QString& retiredId)
{
    const ResultSet rows = c.query(
        QStringLiteral("SELECT confidence, superseded_by, reason FROM retired_devices WHERE retired_id = ?"),
        {retiredId});
    if (rows.empty()) {
        return std::nullopt;
    }
    RetiredDevice row;
    row.retiredId = retiredId;
    row.confidence = rows.front().at(0).toText();
    // The field is set only for a value that is not NULL, so a caller can tell a missing successor
    // from an empty text.
    if (!rows.front().at(1).isNull()) {
        row.supersededBy = rows.front().at(1).toText();
    }
    if (!rows.front().at(2).isNull()) {
        row.reason = rows.front().at(2).toText();
    }
    return row;
}

std::optional<QString> RetiredDevicesTable::confidenceOf(Connection& c, const QString& retiredId)
{
    const ResultSet rows =
        c.query(QStringLiteral("SELECT confidence FROM retired_devices WHERE retired_id = ?"), {retiredId});
    return rows.empty() ? std::nullopt : std::optional<QString>(rows.front().at(0).toText());
}

// Selects a constant because only the presence of a row matters, whatever its confidence or
// reason.
bool RetiredDevicesTable::isRetired(Connection& c, const QString& retiredId)
{
    return c.queryValue(QStringLiteral("SELECT 1 FROM retired_devices WHERE retired_id = ?"), {retiredId})
        .has_value();
}

// A second record for the same id replaces all the other columns. A record without supersededBy or
// reason writes NULL and so clears what was stored before.
void RetiredDevicesTable::upsert(Connection& c, const RetiredDevice& record)
{
    c.execute(QStringLiteral(
                  "INSERT INTO retired_devices (retired_id, superseded_by, retired_at, confidence, reason) "
                  "VALUES (?,?,?,?,?) ON CONFLICT(retired_id) DO UPDATE SET "
                  "superseded_by = excluded.superseded_by, retired_at = excluded.retired_at, "
                  "confidence = excluded.confidence, reason = excluded.reason"),
              {record.retiredId, record.supersededBy ? SqlValue(*record.supersededBy) : SqlValue(),
               record.retiredAt, record.confidence, record.reason ? SqlValue(*record.reason) : SqlValue()});
}

// True only when a row was really removed, so unretiring an unknown id gives false.
bool RetiredDevicesTable::unretire(Connection& c, const QString& retiredId)
{
    return c.execute(QStringLiteral("DELETE FROM retired_devices WHERE retired_id = ?"), {retiredId}) > 0;
}

QStringList RetiredDevicesTable::idsWithReason(Connection& c, const QString& reason)
{
    return firstColumn(
        c.query(QStringLiteral("SELECT retired_id FROM retired_devices WHERE reason = ?"), {reason}));
}

int RetiredDevicesTable::removeWithReason(Connection& c, const QString& reason)
{
    return c.execute(QStringLiteral("DELETE FROM retired_devices WHERE reason = ?"), {reason});
}

// A peer whose stored text is not a JSON object is still listed, with an empty vector, so the keys
// are the peers that have a row.
QMap<QString, QMap<QString, qint64>> PeerKnowledgeTable::allPeerVectors(Connection& c) const
{
    QMap<QString, QMap<QString, qint64>> out;
    for (const PeerKnowledgeData& row : select(c)) {
        out.insert(row.peerDeviceId, decodeVector(row.knownVectorJson));
    }
    return out;
}

// Reads an object of device ids and sequences: {"devA": 5} becomes devA to 5, while an array such
// as [1, 2] gives an empty map. An entry for which jsonInt64 finds no number is skipped on its own
// and the others are kept.
QMap<QString, qint64> PeerKnowledgeTable::decodeVector(const QString& text)
{
    QMap<QString, qint64> out;
    const auto json = parseJsonInput<nlohmann::json>(text.toUtf8());
    if (!json.is_object()) {
        return out;
    }
    for (const auto& [key, value] : json.items()) {
        if (const auto n = jsonInt64(value)) {
            out.insert(QString::fromStdString(key), *n);
        }
    }
    return out;
}

// ---------------------------------------------------------------- sharing

std::optional<SharingContact> SharingContactsTable::gatewayOf(Connection& c, const QString& userIdHash) const
{
    return selectOne(
        c, QStringLiteral("user_id_hash = ? AND is_active = 1 AND is_gateway = 1 AND public_key <> ''"),
        {userIdHash}, QStringLiteral("last_seen_at DESC"));
}

// A user with several active contacts appears once, and contacts lacking a key or a user hash are
// left out.
QFuture<QStringList> SharingContactsTable::bridgeUserHashes() const
{
    return database()->run([](Connection& c) {
        return firstColumn(c.query(
            QStringLiteral("SELECT DISTINCT user_id_hash FROM sharing_contacts WHERE is_active = 1 AND "
                           "public_key <> '' AND user_id_hash <> '' ORDER BY user_id_hash")));
    });
}

QFuture<int> SharingContactsTable::setVaultTitle(const QString& contactId,
                                                 const Nullable<QString>& title) const
{
    return database()->run([contactId, title](Connection& c) {
        return c.execute(QStringLiteral("UPDATE sharing_contacts SET vault_title = ? WHERE contact_id = ?"),
                         {title ? SqlValue(*title) : SqlValue(), contactId});
    });
}

// Lists items held solely through received read-only shares. The rows are filtered before they are
// grouped, so a revoked or expired share has no say. For the rest, each share that is the vault's
// own or allows more than reading counts 1, and the item stays only if the sum is 0: one read
// share and one write share give 1, and the item is dropped.
QStringList SharedItemsTable::readOnlyReceivedItemIds(Connection& c, qint64 nowMs,
                                                      const QString& itemId) const
{
    QString sql = QStringLiteral("SELECT item_id FROM shared_items "
                                 "WHERE is_revoked = 0 AND (expires_at IS NULL OR expires_at > ?)");
    SqlArgs args{nowMs};
    // An empty item id means all items. The condition is added behind the expiry test, so its
    // value must also follow nowMs in the arguments.
    if (!itemId.isEmpty()) {
        sql += QStringLiteral(" AND item_id = ?");
        args.push_back(itemId);
    }
    sql += QStringLiteral(" GROUP BY item_id HAVING SUM(CASE WHEN owner_contact_id IS NULL "
                          "OR access_level <> 'read' THEN 1 ELSE 0 END) = 0");
    return firstColumn(c.query(sql, args));
}

namespace {

// The id as second key makes the order fixed for rows with the same time; the share order below
// works the same way.
const QString kContactOrder = QStringLiteral("paired_at, contact_id");
const QString kShareOrder = QStringLiteral("shared_at, share_id");
// The direction of a share lies in which contact column is NULL: no owner contact means this vault
// gave the share, no recipient contact means it was received.
const QString kOwnShare = QStringLiteral("owner_contact_id IS NULL");

// `(?, ?, ?)` for n bound values; `(NULL)`, which matches nothing, for none (an empty IN () is
// not SQL).
QString inList(qsizetype n)
{
    if (n == 0) {
        return QStringLiteral("(NULL)");
    }
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i) {
        marks << QStringLiteral("?");
    }
    return QLatin1Char('(') + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// Question marks are filled by position, so the calls must come in the order in which the matching
// inList texts stand in the SQL.
void appendAll(SqlArgs& args, const QStringList& values)
{
    for (const QString& v : values) {
        args.emplace_back(v);
    }
}

// Returns one of two fixed names, so the SQL joined together in withParty and reassignParty holds
// no text from a caller.
QString partyColumn(SharedItemsTable::Party party)
{
    return party == SharedItemsTable::Party::recipient ? QStringLiteral("recipient_contact_id")
                                                       : QStringLiteral("owner_contact_id");
}

} // namespace

std::optional<SharingContact> SharingContactsTable::contact(Connection& c, const QString& contactId) const
{
    return selectOne(c, QStringLiteral("contact_id = ?"), {contactId});
}

QList<SharingContact> SharingContactsTable::active(Connection& c) const
{
    return select(c, QStringLiteral("is_active = 1"), {}, kContactOrder);
}

QList<SharingContact> SharingContactsTable::activeOfUser(Connection& c, const QString& userIdHash) const
{
    return select(c, QStringLiteral("is_active = 1 AND user_id_hash = ?"), {userIdHash}, kContactOrder);
}

QList<SharingContact> SharingContactsTable::otherActiveOfUser(Connection& c, const QString& userIdHash,
                                                              const QString& exceptContactId) const
{
    return select(c, QStringLiteral("is_active = 1 AND user_id_hash = ? AND contact_id <> ?"),
                  {userIdHash, exceptContactId}, kContactOrder);
}

// Inactive contacts are included, unlike in the lists around it.
QList<SharingContact> SharingContactsTable::keyless(Connection& c) const
{
    return select(c, QStringLiteral("public_key = ''"), {}, kContactOrder);
}

QList<SharingContact> SharingContactsTable::activeWithKey(Connection& c) const
{
    return select(c, QStringLiteral("is_active = 1 AND public_key <> ''"), {}, kContactOrder);
}

QList<SharingContact> SharingContactsTable::activeGatewaysWithKey(Connection& c) const
{
    return select(c, QStringLiteral("is_active = 1 AND is_gateway = 1 AND public_key <> ''"), {},
                  kContactOrder);
}

// The excluded row is the one that could not be inserted, so an existing contact takes all its new
// values from there while its row stays in place. A REPLACE would delete the old row first and
// give the contact a new rowid. A new column has to be added to the column list, the question
// marks, the conflict branch and the bound values, the last in column order.
void SharingContactsTable::save(Connection& c, const SharingContact& contact) const
{
    // An upsert rather than a replace: the holder of the connection is the change applier's to set.
    c.execute(
        QStringLiteral("INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
                       "contact_email, paired_at, last_seen_at, is_active, auto_sync, is_gateway, "
                       "gateway_device_id, vault_title) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(contact_id) DO UPDATE SET contact_name = excluded.contact_name, "
                       "public_key = excluded.public_key, user_id_hash = excluded.user_id_hash, "
                       "contact_email = excluded.contact_email, paired_at = excluded.paired_at, "
                       "last_seen_at = excluded.last_seen_at, is_active = excluded.is_active, "
                       "auto_sync = excluded.auto_sync, is_gateway = excluded.is_gateway, "
                       "gateway_device_id = excluded.gateway_device_id, vault_title = excluded.vault_title"),
        {contact.contactId, contact.contactName, contact.publicKey, contact.userIdHash, contact.contactEmail,
         contact.pairedAt, contact.lastSeenAt, contact.isActive, contact.autoSync, contact.isGateway,
         contact.gatewayDeviceId, contact.vaultTitle});
}

// The flag and the device id are written in one statement so that they cannot disagree; an absent
// device id clears the stored one.
int SharingContactsTable::setGateway(Connection& c, const QString& contactId,
                                     const Nullable<QString>& gatewayDeviceId, bool isGateway) const
{
    return c.execute(
        QStringLiteral(
            "UPDATE sharing_contacts SET is_gateway = ?, gateway_device_id = ? WHERE contact_id = ?"),
        {isGateway, gatewayDeviceId, contactId});
}

int SharingContactsTable::setAutoSync(Connection& c, const QString& contactId, bool enabled) const
{
    return c.execute(QStringLiteral("UPDATE sharing_contacts SET auto_sync = ? WHERE contact_id = ?"),
                     {enabled, contactId});
}

int SharingContactsTable::setLastSeen(Connection& c, const QString& contactId, qint64 time) const
{
    return c.execute(QStringLiteral("UPDATE sharing_contacts SET last_seen_at = ? WHERE contact_id = ?"),
                     {time, contactId});
}

// Keeps the row and only switches it off. The contact's shares are not touched, so a caller that
// wants them gone has to remove them as well.
int SharingContactsTable::deactivate(Connection& c, const QString& contactId) const
{
    return c.execute(QStringLiteral("UPDATE sharing_contacts SET is_active = 0 WHERE contact_id = ?"),
                     {contactId});
}

// Removes a user's contacts without a key whether active or not, apart from the one to keep, which
// may itself have no key.
int SharingContactsTable::removeKeylessOfUser(Connection& c, const QString& userIdHash,
                                              const QString& keepContactId) const
{
    return c.execute(
        QStringLiteral(
            "DELETE FROM sharing_contacts WHERE user_id_hash = ? AND public_key = '' AND contact_id <> ?"),
        {userIdHash, keepContactId});
}

int SharingContactsTable::removeContacts(Connection& c, const QStringList& contactIds) const
{
    // Nothing to remove, so no statement is prepared. Otherwise each id takes one bound parameter,
    // and SQLite limits how many a statement may have.
    if (contactIds.isEmpty()) {
        return 0;
    }
    SqlArgs args;
    appendAll(args, contactIds);
    return c.execute(QStringLiteral("DELETE FROM sharing_contacts WHERE contact_id IN ") +
                         inList(contactIds.size()),
                     args);
}

std::optional<SharedItem> SharedItemsTable::share(Connection& c, const QString& shareId) const
{
    return selectOne(c, QStringLiteral("share_id = ?"), {shareId});
}

// Only the columns present in the holder are written. 0 means that the share does not exist or
// that the holder was empty.
int SharedItemsTable::change(Connection& c, const QString& shareId, const SharedItemsCompanion& changes) const
{
    return update(c, changes, QStringLiteral("share_id = ?"), {shareId});
}

int SharedItemsTable::removeShare(Connection& c, const QString& shareId) const
{
    return c.execute(QStringLiteral("DELETE FROM shared_items WHERE share_id = ?"), {shareId});
}

int SharedItemsTable::removeShares(Connection& c, const QStringList& shareIds) const
{
    if (shareIds.isEmpty()) {
        return 0;
    }
    SqlArgs args;
    appendAll(args, shareIds);
    return c.execute(QStringLiteral("DELETE FROM shared_items WHERE share_id IN ") + inList(shareIds.size()),
                     args);
}

QList<SharedItem> SharedItemsTable::all(Connection& c) const
{
    return select(c, QString(), {}, QStringLiteral("share_id"));
}

QList<SharedItem> SharedItemsTable::ofItem(Connection& c, const QString& itemId) const
{
    return select(c, QStringLiteral("item_id = ?"), {itemId}, kShareOrder);
}

QList<SharedItem> SharedItemsTable::received(Connection& c) const
{
    return select(c, QStringLiteral("recipient_contact_id IS NULL"));
}

QList<SharedItem> SharedItemsTable::own(Connection& c) const
{
    return select(c, kOwnShare);
}

// Covers shares in both directions. A share without an expiry never runs out, and one that expires
// exactly at nowMs is no longer live.
QList<SharedItem> SharedItemsTable::live(Connection& c, qint64 nowMs) const
{
    return select(c, QStringLiteral("is_revoked = 0 AND (expires_at IS NULL OR expires_at > ?)"), {nowMs},
                  kShareOrder);
}

QList<SharedItem> SharedItemsTable::ownTo(Connection& c, const QString& recipientContactId) const
{
    return select(c, QStringLiteral("recipient_contact_id = ? AND owner_contact_id IS NULL"),
                  {recipientContactId});
}

QList<SharedItem> SharedItemsTable::receivedFrom(Connection& c, const QString& ownerContactId) const
{
    return select(c, QStringLiteral("owner_contact_id = ? AND recipient_contact_id IS NULL"),
                  {ownerContactId});
}

// Matches the contact or, when a user hash is known, any contact of that user, so shares stored
// under an earlier contact id of the same person are found too. The hash is bound twice: the first
// use switches the second condition off when it is empty, as it would otherwise match all rows
// with an empty owner hash.
QList<SharedItem> SharedItemsTable::receivedFromIdentity(Connection& c, const QString& ownerContactId,
                                                         const QString& ownerUserIdHash) const
{
    return select(c,
                  QStringLiteral("(owner_contact_id = ? OR (? <> '' AND owner_user_id_hash = ?)) "
                                 "AND recipient_contact_id IS NULL"),
                  {ownerContactId, ownerUserIdHash, ownerUserIdHash});
}

// Narrows receivedFromIdentity to shares that allow more than reading and are not revoked. The
// expiry is not tested here, unlike in live().
QList<SharedItem> SharedItemsTable::editableReceivedFromIdentity(Connection& c, const QString& ownerContactId,
                                                                 const QString& ownerUserIdHash) const
{
    return select(
        c,
        QStringLiteral("(owner_contact_id = ? OR (? <> '' AND owner_user_id_hash = ?)) "
                       "AND recipient_contact_id IS NULL AND access_level <> 'read' AND is_revoked = 0"),
        {ownerContactId, ownerUserIdHash, ownerUserIdHash});
}

// The mirror image for shares given out: the same hash guard applies to the recipient columns, and
// the revoked ones are left out.
QList<SharedItem> SharedItemsTable::activeOwnToIdentity(Connection& c, const QString& recipientContactId,
                                                        const QString& recipientUserIdHash) const
{
    return select(c,
                  QStringLiteral("(recipient_contact_id = ? OR (? <> '' AND recipient_user_id_hash = ?)) "
                                 "AND owner_contact_id IS NULL AND is_revoked = 0"),
                  {recipientContactId, recipientUserIdHash, recipientUserIdHash}, kShareOrder);
}

QList<SharedItem> SharedItemsTable::revokedOwnToUser(Connection& c, const QString& recipientUserIdHash) const
{
    return select(
        c, QStringLiteral("recipient_user_id_hash = ? AND owner_contact_id IS NULL AND is_revoked = 1"),
        {recipientUserIdHash});
}

QList<SharedItem> SharedItemsTable::revokedOwnToContact(Connection& c,
                                                        const QString& recipientContactId) const
{
    return select(c,
                  QStringLiteral("recipient_contact_id = ? AND owner_contact_id IS NULL AND is_revoked = 1"),
                  {recipientContactId});
}

// Revoked shares are included; the newest comes first and share_id settles equal times.
QList<SharedItem> SharedItemsTable::ownOfItemToUser(Connection& c, const QString& itemId,
                                                    const QString& recipientUserIdHash) const
{
    return select(c,
                  QStringLiteral("item_id = ? AND recipient_user_id_hash = ? AND owner_contact_id IS NULL"),
                  {itemId, recipientUserIdHash}, QStringLiteral("shared_at DESC, share_id"));
}

// With a user hash the contact id is not used at all, so a share made to another contact of the
// same user is found as well; only without a hash does the contact decide. The latest share is
// returned even if it is revoked, so callers must look at its state.
std::optional<SharedItem> SharedItemsTable::latestOwnOfItem(Connection& c, const QString& itemId,
                                                            const QString& recipientContactId,
                                                            const QString& recipientUserIdHash) const
{
    if (recipientUserIdHash.isEmpty()) {
        return selectOne(
            c, QStringLiteral("item_id = ? AND recipient_contact_id = ? AND owner_contact_id IS NULL"),
            {itemId, recipientContactId}, QStringLiteral("shared_at DESC"));
    }
    return selectOne(
        c, QStringLiteral("item_id = ? AND recipient_user_id_hash = ? AND owner_contact_id IS NULL"),
        {itemId, recipientUserIdHash}, QStringLiteral("shared_at DESC, share_id"));
}

// Uses the same test for a missing hash as fillMissingOwnerHash, so rows filled there no longer
// show up here.
QList<SharedItem> SharedItemsTable::receivedWithoutOwnerHash(Connection& c) const
{
    return select(c, QStringLiteral("owner_contact_id IS NOT NULL AND "
                                    "(owner_user_id_hash IS NULL OR owner_user_id_hash = '')"));
}

// A revoked or expired share still counts: the question is whether the item came from someone
// else, not whether access is open now.
bool SharedItemsTable::isReceivedItem(Connection& c, const QString& itemId) const
{
    return c
        .queryValue(
            QStringLiteral(
                "SELECT 1 FROM shared_items WHERE item_id = ? AND owner_contact_id IS NOT NULL LIMIT 1"),
            {itemId})
        .has_value();
}

// Leaves one received share per item and user. If keepShareId names none of them, all of them are
// removed.
int SharedItemsTable::removeOtherReceivedFromUser(Connection& c, const QString& itemId,
                                                  const QString& ownerUserIdHash,
                                                  const QString& keepShareId) const
{
    return c.execute(QStringLiteral("DELETE FROM shared_items WHERE item_id = ? AND owner_contact_id IS NOT "
                                    "NULL AND owner_user_id_hash = ? AND share_id <> ?"),
                     {itemId, ownerUserIdHash, keepShareId});
}

int SharedItemsTable::removeOtherReceivedFromContact(Connection& c, const QString& itemId,
                                                     const QString& ownerContactId,
                                                     const QString& keepShareId) const
{
    return c.execute(
        QStringLiteral(
            "DELETE FROM shared_items WHERE item_id = ? AND owner_contact_id = ? AND share_id <> ?"),
        {itemId, ownerContactId, keepShareId});
}

int SharedItemsTable::removeOtherOwnToUser(Connection& c, const QString& itemId,
                                           const QString& recipientUserIdHash,
                                           const QString& keepShareId) const
{
    return c.execute(
        QStringLiteral("DELETE FROM shared_items WHERE item_id = ? AND recipient_user_id_hash = ? "
                       "AND owner_contact_id IS NULL AND share_id <> ?"),
        {itemId, recipientUserIdHash, keepShareId});
}

// Sorted by rowid, so the shares come in the order they were stored.
QList<SharedItem> SharedItemsTable::withParty(Connection& c, Party party, const QString& contactId) const
{
    return select(c, partyColumn(party) + QStringLiteral(" = ?"), {contactId}, QStringLiteral("rowid"));
}

// Changes the contact id on one side only; the user hashes in the rows stay as they are. In the
// arguments the new id comes first, because SET stands before WHERE.
int SharedItemsTable::reassignParty(Connection& c, Party party, const QString& oldContactId,
                                    const QString& newContactId) const
{
    const QString column = partyColumn(party);
    return c.execute(QStringLiteral("UPDATE shared_items SET ") + column + QStringLiteral(" = ? WHERE ") +
                         column + QStringLiteral(" = ?"),
                     {newContactId, oldContactId});
}

// Gives the owner's hash to received shares that have none, and never overwrites an existing one.
// A row qualifies by contact id or, if an email is known, by the same email, which also reaches
// shares stored under another contact of that person.
int SharedItemsTable::fillMissingOwnerHash(Connection& c, const QString& ownerContactId,
                                           const Nullable<QString>& ownerEmail,
                                           const QString& ownerUserIdHash) const
{
    // Trimming serves only this test; the comparison uses the email as given. For a blank one the
    // bound flag is 0, which switches the email condition off and leaves the contact id alone to
    // decide.
    const bool byEmail = ownerEmail && !ownerEmail->trimmed().isEmpty();
    return c.execute(
        QStringLiteral(
            "UPDATE shared_items SET owner_user_id_hash = ? WHERE owner_contact_id IS NOT NULL AND "
            "(owner_user_id_hash IS NULL OR owner_user_id_hash = '') AND "
            "(owner_contact_id = ? OR (? AND owner_email = ?))"),
        {ownerUserIdHash, ownerContactId, qint64(byEmail ? 1 : 0),
         byEmail ? SqlValue(*ownerEmail) : SqlValue()});
}

int SharedItemsTable::removeReceivedFromUser(Connection& c, const QString& ownerUserIdHash) const
{
    return c.execute(QStringLiteral("DELETE FROM shared_items WHERE recipient_contact_id IS NULL AND "
                                    "owner_contact_id IS NOT NULL AND owner_user_id_hash = ?"),
                     {ownerUserIdHash});
}

// Two contacts and one hash give the lists (?, ?) and (?) with three arguments in that order. An
// empty list becomes (NULL) and matches nothing, so the other one decides alone, and with both
// empty no share is returned.
QList<SharedItem> SharedItemsTable::receivedFromPeople(Connection& c, const QStringList& contactIds,
                                                       const QStringList& userIdHashes) const
{
    SqlArgs args;
    appendAll(args, contactIds);
    appendAll(args, userIdHashes);
    return select(c,
                  QStringLiteral("recipient_contact_id IS NULL AND owner_contact_id IS NOT NULL AND "
                                 "(owner_contact_id IN ") +
                      inList(contactIds.size()) + QStringLiteral(" OR owner_user_id_hash IN ") +
                      inList(userIdHashes.size()) + QLatin1Char(')'),
                  args);
}

// Removes shares in both directions: those received from the people and those given to them. The
// received part is bracketed with its two NULL tests, while the recipient tests stand beside it as
// alternatives.
int SharedItemsTable::removeWithPeople(Connection& c, const QStringList& contactIds,
                                       const QStringList& userIdHashes) const
{
    const QString ids = inList(contactIds.size());
    const QString hashes = inList(userIdHashes.size());
    SqlArgs args;
    // The statement names ids, hashes, ids, hashes, so the values are added twice in that order.
    // One contact c1 and hashes h1 and h2 need six arguments: c1, h1, h2, c1, h1, h2.
    for (int i = 0; i < 2; ++i) {
        appendAll(args, contactIds);
        appendAll(args, userIdHashes);
    }
    return c.execute(QStringLiteral("DELETE FROM shared_items WHERE (recipient_contact_id IS NULL AND "
                                    "owner_contact_id IS NOT NULL AND (owner_contact_id IN ") +
                         ids + QStringLiteral(" OR owner_user_id_hash IN ") + hashes +
                         QStringLiteral(")) OR recipient_contact_id IN ") + ids +
                         QStringLiteral(" OR recipient_user_id_hash IN ") + hashes,
                     args);
}

// ---------------------------------------------------------------- files

std::optional<QString> VaultFilesTable::itemOfAvailableFile(Connection& c, const QString& fileId) const
{
    const auto item = c.queryValue(QStringLiteral("SELECT item_id FROM vault_files WHERE id = ? AND "
                                                  "tombstone = 0 AND blob_available = 1"),
                                   {fileId});
    return item ? std::optional<QString>(item->toText()) : std::nullopt;
}

qint64 VaultFilesTable::countLive(Connection& c, const QString& itemId) const
{
    return c
        .queryValue(
            QStringLiteral("SELECT COUNT(*) AS c FROM vault_files WHERE item_id = ? AND tombstone = 0"),
            {itemId})
        ->toInt();
}

// Gives the position after the highest one in use: positions 0, 1 and 4 lead to 5, gaps are not
// filled. MAX gives one row even for an item without files, so the result can be read directly,
// and its NULL means the first file gets 0. Deleted files are included in the maximum, so their
// positions are not handed out again.
qint64 VaultFilesTable::nextSortOrder(Connection& c, const QString& itemId) const
{
    const SqlValue max =
        *c.queryValue(QStringLiteral("SELECT MAX(sort_order) FROM vault_files WHERE item_id = ?"), {itemId});
    return max.isNull() ? 0 : max.toInt() + 1;
}

QStringList VaultFilesTable::orphanIds(Connection& c) const
{
    return firstColumn(
        c.query(QStringLiteral("SELECT id FROM vault_files WHERE item_id NOT IN (SELECT id FROM items)")));
}

// Files still waiting for their content, oldest first, so a small limit does not let new files
// push older ones back.
QList<VaultFile> VaultFilesTable::pendingIncoming(Connection& c, int limit) const
{
    return select(c, QStringLiteral("blob_available = 0 AND tombstone = 0"), {},
                  QStringLiteral("created_at ASC"), limit);
}

// Stores the state of a file's transfer from one peer. Rows from other peers go first, so a file
// is tracked for a single source. Both steps share a transaction, since a failure between them
// would otherwise lose the old progress without recording the new.
void FileTransfersTable::recordProgress(Connection& c, const QString& fileId, const QString& peerDeviceId,
                                        const QString& checksum, qint64 bytesReceived, qint64 totalBytes,
                                        qint64 now) const
{
    Transaction transaction(c);
    remove(c, QStringLiteral("file_id = ? AND peer_device_id <> ?"), {fileId, peerDeviceId});
    FileTransfersCompanion row =
        FileTransfersCompanion::insert(fileId, peerDeviceId, checksum, totalBytes, now);
    row.bytesReceived = bytesReceived;
    insertOnConflictUpdate(c, row);
    transaction.commit();
}

int VaultFilesTable::markBlobAvailable(Connection& c, const QString& fileId) const
{
    return c.execute(QStringLiteral("UPDATE vault_files SET blob_available = 1 WHERE id = ?"), {fileId});
}

// Deleted files and files without content are returned too, with their flags, so the caller must
// check both before using the blob.
std::optional<VaultFileBlob> VaultFilesTable::blobOf(Connection& c, const QString& fileId) const
{
    const ResultSet rows =
        c.query(QStringLiteral(
                    "SELECT checksum, cipher_size, blob_available, tombstone FROM vault_files WHERE id = ?"),
                {fileId});
    if (rows.empty()) {
        return std::nullopt;
    }
    const QueryRow& r = rows.front();
    return VaultFileBlob{r.at(0).toText(), r.at(1).toInt(), r.at(2).toBool(), r.at(3).toBool()};
}

// Progress counts only for the same content: a row with another checksum belongs to a different
// version of the file, whose bytes cannot be continued. Among the matching rows the most recently
// updated one is returned.
std::optional<FileTransfer> FileTransfersTable::resumable(Connection& c, const QString& fileId,
                                                          const QString& checksum) const
{
    for (const FileTransfer& t :
         select(c, QStringLiteral("file_id = ?"), {fileId}, QStringLiteral("updated_at DESC"))) {
        if (t.checksum == checksum) {
            return t;
        }
    }
    return std::nullopt;
}

int FileTransfersTable::discard(Connection& c, const QString& fileId) const
{
    return remove(c, QStringLiteral("file_id = ?"), {fileId});
}

// DISTINCT keeps a file from appearing twice, and the order by id makes repeated calls give the
// same sequence.
QStringList FileTransfersTable::filesFrom(Connection& c, const QString& peerDeviceId) const
{
    return firstColumn(
        c.query(QStringLiteral(
                    "SELECT DISTINCT file_id FROM file_transfers WHERE peer_device_id = ? ORDER BY file_id"),
                {peerDeviceId}));
}

} // namespace quorvan::db
