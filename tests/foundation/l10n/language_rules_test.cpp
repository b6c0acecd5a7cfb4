/*
 * Pins down the rules AppLocalizations applies on top of a catalogue: plural categories, the
 * choice of a plural arm, compact numbers, inserted values, and the labels of time zones and
 * fonts. Table-driven suites pair a language and a number with the wanted result. Where real
 * wording would get in the way, withMessages builds a localisation from a small inline catalogue,
 * so that the language code decides the outcome. The other tests ask the built-in localisations.
 */
#include <gtest/gtest.h>

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/catalogue_data.h"
#include "foundation/l10n/proper_names.h"
#include "foundation/l10n/qstring_printer.h"

#include <nlohmann/json.hpp>

using namespace quorvan;
namespace key = quorvan::l10n::key;

namespace {

// Wraps the given object as the "messages" of a catalogue. Problems count as failures here,
// because a rejected message would fall back to another text and the test would then be looking at
// the wrong one.
AppLocalizations withMessages(const QString& code, const char* messagesJson)
{
    const auto doc = nlohmann::json::parse(std::string("{\"messages\":") + messagesJson + "}");
    auto texts = l10n::LanguageTexts::parse(doc, l10n::KeyTable::instance());
    EXPECT_TRUE(texts->problems().isEmpty()) << texts->problems().join(QLatin1Char('\n')).toStdString();
    return AppLocalizations::withTexts(code, texts);
}

// One arm writing the number one, one arm inserting the count, a message whose count also stands
// outside its arms, and a message with a zero arm.
constexpr const char* kArms = R"({
    "backupSummaryItems": [{"plural": "p1", "one": ["one item"], "other": [{"param": "p1"}, " items"]}],
    "clipboardClearAfterMinutes": [{"plural": "p1", "one": [{"param": "p1"}, " min"], "other": [{"param": "p1"}, " mins"]}],
    "syncCompleteReceivedOnly": ["got ", {"param": "p1"}, " ", {"plural": "p1", "one": ["item"], "other": ["items"]}],
    "backupSummaryFiles": [{"plural": "p1", "zero": ["no files"], "one": ["one file"], "other": [{"param": "p1"}, " files"]}]})";

// count is signed because negative counts have rules of their own.
struct CategoryCase {
    const char* code;
    qint64 count;
    const char* category;
};

class PluralCategoryTest : public ::testing::TestWithParam<CategoryCase> {};

} // namespace

// Tests the category alone, before an arm is picked. It is not the last word: Bengali puts 0 in
// "one", yet ArmChoiceTest expects the other arm for some messages with that count.
TEST_P(PluralCategoryTest, FollowsTheLanguage)
{
    const CategoryCase& c = GetParam();
    EXPECT_EQ(AppLocalizations::forLanguage(QString::fromLatin1(c.code)).pluralCategory(c.count),
              QString::fromLatin1(c.category));
}

// The languages differ mainly at 0, which is "one" for Bengali, Gujarati, Hindi and Kannada but
// "other" for Malayalam and Marathi. Marathi -1 is "other" although 1 is "one", so the sign is not
// dropped.
INSTANTIATE_TEST_SUITE_P(SixLanguages, PluralCategoryTest,
                         ::testing::Values(CategoryCase{"bn", 0, "one"}, CategoryCase{"bn", 1, "one"},
                                           CategoryCase{"bn", 2, "other"}, CategoryCase{"gu", 0, "one"},
                                           CategoryCase{"hi", 0, "one"}, CategoryCase{"hi", 2, "other"},
                                           CategoryCase{"kn", 0, "one"}, CategoryCase{"ml", 0, "other"},
                                           CategoryCase{"ml", 1, "one"}, CategoryCase{"mr", 0, "other"},
                                           CategoryCase{"mr", 1, "one"}, CategoryCase{"mr", -1, "other"}),
                         [](const auto& info) {
                             // A test name may hold only letters, digits and underscores, so the
                             // minus sign is spelled out: Marathi with -1 becomes mr_minus1.
                             return std::string(info.param.code) + "_" +
                                    (info.param.count < 0 ? "minus" + std::to_string(-info.param.count)
                                                          : std::to_string(info.param.count));
                         });

struct ArmCase {
    const char* code;
    std::string_view key;
    qint64 count;
    const char* expected;
};

class ArmChoiceTest : public ::testing::TestWithParam<ArmCase> {};

TEST_P(ArmChoiceTest, PicksTheArm)
{
    const ArmCase& c = GetParam();
    // All cases read the same four messages, so a difference between two languages can only come
    // from their rules.
    const AppLocalizations l = withMessages(QString::fromLatin1(c.code), kArms);
    EXPECT_EQ(l.format(c.key, c.count), QString::fromUtf8(c.expected));
}

// Take 0 in Bengali, whose category is "one". The one arm of backupSummaryItems has no place for
// the count, so the other arm gives "0 items". In clipboardClearAfterMinutes the one arm inserts
// it, giving "0 min". backupSummaryFiles has a zero arm, which comes before both and gives "no
// files". Where the count stands outside the arms, as in syncCompleteReceivedOnly, the category
// decides: Gujarati reads "got 0 item", Marathi "got 0 items".
INSTANTIATE_TEST_SUITE_P(ZeroAndOne, ArmChoiceTest,
                         ::testing::Values(
                             // A one arm that writes the number one is kept for exactly 1.
                             ArmCase{"bn", key::backupSummaryItems, 0, "0 items"},
                             ArmCase{"gu", key::backupSummaryItems, 0, "0 items"},
                             ArmCase{"hi", key::backupSummaryItems, 0, "0 items"},
                             ArmCase{"kn", key::backupSummaryItems, 0, "0 items"},
                             ArmCase{"hi", key::backupSummaryItems, 1, "one item"},
                             ArmCase{"hi", key::backupSummaryItems, 2, "2 items"},
                             ArmCase{"ml", key::backupSummaryItems, 0, "0 items"},
                             ArmCase{"mr", key::backupSummaryItems, 0, "0 items"},
                             ArmCase{"bn", key::backupSummaryItems, -3, "-3 items"},
                             // A one arm that inserts the count serves all of category one.
                             ArmCase{"bn", key::clipboardClearAfterMinutes, 0, "0 min"},
                             ArmCase{"ml", key::clipboardClearAfterMinutes, 0, "0 mins"},
                             // The count shown outside the arms: the arm is only the noun.
                             ArmCase{"gu", key::syncCompleteReceivedOnly, 0, "got 0 item"},
                             ArmCase{"mr", key::syncCompleteReceivedOnly, 0, "got 0 items"},
                             ArmCase{"kn", key::syncCompleteReceivedOnly, 5, "got 5 items"},
                             ArmCase{"bn", key::backupSummaryFiles, 0, "no files"},
                             ArmCase{"bn", key::backupSummaryFiles, 1, "one file"},
                             // French keeps its one arm for 0.
                             ArmCase{"fr", key::backupSummaryItems, 0, "one item"}),
                         [](const auto& info) {
                             // The key is part of the name because the same language and count
                             // occur with several messages, such as Bengali with 0, and names must
                             // not repeat.
                             return std::string(info.param.code) + "_" + std::string(info.param.key) + "_" +
                                    (info.param.count < 0 ? "minus" + std::to_string(-info.param.count)
                                                          : std::to_string(info.param.count));
                         });

struct CompactCase {
    const char* code;
    qint64 value;
    const char* expected;
};

class CompactNumberTest : public ::testing::TestWithParam<CompactCase> {};

// Compares exact characters, so the kind of space and the spelling of the unit matter as much as
// the digits.
TEST_P(CompactNumberTest, UsesTheLocaleFormAndDigits)
{
    const CompactCase& c = GetParam();
    EXPECT_EQ(AppLocalizations::forLanguage(QString::fromLatin1(c.code)).compactNumber(c.value),
              QString::fromUtf8(c.expected));
}

// 999 stays whole, and 1500 becomes 1.5 with a unit for thousand. Bengali and Marathi use their
// own digits, the other four ASCII ones. A no-break space, U+00A0, stands before the unit except
// in Kannada and Malayalam. The Hindi unit spells one letter as U+091C followed by U+093C; the
// single precomposed character would not match.
INSTANTIATE_TEST_SUITE_P(SixLanguages, CompactNumberTest,
                         ::testing::Values(CompactCase{"hi", 999, "999"}, CompactCase{"bn", 999, "৯৯৯"},
                                           CompactCase{"bn", 1500, "১.৫\u00A0হা"},
                                           CompactCase{"gu", 1500, "1.5\u00A0હજાર"},
                                           CompactCase{"hi", 1500, "1.5\u00A0ह\u091C\u093Cार"},
                                           CompactCase{"mr", 1500, "१.५\u00A0ह"},
                                           CompactCase{"kn", 1500, "1.5ಸಾ"}, CompactCase{"ml", 1500, "1.5K"}),
                         [](const auto& info) {
                             return std::string(info.param.code) + "_" + std::to_string(info.param.value);
                         });

TEST(LanguageRules, InsertedNumbersAndTextsStayAsGiven)
{
    for (const char* code : {"bn", "gu", "hi", "kn", "ml", "mr"}) {
        const AppLocalizations l = withMessages(QString::fromLatin1(code), R"({
            "totalLabel": [{"param": "p1"}, " x"],
            "failedToCheckForUpdates": ["e: ", {"param": "p1"}]})");
        // A plain inserted number gets no grouping and keeps its ASCII digits, in Bengali and
        // Marathi too, where compactNumber would change them.
        EXPECT_EQ(l.format(key::totalLabel, 1234567), QStringLiteral("1234567 x")) << code;
        // The value looks like a place to be filled in but must come out as it is, so inserted
        // text is not expanded a second time.
        EXPECT_EQ(l.format(key::failedToCheckForUpdates, QStringLiteral("{1}")), QStringLiteral("e: {1}"))
            << code;
        // The name is the requested code, even when the texts come from a hand-made catalogue.
        EXPECT_EQ(l.localeName(), QString::fromLatin1(code));
    }
}

TEST(LanguageRules, TimeZoneAndFontLabelsJoinTheNames)
{
    const AppLocalizations en = AppLocalizations::english();
    // The slash of the identifier becomes a separator with a space on both sides.
    EXPECT_EQ(l10n::timeZoneLabel(en, QStringLiteral("Pacific/Auckland")),
              QStringLiteral("Pacific / Auckland"));
    // A city with a text of its own shows that text, here with a full stop and an apostrophe the
    // identifier cannot give.
    EXPECT_EQ(l10n::timeZoneLabel(en, QStringLiteral("America/St_Johns")),
              QStringLiteral("America / St. John's"));
    // A place without one is shown from its identifier, with the underscore turned into a space.
    EXPECT_EQ(l10n::timeZoneLabel(en, QStringLiteral("Etc/Some_Place")), QStringLiteral("Etc / Some Place"));
    // An identifier with two slashes is returned whole, underscore included.
    EXPECT_EQ(l10n::timeZoneLabel(en, QStringLiteral("America/Argentina/Buenos_Aires")),
              QStringLiteral("America/Argentina/Buenos_Aires"));
    for (const char* code : {"bn", "gu", "hi"}) {
        const AppLocalizations l = AppLocalizations::forLanguage(QString::fromLatin1(code));
        // The expected label is put together from the catalogue's own texts, so a changed
        // translation of either name does not break the test.
        EXPECT_EQ(l10n::timeZoneLabel(l, QStringLiteral("Pacific/Auckland")),
                  l.text(key::continentPacific) + QStringLiteral(" / ") + l.text(key::cityAuckland));
        // Without a slash there is nothing to join, and the identifier is returned. The word
        // "system" is the exception and gets the text for the system default.
        EXPECT_EQ(l10n::timeZoneLabel(l, QStringLiteral("UTC")), QStringLiteral("UTC"));
        EXPECT_EQ(l10n::timeZoneLabel(l, QStringLiteral("system")), l.text(key::systemDefault));
    }
    const AppLocalizations bn = AppLocalizations::forLanguage(QStringLiteral("bn"));
    // A font with a translated name shows it in brackets after its own name, which stays readable
    // in Latin letters; a font without one keeps its name alone.
    EXPECT_EQ(l10n::fontLabel(bn, QStringLiteral("Noto Sans Bengali")),
              QStringLiteral("Noto Sans Bengali (নোটো সংস্কৃত বাংলা)"));
    EXPECT_EQ(l10n::fontLabel(bn, QStringLiteral("Some Font")), QStringLiteral("Some Font"));
}
