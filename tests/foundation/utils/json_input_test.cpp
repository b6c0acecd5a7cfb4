/*
 * Tests the reading of JSON from outside under limits. jsonNestingWithin judges bracket depth on
 * the raw text, parseJsonInput turns text into a json or ordered_json value under limits on depth,
 * bytes and item count, and jsonInt64 takes a whole number out of a parsed value. A refusal by
 * parseJsonInput is a discarded value and not an exception, so the tests look at is_discarded().
 * Tables try the limits on both sides of their edge.
 */
#include "foundation/utils/json_input.h"
#include "foundation/utils/quill_utils.h"
#include "support/deep_json.h"

#include <limits>

using namespace quorvan;
using quorvan::test::deepJson;

namespace {

// A depth equal to the limit still passes: [{"a":[1]}] is three deep, so a limit of 3 accepts it
// and 2 does not.
struct NestingCase {
    const char* name;
    QByteArray text;
    int limit;
    bool within;
};

class JsonNesting : public ::testing::TestWithParam<NestingCase> {};

// The scan has to follow escapes to know where a string ends. An escaped quote keeps the string
// open, so the brackets after it do not count. After an escaped backslash the next quote does
// close it, so the escapedBackslash row reaches depth 3 and exceeds its limit of 2. Closers
// without an opener are no failure, since only depth is judged.
TEST_P(JsonNesting, CountsOutsideStringsOnly)
{
    const auto& c = GetParam();
    EXPECT_EQ(jsonNestingWithin(std::string_view(c.text.constData(), c.text.size()), c.limit), c.within);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonNesting,
    ::testing::Values(NestingCase{"scalar", "1", 0, true}, NestingCase{"atLimit", "[{\"a\":[1]}]", 3, true},
                      NestingCase{"overLimit", "[{\"a\":[1]}]", 2, false},
                      NestingCase{"siblingsDoNotAdd", "[[1],[2],[3]]", 2, true},
                      NestingCase{"bracketsInString", "[\"[[[[{{{{\"]", 1, true},
                      NestingCase{"escapedQuote", "[\"\\\"[[[\"]", 1, true},
                      NestingCase{"escapedBackslash", "[\"\\\\\",[[1]]]", 2, false},
                      NestingCase{"strayClosers", "]]]][1]", 1, true},
                      NestingCase{"defaultLimit", deepJson(kJsonNestingLimit), kJsonNestingLimit, true},
                      NestingCase{"defaultLimitPlusOne", deepJson(kJsonNestingLimit + 1), kJsonNestingLimit,
                                  false},
                      NestingCase{"hostile", deepJson(), kJsonNestingLimit, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonInput, RefusesDeepAndMalformedAlike)
{
    EXPECT_TRUE(parseJsonInput<nlohmann::json>(deepJson()).is_discarded());
    EXPECT_TRUE(parseJsonInput<nlohmann::ordered_json>(deepJson(kJsonNestingLimit + 1)).is_discarded());
    EXPECT_TRUE(parseJsonInput<nlohmann::json>(QByteArray("{\"a\":")).is_discarded());
    // The byte 0xFF never occurs in UTF-8, so this string is refused although its quotes match.
    EXPECT_TRUE(parseJsonInput<nlohmann::json>(QByteArray("\"\xff\"")).is_discarded());
    const auto ok = parseJsonInput<nlohmann::json>(deepJson(kJsonNestingLimit, "7"));
    ASSERT_FALSE(ok.is_discarded());
    // One opening and one closing bracket per level plus the digit 7 make 2 * limit + 1
    // characters, so no level was lost.
    EXPECT_EQ(ok.dump().size(), std::size_t(2 * kJsonNestingLimit + 1));
}

struct ReadCase {
    const char* name;
    QByteArray text;
    std::size_t maxBytes;
    bool read;
};

class JsonInputRead : public ::testing::TestWithParam<ReadCase> {};

// The parser's lexer ends at a NUL: a value followed by one and anything at all would pass.
TEST_P(JsonInputRead, TakesOneWholeValueWithinItsCeiling)
{
    const auto& c = GetParam();
    EXPECT_EQ(!parseJsonInput<nlohmann::json>(c.text, c.maxBytes).is_discarded(), c.read);
    EXPECT_EQ(!parseJsonInput<nlohmann::ordered_json>(c.text, c.maxBytes).is_discarded(), c.read);
}

// Rows holding a NUL pass QByteArray an explicit length, because without one it stops at the first
// NUL: {"a":1} and the NUL make 8. The byte ceiling is inclusive, so the five bytes of [1,2] pass
// at 5 and fail at 4.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonInputRead,
    ::testing::Values(ReadCase{"object", "{\"a\":1}", kJsonMaxBytes, true},
                      ReadCase{"trailingWhiteSpace", "{\"a\":1} \n", kJsonMaxBytes, true},
                      ReadCase{"textAfterTheValue", "{\"a\":1} x", kJsonMaxBytes, false},
                      ReadCase{"nulAfterTheValue", QByteArray("{\"a\":1}\0", 8), kJsonMaxBytes, false},
                      ReadCase{"nulAndMore", QByteArray("{\"a\": \"A\"}\0,\"a\":\"B\"", 19), kJsonMaxBytes,
                               false},
                      ReadCase{"nulInAString", QByteArray("[\"a\0b\"]", 7), kJsonMaxBytes, false},
                      ReadCase{"atTheCeiling", "[1,2]", 5, true},
                      ReadCase{"pastTheCeiling", "[1,2]", 4, false},
                      ReadCase{"deepPastTheCeiling", deepJson(), 1000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A wide object as outside senders make it: n members of a few bytes each.
std::string wideObject(int members)
{
    // wideObject(2) gives {"0":0,"1":0}. The names are distinct, so no caller is refused for a
    // repeated one.
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
        text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    }
    return text + "}";
}

struct LimitCase {
    const char* name;
    std::string text;
    std::size_t maxItems;
    bool read;
};

class JsonInputItems : public ::testing::TestWithParam<LimitCase> {};

// Members and elements count together, at every depth; the root does not count.
TEST_P(JsonInputItems, CountsMembersAndElementsAgainstTheLimit)
{
    const auto& c = GetParam();
    const JsonLimits limits(kJsonMaxBytes, c.maxItems);
    EXPECT_EQ(!parseJsonInput<nlohmann::json>(c.text, limits).is_discarded(), c.read);
    EXPECT_EQ(!parseJsonInput<nlohmann::ordered_json>(c.text, limits).is_discarded(), c.read);
}

// In {"a":[1,2],"b":{"c":3}} the items are a, 1, 2, b and c, so a limit of 5 accepts it and 4 does
// not. A limit of 0 still admits a scalar or an empty object.
INSTANTIATE_TEST_SUITE_P(Table, JsonInputItems,
                         ::testing::Values(LimitCase{"scalar", "7", 0, true},
                                           LimitCase{"emptyObject", "{}", 0, true},
                                           LimitCase{"atTheLimit", R"({"a":[1,2],"b":{"c":3}})", 5, true},
                                           LimitCase{"pastTheLimit", R"({"a":[1,2],"b":{"c":3}})", 4, false},
                                           LimitCase{"elements", "[[],[],[]]", 2, false},
                                           LimitCase{"wideAtTheLimit", wideObject(1000), 1000, true},
                                           LimitCase{"widePastTheLimit", wideObject(1001), 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name given twice is refused, whichever object holds it, rather than resolved to one of its values.
TEST(JsonInput, RefusesAMemberNamedTwice)
{
    // The repeat need not follow the first use directly or sit in the root: x comes back after y
    // in a nested object, and k after z in an array's second element.
    for (const char* text : {R"({"a":1,"a":2})", R"({"a":1,"b":{"x":1,"y":2,"x":3}})",
                             R"([{"k":1},{"k":2,"z":0,"k":3}])", R"({"a":1,"a":2})"}) {
        EXPECT_TRUE(parseJsonInput<nlohmann::json>(std::string_view(text)).is_discarded()) << text;
        EXPECT_TRUE(parseJsonInput<nlohmann::ordered_json>(std::string_view(text)).is_discarded()) << text;
    }
    // Names are unique per object only, so sibling objects may both use k.
    EXPECT_FALSE(
        parseJsonInput<nlohmann::ordered_json>(std::string_view(R"([{"k":1},{"k":2}])")).is_discarded());
}

// The reader builds what the library's own parser builds, members in their order, and a refusal
// says why.
TEST(JsonInput, BuildsWhatTheLibraryBuildsInOrder)
{
    const std::string text =
        R"({"z":1,"a":[true,null,-2,18446744073709551615,1.5,"sé"],"m":{"y":{},"b":[]},"":"e"})";
    const auto ordered = parseJsonInput<nlohmann::ordered_json>(text);
    ASSERT_TRUE(ordered.is_object());
    EXPECT_EQ(ordered, nlohmann::ordered_json::parse(text));
    // Numbers of different kinds can compare equal in this library, as 1 and 1.0 do, so the dumps
    // are compared as well.
    EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(text).dump());
    EXPECT_EQ(ordered.begin().key(), "z");
    EXPECT_EQ(parseJsonInput<nlohmann::json>(text), nlohmann::json::parse(text));
    std::string failure;
    EXPECT_TRUE(parseJsonInput<nlohmann::json>(std::string_view("{oops"), {}, &failure).is_discarded());
    EXPECT_NE(failure.find("syntax error"), std::string::npos) << failure;
}

// A wide object keeps its members' order, and one name given again after all others is still found.
// Its speed is measured in bench/ (json_input_bench).
TEST(JsonInput, ReadsAWideObjectInOrder)
{
    constexpr int kWidth = 20'000;
    const std::string text = wideObject(kWidth);
    const auto ordered = parseJsonInput<nlohmann::ordered_json>(text, JsonLimits(kJsonMaxBytes, kWidth));
    ASSERT_TRUE(ordered.is_object());
    ASSERT_EQ(ordered.size(), std::size_t(kWidth));
    int i = 0;
    for (const auto& [key, value] : ordered.items()) {
        // Names sorted as text would put "10" before "2", so this sequence shows that insertion
        // order was kept.
        ASSERT_EQ(key, std::to_string(i++));
    }
    // The same width with one name given again at the end is refused.
    std::string twice = text;
    // The closing brace becomes a comma to reopen the object. The limit below is one higher for
    // the added member, so the refusal comes from the repeated name and not from the item count.
    twice.back() = ',';
    twice += "\"0\":1}";
    EXPECT_TRUE(
        parseJsonInput<nlohmann::ordered_json>(twice, JsonLimits(kJsonMaxBytes, kWidth + 1)).is_discarded());
}

struct IntCase {
    const char* name;
    nlohmann::json value;
    std::optional<std::int64_t> expected;
};

class JsonInt64 : public ::testing::TestWithParam<IntCase> {};

// A float counts when it has no fraction and fits; text and booleans are not converted, even "5".
TEST_P(JsonInt64, TakesWholeNumbersInRangeOnly)
{
    EXPECT_EQ(jsonInt64(GetParam().value), GetParam().expected);
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
// As a double, kMax rounds up to 2^63, so a plain "not above kMax" check on doubles would let
// twoTo63 through. -2^63 is exactly kMin and is accepted. The unsigned kMax + 1 gives nullopt and
// does not wrap to a negative number.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonInt64,
    ::testing::Values(IntCase{"small", 5, 5}, IntCase{"negative", -5, -5}, IntCase{"wholeFloat", 5.0, 5},
                      IntCase{"fraction", 5.5, std::nullopt}, IntCase{"huge", 1e300, std::nullopt},
                      IntCase{"hugeNegative", -1e300, std::nullopt},
                      IntCase{"twoTo63", 9223372036854775808.0, std::nullopt},
                      IntCase{"minusTwoTo63", -9223372036854775808.0, kMin},
                      IntCase{"nan", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                      IntCase{"maxSigned", kMax, kMax}, IntCase{"minSigned", kMin, kMin},
                      IntCase{"unsignedAboveMax", std::uint64_t(kMax) + 1, std::nullopt},
                      IntCase{"text", "5", std::nullopt}, IntCase{"boolean", true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonInput, DeepDeltaIsNotADocument)
{
    const QString deep = QString::fromLatin1(deepJson());
    // Text nested too deeply is not taken for a delta and comes back unchanged as plain text.
    EXPECT_EQ(QuillUtils::quillDeltaToPlainText(deep), deep);
}

} // namespace
