/*
 * Hand-built KeePass XML is parsed and the resulting items and skip counts are compared with what
 * the document should give. The builders nest: str makes a field, entryXml wraps fields in an
 * entry, and doc puts entries and groups below Root. Where values are protected, the test hides
 * them with its own stream, created from the same id and key as the parser's. Both streams move
 * forward with each value, so values must be hidden in the order the parser unhides them, or every
 * later value comes out wrong.
 */
#include "services/import_export/kdbx/kdbx_entry_parser.h"
#include "services/import_export/kdbx/kdbx_errors.h"
#include "services/import_export/kdbx/kdbx_test_support.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::kdbxErrorOf;

// Each call creates a new protected stream, so parsing always starts at the stream's first byte.
// The defaults serve documents without protected values.
KdbxParseResult parseXml(const QByteArray& xml, quint32 streamId = 0, const QByteArray& key = {})
{
    KdbxPayload payload{xml, KdbxProtectedStream::create(streamId, key)};
    return KdbxEntryParser().parse(payload, QStringLiteral("Untitled"));
}

QByteArray entryXml(const QByteArray& strings)
{
    return "<Entry>" + strings + "</Entry>";
}

// Key and value go in unescaped: a literal ampersand must be passed as &amp;, and a test can place
// CDATA, comments or entity references inside a value.
QByteArray str(const QByteArray& key, const QByteArray& value, bool protect = false)
{
    return "<String><Key>" + key + "</Key><Value" + (protect ? " Protected=\"True\"" : "") + ">" + value +
           "</Value></String>";
}

QByteArray doc(const QByteArray& meta, const QByteArray& root)
{
    return "<KeePassFile><Meta>" + meta + "</Meta><Root>" + root + "</Root></KeePassFile>";
}

QStringList names(const KdbxParseResult& r)
{
    QStringList out;
    for (const auto& item : r.toItems()) {
        out << item.name.value_or(QString());
    }
    return out;
}

// The UUID is the same text as the RecycleBinUUID in the test below; that match alone makes this
// group the bin.
const QByteArray kBinGroup =
    "<Group><UUID>mZmZmZmZmZmZmZmZmZmZmQ==</UUID>" + entryXml(str("Title", "Gone")) + "</Group>";

TEST(KdbxEntryParser, RecycleBinFollowsMetaSettings)
{
    const QByteArray binMeta = "<RecycleBinUUID>mZmZmZmZmZmZmZmZmZmZmQ==</RecycleBinUUID>";
    EXPECT_EQ(names(parseXml(doc(binMeta, kBinGroup))), QStringList());
    EXPECT_EQ(parseXml(doc(binMeta, kBinGroup)).skippedRecycled, 1);
    EXPECT_EQ(names(parseXml(doc("<RecycleBinEnabled>False</RecycleBinEnabled>" + binMeta, kBinGroup))),
              QStringList{"Gone"});
    // Group and RecycleBinUUID match here as well, yet the entry is kept: this UUID counts as no
    // bin being set.
    const QByteArray zero = "<RecycleBinUUID>AAAAAAAAAAAAAAAAAAAAAA==</RecycleBinUUID>";
    EXPECT_EQ(names(parseXml(doc(zero, "<Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID>" +
                                           entryXml(str("Title", "Kept")) + "</Group>"))),
              QStringList{"Kept"});
}

TEST(KdbxEntryParser, CountsNestedHistoryAndAttachments)
{
    const QByteArray e = "<Entry>" + str("Title", "A") +
                         "<Binary><Key>f</Key><Value Ref=\"0\"/></Binary><History><Entry>" +
                         str("Title", "A1") + "<History><Entry>" + str("Title", "A0") +
                         "</Entry></History></Entry></History></Entry>";
    const KdbxParseResult r = parseXml(doc("", "<Group>" + e + "</Group>" + entryXml(str("Title", "Top"))));
    EXPECT_EQ(names(r), (QStringList{"A", "Top"}));
    // A1 and the A0 nested in its own history both count, although neither becomes an item.
    EXPECT_EQ(r.skippedHistory, 2);
    EXPECT_EQ(r.skippedAttachments, 1);
}

TEST(KdbxEntryParser, StringsAreMergedSluggedAndNamed)
{
    // The second UserName replaces the first value but keeps one field, the empty key is dropped,
    // and the empty otp leaves room for TOTP Seed to supply totp. Known fields come before custom
    // ones, so totp precedes website although it stands later in the entry. Four entries give
    // three items, as the one holding nothing but a blank title is left out.
    const KdbxParseResult r = parseXml(
        doc("", "<Group>" +
                    entryXml(str("Title", "T") + str("UserName", "first") + str("Website", "custom") +
                             str("!!!", "bang") + str("UserName", "second") + str("", "dropped") +
                             str("otp", "") + str("TOTP Seed", "SEED")) +
                    entryXml(str("Title", "") + str("Password", "secret")) + entryXml(str("Notes", "  ")) +
                    entryXml(str("Title", "  ")) + "</Group>"));
    const QList<ParsedItem> items = r.toItems();
    ASSERT_EQ(items.size(), 3);
    const auto& f = items[0].fields;
    ASSERT_EQ(f.size(), 4);
    EXPECT_EQ(f[0]["key"], "username");
    EXPECT_EQ(f[0]["value"], "second");
    EXPECT_EQ(f[1]["key"], "totp");
    EXPECT_EQ(f[1]["value"], "SEED");
    EXPECT_EQ(f[2]["key"], "website");
    EXPECT_EQ(f[2]["label"], "Website");
    EXPECT_EQ(f[3]["key"], "field");
    EXPECT_EQ(items[1].name, QStringLiteral("Untitled"));
    EXPECT_EQ(items[2].name, QStringLiteral("  ")); // notes text names the item as it stands
}

// A one-time password arrives as the OTP settings the vault's code view reads: an otpauth
// address as its settings, an older seed with the period and digits kept beside it.
TEST(KdbxEntryParser, OneTimePasswordsBecomeOtpSettings)
{
    // The address gives no digits or algorithm, so 6 and SHA1 are filled in, and the account is
    // the part of the label after the colon. The older seed loses its spaces and is put in
    // capitals, and "45;8" is read as period 45, then 8 digits. The settings are compared as text,
    // so the order of their keys matters too.
    const KdbxParseResult r = parseXml(doc(
        "",
        "<Group>" +
            entryXml(
                str("Title", "Uri") +
                str("otp", "otpauth://totp/Work:ann?secret=JBFHX9CSUMMI2IFV&amp;issuer=Work&amp;period=60")) +
            entryXml(str("Title", "Seed") + str("TOTP Seed", "jbsw y3dp ehpk 3pxp") +
                     str("TOTP Settings", "45;8")) +
            "</Group>"));
    const QList<ParsedItem> items = r.toItems();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].fields[0]["type"], "otp");
    EXPECT_EQ(items[0].fields[0]["value"],
              "{\"secret\":\"JBFHX9CSUMMI2IFV\",\"issuer\":\"Work\",\"accountName\":"
              "\"ann\",\"digits\":6,\"period\":60,\"algorithm\":\"SHA1\"}");
    EXPECT_EQ(items[1].fields[0]["value"],
              "{\"secret\":\"JBFHX9CSUMMI2IFV\",\"digits\":8,\"period\":45,\"algorithm\":\"SHA1\"}");
}

struct SlugCase {
    const char* in;
    const char* out;
};
class KdbxSlug : public ::testing::TestWithParam<SlugCase> {};
TEST_P(KdbxSlug, CamelCasesWords)
{
    EXPECT_EQ(KdbxEntryParser::slugify(QString::fromUtf8(GetParam().in)), QString::fromUtf8(GetParam().out));
}
// Characters outside ASCII letters and digits separate words: "Säfe  wörd" splits into S, fe, w
// and rd, which join as sFeWRd. With no word left, as in "!!!", the result is the fallback
// "field".
INSTANTIATE_TEST_SUITE_P(Table, KdbxSlug,
                         ::testing::Values(SlugCase{"Recovery Codes", "recoveryCodes"},
                                           SlugCase{"2FA backup", "2faBackup"}, SlugCase{"PIN", "pin"},
                                           SlugCase{"!!!", "field"}, SlugCase{"Säfe  wörd", "sFeWRd"}),
                         [](const auto& info) { return test::caseName(info.param.in); });

TEST(KdbxEntryParser, ProtectedValuesInMetaAndHistoryKeepTheStreamAligned)
{
    const QByteArray key = "inner key";
    auto stream = KdbxProtectedStream::create(3, key);
    // Decrypting plain text hides it, since a stream cipher applies the same operation both ways;
    // each call also moves the stream on by the length of its text.
    auto hide = [&](const QByteArray& plain) { return stream->decrypt(plain).toBase64(); };
    // Written in document order, as a writer would.
    const QByteArray metaValue = hide("meta");
    const QByteArray historyValue = hide("old");
    const QByteArray spaces = "   "; // empty after trimming: the stream does not move
    // This password starts at byte 7 of the stream, after 4 bytes for "meta" and 3 for "old". If
    // the parser passed over Meta or History without unhiding their values, it would read "live"
    // from the wrong position.
    const QByteArray liveValue = hide("live");
    const QByteArray xml =
        doc("<CustomData><Item><Key>k</Key><Value Protected=\"True\">" + metaValue +
                "</Value></Item></CustomData>",
            "<Group><Entry>" + str("Title", "E") + "<History><Entry>" + str("Password", historyValue, true) +
                "</Entry></History>" + str("Note", spaces, true) + str("Password", liveValue, true) +
                "</Entry></Group>");
    const QList<ParsedItem> items = parseXml(xml, 3, key).toItems();
    ASSERT_EQ(items.size(), 1);
    ASSERT_EQ(items[0].fields.size(), 1); // the spaces-only value became empty and was left out
    EXPECT_EQ(items[0].fields[0]["value"], "live");
}

TEST(KdbxEntryParser, BadDocumentsAndEntitiesAreNotExpanded)
{
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>([] { parseXml("<KeePassFile><Meta/></KeePassFile>"); }),
              "the database has no Root element");
    // Finding the prefix at position 0 checks only how the message starts, as the rest is the XML
    // reader's own wording.
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>([] {
                  parseXml("<KeePassFile><Root>");
              }).rfind("the database XML could not be read: ", 0),
              0u);
    // The reference stays in the title as written, even though the document itself declares the
    // entity.
    const KdbxParseResult r = parseXml("<!DOCTYPE KeePassFile [<!ENTITY boom \"expanded\">]>" +
                                       doc("", entryXml(str("Title", "a&boom;b"))));
    EXPECT_EQ(names(r), QStringList{"a&boom;b"});
}

} // namespace
} // namespace quorvan

namespace quorvan {
namespace {

// "key=value|..." of every item, one line each.
QStringList itemLines(const KdbxParseResult& r)
{
    QStringList out;
    for (const ParsedItem& item : r.toItems()) {
        QString line = item.name.value_or(QString());
        for (const auto& f : item.fields) {
            // Reading a value as std::string throws if the JSON holds another type, so these lines
            // also require text in each key and value.
            line += QStringLiteral("|%1=%2").arg(QString::fromStdString(f["key"].get<std::string>()),
                                                 QString::fromStdString(f["value"].get<std::string>()));
        }
        out << line;
    }
    return out;
}

TEST(KdbxEntryParser, LayoutReadInAnyOrderGivesTheSameEntries)
{
    const QByteArray bin = "mZmZmZmZmZmZmZmZmZmZmQ==";
    // The recycle bin named after Root, a group's UUID after its entries, an entry right below
    // Root before the groups.
    const QByteArray xml = "<KeePassFile><Root>" + entryXml(str("Title", "Top")) + "<Group>" +
                           entryXml(str("Title", "Gone")) + "<Group>" + entryXml(str("Title", "Gone too")) +
                           "</Group><UUID>" + bin + "</UUID></Group><Group>" +
                           entryXml(str("Title", "Kept")) + "</Group></Root><Meta><RecycleBinUUID>" + bin +
                           "</RecycleBinUUID></Meta></KeePassFile>";
    const KdbxParseResult r = parseXml(xml);
    // Top stands first in the document but comes last here, because entries directly below Root
    // follow those of the groups. The group nested in the bin is skipped with it, which makes two.
    EXPECT_EQ(names(r), (QStringList{"Kept", "Top"}));
    EXPECT_EQ(r.skippedRecycled, 2);
}

TEST(KdbxEntryParser, ProtectedContainersKeepTheStreamInDocumentOrder)
{
    const QByteArray key = "inner key";
    auto stream = KdbxProtectedStream::create(3, key);
    // A protected String is unhidden before its protected value: its text ("Password" and the
    // value's 8 Base64 characters) is itself Base64 for 12 bytes of the stream.
    stream->decrypt(QByteArray(12, '\0'));
    const QByteArray second = stream->decrypt("second").toBase64();
    // Six bytes must give 8 characters, or the 12 bytes skipped above would no longer fit the
    // String's text.
    ASSERT_EQ(second.size(), 8);
    // A protected group whose text is not Base64 does not move the stream; the values inside it
    // are unhidden once it has closed.
    const QByteArray third = stream->decrypt("third").toBase64();
    const QByteArray xml =
        doc("", "<Group><Entry>" + str("Title", "E") +
                    "<String Protected=\"True\"><Key>Password</Key><Value Protected=\"True\">" + second +
                    "</Value></String></Entry></Group><Group Protected=\"True\">" +
                    entryXml(str("Title", "F G") + str("Password", third, true)) + "</Group>");
    EXPECT_EQ(itemLines(parseXml(xml, 3, key)), (QStringList{"E|password=second", "F G|password=third"}));
}

TEST(KdbxEntryParser, TextKeepsItsWhiteSpaceCdataControlsAndUnicodeAcrossPieces)
{
    const QByteArray key = "inner key";
    auto stream = KdbxProtectedStream::create(3, key);
    QByteArray entries;
    QStringList expected;
    // Long values with multi-byte characters cross the reader's pieces at every offset.
    for (int i = 0; i < 60; ++i) {
        // The repeated text is 6 bytes long in UTF-8 and occurs 1 to 500 times: i = 14 gives 518 %
        // 500 + 1 = 19 repeats, or 114 bytes before the number. The changing lengths shift where
        // later characters fall.
        const QByteArray note = QByteArray("ü🔐").repeated(i * 37 % 500 + 1) + QByteArray::number(i);
        const QByteArray password = "pw-" + QByteArray::number(i) + QByteArray("é").repeated(i * 53 % 900);
        entries += entryXml(str("Title", "E" + QByteArray::number(i)) +
                            str("Password", stream->decrypt(password).toBase64(), true) + str("Notes", note));
        expected << QStringLiteral("E%1|password=%2|notes=%3")
                        .arg(i)
                        .arg(QString::fromUtf8(password), QString::fromUtf8(note));
    }
    // A value of spaces alone is kept, while the line breaks and space around CDATA go. The text
    // on both sides of a comment is joined, control characters stay, and the invalid byte becomes
    // U+FFFD. The literal is split before "d" because a hex escape would otherwise take it in as
    // another digit.
    entries += entryXml(str("Title", "\xEF\xBB\xBFws") + str("A", "  ") + str("B", "\n <![CDATA[x]]>\n") +
                        str("C", "a<!--c-->b") +
                        str("D", "c\x01\x1f"
                                 "d") +
                        str("E", "bad\xFF"
                                 "utf"));
    expected << QString::fromUtf8("\xEF\xBB\xBFws|a=  |b=x|c=ab|d=c\x01\x1f"
                                  "d|e=bad\xEF\xBF\xBDutf");
    // The declaration names iso-8859-1, but the bytes are UTF-8 and must be read as such, or each
    // "ü" would turn into two characters. The byte order mark before it must not stop the parse.
    const KdbxParseResult r = parseXml("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>" +
                                           doc("", "<Group>" + entries + "</Group>"),
                                       3, key);
    EXPECT_EQ(itemLines(r), expected);
}

} // namespace
} // namespace quorvan
