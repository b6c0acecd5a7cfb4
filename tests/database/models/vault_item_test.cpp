/*
 * Checks how vault items and their fields are read from stored JSON and written back. A payload is
 * either a bare list of fields or an object with a "fields" member beside others, and the tests
 * pin which form comes out and in what order. Reading also adjusts some field types by key or
 * content, and malformed, mistyped or too deeply nested input is refused with ItemStoreError.
 */
#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "database/models/vault_item.h"
#include "support/case_name.h"
#include "support/deep_json.h"

#include <gtest/gtest.h>

using namespace quorvan;
using Json = nlohmann::ordered_json;

TEST(VaultItemTest, CanonicalItemType)
{
    EXPECT_EQ(canonicalItemType("webLogin"), "password");
    EXPECT_EQ(canonicalItemType("secureNote"), "note");
    // Matching is case-sensitive, and a type that is not a known old name passes through
    // unchanged.
    EXPECT_EQ(canonicalItemType("WebLogin"), "WebLogin");
    EXPECT_EQ(canonicalItemType(""), "");
    EXPECT_TRUE(isLegacyItemType("webLogin"));
    EXPECT_FALSE(isLegacyItemType("password"));
}

struct FieldCase {
    // The rows show that a missing or null member reads as empty text, and that an unknown type
    // such as "Password" becomes text. A multiline value turns into notes when it is a JSON list
    // of insert operations, even after leading spaces, but not for a delete operation. The key
    // reminderSettings turns text into reminderPeriod and leaves multiline alone.
    const char* json;
    const char* key;
    const char* label;
    const char* value;
    FieldType type;
};

class FieldFromJsonTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldFromJsonTest, Reads)
{
    const auto& c = GetParam();
    const auto field = VaultItemField::fromJson(Json::parse(c.json));
    EXPECT_EQ(field.key, c.key);
    EXPECT_EQ(field.label, c.label);
    EXPECT_EQ(field.value, c.value);
    EXPECT_EQ(field.type, c.type);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldFromJsonTest,
    ::testing::Values(
        FieldCase{R"({"key":"k"})", "k", "", "", FieldType::text},
        FieldCase{R"({"key":"n","value":"  [{\"insert\":\"a\\n\"}]","type":"multiline"})", "n", "",
                  "  [{\"insert\":\"a\\n\"}]", FieldType::notes},
        FieldCase{R"({"key":"n","value":"[{\"delete\":1}]","type":"multiline"})", "n", "", "[{\"delete\":1}]",
                  FieldType::multiline},
        FieldCase{R"({"key":"reminderSettings","value":"1_day","type":"text"})", "reminderSettings", "",
                  "1_day", FieldType::reminderPeriod},
        FieldCase{R"({"key":"reminderSettings","value":"x","type":"multiline"})", "reminderSettings", "", "x",
                  FieldType::multiline},
        FieldCase{R"({"key":"p","label":"L","value":"v","type":"Password"})", "p", "L", "v", FieldType::text},
        FieldCase{R"({"key":null,"label":null,"value":null,"type":null})", "", "", "", FieldType::text},
        FieldCase{R"({"key":"o","type":"reminderPeriod"})", "o", "", "", FieldType::reminderPeriod}),
    [](const auto& info) { return quorvan::test::caseName(info.param.key, info.index); });

TEST(VaultItemFieldTest, RefusesMistypedMembers)
{
    // Null is accepted in these members, but a number, boolean, list or object is not. Streaming
    // the input shows which one failed.
    for (const char* json : {R"({"key":1})", R"({"value":true})", R"({"label":[]})", R"({"type":{}})"}) {
        EXPECT_THROW(VaultItemField::fromJson(Json::parse(json)), ItemStoreError) << json;
    }
}

TEST(VaultItemFieldTest, ToJsonWritesFourMembersInOrderAndCopyWithKeepsKey)
{
    const VaultItemField f{"k", "L", "v", FieldType::dateTime};
    EXPECT_EQ(f.toJson().dump(), R"({"key":"k","label":"L","value":"v","type":"dateTime"})");
    // The nullopt argument leaves its member as it was, so only the type differs in the copy.
    const auto copy = f.copyWith(std::nullopt, FieldType::notes);
    EXPECT_EQ(copy, (VaultItemField{"k", "L", "v", FieldType::notes}));
    EXPECT_EQ(toString(FieldType::reminderPeriod), "reminderPeriod");
}

TEST(VaultItemTest, DisplayName)
{
    VaultItem item;
    EXPECT_EQ(item.displayName(), "Item");
    item.itemType = "bankAccount";
    // An empty name is treated like an unset one. The type then stands in with just its first
    // letter raised, so bankAccount becomes BankAccount and the underscore in task_list stays.
    item.itemName = "";
    EXPECT_EQ(item.displayName(), "BankAccount");
    item.itemType = "task_list";
    item.itemName.reset();
    EXPECT_EQ(item.displayName(), "Task_list");
    item.itemName = "Mine";
    EXPECT_EQ(item.displayName(), "Mine");
}

TEST(ItemPayloadTest, ListFormRoundTripKeepsMemberOrder)
{
    const QByteArray bytes =
        R"([{"key":"u","label":"User","value":"bob","type":"text"},{"key":"n","label":"N","value":"x","type":"notes"}])";
    const auto payload = ItemPayload::fromBytes(bytes);
    ASSERT_EQ(payload.fields.size(), 2);
    // Byte equality demands compact output with fields and their members in the order read.
    EXPECT_EQ(payload.toBytes("password"), bytes);
}

TEST(ItemPayloadTest, ObjectFormKeepsOtherMembersBeforeFields)
{
    const QByteArray bytes =
        R"({"statuses":[{"id":"todo","label":"To Do","color":"#4285F4"}],"fields":[],"x":16.0})";
    const auto payload = ItemPayload::fromBytes(bytes);
    // The other members keep their relative order and "fields" moves to the end, so x now comes
    // before it. The number stays 16.0 and does not shrink to 16.
    EXPECT_EQ(
        payload.toBytes("note"),
        QByteArray(R"({"statuses":[{"id":"todo","label":"To Do","color":"#4285F4"}],"x":16.0,"fields":[]})"));
}

TEST(ItemPayloadTest, TaskListAlwaysWritesObjectForm)
{
    // This payload has no other members, yet the task_list type alone forces the object form;
    // password gets a bare list.
    ItemPayload payload;
    payload.fields.append({"t", "Task", "{}", FieldType::task});
    EXPECT_EQ(payload.toBytes("task_list"),
              QByteArray(R"({"fields":[{"key":"t","label":"Task","value":"{}","type":"task"}]})"));
}

TEST(ItemPayloadTest, FlatObjectHasNoFields)
{
    const auto parsed = parseJsonBytes(R"({"username":"bob"})");
    ASSERT_TRUE(parsed);
    // An object without "fields" is valid JSON but offers no field list, so reading it gives an
    // empty payload instead of an error.
    EXPECT_EQ(payloadFieldList(*parsed), nullptr);
    EXPECT_TRUE(ItemPayload::fromBytes(R"({"username":"bob"})").fields.isEmpty());
}

TEST(ItemPayloadTest, ValidateRefusesBadPayloads)
{
    // In order: text that is not JSON, a bare string, a mistyped key, "fields" that is not a list,
    // and a byte that is invalid in UTF-8.
    for (const QByteArray& bytes :
         {QByteArray("not json"), QByteArray("\"text\""), QByteArray("[{\"key\":5}]"),
          QByteArray("{\"fields\":3}"), QByteArray("[\"\xff\"]")}) {
        EXPECT_THROW(validatePayload(bytes), ItemStoreError) << bytes.toStdString();
    }
    EXPECT_NO_THROW(validatePayload("[]"));
    EXPECT_NO_THROW(validatePayload(R"({"username":"bob"})"));
}

TEST(ItemPayloadTest, DeeplyNestedPayloadIsRefused)
{
    EXPECT_THROW(ItemPayload::fromBytes(test::deepJson()), ItemStoreError);
    // The nesting limit also covers members beside "fields", whose own list is fine here.
    EXPECT_THROW(ItemPayload::fromBytes(R"({"fields":[],"extra":)" + test::deepJson() + "}"), ItemStoreError);
    // Too much nesting makes the parser return an empty result; the limit lies somewhere between
    // these two arguments.
    EXPECT_FALSE(parseJsonBytes(test::deepJson(100)));
    EXPECT_TRUE(parseJsonBytes(test::deepJson(10)));
}
