#include "foundation/utils/json_input.h"
#include "services/sync/bulk_json_field.h"

#include "support/case_name.h"

#include <QByteArray>

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;

TEST(BulkJsonField, WrittenTextIsTheLibrarysOwn)
{
    const QByteArray bytes("\x00\xfb\xff chunk", 9);
    for (const nlohmann::ordered_json& frame :
         {nlohmann::ordered_json::object(),
          nlohmann::ordered_json{{"fileId", "f\"1"}, {"canServe", true}, {"offset", 262144}}}) {
        nlohmann::ordered_json whole = frame;
        whole["data"] = bytes.toBase64().toStdString();
        EXPECT_EQ(dumpWithBase64Field(frame, "data", bytes), whole.dump());
    }
}

struct BulkCase {
    const char* name;
    std::string text;
    bool takenOut;
};

void PrintTo(const BulkCase& c, std::ostream* os)
{
    *os << c.name;
}

// The field is taken out where the case expects it, and with it put back the object is the parser's.
void expectTheParsersObject(const BulkCase& c, BulkParsed<nlohmann::ordered_json> parsed)
{
    EXPECT_EQ(parsed.field.has_value(), c.takenOut);
    const auto expected = parseJsonInput<nlohmann::ordered_json>(c.text);
    const auto got = withBulkPutBack(std::move(parsed));
    EXPECT_EQ(got.is_discarded(), expected.is_discarded());
    if (!expected.is_discarded()) {
        EXPECT_EQ(got.dump(), expected.dump());
    }
}

class BulkJsonRead : public ::testing::TestWithParam<BulkCase> {};

// Whether or not the field is taken out past the parser, the object read is the parser's own.
TEST_P(BulkJsonRead, GivesWhatTheParserGives)
{
    expectTheParsersObject(GetParam(), parseWithBulkField<nlohmann::ordered_json>(GetParam().text, "data"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BulkJsonRead,
    ::testing::Values(
        BulkCase{"last field", R"({"fileId":"f","canServe":true,"data":"QUJD+/8="})", true},
        BulkCase{"first field", R"({"data":"QUJD","n":[1,{"data":"x"}]})", true},
        BulkCase{"empty value", R"({"a":1,"data":""})", true},
        BulkCase{"nested before", R"({"x":{"data":"QQ=="},"data":"QUJD"})", false},
        BulkCase{"array before", R"({"x":["data"],"data":"QUJD"})", false},
        BulkCase{"twice", R"({"data":"QUJD","data":"RUZH"})", false},
        BulkCase{"twice with the second escaped", R"({"data":"QUJD","d\u0061ta":"RUZH"})", false},
        BulkCase{"twice with the second empty", R"({"data":"QUJD","d\u0061ta":""})", false},
        BulkCase{"escape in the value", R"({"data":"QU\/J"})", false},
        BulkCase{"unicode escape in the value", R"({"data":"\u0041BCD"})", false},
        BulkCase{"non-ASCII value", "{\"data\":\"Q\xc3\xa9J\"}", false},
        BulkCase{"bad UTF-8 in the value", "{\"data\":\"Q\xc3J\"}", false},
        BulkCase{"control character in the value", "{\"data\":\"Q\tJ\"}", false},
        BulkCase{"key inside a string", R"({"a":"\"data\":\"x","b":1})", false},
        BulkCase{"key behind an escaped quote", R"({"\"data":"QUJD","data":"RUZH"})", false},
        BulkCase{"comma inside a string", R"({"a":"x,"data":"QUJD"})", false},
        BulkCase{"spaced", R"({ "data" : "QUJD" })", true},
        BulkCase{"spaced as a pretty printer writes", "{\n  \"a\": 1,\n  \"data\":\t\"QUJD\"\r\n}", true},
        BulkCase{"space before the object", R"(  {"data":"QUJD"})", true},
        BulkCase{"spaced and twice", R"({"data" : "QUJD", "data":"RUZH"})", false},
        BulkCase{"spaced with an escaped quote before the key", R"({"a":"\" , "data":"QUJD"})", false},
        BulkCase{"spaced with no colon", R"({"data" "QUJD"})", false},
        BulkCase{"spaced with a number for the value", R"({"data" : 1})", false},
        BulkCase{"not an object", R"(["data","QUJD"])", false},
        BulkCase{"no such key", R"({"other":"QUJD"})", false},
        BulkCase{"unterminated", R"({"data":"QUJD)", false},
        BulkCase{"not closed", R"({"data":"QUJD")", false}, BulkCase{"not JSON", "data", false},
        BulkCase{"a second field past a NUL", std::string("{\"data\": \"A\"}\0,\"data\":\"B\"", 25), false},
        BulkCase{"the field past a NUL", std::string("{\"a\":1}\0,\"data\":\"B\"}", 20), false},
        BulkCase{"text after the object", R"({"a":1} ,"data":"B"})", false}),
    [](const auto& info) { return test::caseName(info.param.name); });

// A text whose field cannot be taken out is read whole only up to the bound its source sets;
// one whose field is taken out is read at any length within its limits.
TEST(BulkJsonField, TextLeftWholeIsReadOnlyUpToItsBound)
{
    const std::string bulk(4096, 'Q');
    const std::string cut = R"({"a" : 1, "data" : ")" + bulk + R"("})";
    const std::string escaped = R"({"a":1,"data":"\/)" + bulk + R"("})";
    const auto read = [](const std::string& text, std::size_t whole) {
        return parseWithBulkField<nlohmann::json>(text, "data", JsonLimits(1 << 20, 8), whole);
    };
    EXPECT_TRUE(read(cut, 64).field.has_value());
    EXPECT_TRUE(read(escaped, 64).object.is_discarded());
    EXPECT_FALSE(read(escaped, escaped.size()).object.is_discarded());
    EXPECT_EQ(read(escaped, escaped.size()).object["data"], "/" + bulk);
}

// A payload's text is the library's own whichever way it is written: a long plain last string is
// copied in whole, anything the library would escape or reorder is left to the library.
TEST(BulkJsonField, PayloadTextIsTheLibrarysOwn)
{
    const std::string bulk = QByteArray(6000, '\xfb').toBase64().toStdString();
    using Json = nlohmann::ordered_json;
    for (const Json& payload : {
             Json{{"changes", bulk}},
             Json{{"a", 1}, {"b", Json{{"x", "\"q\""}, {"y", {1, nullptr}}}}, {"changes", bulk}},
             Json{{"k\"ey", bulk}},
             Json{{"changes", bulk + "\""}},
             Json{{"changes", bulk + "\\"}},
             Json{{"changes", bulk + "\xc3\xa9"}},
             Json{{"changes", bulk + "\x7f"}},
             Json{{"changes", bulk + "\n"}},
             Json{{"changes", "short"}},
             Json{{"changes", bulk}, {"n", 1}},
             Json::object(),
         }) {
        EXPECT_EQ(dumpWithBulkLast(payload), payload.dump());
    }
}

class BulkJsonReadLast : public ::testing::TestWithParam<BulkCase> {};

// The last member is taken out whatever its key, and only where that gives what the parser gives.
TEST_P(BulkJsonReadLast, GivesWhatTheParserGives)
{
    expectTheParsersObject(GetParam(), parseWithBulkLast<nlohmann::ordered_json>(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BulkJsonReadLast,
    ::testing::Values(
        BulkCase{"last member", R"({"fileId":"f","canServe":true,"data":"QUJD+/8="})", true},
        BulkCase{"only member", R"({"changes":"QUJD"})", true},
        BulkCase{"empty value", R"({"a":1,"changes":""})", true},
        BulkCase{"empty key", R"({"":"QUJD"})", true},
        BulkCase{"containers before", R"({"x":{"changes":"QQ=="},"y":["changes"],"changes":"QUJD"})", true},
        BulkCase{"after a text ending in a comma", R"({"a":"x,","b":"QUJD"})", true},
        BulkCase{"twice", R"({"changes":"QUJD","changes":"RUZH"})", false},
        BulkCase{"twice with the first escaped", R"({"ch\u0061nges":"QUJD","changes":"RUZH"})", false},
        BulkCase{"last of a nested object", R"({"a":{"changes":"QUJD"}})", false},
        BulkCase{"last of an array", R"({"a":["x","QUJD"]})", false},
        BulkCase{"escape in the value", R"({"changes":"QU\/J"})", false},
        BulkCase{"escaped quotes in the value", R"({"a":"\":\"QUJD\"}"})", false},
        BulkCase{"escape in the key", R"({"a\"b":"QUJD"})", false},
        BulkCase{"escaped key", R"({"ch\u0061nges":"QUJD"})", false},
        BulkCase{"non-ASCII value", "{\"changes\":\"Q\xc3\xa9J\"}", false},
        BulkCase{"control character in the value", "{\"changes\":\"Q\tJ\"}", false},
        BulkCase{"spaced", R"({"changes" : "QUJD"})", false},
        BulkCase{"space before the brace", R"({"changes":"QUJD" })", false},
        BulkCase{"text before the object", R"( {"changes":"QUJD"})", false},
        BulkCase{"not an object", R"(["changes","QUJD"])", false},
        BulkCase{"not JSON", R"("changes":"QUJD"})", false},
        BulkCase{"a NUL in the frame", std::string("{\"a\":\"\0\",\"b\":\"QUJD\"}", 20), false},
        BulkCase{"the field past a NUL", std::string("{\"a\":1}\0,\"b\":\"QUJD\"}", 20), false},
        BulkCase{"nested past the limit before it",
                 "{\"a\":" + std::string(70, '[') + std::string(70, ']') + ",\"b\":\"QUJD\"}", false}),
    [](const auto& info) { return test::caseName(info.param.name); });
