/*
 * Checks the JSON language catalogues compiled in as Qt resources under :/l10n, both against the
 * key table and against a set of fixed texts. Some tests read a catalogue's raw JSON, some run it
 * through LanguageTexts::parse and look at the problems and missing keys it reports, and others go
 * on to build an AppLocalizations and compare the text it formats. parseFile joins reading and
 * parsing, and presentLanguages picks the codes to loop over. Malformed catalogues are written
 * inline, so rejection can be tried without touching the compiled-in ones.
 */
#include <gtest/gtest.h>

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/catalogue_data.h"
#include "foundation/l10n/l10n_error.h"
#include "foundation/l10n/qstring_printer.h"
#include "support/deep_json.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>

using namespace quorvan;
namespace key = quorvan::l10n::key;

namespace {

// The language files compiled in; English must be one of them.
QStringList presentLanguages()
{
    // A supported locale without a resource file is left out rather than failed, so loops over
    // this list pass over it in silence.
    QStringList codes;
    for (const QString& code : AppLocalizations::supportedLocales()) {
        if (QFile::exists(QStringLiteral(":/l10n/%1.json").arg(code))) {
            codes.append(code);
        }
    }
    return codes;
}

// Reads and parses one language's resource. The checks are EXPECT because ASSERT can only be used
// in a function returning void; a failed one is recorded and the function carries on.
std::shared_ptr<const l10n::LanguageTexts> parseFile(const QString& code)
{
    QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << code.toStdString();
    const QByteArray bytes = file.readAll();
    // The two pointers bound the bytes, so no terminating zero is needed. With the last argument
    // false, a syntax error gives a discarded value instead of an exception, and the next check
    // can name the language.
    const auto doc =
        nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << code.toStdString() << " is not valid JSON";
    // The code inside the file must equal the one in its name, which catches a catalogue stored
    // under the wrong language.
    EXPECT_EQ(doc.value("locale", std::string()), code.toStdString());
    return l10n::LanguageTexts::parse(doc, l10n::KeyTable::instance());
}

} // namespace

// Each language writes the numbers of its own texts as its catalogue was written: most in ASCII
// digits, Odia and Gujarati in a few texts in their own. (Bengali, Marathi and Nepali write their
// own digits throughout; their texts are compared whole elsewhere.)
TEST(CatalogueFiles, TheTextsWriteTheirOwnDigitsOnlyWhereTheLanguageDoes)
{
    // One language, the first of its ten digits, and the keys whose texts are expected to use
    // those digits. An empty list means that no text of that language may.
    struct Case {
        const char* code;
        char16_t zero;
        QStringList keys;
    };
    const Case cases[] = {
        {"hi", u'\u0966', {}},
        {"kn", u'\u0CE6', {}},
        {"ml", u'\u0D66', {}},
        {"pa", u'\u0A66', {}},
        {"te", u'\u0C66', {}},
        {"ur", u'\u06F0', {}},
        {"or", u'\u0B66', {"autoLock10Minutes", "autoLock15Minutes", "expiry7Days"}},
        {"gu",
         u'\u0AE6',
         {"autoLock10Minutes", "autoLock15Minutes", "autoLock1Hour", "autoLock1Minute", "autoLock30Minutes",
          "autoLock5Minutes", "clipboardClearAfterMinutes", "createAccountConsent", "expiry1Year",
          "expiry24Hours", "expiry30Days", "expiry6Months", "expiry7Days", "filesCaptureDiscardTitle",
          "reminderPeriod1Month", "reminderPeriod1Week", "reminderPeriod3Days"}},
    };
    for (const Case& c : cases) {
        const QString code = QString::fromLatin1(c.code);
        QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.code;
        const QByteArray bytes = file.readAll();
        // Unlike parseFile, this form of parse throws on a syntax error, which ends the test as a
        // failure.
        const auto doc = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
        QStringList own;
        for (const auto& [name, text] : doc.at("messages").items()) {
            const QString written = QString::fromStdString(text.dump());
            // The ten digits follow one another in Unicode: for Odia the range runs from U+0B66 to
            // U+0B6F. A single digit in it is enough to list the key.
            if (std::any_of(written.begin(), written.end(), [&c](QChar ch) {
                    return ch.unicode() >= c.zero && ch.unicode() <= c.zero + 9;
                })) {
                own.append(QString::fromStdString(name));
            }
        }
        // Sorting both sides makes the order in the file and in the table irrelevant. The
        // comparison works both ways: a new text with its own digits fails, and so does a listed
        // text that has lost them.
        own.sort();
        QStringList expected = c.keys;
        expected.sort();
        EXPECT_EQ(own, expected) << c.code;
    }
}

TEST(CatalogueFiles, KeyListHasEveryKeyWithItsShape)
{
    const l10n::KeyTable& table = l10n::KeyTable::instance();
    int repeats = 0, withParams = 0, plural = 0, compact = 0;
    for (int i = 0; i < table.size(); ++i) {
        const l10n::KeySpec& spec = table.at(i);
        // sameAs and pluralParam are indexes, with a negative value for none. Each comparison
        // gives a bool, which adds 0 or 1 to its counter.
        repeats += spec.sameAs >= 0;
        withParams += !spec.params.empty();
        plural += spec.pluralParam >= 0;
        // Counts keys, not parameters: a key with two compact parameters would still add 1.
        compact +=
            std::any_of(spec.params.begin(), spec.params.end(), [](const auto& p) { return p.compact; });
    }
    // The total has a lower bound besides the constant, so the list may grow. The four counts
    // after it are exact and have to be changed along with the keys they count.
    EXPECT_EQ(table.size(), key::kKeyCount);
    EXPECT_GE(table.size(), 1727);
    EXPECT_EQ(repeats, 72);
    EXPECT_EQ(withParams, 196);
    EXPECT_EQ(plural, 60);
    EXPECT_EQ(compact, 2);
}

TEST(CatalogueFiles, EnglishHasEveryKey)
{
    // Problems come from entries the file has, missing keys from entries it lacks, so one list
    // being empty says nothing about the other.
    const auto texts = parseFile(QStringLiteral("en"));
    EXPECT_TRUE(texts->problems().isEmpty()) << texts->problems().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(texts->missingKeys(l10n::KeyTable::instance()).isEmpty())
        << texts->missingKeys(l10n::KeyTable::instance()).join(QLatin1String(", ")).toStdString();
}

TEST(CatalogueFiles, EveryLanguageFileMatchesTheKeyList)
{
    // Without this check the loop would pass with nothing to do if the resources were not linked
    // in.
    ASSERT_TRUE(presentLanguages().contains(QStringLiteral("en")));
    for (const QString& code : presentLanguages()) {
        const auto texts = parseFile(code);
        EXPECT_TRUE(texts->problems().isEmpty()) << code.toStdString() << ":\n"
                                                 << texts->problems().join(QLatin1Char('\n')).toStdString();
        // Missing keys are not asked about here, so a language may be partly translated, but it
        // has to bring at least one usable message.
        EXPECT_GT(texts->messageCount(), 0) << code.toStdString();
    }
}

TEST(CatalogueFiles, EveryLanguageKeepsTheMarkersOnce)
{
    for (const QString& code : presentLanguages()) {
        const AppLocalizations l = AppLocalizations::withTexts(code, parseFile(code));
        const std::string c = code.toStdString();
        // Splitting gives one piece more than there are markers: none gives 1, one gives 2, two
        // give 3. A marker at the very end still counts, since the empty piece after it is kept.
        EXPECT_EQ(l.format(key::accountAlreadyExists, l10n::kLoginMarker).split(l10n::kLoginMarker).size(), 2)
            << c;
        const QString consent = l.format(key::createAccountConsent, l10n::kTermsMarker, l10n::kPrivacyMarker);
        EXPECT_EQ(consent.count(l10n::kTermsMarker), 1) << c;
        EXPECT_EQ(consent.count(l10n::kPrivacyMarker), 1) << c;
        EXPECT_EQ(l.format(key::verificationLinkSent, l10n::kEmailMarker).split(l10n::kEmailMarker).size(), 2)
            << c;
        // The product name only has to appear; a text that repeats it passes as well.
        EXPECT_TRUE(l.format(key::recoveryKitTitle, l10n::kProductName).contains(l10n::kProductName)) << c;
    }
}

TEST(CatalogueFiles, RepeatingKeysGiveTheTextOfTheirTwinInEveryLanguage)
{
    const l10n::KeyTable& table = l10n::KeyTable::instance();
    // Goes over all supported locales, not just those with a file, so the twins must also agree
    // where a language has no catalogue.
    for (const QString& code : AppLocalizations::supportedLocales()) {
        const AppLocalizations l = AppLocalizations::forLanguage(code);
        for (int i = 0; i < table.size(); ++i) {
            const l10n::KeySpec& spec = table.at(i);
            if (spec.sameAs < 0)
                continue;
            // sameAs is a position in the same table, so the twin's name has to be looked up
            // there.
            const std::string& twin = table.at(spec.sameAs).name;
            // Both sides get the same three arguments, whatever number of parameters the spec has.
            // Only the equality matters here, not how the text reads.
            EXPECT_EQ(l.format(spec.name, 3, "x", "y"), l.format(twin, 3, "x", "y"))
                << spec.name << " " << code.toStdString();
        }
    }
}

TEST(CatalogueFiles, BrokenMessagesAreRejected)
{
    // Of these nine entries only the last is usable. The others go wrong in different ways:
    // noSuchKey is not in the table, accountLabel leaves no place for its argument, and copyOfItem
    // asks for p2 although it is formatted with one argument.
    const auto doc = nlohmann::json::parse(R"({"messages": {
        "noSuchKey": "x",
        "labelNotes": "Notizen",
        "cancel": ["Abbrechen"],
        "accountLabel": "Konto: ",
        "copyOfItem": ["Kopie von ", {"param": "p2"}],
        "csvFileSummary": [{"param": "p1"}, " rows"],
        "backupSummaryItems": [{"plural": "p1", "zero": ["keine"], "other": [{"param": "p1"}]}],
        "totalLabel": [{"plural": "p1", "one": ["1"], "other": [{"param": "p1"}]}],
        "save": "Speichern"}})");
    const auto texts = l10n::LanguageTexts::parse(doc, l10n::KeyTable::instance());
    // A bad entry does not stop the parse. Eight problems and one kept message account for all
    // nine entries, so none is dropped without being reported.
    EXPECT_EQ(texts->problems().size(), 8) << texts->problems().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(texts->messageCount(), 1);
    const AppLocalizations de = AppLocalizations::withTexts(QStringLiteral("de"), texts);
    EXPECT_EQ(de.text(key::save), QStringLiteral("Speichern"));
    // A rejected entry falls back to the English text, so the result is "Bank Copy" and not a
    // "Kopie von " with its name missing.
    EXPECT_EQ(de.format(key::copyOfItem, "Bank"), QStringLiteral("Bank Copy"));
}

TEST(CatalogueFiles, GermanHasEveryKeyAndItsFixedTexts)
{
    const auto texts = parseFile(QStringLiteral("de"));
    // Only completeness is asked here; problems in the German file show up in the test that goes
    // over the language files.
    EXPECT_TRUE(texts->missingKeys(l10n::KeyTable::instance()).isEmpty());
    const AppLocalizations de = AppLocalizations::forLanguage(QStringLiteral("de"));
    EXPECT_EQ(de.format(key::accountLabel, "a@b.c"), QStringLiteral("Konto: a@b.c"));
    // At 0 the wording replaces the number altogether, while 4 is inserted in front of the noun.
    EXPECT_EQ(de.format(key::backupSummaryFiles, 0), QStringLiteral("keine Dateien"));
    EXPECT_EQ(de.format(key::backupSummaryFiles, 4), QStringLiteral("4 Dateien"));
    EXPECT_EQ(de.format(key::statusBarBackedUp, "vor 13 Minuten"),
              QStringLiteral("Gesichert vor 13 Minuten"));
    // A count of 0 reads as the plain command without a number; at 1 the number appears.
    EXPECT_EQ(de.format(key::shareWithUsers, 0), QStringLiteral("Teilen"));
    EXPECT_EQ(de.format(key::shareWithUsers, 1), QStringLiteral("Mit 1 teilen"));
    EXPECT_EQ(de.format(key::rateLimitedSeconds, 1),
              QStringLiteral("Zu viele Versuche. Bitte versuche es in 1 Sekunde erneut."));
    // The markers go in as ordinary arguments and must come out unchanged, hyphens of the German
    // compound included, so that they can still be found in the finished sentence.
    EXPECT_EQ(de.format(key::createAccountConsent, l10n::kTermsMarker, l10n::kPrivacyMarker),
              QStringLiteral("Ich bin mindestens 16 Jahre alt und stimme den ___TERMS___- und "
                             "___PRIVACY___-Bestimmungen zu."));
    // The ellipsis is a single character, so three dots in the catalogue would fail.
    EXPECT_EQ(de.text(key::syncingPreparing), QStringLiteral("Wird synchronisiert…"));
    EXPECT_EQ(de.text(key::outOfSync), QStringLiteral("Nicht synchronisiert - Passwort geändert"));
    EXPECT_EQ(de.text(key::exportContains), QStringLiteral("⚠️ Dieser Export enthält:"));
    EXPECT_EQ(de.text(key::cityVienna), QStringLiteral("Wien"));
    EXPECT_EQ(de.text(key::cityBerlin), QStringLiteral("Berlin"));
}

// Texts whose words said something else: commands read as commands, and what is stored as a
// default (a new list's field label, a duplicate's name, a new note's name) reads as a name.
TEST(CatalogueFiles, MendedTextsSayWhatTheyDo)
{
    struct Case {
        const char* language;
        std::string_view key;
        QString text;
    };
    const Case cases[] = {
        {"hi", key::backupNow, QStringLiteral("अभी बैकअप लें")},
        {"hi", key::collapse, QStringLiteral("संक्षिप्त करें")},
        {"hi", key::chars, QStringLiteral("अक्षर")},
        {"hi", key::listNameLabel, QStringLiteral("सूची का नाम")},
        {"ml", key::filesDownload, QStringLiteral("ഡൗൺലോഡ് ചെയ്യുക")},
        {"fr", key::untitledNote, QStringLiteral("Note sans titre")},
        {"en", key::accountRecoveredSuccess,
         QStringLiteral("Account recovered successfully! Please log in with your new password.")},
        {"de", key::accountRecoveredSuccess,
         QStringLiteral(
             "Konto erfolgreich wiederhergestellt! Melden Sie sich mit Ihrem neuen Master-Passwort an.")},
    };
    for (const Case& c : cases) {
        const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(c.language));
        EXPECT_EQ(l.text(c.key), c.text) << c.language << " " << c.key;
    }
    // Kept apart from the cases above because this key needs an argument. In these six languages
    // the item's name comes first and the word for a copy follows.
    const std::pair<const char*, QString> copies[] = {
        {"gu", QStringLiteral("Bank નકલ")}, {"kn", QStringLiteral("Bank ನಕಲು")},
        {"mr", QStringLiteral("Bank प्रत")}, {"ne", QStringLiteral("Bank प्रतिलिपि")},
        {"or", QStringLiteral("Bank କପି")},  {"pa", QStringLiteral("Bank ਕਾਪੀ")},
    };
    for (const auto& [language, copy] : copies) {
        EXPECT_EQ(
            AppLocalizations::forLanguage(QString::fromLatin1(language)).format(key::copyOfItem, "Bank"),
            copy)
            << language;
    }
}

// The texts that ask for a pointer action say the language's own word for a click, as a desktop
// user does it, and none of its words for a tap; the recovery kit's step names a button that is there.
TEST(CatalogueFiles, PointerTextsSayClickInEveryLanguage)
{
    // These are fragments, so that inflected and capitalised forms match: "lick" is found in both
    // "Click" and "Klicken". A language's fragment has to occur in all seven texts below.
    const std::pair<const char*, QString> clicks[] = {
        {"bn", QStringLiteral("ক্লিক")},  {"de", QStringLiteral("lick")},   {"en", QStringLiteral("lick")},
        {"es", QStringLiteral("clic")},  {"fr", QStringLiteral("liquez")}, {"gu", QStringLiteral("ક્લિક")},
        {"hi", QStringLiteral("क्लिक")},  {"it", QStringLiteral("clic")},   {"kn", QStringLiteral("ಕ್ಲಿಕ್")},
        {"ml", QStringLiteral("ക്ലിക്ക")}, {"mr", QStringLiteral("क्लिक")},   {"ne", QStringLiteral("क्लिक")},
        {"or", QStringLiteral("କ୍ଲିକ୍")},   {"pa", QStringLiteral("ਕਲਿੱਕ")},   {"ta", QStringLiteral("கிளிக்")},
        {"te", QStringLiteral("క్లిక్")},   {"ur", QStringLiteral("کلک")},
    };
    // The whole list is searched in every language, not just in the one a fragment belongs to. A
    // new fragment must therefore not occur inside an ordinary word of another language, as "tap"
    // does in "tape".
    const QStringList taps{QStringLiteral("tap"),   QStringLiteral("tipp"),    QStringLiteral("pulsa"),
                           QStringLiteral("tocca"), QStringLiteral("pointez"), QStringLiteral("আলতো"),
                           QStringLiteral("ট্যাপ"),  QStringLiteral("ટૅપ"),      QStringLiteral("टैप"),
                           QStringLiteral("ಟ್ಯಾಪ್"),  QStringLiteral("ടാപ്പ"),    QStringLiteral("टॅप"),
                           QStringLiteral("ट्याप"),  QStringLiteral("ଟାପ୍"),     QStringLiteral("ਟੈਪ"),
                           QStringLiteral("தட்ட"),   QStringLiteral("నొక్క"),     QStringLiteral("تھپتھپا")};
    const std::string_view keys[] = {key::accountLocalOnly,        key::biometricAvailable,
                                     key::connectToChangePassword, key::filesCaptureReviewHint,
                                     key::recoveryInstruction2,    key::tapToAdd,
                                     key::twoFactorNotConfigured};
    for (const auto& [language, click] : clicks) {
        const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(language));
        for (const std::string_view k : keys) {
            // tapToAdd has a place for a name and goes through format, the others through text.
            // The name inserted contains none of the tap fragments, so it cannot upset the check.
            const QString shown = k == key::tapToAdd ? l.format(k, QStringLiteral("TOTP")) : l.text(k);
            EXPECT_TRUE(shown.contains(click, Qt::CaseInsensitive)) << language << " " << k;
            for (const QString& tap : taps) {
                EXPECT_FALSE(shown.contains(tap, Qt::CaseInsensitive)) << language << " " << k;
            }
        }
        // The recovery kit names the one button the sign-in screen has for it.
        QString button = l.text(key::useRecoveryKey);
        // U+06D4 is the full stop used in Urdu. A label ending in it is cut by that one character,
        // because inside the sentence of the step the name stands without it.
        if (button.endsWith(QChar(0x06D4))) {
            button.chop(1);
        }
        // This search respects case, unlike the ones above, so the step must write the label just
        // as the button does.
        EXPECT_TRUE(l.text(key::recoveryInstruction2).contains(button)) << language;
    }
}

TEST(CatalogueFiles, DeeplyNestedTextsAreRefused)
{
    const l10n::KeyTable& table = l10n::KeyTable::instance();
    // Given bytes instead of a parsed document, parse does the reading too. A document it cannot
    // take throws L10nError, whereas a bad entry in a sound document is only listed as a problem.
    EXPECT_THROW(l10n::LanguageTexts::parse(test::deepJson(), table), L10nError);
    // The same nesting placed under a message key, so the limit is also tried below the top level.
    const QByteArray deepMessage = R"({"messages":{"appTitle":)" + test::deepJson() + "}}";
    EXPECT_THROW(l10n::LanguageTexts::parse(deepMessage, table), L10nError);
    // JSON that breaks off has to surface as L10nError as well, not as an exception of the JSON
    // library.
    EXPECT_THROW(l10n::LanguageTexts::parse(QByteArray("{\"messages\":"), table), L10nError);
    // An empty catalogue is accepted, which shows that the throws above come from the content and
    // not from the call with bytes.
    EXPECT_EQ(l10n::LanguageTexts::parse(QByteArray(R"({"messages":{}})"), table)->messageCount(), 0);
}
