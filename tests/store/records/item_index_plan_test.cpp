/*
 * Checks what is read out of an item's payload for the indexes. searchableFieldTexts gives the
 * texts to search, and planItemIndex adds the note fields, the rows for embedded tasks and the
 * fields it had to skip. The payloads are built as JSON text by the helpers below, and the results
 * are compared as plain values in the order of the fields. Input that is broken or nested too
 * deeply gives an empty list or a plan marked unreadable, not an exception.
 */
#include "store/records/item_index_plan.h"

#include "store/records/change_log_service.h"
#include "support/case_name.h"
#include "support/deep_json.h"
#include "support/scoped_time_zone.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quorvan;
using Json = nlohmann::ordered_json;

namespace {

QByteArray payloadOf(std::initializer_list<Json> fields)
{
    Json list = Json::array();
    for (const auto& f : fields) {
        list.push_back(f);
    }
    return QByteArray::fromStdString(list.dump());
}

// The value may be of any JSON type, which lets a test put a number where a text is usual.
Json field(const char* key, const char* type, const Json& value)
{
    Json f = Json::object();
    f["key"] = key;
    f["label"] = key;
    f["value"] = value;
    f["type"] = type;
    return f;
}

Json taskField(const char* key, const Json& value)
{
    // dump() makes the task a string, so it is JSON inside JSON, and the code under test has to
    // parse it a second time.
    return field(key, "task", value.dump());
}

} // namespace

TEST(SearchableFieldTextsTest, SkipsSecretsAndReadsRichTextAndTasks)
{
    // Fields are left out by type, as with password and otp, and also by key. "cardPIN" and
    // "shipping_address" both hold the letters "pin" when case is ignored, and neither is
    // searched.
    const auto texts = searchableFieldTexts(payloadOf({
        field("user", "text", "bob"),
        field("cardPIN", "text", "1234"),
        field("apiToken", "text", "t"),
        field("shipping_address", "text", "street"),
        field("pw", "password", "hunter2"),
        field("code", "otp", "{}"),
        field("n", "multiline", R"(  [{"insert":"hello\n"}])"),
        field("empty", "text", ""),
        taskField("t", Json{{"text", "buy milk"}, {"isCompleted", true}}),
        field("plainTask", "task", "not json"),
        field("num", "text", 5),
    }));
    // Rich text is recognised in spite of leading spaces and gives its words without the markup. A
    // task gives its "text" alone, or the whole value if that is no JSON, and the number 5 becomes
    // "5".
    const QList<SearchableText> expected = {{QString("user"), "bob"},
                                            {QString("n"), "hello\n"},
                                            {QString("t"), "buy milk"},
                                            {QString("plainTask"), "not json"},
                                            {QString("num"), "5"}};
    EXPECT_EQ(texts, expected);
    EXPECT_TRUE(searchableFieldTexts("not json").isEmpty());
    EXPECT_TRUE(searchableFieldTexts(R"({"user":"bob"})").isEmpty());
}

TEST(ItemIndexPlanTest, NotesRows)
{
    // "a" holds nothing but a line break and gets no row, while plain words in a notes field do
    // count. A multiline field is a note only if it holds rich text: "c" has an insert, but "d" is
    // a list without one.
    const auto plan = planItemIndex(payloadOf({
                                        field("a", "notes", R"([{"insert":"\n"}])"),
                                        field("b", "notes", "plain words"),
                                        field("c", "multiline", R"(   [{"insert":"x\n"}])"),
                                        field("d", "multiline", R"([{"delete":1}])"),
                                    }),
                                    QString("Name"));
    ASSERT_TRUE(plan.readable);
    EXPECT_EQ(plan.noteFieldKeys, (QList<QString>{"b", "c"}));
    // The item's name comes first and has no key, because it belongs to no field.
    EXPECT_EQ(plan.searchTexts.first(), (SearchableText{std::nullopt, "Name"}));
    EXPECT_FALSE(planItemIndex("{broken", QString("x")).readable);
}

TEST(ItemIndexPlanTest, NoteItemsListTheirBlankNotes)
{
    // In an item of type "note" a blank note is still listed, so that a new, empty note can be
    // found. With another type or none it is left out.
    const QByteArray payload =
        payloadOf({field("a", "notes", R"([{"insert":"\n"}])"), field("u", "text", "")});
    EXPECT_EQ(planItemIndex(payload, QString("N"), QStringLiteral("note")).noteFieldKeys,
              QList<QString>{"a"});
    EXPECT_TRUE(planItemIndex(payload, QString("N"), QStringLiteral("password")).noteFieldKeys.isEmpty());
    EXPECT_TRUE(planItemIndex(payload, QString("N")).noteFieldKeys.isEmpty());
}

// A status such as "in_progress" or "done" decides against the flags. Without one, "isCompleted"
// or "done" counts, but only as a real boolean: the text "true" does not complete a task.
struct CompletionCase {
    const char* json;
    bool completed;
};

class TaskCompletionTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(TaskCompletionTest, Rule)
{
    EXPECT_EQ(taskValueIsCompleted(Json::parse(GetParam().json)), GetParam().completed) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TaskCompletionTest,
    ::testing::Values(CompletionCase{R"({"status":"in_progress","isCompleted":true})", false},
                      CompletionCase{R"({"status":"done","isCompleted":false})", true},
                      CompletionCase{R"({"status":"","done":true})", true},
                      CompletionCase{R"({"isCompleted":true})", true},
                      CompletionCase{R"({"isCompleted":"true"})", false}, CompletionCase{R"({})", false}),
    [](const auto& info) { return quorvan::test::caseName(info.param.json, info.index); });

TEST(ItemIndexPlanTest, TaskRows)
{
    // Set before the plan is made, since a due date without a time is read as midnight in the
    // local zone.
    test::ScopedTimeZone tz("Europe/Berlin");
    // Seven fields give five rows. "t5" is plain text and simply has no row, whereas "bad" has a
    // status of the wrong type and is reported as skipped.
    const auto plan = planItemIndex(payloadOf({
                                        taskField("t1", Json{{"text", "a"},
                                                             {"dueDate", 1000},
                                                             {"reminderTime", "2024-03-02T00:00:00Z"},
                                                             {"status", "done"},
                                                             {"completedAt", 77}}),
                                        taskField("t2", Json{{"dueDate", "2024-03-02"}}),
                                        taskField("t3", Json{{"dueDate", "garbage"}, {"due", "2024-03-02"}}),
                                        taskField("t4", Json{{"dueDate", true}, {"due", "2024-03-02"}}),
                                        field("t5", "task", "plain text"),
                                        taskField("bad", Json{{"status", 3}}),
                                        taskField("t6", Json{{"done", true}}),
                                    }),
                                    std::nullopt);
    // Midnight in Berlin is 23:00 UTC on 1 March, so reading the date as UTC would be an hour off.
    const qint64 localMidnight = QDateTime(QDate(2024, 3, 2), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    ASSERT_EQ(plan.embeddedTasks.size(), 5);
    // Numbers are taken over as milliseconds, and the reminder's text is parsed:
    // 2024-03-02T00:00:00Z is 1709337600000.
    EXPECT_EQ(plan.embeddedTasks[0],
              (EmbeddedTaskRow{"t1", true, 1000, 1709337600000LL, 77, QString("done")}));
    EXPECT_EQ(plan.embeddedTasks[1].dueDate, localMidnight);
    EXPECT_EQ(plan.embeddedTasks[2].dueDate, std::nullopt); // legacy "due" only when "dueDate" is no text
    EXPECT_EQ(plan.embeddedTasks[3].dueDate, localMidnight);
    // Index 4 is "t6", as the two fields before it have no row. Its flag alone marks it completed
    // and the other values stay empty.
    EXPECT_EQ(plan.embeddedTasks[4], (EmbeddedTaskRow{"t6", true, {}, {}, {}, {}}));
    EXPECT_EQ(plan.skippedFields, QStringList{"bad"});
}

TEST(ItemIndexPlanTest, DeeplyNestedInputIsRefusedNotRecursedInto)
{
    // Parsing such input by plain recursion could exhaust the stack, so it has to be refused by
    // its depth.
    const QByteArray deep = test::deepJson();
    EXPECT_TRUE(searchableFieldTexts(deep).isEmpty());
    EXPECT_FALSE(planItemIndex(deep, QStringLiteral("n")).readable);
    // A deep text inside a readable payload stays a plain text.
    const std::string inner = test::deepJson().toStdString();
    // Here the nesting sits inside string values, so the payload itself is shallow and stays
    // readable.
    const QByteArray payload = payloadOf({field("t", "task", inner), field("n", "notes", inner)});
    const auto plan = planItemIndex(payload, std::nullopt);
    EXPECT_TRUE(plan.readable);
    EXPECT_TRUE(plan.embeddedTasks.isEmpty());
    // Both fields are still searched by their raw text, although the task gets no row.
    ASSERT_EQ(searchableFieldTexts(payload).size(), 2);
    // The change log keeps such a payload intact, as Base64, rather than copying it as JSON.
    const Json copy =
        Json::parse(ChangeLogService::itemCopyPlaintext(deep, QStringLiteral("n")).toStdString());
    EXPECT_EQ(copy["content"], deep.toBase64().toStdString());
}
