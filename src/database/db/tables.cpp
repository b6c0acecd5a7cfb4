// Table declarations of the vault schema and the generic code that every table shares:
// creation text, row mapping, integrity check, column maps, JSON, text form, hash, statements.

#include "database/db/tables.h"

#include "database/db/app_database.h"
#include "database/db/database_exception.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <tuple>

namespace quorvan::db {

// ---------------------------------------------------------------- declarations

QString ColumnInfo::definition() const
{
    // Indexed by the numeric value of ColumnKind, so the order here has to follow that enum. Two
    // kinds share INTEGER, because SQLite has no boolean storage type; the CHECK added below is
    // what tells a Boolean column from a plain Integer one.
    static const char* const types[] = {"TEXT", "INTEGER", "INTEGER", "BLOB"};
    // The pieces follow SQLite's column grammar: name, type, then constraints. A non-nullable
    // Boolean column is_active with the default 1 comes out as "is_active" INTEGER NOT NULL
    // DEFAULT 1 CHECK ("is_active" IN (0, 1)).
    QString sql = u'"' + name + QStringLiteral("\" ") + QLatin1String(types[int(kind)]);
    sql += nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL");
    // defaultSql is pasted in as SQL text, so a string default has to carry its own single quotes,
    // as 'idle' does for sync_metadata.status.
    if (!defaultSql.isEmpty()) {
        sql += QStringLiteral(" DEFAULT ") + defaultSql;
    }
    if (!constraint.isEmpty()) {
        sql += u' ' + constraint;
    }
    // A nullable Boolean still accepts NULL: NULL IN (0, 1) evaluates to NULL, and SQLite lets a
    // CHECK pass unless it is false.
    if (kind == ColumnKind::Boolean) {
        sql += QStringLiteral(" CHECK (\"%1\" IN (0, 1))").arg(name);
    }
    return sql;
}

const ColumnInfo* TableSchema::column(const QString& columnName) const
{
    // Compares SQL names such as item_id, not the camel-case field names. The returned pointer
    // refers into the columns vector, so it holds as long as the schema lives and the vector is
    // not changed.
    for (const ColumnInfo& c : columns) {
        if (c.name == columnName) {
            return &c;
        }
    }
    return nullptr;
}

QString TableSchema::createSql() const
{
    QStringList parts;
    bool autoIncrement = false;
    // Column order in the created table is the order of the schema's columns, which is also the
    // order that select and the insert check count on within this program.
    for (const ColumnInfo& c : columns) {
        parts << c.definition();
        autoIncrement = autoIncrement || c.autoIncrement;
    }
    QString sql =
        QStringLiteral("CREATE TABLE IF NOT EXISTS \"%1\" (").arg(name) + parts.join(QStringLiteral(", "));
    // An auto-increment column already has PRIMARY KEY AUTOINCREMENT in its own definition, and
    // SQLite rejects a table with two primary key clauses. Other keys, including the two-column
    // key of file_transfers, go into a table-level clause; search_index has no key and gets none.
    if (!primaryKey.isEmpty() && !autoIncrement) {
        QStringList keys;
        for (const QString& k : primaryKey) {
            keys << u'"' + k + u'"';
        }
        sql += QStringLiteral(", PRIMARY KEY (") + keys.join(QStringLiteral(", ")) + u')';
    }
    return sql + QStringLiteral(");");
}

QString TableSchema::columnList(const QString& qualifier) const
{
    // An empty qualifier gives bare quoted names, as the prepared SELECT text uses them. With the
    // qualifier t, the column id becomes "t"."id", which keeps names apart when a query joins
    // several tables.
    QStringList parts;
    for (const ColumnInfo& c : columns) {
        const QString column = u'"' + c.name + u'"';
        parts << (qualifier.isEmpty() ? column : QString(u'"' + qualifier + QStringLiteral("\".") + column));
    }
    return parts.join(QStringLiteral(", "));
}

QStringList validateColumns(const TableSchema& schema, const ColumnValues& values, bool isInserting)
{
    // Gathers the problems instead of stopping at the first, so that one exception can list them
    // together. A null in a non-nullable column is a problem for inserts and updates alike; an
    // absent column counts just for inserts, since an update leaves it as it is in the stored row.
    QStringList problems;
    for (const ColumnInfo& c : schema.columns) {
        // Looks up by name, so the order of the values does not matter here, unlike in
        // checkedColumns. Messages name the C++ field rather than the SQL column.
        const auto it =
            std::find_if(values.begin(), values.end(), [&](const auto& e) { return e.first == c.name; });
        if (it != values.end()) {
            if (it->second.isNull() && !c.nullable) {
                problems << c.field + QStringLiteral(": null given for a column that is not nullable");
            }
        } else if (isInserting && c.required()) {
            problems << c.field + QStringLiteral(": required but absent");
        }
    }
    return problems;
}

void emptyTables(Connection& c, const QStringList& tables)
{
    // The deletes share one transaction, committed after the last of them. If one throws, control
    // leaves before the commit, so the tables are not left partly emptied by a committed half.
    Transaction transaction(c);
    for (const QString& table : tables) {
        // Names are constants of the schema.
        c.execute(QStringLiteral("DELETE FROM \"%1\"").arg(table));
    }
    transaction.commit();
}

namespace {

QString camelCase(const char* sqlName)
{
    // Derives the field name used in JSON, text output and messages: last_edited_by_label splits
    // into four parts, the first stays as it is and the others get a capital, giving
    // lastEditedByLabel. A name without an underscore comes back unchanged. Renaming a column
    // therefore also changes its JSON key.
    const QStringList parts = QString::fromLatin1(sqlName).split(u'_');
    QString out = parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        out += parts[i].left(1).toUpper() + parts[i].mid(1);
    }
    return out;
}

// ---- per field type conversions ----

template <class T> struct Field;

// Each Field specialization gives the same set of static functions, which col() picks by the type
// of the row member. A member of a type without a specialization fails to compile, since the
// primary template is only declared.
template <> struct Field<QString> {
    static constexpr ColumnKind kind = ColumnKind::Text;
    static SqlValue toSql(const QString& v) { return v; }
    static QString fromSql(const SqlValue& v) { return v.toText(); }
    static QString read(const Statement& s, int i) { return s.columnText(i); }
    // toStdString yields UTF-8, which is the encoding the JSON library expects of its strings.
    static nlohmann::ordered_json json(const QString& v) { return v.toStdString(); }
    static QString text(const QString& v) { return v; }
};

template <> struct Field<qint64> {
    static constexpr ColumnKind kind = ColumnKind::Integer;
    static SqlValue toSql(qint64 v) { return v; }
    static qint64 fromSql(const SqlValue& v) { return v.toInt(); }
    static qint64 read(const Statement& s, int i) { return s.columnInt(i); }
    static nlohmann::ordered_json json(qint64 v) { return v; }
    static QString text(qint64 v) { return QString::number(v); }
};

// Booleans are stored as integers. Reading treats 0 as false and other numbers as true, so a row
// is still readable if it holds something besides 0 and 1.
template <> struct Field<bool> {
    static constexpr ColumnKind kind = ColumnKind::Boolean;
    static SqlValue toSql(bool v) { return v; }
    static bool fromSql(const SqlValue& v) { return v.toInt() != 0; }
    static bool read(const Statement& s, int i) { return s.columnInt(i) != 0; }
    static nlohmann::ordered_json json(bool v) { return v; }
    static QString text(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
};

template <> struct Field<QByteArray> {
    static constexpr ColumnKind kind = ColumnKind::Bytes;
    static SqlValue toSql(const QByteArray& v) { return v; }
    static QByteArray fromSql(const SqlValue& v) { return v.toBytes(); }
    static QByteArray read(const Statement& s, int i) { return s.columnBytes(i); }
    // Bytes become an array of numbers from 0 to 255, because JSON has no binary type. The cast to
    // unsigned char matters where char is signed: the byte 0xFF must give 255, not -1.
    static nlohmann::ordered_json json(const QByteArray& v)
    {
        auto array = nlohmann::ordered_json::array();
        for (char b : v) {
            array.push_back(int(static_cast<unsigned char>(b)));
        }
        return array;
    }
    // Same numbers as the JSON form, written as text: the bytes 0x01 0xFF give [1, 255], and an
    // empty array gives [].
    static QString text(const QByteArray& v)
    {
        QStringList bytes;
        for (char b : v) {
            bytes << QString::number(static_cast<unsigned char>(b));
        }
        return u'[' + bytes.join(QStringLiteral(", ")) + u']';
    }
};

// Wraps the conversions of the inner type and handles null on its own, so the inner specialization
// does not have to know about it. The column kind is that of the inner type; nullability is
// recorded separately through isNullable.
template <class T> struct Field<std::optional<T>> {
    static constexpr ColumnKind kind = Field<T>::kind;
    static SqlValue toSql(const std::optional<T>& v) { return v ? Field<T>::toSql(*v) : SqlValue(); }
    static std::optional<T> fromSql(const SqlValue& v)
    {
        return v.isNull() ? std::nullopt : std::optional<T>(Field<T>::fromSql(v));
    }
    static std::optional<T> read(const Statement& s, int i)
    {
        // The null test must come before the inner read, since the typed column readers return a
        // plain value with no room for "no value".
        return s.isNull(i) ? std::nullopt : std::optional<T>(Field<T>::read(s, i));
    }
    static nlohmann::ordered_json json(const std::optional<T>& v) { return v ? Field<T>::json(*v) : nullptr; }
    static QString text(const std::optional<T>& v) { return v ? Field<T>::text(*v) : QStringLiteral("null"); }
};

// Nullability of a column is derived from the C++ type of the row member: std::optional means NULL
// is allowed, other types mean NOT NULL. Changing a member to or from optional thus changes the
// table definition and the integrity checks too.
template <class T> constexpr bool isNullable = false;
template <class T> constexpr bool isNullable<std::optional<T>> = true;

// Splits a pointer to member into its class and its value type, which lets col() learn both from a
// template argument alone. The nullptr_t case maps a left-out holder member to NoCompanion.
template <class M> struct Member;
template <class C, class T> struct Member<T C::*> {
    using Class = C;
    using Type = T;
};
template <> struct Member<std::nullptr_t> {
    using Class = NoCompanion;
};

// Mixes one hash into a running seed. Because the seed is shifted and added before the XOR, the
// result depends on the order of the calls, so two rows with swapped field values normally hash
// differently.
size_t combine(size_t seed, size_t h)
{
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// An absent optional hashes to 0, while a present one is combined with 1, which keeps a present
// value whose own hash is 0 from being treated like no value. Passing 0 explicitly to qHash keeps
// the per-process seed of Qt's containers out of the result.
template <class T> size_t hashField(const T& v)
{
    if constexpr (isNullable<T>) {
        return v ? combine(1, hashField(*v)) : 0;
    } else {
        return qHash(v, 0);
    }
}

// Filled by position in the table declarations: the default first, then the constraint, then the
// auto-increment flag. A single braced string is therefore a default, and a constraint alone needs
// nullptr before it.
struct ColumnOptions {
    const char* dflt = nullptr;
    const char* constraint = nullptr;
    bool autoIncrement = false;
};

} // namespace

// The typed bindings of one column: how its field is read, written, shown and hashed.
template <class Row, class Companion> struct ColumnBinding {
    // The description of the column without its types. makeSpec copies it into the schema, so code
    // that does not know the row type, such as createSql and runInsert, can work from the schema
    // alone.
    ColumnInfo info;
    // The converters are plain function pointers, not std::function. This works because the member
    // pointers are template arguments of col(), so its lambdas capture nothing.
    SqlValue (*get)(const Row&);
    void (*set)(Row&, const SqlValue&);
    // Takes the column's position in the result instead of its name, which spares select a name
    // lookup for each value.
    void (*read)(Row&, const Statement&, int);
    nlohmann::ordered_json (*json)(const Row&);
    QString (*text)(const Row&);
    size_t (*hash)(const Row&);
    // Two levels of "nothing" meet here: an empty optional means the holder does not mention the
    // column, while an SqlValue that is null means the holder asks for NULL to be written.
    std::optional<SqlValue> (*fromHolder)(const Companion&); // nothing when absent
    QString (*holderText)(const Companion&);
};

// Schema columns, bindings and the columns in selectSql share one order, so index i means the same
// column in the three of them. makeSpec sets this up and select depends on it.
template <class Row, class Companion> struct TableSpec {
    TableSchema schema;
    std::vector<ColumnBinding<Row, Companion>> bindings;
    QString selectSql; // SELECT <all columns> FROM "<table>"
};

namespace {

// Builds the binding of one column from pointers to the row member and, where the table has a
// companion, the holder member. Both values go through the conversions of the row member's type,
// so the holder's value has to be convertible to that type.
template <auto RowMember, auto HolderMember = nullptr>
auto col(const char* sqlName, ColumnOptions options = {})
{
    using R = typename Member<decltype(RowMember)>::Class;
    using F = typename Member<decltype(RowMember)>::Type;
    using H = typename Member<decltype(HolderMember)>::Class;
    using Fd = Field<F>;
    ColumnBinding<R, H> b;
    b.info.name = QString::fromLatin1(sqlName);
    b.info.field = camelCase(sqlName);
    b.info.kind = Fd::kind;
    b.info.nullable = isNullable<F>;
    b.info.defaultSql = options.dflt ? QString::fromLatin1(options.dflt) : QString();
    b.info.constraint = options.constraint ? QString::fromLatin1(options.constraint) : QString();
    b.info.autoIncrement = options.autoIncrement;
    b.get = [](const R& r) { return Fd::toSql(r.*RowMember); };
    b.set = [](R& r, const SqlValue& v) { r.*RowMember = Fd::fromSql(v); };
    b.read = [](R& r, const Statement& s, int i) { r.*RowMember = Fd::read(s, i); };
    b.json = [](const R& r) { return Fd::json(r.*RowMember); };
    b.text = [](const R& r) { return Fd::text(r.*RowMember); };
    b.hash = [](const R& r) { return hashField(r.*RowMember); };
    // A table without a companion gets null pointers here. They are not called, because
    // holderColumns and holderText are instantiated solely by QV_DEFINE_HOLDER, which such tables
    // do not use.
    if constexpr (std::is_same_v<H, NoCompanion>) {
        b.fromHolder = nullptr;
        b.holderText = nullptr;
    } else {
        b.fromHolder = [](const H& h) -> std::optional<SqlValue> {
            const auto& v = h.*HolderMember;
            // Presence is tested first and the value read after it. A holder that is present but
            // holds an empty optional gives a null SqlValue inside a filled optional, which ends
            // up as NULL in the statement rather than as a skipped column.
            return v.present() ? std::optional<SqlValue>(Fd::toSql(v.value())) : std::nullopt;
        };
        b.holderText = [](const H& h) {
            const auto& v = h.*HolderMember;
            return v.present() ? QStringLiteral("Value(") + Fd::text(v.value()) + u')'
                               : QStringLiteral("Value.absent()");
        };
    }
    return b;
}

// Assembles the parts that stay fixed for a table. The primary key is given in SQL names, since it
// is quoted straight into the CREATE and ON CONFLICT clauses.
template <class Row, class Companion>
TableSpec<Row, Companion> makeSpec(const char* name, const char* rowClass, const char* companionClass,
                                   QStringList primaryKey,
                                   std::vector<ColumnBinding<Row, Companion>> bindings)
{
    TableSpec<Row, Companion> spec;
    spec.schema.name = QString::fromLatin1(name);
    spec.schema.rowClass = QString::fromLatin1(rowClass);
    spec.schema.companionClass = QString::fromLatin1(companionClass);
    spec.schema.primaryKey = std::move(primaryKey);
    // The column descriptions are copied before the bindings are moved below, and the SELECT text
    // is built after both from the finished schema. Reordering these steps would give an empty
    // column list.
    for (const auto& b : bindings) {
        spec.schema.columns.push_back(b.info);
    }
    spec.bindings = std::move(bindings);
    spec.selectSql = QStringLiteral("SELECT ") + spec.schema.columnList() + QStringLiteral(" FROM \"") +
                     spec.schema.name + u'"';
    return spec;
}

constexpr ColumnOptions kDefault0{"0"};
constexpr ColumnOptions kDefault1{"1"};
// The first member is nullptr so that the text lands in the constraint, not in the default. The
// referenced table and column are written out here and have to match the declarations below.
constexpr ColumnOptions kRefItems{nullptr, "REFERENCES items (id)"};
constexpr ColumnOptions kRefContacts{nullptr, "REFERENCES sharing_contacts (contact_id)"};
// AUTOINCREMENT works in SQLite only on a column declared INTEGER PRIMARY KEY, so this belongs on
// a qint64 member. The true flag tells createSql to leave out the table-level key.
constexpr ColumnOptions kAutoKey{nullptr, "PRIMARY KEY AUTOINCREMENT", true};

// Maps a row type to its table. The generic functions below find the bindings through it, so a row
// type without a QV_TABLE entry does not compile when used with them.
template <class Row> struct RowSpec;

// The spec is a function-local static: it is built at the first call of get(), with initialization
// made thread-safe by the language, and its address stays the same afterwards. allTableSchemas and
// the cache in insertSql hold pointers to these schemas and depend on that.
#define QV_TABLE(RowT, CompT, sqlName, pk, ...)                                                              \
    template <> struct RowSpec<RowT> {                                                                       \
        using Companion = CompT;                                                                             \
        static const TableSpec<RowT, CompT>& get()                                                           \
        {                                                                                                    \
            static const TableSpec<RowT, CompT> spec = makeSpec<RowT, CompT>(                                \
                sqlName, #RowT, std::is_same_v<CompT, NoCompanion> ? "" : #CompT, pk, {__VA_ARGS__});        \
            return spec;                                                                                     \
        }                                                                                                    \
    };

// clang-format off
#define I ItemsCompanion
// The order of the col entries fixes the column order of the table, of SELECT and of the values
// that checkedColumns accepts. search_index has no primary key, so an upsert on it is refused. In
// change_log and vault_files, item_id carries no REFERENCES clause, unlike in links, so the schema
// itself takes rows there whose item is not in items. The key of file_transfers stands in
// parentheses because the preprocessor would otherwise split the macro argument at the comma
// inside the braces.
QV_TABLE(Item, I, "items", {"id"},
    col<&Item::id, &I::id>("id"),
    col<&Item::type, &I::type>("type"),
    col<&Item::encryptedName, &I::encryptedName>("encrypted_name"),
    col<&Item::encryptedBlob, &I::encryptedBlob>("encrypted_blob"),
    col<&Item::version, &I::version>("version"),
    col<&Item::lastModified, &I::lastModified>("last_modified"),
    col<&Item::tombstone, &I::tombstone>("tombstone", kDefault0),
    col<&Item::size, &I::size>("size", kDefault0),
    col<&Item::lastEditedByDeviceId, &I::lastEditedByDeviceId>("last_edited_by_device_id"),
    col<&Item::lastEditedByLabel, &I::lastEditedByLabel>("last_edited_by_label"),
    col<&Item::fileCount, &I::fileCount>("file_count", kDefault0),
    col<&Item::contentModifiedAt, &I::contentModifiedAt>("content_modified_at"))
#undef I
#define L LinksCompanion
QV_TABLE(Link, L, "links", {"id"},
    col<&Link::id, &L::id>("id"),
    col<&Link::fromId, &L::fromId>("from_id", kRefItems),
    col<&Link::toId, &L::toId>("to_id", kRefItems),
    col<&Link::role, &L::role>("role"),
    col<&Link::createdAt, &L::createdAt>("created_at"),
    col<&Link::size, &L::size>("size", kDefault0))
#undef L
#define S SearchIndexCompanion
QV_TABLE(SearchIndexData, S, "search_index", {},
    col<&SearchIndexData::tokenHash, &S::tokenHash>("token_hash"),
    col<&SearchIndexData::itemId, &S::itemId>("item_id", kRefItems),
    col<&SearchIndexData::fieldKey, &S::fieldKey>("field_key"),
    col<&SearchIndexData::weight, &S::weight>("weight"))
#undef S
#define C ChangeLogCompanion
QV_TABLE(ChangeLogData, C, "change_log", {"op_id"},
    col<&ChangeLogData::opId, &C::opId>("op_id"),
    col<&ChangeLogData::itemId, &C::itemId>("item_id"),
    col<&ChangeLogData::opType, &C::opType>("op_type"),
    col<&ChangeLogData::payload, &C::payload>("payload"),
    col<&ChangeLogData::timestamp, &C::timestamp>("timestamp"),
    col<&ChangeLogData::deviceId, &C::deviceId>("device_id"),
    col<&ChangeLogData::sequence, &C::sequence>("sequence", kDefault0))
#undef C
QV_TABLE(AppSetting, AppSettingsCompanion, "app_settings", {"key"},
    col<&AppSetting::key, &AppSettingsCompanion::key>("key"),
    col<&AppSetting::value, &AppSettingsCompanion::value>("value"))
#define N NoteIndicesCompanion
QV_TABLE(NoteIndice, N, "note_indices", {"id"},
    col<&NoteIndice::id, &N::id>("id", kAutoKey),
    col<&NoteIndice::itemId, &N::itemId>("item_id", kRefItems),
    col<&NoteIndice::fieldKey, &N::fieldKey>("field_key"),
    col<&NoteIndice::lastModified, &N::lastModified>("last_modified"))
#undef N
#define T TaskIndicesCompanion
QV_TABLE(TaskIndice, T, "task_indices", {"id"},
    col<&TaskIndice::id, &T::id>("id", kAutoKey),
    col<&TaskIndice::itemId, &T::itemId>("item_id", kRefItems),
    col<&TaskIndice::isCompleted, &T::isCompleted>("is_completed", kDefault0),
    col<&TaskIndice::dueDate, &T::dueDate>("due_date"),
    col<&TaskIndice::reminderTime, &T::reminderTime>("reminder_time"),
    col<&TaskIndice::listId, &T::listId>("list_id", kRefItems),
    col<&TaskIndice::lastModified, &T::lastModified>("last_modified"),
    col<&TaskIndice::fieldKey, &T::fieldKey>("field_key"),
    col<&TaskIndice::completedAt, &T::completedAt>("completed_at"),
    col<&TaskIndice::status, &T::status>("status"))
#undef T
#define A AllowedDevicesCompanion
QV_TABLE(AllowedDevice, A, "allowed_devices", {"device_id"},
    col<&AllowedDevice::deviceId, &A::deviceId>("device_id"),
    col<&AllowedDevice::deviceName, &A::deviceName>("device_name"),
    col<&AllowedDevice::publicKey, &A::publicKey>("public_key"),
    col<&AllowedDevice::pairedAt, &A::pairedAt>("paired_at"),
    col<&AllowedDevice::lastSyncAt, &A::lastSyncAt>("last_sync_at"),
    col<&AllowedDevice::autoSync, &A::autoSync>("auto_sync", kDefault0),
    col<&AllowedDevice::isActive, &A::isActive>("is_active", kDefault1),
    col<&AllowedDevice::userEmail, &A::userEmail>("user_email"),
    col<&AllowedDevice::attestation, &A::attestation>("attestation"),
    col<&AllowedDevice::vaultTitle, &A::vaultTitle>("vault_title"),
    col<&AllowedDevice::deactivatedAt, &A::deactivatedAt>("deactivated_at"))
#undef A
#define M SyncMetadataCompanion
QV_TABLE(SyncMetadataData, M, "sync_metadata", {"device_id"},
    col<&SyncMetadataData::deviceId, &M::deviceId>("device_id"),
    col<&SyncMetadataData::lastSyncAt, &M::lastSyncAt>("last_sync_at"),
    col<&SyncMetadataData::lastSyncOpId, &M::lastSyncOpId>("last_sync_op_id"),
    col<&SyncMetadataData::status, &M::status>("status", {"'idle'"}))
#undef M
#define SC SharingContactsCompanion
QV_TABLE(SharingContact, SC, "sharing_contacts", {"contact_id"},
    col<&SharingContact::contactId, &SC::contactId>("contact_id"),
    col<&SharingContact::contactName, &SC::contactName>("contact_name"),
    col<&SharingContact::publicKey, &SC::publicKey>("public_key"),
    col<&SharingContact::userIdHash, &SC::userIdHash>("user_id_hash"),
    col<&SharingContact::contactEmail, &SC::contactEmail>("contact_email"),
    col<&SharingContact::pairedAt, &SC::pairedAt>("paired_at"),
    col<&SharingContact::lastSeenAt, &SC::lastSeenAt>("last_seen_at"),
    col<&SharingContact::isActive, &SC::isActive>("is_active", kDefault1),
    col<&SharingContact::autoSync, &SC::autoSync>("auto_sync", kDefault1),
    col<&SharingContact::isGateway, &SC::isGateway>("is_gateway", kDefault1),
    col<&SharingContact::gatewayDeviceId, &SC::gatewayDeviceId>("gateway_device_id"),
    col<&SharingContact::vaultTitle, &SC::vaultTitle>("vault_title"),
    col<&SharingContact::heldByDeviceId, &SC::heldByDeviceId>("held_by_device_id"))
#undef SC
#define SI SharedItemsCompanion
QV_TABLE(SharedItem, SI, "shared_items", {"share_id"},
    col<&SharedItem::shareId, &SI::shareId>("share_id"),
    col<&SharedItem::itemId, &SI::itemId>("item_id", kRefItems),
    col<&SharedItem::ownerContactId, &SI::ownerContactId>("owner_contact_id", kRefContacts),
    col<&SharedItem::recipientContactId, &SI::recipientContactId>("recipient_contact_id", kRefContacts),
    col<&SharedItem::accessLevel, &SI::accessLevel>("access_level"),
    col<&SharedItem::expiresAt, &SI::expiresAt>("expires_at"),
    col<&SharedItem::sharedAt, &SI::sharedAt>("shared_at"),
    col<&SharedItem::lastSyncedAt, &SI::lastSyncedAt>("last_synced_at"),
    col<&SharedItem::isRevoked, &SI::isRevoked>("is_revoked", kDefault0),
    col<&SharedItem::originDeviceId, &SI::originDeviceId>("origin_device_id"),
    col<&SharedItem::ownerEmail, &SI::ownerEmail>("owner_email"),
    col<&SharedItem::recipientEmail, &SI::recipientEmail>("recipient_email"),
    col<&SharedItem::recipientUserIdHash, &SI::recipientUserIdHash>("recipient_user_id_hash"),
    col<&SharedItem::ownerUserIdHash, &SI::ownerUserIdHash>("owner_user_id_hash"),
    col<&SharedItem::sharingSetupUpdatedAt, &SI::sharingSetupUpdatedAt>("sharing_setup_updated_at"),
    col<&SharedItem::lastUpdatedByDeviceId, &SI::lastUpdatedByDeviceId>("last_updated_by_device_id"),
    col<&SharedItem::lastUpdatedAt, &SI::lastUpdatedAt>("last_updated_at"),
    col<&SharedItem::gatewayOwnDeviceId, &SI::gatewayOwnDeviceId>("gateway_own_device_id"))
#undef SI
QV_TABLE(VersionVector, VersionVectorsCompanion, "version_vectors", {"device_id"},
    col<&VersionVector::deviceId, &VersionVectorsCompanion::deviceId>("device_id"),
    col<&VersionVector::lastSequenceSeen, &VersionVectorsCompanion::lastSequenceSeen>("last_sequence_seen", kDefault0))
QV_TABLE(PeerKnowledgeData, NoCompanion, "peer_knowledge", {"peer_device_id"},
    col<&PeerKnowledgeData::peerDeviceId>("peer_device_id"),
    col<&PeerKnowledgeData::knownVectorJson>("known_vector_json"),
    col<&PeerKnowledgeData::lastUpdated>("last_updated"))
QV_TABLE(SyncSnapshot, NoCompanion, "sync_snapshots", {"snapshot_id"},
    col<&SyncSnapshot::snapshotId>("snapshot_id"),
    col<&SyncSnapshot::createdAt>("created_at"),
    col<&SyncSnapshot::vectorJson>("vector_json"),
    col<&SyncSnapshot::compressedStateBlob>("compressed_state_blob"))
#define R RetiredDevicesCompanion
QV_TABLE(RetiredDevice, R, "retired_devices", {"retired_id"},
    col<&RetiredDevice::retiredId, &R::retiredId>("retired_id"),
    col<&RetiredDevice::supersededBy, &R::supersededBy>("superseded_by"),
    col<&RetiredDevice::retiredAt, &R::retiredAt>("retired_at"),
    col<&RetiredDevice::confidence, &R::confidence>("confidence", {"'handoff'"}),
    col<&RetiredDevice::reason, &R::reason>("reason"))
#undef R
QV_TABLE(PairedExtension, NoCompanion, "paired_extensions", {"install_id"},
    col<&PairedExtension::installId>("install_id"),
    col<&PairedExtension::label>("label"),
    col<&PairedExtension::browser>("browser"),
    col<&PairedExtension::publicKey>("public_key"),
    col<&PairedExtension::pairedAt>("paired_at"),
    col<&PairedExtension::lastSeenAt>("last_seen_at"))
#define V VaultFilesCompanion
QV_TABLE(VaultFile, V, "vault_files", {"id"},
    col<&VaultFile::id, &V::id>("id"),
    col<&VaultFile::itemId, &V::itemId>("item_id"),
    col<&VaultFile::encryptedName, &V::encryptedName>("encrypted_name"),
    col<&VaultFile::encryptedMimeType, &V::encryptedMimeType>("encrypted_mime_type"),
    col<&VaultFile::sizeBytes, &V::sizeBytes>("size_bytes"),
    col<&VaultFile::cipherSize, &V::cipherSize>("cipher_size"),
    col<&VaultFile::checksum, &V::checksum>("checksum"),
    col<&VaultFile::dekWrapped, &V::dekWrapped>("dek_wrapped"),
    col<&VaultFile::blobFormat, &V::blobFormat>("blob_format", kDefault1),
    col<&VaultFile::hasThumbnail, &V::hasThumbnail>("has_thumbnail", kDefault0),
    col<&VaultFile::blobAvailable, &V::blobAvailable>("blob_available", kDefault1),
    col<&VaultFile::sortOrder, &V::sortOrder>("sort_order", kDefault0),
    col<&VaultFile::createdAt, &V::createdAt>("created_at"),
    col<&VaultFile::lastModified, &V::lastModified>("last_modified"),
    col<&VaultFile::tombstone, &V::tombstone>("tombstone", kDefault0),
    col<&VaultFile::lastEditedByDeviceId, &V::lastEditedByDeviceId>("last_edited_by_device_id"))
#undef V
#define F FileTransfersCompanion
QV_TABLE(FileTransfer, F, "file_transfers", (QStringList{"file_id", "peer_device_id"}),
    col<&FileTransfer::fileId, &F::fileId>("file_id"),
    col<&FileTransfer::peerDeviceId, &F::peerDeviceId>("peer_device_id"),
    col<&FileTransfer::checksum, &F::checksum>("checksum"),
    col<&FileTransfer::bytesReceived, &F::bytesReceived>("bytes_received", kDefault0),
    col<&FileTransfer::totalBytes, &F::totalBytes>("total_bytes"),
    col<&FileTransfer::updatedAt, &F::updatedAt>("updated_at"))
#undef F
// clang-format on

} // namespace

// Schemas of the declared tables. Tables that others refer to come first: items leads the list,
// and sharing_contacts stands before shared_items. A new table needs an entry here as well as its
// QV_TABLE, or tableSchema will not find it.
const std::vector<const TableSchema*>& allTableSchemas()
{
    static const std::vector<const TableSchema*> all = {
        &RowSpec<Item>::get().schema,
        &RowSpec<Link>::get().schema,
        &RowSpec<SearchIndexData>::get().schema,
        &RowSpec<ChangeLogData>::get().schema,
        &RowSpec<AppSetting>::get().schema,
        &RowSpec<NoteIndice>::get().schema,
        &RowSpec<TaskIndice>::get().schema,
        &RowSpec<AllowedDevice>::get().schema,
        &RowSpec<SyncMetadataData>::get().schema,
        &RowSpec<SharingContact>::get().schema,
        &RowSpec<SharedItem>::get().schema,
        &RowSpec<VersionVector>::get().schema,
        &RowSpec<PeerKnowledgeData>::get().schema,
        &RowSpec<SyncSnapshot>::get().schema,
        &RowSpec<RetiredDevice>::get().schema,
        &RowSpec<PairedExtension>::get().schema,
        &RowSpec<VaultFile>::get().schema,
        &RowSpec<FileTransfer>::get().schema,
    };
    return all;
}

// Finds a schema by its exact SQL name, with a linear search over the short list. The reference
// stays valid for the life of the program, since the schemas are statics. An unknown name throws
// instead of returning a null that callers would have to check.
const TableSchema& tableSchema(const QString& sqlName)
{
    for (const TableSchema* s : allTableSchemas()) {
        if (s->name == sqlName) {
            return *s;
        }
    }
    throw DatabaseException(QStringLiteral("Unknown table %1").arg(sqlName));
}

// These statements have no IF NOT EXISTS, so running one against a database that already has the
// index is an error in SQLite. The caller has to know that the index is missing. The statements in
// lookupIndices can be repeated.
const std::vector<SchemaIndex>& allSchemaIndices()
{
    static const std::vector<SchemaIndex> all = {
        {QStringLiteral("idx_changelog_device_sequence"),
         QStringLiteral("CREATE INDEX idx_changelog_device_sequence ON change_log (device_id, sequence)")},
        {QStringLiteral("idx_vault_files_item"),
         QStringLiteral("CREATE INDEX idx_vault_files_item ON vault_files (item_id)")},
        {QStringLiteral("idx_vault_files_checksum"),
         QStringLiteral("CREATE INDEX idx_vault_files_checksum ON vault_files (checksum)")},
    };
    return all;
}

// The first two indices are on expressions, and SQLite uses such an index only for a condition
// containing the same expression. The substr calls here must therefore stay in step with those in
// searchTokenIn and searchItemIn; if they differ, queries still return the right rows but scan the
// table.
const std::vector<SchemaIndex>& lookupIndices()
{
    static const std::vector<SchemaIndex> all = {
        // A vault holds some fifty rows per item, so these two indices are most of what an item
        // write adds to the file. Keys of a few characters keep them less than half the size of
        // full-key indices, and a write touches fewer pages of them. Tokens are keyed hashes, so
        // their first eight digits spread evenly; item ids are told apart at their end, where
        // ids numbered in sequence (some imports keep their source's ids) differ.
        {QStringLiteral("idx_search_index_token_key"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_search_index_token_key ON search_index "
                        "(substr(token_hash, 1, 8))"),
         QStringLiteral("idx_search_index_token")},
        {QStringLiteral("idx_search_index_item_key"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_search_index_item_key ON search_index "
                        "(substr(item_id, -8))"),
         QStringLiteral("idx_search_index_item")},
        // Every save and re-index of an item replaces its note and task rows: without these,
        // each of those deletes reads the whole table, which on a large vault costs more than
        // the rest of the save.
        {QStringLiteral("idx_note_indices_item"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_note_indices_item ON note_indices (item_id)")},
        {QStringLiteral("idx_task_indices_item"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_indices_item ON task_indices (item_id)")},
    };
    return all;
}

// Drops by name and ignores indices that are not there, so it can be called twice. Queries stay
// correct without these indices, just slower, until createLookupIndices builds the same list
// again.
void dropLookupIndices(Connection& connection)
{
    for (const SchemaIndex& i : lookupIndices()) {
        connection.executeScript(QStringLiteral("DROP INDEX IF EXISTS \"%1\"").arg(i.name));
    }
}

// Does nothing for an index name that already exists, even if that index was defined differently,
// so a changed definition needs a new name or a drop beforehand.
void createLookupIndices(Connection& connection)
{
    for (const SchemaIndex& i : lookupIndices()) {
        connection.executeScript(i.createSql);
    }
}

namespace {

// `key` is the indexed expression with %1 for its operand.
QString keyedIn(const char* key, const char* column, int first, int count)
{
    // The condition has two halves. The first compares the short keys and can use the expression
    // index; the second compares the full column, since different values may share a key. For the
    // token key with first 1 and count 2 the result is: substr(token_hash, 1, 8) IN (substr(?1, 1,
    // 8), substr(?2, 1, 8)) AND +token_hash IN (?1, ?2).
    const QString keyOf = QString::fromLatin1(key);
    QString keys;
    QString values;
    // Numbered parameters let each value appear in both halves while being bound once. With first
    // 3 and count 2 the numbers are 3 and 4, which leaves 1 and 2 to the rest of the statement. A
    // count of 0 leaves both lists empty, which SQLite accepts and which matches no row.
    for (int n = first; n < first + count; ++n) {
        const QString separator = n == first ? QString() : QStringLiteral(", ");
        const QString parameter = QStringLiteral("?%1").arg(n);
        keys += separator + keyOf.arg(parameter);
        values += separator + parameter;
    }
    const QString columnName = QString::fromLatin1(column);
    // The unary plus keeps SQLite from putting a single value in place of the column in the key
    // condition, which would leave that condition nothing to look up in the index.
    return QStringLiteral("%1 IN (%2) AND +%3 IN (%4)").arg(keyOf.arg(columnName), keys, columnName, values);
}

} // namespace

// Condition for rows whose token is among count values bound from parameter number first on. The
// key expression must equal the one in idx_search_index_token_key.
QString searchTokenIn(int first, int count)
{
    return keyedIn("substr(%1, 1, 8)", "token_hash", first, count);
}

// The same for item ids, keyed on their last eight characters to match idx_search_index_item_key.
// Ids with the same ending are told apart by the full comparison that keyedIn adds.
QString searchItemIn(int first, int count)
{
    return keyedIn("substr(%1, -8)", "item_id", first, count);
}

// ---------------------------------------------------------------- generic row and holder code

namespace {

// Leaves out null values, so an insert of the row hands those columns to the database, which fills
// in the column default or NULL. The bindings are walked in declaration order, as checkedColumns
// needs.
template <class Row> ColumnValues rowColumns(const Row& row)
{
    ColumnValues out;
    for (const auto& b : RowSpec<Row>::get().bindings) {
        SqlValue v = b.get(row);
        if (!v.isNull()) {
            out.emplace_back(b.info.name, std::move(v));
        }
    }
    return out;
}

// Every column, nulls included: a received row replaces all values.
template <class Row> ColumnValues allColumns(const Row& row)
{
    ColumnValues out;
    for (const auto& b : RowSpec<Row>::get().bindings) {
        out.emplace_back(b.info.name, b.get(row));
    }
    return out;
}

// Uses the ordered JSON type, so the keys appear in column order instead of sorted by name. Null
// fields are kept as JSON null, which differs from toColumns, where they are dropped.
template <class Row> nlohmann::ordered_json rowJson(const Row& row)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& b : RowSpec<Row>::get().bindings) {
        out[b.info.field.toStdString()] = b.json(row);
    }
    return out;
}

// Gives the class name followed by the fields in column order, for example AppSetting(key: theme,
// value: dark). The values are written in full without quoting, so the text is for reading and
// cannot be parsed back reliably.
template <class Row> QString rowText(const Row& row)
{
    const auto& spec = RowSpec<Row>::get();
    QStringList parts;
    for (const auto& b : spec.bindings) {
        parts << b.info.field + QStringLiteral(": ") + b.text(row);
    }
    return spec.schema.rowClass + u'(' + parts.join(QStringLiteral(", ")) + u')';
}

// Feeds the field hashes through combine one after another, starting from the caller's seed. Equal
// rows with equal seeds give equal results; a change in column order changes the hash.
template <class Row> size_t rowHash(const Row& row, size_t seed)
{
    for (const auto& b : RowSpec<Row>::get().bindings) {
        seed = combine(seed, b.hash(row));
    }
    return seed;
}

// Skips absent columns but keeps present nulls, so an update can set a column to NULL. That is the
// difference from rowColumns, which drops nulls because a row cannot say whether a null was meant.
template <class Row, class Companion> ColumnValues holderColumns(const Companion& holder)
{
    ColumnValues out;
    for (const auto& b : RowSpec<Row>::get().bindings) {
        if (auto v = b.fromHolder(holder)) {
            out.emplace_back(b.info.name, std::move(*v));
        }
    }
    return out;
}

// Lists the absent fields too, as Value.absent(), so the text shows which columns a statement
// built from the holder would leave alone.
template <class Row, class Companion> QString holderText(const Companion& holder)
{
    const auto& spec = RowSpec<Row>::get();
    QStringList parts;
    for (const auto& b : spec.bindings) {
        parts << b.info.field + QStringLiteral(": ") + b.holderText(holder);
    }
    // Some holders have an extra rowid member that is not a declared column and so has no binding.
    // The requires test adds it to the text where it exists. It is not part of holderColumns and
    // so does not reach a statement.
    if constexpr (requires { holder.rowid; }) {
        parts << QStringLiteral("rowid: ") + (holder.rowid.present()
                                                  ? QStringLiteral("Value(%1)").arg(holder.rowid.value())
                                                  : QStringLiteral("Value.absent()"));
    }
    return spec.schema.companionClass + u'(' + parts.join(QStringLiteral(", ")) + u')';
}

// Adds the quotes without doubling quotes inside the name, which suits the fixed names of the
// schema. Values go through bound parameters instead.
QString quoted(const QString& name)
{
    return u'"' + name + u'"';
}

} // namespace

// Defines the row members as thin calls into the templates above, so the headers can declare them
// without seeing the bindings. Used alone for tables without a companion.
#define QV_DEFINE_ROW(RowT)                                                                                  \
    ColumnValues RowT::toColumns() const                                                                     \
    {                                                                                                        \
        return rowColumns(*this);                                                                            \
    }                                                                                                        \
    nlohmann::ordered_json RowT::toJson() const                                                              \
    {                                                                                                        \
        return rowJson(*this);                                                                               \
    }                                                                                                        \
    QString RowT::toString() const                                                                           \
    {                                                                                                        \
        return rowText(*this);                                                                               \
    }                                                                                                        \
    size_t RowT::hash(size_t seed) const                                                                     \
    {                                                                                                        \
        return rowHash(*this, seed);                                                                         \
    }
// Includes QV_DEFINE_ROW, so a row type must be listed with one of the two macros and not both, or
// its members would be defined twice.
#define QV_DEFINE_HOLDER(RowT, CompT)                                                                        \
    QV_DEFINE_ROW(RowT)                                                                                      \
    ColumnValues CompT::toColumns() const                                                                    \
    {                                                                                                        \
        return holderColumns<RowT>(*this);                                                                   \
    }                                                                                                        \
    QString CompT::toString() const                                                                          \
    {                                                                                                        \
        return holderText<RowT>(*this);                                                                      \
    }

// Goes together with the QV_TABLE entries: a table declared with NoCompanion takes QV_DEFINE_ROW,
// since its bindings have null holder functions.
QV_DEFINE_HOLDER(Item, ItemsCompanion)
QV_DEFINE_HOLDER(Link, LinksCompanion)
QV_DEFINE_HOLDER(SearchIndexData, SearchIndexCompanion)
QV_DEFINE_HOLDER(ChangeLogData, ChangeLogCompanion)
QV_DEFINE_HOLDER(AppSetting, AppSettingsCompanion)
QV_DEFINE_HOLDER(NoteIndice, NoteIndicesCompanion)
QV_DEFINE_HOLDER(TaskIndice, TaskIndicesCompanion)
QV_DEFINE_HOLDER(AllowedDevice, AllowedDevicesCompanion)
QV_DEFINE_HOLDER(SyncMetadataData, SyncMetadataCompanion)
QV_DEFINE_HOLDER(SharingContact, SharingContactsCompanion)
QV_DEFINE_HOLDER(SharedItem, SharedItemsCompanion)
QV_DEFINE_HOLDER(VersionVector, VersionVectorsCompanion)
QV_DEFINE_HOLDER(RetiredDevice, RetiredDevicesCompanion)
QV_DEFINE_HOLDER(VaultFile, VaultFilesCompanion)
QV_DEFINE_HOLDER(FileTransfer, FileTransfersCompanion)
QV_DEFINE_ROW(PeerKnowledgeData)
QV_DEFINE_ROW(SyncSnapshot)
QV_DEFINE_ROW(PairedExtension)

// ---------------------------------------------------------------- inserts shared by all tables

namespace {

// Replace and Upsert differ on a key conflict. INSERT OR REPLACE deletes the old row and writes a
// new one, so columns not given fall back to their defaults; Upsert changes just the given columns
// of the existing row.
enum class InsertKind { Insert, Replace, Upsert };

// The present columns as a bit set, after the integrity check; `values` come in declaration order.
quint64 checkedColumns(const TableSchema& schema, const ColumnValues& values, bool isInserting)
{
    // Walks the columns and the values side by side in one pass, with next pointing at the first
    // value not yet matched. This needs no lookup by name, but it requires the values in
    // declaration order. For app_settings with key and value given the mask is 3; with value
    // alone, in a check that is not for an insert, it is 2.
    quint64 mask = 0;
    size_t next = 0;
    bool valid = true;
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        const ColumnInfo& column = schema.columns[i];
        if (next < values.size() && values[next].first == column.name) {
            valid = valid && (column.nullable || !values[next].second.isNull());
            // Bit i stands for column i, so a table can have at most 64 columns. The widest one
            // declared here, shared_items, has 18.
            mask |= quint64(1) << i;
            ++next;
        } else if (isInserting && column.required()) {
            valid = false;
        }
    }
    // The pass above notes just that something is wrong. The readable list of problems is built by
    // validateColumns on failure, so valid inserts do not pay for it.
    if (!valid) {
        throw InvalidDataException(validateColumns(schema, values, isInserting));
    }
    // A value left over means that its name was not met at or after the current column. Given
    // value before key for app_settings, in a check that is not for an insert, the pass skips key,
    // matches value, and stops with one of two values used.
    if (next != values.size()) {
        throw DatabaseException(
            QStringLiteral("Columns given for %1 are unknown or out of order").arg(schema.name));
    }
    return mask;
}

QString buildInsertSql(const TableSchema& schema, quint64 mask, InsertKind kind)
{
    // Writes names and placeholders in column order, the same order in which runInsert binds the
    // values. An upsert of both app_settings columns gives: INSERT INTO "app_settings" ("key",
    // "value") VALUES (?, ?) ON CONFLICT("key") DO UPDATE SET "key" = ?, "value" = ?.
    QString sql = (kind == InsertKind::Replace ? QStringLiteral("INSERT OR REPLACE INTO ")
                                               : QStringLiteral("INSERT INTO ")) +
                  quoted(schema.name);
    // SQL does not allow an empty column list, so an insert without columns needs the DEFAULT
    // VALUES form. It has no placeholders, so nothing may be bound to it.
    if (mask == 0) {
        return sql + QStringLiteral(" DEFAULT VALUES");
    }
    QStringList names, marks, sets, keys;
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        if (mask & (quint64(1) << i)) {
            names << quoted(schema.columns[i].name);
            marks << QStringLiteral("?");
            // The SET list has placeholders of its own, in addition to those in VALUES. An upsert
            // of n columns therefore has 2n parameters, and runInsert goes through the values
            // twice to fill them.
            sets << quoted(schema.columns[i].name) + QStringLiteral(" = ?");
        }
    }
    sql += QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
           marks.join(QStringLiteral(", ")) + u')';
    if (kind == InsertKind::Upsert) {
        for (const QString& k : schema.primaryKey) {
            keys << quoted(k);
        }
        sql += QStringLiteral(" ON CONFLICT(") + keys.join(QStringLiteral(", ")) +
               QStringLiteral(") DO UPDATE SET ") + sets.join(QStringLiteral(", "));
    }
    return sql;
}

// The statement text for a set of present columns, built once per table, set and kind.
QString insertSql(const TableSchema& schema, quint64 mask, InsertKind kind)
{
    // The cache is shared by the connections and threads of the process, hence the mutex. Entries
    // are not removed; their number is bounded by the column sets that callers really use.
    static std::mutex mutex;
    static std::map<std::tuple<const TableSchema*, quint64, InsertKind>, QString> cache;
    // The schema's address identifies the table. This works because the schemas are statics that
    // are neither moved nor destroyed while the program runs; a temporary schema must not be
    // passed in here.
    const auto key = std::make_tuple(&schema, mask, kind);
    std::lock_guard lock(mutex);
    auto it = cache.find(key);
    if (it == cache.end()) {
        it = cache.emplace(key, buildInsertSql(schema, mask, kind)).first;
    }
    // The returned string is copied while the lock is still held, so the caller does not touch the
    // map afterwards.
    return it->second;
}

qint64 runInsert(Connection& c, const TableSchema& schema, const ColumnValues& values, InsertKind kind)
{
    // Without a key there is nothing to name in ON CONFLICT. Among the declared tables this
    // concerns search_index. The test comes before anything is prepared.
    if (kind == InsertKind::Upsert && schema.primaryKey.isEmpty()) {
        throw DatabaseException(QStringLiteral("Table %1 has no primary key to update on").arg(schema.name));
    }
    // Checked as an insert even for an upsert, because the statement may have to create the row.
    // An upsert that gives the key and one changed column is thus refused if another required
    // column is missing, although the row may already exist; update is the call for that.
    const quint64 mask = checkedColumns(schema, values, true);
    // Without a present column an upsert has nothing to set: a plain insert of the defaults.
    StatementHandle stmt = c.prepare(insertSql(schema, mask, mask == 0 ? InsertKind::Insert : kind));
    // SQLite numbers parameters from 1. The index runs on across the rounds: with two columns,
    // round 0 fills 1 and 2 for VALUES and round 1 fills 3 and 4 for SET. An upsert without
    // columns was turned into a plain insert and needs no second round.
    int index = 1;
    for (int round = 0; round < (kind == InsertKind::Upsert && mask != 0 ? 2 : 1); ++round) {
        for (const auto& [name, value] : values) {
            stmt->bind(index++, value);
        }
    }
    // SQLite does the work inside step, so the statement must be stepped until it reports that it
    // is done; the loop has no rows to handle.
    while (stmt->step()) {
    }
    // For note_indices and task_indices this is the generated id, as an INTEGER PRIMARY KEY is the
    // rowid. When an upsert updates an existing row, SQLite leaves the last insert rowid as it
    // was, so the number says nothing about that row; insertOnConflictUpdate drops it.
    return c.lastInsertRowId();
}

} // namespace

QString insertStatementText(const TableSchema& schema, const QStringList& presentColumns,
                            bool onConflictUpdate)
{
    // The zeros only stand in for values: the SQL text depends on which columns are present, not
    // on what they hold, and a non-null value passes the null check. Passing false for isInserting
    // also lets through a list without the required columns. The names still have to be in
    // declaration order, or checkedColumns throws.
    ColumnValues values;
    for (const QString& name : presentColumns) {
        values.emplace_back(name, SqlValue(0));
    }
    return insertSql(schema, checkedColumns(schema, values, false),
                     onConflictUpdate ? InsertKind::Upsert : InsertKind::Insert);
}

// ---------------------------------------------------------------- Table<Row, Companion>

template <class Row, class Companion>
Table<Row, Companion>::Table(AppDatabase* db, QString alias) : m_db(db), m_alias(std::move(alias))
{
}

// Table objects hold no schema of their own. Instances for the same row type share one static
// spec, whatever their alias.
template <class Row, class Companion> const TableSpec<Row, Companion>& Table<Row, Companion>::spec() const
{
    return RowSpec<Row>::get();
}

template <class Row, class Companion> const TableSchema& Table<Row, Companion>::schema() const
{
    return spec().schema;
}

template <class Row, class Companion>
Row Table<Row, Companion>::map(const QueryRow& row, const QString& prefix) const
{
    // Reads by column name, unlike select, because a row of a joined query has columns of several
    // tables in an order this class does not know. With the prefix i the column id is looked up as
    // i.id, the name that prefixedColumns gives it.
    Row out;
    for (const auto& b : spec().bindings) {
        const QString key = prefix.isEmpty() ? b.info.name : prefix + u'.' + b.info.name;
        const SqlValue v = row.value(key);
        // A field that is not optional has no way to hold NULL, so the row is refused instead of
        // filled with a made-up value. In a LEFT JOIN the columns of the table without a match are
        // NULL, so the caller has to detect that case before calling map.
        if (v.isNull() && !b.info.nullable) {
            throw DatabaseException(QStringLiteral("Column %1.%2 read as NULL but is not nullable")
                                        .arg(schema().name, b.info.name));
        }
        b.set(out, v);
    }
    return out;
}

template <class Row, class Companion>
QStringList Table<Row, Companion>::validateIntegrity(const Companion& holder, bool isInserting) const
{
    // The branch is decided at compile time, so NoCompanion does not need a toColumns member.
    if constexpr (std::is_same_v<Companion, NoCompanion>) {
        Q_UNUSED(holder);
        Q_UNUSED(isInserting);
        return {};
    } else {
        return validateColumns(schema(), holder.toColumns(), isInserting);
    }
}

template <class Row, class Companion>
QStringList Table<Row, Companion>::validateIntegrity(const Row& row, bool isInserting) const
{
    // Null fields are dropped by toColumns, so they count as absent in this check, not as given
    // nulls.
    return validateColumns(schema(), row.toColumns(), isInserting);
}

template <class Row, class Companion>
QString Table<Row, Companion>::prefixedColumns(const QString& qualifier) const
{
    // Builds the select list that map reads back with the same prefix. With the qualifier i, the
    // column id gives "i"."id" AS "i.id"; the dot is part of the quoted alias, so equal column
    // names from two tables do not collide.
    QStringList parts;
    for (const ColumnInfo& c : columns()) {
        parts << QStringLiteral("\"%1\".\"%2\" AS \"%1.%2\"").arg(qualifier, c.name);
    }
    return parts.join(QStringLiteral(", "));
}

// Common end of the blocking inserts. The column check happens in runInsert, so both a holder and
// a row go through it.
template <class Row, class Companion>
qint64 Table<Row, Companion>::insertColumns(Connection& c, const ColumnValues& values, InsertMode mode) const
{
    return runInsert(c, schema(), values,
                     mode == InsertMode::Replace ? InsertKind::Replace : InsertKind::Insert);
}

template <class Row, class Companion>
qint64 Table<Row, Companion>::insert(Connection& c, const Companion& holder, InsertMode mode) const
{
    if constexpr (std::is_same_v<Companion, NoCompanion>) {
        return insertColumns(c, {}, mode);
    } else {
        return insertColumns(c, holder.toColumns(), mode);
    }
}

// Null fields are not sent, so a nullable column with a default would receive that default, not
// NULL. To store an explicit NULL, use a holder with the column present and null.
template <class Row, class Companion>
qint64 Table<Row, Companion>::insertRow(Connection& c, const Row& row, InsertMode mode) const
{
    return insertColumns(c, row.toColumns(), mode);
}

// The holder must have the columns required for a new row even when the row exists. On a conflict
// just the present columns change, and the others keep what is stored.
template <class Row, class Companion>
void Table<Row, Companion>::insertOnConflictUpdate(Connection& c, const Companion& holder) const
{
    if constexpr (std::is_same_v<Companion, NoCompanion>) {
        runInsert(c, schema(), {}, InsertKind::Upsert);
    } else {
        runInsert(c, schema(), holder.toColumns(), InsertKind::Upsert);
    }
}

template <class Row, class Companion>
int Table<Row, Companion>::update(Connection& c, const Companion& holder, const QString& where,
                                  const SqlArgs& args) const
{
    ColumnValues values;
    if constexpr (!std::is_same_v<Companion, NoCompanion>) {
        values = holder.toColumns();
    }
    // A holder without present columns would give an empty SET list, which is not valid SQL.
    // Nothing would change, so no statement runs and the count is 0.
    if (values.empty()) {
        return 0;
    }
    // Checked as an update: missing columns are fine, but a null for a non-nullable column throws
    // before the database is asked.
    const QStringList problems = validateColumns(schema(), values, false);
    if (!problems.isEmpty()) {
        throw InvalidDataException(problems);
    }
    QStringList sets;
    SqlArgs all;
    for (const auto& [name, value] : values) {
        sets << quoted(name) + QStringLiteral(" = ?");
        all.push_back(value);
    }
    // The SET values take the first parameters and the caller's arguments follow. A where text
    // with plain ? marks fits by itself; one with numbered parameters must count past the SET
    // values, so with three columns set, searchItemIn has to start at 4.
    all.insert(all.end(), args.begin(), args.end());
    QString sql = QStringLiteral("UPDATE ") + quoted(schema().name) + QStringLiteral(" SET ") +
                  sets.join(QStringLiteral(", "));
    // An empty where text updates the whole table.
    if (!where.isEmpty()) {
        sql += QStringLiteral(" WHERE ") + where;
    }
    return c.execute(sql, all);
}

// The where and orderBy texts go into the SQL as they are, so values belong in args. Rows are
// collected in full before returning, so a large result takes memory for all its rows at once.
template <class Row, class Companion>
QList<Row> Table<Row, Companion>::select(Connection& c, const QString& where, const SqlArgs& args,
                                         const QString& orderBy, int limit) const
{
    const auto& s = spec();
    QString sql = s.selectSql;
    if (!where.isEmpty()) {
        sql += QStringLiteral(" WHERE ") + where;
    }
    if (!orderBy.isEmpty()) {
        sql += QStringLiteral(" ORDER BY ") + orderBy;
    }
    // A negative limit means no limit; 0 is passed on and gives an empty list.
    if (limit >= 0) {
        sql += QStringLiteral(" LIMIT %1").arg(limit);
    }
    StatementHandle stmt = c.prepare(sql);
    stmt->bindAll(args);
    QList<Row> rows;
    const int n = int(s.bindings.size());
    while (stmt->step()) {
        // The row is created in the list and filled in place, which avoids a copy. The reference
        // is used only until the next emplace_back, which may move the elements.
        Row& row = rows.emplace_back();
        for (int i = 0; i < n; ++i) {
            const auto& b = s.bindings[size_t(i)];
            // Column i of the result belongs to binding i, since selectSql was built from the same
            // list. The null test comes before the read, as the reader of a non-optional type
            // could not report a NULL. Throwing here also discards the rows read so far.
            if (!b.info.nullable && stmt->isNull(i)) {
                throw DatabaseException(QStringLiteral("Column %1.%2 read as NULL but is not nullable")
                                            .arg(s.schema.name, b.info.name));
            }
            b.read(row, *stmt, i);
        }
    }
    return rows;
}

template <class Row, class Companion>
std::optional<Row> Table<Row, Companion>::selectOne(Connection& c, const QString& where, const SqlArgs& args,
                                                    const QString& orderBy) const
{
    // The limit of 1 lets SQLite stop at the first match. Without orderBy, SQL does not say which
    // of several matching rows that is.
    QList<Row> rows = select(c, where, args, orderBy, 1);
    if (rows.isEmpty()) {
        return std::nullopt;
    }
    return std::move(rows.first());
}

// An empty where text deletes the rows of the whole table. Numbered parameters in it start at 1,
// unlike in update.
template <class Row, class Companion>
int Table<Row, Companion>::remove(Connection& c, const QString& where, const SqlArgs& args) const
{
    QString sql = QStringLiteral("DELETE FROM ") + quoted(schema().name);
    if (!where.isEmpty()) {
        sql += QStringLiteral(" WHERE ") + where;
    }
    return c.execute(sql, args);
}

// The overloads without a Connection hand the blocking version to the database object's run and
// return its future. Arguments are captured by value, so the caller's may go away; this is
// captured as a pointer, so the Table has to outlive the queued work.
template <class Row, class Companion>
QFuture<qint64> Table<Row, Companion>::insert(const Companion& holder, InsertMode mode) const
{
    return m_db->run([this, holder, mode](Connection& c) { return insert(c, holder, mode); });
}

template <class Row, class Companion>
QFuture<void> Table<Row, Companion>::insertOnConflictUpdate(const Companion& holder) const
{
    // The lambda returns nothing, which makes the future a QFuture<void>. It still has to be
    // watched by callers who care about a failure such as a missing primary key.
    return m_db->run([this, holder](Connection& c) { insertOnConflictUpdate(c, holder); });
}

template <class Row, class Companion>
QFuture<int> Table<Row, Companion>::update(const Companion& holder, const QString& where,
                                           const SqlArgs& args) const
{
    return m_db->run([this, holder, where, args](Connection& c) { return update(c, holder, where, args); });
}

template <class Row, class Companion>
QFuture<QList<Row>> Table<Row, Companion>::select(const QString& where, const SqlArgs& args,
                                                  const QString& orderBy, int limit) const
{
    // Calling select with the connection first picks the blocking overload; without it the lambda
    // would queue itself again.
    return m_db->run([this, where, args, orderBy, limit](Connection& c) {
        return select(c, where, args, orderBy, limit);
    });
}

template <class Row, class Companion>
QFuture<std::optional<Row>> Table<Row, Companion>::selectOne(const QString& where, const SqlArgs& args,
                                                             const QString& orderBy) const
{
    return m_db->run(
        [this, where, args, orderBy](Connection& c) { return selectOne(c, where, args, orderBy); });
}

template <class Row, class Companion>
QFuture<int> Table<Row, Companion>::remove(const QString& where, const SqlArgs& args) const
{
    return m_db->run([this, where, args](Connection& c) { return remove(c, where, args); });
}

// ---------------------------------------------------------------- insert constructors

ItemsCompanion ItemsCompanion::insert(QString id, QString type, QByteArray encryptedBlob, qint64 version,
                                      qint64 lastModified)
{
    // These constructors take the columns without which a new row makes no sense and leave the
    // rest absent. For an item, tombstone, size and file_count then come from their SQL default of
    // 0.
    ItemsCompanion c;
    c.id = std::move(id);
    c.type = std::move(type);
    c.encryptedBlob = std::move(encryptedBlob);
    c.version = version;
    c.lastModified = lastModified;
    return c;
}

LinksCompanion LinksCompanion::insert(QString id, QString fromId, QString toId, QString role,
                                      qint64 createdAt)
{
    LinksCompanion c;
    c.id = std::move(id);
    c.fromId = std::move(fromId);
    c.toId = std::move(toId);
    c.role = std::move(role);
    c.createdAt = createdAt;
    return c;
}

SearchIndexCompanion SearchIndexCompanion::insert(QString tokenHash, QString itemId, qint64 weight)
{
    SearchIndexCompanion c;
    c.tokenHash = std::move(tokenHash);
    c.itemId = std::move(itemId);
    c.weight = weight;
    return c;
}

ChangeLogCompanion ChangeLogCompanion::insert(QString opId, QString itemId, QString opType, qint64 timestamp,
                                              QString deviceId)
{
    // payload and sequence stay absent here; sequence then starts from its default of 0 unless the
    // caller sets it on the returned holder.
    ChangeLogCompanion c;
    c.opId = std::move(opId);
    c.itemId = std::move(itemId);
    c.opType = std::move(opType);
    c.timestamp = timestamp;
    c.deviceId = std::move(deviceId);
    return c;
}

AppSettingsCompanion AppSettingsCompanion::insert(QString key, QString value)
{
    AppSettingsCompanion c;
    c.key = std::move(key);
    c.value = std::move(value);
    return c;
}

NoteIndicesCompanion NoteIndicesCompanion::insert(QString itemId, QString fieldKey, qint64 lastModified)
{
    // id is left out on purpose of the schema: an absent id lets SQLite generate the key, which
    // runInsert returns.
    NoteIndicesCompanion c;
    c.itemId = std::move(itemId);
    c.fieldKey = std::move(fieldKey);
    c.lastModified = lastModified;
    return c;
}

TaskIndicesCompanion TaskIndicesCompanion::insert(QString itemId, qint64 lastModified)
{
    // As with notes, the id is generated. is_completed falls back to 0, so a new task row counts
    // as open unless the caller sets it.
    TaskIndicesCompanion c;
    c.itemId = std::move(itemId);
    c.lastModified = lastModified;
    return c;
}

AllowedDevicesCompanion AllowedDevicesCompanion::insert(QString deviceId, QString deviceName,
                                                        QString publicKey, qint64 pairedAt)
{
    // Left to the defaults, a new device has auto_sync 0 and is_active 1.
    AllowedDevicesCompanion c;
    c.deviceId = std::move(deviceId);
    c.deviceName = std::move(deviceName);
    c.publicKey = std::move(publicKey);
    c.pairedAt = pairedAt;
    return c;
}

SyncMetadataCompanion SyncMetadataCompanion::insert(QString deviceId, qint64 lastSyncAt)
{
    // status is left absent and becomes 'idle' through the column default.
    SyncMetadataCompanion c;
    c.deviceId = std::move(deviceId);
    c.lastSyncAt = lastSyncAt;
    return c;
}

SharingContactsCompanion SharingContactsCompanion::insert(QString contactId, QString contactName,
                                                          QString publicKey, QString userIdHash,
                                                          qint64 pairedAt)
{
    // The defaults differ from those of allowed_devices: auto_sync is 1 here, as are is_active and
    // is_gateway.
    SharingContactsCompanion c;
    c.contactId = std::move(contactId);
    c.contactName = std::move(contactName);
    c.publicKey = std::move(publicKey);
    c.userIdHash = std::move(userIdHash);
    c.pairedAt = pairedAt;
    return c;
}

SharedItemsCompanion SharedItemsCompanion::insert(QString shareId, QString itemId, QString accessLevel,
                                                  qint64 sharedAt)
{
    SharedItemsCompanion c;
    c.shareId = std::move(shareId);
    c.itemId = std::move(itemId);
    c.accessLevel = std::move(accessLevel);
    c.sharedAt = sharedAt;
    return c;
}

VersionVectorsCompanion VersionVectorsCompanion::insert(QString deviceId)
{
    // last_sequence_seen starts at 0 through its default.
    VersionVectorsCompanion c;
    c.deviceId = std::move(deviceId);
    return c;
}

RetiredDevicesCompanion RetiredDevicesCompanion::insert(QString retiredId, qint64 retiredAt)
{
    // confidence is left to its default, 'handoff'; set it on the returned holder to record
    // something else.
    RetiredDevicesCompanion c;
    c.retiredId = std::move(retiredId);
    c.retiredAt = retiredAt;
    return c;
}

VaultFilesCompanion VaultFilesCompanion::insert(QString id, QString itemId, QByteArray encryptedName,
                                                QByteArray encryptedMimeType, qint64 sizeBytes,
                                                qint64 cipherSize, QString checksum, QByteArray dekWrapped,
                                                qint64 createdAt, qint64 lastModified)
{
    // Absent columns with defaults become blob_format 1, has_thumbnail 0, blob_available 1,
    // sort_order 0 and tombstone 0. A file whose blob is not there yet therefore needs
    // blobAvailable set explicitly.
    VaultFilesCompanion c;
    c.id = std::move(id);
    c.itemId = std::move(itemId);
    c.encryptedName = std::move(encryptedName);
    c.encryptedMimeType = std::move(encryptedMimeType);
    c.sizeBytes = sizeBytes;
    c.cipherSize = cipherSize;
    c.checksum = std::move(checksum);
    c.dekWrapped = std::move(dekWrapped);
    c.createdAt = createdAt;
    c.lastModified = lastModified;
    return c;
}

FileTransfersCompanion FileTransfersCompanion::insert(QString fileId, QString peerDeviceId, QString checksum,
                                                      qint64 totalBytes, qint64 updatedAt)
{
    // bytes_received is left to its default of 0. The file and peer ids together form the key, so
    // one file can have a row per peer.
    FileTransfersCompanion c;
    c.fileId = std::move(fileId);
    c.peerDeviceId = std::move(peerDeviceId);
    c.checksum = std::move(checksum);
    c.totalBytes = totalBytes;
    c.updatedAt = updatedAt;
    return c;
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here. A new table needs its own line, or its users get unresolved symbols.
template class Table<Item, ItemsCompanion>;
template class Table<Link, LinksCompanion>;
template class Table<SearchIndexData, SearchIndexCompanion>;
template class Table<ChangeLogData, ChangeLogCompanion>;
template class Table<AppSetting, AppSettingsCompanion>;
template class Table<NoteIndice, NoteIndicesCompanion>;
template class Table<TaskIndice, TaskIndicesCompanion>;
template class Table<AllowedDevice, AllowedDevicesCompanion>;
template class Table<SyncMetadataData, SyncMetadataCompanion>;
template class Table<SharingContact, SharingContactsCompanion>;
template class Table<SharedItem, SharedItemsCompanion>;
template class Table<VersionVector, VersionVectorsCompanion>;
template class Table<PeerKnowledgeData, NoCompanion>;
template class Table<SyncSnapshot, NoCompanion>;
template class Table<RetiredDevice, RetiredDevicesCompanion>;
template class Table<PairedExtension, NoCompanion>;
template class Table<VaultFile, VaultFilesCompanion>;
template class Table<FileTransfer, FileTransfersCompanion>;

AllowedDevice AllowedDevice::copyWith(const Changes& ch) const
{
    // Starts from a copy, and a field without a change falls back to the current value. The fields
    // read with valueOr are the ones where null is itself a possible new value; a plain optional,
    // as read with value_or, could not tell "set to null" from "leave as it is".
    AllowedDevice d = *this;
    d.deviceId = ch.deviceId.value_or(deviceId);
    d.deviceName = ch.deviceName.value_or(deviceName);
    d.publicKey = ch.publicKey.value_or(publicKey);
    d.pairedAt = ch.pairedAt.value_or(pairedAt);
    d.lastSyncAt = ch.lastSyncAt.valueOr(lastSyncAt);
    d.autoSync = ch.autoSync.value_or(autoSync);
    d.isActive = ch.isActive.value_or(isActive);
    d.userEmail = ch.userEmail.valueOr(userEmail);
    d.attestation = ch.attestation.valueOr(attestation);
    d.vaultTitle = ch.vaultTitle.valueOr(vaultTitle);
    d.deactivatedAt = ch.deactivatedAt.valueOr(deactivatedAt);
    return d;
}

} // namespace quorvan::db
