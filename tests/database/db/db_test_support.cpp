/*
 * Builds SQLite files as earlier schema versions left them and reads files back in a form tests
 * can compare, without going through AppDatabase. buildOldSchema replays the step list up to a
 * chosen version and stamps that number, so a later open finds a file that needs upgrading.
 * describeSchema and masterEntries turn a schema into text, while the raw helpers run statements
 * for setup and checks. Each helper opens its own connection for the length of the call, so what
 * passes between them is the file on disk.
 */
#include "db_test_support.h"

#include "database/db/sqlite_connection.h"

namespace quorvan::db::test {

namespace {

// What each version of the application added, as that version wrote it.
struct HistoryStep {
    // First version whose schema includes this step; a file built for version n gets the steps
    // numbered up to and including n.
    int version;
    const char* sql;
};

// Entries have to stay in ascending order, because buildOldSchema runs them as listed and ALTER
// TABLE fails when its table is not there yet: shared_items comes with 4 and gains columns from 6
// on. There is no entry for 21, so files built for 20 and 21 have the same tables and differ in
// user_version alone. Changing an old entry alters what the upgrade tests start from; a new schema
// version needs a further entry.
const HistoryStep kHistory[] = {
    {1, R"(CREATE TABLE "items" ("id" TEXT NOT NULL, "type" TEXT NOT NULL, "encrypted_name" BLOB NULL,
          "encrypted_blob" BLOB NOT NULL, "version" INTEGER NOT NULL, "last_modified" INTEGER NOT NULL,
          "tombstone" INTEGER NOT NULL DEFAULT 0 CHECK ("tombstone" IN (0, 1)),
          "size" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("id"));
        CREATE TABLE "links" ("id" TEXT NOT NULL, "from_id" TEXT NOT NULL REFERENCES items (id),
          "to_id" TEXT NOT NULL REFERENCES items (id), "role" TEXT NOT NULL, "created_at" INTEGER NOT NULL,
          "size" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("id"));
        CREATE TABLE "search_index" ("token_hash" TEXT NOT NULL, "item_id" TEXT NOT NULL REFERENCES items (id),
          "weight" INTEGER NOT NULL);
        CREATE TABLE "change_log" ("op_id" TEXT NOT NULL, "item_id" TEXT NOT NULL, "op_type" TEXT NOT NULL,
          "payload" BLOB NULL, "timestamp" INTEGER NOT NULL, "device_id" TEXT NOT NULL, PRIMARY KEY ("op_id"));
        CREATE TABLE "app_settings" ("key" TEXT NOT NULL, "value" TEXT NOT NULL, PRIMARY KEY ("key"));
        CREATE TABLE "note_indices" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
          "item_id" TEXT NOT NULL REFERENCES items (id), "field_key" TEXT NOT NULL, "last_modified" INTEGER NOT NULL);
        CREATE TABLE "task_indices" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
          "item_id" TEXT NOT NULL REFERENCES items (id),
          "is_completed" INTEGER NOT NULL DEFAULT 0 CHECK ("is_completed" IN (0, 1)), "due_date" INTEGER NULL,
          "reminder_time" INTEGER NULL, "list_id" TEXT NULL REFERENCES items (id), "last_modified" INTEGER NOT NULL,
          "field_key" TEXT NULL, "completed_at" INTEGER NULL, "status" TEXT NULL);)"},
    {2, R"(ALTER TABLE "search_index" ADD COLUMN "field_key" TEXT NULL;)"},
    {3, R"(CREATE TABLE "allowed_devices" ("device_id" TEXT NOT NULL, "device_name" TEXT NOT NULL,
          "public_key" TEXT NOT NULL, "paired_at" INTEGER NOT NULL, "last_sync_at" INTEGER NULL,
          "auto_sync" INTEGER NOT NULL DEFAULT 0 CHECK ("auto_sync" IN (0, 1)),
          "is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)), PRIMARY KEY ("device_id"));
        CREATE TABLE "sync_metadata" ("device_id" TEXT NOT NULL, "last_sync_at" INTEGER NOT NULL,
          "last_sync_op_id" TEXT NULL, "status" TEXT NOT NULL DEFAULT 'idle', PRIMARY KEY ("device_id"));)"},
    {4, R"(CREATE TABLE "sharing_contacts" ("contact_id" TEXT NOT NULL, "contact_name" TEXT NOT NULL,
          "public_key" TEXT NOT NULL, "user_id_hash" TEXT NOT NULL, "paired_at" INTEGER NOT NULL,
          "last_seen_at" INTEGER NULL, "is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)),
          PRIMARY KEY ("contact_id"));
        CREATE TABLE "shared_items" ("share_id" TEXT NOT NULL, "item_id" TEXT NOT NULL REFERENCES items (id),
          "owner_contact_id" TEXT NULL REFERENCES sharing_contacts (contact_id),
          "recipient_contact_id" TEXT NULL REFERENCES sharing_contacts (contact_id), "access_level" TEXT NOT NULL,
          "expires_at" INTEGER NULL, "shared_at" INTEGER NOT NULL, "last_synced_at" INTEGER NULL,
          "is_revoked" INTEGER NOT NULL DEFAULT 0 CHECK ("is_revoked" IN (0, 1)), PRIMARY KEY ("share_id"));)"},
    {5, R"(ALTER TABLE "sharing_contacts" ADD COLUMN "contact_email" TEXT NULL;)"},
    {6, R"(ALTER TABLE "shared_items" ADD COLUMN "origin_device_id" TEXT NULL;)"},
    {7, R"(ALTER TABLE "allowed_devices" ADD COLUMN "user_email" TEXT NULL;
        ALTER TABLE "shared_items" ADD COLUMN "owner_email" TEXT NULL;
        ALTER TABLE "shared_items" ADD COLUMN "recipient_email" TEXT NULL;)"},
    {8, R"(ALTER TABLE "sharing_contacts" ADD COLUMN "auto_sync" INTEGER NOT NULL DEFAULT 1
          CHECK ("auto_sync" IN (0, 1));)"},
    {9, R"(ALTER TABLE "shared_items" ADD COLUMN "recipient_user_id_hash" TEXT NULL;)"},
    {10, R"(ALTER TABLE "items" ADD COLUMN "last_edited_by_device_id" TEXT NULL;
        ALTER TABLE "shared_items" ADD COLUMN "last_updated_by_device_id" TEXT NULL;
        ALTER TABLE "shared_items" ADD COLUMN "last_updated_at" INTEGER NULL;)"},
    {11, R"(ALTER TABLE "items" ADD COLUMN "last_edited_by_label" TEXT NULL;)"},
    {12, R"(ALTER TABLE "sharing_contacts" ADD COLUMN "is_gateway" INTEGER NOT NULL DEFAULT 1
          CHECK ("is_gateway" IN (0, 1));
        ALTER TABLE "sharing_contacts" ADD COLUMN "gateway_device_id" TEXT NULL;)"},
    {13, R"(ALTER TABLE "shared_items" ADD COLUMN "gateway_own_device_id" TEXT NULL;)"},
    {14, R"(ALTER TABLE "change_log" ADD COLUMN "sequence" INTEGER NOT NULL DEFAULT 0;
        CREATE TABLE "version_vectors" ("device_id" TEXT NOT NULL,
          "last_sequence_seen" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("device_id"));
        CREATE TABLE "peer_knowledge" ("peer_device_id" TEXT NOT NULL, "known_vector_json" TEXT NOT NULL,
          "last_updated" INTEGER NOT NULL, PRIMARY KEY ("peer_device_id"));)"},
    {15, R"(CREATE TABLE "sync_snapshots" ("snapshot_id" TEXT NOT NULL, "created_at" INTEGER NOT NULL,
          "vector_json" TEXT NOT NULL, "compressed_state_blob" BLOB NOT NULL, PRIMARY KEY ("snapshot_id"));)"},
    {16, R"(CREATE TABLE "retired_devices" ("retired_id" TEXT NOT NULL, "superseded_by" TEXT NULL,
          "retired_at" INTEGER NOT NULL, "confidence" TEXT NOT NULL DEFAULT 'handoff', "reason" TEXT NULL,
          PRIMARY KEY ("retired_id"));)"},
    {17, R"(CREATE INDEX idx_changelog_device_sequence ON change_log (device_id, sequence);)"},
    {18, R"(ALTER TABLE "shared_items" ADD COLUMN "owner_user_id_hash" TEXT NULL;
        ALTER TABLE "shared_items" ADD COLUMN "sharing_setup_updated_at" INTEGER NULL;)"},
    {19, R"(CREATE TABLE "paired_extensions" ("install_id" TEXT NOT NULL, "label" TEXT NOT NULL,
          "browser" TEXT NULL, "public_key" TEXT NULL, "paired_at" INTEGER NOT NULL, "last_seen_at" INTEGER NULL,
          PRIMARY KEY ("install_id"));)"},
    {20,
     R"(CREATE TABLE "vault_files" ("id" TEXT NOT NULL, "item_id" TEXT NOT NULL, "encrypted_name" BLOB NOT NULL,
          "encrypted_mime_type" BLOB NOT NULL, "size_bytes" INTEGER NOT NULL, "cipher_size" INTEGER NOT NULL,
          "checksum" TEXT NOT NULL, "dek_wrapped" BLOB NOT NULL, "blob_format" INTEGER NOT NULL DEFAULT 1,
          "has_thumbnail" INTEGER NOT NULL DEFAULT 0 CHECK ("has_thumbnail" IN (0, 1)),
          "blob_available" INTEGER NOT NULL DEFAULT 1 CHECK ("blob_available" IN (0, 1)),
          "sort_order" INTEGER NOT NULL DEFAULT 0, "created_at" INTEGER NOT NULL, "last_modified" INTEGER NOT NULL,
          "tombstone" INTEGER NOT NULL DEFAULT 0 CHECK ("tombstone" IN (0, 1)),
          "last_edited_by_device_id" TEXT NULL, PRIMARY KEY ("id"));
        CREATE TABLE "file_transfers" ("file_id" TEXT NOT NULL, "peer_device_id" TEXT NOT NULL,
          "checksum" TEXT NOT NULL, "bytes_received" INTEGER NOT NULL DEFAULT 0, "total_bytes" INTEGER NOT NULL,
          "updated_at" INTEGER NOT NULL, PRIMARY KEY ("file_id", "peer_device_id"));
        CREATE INDEX idx_vault_files_item ON vault_files (item_id);
        CREATE INDEX idx_vault_files_checksum ON vault_files (checksum);
        ALTER TABLE "items" ADD COLUMN "file_count" INTEGER NOT NULL DEFAULT 0;)"},
    {22, R"(ALTER TABLE "allowed_devices" ADD COLUMN "attestation" TEXT NULL;)"},
    {23, R"(ALTER TABLE "items" ADD COLUMN "content_modified_at" INTEGER NULL;)"},
    {24, R"(ALTER TABLE "allowed_devices" ADD COLUMN "vault_title" TEXT NULL;)"},
    {25, R"(ALTER TABLE "sharing_contacts" ADD COLUMN "vault_title" TEXT NULL;)"},
    {26, R"(ALTER TABLE "allowed_devices" ADD COLUMN "deactivated_at" INTEGER NULL;)"},
    {27, R"(ALTER TABLE "sharing_contacts" ADD COLUMN "held_by_device_id" TEXT NULL;)"},
};

// The caller owns the connection. The synchronous setting belongs to it and is not stored in the
// file, so an AppDatabase that opens the same path later is not affected.
std::unique_ptr<Connection> openRaw(const QString& path)
{
    auto c = Connection::open(path);
    c->executeScript(QStringLiteral("PRAGMA synchronous = OFF;")); // fixtures need no durability
    return c;
}

} // namespace

// The plain CREATE TABLE statements of buildOldSchema fail on a leftover file, so freshDir has to
// give a folder without an earlier db.sqlite, even when one test asks twice with the same name.
QString freshDbPath(const QString& name)
{
    return quorvan::test::freshDir(name) + QStringLiteral("/db.sqlite");
}

// The file must not have these tables yet, since the steps cannot be repeated. Version 2, for
// example, runs entries 1 and 2 and skips the rest.
void buildOldSchema(const QString& path, int version)
{
    auto c = openRaw(path);
    for (const HistoryStep& step : kHistory) {
        if (step.version <= version) {
            c->executeScript(QString::fromUtf8(step.sql));
        }
    }
    c->executeScript(QStringLiteral("PRAGMA user_version = %1;").arg(version));
}

// Lists tables first and indexes after them, joined into one string so that two files compare with
// a single equality check. Views and triggers are left out, and so are CHECK, REFERENCES and
// AUTOINCREMENT clauses, which table_info does not report; masterEntries shows the full sql where
// these matter.
QString describeSchema(const QString& path)
{
    auto c = openRaw(path);
    QStringList out;
    for (const QueryRow& t : c->query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                                     "AND name NOT LIKE 'sqlite_%' ORDER BY name"))) {
        const QString table = t.at(0).toText();
        QStringList columns;
        for (const QueryRow& col : c->query(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table))) {
            // A column becomes, for example, "tombstone INTEGER notnull=1 default=0 pk=0". The
            // default is SQL text, so 'idle' keeps its quotes, and a dash means there is none. pk
            // is the 1-based place in the primary key: file_id and peer_device_id in
            // file_transfers give 1 and 2.
            columns << QStringLiteral("%1 %2 notnull=%3 default=%4 pk=%5")
                           .arg(col.value("name").toText(), col.value("type").toText())
                           .arg(col.value("notnull").toInt())
                           .arg(col.value("dflt_value").isNull() ? QStringLiteral("-")
                                                                 : col.value("dflt_value").toText())
                           .arg(col.value("pk").toInt());
        }
        // ALTER TABLE appends a column at the end, while a newly created table can declare it
        // anywhere, so without the sort an upgraded file could differ from a fresh one by order
        // alone.
        columns.sort();
        out << table + QStringLiteral(": ") + columns.join(QStringLiteral("; "));
    }
    // Indexes that SQLite makes itself for primary keys have a null sql and are skipped. The
    // others are compared by their stored statement, so even different spacing inside it counts.
    for (const QueryRow& i : c->query(QStringLiteral(
             "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"))) {
        out << QStringLiteral("index ") + i.at(0).toText() + QStringLiteral(": ") + i.at(1).toText();
    }
    return out.join(u'\n');
}

// Unlike describeSchema, this keeps the stored sql of tables, so column order and wording count
// when two results are compared.
QStringList masterEntries(const QString& path)
{
    auto c = openRaw(path);
    QStringList out;
    for (const QueryRow& r : c->query(QStringLiteral(
             "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"))) {
        out << r.at(0).toText() + u'|' + r.at(1).toText() + u'|' + r.at(2).toText();
    }
    return out;
}

void rawExec(const QString& path, const QString& sql, const SqlArgs& args)
{
    openRaw(path)->execute(sql, args);
}

ResultSet rawQuery(const QString& path, const QString& sql, const SqlArgs& args)
{
    // The temporary connection is destroyed before the caller reads the rows, so the ResultSet has
    // to hold its data itself.
    return openRaw(path)->query(sql, args);
}

qint64 rawInt(const QString& path, const QString& sql, const SqlArgs& args)
{
    // A query that gives no value falls back to a default-constructed SqlValue, so the caller gets
    // a number then too. Use rawQuery and its size where a missing row must be told from a number.
    return openRaw(path)->queryValue(sql, args).value_or(SqlValue()).toInt();
}

} // namespace quorvan::db::test
