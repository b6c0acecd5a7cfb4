/*
 * Takes a vault database from the user_version in its header to AppDatabase::schemaVersion. An
 * empty file gets the whole schema at once, while an older one walks an ordered list of steps that
 * add tables, indices and columns and then, in some steps, rewrite rows. open() drives this:
 * structure, data steps and the new version number commit in one transaction, the lookup indices
 * follow in a second, and the switch to WAL comes after both because SQLite cannot make it inside
 * a transaction. The steps hold only names; the definitions come from the current declarations of
 * tables and indices.
 */
#include "database/db/schema_migrator.h"

#include "database/db/app_database.h"
#include "database/db/database_exception.h"
#include "database/db/tables.h"

#include <QCryptographicHash>

#include <algorithm>

namespace quorvan::db {

namespace {

enum class ChangeKind { Table, Index, Column };

struct Change {
    ChangeKind kind;
    const char* name;             // table or index
    const char* column = nullptr; // for Column
};

// Applies to a file whose version is lower than `below`: one at version 13 skips the step marked
// 13 and starts with the one marked 14.
struct Step {
    int below;
    std::vector<Change> changes;
    void (SchemaMigrator::*data)() = nullptr;
};

Change table(const char* name)
{
    return {ChangeKind::Table, name};
}
Change index(const char* name)
{
    return {ChangeKind::Index, name};
}
Change column(const char* tableName, const char* columnName)
{
    return {ChangeKind::Column, tableName, columnName};
}

// Versions ascend, and a table stands before the indices on it. A table made by an early step is
// built from today's declaration, so later steps may find their columns already there: a file at
// version 2 gets shared_items in step 4, and step 6 then has no origin_device_id to add.
const std::vector<Step>& upgradeSteps()
{
    static const std::vector<Step> steps = {
        {2, {column("search_index", "field_key")}},
        {3, {table("allowed_devices"), table("sync_metadata")}},
        {4, {table("sharing_contacts"), table("shared_items")}},
        {5, {column("sharing_contacts", "contact_email")}},
        {6, {column("shared_items", "origin_device_id")}},
        {7,
         {column("allowed_devices", "user_email"), column("shared_items", "owner_email"),
          column("shared_items", "recipient_email")}},
        {8, {column("sharing_contacts", "auto_sync")}},
        {9, {column("shared_items", "recipient_user_id_hash")}},
        {10,
         {column("items", "last_edited_by_device_id"), column("shared_items", "last_updated_by_device_id"),
          column("shared_items", "last_updated_at")}},
        {11, {column("items", "last_edited_by_label")}},
        {12,
         {column("sharing_contacts", "is_gateway"), column("sharing_contacts", "gateway_device_id")},
         &SchemaMigrator::collapseToSingleGateway},
        {13, {column("shared_items", "gateway_own_device_id")}},
        {14,
         {column("change_log", "sequence"), table("version_vectors"), table("peer_knowledge")},
         &SchemaMigrator::backfillChangelogSequences},
        {15, {table("sync_snapshots")}},
        {16, {table("retired_devices")}},
        {17, {index("idx_changelog_device_sequence")}},
        {18,
         {column("shared_items", "owner_user_id_hash"), column("shared_items", "sharing_setup_updated_at")},
         &SchemaMigrator::backfillShareIdentityAndSetupClock},
        {19, {table("paired_extensions")}},
        {20,
         {table("vault_files"), table("file_transfers"), index("idx_vault_files_item"),
          index("idx_vault_files_checksum"), column("items", "file_count")}},
        {21, {}, &SchemaMigrator::resetSearchIndex},
        {22, {column("allowed_devices", "attestation")}},
        {23, {column("items", "content_modified_at")}},
        {24, {column("allowed_devices", "vault_title")}},
        {25, {column("sharing_contacts", "vault_title")}},
        {26, {column("allowed_devices", "deactivated_at")}},
        {27, {column("sharing_contacts", "held_by_device_id")}},
    };
    return steps;
}

// A name that no declaration carries throws, so a misspelt step undoes the upgrade instead of
// leaving the index out.
const SchemaIndex& schemaIndex(const QString& name)
{
    for (const SchemaIndex& i : allSchemaIndices()) {
        if (i.name == name) {
            return i;
        }
    }
    throw DatabaseException(QStringLiteral("Unknown index %1").arg(name));
}

// Reads every page of a file that is about to be upgraded, so that a damaged file fails before
// any step writes to it.
void checkIntegrity(Connection& c)
{
    // The argument 1 ends the check at the first problem. A sound file answers with the single row
    // "ok"; no row at all counts as damage too.
    const ResultSet rows = c.query(QStringLiteral("PRAGMA quick_check(1)"));
    const QString verdict = rows.empty() ? QString() : rows.front().at(0).toText();
    if (verdict != QStringLiteral("ok")) {
        throw DatabaseException(QStringLiteral("Database %1 is damaged: %2").arg(c.path(), verdict));
    }
}

} // namespace

// Spellings that differ only in case or outer blanks give the same 64 digits. A blank address
// still gives a hash, the same one for every blank, so callers have to rule that out first.
QString personIdentityHash(const QString& email)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(email.trimmed().toLower().toUtf8(), QCryptographicHash::Sha256).toHex());
}

int SchemaMigrator::open(Connection& connection, const std::function<void(bool)>& setUpgrading)
{
    SchemaMigrator m(connection);
    // The first read of the header: a file that is not SQLite or is truncated fails here,
    // before anything is written.
    int previous = m.userVersion();
    // Set before any step can delete rows, so that removed content is overwritten with zeros
    // instead of staying readable in free pages.
    connection.executeScript(QStringLiteral("PRAGMA secure_delete = ON;"));
    // One upgrade as far as the opening screen is concerned, however many steps it takes.
    bool upgrading = false;
    // Both the upgrade and the lookup indices may announce themselves; the flag makes that a
    // single true, matched by a single false below.
    const auto startUpgrading = [&] {
        if (!upgrading) {
            upgrading = true;
            setUpgrading(true);
        }
    };
    try {
        if (previous != AppDatabase::schemaVersion) {
            // IMMEDIATE takes the write lock at once, so the version read next stays valid until
            // the commit.
            Transaction transaction(connection, Transaction::Mode::Immediate);
            // Another connection may have finished the same work while this one waited for the lock.
            previous = m.userVersion();
            // SQLite reports 0 for a file that never set a version, so 0 means a new database: no
            // step runs and no upgrade is announced.
            if (previous == 0) {
                m.createAll();
            } else if (previous != AppDatabase::schemaVersion) {
                startUpgrading();
                checkIntegrity(connection);
                m.runUpgrade(previous);
            }
            // Skipped when another connection got there first. The number is stored in the
            // database header and rolls back with the rest, so a failed upgrade keeps its old
            // version and is tried again at the next opening.
            if (previous != AppDatabase::schemaVersion) {
                connection.executeScript(
                    QStringLiteral("PRAGMA user_version = %1;").arg(AppDatabase::schemaVersion));
            }
            transaction.commit();
        }
        // Outside the version test, because a file with the current version can still lack one of
        // these indices.
        m.addLookupIndices(startUpgrading);
    } catch (...) {
        // The transaction has left its scope by now and is rolled back before the screen hears
        // that the upgrade is over.
        if (upgrading) {
            setUpgrading(false);
        }
        throw;
    }
    if (upgrading) {
        setUpgrading(false);
    }
    connection.query(QStringLiteral("PRAGMA journal_mode = WAL;"));
    // Only files that went through resetSearchIndex(): version 20 qualifies, 21 and a new file do
    // not. TRUNCATE copies the log into the database and cuts it to zero length, so earlier page
    // contents do not stay behind in the log.
    if (previous != 0 && previous != AppDatabase::schemaVersion && previous < 21) {
        // SQLite refuses the checkpoint as "locked" when it directly follows the mode switch
        // on a connection that ran quick_check; one read in the new mode settles it.
        m.userVersion();
        connection.executeScript(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    // Tables touched while creating or upgrading are dropped from the record, so the first
    // takeWrittenTables() reports ordinary writes only.
    connection.discardWrittenTables();
    // The value re-read under the lock if there was a transaction: 0 for a file created here, the
    // old version after an upgrade, the current one if nothing was left to do.
    return previous;
}

int SchemaMigrator::userVersion()
{
    return int(m_c.queryValue(QStringLiteral("PRAGMA user_version;")).value_or(SqlValue(0)).toInt());
}

void SchemaMigrator::addLookupIndices(const std::function<void()>& startUpgrading)
{
    const auto& indices = lookupIndices();
    const auto exists = [this](const QString& name) {
        return !name.isEmpty() && schemaEntityExists(QStringLiteral("index"), name);
    };
    // An index is in order when it exists and the one it replaces is gone. exists() is false for
    // an empty name, so an index that replaces nothing only has to be present.
    const auto current = [&](const SchemaIndex& i) { return exists(i.name) && !exists(i.supersedes); };
    if (std::all_of(indices.begin(), indices.end(), current)) {
        return; // the usual opening: a read, no write lock
    }
    // IF NOT EXISTS: another connection may have added them while this one waited for the lock.
    Transaction transaction(m_c, Transaction::Mode::Immediate);
    // Indexing the rows of a large vault takes a while, which the opening screen says.
    if (m_c.queryValue(QStringLiteral("SELECT EXISTS (SELECT 1 FROM search_index)"))
            .value_or(SqlValue(qint64(0)))
            .toBool()) {
        // A new vault has no rows here, so creating one never shows as an upgrade.
        startUpgrading();
    }
    // Drops and creation share the transaction, so other connections see either the old indices or
    // the new ones.
    for (const SchemaIndex& i : indices) {
        if (exists(i.supersedes)) {
            m_c.executeScript(QStringLiteral("DROP INDEX IF EXISTS \"%1\"").arg(i.supersedes));
        }
    }
    createLookupIndices(m_c);
    transaction.commit();
}

// For version 0 only. Data steps are not needed, as there are no rows to convert, and the caller's
// transaction removes a partly built schema.
void SchemaMigrator::createAll()
{
    for (const auto& entity : AppDatabase::allSchemaEntities()) {
        m_c.executeScript(entity.createSql);
    }
}

// Needs the caller's transaction and leaves user_version to it. With previous = 19 the steps up to
// 19 are passed over and 20 to 27 run in order.
void SchemaMigrator::runUpgrade(int previous)
{
    for (const Step& step : upgradeSteps()) {
        if (previous >= step.below) {
            continue;
        }
        for (const Change& change : step.changes) {
            const QString name = QString::fromLatin1(change.name);
            switch (change.kind) {
            case ChangeKind::Table:
                createTableIfAbsent(name);
                break;
            case ChangeKind::Index:
                createIndexIfAbsent(name);
                break;
            case ChangeKind::Column:
                addColumnIfAbsent(name, QString::fromLatin1(change.column));
                break;
            }
        }
        // Comes after the structure, since the data methods write to columns and tables that their
        // own step has just added, such as change_log.sequence and version_vectors.
        if (step.data != nullptr) {
            (this->*step.data)();
        }
    }
}

bool SchemaMigrator::schemaEntityExists(const QString& type, const QString& name)
{
    return m_c
        .queryValue(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ? LIMIT 1;"),
                    {type, name})
        .has_value();
}

void SchemaMigrator::createTableIfAbsent(const QString& tableName)
{
    if (!schemaEntityExists(QStringLiteral("table"), tableName)) {
        m_c.executeScript(tableSchema(tableName).createSql());
    }
}

void SchemaMigrator::createIndexIfAbsent(const QString& indexName)
{
    if (!schemaEntityExists(QStringLiteral("index"), indexName)) {
        m_c.executeScript(schemaIndex(indexName).createSql);
    }
}

// A table that does not exist gives no rows and so false; the ALTER TABLE in addColumnIfAbsent()
// then fails and stops the upgrade.
bool SchemaMigrator::columnExists(const QString& tableName, const QString& columnName)
{
    // The table name is a constant of the schema, never outside input.
    const ResultSet rows = m_c.query(QStringLiteral("PRAGMA table_info(\"%1\");").arg(tableName));
    return std::any_of(rows.begin(), rows.end(), [&](const QueryRow& r) {
        return r.value(QStringLiteral("name")).toText() == columnName;
    });
}

void SchemaMigrator::addColumnIfAbsent(const QString& tableName, const QString& columnName)
{
    if (columnExists(tableName, columnName)) {
        return;
    }
    // SQLite adds a NOT NULL column only if it has a default other than NULL, so a column named in
    // a step must be declared nullable or with such a default.
    const ColumnInfo* info = tableSchema(tableName).column(columnName);
    if (info == nullptr) {
        throw DatabaseException(QStringLiteral("Unknown column %1.%2").arg(tableName, columnName));
    }
    m_c.executeScript(QStringLiteral("ALTER TABLE \"%1\" ADD COLUMN %2;").arg(tableName, info->definition()));
}

// Groups the active contacts by user_id_hash and makes the most recently seen one the gateway of
// its group. With A seen at 100, B at 300 and C at 200, B gets is_gateway 1, A and C get 0, and
// all three get B as gateway_device_id. Inactive contacts keep their values.
void SchemaMigrator::collapseToSingleGateway()
{
    struct Contact {
        QString id;
        qint64 lastSeen;
    };
    QStringList order;
    QHash<QString, QList<Contact>> groups;
    for (const QueryRow& r : m_c.query(QStringLiteral(
             "SELECT contact_id, user_id_hash, last_seen_at FROM sharing_contacts WHERE is_active <> 0"))) {
        const QString person = r.at(1).toText();
        if (!groups.contains(person)) {
            order << person;
        }
        groups[person].append({r.at(0).toText(), r.at(2).toInt()});
    }
    for (const QString& person : order) {
        QList<Contact>& group = groups[person];
        // Newest first. A NULL last_seen_at was read as 0 and so falls behind any real time; equal
        // times keep the order of the query.
        std::stable_sort(group.begin(), group.end(),
                         [](const Contact& a, const Contact& b) { return a.lastSeen > b.lastSeen; });
        for (qsizetype i = 0; i < group.size(); ++i) {
            m_c.execute(
                QStringLiteral(
                    "UPDATE sharing_contacts SET is_gateway = ?, gateway_device_id = ? WHERE contact_id = ?"),
                {i == 0, group.first().id, group[i].id});
        }
    }
}

// Numbers each device's operations from 1 by time, with op_id deciding ties, then stores the
// highest number per device. Operations of d1, d2, d1 in that order get 1, 1, 2, and the entries
// become d1 = 2 and d2 = 1.
void SchemaMigrator::backfillChangelogSequences()
{
    QStringList devices;
    QHash<QString, qint64> counters;
    // query() has read every row into memory before the loop begins, so the updates inside cannot
    // disturb the read.
    for (const QueryRow& r : m_c.query(
             QStringLiteral("SELECT op_id, device_id FROM change_log ORDER BY timestamp ASC, op_id ASC"))) {
        const QString device = r.at(1).toText();
        if (!counters.contains(device)) {
            devices << device;
        }
        // The hash inserts 0 for a new device, so its first number is 1. This also makes
        // contains() true, hence the check above comes first.
        const qint64 next = ++counters[device];
        m_c.execute(QStringLiteral("UPDATE change_log SET sequence = ? WHERE op_id = ?"), {next, r.at(0)});
    }
    const VersionVectorsTable vectors(nullptr);
    for (const QString& device : devices) {
        vectors.setEntry(m_c, device, counters.value(device));
    }
}

void SchemaMigrator::backfillShareIdentityAndSetupClock()
{
    const ResultSet rows =
        m_c.query(QStringLiteral("SELECT share_id, owner_contact_id, owner_email, owner_user_id_hash, "
                                 "sharing_setup_updated_at, last_updated_at, shared_at FROM shared_items"));
    for (const QueryRow& r : rows) {
        SqlValue identity = r.at(3);
        const SqlValue ownerContact = r.at(1);
        // A share without an owner contact keeps its identity as it is, even when that is NULL or
        // empty.
        if ((identity.isNull() || identity.toText().isEmpty()) && !ownerContact.isNull()) {
            const SqlValue email = r.at(2);
            if (!email.isNull() && !email.toText().trimmed().isEmpty()) {
                identity = personIdentityHash(email.toText());
            } else {
                // Fallback for a blank e-mail. If the contact is gone or has no hash, the identity
                // stays as it was found.
                const auto contactHash = m_c.queryValue(
                    QStringLiteral("SELECT user_id_hash FROM sharing_contacts WHERE contact_id = ? LIMIT 1"),
                    {ownerContact});
                if (contactHash && !contactHash->toText().isEmpty()) {
                    identity = *contactHash;
                }
            }
        }
        // First of setup time, last update and share time that is not NULL: NULL, 500, 300 gives
        // 500.
        const SqlValue clock = !r.at(4).isNull() ? r.at(4) : !r.at(5).isNull() ? r.at(5) : r.at(6);
        m_c.execute(QStringLiteral("UPDATE shared_items SET owner_user_id_hash = ?, sharing_setup_updated_at "
                                   "= ? WHERE share_id = ?"),
                    {identity, clock, r.at(0)});
    }
}

// Emptying the index and noting the pending rebuild happen in the upgrade's one transaction, so
// neither is committed without the other.
void SchemaMigrator::resetSearchIndex()
{
    m_c.executeScript(QStringLiteral("PRAGMA secure_delete = ON;"));
    m_c.execute(QStringLiteral("DELETE FROM search_index"));
    AppSettingsTable(nullptr).save(m_c, QStringLiteral("search_index_rebuild_pending"), QStringLiteral("1"));
}

} // namespace quorvan::db
