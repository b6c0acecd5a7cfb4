/*
 * Checks the table definitions and the row and companion types that go with them: generated SQL
 * text, required fields, defaults, and the conversion of rows to and from other forms. The schema
 * and row tests work on values alone, while those on the fixture write to a database. Companions
 * connect the two: a field left absent is reported as missing if an insert requires it, and
 * otherwise falls to the SQL default or keeps its stored value.
 */
#include "db_test_support.h"
#include "support/deep_json.h"

#include <nlohmann/json.hpp>

using namespace quorvan::db;
using namespace quorvan::db::test;

namespace {

class TablesTest : public ::testing::Test {
  protected:
    // googletest calls this before each test body on this fixture, so warmUp() has finished before
    // a test issues its first statement.
    void SetUp() override { await(db.warmUp()); }

    // Waits for the closure to finish and lets its exception come out here, which the try block in
    // the integrity test relies on.
    template <class Fn> auto on(Fn fn) { return await(db.run(std::move(fn))); }

    QString path = freshDbPath();
    AppDatabase db{path};
};

// Builds a result row by hand, so mapping can be tested without a query. Names and values belong
// together by position and must have the same order and length.
QueryRow makeRow(QStringList names, std::vector<SqlValue> values)
{
    return QueryRow(std::make_shared<const QStringList>(std::move(names)), std::move(values));
}

} // namespace

// The texts are compared character by character, so a change in quoting, spacing or column order
// in the generator fails here.
TEST(TableSchema, ColumnDefinitionsAndCreationText)
{
    EXPECT_EQ(tableSchema("sync_metadata").column("status")->definition(),
              R"("status" TEXT NOT NULL DEFAULT 'idle')");
    // A boolean is stored as an integer, and the CHECK confines it to 0 and 1.
    EXPECT_EQ(tableSchema("sharing_contacts").column("is_active")->definition(),
              R"("is_active" INTEGER NOT NULL DEFAULT 1 CHECK ("is_active" IN (0, 1)))");
    EXPECT_EQ(tableSchema("sync_metadata").column("last_sync_op_id")->definition(),
              R"("last_sync_op_id" TEXT NULL)");
    EXPECT_EQ(
        tableSchema("app_settings").createSql(),
        R"(CREATE TABLE IF NOT EXISTS "app_settings" ("key" TEXT NOT NULL, "value" TEXT NOT NULL, PRIMARY KEY ("key"));)");
    EXPECT_EQ(insertStatementText(tableSchema("app_settings"), {"key", "value"}, false),
              R"(INSERT INTO "app_settings" ("key", "value") VALUES (?, ?))");
    // The update part repeats the placeholders: three columns give six question marks, so the
    // values have to be bound twice, in the same order. The conflict target is the table's
    // two-column key.
    EXPECT_EQ(
        insertStatementText(tableSchema("file_transfers"), {"file_id", "peer_device_id", "checksum"}, true),
        R"(INSERT INTO "file_transfers" ("file_id", "peer_device_id", "checksum") VALUES (?, ?, ?) )"
        R"(ON CONFLICT("file_id", "peer_device_id") DO UPDATE SET "file_id" = ?, "peer_device_id" = ?, )"
        R"("checksum" = ?)");
    // SQLite does not accept an empty column list in parentheses, so an insert without columns
    // needs the DEFAULT VALUES form.
    EXPECT_EQ(insertStatementText(tableSchema("items"), {}, false), R"(INSERT INTO "items" DEFAULT VALUES)");
    // Adding an entity to the schema means raising this number too.
    EXPECT_EQ(AppDatabase::allSchemaEntities().size(), 21u);
    EXPECT_EQ(AppDatabase::idxVaultFilesItem().name, "idx_vault_files_item");
}

// The table goes by its SQL name, but the fields by the names used in the row types, such as
// "lastModified" for last_modified. Their order counts, because the problem lists are compared as
// sequences.
struct RequiredCase {
    const char* table;
    QStringList required;
};

class RequiredColumns : public ::testing::TestWithParam<RequiredCase> {};

TEST_P(RequiredColumns, AnEmptyInsertNamesEveryRequiredField)
{
    QStringList expected;
    for (const QString& f : GetParam().required) {
        expected << f + QStringLiteral(": required but absent");
    }
    // The last argument tells an insert from an update. With true, every required field that is
    // absent gives one problem; with false, absence is allowed, because an update may touch a few
    // columns.
    EXPECT_EQ(validateColumns(tableSchema(GetParam().table), {}, true), expected);
    EXPECT_TRUE(validateColumns(tableSchema(GetParam().table), {}, false).isEmpty());
}

// Fields that are nullable or have a default are not listed: sync_metadata, for example, omits
// lastSyncOpId and status. The final lambda uses the table name as the test name, so a table can
// appear just once, as googletest demands unique names.
INSTANTIATE_TEST_SUITE_P(
    AllTables, RequiredColumns,
    ::testing::Values(
        RequiredCase{"items", {"id", "type", "encryptedBlob", "version", "lastModified"}},
        RequiredCase{"links", {"id", "fromId", "toId", "role", "createdAt"}},
        RequiredCase{"search_index", {"tokenHash", "itemId", "weight"}},
        RequiredCase{"change_log", {"opId", "itemId", "opType", "timestamp", "deviceId"}},
        RequiredCase{"app_settings", {"key", "value"}},
        RequiredCase{"note_indices", {"itemId", "fieldKey", "lastModified"}},
        RequiredCase{"task_indices", {"itemId", "lastModified"}},
        RequiredCase{"allowed_devices", {"deviceId", "deviceName", "publicKey", "pairedAt"}},
        RequiredCase{"sync_metadata", {"deviceId", "lastSyncAt"}},
        RequiredCase{"sharing_contacts", {"contactId", "contactName", "publicKey", "userIdHash", "pairedAt"}},
        RequiredCase{"shared_items", {"shareId", "itemId", "accessLevel", "sharedAt"}},
        RequiredCase{"version_vectors", {"deviceId"}},
        RequiredCase{"peer_knowledge", {"peerDeviceId", "knownVectorJson", "lastUpdated"}},
        RequiredCase{"sync_snapshots", {"snapshotId", "createdAt", "vectorJson", "compressedStateBlob"}},
        RequiredCase{"retired_devices", {"retiredId", "retiredAt"}},
        RequiredCase{"paired_extensions", {"installId", "label", "pairedAt"}},
        RequiredCase{"vault_files",
                     {"id", "itemId", "encryptedName", "encryptedMimeType", "sizeBytes", "cipherSize",
                      "checksum", "dekWrapped", "createdAt", "lastModified"}},
        RequiredCase{"file_transfers", {"fileId", "peerDeviceId", "checksum", "totalBytes", "updatedAt"}}),
    [](const auto& info) { return std::string(info.param.table); });

TEST_F(TablesTest, IntegrityCheckRunsBeforeAnySql)
{
    // A companion built without arguments has all fields absent; after the next line just the key
    // is present.
    AppSettingsCompanion noValue;
    noValue.key = QStringLiteral("k");
    try {
        on([&](Connection& c) { return db.appSettings().insert(c, noValue); });
        // Reached if the insert went through without an exception.
        FAIL();
    } catch (const InvalidDataException& e) {
        EXPECT_EQ(e.problems(), QStringList{"value: required but absent"});
    }
    // A present null for a column that is not nullable.
    EXPECT_EQ(validateColumns(tableSchema("app_settings"), {{"key", "k"}, {"value", SqlValue()}}, true),
              QStringList{"value: null given for a column that is not nullable"});
    ItemsCompanion noVersion = ItemsCompanion::insert("i", "note", "b", 1, 1);
    // Assigning {} makes the field absent again; it does not set the version to 0.
    noVersion.version = {};
    EXPECT_EQ(db.items().validateIntegrity(noVersion, true), QStringList{"version: required but absent"});
    // The rejected insert wrote nothing.
    EXPECT_EQ(rawInt(path, "SELECT COUNT(*) FROM app_settings"), 0);
}

// An SQL UPDATE needs at least one column to set, so a holder without fields has to be answered
// with 0 instead of a statement. The saved row makes sure that the 0 does not just come from an
// empty table.
TEST_F(TablesTest, EmptyHolderUpdatesNothing)
{
    on([&](Connection& c) { db.appSettings().save(c, "k", "v"); });
    EXPECT_EQ(await(db.appSettings().update(AppSettingsCompanion{})), 0);
    EXPECT_EQ(await(db.appSettings().read("k")), std::optional<QString>("v"));
}

// An upsert writes the columns that are present, so an existing row keeps the others, while a new
// row takes their defaults.
TEST_F(TablesTest, UpsertKeepsAbsentColumnsAndDefaultsFreshOnes)
{
    on([&](Connection& c) {
        SyncMetadataCompanion first = SyncMetadataCompanion::insert("peer", 1);
        first.lastSyncOpId = QStringLiteral("op-7");
        first.status = QStringLiteral("syncing");
        db.syncMetadata().insertOnConflictUpdate(c, first);
        // Passes just a time, yet the row ends with 99 and "idle": the exchange also resets the
        // status from "syncing", and leaves "op-7" alone.
        db.syncMetadata().recordExchange(c, "peer", 99);
        db.syncMetadata().insertOnConflictUpdate(c, SyncMetadataCompanion::insert("fresh", 5));
    });
    // Sorting by device id fixes the positions used below: "fresh" comes before "peer".
    const auto rows = await(db.syncMetadata().select({}, {}, "device_id"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].deviceId, "fresh");
    EXPECT_EQ(rows[0].status, "idle"); // SQL default
    EXPECT_EQ(rows[1].lastSyncAt, 99);
    EXPECT_EQ(rows[1].lastSyncOpId, std::optional<QString>("op-7"));
    EXPECT_EQ(rows[1].status, "idle");
}

TEST_F(TablesTest, PlainInsertOfAnExistingKeyFailsAndChangesNothing)
{
    on([&](Connection& c) { db.appSettings().save(c, "k", "v"); });
    // Unlike save(), a plain insert does not overwrite, so the value stays "v".
    EXPECT_THROW(await(db.appSettings().insert(AppSettingsCompanion::insert("k", "w"))), DatabaseException);
    EXPECT_EQ(await(db.appSettings().read("k")), std::optional<QString>("v"));
    on([&](Connection& c) {
        // The loop below needs this row: an UPDATE that matches no row never evaluates the CHECK
        // and would not throw.
        db.allowedDevices().insert(c, AllowedDevicesCompanion::insert("d", "n", "k", 1));
    });
    for (const char* flag : {"is_active", "auto_sync"}) {
        EXPECT_THROW(await(db.execute(QStringLiteral("UPDATE allowed_devices SET %1 = 2").arg(flag))),
                     DatabaseException);
    }
}

// Supplies the required fields alone, so everything expected below comes from the column defaults
// or is null.
TEST_F(TablesTest, DefaultsOfMinimalInserts)
{
    on([&](Connection& c) {
        db.items().insert(c, ItemsCompanion::insert("i", "note", "blob", 1, 10));
        db.allowedDevices().insert(c, AllowedDevicesCompanion::insert("d", "name", "pem", 1));
        // No item "nowhere" exists. The insert is accepted all the same, and orphanIds reports the
        // file at the end of the test.
        db.vaultFiles().insert(
            c, VaultFilesCompanion::insert("f", "nowhere", "n", "m", 1, 2, "sum", "dek", 3, 4));
        db.sharingContacts().insert(c, SharingContactsCompanion::insert("c", "name", "key", "hash", 1));
        db.sharedItems().insert(c, SharedItemsCompanion::insert("s", "i", "read", 1));
        db.retiredDevices().insert(c, RetiredDevicesCompanion::insert("r", 1));
    });
    const Item item = *on([&](Connection& c) { return db.items().selectOne(c, "id = ?", {"i"}); });
    EXPECT_FALSE(item.tombstone);
    EXPECT_EQ(item.size, 0);
    EXPECT_EQ(item.fileCount, 0);
    EXPECT_EQ(item.encryptedName, std::nullopt);
    // No condition is needed, since the table holds a single row; the same goes for the other
    // calls without arguments below.
    const AllowedDevice device = *await(db.allowedDevices().selectOne());
    EXPECT_FALSE(device.autoSync);
    EXPECT_TRUE(device.isActive);
    EXPECT_EQ(device.lastSyncAt, std::nullopt);
    EXPECT_EQ(device.deactivatedAt, std::nullopt);
    const VaultFile file = *await(db.vaultFiles().selectOne());
    EXPECT_EQ(file.blobFormat, 1);
    EXPECT_FALSE(file.hasThumbnail);
    EXPECT_TRUE(file.blobAvailable);
    EXPECT_EQ(file.sortOrder, 0);
    EXPECT_FALSE(file.tombstone);
    const SharingContact contact = *await(db.sharingContacts().selectOne());
    EXPECT_TRUE(contact.isActive && contact.autoSync && contact.isGateway);
    const SharedItem share = *await(db.sharedItems().selectOne());
    EXPECT_FALSE(share.isRevoked);
    EXPECT_EQ(share.ownerContactId, std::nullopt);
    // The default is a text here, so a row stored without a confidence reads "handoff".
    EXPECT_EQ((*await(db.retiredDevices().selectOne())).confidence, "handoff");
    EXPECT_EQ(on([&](Connection& c) { return db.vaultFiles().orphanIds(c); }), QStringList{"f"});
}

TEST(Rows, EqualityHashJsonAndTextForm)
{
    // The same two bytes are built in two separate buffers, so x and y can be equal only if the
    // blob is compared by content. Equal rows must also hash alike, or hashed containers would
    // treat them as different keys.
    QByteArray a("\x01\x02", 2);
    QByteArray b;
    b.append('\x01').append('\x02');
    const SyncSnapshot x{"s", 5, "{}", a};
    const SyncSnapshot y{"s", 5, "{}", b};
    EXPECT_EQ(x, y);
    EXPECT_EQ(qHash(x), qHash(y));
    EXPECT_NE(x, (SyncSnapshot{"s", 6, "{}", a}));
    // JSON has no byte type, so the blob is written as an array of numbers. The fields keep their
    // declared order.
    EXPECT_EQ(x.toJson().dump(),
              R"({"snapshotId":"s","createdAt":5,"vectorJson":"{}","compressedStateBlob":[1,2]})");
    EXPECT_EQ(x.toString(),
              "SyncSnapshot(snapshotId: s, createdAt: 5, vectorJson: {}, compressedStateBlob: [1, 2])");
    // A null is handled in two ways: toJson() writes it out, whereas toColumns() skips it, which
    // leaves 3 of the 4 fields.
    SyncMetadataData meta{"d", 1, std::nullopt, "idle"};
    EXPECT_EQ(meta.toJson().dump(), R"({"deviceId":"d","lastSyncAt":1,"lastSyncOpId":null,"status":"idle"})");
    EXPECT_EQ(meta.toColumns().size(), 3u); // the null field is left out
    AppSettingsCompanion holder = AppSettingsCompanion::insert("k", "v");
    // The text form distinguishes an absent field from one with a value, and shows the rowid that
    // insert() leaves absent.
    EXPECT_EQ(holder.toString(),
              "AppSettingsCompanion(key: Value(k), value: Value(v), rowid: Value.absent())");
    EXPECT_EQ(holder, AppSettingsCompanion::insert("k", "v"));
    EXPECT_NE(holder, AppSettingsCompanion{});
}

TEST(Rows, MapReadsPrefixedNamesAndBooleansByNonZero)
{
    // Mapping reads nothing but the row and the prefix, so the table works here without a
    // database.
    const AllowedDevicesTable table(nullptr);
    // The device id is present both plain and prefixed, as in a join; with the prefix "a" the
    // second one must win. The flags hold 2 and 0 because reading accepts any non-zero number as
    // true, although the CHECK would refuse to store a 2.
    const QueryRow row = makeRow(
        {"device_id", "a.device_id", "a.device_name", "a.public_key", "a.paired_at", "a.last_sync_at",
         "a.auto_sync", "a.is_active", "a.user_email", "a.attestation", "a.vault_title", "a.deactivated_at"},
        {"plain", "prefixed", "n", "k", 7, SqlValue(), 2, 0, "e", SqlValue(), SqlValue(), 9});
    const AllowedDevice d = table.map(row, "a");
    EXPECT_EQ(d.deviceId, "prefixed");
    EXPECT_TRUE(d.autoSync);
    EXPECT_FALSE(d.isActive);
    EXPECT_EQ(d.deactivatedAt, std::optional<qint64>(9));
    // The id is null and the remaining columns are missing; map() throws rather than return a row
    // filled with defaults.
    EXPECT_THROW(table.map(makeRow({"a.device_id"}, {SqlValue()}), "a"), DatabaseException);
}

// A change has three states: untouched keeps the old value, a value replaces it, and an assigned
// nullopt clears it. So lastSyncAt goes from 50 to null, while the untouched attestation stays
// "att".
TEST(Rows, CopyWithReplacesAndNullsFields)
{
    const AllowedDevice d{"d", "n", "k", 1, 50, true, true, "e", "att", "t", std::nullopt};
    AllowedDevice::Changes changes;
    changes.lastSyncAt = std::nullopt;
    changes.deviceName = QStringLiteral("m");
    const AllowedDevice copy = d.copyWith(changes);
    EXPECT_EQ(copy.lastSyncAt, std::nullopt);
    EXPECT_EQ(copy.deviceName, "m");
    EXPECT_EQ(copy.attestation, d.attestation);
}

// The entries probe the limits of qint64. 7.0 is whole and becomes 7, and 9223372036854775807 is
// the largest value that fits. 18446744073709551615 is 2^64 - 1 and too large, as is 1e300.
// Converting such a double to an integer is undefined in C++, so the range has to be checked
// before the cast.
TEST(PeerKnowledgeVector, TakesWholeNumbersInRangeAndRefusesTheRest)
{
    const auto v = PeerKnowledgeTable::decodeVector(
        QStringLiteral(R"({"a":5,"b":7.0,"c":1e300,"d":-1e300,"e":2.5,"f":18446744073709551615,)"
                       R"("g":9223372036854775807,"h":"9","i":null})"));
    const QMap<QString, qint64> expected{{QStringLiteral("a"), 5},
                                         {QStringLiteral("b"), 7},
                                         {QStringLiteral("g"), std::numeric_limits<qint64>::max()}};
    EXPECT_EQ(v, expected);
    // Input that gives no usable object results in an empty vector, not in an exception.
    EXPECT_TRUE(PeerKnowledgeTable::decodeVector(QString::fromLatin1(quorvan::test::deepJson())).isEmpty());
    EXPECT_TRUE(PeerKnowledgeTable::decodeVector(QStringLiteral("[]")).isEmpty());
}
