/*
 * Checks the recognition of Quill deltas and their conversion to and from plain text. A table of
 * delta and plain pairs covers the reading direction, and a round trip joins both converters.
 */
#include "support/case_name.h"
#include "utils/quill_utils.h"

#include <gtest/gtest.h>

using namespace quorvan;

TEST(QuillUtilsTest, IsQuillFormat)
{
    EXPECT_TRUE(QuillUtils::isQuillFormat("[]"));
    EXPECT_TRUE(QuillUtils::isQuillFormat(R"([{"insert":"a\n"}])"));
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
    EXPECT_EQ(QuillUtils::quillDeltaToPlainText(QString::fromUtf8(GetParam().delta)),
              QString::fromUtf8(GetParam().plain));
}

// Text without a final line break gains one, an embedded image becomes the single character U+FFFC
// (bytes EF BF BC), and input that cannot be converted comes back unchanged. "[]" also comes back
// as it is, although isQuillFormat accepts it.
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
        PlainCase{R"({"insert":"a"})", R"({"insert":"a"})"}),
    [](const auto& info) { return quorvan::test::caseName(info.param.delta, info.index); });

TEST(QuillUtilsTest, PlainTextRoundTripAddsOneLineBreak)
{
    EXPECT_EQ(QuillUtils::plainTextToQuillDelta("abc"), R"([{"insert":"abc\n"}])");
    // A break already there is kept beside the added one: "two\nlines\n" comes back with two at
    // its end, and "" as a lone break.
    for (const char* text : {"abc", "", "two\nlines\n", "Café"}) {
        const QString t = QString::fromUtf8(text);
        EXPECT_EQ(QuillUtils::quillDeltaToPlainText(QuillUtils::plainTextToQuillDelta(t)), t + "\n");
    }
}
