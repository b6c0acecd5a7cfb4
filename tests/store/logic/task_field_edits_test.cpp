/*
 * Checks the rules that link a task's status to its completed state, and the edits that write both
 * into a task embedded in an item's payload. The task is JSON kept as text inside a field's value,
 * so it is parsed, changed and written back as an escaped string within the outer JSON. Results
 * are compared byte for byte, which also proves that the key order and the untouched parts
 * survive. A payload is either an object with a "fields" list or the bare list itself.
 */
#include "store/logic/task_field_edits.h"

#include "database/models/item_store_error.h"
#include "support/case_name.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace quorvan;
using Json = nlohmann::ordered_json;

// No value for the status means that the task has none, which differs from any status text.
struct ToggleCase {
    bool completed;
    std::optional<QString> stored;
    std::optional<QString> expected;
};

class StatusForToggleTest : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(StatusForToggleTest, Rule)
{
    EXPECT_EQ(statusForToggle(GetParam().completed, GetParam().stored), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusForToggleTest,
                         ::testing::Values(ToggleCase{true, QString("in_progress"), QString("done")},
                                           ToggleCase{false, QString("done"), QString("todo")},
                                           ToggleCase{false, QString("in_progress"), QString("in_progress")},
                                           ToggleCase{false, std::nullopt, std::nullopt}),
                         [](const auto& info) {
                             return quorvan::test::caseName(info.param.completed ? "complete" : "reopen",
                                                            info.param.stored);
                         });

TEST(TaskStatusRulesTest, CompletedForStatusAndResolvedStatus)
{
    // The answer has three states: without a status there is nothing to judge by, and the caller
    // gets no value instead of false.
    EXPECT_EQ(isCompletedForStatus(QString("done")), true);
    EXPECT_EQ(isCompletedForStatus(QString("todo")), false);
    EXPECT_EQ(isCompletedForStatus(QString("")), std::nullopt);
    EXPECT_EQ(isCompletedForStatus(std::nullopt), std::nullopt);
    // The arguments are the newly given status, the stored one and the completed flag. A given
    // status wins even over a flag that contradicts it; without one the flag adjusts the stored
    // status, and without both the stored status stays.
    EXPECT_EQ(resolvedStatus(std::nullopt, QString("done"), false), QString("todo"));
    EXPECT_EQ(resolvedStatus(std::nullopt, QString("todo"), true), QString("done"));
    EXPECT_EQ(resolvedStatus(QString("in_progress"), QString("done"), true), QString("in_progress"));
    EXPECT_EQ(resolvedStatus(std::nullopt, QString("in_progress"), std::nullopt), QString("in_progress"));
}

TEST(TaskFieldEditsTest, EditTurnsPlainTextIntoObjectAndKeepsObjectForm)
{
    const QByteArray payload =
        R"({"statuses":[],"fields":[{"key":"t","label":"T","value":"call mum","type":"task"}],"x":1})";
    // "call mum" is no JSON, so it becomes the "text" of a new object before the callback runs;
    // the callback's "status" therefore comes second.
    const QByteArray out = editEmbeddedTaskValue(payload, "id", "t", [](Json& v) { v["status"] = "done"; });
    EXPECT_EQ(
        out,
        QByteArray(
            R"({"statuses":[],"fields":[{"key":"t","label":"T","value":"{\"text\":\"call mum\",\"status\":\"done\"}","type":"task"}],"x":1})"));
}

TEST(TaskFieldEditsTest, EditFailures)
{
    // Returns the error's message, or an empty text when nothing is thrown, which matches none of
    // the expected messages.
    auto message = [](const QByteArray& payload, const char* key) {
        try {
            editEmbeddedTaskValue(payload, "item1", key, [](Json&) {});
        } catch (const ItemStoreError& e) {
            return e.message();
        }
        return QString();
    };
    // An object without "fields" has the wrong form, while an empty list is well formed and merely
    // lacks the field.
    EXPECT_EQ(message(R"({"a":1})", "t"), "Invalid payload format for item: item1");
    EXPECT_EQ(message("[]", "t"), "Field not found: t in item: item1");
}

TEST(TaskFieldEditsTest, BatchUpdates)
{
    const QByteArray payload = R"([{"key":"a","value":"{\"status\":\"done\",\"text\":\"x\"}","type":"task"},)"
                               R"({"key":"b","value":"{}","type":"task"}])";
    QHash<QString, EmbeddedTaskUpdate> updates;
    updates.insert("a", {false, std::nullopt});
    updates.insert("b", {true, std::nullopt});
    // Not in the payload, so it is passed over: three updates give two results.
    updates.insert("missing", {true, std::nullopt});
    const auto batch = applyEmbeddedTaskUpdates(payload, "i", updates, 500);
    ASSERT_EQ(batch.results.size(), 2);
    // Results follow the order of the fields in the payload, as a QHash has no order to rely on.
    EXPECT_EQ(batch.results[0].status, QString("todo"));
    EXPECT_EQ(batch.results[0].completedAt, std::nullopt);
    EXPECT_EQ(batch.results[1].status, QString("done"));
    // The time passed in, 500, is stamped on a task that gets completed; reopening "a" writes null
    // instead.
    EXPECT_EQ(batch.results[1].completedAt, 500);
    EXPECT_EQ(
        batch.payload,
        QByteArray(
            R"([{"key":"a","value":"{\"status\":\"todo\",\"text\":\"x\",\"isCompleted\":false,\"completedAt\":null}","type":"task"},)"
            R"({"key":"b","value":"{\"status\":\"done\",\"isCompleted\":true,\"completedAt\":500}","type":"task"}])"));
    QHash<QString, EmbeddedTaskUpdate> none;
    none.insert("zzz", {true, std::nullopt});
    // An empty payload tells the caller that no field matched and there is nothing to save.
    EXPECT_TRUE(applyEmbeddedTaskUpdates(payload, "i", none, 1).payload.isEmpty());
    // Here "a" does match, and its failure is thrown to the caller, not passed over like an
    // unknown key.
    EXPECT_THROW(applyEmbeddedTaskUpdates(R"([{"key":"a","value":"{\"status\":1}"}])", "i", updates, 1),
                 ItemStoreError);
}
