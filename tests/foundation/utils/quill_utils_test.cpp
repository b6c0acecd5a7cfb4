/*
 * Checks how Quill deltas, which are JSON arrays of insert operations, are told apart from other
 * text, turned into plain text and back, and shortened. Two tables each feed one comparison, the
 * first for reading a stored value as plain text and the second for cutting it to a length. A
 * value that can't be read as a delta comes back unchanged from the first conversion and is cut
 * like ordinary text by the second.
 */
#include "foundation/utils/quill_utils.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

using namespace quorvan;

TEST(QuillUtilsTest, IsQuillFormat)
{
    EXPECT_TRUE(QuillUtils::isQuillFormat("[]"));
    EXPECT_TRUE(QuillUtils::isQuillFormat(R"([{"insert":"a\n"}])"));
    // Being valid JSON is not enough: an object, an array holding a number and an operation
    // without an insert are refused, and so are blank and empty texts.
    for (const char* text : {"  ", "{}", "[1]", R"([{"retain":1}])", "hello", ""}) {
        EXPECT_FALSE(QuillUtils::isQuillFormat(text)) << text;
    }
}

struct PlainCase {
    const char* delta;
    const char* plain;
};

class DeltaToPlainTest : public ::testing::TestWithParam<PlainCase> {};

TEST_P(DeltaToPlainTest, Converts)
{
    // Both sides are decoded from UTF-8, so the bytes EF BF BC in the table become the one
    // character U+FFFC, which takes the place of an embed such as an image.
    EXPECT_EQ(QuillUtils::quillDeltaToPlainText(QString::fromUtf8(GetParam().delta)),
              QString::fromUtf8(GetParam().plain));
}

// Text without a final line break gains one, as "line1\nline2" does, while "abc\n" stays as it is.
// One unusable operation makes the whole input come back untouched, even when an insert before it
// was readable.
INSTANTIATE_TEST_SUITE_P(
    Table, DeltaToPlainTest,
    ::testing::Values(
        PlainCase{R"([{"insert":"abc\n"}])", "abc\n"},
        PlainCase{R"([{"insert":"Hello "},{"insert":"world","attributes":{"bold":true}},{"insert":"\n"}])",
                  "Hello world\n"},
        PlainCase{R"([{"insert":"line1\nline2"}])", "line1\nline2\n"},
        PlainCase{R"([{"insert":"a"},{"insert":{"image":"x.png"}},{"insert":"\n"}])", "a\xEF\xBF\xBC\n"},
        PlainCase{R"([{"insert":"Grüße\n"}])", "Grüße\n"}, PlainCase{R"([{"insert":"\n"}])", "\n"},
        PlainCase{"  not json  ", "  not json  "}, PlainCase{"[]", "[]"},
        PlainCase{R"([{"insert":5}])", R"([{"insert":5}])"},
        PlainCase{R"([{"insert":"a"},{"delete":2}])", R"([{"insert":"a"},{"delete":2}])"},
        PlainCase{R"({"insert":"a"})", R"({"insert":"a"})"},
        // Shapes the one-pass reader hands to the full parse, which decides them as before.
        PlainCase{R"([{"insert":"a","attributes":{"bold":true},"retain":{"x":[1,2]}},{"insert":"b\n"}])",
                  "ab\n"},
        PlainCase{R"([{"insert":"a","attributes":null},{"insert":{}}])",
                  R"([{"insert":"a","attributes":null},{"insert":{}}])"},
        PlainCase{R"([{"insert":"a","attributes":[1]}])", R"([{"insert":"a","attributes":[1]}])"},
        PlainCase{R"([{"insert":{"formula":{"tex":"x"}}},{"insert":"\n"}])", "\xEF\xBF\xBC\n"},
        PlainCase{R"([{"insert":"x"},5])", R"([{"insert":"x"},5])"},
        PlainCase{R"([{"insert":"a"},{"insert":"b"})", R"([{"insert":"a"},{"insert":"b"})"}),
    [](const auto& info) { return quorvan::test::caseName(info.param.delta, info.index); });

TEST(QuillUtilsTest, PlainTextRoundTripAddsOneLineBreak)
{
    EXPECT_EQ(QuillUtils::plainTextToQuillDelta("abc"), R"([{"insert":"abc\n"}])");
    // The break is added even after an existing one, so "two\nlines\n" comes back ending in two,
    // and the empty text comes back as a single line break.
    for (const char* text : {"abc", "", "two\nlines\n", "Café"}) {
        const QString t = QString::fromUtf8(text);
        EXPECT_EQ(QuillUtils::quillDeltaToPlainText(QuillUtils::plainTextToQuillDelta(t)), t + "\n");
    }
}

struct TruncateCase {
    const char* name;
    const char* stored;
    int maxChars;
    const char* expected;
};

class TruncatedDeltaTest : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncatedDeltaTest, KeepsTheBeginningInItsForm)
{
    EXPECT_EQ(QuillUtils::truncatedDelta(QString::fromUtf8(GetParam().stored), GetParam().maxChars),
              QString::fromUtf8(GetParam().expected));
}

// The limit counts content, not JSON. With 8, "Hello " uses 6 and leaves 2 for "wo"; the ellipsis
// comes on top of the limit, in a run without attributes. With 5, "abc\n" fits because it counts
// 4.
INSTANTIATE_TEST_SUITE_P(
    Table, TruncatedDeltaTest,
    ::testing::Values(
        TruncateCase{"ShortStaysAsItIs", R"([{"insert":"abc\n"}])", 40, R"([{"insert":"abc\n"}])"},
        TruncateCase{"CutsInsideARunAndKeepsItsAttributes",
                     R"([{"insert":"Hello ","attributes":{"bold":true}},{"insert":"world\n"}])", 8,
                     R"([{"insert":"Hello ","attributes":{"bold":true}},{"insert":"wo"},{"insert":"…\n"}])"},
        TruncateCase{"CutAtARunEnd", R"([{"insert":"abcd"},{"insert":"efgh\n"}])", 4,
                     R"([{"insert":"abcd"},{"insert":"…\n"}])"},
        TruncateCase{"EmbedCountsOne",
                     R"([{"insert":"ab"},{"insert":{"image":"x.png"}},{"insert":"cdef\n"}])", 3,
                     R"([{"insert":"ab"},{"insert":{"image":"x.png"}},{"insert":"…\n"}])"},
        TruncateCase{"WholeDocumentFitsThoughTheTextIsLonger", R"([{"insert":"abc\n"}])", 5,
                     R"([{"insert":"abc\n"}])"},
        TruncateCase{"PlainTextCut", "plain words", 5, "plain…"},
        TruncateCase{"NotADeltaCutAsText", R"([{"delete":2},{"insert":"x"}])", 4, "[{\"d…"}),
    [](const auto& info) { return std::string(info.param.name); });
