/*
 * Tests how Quill deltas, JSON lists of insert operations, move into a QTextDocument and back.
 * QuillDocument::load fills the document, edits go through a QTextCursor, and toDelta writes the
 * result, which is compared as exact text. RichTextNote joins a document to its stored text, and
 * its save returns that text until the document is edited. The remaining tests cover refused
 * input, which links may be opened, and how pasted text is normalised and placed.
 */
#include "foundation/utils/quill_document.h"

#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

using namespace quorvan;

namespace {

// delta is both the input and the expected output, so each row must already be in the writer's own
// form, with neighbouring runs of equal attributes joined and non-ASCII characters unescaped.
struct DeltaCase {
    const char* name;
    const char* delta;
};

class DeltaRoundTripTest : public ::testing::TestWithParam<DeltaCase> {};

// Every attribute survives loading into a document and writing back, byte for byte.
TEST_P(DeltaRoundTripTest, IsByteExact)
{
    QTextDocument document;
    const QString delta = QString::fromUtf8(GetParam().delta);
    QuillDocument::load(document, delta);
    EXPECT_EQ(QuillDocument::toDelta(document).toStdString(), delta.toStdString());
}

// A delta keeps line attributes on the break that ends the line, which is why Title and its header
// are two operations. Values and member order come back as stored: red does not turn into a hex
// colour, and italic stays before bold in Combined. Two embeds side by side stay two operations.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DeltaRoundTripTest,
    ::testing::Values(
        DeltaCase{"Empty", R"([{"insert":"\n"}])"}, DeltaCase{"Plain", R"([{"insert":"one\ntwo\n"}])"},
        DeltaCase{"Bold", R"([{"insert":"a"},{"insert":"b","attributes":{"bold":true}},{"insert":"c\n"}])"},
        DeltaCase{"Italic", R"([{"insert":"b","attributes":{"italic":true}},{"insert":"\n"}])"},
        DeltaCase{"Underline", R"([{"insert":"b","attributes":{"underline":true}},{"insert":"\n"}])"},
        DeltaCase{"Strike", R"([{"insert":"b","attributes":{"strike":true}},{"insert":"\n"}])"},
        DeltaCase{"Code", R"([{"insert":"x = 1","attributes":{"code":true}},{"insert":"\n"}])"},
        DeltaCase{"Sub", R"([{"insert":"2","attributes":{"script":"sub"}},{"insert":"\n"}])"},
        DeltaCase{"Super", R"([{"insert":"2","attributes":{"script":"super"}},{"insert":"\n"}])"},
        DeltaCase{"Color", R"([{"insert":"r","attributes":{"color":"#e60000"}},{"insert":"\n"}])"},
        DeltaCase{"NamedColor", R"([{"insert":"r","attributes":{"color":"red"}},{"insert":"\n"}])"},
        DeltaCase{"Background", R"([{"insert":"r","attributes":{"background":"#ffff00"}},{"insert":"\n"}])"},
        DeltaCase{"SizeSmall", R"([{"insert":"s","attributes":{"size":"small"}},{"insert":"\n"}])"},
        DeltaCase{"SizeHuge", R"([{"insert":"s","attributes":{"size":"huge"}},{"insert":"\n"}])"},
        DeltaCase{"Header",
                  R"([{"insert":"Title"},{"insert":"\n","attributes":{"header":2}},{"insert":"x\n"}])"},
        DeltaCase{"AlignCenter", R"([{"insert":"c"},{"insert":"\n","attributes":{"align":"center"}}])"},
        DeltaCase{"AlignJustify", R"([{"insert":"c"},{"insert":"\n","attributes":{"align":"justify"}}])"},
        DeltaCase{"Ordered",
                  R"([{"insert":"a"},{"insert":"\n","attributes":{"list":"ordered"}},{"insert":"b"},)"
                  R"({"insert":"\n","attributes":{"list":"ordered"}}])"},
        DeltaCase{"Bullet", R"([{"insert":"a"},{"insert":"\n","attributes":{"list":"bullet"}}])"},
        DeltaCase{"Checklist",
                  R"([{"insert":"a"},{"insert":"\n","attributes":{"list":"checked"}},{"insert":"b"},)"
                  R"({"insert":"\n","attributes":{"list":"unchecked"}}])"},
        DeltaCase{"Blockquote", R"([{"insert":"q"},{"insert":"\n","attributes":{"blockquote":true}}])"},
        DeltaCase{"Indent", R"([{"insert":"i"},{"insert":"\n","attributes":{"indent":2}}])"},
        DeltaCase{"IndentedList",
                  R"([{"insert":"i"},{"insert":"\n","attributes":{"list":"bullet","indent":1}}])"},
        DeltaCase{"Link",
                  R"([{"insert":"site","attributes":{"link":"https://example.org/"}},{"insert":"\n"}])"},
        DeltaCase{
            "Combined",
            R"([{"insert":"both","attributes":{"italic":true,"bold":true,"color":"#0066cc"}},{"insert":"\n"}])"},
        DeltaCase{"UnknownAttribute",
                  R"([{"insert":"f","attributes":{"font":"serif","bold":true}},{"insert":"\n"}])"},
        DeltaCase{"UnknownBlockAttribute",
                  R"([{"insert":"c"},{"insert":"\n","attributes":{"code-block":true}}])"},
        DeltaCase{"Embed",
                  R"([{"insert":"a"},{"insert":{"image":"data:image/png;base64,AA=="}},{"insert":"b\n"}])"},
        DeltaCase{"TwoEmbeds", R"([{"insert":{"formula":"x"}},{"insert":{"formula":"y"}},{"insert":"\n"}])"},
        DeltaCase{"Unicode", "[{\"insert\":\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x94\x91\\n\"}]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuillDocumentTest, UntouchedNoteSavesTheStoredText)
{
    // Not in the writer's form (split runs, escaped text): kept as stored while untouched.
    const QString stored = R"([{"insert":"a"},{"insert":"b"},{"insert":"\u00e9\n"}])";
    QTextDocument document;
    RichTextNote note(document, stored);
    EXPECT_EQ(note.save(), stored);
    QTextCursor cursor(&document);
    // A fresh cursor stands at position 0, so x lands before a. After the edit, save writes the
    // document anew: the split runs are joined and the escaped letter becomes the character
    // itself.
    cursor.insertText("x");
    EXPECT_EQ(note.save().toStdString(), "[{\"insert\":\"xab\xC3\xA9\\n\"}]");
}

// As the editor does when a format is chosen over the note's first character.
void formatFirstCharacter(QTextDocument& document, const QTextCharFormat& format)
{
    QTextCursor cursor(&document);
    // KeepAnchor leaves the anchor at 0 while the position moves to 1, which selects one
    // character. mergeCharFormat then changes only the properties set in format and keeps the
    // character's others.
    cursor.setPosition(0);
    cursor.setPosition(1, QTextCursor::KeepAnchor);
    cursor.mergeCharFormat(format);
}

TEST(QuillDocumentTest, EditsBecomeAttributes)
{
    QTextDocument document;
    QuillDocument::load(document,
                        R"([{"insert":"abc","attributes":{"bold":true,"font":"serif"}},{"insert":"\n"}])");
    QTextCharFormat f;
    // A merge cannot take a property away, so bold is switched off by setting the normal weight,
    // which must be saved as no bold attribute at all. The first character then differs from bc,
    // and the run splits in two.
    f.setFontWeight(QFont::Normal);
    f.setFontItalic(true);
    formatFirstCharacter(document, f);
    EXPECT_EQ(QuillDocument::toDelta(document).toStdString(),
              R"([{"insert":"a","attributes":{"font":"serif","italic":true}},)"
              R"({"insert":"bc","attributes":{"bold":true,"font":"serif"}},{"insert":"\n"}])");
}

// Members named m<from> ... m<to - 1>, as a wide attributes object holds them.
std::string members(int from, int to)
{
    // members(0, 2) gives "m0":0,"m1":1 with no braces and no comma at either end, so callers add
    // the commas where they splice it in.
    std::string out;
    for (int i = from; i < to; ++i) {
        out += (out.empty() ? "\"m" : ",\"m") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return out;
}

// A wide attributes object keeps its members' order through an edit: a known member still shown
// stays in its place, one no longer shown goes, one newly set comes last. On a line break the
// inline and line halves keep their common order.
TEST(QuillDocumentTest, WideAttributesKeepTheirOrder)
{
    // The known members stand between 3000 others on each side, so writing the two kinds in
    // separate groups would show as a changed order.
    const std::string head = members(0, 3000);
    const std::string tail = members(3000, 6000);
    QTextDocument document;
    QuillDocument::load(
        document,
        QString::fromStdString(R"([{"insert":"ab","attributes":{)" + head + R"(,"bold":true,"color":"red",)" +
                               tail + R"(}},{"insert":"\n","attributes":{)" + head +
                               R"(,"align":"center","italic":true,"header":2,)" + tail + R"(}}])"));
    // italic, an inline attribute, stands between two line attributes here, so writing one half
    // after the other would fail the comparison.
    const std::string lineBreak = R"({"insert":"\n","attributes":{)" + head +
                                  R"(,"align":"center","italic":true,"header":2,)" + tail + "}}";
    EXPECT_EQ(QuillDocument::toDelta(document).toStdString(), R"([{"insert":"ab","attributes":{)" + head +
                                                                  R"(,"bold":true,"color":"red",)" + tail +
                                                                  "}}," + lineBreak + "]");

    QTextCharFormat f;
    // For the first character bold goes, color keeps its place between head and tail, and the new
    // strike follows m5999. The b and the line break must come out as they were loaded.
    f.setFontWeight(QFont::Normal);
    f.setFontStrikeOut(true);
    formatFirstCharacter(document, f);
    EXPECT_EQ(QuillDocument::toDelta(document).toStdString(),
              R"([{"insert":"a","attributes":{)" + head + R"(,"color":"red",)" + tail +
                  R"(,"strike":true}},)" + R"({"insert":"b","attributes":{)" + head +
                  R"(,"bold":true,"color":"red",)" + tail + "}}," + lineBreak + "]");
}

// Many lines of one wide format, text and line breaks alike, are written as the one operation
// they were read from.
TEST(QuillDocumentTest, LinesOfOneFormatStayOneOperation)
{
    const std::string attributes = R"({"align":"right",)" + members(0, 500) + "}";
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        // The doubled backslash puts an escaped break into the JSON text, where a raw line break
        // inside a string would be invalid.
        text += "line\\n";
    }
    // The text between the breaks carries align as well, so text and breaks have equal attributes
    // and can be joined again.
    const std::string delta = R"([{"insert":")" + text + R"(","attributes":)" + attributes + "}]";
    QTextDocument document;
    QuillDocument::load(document, QString::fromStdString(delta));
    EXPECT_EQ(QuillDocument::toDelta(document).toStdString(), delta);
}

TEST(QuillDocumentTest, RefusesWhatIsNotADelta)
{
    QTextDocument document;
    // The rows fail at different levels: no JSON, an object without operations, an operation
    // without an insert, an insert that is a number, and attributes that are an array.
    for (const char* bad : {"not json", "{}", R"([{"retain":3}])", R"([{"insert":1}])",
                            R"([{"insert":"a","attributes":[1]}])"}) {
        EXPECT_THROW(QuillDocument::load(document, bad), QuillDocumentError) << bad;
    }
}

TEST(QuillDocumentTest, OnlyWebAndMailLinksOpen)
{
    // The scheme is matched without regard to case.
    for (const char* ok : {"https://example.org", "http://a.b/c?d", "mailto:a@b.c", "HTTPS://X.ORG"}) {
        EXPECT_TRUE(QuillDocument::isOpenableLink(ok)) << ok;
    }
    for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "", "ftp://x"}) {
        EXPECT_FALSE(QuillDocument::isOpenableLink(bad)) << bad;
    }
}

struct PasteCase {
    const char* name;
    const char* input;
    const char* pasted;
};

class PlainPasteTest : public ::testing::TestWithParam<PasteCase> {};

// CR LF and a lone CR count as line breaks, and each run of breaks, even a single one, becomes
// exactly two, which leaves one blank line between paragraphs. Spaces stay as they are.
TEST_P(PlainPasteTest, Normalises)
{
    EXPECT_EQ(QuillDocument::normalisePastedText(GetParam().input).toStdString(), GetParam().pasted);
}

INSTANTIATE_TEST_SUITE_P(Table, PlainPasteTest,
                         ::testing::Values(PasteCase{"CrLfAndLoneCr", "a\r\nb\r\rc", "a\n\nb\n\nc"},
                                           PasteCase{"FourBreaks", "one\n\n\n\ntwo", "one\n\ntwo"},
                                           PasteCase{"NoBreaks", "  as is  ", "  as is  "},
                                           PasteCase{"TrailingBreak", "a\n", "a\n\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuillDocumentTest, PasteRange)
{
    // No selection: before the final line break of a one-line note "abc\n".
    EXPECT_EQ(QuillDocument::pasteRange(4, -1, -1).position, 3);
    // An empty document has no final break to stay in front of, so the position is 0 and not -1.
    EXPECT_EQ(QuillDocument::pasteRange(0, -1, -1).position, 0);
    const auto forwards = QuillDocument::pasteRange(10, 2, 5);
    EXPECT_EQ(forwards.position, 2);
    EXPECT_EQ(forwards.replaced, 3);
    // With the end before the start the text goes in at the first of the two, and the count is 0
    // instead of 2 - 5 = -3.
    const auto backwards = QuillDocument::pasteRange(10, 5, 2);
    EXPECT_EQ(backwards.position, 5);
    EXPECT_EQ(backwards.replaced, 0);
}

} // namespace
