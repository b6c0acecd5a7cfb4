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

class BulkJsonRead : public ::testing::TestWithParam<BulkCase> {};

// Whether or not the field is taken out past the parser, the object read is the parser's own.
TEST_P(BulkJsonRead, GivesWhatTheParserGives)
{
    const BulkCase& c = GetParam();
    const auto parsed = parseWithBulkField<nlohmann::ordered_json>(c.text, "data");
    EXPECT_EQ(parsed.field.has_value(), c.takenOut);
    const auto expected = parseJsonInput<nlohmann::ordered_json>(c.text);
    const auto got = parseBulkJson<nlohmann::ordered_json>(c.text, "data");
    EXPECT_EQ(got.is_discarded(), expected.is_discarded());
    if (!expected.is_discarded()) {
        EXPECT_EQ(got.dump(), expected.dump());
    }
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
        BulkCase{"spaced", R"({ "data" : "QUJD" })", false},
        BulkCase{"not an object", R"(["data","QUJD"])", false},
        BulkCase{"no such key", R"({"other":"QUJD"})", false},
        BulkCase{"unterminated", R"({"data":"QUJD)", false},
        BulkCase{"not closed", R"({"data":"QUJD")", false}, BulkCase{"not JSON", "data", false},
        BulkCase{"a second field past a NUL", std::string("{\"data\": \"A\"}\0,\"data\":\"B\"", 25), false},
        BulkCase{"the field past a NUL", std::string("{\"a\":1}\0,\"data\":\"B\"}", 20), false},
        BulkCase{"text after the object", R"({"a":1} ,"data":"B"})", false}),
    [](const auto& info) { return test::caseName(info.param.name); });
