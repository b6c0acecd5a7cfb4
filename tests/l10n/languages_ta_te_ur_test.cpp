/*
 * Compares finished messages of the Tamil and Telugu catalogues with their exact text, and checks
 * the plural categories of these two languages and of Urdu. Each table row names a language, a
 * message, its arguments and the expected text, and one test body handles the rows of both tables.
 * The rows aim at the places where a translation can go wrong without notice: a separate text for
 * zero, a "one" written as a word, arguments in another order than in the call, and counts in
 * compact form.
 */
#include <gtest/gtest.h>

#include "l10n/app_localizations.h"
#include "l10n/qstring_printer.h"

#include <vector>

using namespace quorvan;
namespace key = quorvan::l10n::key;

namespace {

// A message of Tamil, Telugu or Urdu, its arguments and the exact text it gives. In the text
// "{compact}" stands for the language's compact form of the count 1200 and "{nul}" for U+0000.
struct EdgeCase {
    // Used three times: to load the catalogue, to check the locale it reports, and as the first
    // part of the test's name.
    const char* language;
    // Ends up in the test's name, so it may hold only ASCII letters, digits and underscores and
    // must be unique within its table.
    const char* label;
    std::string_view key;
    // Given in the order the message expects, whatever order the sentence shows them in: Tamil
    // importingItemsProgress takes "3" and "10" and puts the 10 first. Counts that choose a plural
    // arm are passed as numbers, while the progress messages get theirs as ready text.
    std::vector<L10nArg> args;
    const char* text;
};

class TamilTeluguUrdu : public testing::TestWithParam<EdgeCase> {};

TEST_P(TamilTeluguUrdu, GivesTheTextOfTheLanguage)
{
    const EdgeCase& c = GetParam();
    const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(c.language));
    // Ends the row here when the code doesn't lead to its own catalogue, so that a mismatch
    // further down points at the message and not at a wrong language.
    ASSERT_EQ(l.localeName(), QString::fromLatin1(c.language));
    const QString expected = QString::fromUtf8(c.text)
                                 .replace(QStringLiteral("{compact}"), l.compactNumber(1200))
                                 .replace(QStringLiteral("{nul}"), QChar(u'\0'));
    // The argument may itself be U+0000, as in the rows for verificationLinkSent; it has to appear
    // in the sentence like any other value.
    EXPECT_EQ(l.formatArgs(c.key, c.args), expected);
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
    [](const testing::TestParamInfo<EdgeCase>& info) {
        // Gives names such as ta_FilesZero. GoogleTest stops the program when two rows of one
        // table get the same name.
        return std::string(info.param.language) + "_" + info.param.label;
    });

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
    [](const testing::TestParamInfo<EdgeCase>& info) {
        // A label may repeat one of the Tamil table, as FilesZero does: the language code and the
        // name of the table, which GoogleTest puts in front, keep the two tests apart.
        return std::string(info.param.language) + "_" + info.param.label;
    });

// Covers the category alone, without any message. Since 0 falls under "other" here, a text such as
// the one for zero files can't be chosen by category: it needs an arm for the exact number, and a
// message without such an arm shows "0" with the plural form.
TEST(TamilTeluguUrduPlurals, OneIsTheOnlyCountOfCategoryOne)
{
    for (const char* code : {"ta", "te", "ur"}) {
        const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(code));
        EXPECT_EQ(l.pluralCategory(1), QStringLiteral("one")) << code;
        // These counts are "one" or a further category in some other languages: French puts 0
        // under "one", and Russian does so with 21 and 101. A rule borrowed from such a language
        // would fail here. The streamed code and count tell which pair it was.
        for (const qint64 n : {0, 2, 11, 21, 101, 1000000})
            EXPECT_EQ(l.pluralCategory(n), QStringLiteral("other")) << code << " " << n;
    }
}

} // namespace
