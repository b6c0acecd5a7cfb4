/*
 * Checks the settings table directly, then the change log that records each local operation.
 * Recording takes the next sequence number for this device, inserts a change_log row and raises
 * the device's entry in version_vectors to the same number. Item copies are sealed with the vault
 * key, and item and file operations also emit localChanges. The tests read the tables with plain
 * SQL, so they check what is stored and not only what the service reports.
 */
#include "item_store_fixture.h"

#include "foundation/crypto/sealed_box.h"

#include "store/repositories/settings_store.h"
#include "support/case_name.h"

#include <QSignalSpy>

using namespace quorvan;
using namespace quorvan::test;

// The settings table the store reads and writes through.
class AppSettingsTableTest : public ItemStoreTest {};

TEST_F(AppSettingsTableTest, ReadWriteDelete)
{
    const db::AppSettingsTable& settings = database->appSettings();
    EXPECT_EQ(awaitFuture(settings.read("theme_mode")), std::nullopt);
    awaitFuture(settings.save("theme_mode", "dark"));
    // A second save under the same key replaces the value, which the row count of 1 below
    // confirms.
    awaitFuture(settings.save("theme_mode", "light"));
    EXPECT_EQ(awaitFuture(settings.read("theme_mode")), QString("light"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'theme_mode'"), 1);
    // Keys are compared with case, so this one is different and absent.
    EXPECT_EQ(awaitFuture(settings.read("Theme_mode")), std::nullopt);
    awaitFuture(settings.save("empty", ""));
    // An empty value is still a stored value, distinct from the nullopt of a missing key.
    EXPECT_EQ(awaitFuture(settings.read("empty")), QString(""));
    awaitFuture(settings.deleteKey("theme_mode"));
    // Deleting a key that has no row completes normally.
    awaitFuture(settings.deleteKey("never_saved"));
    EXPECT_EQ(awaitFuture(settings.read("theme_mode")), std::nullopt);
}

class ChangeLogTest : public ItemStoreTest {
  protected:
    // Looks at this device's rows only. MAX over no rows is NULL, so the tests call it after
    // recording something.
    qint64 lastSequence()
    {
        return count("SELECT MAX(sequence) FROM change_log WHERE device_id = 'device-a'");
    }
    qint64 vectorEntry()
    {
        return count("SELECT last_sequence_seen FROM version_vectors WHERE device_id = 'device-a'");
    }
    // Own operations 1 to logSequence, and the own entry at vector.
    void seedOwn(qint64 logSequence, qint64 vector)
    {
        // Starts at 1 and leaves no gaps, so the highest own sequence equals logSequence. The
        // op_ids repeat on a second call, so a test seeds once.
        for (qint64 s = 1; s <= logSequence; ++s) {
            exec("INSERT INTO change_log (op_id, item_id, op_type, timestamp, device_id, sequence) "
                 "VALUES (?, 'x', 'update', 1, 'device-a', ?)",
                 {QStringLiteral("seed%1").arg(s), s});
        }
        exec("INSERT INTO version_vectors (device_id, last_sequence_seen) VALUES ('device-a', ?)", {vector});
    }
    // Opens the first row found for the item, so each check uses its own item id, and the payload
    // must not be NULL. The ordered JSON type keeps member order, which lets tests compare dump()
    // as exact text.
    nlohmann::ordered_json openCopy(const QString& itemId)
    {
        const auto rows = query("SELECT payload FROM change_log WHERE item_id = ?", {itemId});
        const QByteArray plain = sealed_box::open(rows.at(0).at(0).toBytes(), key->bytes());
        return nlohmann::ordered_json::parse(plain.toStdString());
    }
};

TEST_F(ChangeLogTest, FirstOperationGetsOne)
{
    await(changeLog->recordDelete("item"));
    EXPECT_EQ(lastSequence(), 1);
    EXPECT_EQ(vectorEntry(), 1);
}

// Highest own sequence in the log and the own vector entry, which are made to disagree.
struct SequenceCase {
    qint64 log;
    qint64 vector;
};

class ChangeLogSequenceTest : public ChangeLogTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ChangeLogSequenceTest, ContinuesAboveBoth)
{
    seedOwn(GetParam().log, GetParam().vector);
    // Another device's higher number must play no part: counting it would give 100 instead of 13.
    exec("INSERT INTO change_log (op_id, item_id, op_type, timestamp, device_id, sequence) "
         "VALUES ('other', 'x', 'update', 1, 'device-b', 99)");
    await(changeLog->recordItemTouch("item"));
    // The next number is one above the larger of the two, max(7, 12) + 1 = 13, whichever side
    // holds the 12.
    EXPECT_EQ(lastSequence(), 13);
    EXPECT_EQ(vectorEntry(), 13);
    await(changeLog->recordItemTouch("item"));
    EXPECT_EQ(lastSequence(), 14);
}

// The same pair both ways round, so that following only the log or only the vector fails one of
// the cases.
INSTANTIATE_TEST_SUITE_P(Table, ChangeLogSequenceTest,
                         ::testing::Values(SequenceCase{7, 12}, SequenceCase{12, 7}), [](const auto& info) {
                             return quorvan::test::caseName("log", info.param.log, "vector",
                                                            info.param.vector);
                         });

TEST_F(ChangeLogTest, SealedItemCopies)
{
    // The bytes ff fe are not valid UTF-8 and cannot stand in JSON text, so the content becomes
    // base64, "//4=".
    await(changeLog->record(QByteArray("\xff\xfe"), "bad-utf8", key, std::nullopt, "update"));
    EXPECT_EQ(openCopy("bad-utf8").dump(), R"({"name":null,"content":"//4="})");
    // Valid text that is not JSON is also stored as base64.
    await(changeLog->record(QByteArray("not json"), "text", key, QString("N"), "update"));
    EXPECT_EQ(openCopy("text")["content"], QByteArray("not json").toBase64().toStdString());
    await(changeLog->record(std::nullopt, "empty", key, QString("N"), "create"));
    EXPECT_EQ(openCopy("empty").dump(), R"({"name":"N","content":null})");
    // Content that parses as JSON is embedded as a structure, not as a quoted string.
    await(changeLog->record(QByteArray(R"([{"key":"a"}])"), "json", key, QString("N"), "create"));
    EXPECT_EQ(openCopy("json").dump(), R"({"name":"N","content":[{"key":"a"}]})");
    // A delete carries no copy: the payload is NULL even though a key is given.
    await(changeLog->record(std::nullopt, "gone", key, std::nullopt, "delete"));
    EXPECT_TRUE(query("SELECT payload FROM change_log WHERE item_id = 'gone'").at(0).at(0).isNull());
}

TEST_F(ChangeLogTest, EventsOnlyForItemAndFileOperations)
{
    QSignalSpy spy(changeLog, &ChangeLogService::localChanges);
    // The payload is stored as the JSON text itself, with b before a as given, and not sealed.
    await(changeLog->recordShareOp("i", "share_upsert", nlohmann::ordered_json{{"b", 1}, {"a", 2}}));
    await(changeLog->recordContactOp(nlohmann::ordered_json::object(), "c", "contact_upsert"));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(query("SELECT payload FROM change_log WHERE item_id = 'i'").at(0).at(0).toBytes(),
              QByteArray(R"({"b":1,"a":2})"));
    await(changeLog->recordFileOp(nlohmann::ordered_json::object(), "i", "file_upsert"));
    await(changeLog->recordItemTouch("i"));
    // One signal for the file operation and one for the touch; the share and contact operations
    // added none.
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(ChangeLogTest, RejectedInsertLeavesNothingAndCompletes)
{
    // Sets log and vector to 1, so the checks below can show that neither moved.
    await(changeLog->recordItemTouch("before"));
    exec("CREATE TRIGGER refuse BEFORE INSERT ON change_log BEGIN SELECT RAISE(ABORT, 'refused'); END");
    QSignalSpy spy(changeLog, &ChangeLogService::localChanges);
    // The refused insert does not surface as an exception. No signal is sent and the vector stays
    // at 1, so the number 2 is not used up.
    await(changeLog->recordItemTouch("item"));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM change_log"), 1);
    EXPECT_EQ(vectorEntry(), 1);
}

TEST_F(ChangeLogTest, ClearAll)
{
    EXPECT_EQ(await(changeLog->clearAll()), 0);
    await(changeLog->recordItemTouch("a"));
    await(changeLog->recordItemTouch("b"));
    // Returns how many log rows were removed.
    EXPECT_EQ(await(changeLog->clearAll()), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM version_vectors"), 0);
    await(changeLog->recordItemTouch("c"));
    // Numbering restarts at 1 only because the vector entry is cleared too; left at 2, it would
    // make the next number 3.
    EXPECT_EQ(lastSequence(), 1);
}
