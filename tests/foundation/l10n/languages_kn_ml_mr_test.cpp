/*
 * Checks the Kannada (kn), Malayalam (ml) and Marathi (mr) translations in two ways. One goes
 * through AppLocalizations, as a caller would, and compares finished strings, marker positions and
 * field labels. The other parses the JSON language files from the application's resources and
 * walks their messages, which allows rules over whole catalogues: nothing unexpectedly equal to
 * English, joiners in the right places, and glyphs for the characters used. languageFile supplies
 * the parsed file for those walks, and collectText flattens a message into plain text where
 * characters matter.
 */
#include <gtest/gtest.h>

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/qstring_printer.h"

#include <QFile>
#include <QRawFont>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace quorvan;
namespace key = quorvan::l10n::key;

namespace {

// One table row, filled by position. The unnamed namespace keeps it apart from the like-named type
// in the Bengali, Gujarati and Hindi tests, should both be linked into one program.
struct TextCase {
    const char* code;
    std::string_view key;
    // Empty braces stand for a text without parameters, as in the rows for the invitation text.
    std::vector<L10nArg> args;
    const char* expected;
};

// The suite name differs from the other table test's because GoogleTest requires tests of one
// suite to share the same fixture class.
class KnMlMrTextTest : public ::testing::TestWithParam<TextCase> {};

// Taking TestParamInfo lets this function be passed directly as the name generator. The index
// keeps names unique where a key appears several times for one language with different arguments.
std::string caseName(const ::testing::TestParamInfo<TextCase>& info)
{
    return std::string(info.param.code) + "_" + std::string(info.param.key) + "_" +
           std::to_string(info.index);
}

// Parses one language's resource file and returns a document that owns its data, so callers may
// keep it after the file and byte buffer are gone.
nlohmann::json languageFile(const char* code)
{
    QFile file(QStringLiteral(":/l10n/%1.json").arg(QString::fromLatin1(code)));
    // ASSERT can't be used here because it returns without a value. After a failed open, readAll
    // gives no bytes and the parser throws on the empty input, so the calling test fails rather
    // than continuing with an empty catalogue.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << code;
    const QByteArray bytes = file.readAll();
    // Passing begin and end pointers gives the parser the exact length, without relying on a
    // terminating zero.
    return nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
}

// Appends the literal text of a message to out, recursing through arrays and plural arms. The arms
// are joined one after another, so the result serves for examining characters and isn't a sentence
// a user would see. Objects without "plural" add nothing, which makes the literals on either side
// of them neighbours in out.
void collectText(const nlohmann::json& tokens, std::string& out)
{
    if (tokens.is_string()) {
        out += tokens.get<std::string>();
    } else if (tokens.is_array()) {
        for (const auto& t : tokens) {
            collectText(t, out);
        }
    } else if (tokens.is_object() && tokens.contains("plural")) {
        for (const char* arm : {"zero", "one", "other"}) {
            // Arms may be absent, and reading a missing key from a const JSON object isn't
            // allowed, so presence is tested first.
            if (tokens.contains(arm)) {
                collectText(tokens[arm], out);
            }
        }
    }
}

} // namespace

// Runs once per row, building the catalogue from the row's code and comparing the whole string.
TEST_P(KnMlMrTextTest, ComposesTheLanguagesText)
{
    const TextCase& c = GetParam();
    const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(c.code));
    // Two rows show what equality guards. Zero sent items reads "0 item" in Kannada but "0 items"
    // in Malayalam and Marathi, which reveals the plural category chosen. The argument "T{1}x" has
    // to come out with its braces intact, so inserted text must not be searched for placeholders
    // again.
    EXPECT_EQ(l.formatArgs(c.key, c.args), QString::fromUtf8(c.expected));
}

// Plural arms at 0, 1 and beyond (0 is category one in Kannada only), counts in ASCII digits also
// where the fixed texts use native ones, parameters in the language's order, compact numbers in
// the locale's digits and unit, texts inserted unchanged, and the joiners the texts carry.
INSTANTIATE_TEST_SUITE_P(
    Languages, KnMlMrTextTest,
    ::testing::Values(
        TextCase{"kn", key::localSyncDeviceCount, {0}, "ಯಾವುದೇ ಸಾಧನಗಳಿಲ್ಲ"},
        TextCase{"kn", key::localSyncDeviceCount, {1}, "1 ಸಾಧನ"},
        TextCase{"kn", key::localSyncDeviceCount, {2}, "2 ಸಾಧನಗಳು"},
        TextCase{"kn", key::localSyncDeviceCount, {1234567}, "1234567 ಸಾಧನಗಳು"},
        TextCase{"kn", key::localSyncDeviceCount, {-3}, "-3 ಸಾಧನಗಳು"},
        TextCase{"kn", key::clipboardClearAfterMinutes, {1}, "1 ನಿಮಿಷದ ನಂತರ"},
        TextCase{"kn", key::clipboardClearAfterMinutes, {12}, "12 ನಿಮಿಷಗಳ ನಂತರ"},
        TextCase{"kn", key::syncCompleteSentOnly, {1}, "ಸಿಂಕ್ ಪೂರ್ಣಗೊಂಡಿದೆ: 1 item ಕಳುಹಿಸಲಾಗಿದೆ"},
        TextCase{"kn", key::syncCompleteSentOnly, {5}, "ಸಿಂಕ್ ಪೂರ್ಣಗೊಂಡಿದೆ: 5 items ಕಳುಹಿಸಲಾಗಿದೆ"},
        TextCase{"kn", key::syncCompleteSentOnly, {0}, "ಸಿಂಕ್ ಪೂರ್ಣಗೊಂಡಿದೆ: 0 item ಕಳುಹಿಸಲಾಗಿದೆ"},
        TextCase{"kn", key::backupSummaryItems, {1}, "1 ಐಟಂ"},
        TextCase{"kn", key::backupSummaryItems, {12}, "12 ವಸ್ತುಗಳು"},
        TextCase{"kn", key::backupSummaryFiles, {0}, "ಯಾವುದೇ ಫೈಲ್ಗಳಿಲ್ಲ"},
        TextCase{"kn", key::backupSummaryFiles, {1}, "1 ಫೈಲ್"},
        TextCase{"kn", key::shareWithUsers, {1}, "1 ಜೊತೆ ಹಂಚಿಕೊಳ್ಳಿ"},
        TextCase{"kn", key::shareWithUsers, {0}, "ಹಂಚಿ"},
        TextCase{"kn", key::filesAddingProgress, {3, 10}, "10 ನ 3 ಅನ್ನು ಸೇರಿಸಲಾಗುತ್ತಿದೆ"},
        TextCase{"kn", key::quickSetupStepOf, {2, 5}, "ಹಂತ 2 ಆಫ್ 5"},
        TextCase{"kn", key::statusBarDevicesOnline, {2, 5}, "5 ನ 2 ಆನ್ಲೈನ್"},
        TextCase{"kn", key::copiedToClipboard, {"T{1}x"}, "T{1}x ಕ್ಲಿಪ್ಬೋರ್ಡ್ಗೆ ನಕಲಿಸಲಾಗಿದೆ"},
        TextCase{"kn", key::csvFileSummary, {"a.csv", 999}, "a.csv · 999 ಸಾಲುಗಳು"},
        TextCase{"kn", key::csvFileSummary, {"a.csv", 1500}, "a.csv · 1.5ಸಾ ಸಾಲುಗಳು"},
        TextCase{"kn", key::filesPdfPagePosition, {3, 12}, "3 / 12"},
        TextCase{"ml", key::localSyncDeviceCount, {0}, "ഉപകരണങ്ങളൊന്നുമില്ല"},
        TextCase{"ml", key::localSyncDeviceCount, {1}, "1 ഉപകരണം"},
        TextCase{"ml", key::localSyncDeviceCount, {2}, "2 ഉപകരണങ്ങൾ"},
        TextCase{"ml", key::localSyncDeviceCount, {1234567}, "1234567 ഉപകരണങ്ങൾ"},
        TextCase{"ml", key::localSyncDeviceCount, {-3}, "-3 ഉപകരണങ്ങൾ"},
        TextCase{"ml", key::clipboardClearAfterMinutes, {1}, "ഒരു മിനിറ്റിനുശേഷം"},
        TextCase{"ml", key::clipboardClearAfterMinutes, {12}, "12 മിനിറ്റുകൾക്ക് ശേഷം"},
        TextCase{"ml", key::clipboardClearAfterMinutes, {0}, "0 മിനിറ്റുകൾക്ക് ശേഷം"},
        TextCase{"ml", key::syncCompleteSentOnly, {1}, "സമന്വയം പൂർത്തിയായി: 1 item അയച്ചു"},
        TextCase{"ml", key::syncCompleteSentOnly, {5}, "സമന്വയം പൂർത്തിയായി: 5 items അയച്ചു"},
        TextCase{"ml", key::syncCompleteSentOnly, {0}, "സമന്വയം പൂർത്തിയായി: 0 items അയച്ചു"},
        TextCase{"ml", key::backupSummaryItems, {1}, "1 ഇനം"},
        TextCase{"ml", key::backupSummaryItems, {12}, "12 ഇനങ്ങൾ"},
        TextCase{"ml", key::backupSummaryItems, {0}, "0 ഇനങ്ങൾ"},
        TextCase{"ml", key::backupSummaryFiles, {0}, "ഫയലുകളൊന്നുമില്ല"},
        TextCase{"ml", key::backupSummaryFiles, {1}, "1 ഫയൽ"},
        TextCase{"ml", key::shareWithUsers, {1}, "1 മായി പങ്കിടുക"},
        TextCase{"ml", key::shareWithUsers, {0}, "പങ്കിടുക"},
        TextCase{"ml", key::filesAddingProgress, {3, 10}, "10 യുടെ 3 ചേർക്കുന്നു"},
        TextCase{"ml", key::quickSetupStepOf, {2, 5}, "ഘട്ടം 2 ന്റെ 5"},
        TextCase{"ml", key::statusBarDevicesOnline, {2, 5}, "5 യുടെ 2 ഓൺലൈനിൽ"},
        TextCase{"ml", key::copiedToClipboard, {"T{1}x"}, "T{1}x ക്ലിപ്പ്ബോർഡിലേക്ക് പകർത്തി"},
        TextCase{"ml", key::csvFileSummary, {"a.csv", 999}, "a.csv · 999 വരികൾ"},
        TextCase{"ml", key::csvFileSummary, {"a.csv", 1500}, "a.csv · 1.5K വരികൾ"},
        TextCase{"ml", key::filesPdfPagePosition, {3, 12}, "3 / 12"},
        TextCase{"mr", key::localSyncDeviceCount, {0}, "कोणतेही उपकरण नाही"},
        TextCase{"mr", key::localSyncDeviceCount, {1}, "१ डिव्हाइस"},
        TextCase{"mr", key::localSyncDeviceCount, {2}, "2 उपकरणे"},
        TextCase{"mr", key::localSyncDeviceCount, {1234567}, "1234567 उपकरणे"},
        TextCase{"mr", key::localSyncDeviceCount, {-3}, "-3 उपकरणे"},
        TextCase{"mr", key::clipboardClearAfterMinutes, {1}, "१ मिनिटानंतर"},
        TextCase{"mr", key::clipboardClearAfterMinutes, {12}, "12 मिनिटांनंतर"},
        TextCase{"mr", key::clipboardClearAfterMinutes, {0}, "0 मिनिटांनंतर"},
        TextCase{"mr", key::syncCompleteSentOnly, {1}, "सिंक पूर्ण झाले: 1 item पाठवले"},
        TextCase{"mr", key::syncCompleteSentOnly, {5}, "सिंक पूर्ण झाले: 5 items पाठवले"},
        TextCase{"mr", key::syncCompleteSentOnly, {0}, "सिंक पूर्ण झाले: 0 items पाठवले"},
        TextCase{"mr", key::backupSummaryItems, {1}, "१ वस्तू"},
        TextCase{"mr", key::backupSummaryItems, {12}, "12 आयटम"},
        TextCase{"mr", key::backupSummaryItems, {0}, "0 आयटम"},
        TextCase{"mr", key::backupSummaryFiles, {0}, "कोणत्याही फाईल्स नाहीत"},
        TextCase{"mr", key::backupSummaryFiles, {1}, "१ फाईल"},
        TextCase{"mr", key::shareWithUsers, {1}, "1 सह शेअर करा"},
        TextCase{"mr", key::shareWithUsers, {0}, "शेअर करा"},
        TextCase{"mr", key::filesAddingProgress, {3, 10}, "10 चे 3 जोडणे"},
        TextCase{"mr", key::quickSetupStepOf, {2, 5}, "5 चा 2 टप्पा"},
        TextCase{"mr", key::statusBarDevicesOnline, {2, 5}, "5 चे 2 ऑनलाइन"},
        TextCase{"mr", key::copiedToClipboard, {"T{1}x"}, "T{1}x क्लिपबोर्डवर कॉपी केले"},
        TextCase{"mr", key::csvFileSummary, {"a.csv", 999}, "a.csv · ९९९ ओळी"},
        TextCase{"mr", key::csvFileSummary, {"a.csv", 1500}, "a.csv · १.५\u00A0ह ओळी"},
        TextCase{"mr", key::filesPdfPagePosition, {3, 12}, "3 / 12"},
        TextCase{"kn",
                 key::filesSkippedTooLarge,
                 {1, "10 MB"},
                 "1 ಫೈಲ್ ಅನ್ನು ಬಿಟ್ಟುಬಿಡಲಾಗಿದೆ. ಫೈಲ್ಗಳು 10 MB ಗಿಂತ ಚಿಕ್ಕದಾಗಿರಬೇಕು."},
        TextCase{"kn",
                 key::stopSharingItemsConfirm,
                 {1, "Ann"},
                 "this item ಅನ್ನು Ann ಜೊತೆಗೆ ಹಂಚಿಕೊಳ್ಳುವುದನ್ನು ನಿಲ್ಲಿಸುವುದೇ? ಅವರ ಸಾಧನವು ಮುಂದೆ ಆನ್ಲೈನ್ಗೆ ಬಂದಾಗ ಅವರಿಗೆ "
                 "ಸೂಚಿಸಲಾಗುತ್ತದೆ."},
        TextCase{"kn",
                 key::filesSkippedTooLarge,
                 {2, "10 MB"},
                 "2 ಫೈಲ್ಗಳನ್ನು ಬಿಟ್ಟುಬಿಡಲಾಗಿದೆ. ಫೈಲ್ಗಳು 10 MB ಗಿಂತ ಚಿಕ್ಕದಾಗಿರಬೇಕು."},
        TextCase{"kn",
                 key::stopSharingItemsConfirm,
                 {2, "Ann"},
                 "these 2 items ಅನ್ನು Ann ಜೊತೆಗೆ ಹಂಚಿಕೊಳ್ಳುವುದನ್ನು ನಿಲ್ಲಿಸುವುದೇ? ಅವರ ಸಾಧನವು ಮುಂದೆ ಆನ್ಲೈನ್ಗೆ ಬಂದಾಗ ಅವರಿಗೆ "
                 "ಸೂಚಿಸಲಾಗುತ್ತದೆ."},
        TextCase{"kn", key::unlinkedItem, {"Bank"}, "\"Bank\" ಲಿಂಕ್ ರದ್ದುಮಾಡಲಾಗಿದೆ"},
        TextCase{"kn",
                 key::quickSetupBiometricBody,
                 {"Quorvan", "Touch ID"},
                 "ಪ್ರತಿ ಬಾರಿ ನಿಮ್ಮ ಮಾಸ್ಟರ್ ಪಾಸ್ವರ್ಡ್ ಅನ್ನು ಟೈಪ್ ಮಾಡುವ ಬದಲು Touch ID ನೊಂದಿಗೆ Quorvan ತೆರೆಯಿರಿ. ನಿಮ್ಮ ಮಾಸ್ಟರ್ ಪಾಸ್ವರ್ಡ್ "
                 "ಯಾವಾಗಲೂ ಸಹ ಕಾರ್ಯನಿರ್ವಹಿಸುತ್ತದೆ."},
        TextCase{"ml",
                 key::filesSkippedTooLarge,
                 {1, "10 MB"},
                 "1 ഫയൽ ഒഴിവാക്കി. ഫയലുകൾ 10 MB നേക്കാൾ ചെറുതായിരിക്കണം."},
        TextCase{"ml",
                 key::stopSharingItemsConfirm,
                 {1, "Ann"},
                 "this item എന്നത് Ann എന്നയാളുമായി പങ്കിടുന്നത് നിർത്തണോ? അടുത്ത തവണ അവരുടെ ഉപകരണം ഓൺലൈനാകുമ്പോൾ അവരെ "
                 "അറിയിക്കും."},
        TextCase{"ml",
                 key::filesSkippedTooLarge,
                 {2, "10 MB"},
                 "2 ഫയലുകൾ ഒഴിവാക്കി. ഫയലുകൾ 10 MB നേക്കാൾ ചെറുതായിരിക്കണം."},
        TextCase{"ml",
                 key::stopSharingItemsConfirm,
                 {2, "Ann"},
                 "these 2 items എന്നത് Ann എന്നയാളുമായി പങ്കിടുന്നത് നിർത്തണോ? അടുത്ത തവണ അവരുടെ ഉപകരണം ഓൺലൈനാകുമ്പോൾ അവരെ "
                 "അറിയിക്കും."},
        TextCase{"ml", key::unlinkedItem, {"Bank"}, "\"Bank\" അൺലിങ്ക് ചെയ്തു"},
        TextCase{"ml",
                 key::quickSetupBiometricBody,
                 {"Quorvan", "Touch ID"},
                 "എല്ലാ തവണയും നിങ്ങളുടെ മാസ്റ്റർ പാസ്വേഡ് ടൈപ്പ് ചെയ്യുന്നതിന് പകരം Touch ID ഉപയോഗിച്ച് Quorvan തുറക്കുക. "
                 "നിങ്ങളുടെ മാസ്റ്റർ പാസ്വേഡും എപ്പോഴും പ്രവർത്തിക്കും."},
        TextCase{"mr",
                 key::filesSkippedTooLarge,
                 {1, "10 MB"},
                 "१ फाईल वगळण्यात आली. फाईल्स 10 MB पेक्षा लहान असल्या पाहिजेत."},
        TextCase{"mr",
                 key::stopSharingItemsConfirm,
                 {1, "Ann"},
                 "this item ला Ann सोबत शेअर करणे थांबवायचे का? त्यांचे डिव्हाइस पुढच्या वेळी ऑनलाइन आल्यावर त्यांना सूचित "
                 "केले जाईल."},
        TextCase{"mr",
                 key::filesSkippedTooLarge,
                 {2, "10 MB"},
                 "2 फाईल्स वगळण्यात आल्या. फाईल्स 10 MB पेक्षा लहान असल्या पाहिजेत."},
        TextCase{"mr",
                 key::stopSharingItemsConfirm,
                 {2, "Ann"},
                 "these 2 items ला Ann सोबत शेअर करणे थांबवायचे का? त्यांचे डिव्हाइस पुढच्या वेळी ऑनलाइन आल्यावर त्यांना "
                 "सूचित केले जाईल."},
        TextCase{"mr", key::unlinkedItem, {"Bank"}, "\"Bank\" अनलिंक केले"},
        TextCase{"mr",
                 key::quickSetupBiometricBody,
                 {"Quorvan", "Touch ID"},
                 "प्रत्येक वेळी तुमचा मास्टर पासवर्ड टाईप करण्याऐवजी Quorvan उघडण्यासाठी Touch ID वापरा. तुमचा मास्टर "
                 "पासवर्ड देखील नेहमीच काम करतो."},
        TextCase{"kn", key::inviteToQuorvan, {}, "Quorvan\u200Cಗೆ ಆಹ್ವಾನಿಸಿ"},
        TextCase{"kn", key::checkForUpdatesDescription, {}, "Quorvan\u200Cನ ಇತ್ತೀಚಿನ ಆವೃತ್ತಿಯನ್ನು ಪರಿಶೀಲಿಸಿ"},
        TextCase{"ml", key::inviteToQuorvan, {}, "Quorvanിലേക്ക് ക്ഷണിക്കുക"},
        TextCase{"mr", key::twoFaRequired, {}, "२FA आवश्यक आहे. कृपया तुमचे ऑथेंटिकेटर अ\u200Dॅप तपासा."},
        TextCase{"mr", key::inviteToQuorvan, {}, "Quorvanला आमंत्रित करा"}),
    caseName);

// Every key has a text of the language's own; the few that read as in English are names, numbers
// and abbreviations that every language writes alike.
TEST(KnMlMrTexts, NoTextIsLeftInEnglish)
{
    // Plain auto copies the messages out of the temporary document; a reference would dangle once
    // this statement ends.
    const auto english = languageFile("en")["messages"];
    // Keys whose entry must equal the English one, per language. The list works in both
    // directions: a listed key that gets its own translation fails as well, and has to be removed
    // here.
    const std::map<std::string, std::set<std::string>> alike{
        {"kn", {"appTitle", "appVersionShort", "backupMadeWithVersion", "filesPdfPagePosition", "labelUrl"}},
        {"ml", {"appTitle", "appVersionShort", "backupMadeWithVersion", "filesPdfPagePosition", "labelImei"}},
        {"mr",
         {"appTitle", "appVersionShort", "backupMadeWithVersion", "filesPdfPagePosition", "hoursAgo",
          "labelUrl", "minutesAgo", "pairingCodePlaceholder"}}};
    for (const auto& [code, same] : alike) {
        const auto messages = languageFile(code.c_str())["messages"];
        // Equal counts catch a language that lacks keys or has extra ones, which the loop below,
        // walking only this language's keys, would not report as such.
        EXPECT_EQ(messages.size(), english.size()) << code;
        for (auto it = messages.begin(); it != messages.end(); ++it) {
            // The JSON values are compared deeply, so a plural entry counts as English only if all
            // its arms and pieces match. For example, labelUrl is listed for Kannada and must
            // equal English, but it isn't listed for Malayalam and so must differ there.
            EXPECT_EQ(it.value() == english[it.key()], same.count(it.key()) == 1) << code << " " << it.key();
        }
        // Confirms that asking for the code yields a catalogue that reports the same code.
        EXPECT_EQ(AppLocalizations::forLanguage(QString::fromStdString(code)).localeName(),
                  QString::fromStdString(code));
    }
}

// The screen passes the e-mail marker and shows the address between the pieces; the marker stands
// where each language puts the address (first in Malayalam).
TEST(KnMlMrTexts, VerificationLinkHoldsTheMarkerOnce)
{
    // The text expected before the address. Malayalam's is empty because its sentence opens with
    // the marker.
    const std::vector<std::pair<const char*, const char*>> firstPieces{
        {"kn", "ನಾವು "}, {"ml", ""}, {"mr", "आम्ही "}};
    for (const auto& [code, first] : firstPieces) {
        const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(code));
        const QString text = l.format(key::verificationLinkSent, l10n::kEmailMarker);
        // Exactly one marker leaves two pieces for the address to stand between; none would mean
        // the translation dropped the parameter.
        EXPECT_EQ(text.count(l10n::kEmailMarker), 1) << code;
        // Section 0 is everything before the first marker, including the trailing space in Kannada
        // and Marathi. For a text that starts with the marker it is empty, which equals the empty
        // expected string.
        EXPECT_EQ(text.section(l10n::kEmailMarker, 0, 0), QString::fromUtf8(first)) << code;
    }
}

// Kannada joins case endings to the product name with a zero-width non-joiner; Marathi writes the
// short e after a with a zero-width joiner; Malayalam texts carry no joiner next to the name.
TEST(KnMlMrTexts, JoinersStandWhereTheLanguageWritesThem)
{
    // The zero-width joiner as UTF-8 bytes, since the texts below are searched as byte strings.
    const std::string zwj = "\u200D";
    for (const char* code : {"kn", "ml", "mr"}) {
        const auto messages = languageFile(code)["messages"];
        for (auto it = messages.begin(); it != messages.end(); ++it) {
            // Starts afresh for each message; otherwise the start of one message could appear to
            // follow a "Quorvan" that ends the one before.
            std::string text;
            collectText(it.value(), text);
            // Visits every occurrence of the name, as a message or its joined plural arms may hold
            // several.
            for (size_t at = text.find("Quorvan"); at != std::string::npos;
                 at = text.find("Quorvan", at + 1)) {
                // The name is 7 bytes long and a Kannada letter takes 3 in UTF-8. At the end of
                // the text substr returns fewer bytes without throwing, and the size test below
                // then rules out a letter.
                const std::string after = text.substr(at + 7, 3);
                // The Kannada block U+0C80 to U+0CFF is encoded as E0 B2 or E0 B3 plus one more
                // byte. The letter ಗ right after the name gives E0 B2 97 and fails, while the
                // non-joiner U+200C gives E2 80 8C and passes.
                const bool kannadaLetter =
                    after.size() == 3 && after[0] == '\xE0' && (after[1] == '\xB2' || after[1] == '\xB3');
                EXPECT_FALSE(kannadaLetter)
                    << code << " " << it.key() << ": an ending follows Quorvan without a joiner";
            }
            // Wrapping code in std::string compares characters; comparing the two pointers would
            // not.
            if (std::string(code) == "mr") {
                // The bare pair, letter a followed directly by the vowel sign, is forbidden. With
                // the joiner between them, as in the twoFaRequired row of the table, the pair
                // isn't found.
                EXPECT_EQ(text.find("\u0905\u0945"), std::string::npos) << it.key();
            } else {
                // Kannada and Malayalam may hold no zero-width joiner anywhere. The non-joiner
                // that Kannada needs after the name is a different character and isn't searched
                // for.
                EXPECT_EQ(text.find(zwj), std::string::npos) << code << " " << it.key();
            }
        }
    }
}

// Every character of these languages' texts is drawn by the bundled Noto fonts: the script's own
// font and Noto Sans for Latin letters, digits and punctuation.
TEST(KnMlMrTexts, BundledFontsDrawEveryCharacter)
{
    // Pairs each language with the base name of its script's font file; Marathi is written in
    // Devanagari.
    const std::vector<std::pair<const char*, const char*>> languages{
        {"kn", "NotoSansKannada"}, {"ml", "NotoSansMalayalam"}, {"mr", "NotoSansDevanagari"}};
    for (const auto& [code, family] : languages) {
        std::vector<QRawFont> fonts;
        for (const QString& name : {QStringLiteral("NotoSans"), QString::fromLatin1(family)}) {
            QFile f(QStringLiteral(":/fonts/noto/%1-Regular.ttf").arg(name));
            // ASSERT ends the whole test here, so later languages aren't checked once a font can't
            // be opened. Without its data, every character that font should draw would be reported
            // instead.
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
            // The pixel size is needed to build the font but has no influence on which characters
            // it supports.
            fonts.emplace_back(f.readAll(), 14);
        }
        // Unlike in the joiner test, all messages run together here, because only the characters
        // matter and not what stands next to what.
        std::string all;
        // The document needs a name of its own: the loop below holds a reference into it, and
        // before C++23 a temporary would be destroyed before the first pass.
        const auto file = languageFile(code);
        for (const auto& message : file["messages"]) {
            collectText(message, all);
        }
        // Converting to UCS-4 joins surrogate pairs, so a character beyond U+FFFF, such as
        // U+1F512, arrives as one value that the exclusions can match.
        for (const char32_t c : QString::fromStdString(all).toUcs4()) {
            // Joiners, line breaks and the variation selector are handled by the shaper; the two
            // pictographs that the English texts carry too come from the system's emoji font.
            if (c < 0x20 || c == 0x200C || c == 0x200D || c == 0xFE0F || c == 0x26A0 || c == 0x1F512) {
                continue;
            }
            // One of the two fonts is enough, as Latin letters and the language's own script may
            // come from different files.
            const bool drawn = std::any_of(fonts.begin(), fonts.end(),
                                           [c](const QRawFont& font) { return font.supportsCharacter(c); });
            // The cast makes the code point print as a number, so a missing ಗ would read U+c97.
            // Characters aren't deduplicated, so a missing one is reported for every place it
            // occurs.
            EXPECT_TRUE(drawn) << code << ": U+" << std::hex << static_cast<unsigned>(c);
        }
    }
}

// A field stored with its label in one of these languages shows in the interface language; the
// Marathi label keeps its joiner, so it is recognised exactly as stored by a Marathi interface.
TEST(KnMlMrTexts, StoredFieldLabelsAreRecognised)
{
    const AppLocalizations ml = AppLocalizations::forLanguage(QStringLiteral("ml"));
    const AppLocalizations kn = AppLocalizations::forLanguage(QStringLiteral("kn"));
    const AppLocalizations mr = AppLocalizations::forLanguage(QStringLiteral("mr"));
    // Builds a text field with the given key and stored label, leaves its value empty, and returns
    // the label shown for interface language l.
    auto shown = [](const char* fieldKey, const QString& label, const AppLocalizations& l) {
        return displayFieldLabel(VaultItemField{QString::fromLatin1(fieldKey), label, {}, FieldType::text},
                                 l);
    };
    // A label stored in Kannada appears in Malayalam, so recognition must reach beyond the
    // interface's own language.
    EXPECT_EQ(shown("accessCode", kn.text(key::labelAccessCode), ml), ml.text(key::labelAccessCode));
    EXPECT_EQ(shown("allergiesConditions", mr.text(key::labelAllergiesConditions), kn),
              kn.text(key::labelAllergiesConditions));
    // The stored label and the shown one come from different catalogue keys: a reminderSettings
    // field that holds labelReminderSettings is displayed with labelAlertMe.
    EXPECT_EQ(shown("reminderSettings", mr.text(key::labelReminderSettings), ml), ml.text(key::labelAlertMe));
    // The Malayalam label differs from English while the Marathi one equals it, as the list of
    // alike keys shows, so the label really changes here.
    EXPECT_EQ(shown("url", ml.text(key::labelUrl), mr), mr.text(key::labelUrl));
    // A label that isn't a known text for its field, here Kannada for "my town", was worded by the
    // user and must be shown unchanged.
    EXPECT_EQ(shown("city", QStringLiteral("ನನ್ನ ಊರು"), ml), QStringLiteral("ನನ್ನ ಊರು"));
}
