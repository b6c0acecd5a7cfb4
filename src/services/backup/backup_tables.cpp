/*
 * Turns database rows into the JSON texts of a backup and back again, driven by one table of
 * column descriptions. On the way out, readSnapshot walks that table inside a single transaction,
 * and serialize writes the text of a member while a callback counts its rows. On the way in,
 * parseMember finds the same description, checks the values and yields rows whose positions follow
 * the described columns. insertRows hands such rows to the database, and restoredChangeLog first
 * reworks the change-log ones. Column order is therefore shared by export, import and the numeric
 * row indexes used here.
 */
#include "services/backup/backup_tables.h"

#include "database/db/sqlite_connection.h"
#include "database/db/table_copy.h"
#include "database/db/tables.h"
#include "database/models/vault_item.h"
#include "foundation/crypto/base64.h"
#include "foundation/utils/json_input.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_format.h"
#include "store/files/secure_file_storage.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorvan::backup {

namespace {

using json = nlohmann::ordered_json;

// The JSON form of a column. Bytes travel as Base64 text, since JSON has no binary type; the other
// kinds use the matching native JSON type.
enum class Kind { Text, Int, Bool, Bytes };
// What readValue does when a key is absent or null: Required raises an error, Nullable yields a
// null value, Fallback yields the column's own default. Export does not look at it.
enum class Need { Required, Nullable, Fallback };

struct Column {
    const char* key;
    Kind kind;
    Need need = Need::Required;
    // Read only when need is Fallback. It fills in for a key that is absent from the backup.
    db::SqlValue fallback = {};
};

// Ties the JSON member name to its database table and lists the columns in the order in which they
// are selected, written, parsed and inserted.
struct MemberSpec {
    const char* member;
    const char* table;
    std::vector<Column> columns;
    // Rows whose key matches this LIKE pattern stay out of the member.
    const char* excludedKeys = nullptr;
};

// Column positions matter beyond this list: readSnapshot reads items at 1 and 6 and vault_files at
// 0, 9 and 14, and parseMember takes the attachment id from position 0. A column put in front of
// one of these shifts the index, so add new ones at the end or adapt those numbers.
const std::vector<MemberSpec>& specs()
{
    // Built on the first call and kept until the program ends, so the references that specOf hands
    // out stay valid.
    static const std::vector<MemberSpec> all{
        {"items.json",
         "items",
         {{"id", Kind::Text},
          {"type", Kind::Text},
          {"encrypted_name", Kind::Bytes, Need::Nullable},
          {"encrypted_blob", Kind::Bytes},
          {"version", Kind::Int},
          {"last_modified", Kind::Int},
          {"tombstone", Kind::Bool},
          {"size", Kind::Int, Need::Fallback, 0},
          {"content_modified_at", Kind::Int, Need::Nullable},
          // Who last changed the item: a restored row equals the other devices' rows of it.
          {"last_edited_by_device_id", Kind::Text, Need::Nullable},
          {"last_edited_by_label", Kind::Text, Need::Nullable}}},
        {"links.json",
         "links",
         {{"id", Kind::Text},
          {"from_id", Kind::Text},
          {"to_id", Kind::Text},
          {"role", Kind::Text},
          {"created_at", Kind::Int},
          {"size", Kind::Int, Need::Fallback, 0}}},
        {"app_settings.json",
         "app_settings",
         {{"key", Kind::Text}, {"value", Kind::Text}},
         kAutoBackupPattern},
        {"change_log.json",
         "change_log",
         {{"op_id", Kind::Text},
          {"item_id", Kind::Text},
          {"op_type", Kind::Text},
          {"payload", Kind::Bytes, Need::Nullable},
          {"timestamp", Kind::Int},
          {"device_id", Kind::Text},
          {"sequence", Kind::Int, Need::Fallback, 0}}},
        {"note_indices.json",
         "note_indices",
         {{"item_id", Kind::Text}, {"field_key", Kind::Text}, {"last_modified", Kind::Int}}},
        {"task_indices.json",
         "task_indices",
         {{"item_id", Kind::Text},
          {"is_completed", Kind::Bool, Need::Fallback, false},
          {"due_date", Kind::Int, Need::Nullable},
          {"reminder_time", Kind::Int, Need::Nullable},
          {"list_id", Kind::Text, Need::Nullable},
          {"last_modified", Kind::Int},
          {"field_key", Kind::Text, Need::Nullable},
          {"completed_at", Kind::Int, Need::Nullable},
          {"status", Kind::Text, Need::Nullable}}},
        {"vault_files.json",
         "vault_files",
         {{"id", Kind::Text},
          {"item_id", Kind::Text},
          {"encrypted_name", Kind::Bytes},
          {"encrypted_mime_type", Kind::Bytes},
          {"size_bytes", Kind::Int},
          {"cipher_size", Kind::Int},
          {"checksum", Kind::Text},
          {"dek_wrapped", Kind::Bytes},
          {"blob_format", Kind::Int, Need::Fallback, 1},
          {"has_thumbnail", Kind::Bool, Need::Fallback, false},
          {"blob_available", Kind::Bool, Need::Fallback, true},
          {"sort_order", Kind::Int, Need::Fallback, 0},
          {"created_at", Kind::Int},
          {"last_modified", Kind::Int},
          {"tombstone", Kind::Bool, Need::Fallback, false},
          {"last_edited_by_device_id", Kind::Text, Need::Nullable}}},
    };
    return all;
}

// Finds the description by exact, case-sensitive name. An unknown name raises an error, so callers
// need no null check.
const MemberSpec& specOf(const QString& member)
{
    for (const auto& spec : specs()) {
        if (member == QLatin1String(spec.member)) {
            return spec;
        }
    }
    throw BackupError(QStringLiteral("Unknown backup member: ") + member);
}

// Keeps the order of spec.columns, so value i of a selected row belongs to spec.columns[i].
QStringList columnNames(const MemberSpec& spec)
{
    QStringList names;
    for (const auto& c : spec.columns) {
        names << QLatin1String(c.key);
    }
    return names;
}

// A database null becomes JSON null whatever the kind, and readValue later treats that like an
// absent key.
json toJsonValue(const db::SqlValue& value, Kind kind)
{
    if (value.isNull()) {
        return nullptr;
    }
    switch (kind) {
    case Kind::Text:
        return value.toText().toStdString();
    case Kind::Int:
        return value.toInt();
    case Kind::Bool:
        return value.toBool();
    case Kind::Bytes:
        return base64::encode(value.toBytes()).toStdString();
    }
    return nullptr;
}

// Builds the array as text, one row at a time, so the JSON tree of a single row exists at any
// moment instead of one for the whole table. An empty table gives "[]". The callback gets the raw
// database row, not the JSON object.
QByteArray serialize(db::Connection& c, const MemberSpec& spec,
                     const std::function<void(const db::QueryRow&)>& seen)
{
    std::optional<db::CopyExclusion> exclude;
    // The exclusion filters on a column named "key", so excludedKeys fits only a table that has
    // one; app_settings is the one that uses it.
    if (spec.excludedKeys) {
        exclude = db::CopyExclusion{QStringLiteral("key"), QLatin1String(spec.excludedKeys)};
    }
    const db::ResultSet rows = db::copyRowsOut(c, QLatin1String(spec.table), columnNames(spec), exclude);
    std::string out = "[";
    bool first = true;
    for (const auto& row : rows) {
        // The ordered JSON type keeps keys in insertion order, so the text lists them in column
        // order.
        json object = json::object();
        for (size_t i = 0; i < spec.columns.size(); ++i) {
            object[spec.columns[i].key] = toJsonValue(row.at(int(i)), spec.columns[i].kind);
        }
        if (!first) {
            out += ',';
        }
        first = false;
        out += object.dump();
        // An empty std::function would throw when called, and most members come without a
        // callback.
        if (seen) {
            seen(row);
        }
    }
    out += ']';
    return QByteArray::fromStdString(out);
}

// Marked noreturn so that readValue can call it in a branch without a return behind it. The
// message names the member and the key but leaves out the value.
[[noreturn]] void badRow(const QString& member, const char* key, const char* problem)
{
    throw BackupError(QStringLiteral("Backup member ") + member + QStringLiteral(": \"") +
                      QLatin1String(key) + QStringLiteral("\" ") + QLatin1String(problem));
}

// Checks one value strictly against its column: a number held as a string or a flag held as 0 or 1
// is refused for a Bool column, not converted. The caller gets a value of the column's kind, a
// null or the fallback.
db::SqlValue readValue(const QString& member, const json& object, const Column& column)
{
    auto it = object.find(column.key);
    if (it == object.end() || it->is_null()) {
        if (column.need == Need::Required) {
            badRow(member, column.key, "is missing");
        }
        // For an item row without "size" this gives 0, and without "encrypted_name" it gives null.
        return column.need == Need::Fallback ? column.fallback : db::SqlValue();
    }
    switch (column.kind) {
    case Kind::Text:
        if (!it->is_string()) {
            badRow(member, column.key, "is not text");
        }
        return QString::fromStdString(it->get<std::string>());
    case Kind::Int: {
        const auto n = jsonInt64(*it);
        // The explicit boolean test refuses true and false in an integer column, whatever
        // jsonInt64 makes of them.
        if (!n || it->is_boolean()) {
            badRow(member, column.key, "is not an integer");
        }
        return qint64(*n);
    }
    case Kind::Bool:
        if (!it->is_boolean()) {
            badRow(member, column.key, "is not a boolean");
        }
        return it->get<bool>();
    case Kind::Bytes:
        if (!it->is_string()) {
            badRow(member, column.key, "is not Base64 text");
        }
        try {
            return base64::decode(QByteArray::fromStdString(it->get<std::string>()));
        } catch (const std::exception&) {
            // A decoding failure is turned into a BackupError that names the member and key, so a
            // caller sees the same error type as for a wrong JSON type.
            badRow(member, column.key, "is not Base64 text");
        }
    }
    return {};
}

} // namespace

// Counts and attachment list are gathered in the same pass that writes the texts, so they describe
// exactly the rows in those texts. The settings are read before the commit and so belong to the
// same state.
TableSnapshot readSnapshot(db::Connection& c, const db::AppSettingsTable& settings,
                           const QStringList& settingKeys)
{
    // One read transaction: every member sees the same state of the vault.
    db::Transaction read(c, db::Transaction::Mode::Deferred);
    TableSnapshot snap;
    for (const auto& spec : specs()) {
        const QString member = QLatin1String(spec.member);
        // Starts empty for each member. Members without a branch below keep it empty, and
        // serialize then skips the call.
        std::function<void(const db::QueryRow&)> seen;
        if (member == QLatin1String("items.json")) {
            // The count the user compares with the items list: live items, without deleted ones
            // (kept as tombstones for sync) and without the tasks that live inside task lists.
            // Columns: type 1, tombstone 6.
            seen = [&](const db::QueryRow& row) {
                if (!row.at(6).toBool() && row.at(1).toText() != QLatin1String(kTaskType)) {
                    ++snap.itemCount;
                }
            };
        } else if (member == QLatin1String("links.json")) {
            seen = [&](const db::QueryRow&) { ++snap.linkCount; };
        } else if (member == QLatin1String("vault_files.json")) {
            seen = [&](const db::QueryRow& row) {
                // Columns: id 0, has_thumbnail 9, tombstone 14.
                if (!row.at(14).toBool()) {
                    ++snap.fileCount;
                    snap.liveAttachments.append({row.at(0).toText(), row.at(9).toBool()});
                }
            };
        }
        snap.members.insert(member, serialize(c, spec, seen));
    }
    for (const QString& key : settingKeys) {
        // A key without a stored value is left out of the map, so a lookup can tell it from a
        // setting stored as empty text.
        if (auto value = settings.read(c, key)) {
            snap.settings.insert(key, *value);
        }
    }
    read.commit();
    return snap;
}

ParsedTable parseMember(const QString& member, const QByteArray& text)
{
    // Looked up before the text is examined, so an unknown member name fails even when its text is
    // empty.
    const MemberSpec& spec = specOf(member);
    ParsedTable table;
    table.table = QLatin1String(spec.table);
    table.columns = columnNames(spec);
    // The result still carries the table name and columns; it just has no rows, the same as for
    // "[]".
    if (text.isEmpty()) {
        return table;
    }
    const auto list = parseJsonInput<json>(text);
    if (!list.is_array()) {
        throw BackupError(QStringLiteral("Backup member ") + member + QStringLiteral(" is not a JSON list"));
    }
    const bool files = member == QLatin1String("vault_files.json");
    table.rows.reserve(list.size());
    for (const auto& object : list) {
        if (!object.is_object()) {
            throw BackupError(QStringLiteral("Backup member ") + member +
                              QStringLiteral(" holds a row that is not an object"));
        }
        db::SqlArgs row;
        row.reserve(spec.columns.size());
        for (const auto& column : spec.columns) {
            // The loop runs over the described columns, not over the object's keys. Each row thus
            // gets one value per column in the right order, and unknown keys in the JSON are
            // ignored.
            row.push_back(readValue(member, object, column));
        }
        if (files && !SecureFileStorage::isValidFileId(row[0].toText())) {
            // The id becomes a file name of the attachment store.
            throw BackupError(
                QStringLiteral("Backup member vault_files.json holds an invalid attachment id"));
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

// The column must be one of table.columns. For another name indexOf gives -1, and the cast turns
// that into an index far beyond the end of a row.
const db::SqlValue& cell(const ParsedTable& table, const db::SqlArgs& row, const QString& column)
{
    return row.at(size_t(table.columns.indexOf(column)));
}

// The table only supplies the column's position; the change goes into the row passed in, which may
// be a copy held outside the table.
void setCell(const ParsedTable& table, db::SqlArgs& row, const QString& column, db::SqlValue value)
{
    row.at(size_t(table.columns.indexOf(column))) = std::move(value);
}

// Relies on what parseMember guarantees: each row has as many values as there are columns, in the
// same order. The flag merely selects the insert mode.
void insertRows(db::Connection& c, const ParsedTable& table, bool replace)
{
    db::copyRowsIn(c, table.table, table.columns, table.rows,
                   replace ? db::InsertMode::Replace : db::InsertMode::Insert);
}

// Example with this device A and a highest own sequence of 10: B:5 is kept as it is, A:12 becomes
// A:11 with a new id, and a later A:11 from the archive becomes A:12. Kept operations of this
// device stay at or below 10 and new numbers start above it, so the two groups cannot collide.
QList<ChangeLogRow> restoredChangeLog(const ParsedTable& archive, const QString& thisDeviceId,
                                      qint64 highestOwnSequence, const std::function<QString()>& newId)
{
    // The sequence is plain digits after the last colon, so two different pairs cannot give the
    // same text even if a device id contains a colon.
    auto pairText = [](const QString& device, qint64 sequence) -> QString {
        return device + QLatin1Char(':') + QString::number(sequence);
    };
    QList<ChangeLogRow> out;
    QSet<QString> seenIds;
    QSet<QString> seenPairs;
    // Sorting pointers leaves the const archive untouched and avoids copying rows. They stay valid
    // because archive.rows is not changed here.
    std::vector<const db::SqlArgs*> ordered;
    ordered.reserve(archive.rows.size());
    for (const auto& row : archive.rows) {
        ordered.push_back(&row);
    }
    const int timestampColumn = int(archive.columns.indexOf(QStringLiteral("timestamp")));
    // Stable: operations of one moment keep their archive order, so a restore is repeatable.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const db::SqlArgs* a, const db::SqlArgs* b) {
        return a->at(size_t(timestampColumn)).toInt() < b->at(size_t(timestampColumn)).toInt();
    });
    // Raised before use, so the first renumbered operation gets highestOwnSequence + 1.
    qint64 next = highestOwnSequence;
    for (const db::SqlArgs* r : ordered) {
        ChangeLogRow row{cell(archive, *r, QStringLiteral("op_id")).toText(),
                         cell(archive, *r, QStringLiteral("item_id")).toText(),
                         cell(archive, *r, QStringLiteral("op_type")).toText(),
                         cell(archive, *r, QStringLiteral("payload")),
                         cell(archive, *r, QStringLiteral("timestamp")).toInt(),
                         cell(archive, *r, QStringLiteral("device_id")).toText(),
                         cell(archive, *r, QStringLiteral("sequence")).toInt()};
        // Runs in timestamp order, so of two rows with an id already kept, the earlier one stays
        // and the later one is dropped.
        if (seenIds.contains(row.opId)) {
            continue;
        }
        // The sequence is tested first, so a row with 0, the fallback for an absent value, is
        // renumbered whichever device it names. The last test concerns this device alone; high
        // numbers of other devices are left as they are.
        if (row.sequence < 1 || seenPairs.contains(pairText(row.deviceId, row.sequence)) ||
            (row.deviceId == thisDeviceId && row.sequence > highestOwnSequence)) {
            row.opId = newId();
            row.sequence = ++next;
            row.deviceId = thisDeviceId;
        }
        seenIds.insert(row.opId);
        seenPairs.insert(pairText(row.deviceId, row.sequence));
        out.append(std::move(row));
    }
    return out;
}

} // namespace quorvan::backup
