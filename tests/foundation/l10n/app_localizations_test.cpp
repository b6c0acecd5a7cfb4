/*
 * Tests the message catalogue from the choice of a language to the finished text. They cover
 * matching a locale or stored code to a language, falling back to English key by key, and filling
 * in parameters, plural arms and shortened counts. Two value-parameterised suites run tables of
 * PlainCase and PluralCase rows through one body each, with test names built by caseName(). Most
 * tests read the shipped languages, while catalogueOf() builds a small one where the texts must be
 * controlled. The current catalogue is shared by the whole process, so the last test, which
 * changes it, ends by setting English again.
 */
#include <gtest/gtest.h>

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/catalogue_data.h"
#include "foundation/l10n/localization_notifier.h"
#include "foundation/l10n/qstring_printer.h"

#include <QObject>
#include <QSignalSpy>

#include <nlohmann/json.hpp>

using namespace quorvan;
namespace key = quorvan::l10n::key;

namespace {

// A small language file over the real key list, for behaviour that needs another language's texts.
AppLocalizations catalogueOf(const QString& code, const char* messagesJson)
{
    // Wraps the given object as the "messages" member of a document, so messagesJson must itself
    // be a valid JSON object, or the parser throws. A message is a plain string or a list of
    // pieces: literal strings, {"param": …} for a value, and {"plural": …} with its arms, as in
    // the French test below.
    const auto doc = nlohmann::json::parse(std::string("{\"messages\":") + messagesJson + "}");
    auto texts = l10n::LanguageTexts::parse(doc, l10n::KeyTable::instance());
    // Does not stop the test: a bad message or key is reported, one problem per line, and the
    // catalogue is still returned. The ASSERT form could not be used here, because it returns
    // without a value.
    EXPECT_TRUE(texts->problems().isEmpty()) << texts->problems().join(QLatin1Char('\n')).toStdString();
    return AppLocalizations::withTexts(code, texts);
}

} // namespace

TEST(AppLocalizations, SupportsSeventeenLanguagesInLookupOrder)
{
    // The lists are compared in order, so a new language has to be added here at its place by
    // code, not at the end.
    EXPECT_EQ(AppLocalizations::supportedLocales(),
              QStringList({"bn", "de", "en", "es", "fr", "gu", "hi", "it", "kn", "ml", "mr", "ne", "or", "pa",
                           "ta", "te", "ur"}));
}

TEST(AppLocalizations, IsSupportedLooksAtTheLanguageOnly)
{
    // Each name is tried through both overloads, as a QLocale and as a string, and the two must
    // agree. Region and script play no part: "de_CH" passes because of "de", and "pt_BR" fails
    // because Portuguese has no catalogue.
    const std::vector<std::pair<const char*, bool>> cases{{"en_GB", true},       {"de_CH", true},
                                                          {"pt_BR", false},      {"iw", false},
                                                          {"zh_Hant_TW", false}, {"or", true}};
    for (const auto& [name, supported] : cases) {
        EXPECT_EQ(AppLocalizations::isSupported(QLocale(QString::fromLatin1(name))), supported) << name;
        EXPECT_EQ(AppLocalizations::isSupported(QString::fromLatin1(name)), supported) << name;
    }
    EXPECT_FALSE(AppLocalizations::isSupported(QString()));
    EXPECT_FALSE(AppLocalizations::isSupported(QStringLiteral("klingon")));
}

TEST(AppLocalizations, LookupBuildsTheLanguageOfTheLocale)
{
    // The region is dropped on the way: "en_US" gives the catalogue named "en", and the delegate
    // turns "de_AT" into "de".
    EXPECT_EQ(lookupAppLocalizations(QLocale(QStringLiteral("en_US"))).localeName(), QStringLiteral("en"));
    EXPECT_EQ(AppLocalizationsDelegate().load(QLocale(QStringLiteral("de_AT"))).localeName(),
              QStringLiteral("de"));
    EXPECT_FALSE(AppLocalizationsDelegate().shouldReload(AppLocalizationsDelegate()));
    EXPECT_TRUE(AppLocalizations::forLanguage(QStringLiteral("ur")).isRightToLeft());
}

TEST(AppLocalizations, LookupOfAnUnsupportedLocaleNamesIt)
{
    try {
        // This lookup throws for a language without a catalogue, where forLanguage() quietly gives
        // English. Callers that cannot handle L10nError should check isSupported() first.
        lookupAppLocalizations(QLocale(QStringLiteral("sv_SE")));
        FAIL() << "expected an error";
    } catch (const L10nError& e) {
        // Only the start is compared, up to the space after the full stop, so the advice that
        // follows can be reworded without touching this test.
        EXPECT_TRUE(e.message().startsWith(
            QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"sv_SE\". ")))
            << e.message().toStdString();
    }
}

TEST(AppLocalizations, UnsupportedStoredLanguageFallsBackToEnglish)
{
    // A stored code may be unknown, empty or not a language at all. Each of these gives the
    // English catalogue, including its name, so the caller cannot tell from localeName() that a
    // fallback took place.
    for (const char* stored : {"sv", "", "xx_YY", "iw", "../../etc"}) {
        const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(stored));
        EXPECT_EQ(l.localeName(), QStringLiteral("en")) << stored;
        EXPECT_EQ(l.text(key::cancel), QStringLiteral("Cancel"));
    }
    // A region after a supported language does not cause the fallback.
    EXPECT_EQ(AppLocalizations::forLanguage(QStringLiteral("de_DE")).localeName(), QStringLiteral("de"));
}

TEST(AppLocalizations, LanguagesWithoutTextsFallBackToEnglishPerKey)
{
    // With no messages of its own the catalogue still calls itself "ta", and each text comes from
    // English. This differs from an unsupported code, where the name changes to "en" too.
    const AppLocalizations empty = catalogueOf(QStringLiteral("ta"), "{}");
    EXPECT_EQ(empty.localeName(), QStringLiteral("ta"));
    EXPECT_EQ(empty.text(key::cancel), AppLocalizations::english().text(key::cancel));

    // The fallback is decided per key: "cancel" is in the file and stays German, while "save" is
    // not and comes out in English.
    const AppLocalizations partial = catalogueOf(QStringLiteral("de"), R"({"cancel": "Abbrechen"})");
    EXPECT_EQ(partial.text(key::cancel), QStringLiteral("Abbrechen"));
    EXPECT_EQ(partial.text(key::save), QStringLiteral("Save"));
}

TEST(AppLocalizations, UnknownKeyShowsItsName)
{
    // A missing key gives back its own name and not an empty string or an exception. Use hasKey()
    // to tell such a result from a real text.
    EXPECT_EQ(AppLocalizations::english().text("noSuchKey"), QStringLiteral("noSuchKey"));
    EXPECT_FALSE(AppLocalizations::english().hasKey("noSuchKey"));
    EXPECT_TRUE(AppLocalizations::english().hasKey(key::delete_));
}

// Neither member owns its characters, so rows must point at storage that outlives the suite, as
// string literals do.
struct PlainCase {
    std::string_view key;
    const char* english;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlainCase. It makes a failed row show its key and not raw bytes.
void PrintTo(const PlainCase& c, std::ostream* os)
{
    *os << c.key;
}

class PlainMessages : public testing::TestWithParam<PlainCase> {};

TEST_P(PlainMessages, HaveTheirEnglishText)
{
    // The expected texts hold characters such as "…" and emoji, so they are read as UTF-8.
    EXPECT_EQ(AppLocalizations::english().text(GetParam().key), QString::fromUtf8(GetParam().english));
}

// Test names must be unique within a suite and hold only letters, digits and underscores. The
// count tells rows of the same key apart: "itemsCount" with 2 becomes "itemsCount_2". The default
// of -1, like any negative count, adds no suffix.
std::string caseName(std::string_view key, qint64 count = -1)
{
    return std::string(key) + (count >= 0 ? "_" + std::to_string(count) : std::string());
}

// Names are made from the key alone, so a key can appear only once in this table.
INSTANTIATE_TEST_SUITE_P(
    English, PlainMessages,
    testing::Values(
        PlainCase{key::appTitle, "Quorvan"}, PlainCase{key::cancel, "Cancel"},
        PlainCase{key::vaultLocked, "Vault Locked"}, PlainCase{key::upgradingDatabase, "Upgrading database…"},
        PlainCase{key::appearanceCustomColour, "Custom colour"},
        PlainCase{key::backupLocationThisDevice, "This device (Quorvan's own storage)"},
        PlainCase{key::exportContains, "⚠️  This export will contain:"},
        PlainCase{key::securityRecommendations, "🔒 Security Recommendations:"},
        PlainCase{key::startupFailedTitle, "Couldn't start Quorvan"},
        PlainCase{key::backupFilesFolderMissingRestoreFromFolder,
                  "This backup keeps its attached files in the \"blobs\" folder beside it, which "
                  "Quorvan can't open from a single file. Use Restore from Folder and choose the "
                  "folder that contains it."},
        PlainCase{key::quickSetupBackupBody,
                  "Quorvan backs up your vault automatically. Backups are encrypted, and only your "
                  "account can restore them.\n\nChoose a folder on a USB drive, another disk, a "
                  "network folder or a cloud folder, so a copy survives if this device is lost or "
                  "damaged."},
        // Keys that repeat another key's text.
        PlainCase{key::labelNotes, "Notes"}, PlainCase{key::backupDelete, "Delete"},
        PlainCase{key::wn_1_0_0_sync_h, "Local Sync"}, PlainCase{key::clipboardClearNever, "Never"},
        PlainCase{key::generateRecoveryKeyFailed, "Failed to save recovery key. Please try again."}),
    [](const auto& info) { return caseName(info.param.key); });

TEST(AppLocalizations, InsertsParametersAsWritten)
{
    const AppLocalizations en = AppLocalizations::english();
    // Quotes around the name belong to the message; the parameter goes in untouched.
    EXPECT_EQ(en.format(key::confirmUnlinkItem, QStringLiteral("Bank")),
              QStringLiteral("Are you sure you want to unlink \"Bank\"?"));
    // Parameters may be of mixed types in one call, here a literal and a QVariant holding a
    // string.
    EXPECT_EQ(en.format(key::upgradeRequiredMinVersion, "1.2.0", QVariant(QStringLiteral("1.0.0"))),
              QStringLiteral("Version 1.2.0 or later is required. You have version 1.0.0."));
    EXPECT_EQ(en.format(key::csvNameAndTypeHelper, "Title", "Kind", "Password"),
              QStringLiteral("Item name is taken from \"Title\". Type is read from \"Kind\", falling back to "
                             "Password when a value is not recognized."));
    // Integers: plain digits, no grouping, a minus sign when negative.
    EXPECT_EQ(en.format(key::csvLargeFileWarning, 12000),
              QStringLiteral("This file has 12000 items. Importing may take a few minutes."));
    EXPECT_EQ(en.format(key::totalLabel, -3), QStringLiteral("Total: -3"));
    // An empty parameter leaves the rest of the message as it is, including the space after the
    // colon.
    EXPECT_EQ(en.format(key::errorMessage, QString()), QStringLiteral("Error: "));
    EXPECT_EQ(en.format(key::csvColumnLabel, 0), QStringLiteral("Column 0"));
    // A repeating key takes the parameters of the key it repeats.
    EXPECT_EQ(en.format(key::statusBarItemCount, 1), QStringLiteral("1 item"));
}

// The code comes last and has a default, so rows for English can leave it out.
struct PluralCase {
    std::string_view key;
    qint64 count;
    const char* text;
    const char* code = "en";
};

// Prints a row as, for example, "de:itemsCount(2)", which shows the language that the plain test
// name may lack.
void PrintTo(const PluralCase& c, std::ostream* os)
{
    *os << c.code << ":" << c.key << "(" << c.count << ")";
}

class PluralMessages : public testing::TestWithParam<PluralCase> {};

TEST_P(PluralMessages, ChooseTheirArm)
{
    const PluralCase& c = GetParam();
    // The one count does two jobs: it selects the arm and is the number written into the text.
    EXPECT_EQ(AppLocalizations::forLanguage(QString::fromLatin1(c.code)).format(c.key, c.count),
              QString::fromUtf8(c.text));
}

// The zero rows show that 0 is up to each message: backupSummaryFiles has its own wording, "no
// files", while importedCount uses the general form, "Imported 0 items". Number style also belongs
// to the message: 1000000 is written out in backupSummaryFiles, but 1500 becomes "1.5K" in
// csvSkipRowsHelper. Names here carry key and count but no language, so each pair may occur once.
INSTANTIATE_TEST_SUITE_P(
    English, PluralMessages,
    testing::Values(PluralCase{key::backupSummaryFiles, 0, "no files"},
                    PluralCase{key::backupSummaryFiles, 1, "1 file"},
                    PluralCase{key::backupSummaryFiles, 2, "2 files"},
                    PluralCase{key::backupSummaryFiles, 1000000, "1000000 files"},
                    PluralCase{key::localSyncDeviceCount, 0, "No devices"},
                    PluralCase{key::localSyncPersonCount, 0, "no people"},
                    PluralCase{key::filesCaptureReviewTitle, 0, "No photos"},
                    PluralCase{key::upcomingEventsCount, 0, "Upcoming events"},
                    PluralCase{key::upcomingEventsCount, 7, "7 upcoming events"},
                    PluralCase{key::filesDeletedCountSnack, 0, "0 files deleted"},
                    PluralCase{key::filesDeletedCountSnack, 1, "File deleted"},
                    PluralCase{key::filesDeletedCountSnack, 3, "3 files deleted"},
                    PluralCase{key::clipboardClearAfterMinutes, 0, "After 0 minutes"},
                    PluralCase{key::filesSummaryFilesLabel, 0, "Files"},
                    PluralCase{key::filesSummaryFilesLabel, 1, "File"},
                    PluralCase{key::shareWithUsers, 0, "Share"},
                    PluralCase{key::shareWithUsers, 1, "Share with 1"},
                    PluralCase{key::csvSkipRowsHelper, 0, "No rows skipped, so every row is imported."},
                    PluralCase{key::csvSkipRowsHelper, 1, "The first row is not imported."},
                    PluralCase{key::csvSkipRowsHelper, 2, "The first 2 rows are not imported."},
                    PluralCase{key::csvSkipRowsHelper, 1500, "The first 1.5K rows are not imported."},
                    PluralCase{key::csvSkipRowsHelper, 1200, "The first 1.2K rows are not imported."},
                    PluralCase{key::syncCompleteReceivedOnly, 1, "Sync complete: 1 item received"},
                    PluralCase{key::syncCompleteReceivedOnly, 5, "Sync complete: 5 items received"},
                    PluralCase{key::importedCount, 0, "Imported 0 items"},
                    PluralCase{key::importedCount, 1, "Imported 1 item"},
                    PluralCase{key::importedCount, 2, "Imported 2 items"}),
    [](const auto& info) { return caseName(info.param.key, info.param.count); });

// Counts of things read right for one and for many in every language family of the catalogue, so
// that "1 items" cannot come back.
INSTANTIATE_TEST_SUITE_P(
    Languages, PluralMessages,
    testing::Values(
        PluralCase{key::itemsCount, 0, "0 items", "en"}, PluralCase{key::itemsCount, 1, "1 item", "en"},
        PluralCase{key::itemsCount, 2, "2 items", "en"},
        PluralCase{key::itemsDeleted, 1, "1 item deleted", "en"},
        PluralCase{key::itemsDuplicated, 1, "1 item duplicated", "en"},
        PluralCase{key::confirmDeleteItems, 1, "Are you sure you want to delete 1 item?", "en"},
        PluralCase{key::clipboardClearAfterSeconds, 1, "After 1 second", "en"},
        PluralCase{key::fieldsCount, 1, "1 field", "en"}, PluralCase{key::fieldsCount, 3, "3 fields", "en"},
        PluralCase{key::itemsCount, 1, "1 Eintrag", "de"}, PluralCase{key::itemsCount, 2, "2 Einträge", "de"},
        PluralCase{key::deviceCount, 1, "1 Gerät", "de"}, PluralCase{key::deviceCount, 2, "2 Geräte", "de"},
        PluralCase{key::itemsCount, 0, "0 élément", "fr"}, PluralCase{key::itemsCount, 1, "1 élément", "fr"},
        PluralCase{key::itemsCount, 2, "2 éléments", "fr"},
        PluralCase{key::selectedCount, 1, "1 seleccionado", "es"},
        PluralCase{key::selectedCount, 4, "4 seleccionados", "es"},
        PluralCase{key::itemsDeleted, 1, "1 elemento eliminato", "it"},
        PluralCase{key::itemsDeleted, 5, "5 elementi eliminati", "it"},
        PluralCase{key::itemsCount, 0, "0 आइटम", "hi"}, PluralCase{key::itemsCount, 1, "1 आइटम", "hi"},
        PluralCase{key::itemsCount, 1, "1 આઇટમ", "gu"}, PluralCase{key::itemsCount, 2, "2 આઇટમ્સ", "gu"},
        PluralCase{key::itemsCount, 0, "0 ਆਈਟਮ", "pa"}, PluralCase{key::itemsCount, 2, "2 ਆਈਟਮਾਂ", "pa"},
        PluralCase{key::itemsCount, 1, "1 பொருள்", "ta"}, PluralCase{key::itemsCount, 2, "2 பொருட்கள்", "ta"},
        PluralCase{key::itemsCount, 1, "1 آئٹم", "ur"}, PluralCase{key::itemsCount, 2, "2 آئٹمز", "ur"},
        PluralCase{key::hoursAgo, 1, "vor 1 Stunde", "de"},
        PluralCase{key::hoursAgo, 2, "vor 2 Stunden", "de"}, PluralCase{key::hoursAgo, 2, "2 घंटे पहले", "hi"},
        PluralCase{key::expiresInSeconds, 1, "Scade tra 1 secondo", "it"}),
    [](const auto& info) {
        // The code goes in front because the same key and count recur across languages: itemsCount
        // with 1 gives "en_itemsCount_1" and "de_itemsCount_1". Without it the names would clash.
        return info.param.code + std::string("_") + caseName(info.param.key, info.param.count);
    });

TEST(AppLocalizations, CountsInTheSecondParameterPickTheArm)
{
    const AppLocalizations en = AppLocalizations::english();
    // The arm follows the parameter its plural names, not the first one, so the file name in front
    // has no influence.
    EXPECT_EQ(en.format(key::csvFileSummary, "a.csv", 1), QStringLiteral("a.csv · 1 row"));
    // The choice is made from the value 1500, and only the printed form is shortened to "1.5K".
    EXPECT_EQ(en.format(key::csvFileSummary, "a.csv", 1500), QStringLiteral("a.csv · 1.5K rows"));
    EXPECT_EQ(
        en.format(key::csvDetectedFormatBody, "Bitwarden", 1),
        QStringLiteral("This file looks like a Bitwarden export with 1 item. The columns have been matched "
                       "automatically."));
}

TEST(AppLocalizations, CountsInTheLanguagesOwnDigitsPickTheArm)
{
    // Screens hand some counts over already written in the language's digits.
    const AppLocalizations kn = AppLocalizations::forLanguage(QStringLiteral("kn"));
    // U+0CE7 is the Kannada digit one. It has to be read as 1 to reach the singular arm, yet it
    // appears in the text just as it was passed.
    EXPECT_EQ(kn.format(key::clipboardClearAfterSeconds, QStringLiteral("\u0CE7")),
              QString::fromUtf8("\u0CE7 ಸೆಕೆಂಡಿನ ನಂತರ"));
    const AppLocalizations pa = AppLocalizations::forLanguage(QStringLiteral("pa"));
    // U+0A67 is the Gurmukhi digit one and takes the singular noun.
    EXPECT_EQ(pa.format(key::itemsCount, QStringLiteral("\u0A67")), QString::fromUtf8("\u0A67 ਆਈਟਮ"));
    // The digits one and two together read as 12, so the noun turns plural. A check of the first
    // digit alone would get this wrong.
    EXPECT_EQ(pa.format(key::itemsCount, QStringLiteral("\u0A67\u0A68")),
              QString::fromUtf8("\u0A67\u0A68 ਆਈਟਮਾਂ"));
    // A count that already carries a grouping comma is kept as written and takes the plural arm.
    EXPECT_EQ(AppLocalizations::english().format(key::itemsCount, QStringLiteral("1,500")),
              QStringLiteral("1,500 items"));
}

TEST(AppLocalizations, ArmsInsideALongerText)
{
    const AppLocalizations en = AppLocalizations::english();
    // The arm covers the verb as well as the noun, "file was" against "files were", while the size
    // limit is filled in outside it.
    EXPECT_EQ(en.format(key::filesSkippedTooLarge, 1, "100 MB"),
              QStringLiteral("1 file was skipped. Files must be smaller than 100 MB."));
    EXPECT_EQ(en.format(key::filesSkippedTooLarge, 4, "100 MB"),
              QStringLiteral("4 files were skipped. Files must be smaller than 100 MB."));
    // With 1 the arm reads "this item" and leaves the number out; with 2 it reads "these 2 items".
    // The name after it is filled in either way.
    EXPECT_EQ(
        en.format(key::stopSharingItemsConfirm, 1, "Ana"),
        QStringLiteral(
            "Stop sharing this item with Ana? They will be notified when their device is online next."));
    EXPECT_EQ(
        en.format(key::stopSharingItemsConfirm, 2, "Ana"),
        QStringLiteral(
            "Stop sharing these 2 items with Ana? They will be notified when their device is online next."));
    // The count picks the arm while the two parameters after it keep their own places.
    EXPECT_EQ(en.format(key::importUnrecognizedTypes, 3, "Password", "x, y"),
              QStringLiteral("3 items have an unrecognized type and will be imported as Password: x, y"));
}

TEST(AppLocalizations, PluralCategoriesFollowTheLanguage)
{
    // The names are CLDR plural categories. Zero is where the languages part: "one" in French,
    // Hindi and Bengali, but "other" in English, German and Malayalam. Spanish puts a full million
    // in "many", a category that a message with just "one" and "other" arms does not list.
    const std::vector<std::tuple<const char*, qint64, const char*>> cases{
        {"en", 0, "other"}, {"en", 1, "one"},   {"en", 2, "other"},      {"fr", 0, "one"},
        {"fr", 1, "one"},   {"fr", 2, "other"}, {"hi", 0, "one"},        {"de", 0, "other"},
        {"ml", 1, "one"},   {"ml", 0, "other"}, {"es", 1000000, "many"}, {"bn", 0, "one"}};
    for (const auto& [code, count, category] : cases) {
        EXPECT_EQ(AppLocalizations::forLanguage(QString::fromLatin1(code)).pluralCategory(count),
                  QString::fromLatin1(category))
            << code << " " << count;
    }
}

TEST(AppLocalizations, ExactZeroAndOneArmsWinOverTheCategory)
{
    // French puts 0 in category one: a message without a zero arm shows its one arm for 0, while a
    // message with a zero arm keeps it and shareWithUsers (no one arm) shows its other arm for 1.
    const AppLocalizations fr = catalogueOf(QStringLiteral("fr"), R"({
        "filesDeletedCountSnack": [{"plural": "p1", "one": ["Fichier supprimé"], "other": [{"param": "p1"}, " fichiers supprimés"]}],
        "backupSummaryFiles": [{"plural": "p1", "zero": ["aucun fichier"], "one": ["1 fichier"], "other": [{"param": "p1"}, " fichiers"]}],
        "shareWithUsers": [{"plural": "p1", "zero": ["Partager"], "other": ["Partager avec ", {"param": "p1"}]}]})");
    // There is no zero arm, so the category decides: French puts 0 in "one", and that arm has no
    // number in it.
    EXPECT_EQ(fr.format(key::filesDeletedCountSnack, 0), QStringLiteral("Fichier supprimé"));
    EXPECT_EQ(fr.format(key::filesDeletedCountSnack, 2), QStringLiteral("2 fichiers supprimés"));
    // The exact zero arm is tried before the category; otherwise 0 would give "1 fichier".
    EXPECT_EQ(fr.format(key::backupSummaryFiles, 0), QStringLiteral("aucun fichier"));
    EXPECT_EQ(fr.format(key::shareWithUsers, 0), QStringLiteral("Partager"));
    // 1 is in category "one", which this message lacks, so the "other" arm is used and prints the
    // number.
    EXPECT_EQ(fr.format(key::shareWithUsers, 1), QStringLiteral("Partager avec 1"));
    // Keys the file does not have fall back to English with English plural rules.
    EXPECT_EQ(fr.format(key::filesCaptureUse, 0), QStringLiteral("Use 0 photos"));
}

TEST(AppLocalizations, CompactCountsUseTheLanguage)
{
    const AppLocalizations en = AppLocalizations::english();
    // Shortening starts at a thousand: 999 stays whole, 1500 becomes 1.5 thousand and 2000000
    // becomes 2 million.
    EXPECT_EQ(en.compactNumber(999), QStringLiteral("999"));
    EXPECT_EQ(en.compactNumber(1500), QStringLiteral("1.5K"));
    EXPECT_EQ(en.compactNumber(2000000), QStringLiteral("2M"));
    // The same message prints 12000 as "12K" and 12 in full, so a caller passes the raw number and
    // leaves the shortening to the catalogue.
    EXPECT_EQ(en.format(key::csvFileSummary, "data.csv", 12000), QStringLiteral("data.csv · 12K rows"));
    EXPECT_EQ(en.format(key::csvFileSummary, "data.csv", 12), QStringLiteral("data.csv · 12 rows"));
    const AppLocalizations de = AppLocalizations::forLanguage(QStringLiteral("de"));
    // CLDR joins the German number and its sign with a no-break space.
    EXPECT_EQ(de.compactNumber(2000000), QStringLiteral("2\u00A0Mio."));
}

TEST(AppLocalizations, MarkersSurviveForTheCallersToSplitAt)
{
    const AppLocalizations en = AppLocalizations::english();
    // The marker goes in as an ordinary parameter and the finished text is cut at it, so a caller
    // can put a link or styled text between the pieces wherever the language places it.
    const QStringList login =
        en.format(key::accountAlreadyExists, l10n::kLoginMarker).split(l10n::kLoginMarker);
    // Two pieces mean the marker occurs exactly once. The spaces beside it belong to the pieces
    // and must not be trimmed.
    EXPECT_EQ(login, QStringList({"Account already exists. ", " with the email used."}));
    // Two different markers in one message stay distinct, so each can be found whatever their
    // order.
    EXPECT_EQ(en.format(key::createAccountConsent, l10n::kTermsMarker, l10n::kPrivacyMarker),
              QStringLiteral("I am 16 or older and accept the ___TERMS___ and ___PRIVACY___"));
    const QStringList sent =
        en.format(key::verificationLinkSent, l10n::kEmailMarker).split(l10n::kEmailMarker);
    EXPECT_EQ(sent, QStringList({"We've sent a verification link to ",
                                 ". Please click the link to verify your account."}));
    EXPECT_EQ(en.format(key::recoveryKitTitle, l10n::kProductName), QStringLiteral("Quorvan Recovery Key"));
    EXPECT_EQ(en.format(key::recoveryInstruction1, l10n::kProductName),
              QStringLiteral("Open Quorvan on your device."));
}

TEST(AppLocalizations, BoundMessagesGiveTheSameText)
{
    const AppLocalizations en = AppLocalizations::english();
    // bind() fixes the key and gives back a callable that takes the parameter later, with the same
    // result as format().
    const auto signingInAs = en.bind(key::signingInAs);
    EXPECT_EQ(signingInAs(QStringLiteral("a@b.c")), en.format(key::signingInAs, "a@b.c"));
    // A number inside a QVariant is written as plain digits.
    EXPECT_EQ(en.bind(key::checkStatusFailed)(QVariant(42)), QStringLiteral("Failed to check status: 42"));
}

TEST(AppLocalizations, ResolvesOnlyTheKnownWhatsNewKeys)
{
    const AppLocalizations en = AppLocalizations::english();
    // The result is optional: it holds a text for a known key and is empty otherwise, so an
    // unknown name is not echoed as text() would do.
    EXPECT_EQ(resolveWhatsNewKey(en, QStringLiteral("wn_1_0_0_welcome_h")),
              QStringLiteral("Welcome to Quorvan 1.0"));
    EXPECT_EQ(resolveWhatsNewKey(en, QStringLiteral("wn_0_9_12_sync_h")), en.text(key::localSync));
    // The match is exact. Another case, a trailing space and an unknown version are refused, and
    // so is "cancel", a real key that is not a What's New entry.
    for (const char* other : {"WN_1_0_0_WELCOME_H", "wn_1_0_0_welcome_h ", "wn_2_0_0_welcome_h", "cancel"}) {
        EXPECT_FALSE(resolveWhatsNewKey(en, QString::fromLatin1(other)).has_value()) << other;
    }
}

TEST(AppLocalizations, ViewsFindTheCatalogueOfTheirScope)
{
    // Builds a chain of root, child and grandchild, so the lookup has parents to climb.
    QObject root;
    QObject* child = new QObject(&root);
    QObject* grandChild = new QObject(child);
    // The spy must exist before setCurrent(), since it counts only signals sent after it is
    // connected.
    QSignalSpy changed(AppLocalizations::notifier(), &LocalizationNotifier::changed);

    AppLocalizations::setCurrent(AppLocalizations::forLanguage(QStringLiteral("hi")));
    EXPECT_EQ(changed.count(), 1);
    // No object in the chain has a catalogue of its own yet, so the current one is used.
    EXPECT_EQ(AppLocalizations::of(grandChild).localeName(), QStringLiteral("hi"));

    // The catalogue is attached to the middle object. The grandchild finds it by going up through
    // its parent, while the root lies above it and keeps the current one.
    AppLocalizations::provide(child, AppLocalizations::forLanguage(QStringLiteral("de")));
    EXPECT_EQ(AppLocalizations::of(grandChild).localeName(), QStringLiteral("de"));
    EXPECT_EQ(AppLocalizations::of(&root).localeName(), QStringLiteral("hi"));
    // Deletes the grandchild as well, because a QObject owns its children, so neither pointer may
    // be used after this. The child also leaves the root's list, so the root does not delete it
    // again.
    delete child;
    EXPECT_EQ(AppLocalizations::of(&root).localeName(), QStringLiteral("hi"));

    // Puts English back for tests that run later in the same process. With no object to start
    // from, of() gives the current catalogue.
    AppLocalizations::setCurrent(AppLocalizations::english());
    EXPECT_EQ(AppLocalizations::of(nullptr).localeName(), QStringLiteral("en"));
}
