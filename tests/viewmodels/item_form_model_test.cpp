/*
 * Checks how the item form decides that it holds unsaved changes, how it keeps field keys unique,
 * and how it reads and writes task values. Being dirty is a matter of comparing signatures: a
 * value is reduced to what counts for its type, so two spellings of one moment match and restoring
 * a value makes the form clean. Task values pass through taskObject(), which fills in missing
 * members, and then taskValue(), which puts the edited text back. Much of this is table-driven,
 * with the expected result in each row.
 */
#include "viewmodels/item_form_model.h"

#include "foundation/utils/json_input.h"
#include "support/deep_json.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace quorvan;
using Json = ItemFormModel::Json;

namespace {

// The key doubles as the label, so setting a label back to the key restores the original field.
VaultItemField field(const QString& key, FieldType type, const QString& value)
{
    return VaultItemField{key, key, value, type};
}

struct ChangeCase {
    const char* name;
    FieldType type;
    const char* before;
    const char* after;
    bool dirty;
};

class ChangeTrackingTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeTrackingTest, SignatureDecidesDirty)
{
    // Dates are compared by local calendar day, so the zone is pinned for the whole test. Under
    // another zone the NextLocalDay row could come out differently.
    const test::ScopedTimeZone zone("Europe/Berlin");
    const ChangeCase& c = GetParam();
    ItemFormModel model;
    model.reset("Item", {field("f", c.type, c.before)});
    // Edits the live field in place with no setter involved, so isDirty() has to compare the
    // contents when it is asked.
    model.fields()[0].value = c.after;
    EXPECT_EQ(model.isDirty(), c.dirty);
    model.fields()[0].value = c.before;
    EXPECT_FALSE(model.isDirty()) << "restoring the value makes the item clean";
}

// Berlin is at UTC+1 on these dates: 00:00Z and 20:00Z are 01:00 and 21:00 on 1 March, one local
// day. A date-time counts to the minute, so 10:15Z equals 11:15+01:00 and 10:16Z differs. A time
// leaves out the day, so 1 and 9 March match. The due date 1709251200000 is midnight UTC on 1
// March, the same day as its text form. In TaskFlagsIgnored the trailing space in the text does
// not count either.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangeTrackingTest,
    ::testing::Values(ChangeCase{"TextChange", FieldType::text, "a", "b", true},
                      ChangeCase{"SameMinuteOtherSeconds", FieldType::dateTime, "2024-03-01T10:15:00.000Z",
                                 "2024-03-01T10:15:59.999Z", false},
                      ChangeCase{"SameMinuteOtherZone", FieldType::dateTime, "2024-03-01T10:15:00.000Z",
                                 "2024-03-01T11:15:00+01:00", false},
                      ChangeCase{"NextMinute", FieldType::dateTime, "2024-03-01T10:15:00.000Z",
                                 "2024-03-01T10:16:00.000Z", true},
                      ChangeCase{"SameLocalDay", FieldType::date, "2024-03-01T00:00:00.000Z",
                                 "2024-03-01T20:00:00.000Z", false},
                      // 23:30 UTC is already the next day in Berlin.
                      ChangeCase{"NextLocalDay", FieldType::date, "2024-03-01T00:00:00.000Z",
                                 "2024-03-01T23:30:00.000Z", true},
                      ChangeCase{"TimeSameMinute", FieldType::time, "2024-03-01T10:15:00.000Z",
                                 "2024-03-09T10:15:30.000Z", false},
                      ChangeCase{"TaskFlagsIgnored", FieldType::task,
                                 R"({"text":"t","status":"done","done":true})",
                                 R"({"text":"t ","status":"done","isCompleted":true,"hasTime":true})", false},
                      ChangeCase{"TaskDueSameDayOtherForm", FieldType::task,
                                 R"({"text":"t","status":"todo","dueDate":1709251200000})",
                                 R"({"text":"t","status":"todo","dueDate":"2024-03-01T10:00:00.000Z"})",
                                 false},
                      ChangeCase{"TaskStatus", FieldType::task, R"({"text":"t","status":"todo"})",
                                 R"({"text":"t","status":"done"})", true},
                      ChangeCase{"UnreadableDateCountsAsEmpty", FieldType::date, "", "not a date", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ItemFormModelTest, NameLabelAndTypeChanges)
{
    ItemFormModel model;
    model.reset("Item", {field("a", FieldType::text, "x")});
    model.setName("Other");
    EXPECT_TRUE(model.isDirty());
    model.setName("Item");
    model.fields()[0].label = "Renamed";
    EXPECT_TRUE(model.isDirty());
    // Each edit is undone before the next, so each check stands for one kind of change.
    model.fields()[0].label = "a";
    model.fields()[0].type = FieldType::multiline;
    EXPECT_TRUE(model.isDirty());
    model.fields()[0].type = FieldType::text;
    EXPECT_FALSE(model.isDirty());
    // Name and fields match the baseline at this point, so the mark alone makes the form dirty.
    model.markTypeChangedByUser();
    EXPECT_TRUE(model.isDirty()) << "a changed item type stays dirty until saved";
}

TEST(ItemFormModelTest, KeysStayUnique)
{
    QList<VaultItemField> fields{field("email", FieldType::text, ""), field("field_5", FieldType::text, "")};
    EXPECT_EQ(ItemFormModel::uniqueFieldKey(fields, "website"), "website");
    // The number counts up from 2 until the key is free: email is taken, so email_2, and once that
    // is taken too, email_3.
    EXPECT_EQ(ItemFormModel::uniqueFieldKey(fields, "email"), "email_2");
    fields.append(field("email_2", FieldType::text, ""));
    EXPECT_EQ(ItemFormModel::uniqueFieldKey(fields, "email"), "email_3");
    // Two fields added within one millisecond get different keys.
    EXPECT_EQ(ItemFormModel::newFieldKey(fields, 5), "field_5_2");
    // No field_6 exists, so the caller's suffix is appended and no number is needed.
    EXPECT_EQ(ItemFormModel::newFieldKey(fields, 6, "_init"), "field_6_init");
}

TEST(ItemFormModelTest, TemplateFieldsOfANewItem)
{
    ItemTypeDefinition def;
    // The key date is given twice on purpose: both fields are kept, and the second is renamed
    // date_2.
    def.fields = {{"date", FieldType::date, false},
                  {"dateTime", FieldType::dateTime, false},
                  {"time", FieldType::time, false},
                  {"password", FieldType::password, false},
                  {"date", FieldType::text, false}};
    // Labels come from the callback, which is handed the key, and the last argument becomes the
    // value of the password field.
    const auto fields = ItemFormModel::templateFields(
        def, [](const QString& key) -> QString { return "L:" + key; }, "secret");
    ASSERT_EQ(fields.size(), 5);
    EXPECT_EQ(fields[1].type, FieldType::dateTime) << "date-time stays visible to reminders";
    // A time field of the template turns into plain text, whereas the dateTime field above keeps
    // its type.
    EXPECT_EQ(fields[2].type, FieldType::text);
    EXPECT_EQ(fields[3].value, "secret");
    EXPECT_EQ(fields[3].label, "L:password");
    EXPECT_EQ(fields[4].key, "date_2");
}

struct TaskCase {
    const char* name;
    const char* value;
    const char* object;
};

class TaskObjectTest : public ::testing::TestWithParam<TaskCase> {};

TEST_P(TaskObjectTest, Normalises)
{
    // Compares the dumped text, so the order of members is fixed too: those already present keep
    // their place and the ones filled in follow.
    EXPECT_EQ(ItemFormModel::taskObject(GetParam().value).dump(), GetParam().object);
}

// Text that is not JSON becomes the text of a new task. A task that is done but has no status gets
// the status done, and an old due of 5 is copied to dueDate while due itself stays.
INSTANTIATE_TEST_SUITE_P(
    Table, TaskObjectTest,
    ::testing::Values(
        TaskCase{"PlainText", "buy milk",
                 R"({"done":false,"text":"buy milk","dueDate":null,"reminderTime":null,"status":"todo"})"},
        TaskCase{"DoneWithoutStatus", R"({"text":"t","done":true})",
                 R"({"text":"t","done":true,"status":"done"})"},
        TaskCase{"LegacyDue", R"({"text":"t","due":5})",
                 R"({"text":"t","due":5,"dueDate":5,"status":"todo","done":false})"},
        TaskCase{"Empty", "",
                 R"({"done":false,"text":"","dueDate":null,"reminderTime":null,"status":"todo"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ItemFormModelTest, TaskValueKeepsOtherMembers)
{
    // Reading adds the status done, because done is true. Writing then replaces the text where it
    // stands and appends isCompleted to match done, while completedAt is carried along unchanged.
    Json task = ItemFormModel::taskObject(R"({"text":"a","done":true,"completedAt":7})");
    EXPECT_EQ(ItemFormModel::taskValue(task, "b"),
              R"({"text":"b","done":true,"completedAt":7,"status":"done","isCompleted":true})");
}

// Task values as a shared item or an import may store them. One too deep or too long to read is
// left out (an empty task) and compared as the text it is; nothing recurses over it.
struct UnreadableTaskCase {
    const char* name;
    QByteArray value;
};

class UnreadableTaskValue : public ::testing::TestWithParam<UnreadableTaskCase> {};

TEST_P(UnreadableTaskValue, IsAnEmptyTaskAndItsOwnSignature)
{
    const QString value = QString::fromUtf8(GetParam().value);
    // Unlike plain text such as "buy milk", the raw value is not taken over as the task's text.
    EXPECT_EQ(ItemFormModel::taskObject(value).dump(),
              R"({"done":false,"text":"","dueDate":null,"reminderTime":null,"status":"todo"})");
    // With the raw text as its signature, an unreadable value still differs from another one,
    // although both read as an empty task.
    EXPECT_EQ(ItemFormModel::signatureValue(field(QStringLiteral("t"), FieldType::task, value)), value);
    EXPECT_EQ(
        ItemFormModel::taskValue(ItemFormModel::taskObject(value), QStringLiteral("x")),
        R"({"done":false,"text":"x","dueDate":null,"reminderTime":null,"status":"todo","isCompleted":false})");
}

// In deepMember a readable text sits beside the deep member, yet the whole value is given up and
// the text comes out empty. In onePastTheLimit the enclosing object adds one level to a value
// already at the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableTaskValue,
    ::testing::Values(
        UnreadableTaskCase{"deepArrays", test::deepJson(75000)},
        UnreadableTaskCase{"deepMember", "{\"text\":\"t\",\"a\":" + test::deepJson(75000) + "}"},
        UnreadableTaskCase{"onePastTheLimit", "{\"a\":" + test::deepJson(kJsonNestingLimit) + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
