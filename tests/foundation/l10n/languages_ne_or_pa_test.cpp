/*
 * Holds Nepali, Odia and Punjabi messages to exact texts, then holds six languages, Tamil, Telugu
 * and Urdu among them, to rules they share. The exact cases run through AppLocalizations, so they
 * cover choosing the plural arm, placing the arguments and writing the numbers together. Where a
 * test needs the tokens or the parser's list of problems, which a finished text no longer shows,
 * it parses the language file itself with parseFile. The tests over whole catalogues walk KeyTable
 * by index and look at one key after another. Language files and fonts are read from Qt resource
 * paths, so those resources have to be linked into the test program.
 */
#include <gtest/gtest.h>

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/catalogue_data.h"
#include "foundation/l10n/qstring_printer.h"

#include <QFile>
#include <QRawFont>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

using namespace quorvan;
namespace key = quorvan::l10n::key;

namespace {

const std::vector<const char*> kCodes{"ne", "or", "pa"};

// One message of one language with its arguments and the text it must give.
struct TextCase {
    // Becomes part of the test's name through caseName. GoogleTest accepts only ASCII letters,
    // digits and underscores there and wants each name once per instantiation, so two cases of one
    // language need different names.
    const char* name;
    // Both the language asked for and the locale name expected back, so it is the bare code, such
    // as "ne", with no country.
    const char* code;
    // A view owns no characters, so it has to point at text that lives as long as the stored test
    // parameters.
    std::string_view key;
    // Follows the message's parameters, not the word order of the translation: {3, 10} for
    // filesPreviewPosition gives "10 मध्ये 3" in Nepali. It stays empty for a message that takes
    // nothing.
    std::vector<L10nArg> args;
    const char* expected; // UTF-8; "{compact}" stands for the language's compact form of 1200
};

// Takes the compact number from the language under test instead of spelling it out, so a case with
// 1200 checks where the number lands and which words surround it, not how the locale shortens it.
// A text without "{compact}" comes back unchanged.
QString expectedText(const TextCase& c)
{
    QString text = QString::fromUtf8(c.expected);
    return text.replace(QStringLiteral("{compact}"),
                        AppLocalizations::forLanguage(QString::fromLatin1(c.code)).compactNumber(1200));
}

// Reads the language file straight from the resources, past AppLocalizations, for tests that look
// at tokens, problems or missing keys. The checks here are EXPECT because GoogleTest's ASSERT
// macros return without a value and so cannot be used in a function that returns one. If the file
// does not open, readAll gives no bytes and the JSON parser throws on the empty input, so the
// calling test still fails.
std::shared_ptr<const l10n::LanguageTexts> parseFile(const QString& code)
{
    QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << code.toStdString();
    const QByteArray bytes = file.readAll();
    return l10n::LanguageTexts::parse(
        nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size()),
        l10n::KeyTable::instance());
}

// Shares its name with l10n::LanguageTexts, the parsed catalogue. The two stay apart because only
// quorvan is opened by a using directive, so the catalogue type has to be written with its l10n::
// prefix in this file.
class LanguageTexts : public testing::TestWithParam<TextCase> {};

// One body serves the Nepali, Punjabi and Odia instantiations. A new text to pin down needs only
// another TextCase in the right list.
TEST_P(LanguageTexts, GivesTheTextOfTheLanguage)
{
    const TextCase& c = GetParam();
    const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(c.code));
    // Stops the case here if another language was handed back. Without this the comparison below
    // would report a wrong text when the real cause is the wrong catalogue.
    ASSERT_EQ(l.localeName(), QString::fromLatin1(c.code));
    EXPECT_EQ(l.formatArgs(c.key, c.args), expectedText(c));
}

// Puts the code in front of the case name, so the Nepali case FilesZeroArm runs as ne_FilesZeroArm
// and a filter such as *ne_* can pick it out.
std::string caseName(const testing::TestParamInfo<TextCase>& info)
{
    return std::string(info.param.code) + "_" + info.param.name;
}

// Nepali: Devanagari digits in fixed texts and arms, ASCII digits for counts put in.
INSTANTIATE_TEST_SUITE_P(
    Nepali, LanguageTexts,
    testing::Values(
        TextCase{"FilesZeroArm", "ne", key::backupSummaryFiles, {0}, "कुनै फाइल छैन"},
        TextCase{"FilesOneArm", "ne", key::backupSummaryFiles, {1}, "१ फाइल"},
        TextCase{"FilesTwo", "ne", key::backupSummaryFiles, {2}, "2 फाइलहरू"},
        TextCase{"FilesLarge", "ne", key::backupSummaryFiles, {1234567}, "1234567 फाइलहरू"},
        TextCase{"MinutesZeroTakesOther", "ne", key::clipboardClearAfterMinutes, {0}, "0 मिनेट पछि"},
        TextCase{"MinutesOne", "ne", key::clipboardClearAfterMinutes, {1}, "१ मिनेट पछि"},
        TextCase{
            "ReceivedOneItem", "ne", key::syncCompleteReceivedOnly, {1}, "सिङ्क पूरा भयो: 1 item प्राप्त भयो"},
        TextCase{
            "ReceivedItems", "ne", key::syncCompleteReceivedOnly, {7}, "सिङ्क पूरा भयो: 7 items प्राप्त भयो"},
        TextCase{"SentOneItem", "ne", key::syncCompleteSentOnly, {1}, "सिंक पूरा भयो: 1 item पठाइयो"},
        TextCase{"PreviewTotalFirst", "ne", key::filesPreviewPosition, {3, 10}, "10 मध्ये 3"},
        TextCase{"StepTotalFirst", "ne", key::quickSetupStepOf, {2, 4}, "4 को चरण 2"},
        TextCase{"SkipRowsZero",
                 "ne",
                 key::csvSkipRowsHelper,
                 {0},
                 "कुनै पङ्क्तिहरू छोडिएका छैनन्, त्यसैले प्रत्येक पङ्क्ति आयात गरिन्छ।"},
        TextCase{"SkipRowsOne", "ne", key::csvSkipRowsHelper, {1}, "पहिलो पङ्क्ति आयात गरिएको छैन।"},
        TextCase{"SkipRowsCompact",
                 "ne",
                 key::csvSkipRowsHelper,
                 {1200},
                 "पहिलो {compact} पङ्क्तिहरू आयात गरिएका छैनन्।"},
        TextCase{
            "FileSummaryCompact", "ne", key::csvFileSummary, {"a.csv", 1200}, "a.csv · {compact} पङ्क्तिहरू"},
        TextCase{"ShareWithZero", "ne", key::shareWithUsers, {0}, "शेयर गर्नुहोस्"},
        TextCase{"ShareWithOne", "ne", key::shareWithUsers, {1}, "1 सँग सेयर गर्नुहोस्"},
        TextCase{"EnvironmentIsInserted", "ne", key::environmentLabel, {"staging"}, "वातावरण: staging"},
        TextCase{"DandaClosesLabel", "ne", key::fieldRequired, {}, "यो क्षेत्र आवश्यक छ।"},
        TextCase{"ProductNameLatin", "ne", key::recoveryKitTitle, {"Quorvan"}, "Quorvan रिकभरी कुञ्जी"},
        TextCase{
            "EyelashRa", "ne", key::pairingRequestRejected, {}, "अर्को उपकरणले जोड्ने अनुरोध अस्वीकार गर्\u200dयो।"},
        TextCase{
            "TextInserted", "ne", key::copiedToClipboard, {"पासवर्ड"}, "पासवर्ड क्लिपबोर्डमा प्रतिलिपि गरियो"}),
    caseName);

// Punjabi: 0 is in category one, but a one arm that names the number 1 is for exactly 1.
INSTANTIATE_TEST_SUITE_P(
    Punjabi, LanguageTexts,
    testing::Values(
        TextCase{"MinutesOne", "pa", key::clipboardClearAfterMinutes, {1}, "1 ਮਿੰਟ ਬਾਅਦ"},
        TextCase{"MinutesZeroTakesOther", "pa", key::clipboardClearAfterMinutes, {0}, "0 ਮਿੰਟਾਂ ਬਾਅਦ"},
        TextCase{"MinutesTwo", "pa", key::clipboardClearAfterMinutes, {2}, "2 ਮਿੰਟਾਂ ਬਾਅਦ"},
        TextCase{"InDaysZeroTakesOther", "pa", key::inDays, {0}, "0 ਦਿਨਾਂ ਵਿੱਚ"},
        TextCase{"DeletedZeroTakesOne", "pa", key::filesDeletedCountSnack, {0}, "ਫ਼ਾਈਲ ਮਿਟਾਈ ਗਈ"},
        TextCase{"AddedZeroTakesOne", "pa", key::filesAddedCountSnack, {0}, "ਫਾਈਲ ਸ਼ਾਮਲ ਕੀਤੀ ਗਈ"},
        TextCase{"FilesLabelZeroTakesOne", "pa", key::filesSummaryFilesLabel, {0}, "ਫਾਈਲ"},
        TextCase{"FilesLabelMany", "pa", key::filesSummaryFilesLabel, {5}, "ਫਾਈਲਾਂ"},
        TextCase{"FilesZeroArm", "pa", key::backupSummaryFiles, {0}, "ਕੋਈ ਫਾਈਲਾਂ ਨਹੀਂ"},
        TextCase{"FilesOneArm", "pa", key::backupSummaryFiles, {1}, "1 ਫਾਈਲ"},
        TextCase{"FilesLarge", "pa", key::backupSummaryFiles, {1000000}, "1000000 ਫਾਈਲਾਂ"},
        TextCase{"PeopleZeroArm", "pa", key::localSyncPersonCount, {0}, "ਕੋਈ ਲੋਕ ਨਹੀਂ"},
        TextCase{"ShareWithZero", "pa", key::shareWithUsers, {0}, "ਸਾਂਝਾ ਕਰੋ"},
        TextCase{"ShareWithOneTakesOther", "pa", key::shareWithUsers, {1}, "1 ਨਾਲ ਸਾਂਝਾ ਕਰੋ"},
        TextCase{"ReceivedZeroSaysItem",
                 "pa",
                 key::syncCompleteReceivedOnly,
                 {0},
                 "ਸਿੰਕ ਪੂਰਾ ਹੋਇਆ: 0 item ਪ੍ਰਾਪਤ ਹੋਇਆ"},
        TextCase{"SentItems", "pa", key::syncCompleteSentOnly, {4}, "ਸਿੰਕ ਪੂਰਾ ਹੋਇਆ: 4 items ਭੇਜਿਆ ਗਿਆ"},
        TextCase{"PreviewTotalFirst", "pa", key::filesPreviewPosition, {3, 10}, "10 ਵਿੱਚੋਂ 3"},
        TextCase{"BiometricBodyKeepsOrder",
                 "pa",
                 key::quickSetupBiometricBody,
                 {"Quorvan", "Touch ID"},
                 "ਹਰ ਵਾਰ ਆਪਣਾ ਮਾਸਟਰ ਪਾਸਵਰਡ ਟਾਈਪ ਕਰਨ ਦੀ ਬਜਾਏ Quorvan ਨੂੰ Touch ID ਨਾਲ ਖੋਲ੍ਹੋ। ਤੁਹਾਡਾ ਮਾਸਟਰ ਪਾਸਵਰਡ "
                 "ਹਮੇਸ਼ਾ ਕੰਮ ਕਰਦਾ ਹੈ।"},
        TextCase{"LoginMarkerOpensSecondSentence",
                 "pa",
                 key::accountAlreadyExists,
                 {"___LOGIN___"},
                 "ਖਾਤਾ ਪਹਿਲਾਂ ਹੀ ਮੌਜੂਦ ਹੈ। ___LOGIN___ ਵਰਤੀ ਗਈ ਈਮੇਲ ਦੇ ਨਾਲ।"},
        TextCase{"SkipRowsCompact",
                 "pa",
                 key::csvSkipRowsHelper,
                 {1200},
                 "ਪਹਿਲੀਆਂ {compact} ਕਤਾਰਾਂ ਆਯਾਤ ਨਹੀਂ ਕੀਤੀਆਂ ਜਾਂਦੀਆਂ।"},
        TextCase{"EnvironmentIsInserted", "pa", key::environmentLabel, {"staging"}, "ਵਾਤਾਵਰਣ: staging"}),
    caseName);

// A one arm holds the number 1 when one of its fixed pieces has the digit on its own.
bool oneArmNamesOne(const l10n::TokenList& tokens)
{
    // Only plurals at the top level of the message are looked at, and a message may hold several
    // tokens, so the search goes on until one matches. A message without a plural falls through to
    // false.
    for (const l10n::Token& token : tokens) {
        if (token.kind != l10n::Token::Kind::Plural)
            continue;
        for (const l10n::Token& piece : token.plural->arms[l10n::ArmOne]) {
            // Only literal pieces count: a one arm that inserts the count shows 0 correctly and
            // need not be kept for 1. The pattern wants no ASCII digit on either side, so "1 ਫਾਈਲ"
            // matches while "10" and "21" do not. Digits of other scripts are no match for \d
            // here, because the expression is built without the Unicode properties option.
            if (piece.kind == l10n::Token::Kind::Literal &&
                QRegularExpression(QStringLiteral("(^|\\D)1(\\D|$)")).match(piece.literal).hasMatch())
                return true;
        }
    }
    return false;
}

// Exactly these messages spell out 1 in their one arm and have no zero arm.
TEST(PunjabiPlurals, TheOneArmsThatNameOneAreTheListedOnes)
{
    // Compared as a whole set, so the test fails both when a listed message loses its 1 and when
    // an unlisted one gains it. A change to a Punjabi one arm may therefore need a change here.
    // The order of the names does not matter.
    const std::set<std::string> numbered{"backupReminderStale",        "backupSummaryItems",
                                         "clipboardClearAfterMinutes", "daysAgo",
                                         "eventAlertDaysBefore",       "filesAttachToTitle",
                                         "filesCaptureDiscardTitle",   "filesCaptureUse",
                                         "filesDeleteAllTitle",        "filesDeleteSomeFailed",
                                         "filesPendingAttach",         "filesSendSkippedMissing",
                                         "filesSkippedTooLarge",       "importSkippedFilesCount",
                                         "importUnrecognizedTypes",    "importedCount",
                                         "importedFilesCount",         "inDays",
                                         "kdbxSkippedAttachments",     "kdbxSkippedHistory",
                                         "kdbxSkippedRecycled",        "rateLimitedSeconds",
                                         "unlockThrottledSeconds"};
    // The finished text cannot show whether a 1 was written out or inserted, so the test works on
    // the parsed tokens.
    const auto texts = parseFile(QStringLiteral("pa"));
    const l10n::KeyTable& table = l10n::KeyTable::instance();
    std::set<std::string> found;
    // The same index names a key in the table and its message in the parsed texts, which is why
    // both are reached through i.
    for (int i = 0; i < table.size(); ++i) {
        const l10n::KeySpec& spec = table.at(i);
        // A message with a zero arm is left out because 0 has its own text there. So
        // backupSummaryFiles is not in the list although its one arm reads "1 ਫਾਈਲ". The cheap
        // checks on the key come first, and the message is only dereferenced once they hold.
        if (spec.pluralParam >= 0 && !spec.arms[l10n::ArmZero] && spec.arms[l10n::ArmOne] &&
            oneArmNamesOne(*texts->message(i)))
            found.insert(spec.name);
    }
    EXPECT_EQ(found, numbered);
}

// 0 is in Punjabi's category one; it keeps a plain one arm but not one that says "1".
TEST(PunjabiPlurals, ZeroLeavesAOneArmThatNamesOne)
{
    // Two invented messages that differ in one point: the first one arm says "1 A", the second
    // just "A". The letters show which arm was taken, A for one and B for other, without depending
    // on the real translations.
    const auto doc = nlohmann::json::parse(R"({"messages": {
        "clipboardClearAfterMinutes": [{"plural": "p1", "one": ["1 A"], "other": [{"param": "p1"}, " B"]}],
        "filesDeletedCountSnack": [{"plural": "p1", "one": ["A"], "other": [{"param": "p1"}, " B"]}]}})");
    const auto texts = l10n::LanguageTexts::parse(doc, l10n::KeyTable::instance());
    const AppLocalizations pa = AppLocalizations::withTexts(QStringLiteral("pa"), texts);
    // Confirms the premise of the test. If 0 were not in category one for Punjabi, the next line
    // would pass without the special rule for 0 having done anything.
    EXPECT_EQ(pa.pluralCategory(0), QStringLiteral("one"));
    // The category of 0 points to the one arm, but "1 A" would be a false statement about 0, so
    // the other arm is used: the inserted 0 followed by " B" gives "0 B".
    EXPECT_EQ(pa.format(key::clipboardClearAfterMinutes, 0), QStringLiteral("0 B"));
    EXPECT_EQ(pa.format(key::clipboardClearAfterMinutes, 1), QStringLiteral("1 A"));
    // "A" names no number, so 0 may keep the one arm its category gives it. The real Punjabi text
    // of this message behaves the same way in the case DeletedZeroTakesOne.
    EXPECT_EQ(pa.format(key::filesDeletedCountSnack, 0), QStringLiteral("A"));
    EXPECT_EQ(pa.format(key::filesDeletedCountSnack, 2), QStringLiteral("2 B"));
    // Hindi goes further: any one arm that does not insert the count is for exactly 1.
    const AppLocalizations hi = AppLocalizations::withTexts(QStringLiteral("hi"), texts);
    EXPECT_EQ(hi.format(key::clipboardClearAfterMinutes, 0), QStringLiteral("0 B"));
    // The texts are the very ones used for Punjabi above, where this call gave "A". Only the
    // language code differs, so the rule for 0 must come from the language and not from the parsed
    // document.
    EXPECT_EQ(hi.format(key::filesDeletedCountSnack, 0), QStringLiteral("0 B"));
}

// Odia: ASCII digits in arms, joiners kept, the contact named before the chosen items.
INSTANTIATE_TEST_SUITE_P(
    Odia, LanguageTexts,
    testing::Values(
        TextCase{"FilesZeroArm", "or", key::backupSummaryFiles, {0}, "କୌଣସି ଫାଇଲ୍ ନାହିଁ"},
        TextCase{"FilesOneArm", "or", key::backupSummaryFiles, {1}, "1 ଫାଇଲ୍"},
        TextCase{"FilesTwo", "or", key::backupSummaryFiles, {2}, "2 ଫାଇଲଗୁଡ଼ିକ"},
        TextCase{"MinutesZeroTakesOther", "or", key::clipboardClearAfterMinutes, {0}, "0 ମିନିଟ୍ ପରେ"},
        TextCase{"StopSharingOneContactFirst",
                 "or",
                 key::stopSharingItemsConfirm,
                 {1, "Asha"},
                 "Asha ସହିତ this item ସେୟାର କରିବା ବନ୍ଦ କରିବେ କି? ପରବର୍ତ୍ତୀ ସମୟରେ ଯେତେବେଳେ ତାଙ୍କ ଡିଭାଇସ୍ ଅନଲାଇନ୍ ହେବ "
                 "ସେତେବେଳେ ସେମାନଙ୍କୁ ସୂଚିତ କରାଯିବ।"},
        TextCase{"StopSharingManyContactFirst",
                 "or",
                 key::stopSharingItemsConfirm,
                 {3, "Asha"},
                 "Asha ସହିତ these 3 items ସେୟାର କରିବା ବନ୍ଦ କରିବେ କି? ପରବର୍ତ୍ତୀ ସମୟରେ ଯେତେବେଳେ ତାଙ୍କ ଡିଭାଇସ୍ ଅନଲାଇନ୍ ହେବ "
                 "ସେତେବେଳେ ସେମାନଙ୍କୁ ସୂଚିତ କରାଯିବ।"},
        TextCase{"ReceivedOneItem",
                 "or",
                 key::syncCompleteReceivedOnly,
                 {1},
                 "ସିଙ୍କ ସମ୍ପୂର୍ଣ୍ଣ ହୋଇଛି: 1 item ପ୍ରାପ୍ତ ହୋଇଛି"},
        TextCase{"SentItems", "or", key::syncCompleteSentOnly, {9}, "ସିଙ୍କ ସମ୍ପୂର୍ଣ୍ଣ ହୋଇଛି: 9 items ପଠାଗଲା"},
        TextCase{"PreviewTotalFirst", "or", key::filesPreviewPosition, {3, 10}, "10 ର 3"},
        TextCase{
            "SkipRowsCompact", "or", key::csvSkipRowsHelper, {1200}, "ପ୍ରଥମ {compact} ଧାଡିଗୁଡ଼ିକ ଆମଦାନୀ ହୋଇନାହିଁ।"},
        TextCase{"OdiaDigitsWhereWritten", "or", key::expiry7Days, {}, "୭ ଦିନ"},
        TextCase{"SpaceBeforeDanda", "or", key::emptyVaultWelcomeBackTitle, {}, "ସ୍ୱାଗତ ।"},
        TextCase{"JoinerEndsMenuBackup", "or", key::menuBackup, {}, "ବ୍ୟାକଅପ୍\u200c"},
        TextCase{"JoinerEndsYourEmail", "or", key::yourEmail, {}, "ଆପଣଙ୍କ ଇମେଲ୍\u200c"},
        TextCase{"EnvironmentIsInserted", "or", key::environmentLabel, {"staging"}, "ପରିବେଶ: staging"}),
    caseName);

// The lookup looks at the language only: country and script do not matter.
TEST(LanguageLookup, GivesTheLanguageForAnyCountryOrScript)
{
    // Each pair holds the locale asked for and the language expected. pa_Arab_PK is the telling
    // one: it asks for Punjabi in Arabic script, yet gets the same "pa" texts, which are in
    // Gurmukhi and so must be laid out from left to right.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"ne", "ne"},    {"ne_NP", "ne"}, {"ne_IN", "ne"},      {"or", "or"},
        {"or_IN", "or"}, {"pa", "pa"},    {"pa_Guru_IN", "pa"}, {"pa_Arab_PK", "pa"}};
    for (const auto& [name, code] : cases) {
        const AppLocalizations l = lookupAppLocalizations(QLocale(QString::fromLatin1(name)));
        EXPECT_EQ(l.localeName(), QString::fromLatin1(code)) << name;
        EXPECT_FALSE(l.isRightToLeft()) << name;
    }
}

// Every language: complete, well formed, and its fixed markers where the screens split.
class LanguageFile : public testing::TestWithParam<const char*> {};

// Checks two separate things: what the parser complained about, and which keys of the table the
// file does not have. The full lists go into the failure message, so one run shows everything that
// has to be put right in the file.
TEST_P(LanguageFile, HasEveryKeyWithoutProblems)
{
    const QString code = QString::fromLatin1(GetParam());
    const auto texts = parseFile(code);
    EXPECT_TRUE(texts->problems().isEmpty()) << texts->problems().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(texts->missingKeys(l10n::KeyTable::instance()).isEmpty())
        << texts->missingKeys(l10n::KeyTable::instance()).join(QLatin1String(", ")).toStdString();
}

// Texts that stay as in English: names, abbreviations and the product word.
bool mayEqualEnglish(const std::string& name)
{
    // Names are matched exactly. A message belongs here when its translation is meant to read just
    // like the English, and one entry excuses it in all six languages.
    static const std::set<std::string> same{
        "appTitle", "appVersionShort", "backupMadeWithVersion", "faceId", "touchId", "windowsHello",
        "labelUrl", "labelCvv", "labelImei", "labelSwift", "labelVin", "typePin", "otpCodes",
        "pairingCodePlaceholder", "filesPdfPagePosition", "sortAsc", "sortDesc",
        // Tamil keeps these keyword lists in English, Telugu its column label.
        "typeDatabaseCredentialKeywords", "typeServerCredentialKeywords", "csvColumnLabel"};
    // Finding "font" at position 0 is a test for a prefix, so any key whose name begins that way
    // is excused as well, including one added later.
    return same.count(name) > 0 || name.rfind("font", 0) == 0;
}

// Formats each message in both languages with the same arguments, so a difference can only come
// from the translation and the way it is put together. With 2 as the first argument, a plural on
// that argument takes its other arm.
TEST_P(LanguageFile, ShowsNoEnglishText)
{
    const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(GetParam()));
    const AppLocalizations en = AppLocalizations::english();
    const l10n::KeyTable& table = l10n::KeyTable::instance();
    for (int i = 0; i < table.size(); ++i) {
        const std::string& name = table.at(i).name;
        if (table.at(i).sameAs >= 0 || mayEqualEnglish(name))
            continue;
        EXPECT_NE(l.format(name, 2, "x", "y"), en.format(name, 2, "x", "y")) << name;
    }
}

// Screens cut these texts at the marker to put something else in its place, so a translation has
// to carry the marker exactly once. With none there would be nowhere to cut, and with two the text
// would fall into too many pieces.
TEST_P(LanguageFile, FixedTextsKeepTheirMarkersAndLinkTheEnvironment)
{
    const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(GetParam()));
    const QString link = l.format(key::verificationLinkSent, l10n::kEmailMarker);
    EXPECT_EQ(link.count(l10n::kEmailMarker), 1);
    EXPECT_EQ(l.format(key::verificationLinkSent, "a@b.c").count(QStringLiteral("a@b.c")), 1);
    EXPECT_EQ(l.format(key::accountAlreadyExists, l10n::kLoginMarker).count(l10n::kLoginMarker), 1);
    // The environment name has to come last, after a colon and a space, and unchanged: "beta"
    // gives "ਵਾਤਾਵਰਣ: beta" in Punjabi.
    EXPECT_TRUE(l.format(key::environmentLabel, "beta").endsWith(QStringLiteral(": beta")));
    EXPECT_TRUE(l.format(key::recoveryInstruction1, l10n::kProductName).contains(l10n::kProductName));
}

// Every character of every text has a glyph in the bundled fonts the language draws with.
struct FontSet {
    std::vector<QRawFont> fonts;
    // One font that has the character is enough, as text drawing falls back from font to font.
    // With no fonts in the set the answer is false. The parameter is a whole code point, so
    // characters beyond U+FFFF can be asked for too.
    bool covers(char32_t c) const
    {
        return std::any_of(fonts.begin(), fonts.end(),
                           [c](const QRawFont& f) { return f.supportsCharacter(c); });
    }
};

// Loads the font from its bytes, without registering it with the application. The size 16 is only
// there because QRawFont wants one and has no bearing on which characters are supported. A missing
// file gives empty data and an invalid font, so both checks report the path.
QRawFont fontFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QRawFont font(file.readAll(), 16);
    EXPECT_TRUE(font.isValid()) << path.toStdString();
    return font;
}

FontSet fontsFor(const QString& code)
{
    // Needs an entry for each code that LanguageFile is run with. For an unknown code value()
    // gives an empty string, and the path becomes ":/fonts/noto/-Regular.ttf", which fontFile then
    // reports as not opening.
    static const QHash<QString, QString> scripts{{"ne", "NotoSansDevanagari"}, {"or", "NotoSansOriya"},
                                                 {"pa", "NotoSansGurmukhi"},   {"ta", "NotoSansTamil"},
                                                 {"te", "NotoSansTelugu"},     {"ur", "NotoNastaliqUrdu"}};
    FontSet set;
    for (const char* weight : {"Regular", "Bold"}) {
        set.fonts.push_back(fontFile(
            QStringLiteral(":/fonts/noto/%1-%2.ttf").arg(scripts.value(code), QString::fromLatin1(weight))));
        // Noto Sans joins the script's own font because the translations also hold Latin letters,
        // such as the "item" in the Odia sync texts and the "x" and "y" put in by the test.
        set.fonts.push_back(
            fontFile(QStringLiteral(":/fonts/noto/NotoSans-%1.ttf").arg(QString::fromLatin1(weight))));
    }
    return set;
}

// Joiners shape but draw nothing; emoji come from the system's colour font as in every language.
bool needsNoGlyph(char32_t c)
{
    // The first test covers control characters such as line breaks. U+FE0F only selects the emoji
    // form of the character before it. Symbol_Other is wider than emoji: a sign such as © falls in
    // it too and is not looked up in the fonts.
    return c < 0x20 || c == 0x200C || c == 0x200D || c == 0xFE0F || QChar::category(c) == QChar::Symbol_Other;
}

TEST_P(LanguageFile, EveryCharacterHasAGlyph)
{
    const QString code = QString::fromLatin1(GetParam());
    const FontSet fonts = fontsFor(code);
    const AppLocalizations l = AppLocalizations::forLanguage(code);
    const l10n::KeyTable& table = l10n::KeyTable::instance();
    std::set<char32_t> missing;
    for (int i = 0; i < table.size(); ++i) {
        const QString text = l.format(table.at(i).name, 2, "x", "y");
        // Converts to whole code points first. In UTF-16 a character beyond U+FFFF is two
        // surrogates, and neither half would be found in a font.
        for (const char32_t c : text.toUcs4()) {
            if (!needsNoGlyph(c) && !fonts.covers(c)) {
                missing.insert(c);
                // Reports without stopping, so one run names each message with a gap. The set
                // keeps a character once, while this line is reached for each place it occurs.
                ADD_FAILURE() << table.at(i).name << ": U+" << std::hex << static_cast<unsigned>(c);
            }
        }
    }
    EXPECT_TRUE(missing.empty());
}

// Runs each LanguageFile test once per code. A further language needs its JSON file in the
// resources and an entry in the script table of fontsFor before its code is added here.
INSTANTIATE_TEST_SUITE_P(Languages, LanguageFile, testing::Values("ne", "or", "pa", "ta", "te", "ur"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
