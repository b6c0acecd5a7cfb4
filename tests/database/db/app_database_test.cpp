/*
 * Tests the database object against real files: creation, upgrade, failure to open, change
 * signals, grouped commits, log copying and shutdown. Work is handed to the object's own worker
 * thread and comes back through futures, which await resolves on the test's thread. Many results
 * are then read again by path through the raw helpers, which shows what reached the file rather
 * than what the object believes. Tests that edit a file by hand first let the object that made it
 * close.
 */
#include "db_test_support.h"
#include "foundation/worker/background_threads.h"
#include "store/records/change_log_service.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>

#include <array>
#include <atomic>
#include <latch>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvan::db;
using namespace quorvan::db::test;

namespace {

// The schema of a new file, as SQLite keeps it.
const QStringList kFreshMaster =
    {
        R"(table|items|CREATE TABLE "items" ("id" TEXT NOT NULL, "type" TEXT NOT NULL, "encrypted_name" BLOB NULL, "encrypted_blob" BLOB NOT NULL, "version" INTEGER NOT NULL, "last_modified" INTEGER NOT NULL, "tombstone" INTEGER NOT NULL DEFAULT 0 CHECK ("tombstone" IN (0, 1)), "size" INTEGER NOT NULL DEFAULT 0, "last_edited_by_device_id" TEXT NULL, "last_edited_by_label" TEXT NULL, "file_count" INTEGER NOT NULL DEFAULT 0, "content_modified_at" INTEGER NULL, PRIMARY KEY ("id")))",
        R"(table|links|CREATE TABLE "links" ("id" TEXT NOT NULL, "from_id" TEXT NOT NULL REFERENCES items (id), "to_id" TEXT NOT NULL REFERENCES items (id), "role" TEXT NOT NULL, "created_at" INTEGER NOT NULL, "size" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("id")))",
        R"(table|search_index|CREATE TABLE "search_index" ("token_hash" TEXT NOT NULL, "item_id" TEXT NOT NULL REFERENCES items (id), "field_key" TEXT NULL, "weight" INTEGER NOT NULL))",
        R"(table|change_log|CREATE TABLE "change_log" ("op_id" TEXT NOT NULL, "item_id" TEXT NOT NULL, "op_type" TEXT NOT NULL, "payload" BLOB NULL, "timestamp" INTEGER NOT NULL, "device_id" TEXT NOT NULL, "sequence" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("op_id")))",
        R"(table|app_settings|CREATE TABLE "app_settings" ("key" TEXT NOT NULL, "value" TEXT NOT NULL, PRIMARY KEY ("key")))",
        R"(table|note_indices|CREATE TABLE "note_indices" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "item_id" TEXT NOT NULL REFERENCES items (id), "field_key" TEXT NOT NULL, "last_modified" INTEGER NOT NULL))",
        R"(table|task_indices|CREATE TABLE "task_indices" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "item_id" TEXT NOT NULL REFERENCES items (id), "is_completed" INTEGER NOT NULL DEFAULT 0 CHECK ("is_completed" IN (0, 1)), "due_date" INTEGER NULL, "reminder_time" INTEGER NULL, "list_id" TEXT NULL REFERENCES items (id), "last_modified" INTEGER NOT NULL, "field_key" TEXT NULL, "completed_at" INTEGER NULL, "status" TEXT NULL))",
        R"(table|allowed_devices|CREATE TABLE "allowed_devices" ("device_id" TEXT NOT NULL, "device_name" TEXT NOT NULL, "public_key" TEXT NOT NULL, "paired_at" INTEGER NOT NULL, "last_sync_at" INTEGER NULL, "auto_sync" INTEGER NOT NULL DEFAULT 0 CHECK ("auto_sync" IN (0, 1)), "is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)), "user_email" TEXT NULL, "attestation" TEXT NULL, "vault_title" TEXT NULL, "deactivated_at" INTEGER NULL, PRIMARY KEY ("device_id")))",
        R"(table|sync_metadata|CREATE TABLE "sync_metadata" ("device_id" TEXT NOT NULL, "last_sync_at" INTEGER NOT NULL, "last_sync_op_id" TEXT NULL, "status" TEXT NOT NULL DEFAULT 'idle', PRIMARY KEY ("device_id")))",
        R"(table|sharing_contacts|CREATE TABLE "sharing_contacts" ("contact_id" TEXT NOT NULL, "contact_name" TEXT NOT NULL, "public_key" TEXT NOT NULL, "user_id_hash" TEXT NOT NULL, "contact_email" TEXT NULL, "paired_at" INTEGER NOT NULL, "last_seen_at" INTEGER NULL, "is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)), "auto_sync" INTEGER NOT NULL DEFAULT 1 CHECK ("auto_sync" IN (0, 1)), "is_gateway" INTEGER NOT NULL DEFAULT 1 CHECK ("is_gateway" IN (0, 1)), "gateway_device_id" TEXT NULL, "vault_title" TEXT NULL, "held_by_device_id" TEXT NULL, PRIMARY KEY ("contact_id")))",
        R"(table|shared_items|CREATE TABLE "shared_items" ("share_id" TEXT NOT NULL, "item_id" TEXT NOT NULL REFERENCES items (id), "owner_contact_id" TEXT NULL REFERENCES sharing_contacts (contact_id), "recipient_contact_id" TEXT NULL REFERENCES sharing_contacts (contact_id), "access_level" TEXT NOT NULL, "expires_at" INTEGER NULL, "shared_at" INTEGER NOT NULL, "last_synced_at" INTEGER NULL, "is_revoked" INTEGER NOT NULL DEFAULT 0 CHECK ("is_revoked" IN (0, 1)), "origin_device_id" TEXT NULL, "owner_email" TEXT NULL, "recipient_email" TEXT NULL, "recipient_user_id_hash" TEXT NULL, "owner_user_id_hash" TEXT NULL, "sharing_setup_updated_at" INTEGER NULL, "last_updated_by_device_id" TEXT NULL, "last_updated_at" INTEGER NULL, "gateway_own_device_id" TEXT NULL, PRIMARY KEY ("share_id")))",
        R"(table|version_vectors|CREATE TABLE "version_vectors" ("device_id" TEXT NOT NULL, "last_sequence_seen" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("device_id")))",
        R"(table|peer_knowledge|CREATE TABLE "peer_knowledge" ("peer_device_id" TEXT NOT NULL, "known_vector_json" TEXT NOT NULL, "last_updated" INTEGER NOT NULL, PRIMARY KEY ("peer_device_id")))",
        R"(table|sync_snapshots|CREATE TABLE "sync_snapshots" ("snapshot_id" TEXT NOT NULL, "created_at" INTEGER NOT NULL, "vector_json" TEXT NOT NULL, "compressed_state_blob" BLOB NOT NULL, PRIMARY KEY ("snapshot_id")))",
        R"(table|retired_devices|CREATE TABLE "retired_devices" ("retired_id" TEXT NOT NULL, "superseded_by" TEXT NULL, "retired_at" INTEGER NOT NULL, "confidence" TEXT NOT NULL DEFAULT 'handoff', "reason" TEXT NULL, PRIMARY KEY ("retired_id")))",
        R"(table|paired_extensions|CREATE TABLE "paired_extensions" ("install_id" TEXT NOT NULL, "label" TEXT NOT NULL, "browser" TEXT NULL, "public_key" TEXT NULL, "paired_at" INTEGER NOT NULL, "last_seen_at" INTEGER NULL, PRIMARY KEY ("install_id")))",
        R"(table|vault_files|CREATE TABLE "vault_files" ("id" TEXT NOT NULL, "item_id" TEXT NOT NULL, "encrypted_name" BLOB NOT NULL, "encrypted_mime_type" BLOB NOT NULL, "size_bytes" INTEGER NOT NULL, "cipher_size" INTEGER NOT NULL, "checksum" TEXT NOT NULL, "dek_wrapped" BLOB NOT NULL, "blob_format" INTEGER NOT NULL DEFAULT 1, "has_thumbnail" INTEGER NOT NULL DEFAULT 0 CHECK ("has_thumbnail" IN (0, 1)), "blob_available" INTEGER NOT NULL DEFAULT 1 CHECK ("blob_available" IN (0, 1)), "sort_order" INTEGER NOT NULL DEFAULT 0, "created_at" INTEGER NOT NULL, "last_modified" INTEGER NOT NULL, "tombstone" INTEGER NOT NULL DEFAULT 0 CHECK ("tombstone" IN (0, 1)), "last_edited_by_device_id" TEXT NULL, PRIMARY KEY ("id")))",
        R"(table|file_transfers|CREATE TABLE "file_transfers" ("file_id" TEXT NOT NULL, "peer_device_id" TEXT NOT NULL, "checksum" TEXT NOT NULL, "bytes_received" INTEGER NOT NULL DEFAULT 0, "total_bytes" INTEGER NOT NULL, "updated_at" INTEGER NOT NULL, PRIMARY KEY ("file_id", "peer_device_id")))",
        R"(index|idx_changelog_device_sequence|CREATE INDEX idx_changelog_device_sequence ON change_log (device_id, sequence))",
        R"(index|idx_vault_files_item|CREATE INDEX idx_vault_files_item ON vault_files (item_id))",
        R"(index|idx_vault_files_checksum|CREATE INDEX idx_vault_files_checksum ON vault_files (checksum))",
        R"(index|idx_search_index_token_key|CREATE INDEX idx_search_index_token_key ON search_index (substr(token_hash, 1, 8)))",
        R"(index|idx_search_index_item_key|CREATE INDEX idx_search_index_item_key ON search_index (substr(item_id, -8)))",
        R"(index|idx_note_indices_item|CREATE INDEX idx_note_indices_item ON note_indices (item_id))",
        R"(index|idx_task_indices_item|CREATE INDEX idx_task_indices_item ON task_indices (item_id))",
};

// The search index's lookups (one value and several, for tokens and for items) run on the named
// indices rather than scanning the table.
void expectLookupsUse(const QString& path, const char* tokenIndex, const char* itemIndex)
{
    // Four statements are checked: a token lookup with one and with three values, then an item
    // deletion with one and with two.
    for (const auto& [sql, index] :
         {std::pair<QString, const char*>{
              QStringLiteral("SELECT item_id FROM search_index WHERE ") + searchTokenIn(1), tokenIndex},
          std::pair<QString, const char*>{
              QStringLiteral("SELECT item_id FROM search_index WHERE ") + searchTokenIn(1, 3), tokenIndex},
          std::pair<QString, const char*>{QStringLiteral("DELETE FROM search_index WHERE ") + searchItemIn(1),
                                          itemIndex},
          std::pair<QString, const char*>{
              QStringLiteral("DELETE FROM search_index WHERE ") + searchItemIn(1, 2), itemIndex}}) {
        // Each value stands twice in its condition, so half the question marks are the values to
        // bind: six marks mean three arguments.
        const int parameters = int(sql.count(QLatin1Char('?')) / 2);
        const ResultSet plan = rawQuery(path, QStringLiteral("EXPLAIN QUERY PLAN ") + sql,
                                        SqlArgs(size_t(parameters), SqlValue(QStringLiteral("0f"))));
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_FALSE(plan.empty());
        // The last row of the plan is the one that describes access to the table. SQLite can also
        // name an index in a full SCAN, so the name alone would not prove a lookup; the detail
        // must begin with SEARCH too.
        const QString detail = plan.back().value(QStringLiteral("detail")).toText();
        EXPECT_TRUE(detail.contains(QLatin1String(index)) && detail.startsWith(QLatin1String("SEARCH")))
            << sql.toStdString() << " -> " << detail.toStdString();
    }
}

// An old-format file with some pages of filler rows, to damage.
void fileWithFiller(const QString& path, int version)
{
    buildOldSchema(path, version);
    rawExec(path, "CREATE TABLE filler (x BLOB)");
    // Each 4000-byte row nearly fills a 4096-byte page, so the 20 rows add about 80,000 bytes at
    // the end of the file. That gives the damage cases room to hit filler instead of the schema.
    for (int i = 0; i < 20; ++i) {
        rawExec(path, "INSERT INTO filler VALUES (randomblob(4000))");
    }
}

// A file that cannot be opened reads as empty, the same as a file of no bytes.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(AppDatabase, ItsWorkerThreadIsGoneOnceTheDatabaseIs)
{
    // Declared outside the block because the id is looked up again after the database is
    // destroyed.
    pid_t workerId = 0;
    {
        AppDatabase db(quorvan::test::freshDir(QStringLiteral("gone")) + QStringLiteral("/db.sqlite"));
        workerId = await(db.run([](Connection&) { return quorvan::currentKernelThreadId(); }));
        ASSERT_NE(workerId, quorvan::currentKernelThreadId());
        // Linux lists each live thread of the process under /proc/self/task. Seeing the worker
        // there first gives the later absence its meaning.
        EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/proc/self/task/%1").arg(workerId)));
    }
    // The destructor ran at the end of the block, so it must have waited for its thread to end
    // rather than left it running.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/self/task/%1").arg(workerId)));
}

TEST(AppDatabase, FreshFileHasTheExactSchemaVersionAndPragmas)
{
    // Neither "a" nor "b" exists yet, so opening has to create the missing folders as well as the
    // file.
    const QString dir = quorvan::test::freshDir(QStringLiteral("fresh")) + QStringLiteral("/a/b");
    const QString path = dir + QStringLiteral("/db.sqlite");
    AppDatabase db(path);
    QSignalSpy upgrading(&db, &AppDatabase::isUpgradingChanged);
    EXPECT_FALSE(QFile::exists(dir)); // nothing touches the disk before the first statement
    await(db.warmUp());
    EXPECT_EQ(masterEntries(path), kFreshMaster);
    EXPECT_EQ(rawInt(path, QStringLiteral("PRAGMA user_version")), 27);
    // secure_delete and busy_timeout belong to a connection, not to the file, so they are asked
    // through the object's own connection. A raw connection would report its own settings.
    EXPECT_EQ(await(db.run([](Connection& c) { return c.queryValue("PRAGMA secure_delete")->toInt(); })), 1);
    EXPECT_EQ(await(db.run([](Connection& c) { return c.queryValue("PRAGMA journal_mode")->toText(); })),
              "wal");
    EXPECT_EQ(await(db.run([](Connection& c) { return c.queryValue("PRAGMA busy_timeout")->toInt(); })),
              5000);
    // Signals sent from another thread wait in this thread's queue. Delivering them first makes
    // the zero below mean that none was sent, not that none has arrived yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(upgrading.count(), 0);
    EXPECT_FALSE(db.isUpgrading());
}

TEST(AppDatabase, AFileOfAnEarlierBuildGainsTheLookupIndicesAndKeepsItsRows)
{
    // Starts from a current file and takes the four lookup indices away, which gives a file with
    // the current version number but an incomplete schema.
    const QString path = freshDbPath(QStringLiteral("earlier"));
    {
        AppDatabase db(path);
        await(db.warmUp());
        await(db.close());
    }
    rawExec(path, QStringLiteral("DROP INDEX idx_search_index_token_key"));
    rawExec(path, QStringLiteral("DROP INDEX idx_search_index_item_key"));
    rawExec(path, QStringLiteral("DROP INDEX idx_note_indices_item"));
    rawExec(path, QStringLiteral("DROP INDEX idx_task_indices_item"));
    rawExec(path, QStringLiteral("INSERT INTO search_index (token_hash, item_id, field_key, weight) VALUES "
                                 "('0f', 'item-1', NULL, 1), ('0f', 'item-2', 'url', 1)"));

    AppDatabase db(path);
    QSignalSpy upgrading(&db, &AppDatabase::isUpgradingChanged);
    await(db.warmUp());
    EXPECT_EQ(masterEntries(path), kFreshMaster);
    // The number was already 27 before this opening, so it cannot have triggered the work; the
    // missing indices must be noticed by themselves.
    EXPECT_EQ(rawInt(path, QStringLiteral("PRAGMA user_version")), 27);
    // Both rows with the same token survive, one with a null field_key and one with "url": the
    // indices are built over the existing rows, not over a table made anew.
    EXPECT_EQ(rawInt(path, QStringLiteral("SELECT COUNT(*) FROM search_index WHERE token_hash = '0f'")), 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(upgrading.count(), 2); // indexing its rows, which the opening screen says
    expectLookupsUse(path, "idx_search_index_token_key", "idx_search_index_item_key");
}

// Files written with the full-key lookup indices of earlier builds have them replaced by the
// compact ones at their next opening, which the opening screen is told about.
TEST(AppDatabase, AFileWithFullKeyLookupIndicesGetsTheCompactOnes)
{
    const QString path = freshDbPath(QStringLiteral("fullkey"));
    {
        AppDatabase db(path);
        await(db.warmUp());
        await(db.close());
    }
    // All four current indices go, and the two search ones are replaced by indices on the whole
    // column under other names. The raw row gives the new indices something to cover.
    rawExec(path, QStringLiteral("DROP INDEX idx_search_index_token_key"));
    rawExec(path, QStringLiteral("DROP INDEX idx_search_index_item_key"));
    rawExec(path, QStringLiteral("DROP INDEX idx_note_indices_item"));
    rawExec(path, QStringLiteral("DROP INDEX idx_task_indices_item"));
    rawExec(path, QStringLiteral("CREATE INDEX idx_search_index_token ON search_index (token_hash)"));
    rawExec(path, QStringLiteral("CREATE INDEX idx_search_index_item ON search_index (item_id)"));
    rawExec(path, QStringLiteral("INSERT INTO search_index (token_hash, item_id, field_key, weight) VALUES "
                                 "('0f', 'item-1', NULL, 1)"));

    AppDatabase db(path);
    QSignalSpy upgrading(&db, &AppDatabase::isUpgradingChanged);
    await(db.warmUp());
    // The full-key indices have names that kFreshMaster does not contain, so this equality shows
    // both that the compact ones were made and that the old ones were dropped.
    EXPECT_EQ(masterEntries(path), kFreshMaster);
    QCoreApplication::processEvents();
    // Two signals are one switch on and one switch off, and the flag is down again once the
    // opening has finished.
    EXPECT_EQ(upgrading.count(), 2);
    EXPECT_FALSE(db.isUpgrading());
    expectLookupsUse(path, "idx_search_index_token_key", "idx_search_index_item_key");
}

TEST(AppDatabase, DefaultPathFollowsXdgDataHome)
{
    const QString home = quorvan::test::freshDir(QStringLiteral("xdg"));
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    // Set before the object is made, since its default path is worked out from the environment.
    qputenv("XDG_DATA_HOME", home.toUtf8());
    {
        AppDatabase db;
        EXPECT_TRUE(db.filePath().startsWith(home));
        EXPECT_TRUE(db.filePath().endsWith(QStringLiteral("/db.sqlite")));
        await(db.warmUp());
        EXPECT_TRUE(QFile::exists(db.filePath()));
    }
    // Restored after the object has gone out of scope, because the variable holds for the whole
    // process and later tests would otherwise use this folder. A variable that was unset comes
    // back as an empty one.
    qputenv("XDG_DATA_HOME", old);
}

TEST(AppDatabase, WarmUpTwiceOpensOnceAndReopeningFindsVersion27)
{
    const QString path = freshDbPath();
    {
        AppDatabase db(path);
        await(db.warmUp());
        await(db.appSettings().save("k", "v"));
        // The second call finds the file already open. The value saved between the two calls must
        // still be there after reopening.
        await(db.warmUp());
        await(db.close());
    }
    AppDatabase again(path);
    QSignalSpy upgrading(&again, &AppDatabase::isUpgradingChanged);
    await(again.warmUp());
    EXPECT_EQ(await(again.appSettings().read("k")), std::optional<QString>("v"));
    // The file has version 27 and all its indices, so neither of the reasons for upgrade work seen
    // in the other tests applies.
    EXPECT_EQ(upgrading.count(), 0);
}

TEST(AppDatabase, VersionAbove27TakesTheUpgradePathAndIsSetTo27)
{
    const QString path = freshDbPath();
    // The tables are those of version 27 and only the number is raised, so the upgrade path must
    // cope with tables that already exist.
    buildOldSchema(path, 27);
    rawExec(path, "PRAGMA user_version = 31");
    AppDatabase db(path);
    QSignalSpy upgrading(&db, &AppDatabase::isUpgradingChanged);
    await(db.warmUp());
    QCoreApplication::processEvents();
    // An ASSERT rather than an EXPECT, because the next two lines index into the recorded signals
    // and need both to be there.
    ASSERT_EQ(upgrading.count(), 2);
    // The first signal carries true and the second false, so a listener sees the upgrade begin and
    // end.
    EXPECT_TRUE(upgrading[0][0].toBool());
    EXPECT_FALSE(upgrading[1][0].toBool());
    EXPECT_EQ(rawInt(path, "PRAGMA user_version"), 27);
}

TEST(AppDatabase, ClearAllTablesKeepsTheThreeSyncTables)
{
    const QString path = freshDbPath();
    AppDatabase db(path);
    // The first job on this object, so it also opens and creates the file before it clears tables
    // that hold nothing.
    await(db.clearAllTables()); // empty database
    // Puts one row into each of the three kept tables and rows into several others, all in one
    // commit, so that the counts after clearing can tell the two groups apart.
    await(db.transaction([&](Connection& c) {
        db.appSettings().save(c, "theme_mode", "dark");
        db.items().insert(c, ItemsCompanion::insert("i1", "note", "blob", 1, 10));
        db.syncMetadata().recordExchange(c, "peer", 5);
        db.versionVectors().setEntry(c, "dev", 3);
        c.execute("INSERT INTO peer_knowledge VALUES ('p', '{}', 1)");
        c.execute("INSERT INTO sync_snapshots VALUES ('s', 1, '{}', x'00')");
        c.execute("INSERT INTO paired_extensions (install_id, label, paired_at) VALUES ('e', 'l', 1)");
    }));
    await(db.clearAllTables());
    // The list comes from AppDatabase itself, so a table added to it is checked here without
    // further work, but a table missing from it is not noticed by this loop.
    for (const QString& table : AppDatabase::clearedTables()) {
        EXPECT_EQ(rawInt(path, QStringLiteral("SELECT COUNT(*) FROM \"%1\"").arg(table)), 0)
            << table.toStdString();
    }
    for (const char* kept : {"version_vectors", "peer_knowledge", "sync_snapshots"}) {
        EXPECT_EQ(rawInt(path, QStringLiteral("SELECT COUNT(*) FROM %1").arg(kept)), 1) << kept;
    }
}

TEST(AppDatabase, TransactionRollsBackAndTheErrorReachesTheCaller)
{
    AppDatabase db(freshDbPath());
    QSignalSpy changed(&db, &AppDatabase::tableChanged);
    // The save succeeds inside the transaction before the throw, so there is a real change to take
    // back.
    auto failing = db.transaction([&](Connection& c) {
        db.appSettings().save(c, "a", "1");
        throw DatabaseException("boom");
    });
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and throws again, so that EXPECT_THROW
                // outside can check the type. Without the second throw the expectation would fail.
                await(failing);
            } catch (const DatabaseException& e) {
                EXPECT_EQ(e.message(), "boom");
                throw;
            }
        },
        DatabaseException);
    // The read gives no value, which shows that the row was rolled back and that the object still
    // takes jobs after a failed one.
    EXPECT_EQ(await(db.appSettings().read("a")), std::nullopt);
    // Announcements belong to committed changes, so the undone save must not wake a listener.
    EXPECT_EQ(changed.count(), 0);
}

TEST(AppDatabase, WritesAnnounceTheirTablesBeforeTheFutureResolves)
{
    AppDatabase db(freshDbPath());
    // Two signals are watched: tableChanged comes once per table, tablesChanged once per commit
    // with the list of tables. The transaction below therefore gives two of the first and one of
    // the second.
    QSignalSpy changed(&db, &AppDatabase::tableChanged);
    QSignalSpy batches(&db, &AppDatabase::tablesChanged);
    await(db.warmUp());
    EXPECT_EQ(changed.count(), 0); // creation is no change
    await(db.transaction([&](Connection& c) {
        db.appSettings().save(c, "a", "1");
        db.links().insert(c, LinksCompanion::insert("l", "a", "b", "related_to", 1));
    }));
    ASSERT_EQ(batches.count(), 1);
    EXPECT_EQ(batches[0][0].toStringList(), (QStringList{"app_settings", "links"}));
    EXPECT_EQ(changed.count(), 2);
    // SQLite empties a table in one step for a DELETE without a WHERE and does not call its update
    // hook for the rows, so noticing this write takes more than that hook.
    await(db.execute("DELETE FROM links")); // no condition: still announced
    EXPECT_EQ(batches.last()[0].toStringList(), QStringList{"links"});
    await(db.appSettings().read("a")); // reads announce nothing
    // One batch came from the transaction and one from the DELETE; the read added none.
    EXPECT_EQ(batches.count(), 2);

    // A watched query wakes for its own tables, and not for another object's writes.
    int wakes = 0;
    QObject context;
    db.watch({"app_settings"}, &context, [&] { ++wakes; });
    await(db.appSettings().save("b", "2"));
    await(db.execute("DELETE FROM links"));
    AppDatabase other(db.filePath());
    await(other.appSettings().save("c", "3"));
    // Of the three writes, only the save of "b" counts: the DELETE touches another table, and the
    // save of "c" comes from another object, though it goes to the same file.
    EXPECT_EQ(wakes, 1);
}

TEST(AppDatabase, TwoObjectsOnOneFileWriteConcurrently)
{
    const QString path = freshDbPath();
    AppDatabase first(path);
    AppDatabase second(path);
    QList<QFuture<void>> writes;
    // 40 rounds with two objects make 80 transactions, queued alternately without waiting, so the
    // two workers compete for the file's write lock.
    for (int i = 0; i < 40; ++i) {
        for (AppDatabase* db : {&first, &second}) {
            const QString key = QStringLiteral("%1-%2").arg(db == &first ? "a" : "b").arg(i);
            // The pointer and the key are captured by value, because the job may run after this
            // turn of the loop is over.
            writes << db->transaction([db, key](Connection& c) {
                db->appSettings().save(c, key, "x");
                QList<quorvan::ChangeOperation> ops{
                    quorvan::ChangeLogService::newOperation("item", "update", std::nullopt)};
                // Both objects append under the same device id "dev", so they draw from one number
                // series. Reading the last number and writing the next must happen inside the same
                // transaction, or two jobs could take the same one.
                quorvan::ChangeLogService::append(c, "dev", ops, 1);
            });
        }
    }
    for (auto& f : writes) {
        // Waiting for the lock must not surface as an error: every one of the 80 futures has to
        // resolve normally.
        EXPECT_NO_THROW(await(f));
    }
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM app_settings"), 80);
    // Both objects numbered from the shared log and vector, so no number was given twice.
    EXPECT_EQ(rawInt(path, "SELECT COUNT(DISTINCT sequence) FROM change_log"), 80);
    // With 80 different numbers in the log, a last number of 80 fits a series from 1 to 80 without
    // gaps.
    EXPECT_EQ(rawInt(path, "SELECT last_sequence_seen FROM version_vectors WHERE device_id = 'dev'"), 80);
}

TEST(AppDatabase, QueuedWritesAreAnsweredTogetherAfterTheyAllRan)
{
    const QString path = freshDbPath();
    AppDatabase db(path);
    await(db.warmUp());
    // Commits leave their sync to the group; the file stays in WAL mode.
    EXPECT_EQ(await(db.run([](Connection& c) { return c.queryValue("PRAGMA synchronous")->toInt(); })), 1);
    // Raises the time limit of a group to a minute, so that a slow machine does not split the four
    // writes into several groups.
    AppDatabase::setMaxGroupMsForTesting(60'000);
    // The first job blocks the worker on this latch until all four writes are queued, so they
    // stand in the queue together when it goes on.
    std::latch release{1};
    auto gate = db.run([&](Connection&) { release.wait(); });
    QList<QFuture<int>> writes;
    // Written on the worker thread and read on the test's thread, hence atomic.
    std::array<std::atomic<bool>, 4> earlierAnswered{};
    for (int i = 0; i < 4; ++i) {
        // Each job looks at the future of the one before it in the list. That is sound only
        // because the latch keeps the jobs from running until the loop has finished, so the list
        // no longer changes while they read it.
        writes << db.transaction([&db, &writes, &earlierAnswered, i](Connection& c) {
            if (i > 0) {
                earlierAnswered[i] = writes[i - 1].isFinished();
            }
            // The third job fails in the middle of the group; the jobs before and after it must
            // still commit and return their own numbers.
            if (i == 2) {
                throw DatabaseException("refused");
            }
            db.appSettings().save(c, QStringLiteral("k%1").arg(i), "v");
            return i;
        });
    }
    release.count_down();
    EXPECT_EQ(await(writes[0]), 0);
    EXPECT_EQ(await(writes[1]), 1);
    EXPECT_THROW(await(writes[2]), DatabaseException); // a failed job fails alone
    EXPECT_EQ(await(writes[3]), 3);
    await(gate);
    // A write queued behind another ran before the earlier one was answered.
    EXPECT_FALSE(earlierAnswered[1].load());
    // The job before this one is the one that threw, so a failure too is held back until the group
    // is answered.
    EXPECT_FALSE(earlierAnswered[3].load());
    // The limit is static and holds for every AppDatabase in the process, so it must not stay at a
    // minute for the tests that follow.
    AppDatabase::setMaxGroupMsForTesting(20);
    // Another connection sees every committed row.
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM app_settings"), 3);
}

TEST(AppDatabase, AWriteAheadLogPastItsCheckpointSizeIsCopiedBackOnceTheQueueIsIdle)
{
    const QString path = freshDbPath();
    AppDatabase db(path);
    await(db.warmUp());
    // In WAL mode a commit goes to the log and the main file grows only when the log is copied
    // back, so the main file's size tells whether that copy has happened.
    const qint64 before = QFileInfo(path).size();
    // Some 2,000 pages in one commit: past the size at which the log is copied back.
    await(db.transaction([&db](Connection& c) {
        for (int i = 0; i < 2000; ++i) {
            db.appSettings().save(c, QStringLiteral("k%1").arg(i), QString(4000, QLatin1Char('x')));
        }
    }));
    // The 2,000 values of 4,000 characters come to about 8,000,000 bytes, so growth of 4,000,000
    // cannot come from small changes. The copy runs on its own after the commit is answered, so
    // its effect is polled for up to ten seconds.
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return QFileInfo(path).size() > before + 4'000'000; }, 10000));
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM app_settings"), 2000);
}

// A job queued while a large log is being copied back into the file: the copy gives way to it,
// the job runs as always, and the copy is made again once the queue is idle.
TEST(AppDatabase, AJobQueuedDuringTheIdleCopyOfTheLogRunsAndTheCopyStillCompletes)
{
    const QString path = freshDbPath();
    AppDatabase db(path);
    await(db.warmUp());
    const qint64 start = QFileInfo(path).size();
    constexpr int kRounds = 4;
    constexpr int kRows = 2000;
    for (int round = 0; round < kRounds; ++round) {
        const qint64 before = QFileInfo(path).size();
        await(db.transaction([&db, round](Connection& c) {
            for (int i = 0; i < kRows; ++i) {
                // The round is part of the key, so each round adds 2,000 new rows instead of
                // overwriting those of the round before.
                db.appSettings().save(c, QStringLiteral("k%1_%2").arg(round).arg(i),
                                      QString(4000, QLatin1Char('x')));
            }
        }));
        // The file grows once the copy has begun.
        ASSERT_TRUE(quorvan::test::waitUntil([&] { return QFileInfo(path).size() > before; }, 10000));
        // Queued as soon as growth is seen, so that it can meet a copy still in progress. The
        // exact moment is not fixed, which is why there are several rounds. The count must include
        // all rows so far, for example 4,000 in the second round.
        EXPECT_EQ(await(db.run([](Connection& c) {
                      return c.queryValue("SELECT COUNT(*) FROM app_settings")->toInt();
                  })),
                  kRows * (round + 1));
    }
    // Four rounds of 2,000 rows with 4,000 bytes each are 32,000,000 bytes. Only when the file has
    // grown by more than that has the log of every round been copied back.
    EXPECT_TRUE(quorvan::test::waitUntil(
        [&] { return QFileInfo(path).size() > start + qint64(kRounds) * kRows * 4000; }, 10000));
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM app_settings"), kRounds * kRows);
}

// One way of spoiling a file: the name becomes the test's suffix, prepare writes the file at the
// path, and messagePart must occur in the error.
struct BadFileCase {
    const char* name;
    std::function<void(const QString& path)> prepare;
    const char* messagePart;
};

class AppDatabaseBadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(AppDatabaseBadFile, FailsWithItsCauseAndLeavesTheFileAsItWas)
{
    const QString path = freshDbPath();
    GetParam().prepare(path);
    // Taken before the object exists, so the comparison at the end covers all that the failed
    // opening might have written.
    const QByteArray before = fileBytes(path);
    AppDatabase db(path);
    try {
        await(db.warmUp());
        FAIL() << "opening succeeded";
    } catch (const DatabaseException& e) {
        EXPECT_TRUE(e.message().contains(GetParam().messagePart)) << e.what();
    }
    // A failed opening is final for the object.
    EXPECT_THROW(await(db.appSettings().read("k")), DatabaseException);
    // Compared while the object still exists: neither the failed opening nor the refused read may
    // have altered a byte, not even in the file's header.
    EXPECT_EQ(fileBytes(path), before);
    // Matters most for the old-version case, where the opening fails on a file that needs an
    // upgrade; the flag must not stay up.
    EXPECT_FALSE(db.isUpgrading());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppDatabaseBadFile,
    ::testing::Values(BadFileCase{"NotSqlite",
                                  [](const QString& path) {
                                      // The text is 36 bytes long and repeated 200 times, so the
                                      // file has 7,200 bytes. It is well past the length of a
                                      // SQLite header but does not begin with SQLite's signature.
                                      QFile f(path);
                                      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                                      f.write(
                                          QByteArray("this is a text file, not a database\n").repeated(200));
                                  },
                                  "file is not a database"},
                      BadFileCase{"Truncated",
                                  [](const QString& path) {
                                      // The version is already current, so this failure does not
                                      // depend on an upgrade. Half the file is cut off, and the
                                      // header still counts the pages that are gone.
                                      fileWithFiller(path, 27);
                                      QFile f(path);
                                      ASSERT_TRUE(f.resize(f.size() / 2));
                                  },
                                  "malformed"},
                      BadFileCase{"DamagedOldVersion",
                                  [](const QString& path) {
                                      // An old version, so an upgrade is due. The header and
                                      // schema stay readable and only one page is garbage, so the
                                      // harm shows only when the file's pages are examined, and
                                      // that has to happen before the upgrade changes anything.
                                      fileWithFiller(path, 13);
                                      QFile f(path);
                                      ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                                      // The file's length is a multiple of the page size, so going
                                      // back three times 4096 bytes lands on a page boundary and
                                      // the write covers exactly one page.
                                      f.seek(f.size() - 3 * 4096); // garbage inside the filler's pages
                                      f.write(QByteArray(4096, '\xAB'));
                                  },
                                  "damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppDatabase, ReadOnlyFolderFailsToOpenNamingTheCause)
{
    // Root ignores folder permissions; /proc refuses new files to everyone.
    const bool root = geteuid() == 0;
    const QString dir = root ? QStringLiteral("/proc") : quorvan::test::freshDir(QStringLiteral("ro"));
    // Read and search permission stay, so the folder can be entered and looked into, but no file
    // can be created in it.
    if (!root) {
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    AppDatabase db(dir + QStringLiteral("/db.sqlite"));
    try {
        await(db.warmUp());
        FAIL() << "opening succeeded";
    } catch (const DatabaseException& e) {
        EXPECT_TRUE(e.message().contains("unable to open database file")) << e.what();
    }
    EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/db.sqlite")));
    if (!root) {
        // Gives the write permission back, without which the folder's contents could not be
        // changed or removed later.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

// The vault's folder 0700 and its database files 0600 under any umask, whether the database
// opening made them or an earlier version left them with the umask's modes.
TEST(AppDatabase, TheVaultFolderAndItsFilesAreTheOwnersAloneWhateverTheUmask)
{
    // Returns only the permission bits, or -1 when the path does not exist, which equals no
    // expected mode and so fails the check. lstat looks at the entry itself and does not follow a
    // symbolic link.
    const auto modeOf = [](const QString& path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    // With a mask of 0 nothing is taken away from the requested modes, so anything created without
    // care would be open to everyone and show up below. The mask belongs to the whole process and
    // is therefore put back at the end.
    const mode_t umaskBefore = ::umask(0);
    // Two levels are missing here: "new", which is merely on the way, and "vault", which holds the
    // database.
    const QString made = quorvan::test::freshDir(QStringLiteral("modes")) + QStringLiteral("/new/vault");
    const QString earlier = quorvan::test::freshDir(QStringLiteral("modes-earlier"));
    {
        AppDatabase db(earlier + QStringLiteral("/db.sqlite"));
        await(db.warmUp());
        await(db.close());
    }
    // As an earlier version left them.
    ::chmod(QFile::encodeName(earlier).constData(), 0755);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        QFile file(earlier + QStringLiteral("/db.sqlite") + QLatin1String(suffix));
        // Append creates the -wal and -shm files if they are absent, and leaves the content of the
        // existing database alone.
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.close();
        ::chmod(QFile::encodeName(file.fileName()).constData(), 0644);
    }
    // Both starting points run through the same checks: a folder the opening has to create and one
    // that already exists with wider modes.
    for (const QString& dir : {made, earlier}) {
        AppDatabase db(dir + QStringLiteral("/db.sqlite"));
        // A write: the WAL and shared-memory files are there while the database is open.
        await(db.run([](Connection& c) {
            return c.execute(QStringLiteral("INSERT INTO app_settings (key, value) VALUES ('probe', 'x') "
                                            "ON CONFLICT (key) DO UPDATE SET value = 'y'"));
        }));
        EXPECT_EQ(modeOf(dir), 0700) << dir.toStdString();
        // The object is still open here; closing it could remove the two side files, and modeOf
        // would then give -1.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(modeOf(dir + QStringLiteral("/db.sqlite") + QLatin1String(suffix)), 0600)
                << dir.toStdString() << suffix;
        }
    }
    // The folder above the one the vault made keeps the modes it was made with.
    EXPECT_EQ(modeOf(QFileInfo(made).path()), 0777);
    ::umask(umaskBefore);
}

TEST(AppDatabase, UncreatableFolderFailsToOpenNamingTheFolder)
{
    // A plain file stands where a parent folder is needed. Creating a folder below it fails for
    // root too, so no special case is needed as in the read-only test.
    const QString blocker = quorvan::test::freshDir(QStringLiteral("blk")) + QStringLiteral("/file");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    AppDatabase db(blocker + QStringLiteral("/sub/db.sqlite"));
    try {
        await(db.warmUp());
        FAIL();
    } catch (const DatabaseException& e) {
        // The message is the one about the folder, not SQLite's "unable to open database file":
        // the failure is reported at the step where it arose.
        EXPECT_TRUE(e.message().contains("cannot create folder")) << e.what();
    }
}

TEST(AppDatabase, ClosedObjectRefusesLaterJobs)
{
    AppDatabase db(freshDbPath());
    await(db.warmUp());
    auto pending = db.appSettings().save("k", "v"); // queued before close: still runs
    await(db.close());
    EXPECT_NO_THROW(await(pending));
    // Closing is final: warmUp after it throws and does not open the file again.
    EXPECT_THROW(await(db.warmUp()), DatabaseException);
}

TEST(AppDatabase, DestroyingRunsTheQueuedJobsFirst)
{
    const QString path = freshDbPath();
    // Declared outside the block so that the future can be looked at after the database is gone.
    QFuture<void> pending;
    {
        AppDatabase db(path);
        // Nothing is awaited, so the job may still be queued, and the file not yet opened, when
        // the block ends.
        pending = db.appSettings().save("k", "v");
    }
    // Asked without waiting: by the time the destructor returns, the job has run and its future is
    // resolved.
    EXPECT_TRUE(pending.isFinished());
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM app_settings"), 1);
    AppDatabase never(freshDbPath());
    EXPECT_NO_THROW(await(never.close())); // closing an unopened object touches nothing
    // Closing must not open the file first, so none exists afterwards.
    EXPECT_FALSE(QFile::exists(never.filePath()));
}
