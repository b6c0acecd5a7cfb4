/*
 * Pins down the exact texts of Tamil, Telugu and Urdu messages, and the plural, direction and font
 * behaviour those languages depend on. The text cases pass through a single parameterized test
 * that formats a message by key and compares the result with a literal. The remaining tests stand
 * alone: one searches the Urdu catalogue for invisible format characters, one measures fonts, and
 * one checks plural categories. The font test switches the catalogue the program currently uses,
 * so it has to switch it again before it ends.
 */
#include <gtest/gtest.h>

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/catalogue_data.h"
#include "foundation/l10n/qstring_printer.h"
#include "shell/catalogue_setup.h"
#include "widgets/fonts/app_fonts.h"

#include <vector>

using namespace quorvan;
namespace key = quorvan::l10n::key;

namespace {

// A message of Tamil, Telugu or Urdu, its arguments and the exact text it gives. In the text
// "{compact}" stands for the language's compact form of the count 1200 and "{nul}" for U+0000.
struct EdgeCase {
    // Also the locale name the test expects back, so it is the plain code without a country.
    const char* language;
    // Joined to the language to form the test's name, so it takes only ASCII letters, digits and
    // underscores and must differ from the other labels of that language.
    const char* label;
    std::string_view key;
    // The kind of value matters as well as the order. Plural messages get a number to choose an
    // arm by, the two import progress messages get their figures as ready strings, {"3", "10"},
    // and the link message gets a single character.
    std::vector<L10nArg> args;
    // Compared in full, down to the last stop. Urdu closes backupSummaryFiles for 2 with "۔" but
    // has no stop for 1, and both are expected just so.
    const char* text;
};

// Adds nothing to the GoogleTest base. It only gives the three instantiations a common name to
// attach to.
class TamilTeluguUrdu : public testing::TestWithParam<EdgeCase> {};

TEST_P(TamilTeluguUrdu, GivesTheTextOfTheLanguage)
{
    const EdgeCase& c = GetParam();
    const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(c.language));
    // A different language coming back ends the case at once, so a failure below always concerns
    // the text and not the choice of catalogue.
    ASSERT_EQ(l.localeName(), QString::fromLatin1(c.language));
    // The literal cannot hold U+0000 itself, because fromUtf8 on a plain char pointer stops at the
    // first zero byte and would cut the sentence there. "{nul}" is therefore turned into the
    // character only after the conversion. The compact number comes from the language under test,
    // so these cases check its place in the sentence and not its spelling.
    const QString expected = QString::fromUtf8(c.text)
                                 .replace(QStringLiteral("{compact}"), l.compactNumber(1200))
                                 .replace(QStringLiteral("{nul}"), QChar(u'\0'));
    EXPECT_EQ(l.formatArgs(c.key, c.args), expected);
}

// Gives names such as ta_FilesZero. All three lists use labels like FilesZero, and the code in
// front tells them apart in the output.
std::string caseName(const testing::TestParamInfo<EdgeCase>& info)
{
    return std::string(info.param.language) + "_" + info.param.label;
}

// Tamil: ASCII digits, "ஒரு" in a few one arms, English "item(s)" inside two sentences.
INSTANTIATE_TEST_SUITE_P(
    Tamil, TamilTeluguUrdu,
    testing::Values(
        EdgeCase{"ta", "FilesZero", key::backupSummaryFiles, {0}, "கோப்புகள் இல்லை"},
        EdgeCase{"ta", "FilesOne", key::backupSummaryFiles, {1}, "1 கோப்பு"},
        EdgeCase{"ta", "FilesTwo", key::backupSummaryFiles, {2}, "2 கோப்புகள்"},
        EdgeCase{"ta", "FilesLarge", key::backupSummaryFiles, {1000000}, "1000000 கோப்புகள்"},
        EdgeCase{"ta", "ItemsZeroTakesOther", key::backupSummaryItems, {0}, "0 உருப்படிகள்"},
        EdgeCase{"ta", "OneSpelledOut", key::filesCaptureDiscardTitle, {1}, "ஒரு புகைப்படத்தை நீக்கவா?"},
        EdgeCase{"ta",
                 "SpelledOneArmNotForZero",
                 key::filesCaptureDiscardTitle,
                 {0},
                 "0 புகைப்படங்களை நிராகரிக்கவா?"},
        EdgeCase{"ta", "MinutesAgoLatinM", key::minutesAgo, {5}, "5m முன்பு"},
        EdgeCase{"ta",
                 "ReceivedOneItem",
                 key::syncCompleteReceivedOnly,
                 {1},
                 "ஒத்திசைவு நிறைவடைந்தது: 1 item பெறப்பட்டது"},
        EdgeCase{"ta",
                 "ReceivedItems",
                 key::syncCompleteReceivedOnly,
                 {12},
                 "ஒத்திசைவு நிறைவடைந்தது: 12 items பெறப்பட்டது"},
        EdgeCase{
            "ta", "SentItems", key::syncCompleteSentOnly, {2}, "ஒத்திசைவு நிறைவடைந்தது: 2 items அனுப்பப்பட்டது"},
        EdgeCase{"ta",
                 "ItemsProgressTotalFirst",
                 key::importingItemsProgress,
                 {"3", "10"},
                 "உருப்படிகளை இறக்குமதி செய்தல் (10 இன் 3)"},
        EdgeCase{"ta",
                 "FilesProgressKeepsOrder",
                 key::importingFilesProgress,
                 {"3", "10"},
                 "கோப்புகளை இணைத்தல் (3 அல்லது 10)"},
        EdgeCase{"ta", "StepTotalFirst", key::quickSetupStepOf, {2, 4}, "4 இன் படி 2"},
        EdgeCase{"ta",
                 "SkipRowsZero",
                 key::csvSkipRowsHelper,
                 {0},
                 "எந்த வரிசையும் தவிர்க்கப்படவில்லை, எனவே ஒவ்வொரு வரிசையும் இறக்குமதி செய்யப்படுகிறது."},
        EdgeCase{"ta",
                 "SkipRowsCompact",
                 key::csvSkipRowsHelper,
                 {1200},
                 "முதல் {compact} வரிசைகள் இறக்குமதி செய்யப்படவில்லை."},
        EdgeCase{
            "ta", "FileSummaryCompact", key::csvFileSummary, {"a.csv", 1200}, "a.csv · {compact} வரிசைகள்"},
        EdgeCase{"ta",
                 "LinkAtTheMarker",
                 key::verificationLinkSent,
                 {QChar(u'\0')},
                 "{nul} க்கு சரிபார்ப்பு இணைப்பை அனுப்பியுள்ளோம். உங்கள் கணக்கைச் சரிபார்க்க இணைப்பைக் கிளிக் செய்யவும்."},
        EdgeCase{"ta", "EnvironmentProd", key::environmentLabel, {"prod"}, "சூழல்: prod"},
        EdgeCase{"ta", "EnvironmentInserted", key::environmentLabel, {"staging"}, "சூழல்: staging"},
        EdgeCase{"ta",
                 "ProductNameSuffix",
                 key::kdbxUnsupported,
                 {"AES-KDF"},
                 "இந்தத் தரவுத்தளம், Quorvan-ஆல் இன்னும் படிக்க முடியாத ஒரு அம்சத்தைப் பயன்படுத்துகிறது: AES-KDF"},
        EdgeCase{"ta", "RequiredClosesWithStop", key::passwordRequired, {}, "கடவுச்சொல் தேவை."}),
    caseName);

// Telugu: suffixes joined to the count, a five-hyphen placeholder, twin texts of two messages.
INSTANTIATE_TEST_SUITE_P(
    Telugu, TamilTeluguUrdu,
    testing::Values(
        EdgeCase{"te", "FilesZero", key::backupSummaryFiles, {0}, "ఫైళ్లు లేవు"},
        EdgeCase{"te", "FilesOne", key::backupSummaryFiles, {1}, "1 ఫైల్"},
        EdgeCase{"te", "FilesTwo", key::backupSummaryFiles, {2}, "2 ఫైళ్లు"},
        EdgeCase{"te", "FilesLarge", key::backupSummaryFiles, {987654}, "987654 ఫైళ్లు"},
        EdgeCase{"te",
                 "OneSpelledOut",
                 key::rateLimitedSeconds,
                 {1},
                 "చాలా సార్లు ప్రయత్నించారు. ఒక సెకను తర్వాత మళ్ళీ ప్రయత్నించండి."},
        EdgeCase{"te",
                 "SecondsZeroTakesOther",
                 key::rateLimitedSeconds,
                 {0},
                 "చాలా ఎక్కువ ప్రయత్నాలు జరిగాయి. 0 సెకన్ల తర్వాత మళ్ళీ ప్రయత్నించండి."},
        EdgeCase{"te", "MinutesAgoLatinM", key::minutesAgo, {5}, "5m క్రితం"},
        EdgeCase{"te", "HoursAgoJoined", key::hoursAgo, {3}, "3గం క్రితం"},
        EdgeCase{"te", "PurgedAsDeleted", key::purgedItems, {4}, "4 అంశాలు తొలగించబడ్డాయి"},
        EdgeCase{"te", "DeletedAsPurged", key::itemsDeleted, {4}, "4 అంశాలు తొలగించబడ్డాయి"},
        EdgeCase{"te", "RecoveryAsRestore", key::recoveryFailedError, {"x"}, "పునరుద్ధరణ విఫలమైంది: x"},
        EdgeCase{"te", "RestoreAsRecovery", key::backupRestoreFailed, {"x"}, "పునరుద్ధరణ విఫలమైంది: x"},
        EdgeCase{"te",
                 "ReceivedOneItem",
                 key::syncCompleteReceivedOnly,
                 {1},
                 "సమకాలీకరణ పూర్తయింది: 1 item స్వీకరించబడింది"},
        EdgeCase{"te", "SentItems", key::syncCompleteSentOnly, {9}, "సమకాలీకరణ పూర్తయింది: 9 items పంపబడింది"},
        EdgeCase{"te",
                 "FilesProgressTotalFirst",
                 key::importingFilesProgress,
                 {"3", "10"},
                 "ఫైళ్లను జతచేయడం (10 యొక్క 3)"},
        EdgeCase{"te", "PlaceholderFiveHyphens", key::pairingCodePlaceholder, {}, "-----"},
        EdgeCase{"te", "ColumnInEnglish", key::csvColumnLabel, {7}, "Column 7"},
        EdgeCase{"te", "TwoWeeksAsWord", key::reminderPeriod2Weeks, {}, "రెండు వారాల ముందు"},
        EdgeCase{
            "te", "SkipRowsCompact", key::csvSkipRowsHelper, {1200}, "మొదటి {compact} వరుసలు దిగుమతి చేయబడవు."},
        EdgeCase{
            "te", "FileSummaryCompact", key::csvFileSummary, {"a.csv", 1200}, "a.csv · {compact} వరుసలు"},
        EdgeCase{"te",
                 "LinkAtTheMarker",
                 key::verificationLinkSent,
                 {QChar(u'\0')},
                 "మేము {nul}కి ధృవీకరణ లింక్ను పంపాము. దయచేసి మీ ఖాతాను ధృవీకరించడానికి లింక్ను క్లిక్ చేయండి."},
        EdgeCase{"te", "EnvironmentProd", key::environmentLabel, {"prod"}, "పర్యావరణం: prod"},
        EdgeCase{"te", "EnvironmentInserted", key::environmentLabel, {"beta"}, "పర్యావరణం: beta"},
        EdgeCase{"te", "NoStopWhereQuoted", key::backupNeedsNewerApp, {}, "Quorvan యొక్క కొత్త వెర్షన్ అవసరం"}),
    caseName);

// Urdu: the Urdu full stop, English "of" and "item(s)" kept where quoted, the device name unquoted.
INSTANTIATE_TEST_SUITE_P(
    Urdu, TamilTeluguUrdu,
    testing::Values(
        EdgeCase{"ur", "FilesZero", key::backupSummaryFiles, {0}, "کوئی فائل نہیں"},
        EdgeCase{"ur", "FilesOne", key::backupSummaryFiles, {1}, "1 فائل"},
        EdgeCase{"ur", "FilesTwoEndWithStop", key::backupSummaryFiles, {2}, "2 فائلیں۔"},
        EdgeCase{"ur", "FilesLarge", key::backupSummaryFiles, {250000}, "250000 فائلیں۔"},
        EdgeCase{"ur", "IncludedZero", key::importFilesIncluded, {0}, "کوئی فائل منسلک نہیں کی جائے گی۔"},
        EdgeCase{"ur",
                 "ItemsProgressEnglishOf",
                 key::importingItemsProgress,
                 {"3", "10"},
                 "اشیاء درآمد کرنا (3 of 10)"},
        EdgeCase{"ur",
                 "DeviceNameUnquoted",
                 key::removeDeviceChoice,
                 {"Pixel"},
                 "آپ Pixel کو کیسے ہٹانا چاہتے ہیں؟"},
        EdgeCase{"ur",
                 "ReceivedOneItem",
                 key::syncCompleteReceivedOnly,
                 {1},
                 "مطابقت پذیری مکمل: 1 item موصول ہوا۔"},
        EdgeCase{"ur", "SentItems", key::syncCompleteSentOnly, {6}, "مطابقت پذیری مکمل: 6 items بھیجی گئی۔"},
        EdgeCase{"ur", "PreviewKeepsOrder", key::filesPreviewPosition, {3, 10}, "3 از 10"},
        EdgeCase{"ur", "StepTotalFirst", key::quickSetupStepOf, {2, 4}, "4 کا مرحلہ 2"},
        EdgeCase{"ur",
                 "SkipRowsCompact",
                 key::csvSkipRowsHelper,
                 {1200},
                 "پہلی {compact} قطاریں درآمد نہیں کی جاتی ہیں۔"},
        EdgeCase{
            "ur", "FileSummaryCompact", key::csvFileSummary, {"a.csv", 1200}, "a.csv · {compact} قطاریں۔"},
        EdgeCase{"ur",
                 "LinkAtTheMarker",
                 key::verificationLinkSent,
                 {QChar(u'\0')},
                 "ہم نے ایک تصدیقی لنک {nul} کو بھیج دیا ہے۔ اپنے اکاؤنٹ کی تصدیق کے لیے براہ کرم لنک پر کلک "
                 "کریں۔"},
        EdgeCase{"ur", "EnvironmentProd", key::environmentLabel, {"prod"}, "ماحولیات: prod"},
        EdgeCase{"ur", "EnvironmentInserted", key::environmentLabel, {"dev"}, "ماحولیات: dev"},
        EdgeCase{"ur", "QuestionMark", key::backupDeleteConfirmTitle, {}, "بیک اپ حذف کریں؟"},
        EdgeCase{"ur",
                 "KeywordsSplitAtAsciiComma",
                 key::typePinKeywords,
                 {},
                 "pin, pin کوڈ, پاس کوڈ, کوڈ, لاک کوڈ, دروازے کا کوڈ, تجوری کا کوڈ, atm pin, عددی"}),
    caseName);

// Requires the catalogue to hold plain text and leave the reading order to the right-to-left
// layout, although many Urdu messages mix in Latin words and numbers.
TEST(UrduTexts, HoldNoDirectionalControlCharacter)
{
    const AppLocalizations ur = AppLocalizations::forLanguage(QStringLiteral("ur"));
    // If Urdu were not marked as right-to-left, texts without control characters would prove
    // little, so the test ends here in that case.
    ASSERT_TRUE(ur.isRightToLeft());
    const l10n::KeyTable& table = l10n::KeyTable::instance();
    for (int i = 0; i < table.size(); ++i) {
        // The inserted values are plain ASCII, so a format character found in the result comes
        // from the catalogue or from the formatting, not from the arguments.
        const QString text = ur.format(table.at(i).name, 2, "x", "y");
        // Other_Format takes in the direction marks U+200E and U+200F and the embedding and
        // isolate controls, but also the joiners U+200C and U+200D. An Urdu text therefore may not
        // use a joiner either, unlike the Nepali and Odia texts, where joiners are expected. Going
        // by UTF-16 unit is no problem for characters beyond U+FFFF, since surrogates have a
        // category of their own.
        for (const QChar c : text)
            EXPECT_NE(c.category(), QChar::Other_Format)
                << table.at(i).name << " U+" << std::hex << static_cast<unsigned>(c.unicode());
    }
}

// Nastaliq leads the Urdu font so rows are measured by it; Latin-led fonts need no extra room.
TEST(UrduFont, NastaliqLeadsAndOnlyItAsksForRoom)
{
    // Comes first because the measurements below need the bundled families. With a family that is
    // not registered, Qt would quietly substitute another font and the overflow would be that of
    // the substitute.
    registerBundledFonts();
    // Changes state that outlives this test, which is why the last line changes it again. The
    // checks in between are EXPECT and not ASSERT, so a failed one does not leave the function
    // early and skip that line.
    useCatalogue(QStringLiteral("ur"));
    TextStyle base;
    // A fixed size for both fonts, so the two overflow results are measured under the same
    // conditions.
    base.size = 16.0;
    // The font is asked for by its name with spaces, and the style answers with the registered
    // family, which has none.
    const TextStyle urdu = appFontStyle(QStringLiteral("Noto Nastaliq Urdu"), base);
    EXPECT_EQ(*urdu.family, QStringLiteral("NotoNastaliqUrdu"));
    // Latin comes directly after Nastaliq, so words such as "pin" or "item" inside an Urdu text
    // are drawn by the Latin font.
    EXPECT_EQ(urdu.fallbacks.first(), QStringLiteral("NotoSansLatin"));
    // Nastaliq sets letters on a slope and reaches far above and below the line, so a style led by
    // it has to report extra room. Only the sign is checked, as the amount depends on the font
    // file.
    EXPECT_GT(glyphOverflow(urdu.toFont()), 0);
    // Measured while Urdu is still the current catalogue. The zero thus shows that the room is
    // asked for by the leading font and not by the language in use.
    EXPECT_EQ(glyphOverflow(appFontStyle(QStringLiteral("Noto Sans Tamil"), base).toFont()), 0);
    // Leaves English as the current catalogue for tests that run later in the same process.
    useCatalogue(QStringLiteral("en"));
}

// Guards the rule behind cases such as ItemsZeroTakesOther, where Tamil has no separate text for 0
// and must give "0 உருப்படிகள்" from the other arm. It is also where these languages part from
// Punjabi, which counts 0 as one.
TEST(TamilTeluguUrduPlurals, OneIsTheOnlyCountOfCategoryOne)
{
    for (const char* code : {"ta", "te", "ur"}) {
        const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(code));
        EXPECT_EQ(l.pluralCategory(1), QStringLiteral("one")) << code;
        // Chosen to catch a rule borrowed from another language: 0 is in category one in Hindi and
        // Punjabi, and 21 and 101 are in Russian, which goes by the last digits. 11 also ends in
        // 1, and 1000000 stands for large counts.
        for (const qint64 n : {0, 2, 11, 21, 101, 1000000})
            EXPECT_EQ(l.pluralCategory(n), QStringLiteral("other")) << code << " " << n;
    }
}

} // namespace
