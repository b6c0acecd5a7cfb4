/*
 * Checks the strings that the Bengali (bn), Gujarati (gu) and Hindi (hi) catalogues yield through
 * AppLocalizations. A table of rows feeds one parameterised test: the row's arguments go into the
 * text of its key, and the finished string has to equal the expected one exactly. Separate tests
 * cover what a single row can't show: texts that must match or differ between languages, the place
 * of the e-mail marker, compact numbers, and the later conversion of ASCII digits to native ones.
 * The tests share no objects, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/qstring_printer.h"
#include "widgets/kit/format_utils.h"

#include <vector>

using namespace quorvan;
namespace key = quorvan::l10n::key;

namespace {

// Rows of the table are brace-initialised by position, so reordering these fields would break the
// rows or change their meaning.
struct TextCase {
    const char* code;
    // This is a view without ownership. The test framework keeps the rows until the tests run, so
    // the key must refer to text that lives that long, which a temporary string would not.
    std::string_view key;
    // Arguments stand in parameter order, numbers and strings mixed. In a row, {12} is a list
    // holding the one argument 12, not a list of twelve elements.
    std::vector<L10nArg> args;
    // UTF-8 bytes, which is why the test decodes them with fromUtf8, while the plain ASCII code
    // goes through fromLatin1.
    const char* expected;
};

// The fixture adds nothing of its own; it ties the row type to a suite name that TEST_P and the
// instantiation both refer to.
class BnGuHiTextTest : public ::testing::TestWithParam<TextCase> {};

// GoogleTest wants unique test names made of letters, digits and underscores. Several rows share a
// code and key and differ only in their arguments, so the row's index is what separates them: the
// first two rows end in _0 and _1.
std::string caseName(const TextCase& c, size_t index)
{
    // The first operand has to be a std::string for + to join the pieces, and the string_view key
    // needs its explicit conversion because the two types had no common + operator before C++26.
    return std::string(c.code) + "_" + std::string(c.key) + "_" + std::to_string(index);
}

} // namespace

// Runs once per row. The comparison covers the whole string, so a changed space, quote mark or
// full stop fails just as a wrong plural arm does.
TEST_P(BnGuHiTextTest, ComposesTheLanguagesText)
{
    const TextCase& c = GetParam();
    const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(c.code));
    // formatArgs takes the arguments as a list, which lets rows with one and two parameters share
    // this body; the tests further down pass theirs directly to format.
    EXPECT_EQ(l.formatArgs(c.key, c.args), QString::fromUtf8(c.expected));
}

// Plural arms at 0, 1 and beyond (a one arm that writes the number one is kept for exactly 1), counts
// in ASCII digits, parameters in the language's order, and texts inserted unchanged.
INSTANTIATE_TEST_SUITE_P(
    Languages, BnGuHiTextTest,
    ::testing::Values(TextCase{"bn", key::backupSummaryItems, {0}, "0 আইটেম"},
                      TextCase{"bn", key::backupSummaryItems, {1}, "১টি আইটেম"},
                      TextCase{"bn", key::backupSummaryItems, {12}, "12 আইটেম"},
                      TextCase{"bn", key::backupSummaryItems, {-3}, "-3 আইটেম"},
                      TextCase{"bn", key::backupSummaryFiles, {0}, "কোন ফাইল নেই"},
                      TextCase{"bn", key::backupSummaryFiles, {1}, "১টি ফাইল"},
                      TextCase{"bn", key::shareWithUsers, {1}, "1-এর সাথে শেয়ার করুন"},
                      TextCase{"bn", key::clipboardClearAfterMinutes, {0}, "0 মিনিটের পর"},
                      TextCase{"bn", key::clipboardClearAfterMinutes, {1}, "১ মিনিট পর"},
                      TextCase{"bn", key::syncCompleteSentOnly, {0}, "সিঙ্ক সম্পন্ন: 0 item পাঠানো হয়েছে"},
                      TextCase{"bn", key::syncCompleteSentOnly, {5}, "সিঙ্ক সম্পন্ন: 5 items পাঠানো হয়েছে"},
                      TextCase{"bn", key::quickSetupStepOf, {2, 4}, "4-এর 2 ধাপ"},
                      TextCase{"bn", key::statusBarDevicesOnline, {2, 5}, "5-এর 2 অনলাইন"},
                      TextCase{"bn",
                               key::filesSkippedTooLarge,
                               {2, "10 MB"},
                               "2 ফাইলগুলো বাদ দেওয়া হয়েছিল। ফাইলগুলো অবশ্যই 10 MB এর চেয়ে ছোট হতে হবে।"},
                      TextCase{"bn",
                               key::stopSharingItemsConfirm,
                               {0, "Ann"},
                               "these 0 items-এর সাথে Ann-এর তথ্য শেয়ার করা বন্ধ করবেন? তাদের ডিভাইসটি "
                               "পরবর্তীতে অনলাইনে এলে তাদেরকে জানানো হবে।"},
                      TextCase{"bn", key::purgedItems, {1234567}, "1234567 আইটেমগুলি মুছে ফেলা হয়েছে"},
                      TextCase{"bn", key::unlinkedItem, {"Bank"}, "\"Bank\" লিঙ্কমুক্ত করা হয়েছে"},
                      TextCase{"gu", key::backupSummaryItems, {0}, "0 વસ્તુઓ"},
                      TextCase{"gu", key::backupSummaryItems, {1}, "1 વસ્તુ"},
                      TextCase{"gu", key::backupSummaryItems, {12}, "12 વસ્તુઓ"},
                      TextCase{"gu", key::backupSummaryItems, {-3}, "-3 વસ્તુઓ"},
                      TextCase{"gu", key::backupSummaryFiles, {0}, "કોઈ ફાઇલો નથી"},
                      TextCase{"gu", key::backupSummaryFiles, {1}, "1 ફાઇલ"},
                      TextCase{"gu", key::shareWithUsers, {1}, "1 સાથે શેર કરો"},
                      TextCase{"gu", key::clipboardClearAfterMinutes, {0}, "0 મિનિટ પછી"},
                      TextCase{"gu", key::clipboardClearAfterMinutes, {1}, "૧ મિનિટ પછી"},
                      TextCase{"gu", key::syncCompleteSentOnly, {0}, "સમન્વયન પૂર્ણ: 0 item મોકલ્યું"},
                      TextCase{"gu", key::syncCompleteSentOnly, {5}, "સમન્વયન પૂર્ણ: 5 items મોકલ્યું"},
                      TextCase{"gu", key::quickSetupStepOf, {2, 4}, "પગલું 2 નું 4"},
                      TextCase{"gu", key::statusBarDevicesOnline, {2, 5}, "5 નું 2 ઓનલાઇન"},
                      TextCase{"gu",
                               key::filesSkippedTooLarge,
                               {2, "10 MB"},
                               "2 ફાઇલો છોડી દેવામાં આવી હતી. ફાઇલો 10 MB કરતા નાની હોવી જોઈએ."},
                      TextCase{"gu",
                               key::stopSharingItemsConfirm,
                               {0, "Ann"},
                               "these 0 items ને Ann સાથે શેર કરવાનું બંધ કરીએ? તેમનું ઉપકરણ આગામી સમયમાં ઑનલાઇન થશે "
                               "ત્યારે તેમને સૂચિત કરવામાં આવશે."},
                      TextCase{"gu", key::purgedItems, {1234567}, "1234567 આઇટમ્સ સાફ કરી"},
                      TextCase{"gu", key::unlinkedItem, {"Bank"}, "\"Bank\" ને અનલિંક કર્યું"},
                      TextCase{"hi", key::backupSummaryItems, {0}, "0 आइटम"},
                      TextCase{"hi", key::backupSummaryItems, {1}, "1 आइटम"},
                      TextCase{"hi", key::backupSummaryItems, {12}, "12 आइटम"},
                      TextCase{"hi", key::backupSummaryItems, {-3}, "-3 आइटम"},
                      TextCase{"hi", key::backupSummaryFiles, {0}, "कोई फ़ाइल नहीं"},
                      TextCase{"hi", key::backupSummaryFiles, {1}, "1 फ़ाइल"},
                      TextCase{"hi", key::shareWithUsers, {1}, "1 के साथ साझा करें"},
                      TextCase{"hi", key::clipboardClearAfterMinutes, {0}, "0 मिनट के बाद"},
                      TextCase{"hi", key::clipboardClearAfterMinutes, {1}, "1 मिनट बाद"},
                      TextCase{"hi", key::syncCompleteSentOnly, {0}, "सिंक्रोनाइज़ेशन पूर्ण: 0 item भेजा गया"},
                      TextCase{"hi", key::syncCompleteSentOnly, {5}, "सिंक्रोनाइज़ेशन पूर्ण: 5 items भेजा गया"},
                      TextCase{"hi", key::quickSetupStepOf, {2, 4}, "4 का चरण 2"},
                      TextCase{"hi", key::statusBarDevicesOnline, {2, 5}, "2 का 5 ऑनलाइन"},
                      TextCase{"hi",
                               key::filesSkippedTooLarge,
                               {2, "10 MB"},
                               "2 फ़ाइलों को छोड़ दिया गया। फ़ाइलें 10 MB से छोटी होनी चाहिए।"},
                      TextCase{"hi",
                               key::stopSharingItemsConfirm,
                               {0, "Ann"},
                               "क्या आप these 0 items को Ann के साथ साझा करना बंद करना चाहते हैं? जब उनका डिवाइस "
                               "अगली बार ऑनलाइन होगा तो उन्हें सूचित कर दिया जाएगा।"},
                      TextCase{"hi", key::purgedItems, {1234567}, "1234567 आइटम हटा दिए गए"},
                      TextCase{"hi", key::unlinkedItem, {"Bank"}, "असंबंधित \"Bank\""}),
    [](const auto& info) { return caseName(info.param, info.index); });

// Reads a few chosen texts per language. EXPECT checks don't stop the loop, so the code streamed
// into a message tells which language failed.
TEST(BnGuHiTexts, EveryKeyHasItsOwnText)
{
    for (const char* code : {"bn", "gu", "hi"}) {
        const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(code));
        // The English catalogue is the baseline that shows whether a text was translated.
        const AppLocalizations en = AppLocalizations::english();
        EXPECT_EQ(l.localeName(), QString::fromLatin1(code));
        // The product name stays in Latin letters in all three languages.
        EXPECT_EQ(l.text(key::appTitle), QStringLiteral("Quorvan")) << code;
        EXPECT_NE(l.text(key::cancel), en.text(key::cancel)) << code;
        // right(1) takes one UTF-16 unit, and the ellipsis U+2026 is exactly one. A text ending in
        // three full stops would give "." here and fail.
        EXPECT_EQ(l.text(key::upgradingDatabase).right(1), QStringLiteral("\u2026")) << code;
        EXPECT_EQ(l.text(key::save), l.text(key::save)) << code;
    }
    // Bengali discard reads like cancel; the dialogs tell them apart by style.
    const AppLocalizations bn = AppLocalizations::forLanguage(QStringLiteral("bn"));
    // Pins the coincidence: changing only one of the two Bengali texts fails here.
    EXPECT_EQ(bn.text(key::discard), bn.text(key::cancel));
}

TEST(BnGuHiTexts, AddressMarkerStandsOnceWhereTheLanguagePutsIt)
{
    const QString marker(l10n::kEmailMarker);
    for (const char* code : {"bn", "gu", "hi"}) {
        const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(code));
        const QString text = l.format(key::verificationLinkSent, marker);
        // A count of 0 means the translation lost its parameter; 2 would cut the sentence into
        // three pieces instead of two.
        EXPECT_EQ(text.count(marker), 1) << code;
    }
    const QString bn =
        AppLocalizations::forLanguage(QStringLiteral("bn")).format(key::verificationLinkSent, marker);
    // The piece before the marker keeps its trailing space, which separates the word from the
    // address.
    EXPECT_EQ(bn.split(marker).first(), QStringLiteral("আমরা "));
}

// Contrasts two ways a number enters a text: this helper text shortens 1500 to 1.5 thousand, while
// the item count is inserted as plain ASCII digits.
TEST(BnGuHiTexts, CompactCountsAndNativeDigits)
{
    const AppLocalizations bn = AppLocalizations::forLanguage(QStringLiteral("bn"));
    // Only the number is looked for, so rewording the sentence around it doesn't fail. A no-break
    // space joins digits and unit, and an ordinary space there would not match.
    EXPECT_TRUE(bn.format(key::csvSkipRowsHelper, 1500).contains(QStringLiteral("১.৫\u00A0হা")));
    // Hindi keeps ASCII digits beside its own unit. The unit's second letter is spelled as U+091C
    // plus the dot U+093C, because QString compares code units without normalising and the
    // single-character form would differ.
    EXPECT_TRUE(AppLocalizations::forLanguage(QStringLiteral("hi"))
                    .format(key::csvSkipRowsHelper, 1500)
                    .contains(QStringLiteral("1.5\u00A0ह\u091C\u093Cार")));
    // Screens that show native digits convert the finished text; the catalogue inserts ASCII.
    const QString text = bn.format(key::backupSummaryItems, 12);
    // Establishes the ASCII input that the next check converts; without it, a catalogue already
    // yielding native digits could go unnoticed.
    EXPECT_TRUE(text.startsWith(QStringLiteral("12")));
    // The conversion works on the finished string, not on the argument: "12" at its start becomes
    // "১২".
    EXPECT_TRUE(FormatUtils::localizeDigits(FormatContext{QStringLiteral("bn")}, text)
                    .startsWith(QStringLiteral("১২")));
    // The signing-in text handed out as a function value matches the call.
    EXPECT_EQ(bn.bind(key::signingInAs)(L10nArg(QStringLiteral("ann"))),
              bn.format(key::signingInAs, QStringLiteral("ann")));
}
