/*
 * Runs small hand-written KeePass XML documents through KdbxEntryParser and checks the items,
 * fields, skip counts and errors that come out. str() builds one string element, entryXml() wraps
 * strings in an entry, doc() adds the Meta and Root parts, and parseXml() pairs the result with a
 * protected stream and parses it. Most tests need no encryption and use the default stream; the
 * one on protected values passes its own id and key.
 */
#include "core/import_export/kdbx/kdbx_entry_parser.h"
#include "core/import_export/kdbx/kdbx_errors.h"
#include "core/import_export/kdbx/kdbx_test_support.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::kdbxErrorOf;

KdbxParseResult parseXml(const QByteArray& xml, quint32 streamId = 0, const QByteArray& key = {})
{
    KdbxPayload payload{xml, KdbxProtectedStream::create(streamId, key)};
    return KdbxEntryParser().parse(payload, QStringLiteral("Untitled"));
}

QByteArray entryXml(const QByteArray& strings)
{
    return "<Entry>" + strings + "</Entry>";
}

// Key and value go in without XML escaping, so callers must pass text that is valid there. The
// entity test relies on this to place a raw reference in a title.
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
    for (const auto& item : r.items) {
        // A nameless item becomes an empty string, so the list still has one place per item.
        out << item.name.value_or(QString());
    }
    return out;
}

// The UUID text must stay identical to the one in binMeta below, since that match is what makes
// this group the recycle bin.
const QByteArray kBinGroup =
    "<Group><UUID>mZmZmZmZmZmZmZmZmZmZmQ==</UUID>" + entryXml(str("Title", "Gone")) + "</Group>";

TEST(KdbxEntryParser, RecycleBinFollowsMetaSettings)
{
    const QByteArray binMeta = "<RecycleBinUUID>mZmZmZmZmZmZmZmZmZmZmQ==</RecycleBinUUID>";
    EXPECT_EQ(names(parseXml(doc(binMeta, kBinGroup))), QStringList());
    EXPECT_EQ(parseXml(doc(binMeta, kBinGroup)).skippedRecycled, 1);
    // Turning the bin off in Meta makes its group an ordinary one, although the UUID still
    // matches.
    EXPECT_EQ(names(parseXml(doc("<RecycleBinEnabled>False</RecycleBinEnabled>" + binMeta, kBinGroup))),
              QStringList{"Gone"});
    // An all-zero id means that no bin is set, so a group carrying the same id is kept.
    const QByteArray zero = "<RecycleBinUUID>AAAAAAAAAAAAAAAAAAAAAA==</RecycleBinUUID>";
    EXPECT_EQ(names(parseXml(doc(zero, "<Group><UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID>" +
                                           entryXml(str("Title", "Kept")) + "</Group>"))),
              QStringList{"Kept"});
}

TEST(KdbxEntryParser, CountsNestedHistoryAndAttachments)
{
    // History is nested two deep: A holds A1, which holds A0. Both old versions are counted,
    // giving 2, and neither becomes an item.
    const QByteArray e = "<Entry>" + str("Title", "A") +
                         "<Binary><Key>f</Key><Value Ref=\"0\"/></Binary><History><Entry>" +
                         str("Title", "A1") + "<History><Entry>" + str("Title", "A0") +
                         "</Entry></History></Entry></History></Entry>";
    const KdbxParseResult r = parseXml(doc("", "<Group>" + e + "</Group>" + entryXml(str("Title", "Top"))));
    EXPECT_EQ(names(r), (QStringList{"A", "Top"}));
    EXPECT_EQ(r.skippedHistory, 2);
    EXPECT_EQ(r.skippedAttachments, 1);
}

TEST(KdbxEntryParser, StringsAreMergedSluggedAndNamed)
{
    // Four entries give three items, as the one with only a blank title is dropped. In the first
    // entry the second UserName replaces the value of the first, the string with an empty key is
    // lost, and the empty otp does not stop TOTP Seed from filling totp. That field comes before
    // website although it is written later in the document.
    const KdbxParseResult r = parseXml(
        doc("", "<Group>" +
                    entryXml(str("Title", "T") + str("UserName", "first") + str("Website", "custom") +
                             str("!!!", "bang") + str("UserName", "second") + str("", "dropped") +
                             str("otp", "") + str("TOTP Seed", "SEED")) +
                    entryXml(str("Title", "") + str("Password", "secret")) + entryXml(str("Notes", "  ")) +
                    entryXml(str("Title", "  ")) + "</Group>"));
    ASSERT_EQ(r.items.size(), 3);
    const auto& f = r.items[0].fields;
    ASSERT_EQ(f.size(), 4);
    EXPECT_EQ(f[0]["key"], "username");
    EXPECT_EQ(f[0]["value"], "second");
    EXPECT_EQ(f[1]["key"], "totp");
    EXPECT_EQ(f[1]["value"], "SEED");
    EXPECT_EQ(f[2]["key"], "website");
    EXPECT_EQ(f[2]["label"], "Website");
    EXPECT_EQ(f[3]["key"], "field");
    EXPECT_EQ(r.items[1].name, QStringLiteral("Untitled"));
    EXPECT_EQ(r.items[2].name, QStringLiteral("  ")); // notes text names the item as it stands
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
// Only ASCII letters and digits form words, so "Säfe  wörd" splits into S, fe, w and rd, giving
// "sFeWRd". Input with no words falls back to "field". The last argument names the cases, as gtest
// allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Table, KdbxSlug,
                         ::testing::Values(SlugCase{"Recovery Codes", "recoveryCodes"},
                                           SlugCase{"2FA backup", "2faBackup"}, SlugCase{"PIN", "pin"},
                                           SlugCase{"!!!", "field"}, SlugCase{"Säfe  wörd", "sFeWRd"}),
                         [](const auto& info) { return test::caseName(info.param.in); });

TEST(KdbxEntryParser, ProtectedValuesInMetaAndHistoryKeepTheStreamAligned)
{
    const QByteArray key = "inner key";
    auto stream = KdbxProtectedStream::create(3, key);
    // The stream cipher is symmetric, so decrypting plain text yields the cipher text. Each call
    // also moves the stream on, so the calls must follow the order of the values in the document.
    auto hide = [&](const QByteArray& plain) { return stream->decrypt(plain).toBase64(); };
    // Written in document order, as a writer would.
    const QByteArray metaValue = hide("meta");
    const QByteArray historyValue = hide("old");
    const QByteArray spaces = "   "; // empty after trimming: the stream does not move
    const QByteArray liveValue = hide("live");
    const QByteArray xml =
        doc("<CustomData><Item><Key>k</Key><Value Protected=\"True\">" + metaValue +
                "</Value></Item></CustomData>",
            "<Group><Entry>" + str("Title", "E") + "<History><Entry>" + str("Password", historyValue, true) +
                "</Entry></History>" + str("Note", spaces, true) + str("Password", liveValue, true) +
                "</Entry></Group>");
    // The parser starts a fresh stream from the same id and key. "meta" uses 4 bytes and "old" 3,
    // so "live" is readable only if the parser has decrypted both, even though neither reaches the
    // result.
    const KdbxParseResult r = parseXml(xml, 3, key);
    ASSERT_EQ(r.items.size(), 1);
    ASSERT_EQ(r.items[0].fields.size(), 1); // the spaces-only value became empty and was left out
    EXPECT_EQ(r.items[0].fields[0]["value"], "live");
}

TEST(KdbxEntryParser, BadDocumentsAndEntitiesAreNotExpanded)
{
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>([] { parseXml("<KeePassFile><Meta/></KeePassFile>"); }),
              "the database has no Root element");
    // Only the start of the message is compared, because the rest carries the details of the
    // failure. rfind with position 0 can match nowhere but at the beginning.
    EXPECT_EQ(kdbxErrorOf<KdbxFormatException>([] {
                  parseXml("<KeePassFile><Root>");
              }).rfind("the database XML could not be read: ", 0),
              0u);
    // The document declares the entity itself, yet the reference must stay in the title as literal
    // text.
    const KdbxParseResult r = parseXml("<!DOCTYPE KeePassFile [<!ENTITY boom \"expanded\">]>" +
                                       doc("", entryXml(str("Title", "a&boom;b"))));
    EXPECT_EQ(names(r), QStringList{"a&boom;b"});
}

} // namespace
} // namespace quorvan
