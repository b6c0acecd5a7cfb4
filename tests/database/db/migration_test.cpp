/*
 * Checks that files built for earlier schema versions end up equal to a newly created one, and
 * that their rows are kept and filled in as expected. The tests build an old file, insert rows in
 * its old shape and then upgrade it by opening it through AppDatabase; the last test calls
 * SchemaMigrator directly instead. Results are read back over separate connections, so they show
 * what was committed to the file.
 */
#include "db_test_support.h"

#include "database/db/schema_migrator.h"
#include "support/case_name.h"

#include <QCryptographicHash>
#include <QSignalSpy>

using namespace quorvan::db;
using namespace quorvan::db::test;

namespace {

// The static is filled on the first call and reused for the rest of the process. If warmUp throws,
// it stays unset and the next call tries again.
QString freshSchema()
{
    static const QString schema = [] {
        const QString path = freshDbPath(QStringLiteral("reference"));
        AppDatabase db(path);
        await(db.warmUp());
        return describeSchema(path);
    }();
    return schema;
}

// Opens the file through AppDatabase; gives the isUpgrading values seen.
QList<bool> upgrade(const QString& path)
{
    AppDatabase db(path);
    // The spy has to be connected before warmUp, or the first change could be missed.
    // processEvents then delivers what is still queued before the values are read.
    QSignalSpy spy(&db, &AppDatabase::isUpgradingChanged);
    await(db.warmUp());
    QCoreApplication::processEvents();
    QList<bool> seen;
    for (const auto& args : spy) {
        seen << args[0].toBool();
    }
    return seen;
}

// Takes the first column of each row. A null becomes the text "null", so a row that holds null
// stays distinct from no row, which gives an empty list.
QStringList column(const QString& path, const QString& sql)
{
    QStringList out;
    for (const QueryRow& r : rawQuery(path, sql)) {
        out << (r.at(0).isNull() ? QStringLiteral("null") : r.at(0).toText());
    }
    return out;
}

} // namespace

class UpgradeFromVersion : public ::testing::TestWithParam<int> {};

TEST_P(UpgradeFromVersion, EndsWithTheFreshSchema)
{
    const int version = GetParam();
    const QString path = freshDbPath();
    buildOldSchema(path, version);
    // Both inserts name only columns that exist since version 1, so they work for every start
    // version. The row's version 3 plus the file_count default 0 gives the 3 checked below; a null
    // file_count would make that sum null.
    rawExec(path, "INSERT INTO items (id, type, encrypted_blob, version, last_modified) VALUES ('i', 't', "
                  "x'01', 3, 4)");
    rawExec(path, "INSERT INTO search_index (token_hash, item_id, weight) VALUES ('h', 'i', 1)");
    EXPECT_EQ(upgrade(path), (QList<bool>{true, false}));
    EXPECT_EQ(describeSchema(path), freshSchema());
    EXPECT_EQ(rawInt(path, "PRAGMA user_version"), 27);
    // Rows survive; new columns take their defaults.
    EXPECT_EQ(rawInt(path, "SELECT version + file_count FROM items WHERE id = 'i'"), 3);
    EXPECT_EQ(column(path, "SELECT content_modified_at FROM items"), QStringList{"null"});
    // Below 21 the search index is reset and its rebuild flagged; later files keep theirs.
    const bool reset = version < 21;
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM search_index"), reset ? 0 : 1);
    EXPECT_EQ(column(path, "SELECT value FROM app_settings WHERE key = 'search_index_rebuild_pending'"),
              reset ? QStringList{"1"} : QStringList{});
}

// 20 and 21 start from the same tables but lie on either side of the search index reset. Each
// value is below 27, since the test expects an upgrade to be signalled.
INSTANTIATE_TEST_SUITE_P(History, UpgradeFromVersion,
                         ::testing::Values(1, 2, 3, 4, 6, 11, 13, 14, 17, 19, 20, 21, 22, 26),
                         [](const auto& info) { return quorvan::test::caseName("from", info.param); });

TEST(Migration, OldTablesGainTheirColumnsWithNullsAndNewTablesComeComplete)
{
    const QString v2 = freshDbPath();
    buildOldSchema(v2, 2);
    upgrade(v2);
    // None of these tables exists at version 2. The counts are each table's first columns plus
    // those added up to 27: 7 + 4, 7 + 6 and 9 + 9. A column added by a later version raises them.
    EXPECT_EQ(rawQuery(v2, "PRAGMA table_info(allowed_devices)").size(), 11u);
    EXPECT_EQ(rawQuery(v2, "PRAGMA table_info(sharing_contacts)").size(), 13u);
    EXPECT_EQ(rawQuery(v2, "PRAGMA table_info(shared_items)").size(), 18u);

    const QString v6 = freshDbPath();
    buildOldSchema(v6, 6);
    rawExec(v6, "INSERT INTO allowed_devices (device_id, device_name, public_key, paired_at) VALUES ('d', "
                "'n', 'k', 1)");
    upgrade(v6);
    // COALESCE gives null only if all four columns are null, so one query checks them together.
    EXPECT_EQ(
        column(v6,
               "SELECT COALESCE(user_email, attestation, vault_title, deactivated_at) FROM allowed_devices"),
        QStringList{"null"});
}

// Contacts with the same user_id_hash count as one person. Of alice's active contacts c200 wins
// with last_seen_at 200 against 100, and c100 points to it; c-inactive has 300 but takes no part
// and keeps the column defaults 1 and null. For bob, b-first becomes the gateway, so a null
// last_seen_at must not rank below 0.
TEST(Migration, Version11CollapsesEachPersonToOneGateway)
{
    const QString path = freshDbPath();
    buildOldSchema(path, 11);
    const char* insert =
        "INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, paired_at, "
        "last_seen_at, is_active) VALUES (?, 'n', 'k', ?, 1, ?, ?)";
    rawExec(path, insert, {"c100", "alice", 100, 1});
    rawExec(path, insert, {"c200", "alice", 200, 1});
    rawExec(path, insert, {"c-inactive", "alice", 300, 0});
    rawExec(path, insert, {"b-first", "bob", SqlValue(), 1});
    rawExec(path, insert, {"b-second", "bob", 0, 1});
    upgrade(path);
    EXPECT_EQ(column(path,
                     "SELECT contact_id || ':' || is_gateway || ':' || COALESCE(gateway_device_id, 'null') "
                     "FROM sharing_contacts ORDER BY contact_id"),
              (QStringList{"b-first:1:b-first", "b-second:0:b-first", "c-inactive:1:null", "c100:0:c200",
                           "c200:1:c200"}));
}

// Numbers start at 1 for each device and follow timestamp, then op_id. In A, q and p share time 3,
// so p gets 1 and q gets 2 although q was inserted first, and z at 5 gets 3. version_vectors holds
// each device's highest number.
TEST(Migration, Version13NumbersTheChangeLogPerDevice)
{
    const QString path = freshDbPath();
    buildOldSchema(path, 13);
    const char* insert = "INSERT INTO change_log (op_id, item_id, op_type, timestamp, device_id) VALUES (?, "
                         "'i', 'update', ?, ?)";
    for (const auto& [op, time, device] :
         std::vector<std::tuple<const char*, int, const char*>>{{"z", 5, "A"},
                                                                {"q", 3, "A"},
                                                                {"p", 3, "A"},
                                                                {"m", 4, "B"},
                                                                {"b", 5, "C"},
                                                                {"a", 5, "C"},
                                                                {"c", 9, "C"}}) {
        rawExec(path, insert, {op, time, device});
    }
    upgrade(path);
    EXPECT_EQ(column(path, "SELECT op_id || '=' || sequence FROM change_log ORDER BY device_id, sequence"),
              (QStringList{"p=1", "q=2", "z=3", "m=1", "a=1", "b=2", "c=3"}));
    EXPECT_EQ(
        column(path, "SELECT device_id || '=' || last_sequence_seen FROM version_vectors ORDER BY device_id"),
        (QStringList{"A=3", "B=1", "C=3"}));
}

TEST(Migration, Version17FillsShareOwnerIdentityAndSetupClock)
{
    const QString path = freshDbPath();
    buildOldSchema(path, 17);
    rawExec(path,
            "INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, paired_at) "
            "VALUES ('c9', 'n', 'k', 'hash-of-c9', 1)");
    const char* insert =
        "INSERT INTO shared_items (share_id, item_id, owner_contact_id, access_level, shared_at, "
        "owner_email, last_updated_at) VALUES (?, 'i', ?, 'read', ?, ?, ?)";
    // Item i and the contacts c1 and c404 have no rows, so these inserts need a connection that
    // does not enforce foreign keys.
    rawExec(path, insert, {"s1", "c1", 10, "  Alice@Example.COM \t", SqlValue()});
    rawExec(path, insert, {"s2", "c9", 11, SqlValue(), 20});
    rawExec(path, insert, {"s3", SqlValue(), 30, SqlValue(), SqlValue()});
    rawExec(path, insert, {"s4", "c404", 40, "   ", SqlValue()});
    upgrade(path);
    const QString alice = QString::fromLatin1(
        QCryptographicHash::hash("alice@example.com", QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(column(path, "SELECT COALESCE(owner_user_id_hash, 'null') || '@' || sharing_setup_updated_at "
                           "FROM shared_items ORDER BY share_id"),
              (QStringList{alice + "@10", "hash-of-c9@20", "null@30", "null@40"}));
}

TEST(Migration, FailedUpgradeLeavesTheFileForTheNextStart)
{
    const QString path = freshDbPath();
    buildOldSchema(path, 13);
    rawExec(path, "INSERT INTO change_log (op_id, item_id, op_type, timestamp, device_id) VALUES ('x', 'i', "
                  "'u', 1, 'A')");
    // A view where version 20 creates a table: its index step fails after the step for 14 ran.
    rawExec(path, "CREATE VIEW vault_files AS SELECT 1 AS item_id, 2 AS checksum");
    const QString before = describeSchema(path);
    {
        AppDatabase db(path);
        EXPECT_THROW(await(db.warmUp()), DatabaseException);
        EXPECT_FALSE(db.isUpgrading());
    }
    EXPECT_EQ(rawInt(path, "PRAGMA user_version"), 13);
    // Nothing of the partial run may remain: the sequence column that step 14 added would show up
    // here if it had not been undone.
    EXPECT_EQ(describeSchema(path), before);
    rawExec(path, "DROP VIEW vault_files");
    upgrade(path);
    EXPECT_EQ(describeSchema(path), freshSchema());
    EXPECT_EQ(rawInt(path, "SELECT sequence FROM change_log"), 1);
}

TEST(Migration, StepsRunTwiceGiveTheSameResult)
{
    const QString path = freshDbPath();
    buildOldSchema(path, 13);
    rawExec(path, "INSERT INTO change_log (op_id, item_id, op_type, timestamp, device_id) VALUES ('b', 'i', "
                  "'u', 2, 'A')");
    rawExec(path, "INSERT INTO change_log (op_id, item_id, op_type, timestamp, device_id) VALUES ('a', 'i', "
                  "'u', 1, 'A')");
    auto c = Connection::open(path);
    SchemaMigrator migrator(*c);
    migrator.runUpgrade(13);
    const QString once = describeSchema(path);
    // The second run is told 13 again although the new columns and tables now exist, so the steps
    // have to cope with finding them there, and renumbering has to give the same numbers.
    migrator.runUpgrade(13);
    EXPECT_EQ(describeSchema(path), once);
    EXPECT_EQ(column(path, "SELECT op_id || sequence FROM change_log ORDER BY op_id"),
              (QStringList{"a1", "b2"}));
    EXPECT_EQ(rawInt(path, "SELECT last_sequence_seen FROM version_vectors"), 2);
    EXPECT_TRUE(migrator.columnExists("items", "file_count"));
    // The lookup is case-sensitive, although SQLite itself treats both spellings as one column.
    EXPECT_FALSE(migrator.columnExists("items", "File_count"));
    EXPECT_TRUE(migrator.schemaEntityExists("index", "idx_vault_files_item"));
}
