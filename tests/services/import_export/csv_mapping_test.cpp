/*
 * Follows a CSV table from raw columns to items: a target is suggested for each column, cell text
 * is rewritten into its stored form, rows become items, and the mapping turns into JSON with a
 * settings key built from the layout's fingerprint. The suggestion and normalising parts run from
 * tables, where each entry becomes a test of its own. Tests that normalise values set a time zone
 * first, because local times are written out in UTC. The Bitwarden test chains detection,
 * suggestion, profile mapping and conversion in that order, since later steps take earlier output.
 */
#include "services/import_export/column_mapping_heuristics.h"
#include "services/import_export/csv_format_detector.h"
#include "services/import_export/csv_value_normalizer.h"
#include "services/import_export/generic_csv_converter.h"
#include "services/import_export/saved_csv_mapping.h"
#include "support/case_name.h"
#include "support/scoped_time_zone.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// Leaving out the label differs from passing an empty one: nullopt means no custom label, so the
// converter may look one up from the key, while an empty QString is itself a custom label and is
// kept.
ColumnTarget field(const char* key, FieldType type, std::optional<QString> label = std::nullopt)
{
    return ColumnTarget::field(QString::fromLatin1(key), type, std::move(label));
}

// One table entry: the input columns, the target each should get, in column order, and the item
// type that follows from those targets.
struct MappingCase {
    const char* name;
    bool hasHeader;
    QStringList headers;
    QList<QStringList> rows;
    QList<ColumnTarget> expected;
    // Worked out from the suggested mapping alone, so the cell values can affect it only through
    // the targets they led to.
    QString itemType;
};

class Heuristics : public ::testing::TestWithParam<MappingCase> {};

// Compares the full list of targets, so a column that gets an unexpected role fails the case even
// when the other columns are right.
TEST_P(Heuristics, SuggestsTargets)
{
    const MappingCase& c = GetParam();
    const ColumnMapping mapping = ColumnMappingHeuristics::suggest(c.hasHeader, c.headers, c.rows);
    EXPECT_EQ(mapping.values(), c.expected);
    EXPECT_EQ(ColumnMappingHeuristics::suggestItemType(mapping), c.itemType);
}

// Single letters look like no URL, date, number or secret, so a case that uses these rows tests
// the header names alone.
const QList<QStringList> kTwoRows = {{"a", "b", "c", "d", "e"}, {"f", "g", "h", "i", "j"}};

// Each case ends with exactly one item name, taken from whatever column can spare it: a date
// column in values_without_header, and the URL itself when only a password stands beside it.
// Values count when headers don't help, but half_urls_are_not_website shows that one URL in two
// rows is not enough. In otp_before_card_digits the sixteen digits all lie between 2 and 7, so
// they are valid base32 as well as card-like, and the one-time password reading wins.
INSTANTIATE_TEST_SUITE_P(
    Table, Heuristics,
    ::testing::Values(MappingCase{"standard_names",
                                  true,
                                  {"Name", "URL", "Login", "Password", "Comment"},
                                  kTwoRows,
                                  {ColumnTarget::itemName(), field("website", FieldType::text),
                                   field("username", FieldType::text), field("password", FieldType::password),
                                   field("notes", FieldType::multiline)},
                                  "password"},
                      MappingCase{"second_url_and_name_are_custom",
                                  true,
                                  {"Title", "URL", "Name", "Link"},
                                  {{"a", "b", "c", "d"}},
                                  {ColumnTarget::itemName(), field("website", FieldType::text),
                                   field("name", FieldType::text, "Name"),
                                   field("link", FieldType::text, "Link")},
                                  "password"},
                      MappingCase{"bookkeeping_never_standard",
                                  true,
                                  {"Folder", "Password"},
                                  {{"https://a.example", "x"}, {"https://b.example", "y"}},
                                  {ColumnTarget::itemName(), field("password", FieldType::password)},
                                  "password"},
                      MappingCase{"values_without_header",
                                  false,
                                  {"Column 1", "Column 2", "Column 3"},
                                  {{"me@example.com", "4111 1111 1111 1111", "31/01/2024"},
                                   {"you@example.org", "5500-0000-0000-0004", "2024-01-31"}},
                                  {field("username", FieldType::text), field("number", FieldType::text),
                                   ColumnTarget::itemName()},
                                  "creditCard"},
                      MappingCase{"otp_before_card_digits",
                                  false,
                                  {"Column 1", "Column 2"},
                                  {{"x", "2345234523452345"}, {"y", "7777222233334444"}},
                                  {ColumnTarget::itemName(), field("totp", FieldType::password)},
                                  "password"},
                      MappingCase{"dotted_dates_look_like_hosts",
                                  false,
                                  {"Column 1", "Column 2"},
                                  {{"31.01.2024", "a"}, {"01.02.2024", "b"}},
                                  {field("website", FieldType::text), ColumnTarget::itemName()},
                                  "password"},
                      MappingCase{"half_urls_are_not_website",
                                  true,
                                  {"Where", "What"},
                                  {{"https://a.example", "x\ny"}, {"plain", "z"}},
                                  {ColumnTarget::itemName(), field("what", FieldType::multiline, "What")},
                                  "password"},
                      MappingCase{"website_becomes_name_when_alone",
                                  true,
                                  {"URL", "Password"},
                                  {{"https://a.example", "x"}},
                                  {ColumnTarget::itemName(), field("password", FieldType::password)},
                                  "password"},
                      MappingCase{"notes_and_holder",
                                  true,
                                  {"Title", "Notes", "Cardholder"},
                                  {{"t", "n", "h"}},
                                  {ColumnTarget::itemName(), field("notes", FieldType::notes),
                                   field("cardholderName", FieldType::text)},
                                  "creditCard"},
                      MappingCase{"notes_alone",
                                  true,
                                  {"Title", "Notes", "Memo"},
                                  {{"t", "n", "m"}},
                                  {ColumnTarget::itemName(), field("notes", FieldType::notes),
                                   field("memo", FieldType::text, "Memo")},
                                  "note"},
                      MappingCase{"dates_column",
                                  true,
                                  {"Title", "Since"},
                                  {{"t", "2024-01-31"}, {"u", "31/01/2024"}},
                                  {ColumnTarget::itemName(), field("since", FieldType::date, "Since")},
                                  "password"},
                      MappingCase{"pin_alone",
                                  true,
                                  {"Title", "PIN"},
                                  {{"t", "1234"}},
                                  {ColumnTarget::itemName(), field("pinCode", FieldType::password)},
                                  "pin"}),
    [](const auto& info) { return test::caseName(info.param.name); });

// One cell and its stored form. Where the expected text equals the input, the value could not be
// read as its type and must come back unchanged instead of being emptied or half converted.
struct NormalizeCase {
    const char* name;
    QString value;
    FieldType type;
    // Settles numeric dates that can be read both ways. It doesn't force a reading: 24.12.23 under
    // month-first still becomes 24 December 2023, and 2024/2/29 has its year in front.
    CsvValueNormalizer::DateOrder order;
    QString expected;
};

class Normalizer : public ::testing::TestWithParam<NormalizeCase> {};

// With the zone at UTC, a date without a time keeps its calendar day when written out. Under
// another zone the same expected strings would be shifted by its offset.
TEST_P(Normalizer, WritesStoredForm)
{
    const test::ScopedTimeZone zone("UTC");
    const NormalizeCase& c = GetParam();
    EXPECT_EQ(CsvValueNormalizer(c.order).normalize(c.value, c.type), c.expected);
}

// The same text tells the two apart: 03/04/2024 is 3 April under kDay and 4 March under kMonth.
constexpr auto kDay = CsvValueNormalizer::DateOrder::dayFirst;
constexpr auto kMonth = CsvValueNormalizer::DateOrder::monthFirst;

// Bare digits are converted with care: 1700000000 and 1700000000000 give the same moment as
// seconds and milliseconds, but the nine digits of 100000000 and the eight of 20240131 stay as
// text. Two-digit years split across centuries, 23 giving 2023 and 70 giving 1970. A base32 secret
// loses its spaces and becomes upper case with default settings filled in, yet one made only of
// letters is left alone, as is a counter-based hotp address. A date followed by an unreadable time
// is refused whole.
INSTANTIATE_TEST_SUITE_P(
    Table, Normalizer,
    ::testing::Values(
        NormalizeCase{"blank", "   ", FieldType::date, kDay, ""},
        NormalizeCase{"text_trimmed", "  a b ", FieldType::text, kDay, "a b"},
        NormalizeCase{"day_first", "03/04/2024", FieldType::date, kDay, "2024-04-03T00:00:00.000Z"},
        NormalizeCase{"month_first", "03/04/2024", FieldType::date, kMonth, "2024-03-04T00:00:00.000Z"},
        NormalizeCase{"april_31_refused", "31/04/2024", FieldType::date, kDay, "31/04/2024"},
        NormalizeCase{"leap_day", "2024/2/29", FieldType::date, kMonth, "2024-02-29T00:00:00.000Z"},
        NormalizeCase{"two_digit_year", "24.12.23", FieldType::date, kMonth, "2023-12-24T00:00:00.000Z"},
        NormalizeCase{"seventy_is_1970", "1/2/70", FieldType::date, kMonth, "1970-01-02T00:00:00.000Z"},
        NormalizeCase{"epoch_seconds", "1700000000", FieldType::dateTime, kMonth, "2023-11-14T22:13:20.000Z"},
        NormalizeCase{"epoch_millis", "1700000000000", FieldType::dateTime, kMonth,
                      "2023-11-14T22:13:20.000Z"},
        NormalizeCase{"epoch_1973_stays", "100000000", FieldType::dateTime, kMonth, "100000000"},
        NormalizeCase{"eight_digits_stay", "20240131", FieldType::date, kMonth, "20240131"},
        NormalizeCase{"named_month_first", "Jan 5th, 2024", FieldType::date, kMonth,
                      "2024-01-05T00:00:00.000Z"},
        NormalizeCase{"named_day_first", "5 January 2024", FieldType::date, kMonth,
                      "2024-01-05T00:00:00.000Z"},
        NormalizeCase{"named_with_time", "5 Sept. 24 14:30", FieldType::dateTime, kMonth,
                      "2024-09-05T14:30:00.000Z"},
        NormalizeCase{"date_with_bad_time", "5 Sept. 24 later", FieldType::dateTime, kMonth,
                      "5 Sept. 24 later"},
        NormalizeCase{"iso_offset_kept", "2024-05-01T12:00:00+02:00", FieldType::dateTime, kMonth,
                      "2024-05-01T10:00:00.000Z"},
        NormalizeCase{"signed_year", "-0044-03-15", FieldType::date, kMonth, "-0044-03-15T00:00:00.000Z"},
        NormalizeCase{"pm_over_12_stays", "13:00 pm", FieldType::time, kMonth, "13:00 pm"},
        NormalizeCase{"base32_secret", "jbsw y3dp ehpk 3pxp", FieldType::otp, kMonth,
                      R"({"secret":"JBSWY3DPEHPK3PXP","digits":6,"period":30,"algorithm":"SHA1"})"},
        NormalizeCase{"letters_only_secret_stays", "ABCDEFGHIJKLMNOP", FieldType::otp, kMonth,
                      "ABCDEFGHIJKLMNOP"},
        NormalizeCase{"hotp_uri_stays", "otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV", FieldType::otp, kMonth,
                      "otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV"},
        NormalizeCase{
            "totp_uri", "otpauth://totp/Acme:me?secret=jbakq3syrdoz7pza&issuer=Acme&digits=8", FieldType::otp,
            kMonth,
            R"({"secret":"JBSWY3DPEHPK3PXP","issuer":"Acme","accountName":"me","digits":8,"period":30,"algorithm":"SHA1"})"},
        NormalizeCase{"json_kept", R"({"secret":"X"})", FieldType::otp, kMonth, R"({"secret":"X"})"}),
    [](const auto& info) { return test::caseName(info.param.name); });

// A time without a date needs a day to form a full timestamp, and the current day is used.
TEST(NormalizerTime, TimeOfDayIsToday)
{
    const test::ScopedTimeZone zone("UTC");
    // currentDate works in local time, so the zone has to be set before this line for the day to
    // match the UTC day in the output.
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    EXPECT_EQ(CsvValueNormalizer().normalize(QStringLiteral("3:07 pm"), FieldType::time),
              today + QStringLiteral("T15:07:00.000Z"));
    // Twelve is the special hour of the 12-hour clock: 12:00 am is hour 0, whereas 3:07 pm above
    // simply adds 12 to give 15:07.
    EXPECT_EQ(CsvValueNormalizer().normalize(QStringLiteral("12:00 am"), FieldType::time),
              today + QStringLiteral("T00:00:00.000Z"));
}

// Berlin is one hour ahead of UTC in January, so 00:00 on the 5th is 23:00 on the 4th. The stored
// day differs from the typed one, and a reader must convert back to local time to see the 5th
// again.
TEST(NormalizerTime, LocalMidnightEastOfGreenwichIsThePreviousUtcDay)
{
    const test::ScopedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(CsvValueNormalizer().normalize(QStringLiteral("2024-01-05"), FieldType::date),
              QStringLiteral("2024-01-04T23:00:00.000Z"));
}

// The order is decided for a whole column so that ambiguous cells follow the clear ones. 25 can't
// be a month, so 25/12/2023 makes 03/04/2024 in the same column day-first too.
TEST(DateOrderVote, DecidesPerColumn)
{
    using N = CsvValueNormalizer;
    EXPECT_EQ(N::detectDateOrder({"25/12/2023", "03/04/2024"}), N::DateOrder::dayFirst);
    EXPECT_EQ(N::detectDateOrder({"12/25/2023", "03/04/2024"}), N::DateOrder::monthFirst);
    // With nothing but ambiguous dates there is no evidence either way, and month-first is the
    // default.
    EXPECT_EQ(N::detectDateOrder({"03/04/2024"}), N::DateOrder::monthFirst);
}

// Three rows cover a type taken from the file, a name that has to be found elsewhere, and a row
// that yields no item.
TEST(Converter, BitwardenRowsBecomeItems)
{
    const CsvDetection d =
        CsvFormatDetector::detect("type,name,login_uri,login_username,login_password,notes,folder\n"
                                  "Card,Visa,,,,n,\n"
                                  "login,,https://mail.example,me,pw,,Work\n"
                                  ",,,,,,Work\n",
                                  QStringLiteral("bw.csv"));
    // The profile is dereferenced in the calls below, so the test has to stop here when none was
    // recognised.
    ASSERT_TRUE(d.profile);
    // The suggested mapping is the starting point and the recognised profile is then applied to
    // it, matching columns by their normalised headers.
    const ColumnMapping mapping = GenericCsvConverter::mappingFromProfile(
        ColumnMappingHeuristics::suggest(true, d.headers, d.rows), d.normalizedHeaders, *d.profile);
    CsvConversionOptions options = GenericCsvConverter::optionsForProfile(d.normalizedHeaders, *d.profile);
    options.fallbackName = QStringLiteral("Untitled");
    const auto items = GenericCsvConverter::convert(mapping, options, d.rows).items;
    // Also guards the indexing below, since a failed ASSERT leaves the test.
    ASSERT_EQ(items.size(), 2); // a row with a value only in an ignored column gives nothing
    EXPECT_EQ(items[0].type, QStringLiteral("creditCard"));
    EXPECT_EQ(items[0].name, QStringLiteral("Visa"));
    EXPECT_EQ(items[1].type, QStringLiteral("password"));
    // The name cell of this row is empty, and its URL is preferred to the "Untitled" fallback set
    // above.
    EXPECT_EQ(items[1].name, QStringLiteral("https://mail.example"));
    // The URL remains a field although it also supplied the name, and the empty notes cell adds
    // nothing. That leaves website, username and password, which puts the password at order 2,
    // counted from zero.
    ASSERT_EQ(items[1].fields.size(), 3);
    EXPECT_EQ(items[1].fields[2]["key"], "password");
    EXPECT_EQ(items[1].fields[2]["type"], "password");
    EXPECT_EQ(items[1].fields[2]["order"], 2);
    EXPECT_NE(items[0].id, items[1].id);
}

// Checks field order, labels, blank cells and naming together, using a hand-built mapping so that
// no suggestion or profile interferes.
TEST(Converter, OrderNamesAndEmptyCells)
{
    // Columns 0, 2 and 3 have no custom label, while column 1 has an empty one. The label checks
    // below depend on this difference.
    ColumnMapping mapping{{0, field("a", FieldType::text)},
                          {1, field("b", FieldType::password, QString())},
                          {2, field("c", FieldType::text)},
                          {3, field("d", FieldType::text)}};
    CsvConversionOptions options;
    options.fallbackName = QStringLiteral("Fallback");
    // Blank cells now become fields too, but only in a row that holds some value: the third row is
    // entirely blank and still gives no item, hence two items.
    options.skipEmptyFields = false;
    // A partial order: the listed columns come first and the rest follow by index, so 2, 0 is
    // completed with 1, 3 and the keys read c, a, b, d.
    options.columnOrder = {2, 0};
    options.fieldLabel = [](const QString& key) { return key.toUpper(); };
    // One character over the limit for a derived name, which is cut to 60 characters with three
    // dots added.
    const QString longValue(61, QLatin1Char('x'));
    const auto items =
        GenericCsvConverter::convert(mapping, options,
                                     {{"", "pw", longValue, ""}, {"", "pw", "", ""}, {"", "", "", ""}})
            .items;
    ASSERT_EQ(items.size(), 2);
    QStringList keys;
    for (const auto& f : items[0].fields) {
        keys.append(QString::fromStdString(f["key"]));
    }
    EXPECT_EQ(keys, (QStringList{"c", "a", "b", "d"}));
    EXPECT_EQ(items[0].fields[1]["label"], "A");
    // The empty custom label survives. Had it been treated as missing, the fieldLabel callback
    // would have produced "B".
    EXPECT_EQ(items[0].fields[2]["label"], "");
    EXPECT_EQ(items[0].name, QString(60, QLatin1Char('x')) + QStringLiteral("..."));
    // Only the password cell has a value in this row. A password must not show up as an item's
    // name, so the fallback is used.
    EXPECT_EQ(items[1].name, QStringLiteral("Fallback"));
}

// The fingerprint decides whether a remembered mapping applies to another file, so it must ignore
// differences in header case yet change with the delimiter.
TEST(RememberedMapping, FingerprintFollowsNormalisedHeaders)
{
    const auto a = csvLayoutFingerprint(",", true, std::nullopt, {"Name", "URL", "Password"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 32);
    EXPECT_EQ(a, csvLayoutFingerprint(",", true, std::nullopt, {"name", "url", "PASSWORD"}));
    EXPECT_NE(a, csvLayoutFingerprint(";", true, std::nullopt, {"Name", "URL", "Password"}));
    // Headers of pure punctuation leave nothing to identify the layout by, so there is no
    // fingerprint, and no unrelated files can share one.
    EXPECT_FALSE(csvLayoutFingerprint(",", true, std::nullopt, {"!!", "--"}));
    // Without a header row the generated "Column 1" names are not used, as they would fit many
    // files. The given cells count instead, and these are punctuation only.
    EXPECT_FALSE(csvLayoutFingerprint(",", false, QStringList{"?", "."}, {"Column 1", "Column 2"}));
    // An extra empty cell still changes the result, because the number of columns is part of the
    // layout.
    EXPECT_NE(csvLayoutFingerprint(",", false, QStringList{"a", "b"}, {}),
              csvLayoutFingerprint(",", false, QStringList{"a", "b", ""}, {}));
    EXPECT_EQ(csvMappingSettingKey(*a), QStringLiteral("csv_mapping_") + *a);
}

// Saved settings must come back equal, and damaged ones must either fall back to defaults or be
// refused as a whole.
TEST(RememberedMapping, JsonRoundTripAndTolerance)
{
    SavedCsvMapping m;
    // Column 1 is left out on purpose: columns are stored by index, so gaps must survive the round
    // trip.
    m.columns = {{0, ColumnTarget::itemName()}, {2, field("website", FieldType::text, "Site")}};
    m.columnOrder = {2, 0};
    m.defaultItemType = QStringLiteral("note");
    m.skipEmptyFields = false;
    m.skipRows = 1;
    const auto json = m.toJson();
    // Comparing the dumped text fixes the key order as well as the values, which works because
    // ordered_json keeps insertion order. A missing label is written as null, distinct from an
    // empty string.
    EXPECT_EQ(
        json.dump(),
        R"({"defaultItemType":"note","skipEmptyFields":false,"skipRows":1,"columnOrder":[2,0],"columns":{"0":{"role":"itemName","fieldKey":"","customLabel":null,"fieldType":"text"},"2":{"role":"field","fieldKey":"website","customLabel":"Site","fieldType":"text"}}})");
    EXPECT_EQ(SavedCsvMapping::fromJson(json), m);

    // Column "x" is dropped because its key is no index, and column 1 keeps its place as ignored
    // because its role is unknown. The negative skipRows becomes 0, and the absent skipEmptyFields
    // becomes true.
    const auto loose = SavedCsvMapping::fromJson(nlohmann::ordered_json::parse(
        R"({"skipRows":-3,"columns":{"x":{},"1":{"role":"nope","fieldType":"odd"}}})"));
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->skipRows, 0);
    EXPECT_TRUE(loose->skipEmptyFields);
    EXPECT_EQ(loose->columns.value(1), ColumnTarget::ignored());
    // A fraction is not rounded or cut to 2 but replaced by the default 0.
    EXPECT_EQ(
        SavedCsvMapping::fromJson(nlohmann::ordered_json::parse(R"({"skipRows":2.5,"columns":{"0":{}}})"))
            ->skipRows,
        0);
    // A default item type that isn't a string rejects the whole mapping, unlike the bad numbers
    // above.
    EXPECT_FALSE(SavedCsvMapping::fromJson(
        nlohmann::ordered_json::parse(R"({"defaultItemType":3,"columns":{"0":{}}})")));
    // Once the unusable key is dropped no column is left, and a mapping without columns is
    // refused.
    EXPECT_FALSE(SavedCsvMapping::fromJson(nlohmann::ordered_json::parse(R"({"columns":{"x":{}}})")));
}

} // namespace
} // namespace quorvan
