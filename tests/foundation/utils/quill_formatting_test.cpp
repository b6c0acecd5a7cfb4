/*
 * Tests the commands that format a rich text note. setInline, setLine, shiftIndent and
 * clearFormatting act on a QTextCursor over a document filled by QuillDocument::load, and their
 * effect is judged by the delta the document then gives. A null QVariant as the value takes an
 * attribute away, and the readers return null for one that is absent. List lines are also checked
 * as QTextList objects, because the delta does not show which lines share a list.
 */
#include "foundation/utils/quill_document.h"
#include "foundation/utils/quill_formatting.h"
#include "support/case_name.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <gtest/gtest.h>

using namespace quorvan;

namespace {

// Positions count characters, line breaks included; equal ends give a cursor without a selection.
QTextCursor selecting(QTextDocument& document, int from, int to)
{
    QTextCursor c(&document);
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    return c;
}

std::string deltaOf(const QTextDocument& document)
{
    return QuillDocument::toDelta(document).toStdString();
}

// name is the attribute's key as well as part of the test name, and attributes is the JSON object
// expected on the selection.
struct InlineCase {
    const char* name;
    QVariant value;
    const char* attributes;
};

class InlineFormattingTest : public ::testing::TestWithParam<InlineCase> {};

// Each inline entry writes its attribute on exactly the selected characters.
TEST_P(InlineFormattingTest, WritesTheAttributeOnTheSelection)
{
    QTextDocument document;
    QuillDocument::load(document, R"([{"insert":"Hello world\n"}])");
    // "Hello" and its space fill positions 0 to 5, so 6 to 11 covers "world" and stops before the
    // line break.
    QTextCursor c = selecting(document, 6, 11);
    QuillFormatting::setInline(c, QLatin1String(GetParam().name), GetParam().value);
    EXPECT_EQ(deltaOf(document), std::string(R"([{"insert":"Hello "},{"insert":"world","attributes":)") +
                                     GetParam().attributes + R"(},{"insert":"\n"}])");
    // And taking it off again gives the plain text back.
    QuillFormatting::setInline(c, QLatin1String(GetParam().name), QVariant());
    EXPECT_EQ(deltaOf(document), R"([{"insert":"Hello world\n"}])");
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, InlineFormattingTest,
    ::testing::Values(
        InlineCase{"bold", true, R"({"bold":true})"}, InlineCase{"italic", true, R"({"italic":true})"},
        InlineCase{"underline", true, R"({"underline":true})"},
        InlineCase{"strike", true, R"({"strike":true})"}, InlineCase{"code", true, R"({"code":true})"},
        InlineCase{"script", QStringLiteral("sub"), R"({"script":"sub"})"},
        InlineCase{"script", QStringLiteral("super"), R"({"script":"super"})"},
        InlineCase{"color", QStringLiteral("#e60000"), R"({"color":"#e60000"})"},
        InlineCase{"background", QStringLiteral("#ffff00"), R"({"background":"#ffff00"})"},
        InlineCase{"size", QStringLiteral("huge"), R"({"size":"huge"})"},
        InlineCase{"link", QStringLiteral("https://example.org"), R"({"link":"https://example.org"})"}),
    [](const auto& info) {
        // The key script occurs twice and test names must be unique, so the value is added. Values
        // such as #e60000 hold characters GoogleTest does not allow in a name, hence caseName.
        return test::caseName(std::string(info.param.name) + "_" + info.param.value.toString().toStdString());
    });

struct LineCase {
    const char* name;
    QVariant value;
    const char* attributes;
};

class LineFormattingTest : public ::testing::TestWithParam<LineCase> {};

// Line entries write on the line break of every line the selection touches, and nothing else.
TEST_P(LineFormattingTest, WritesTheAttributeOnEachTouchedLine)
{
    QTextDocument document;
    QuillDocument::load(document, R"([{"insert":"one\ntwo\nthree\n"}])");
    // The first line takes positions 0 to 3 and the second 4 to 7, so the selection begins and
    // ends inside a line. Both lines still get the attribute, and the third is left alone.
    QTextCursor c = selecting(document, 1, 5); // "ne\ntw"
    QuillFormatting::setLine(c, QLatin1String(GetParam().name), GetParam().value);
    const std::string attrs = GetParam().attributes;
    const std::string expected = R"([{"insert":"one"},{"insert":"\n","attributes":)" + attrs +
                                 R"(},{"insert":"two"},{"insert":"\n","attributes":)" + attrs +
                                 R"(},{"insert":"three\n"}])";
    EXPECT_EQ(deltaOf(document), expected);
    // A reopened note reads the same, byte for byte.
    QTextDocument reopened;
    QuillDocument::load(reopened, QuillDocument::toDelta(document));
    // relist runs on the loaded document and must leave its delta as it was.
    QuillFormatting::relist(reopened);
    EXPECT_EQ(deltaOf(reopened), expected);
    // c still spans the same two lines, because line formatting changes no text.
    QuillFormatting::setLine(c, QLatin1String(GetParam().name), QVariant());
    EXPECT_EQ(deltaOf(document), R"([{"insert":"one\ntwo\nthree\n"}])");
}

INSTANTIATE_TEST_SUITE_P(
    Attributes, LineFormattingTest,
    ::testing::Values(LineCase{"header", 2, R"({"header":2})"},
                      LineCase{"align", QStringLiteral("center"), R"({"align":"center"})"},
                      LineCase{"align", QStringLiteral("justify"), R"({"align":"justify"})"},
                      LineCase{"list", QStringLiteral("ordered"), R"({"list":"ordered"})"},
                      LineCase{"list", QStringLiteral("bullet"), R"({"list":"bullet"})"},
                      LineCase{"list", QStringLiteral("unchecked"), R"({"list":"unchecked"})"},
                      LineCase{"list", QStringLiteral("checked"), R"({"list":"checked"})"},
                      LineCase{"blockquote", true, R"({"blockquote":true})"},
                      LineCase{"indent", 2, R"({"indent":2})"}),
    [](const auto& info) {
        return test::caseName(std::string(info.param.name) + "_" + info.param.value.toString().toStdString());
    });

TEST(QuillFormatting, RemovingOneAttributeKeepsTheOthersAndUnknownOnes)
{
    QTextDocument document;
    QuillDocument::load(document,
                        R"([{"insert":"ab","attributes":{"font":"serif","bold":true,"italic":true}},)"
                        R"({"insert":"\n"}])");
    QTextCursor c = selecting(document, 0, 2);
    // Only the named key goes; font has to stay in its place before italic.
    QuillFormatting::setInline(c, QStringLiteral("bold"), QVariant());
    EXPECT_EQ(deltaOf(document),
              R"([{"insert":"ab","attributes":{"font":"serif","italic":true}},{"insert":"\n"}])");
}

TEST(QuillFormatting, WithoutSelectionFormatsWhatIsTypedNext)
{
    QTextDocument document;
    QuillDocument::load(document, R"([{"insert":"ab\n"}])");
    QTextCursor c(&document);
    // Position 2 is after b and before the line break. Qt keeps the format for text typed next in
    // the cursor, not in the document, so the insertion has to use the same cursor.
    c.setPosition(2);
    QuillFormatting::setInline(c, QStringLiteral("italic"), true);
    c.insertText(QStringLiteral("c"));
    EXPECT_EQ(deltaOf(document),
              R"([{"insert":"ab"},{"insert":"c","attributes":{"italic":true}},{"insert":"\n"}])");
}

TEST(QuillFormatting, ClearingRemovesInlineAndLineFormatsButKeepsEmbeds)
{
    QTextDocument document;
    QuillDocument::load(document, R"([{"insert":"a","attributes":{"bold":true,"font":"serif"}},)"
                                  R"({"insert":{"image":"x.png"}},{"insert":"\n","attributes":{"header":1}},)"
                                  R"({"insert":"b","attributes":{"link":"https://e.org"}},)"
                                  R"({"insert":"\n","attributes":{"list":"bullet"}}])");
    // characterCount() includes the final paragraph separator, so one less is the last position a
    // cursor can take, and the selection covers the whole note.
    QTextCursor c = selecting(document, 0, document.characterCount() - 1);
    QuillFormatting::clearFormatting(c);
    EXPECT_EQ(deltaOf(document), R"([{"insert":"a"},{"insert":{"image":"x.png"}},{"insert":"\nb\n"}])");
    // The delta shows that the list attribute is gone; this checks that the line has left its
    // QTextList too, which would otherwise still give it a marker.
    EXPECT_EQ(document.lastBlock().textList(), nullptr);
}

TEST(QuillFormatting, ConsecutiveListLinesShareOneListAndKeepTheirIndent)
{
    QTextDocument document;
    QuillDocument::load(document, R"([{"insert":"a\nb\nc\n"}])");
    // There is no selection here, yet the line holding the cursor is formatted.
    QTextCursor first = selecting(document, 0, 0);
    QuillFormatting::setLine(first, QStringLiteral("list"), QStringLiteral("ordered"));
    // The lines start at 0, 2 and 4, so this selection ends right at the start of c, and c counts
    // as touched.
    QTextCursor rest = selecting(document, 2, 4);
    QuillFormatting::setLine(rest, QStringLiteral("list"), QStringLiteral("ordered"));
    const QTextBlock a = document.firstBlock();
    ASSERT_NE(a.textList(), nullptr);
    // The second call must extend the list that the first line already has. With a list of their
    // own, b and c would start numbering again from 1.
    EXPECT_EQ(a.textList(), a.next().next().textList());
    EXPECT_EQ(a.textList()->count(), 3);
    QuillFormatting::shiftIndent(rest, 1);
    EXPECT_EQ(deltaOf(document),
              R"([{"insert":"a"},{"insert":"\n","attributes":{"list":"ordered"}},)"
              R"({"insert":"b"},{"insert":"\n","attributes":{"list":"ordered","indent":1}},)"
              R"({"insert":"c"},{"insert":"\n","attributes":{"list":"ordered","indent":1}}])");
    // Lines at another indent belong to another list, so b has left the one that a is in.
    EXPECT_NE(a.textList(), a.next().textList());
    // From indent 1 a shift by -3 stops at 0, which is saved as no indent attribute.
    QuillFormatting::shiftIndent(rest, -3); // never below zero
    QuillFormatting::setLine(first, QStringLiteral("list"), QVariant());
    EXPECT_EQ(deltaOf(document), R"([{"insert":"a\nb"},{"insert":"\n","attributes":{"list":"ordered"}},)"
                                 R"({"insert":"c"},{"insert":"\n","attributes":{"list":"ordered"}}])");
    EXPECT_EQ(document.firstBlock().textList(), nullptr);
}

TEST(QuillFormatting, ReadsBackWhatItWrote)
{
    QTextDocument document;
    QuillDocument::load(document, R"([{"insert":"x","attributes":{"size":"large"}},)"
                                  R"({"insert":"\n","attributes":{"header":3}}])");
    const QTextBlock block = document.firstBlock();
    EXPECT_EQ(QuillFormatting::lineValue(block, QStringLiteral("header")), QVariant(3));
    EXPECT_TRUE(QuillFormatting::lineValue(block, QStringLiteral("list")).isNull());
    // Inline values are read from a fragment's character format, line values from the block.
    // begin() has a fragment here because the line holds x.
    const QTextCharFormat f = block.begin().fragment().charFormat();
    EXPECT_EQ(QuillFormatting::inlineValue(f, QStringLiteral("size")), QVariant(QStringLiteral("large")));
    EXPECT_TRUE(QuillFormatting::inlineValue(f, QStringLiteral("bold")).isNull());
}

} // namespace
