/*
 * Checks how digits, file sizes, counts, dates and times are written for a language and a date
 * format. Digits and sizes run from tables, the rest from single tests. FormatUtils takes both
 * settings packed by `ctx`, while DateFormatting and NumeralLocalizer take the language as a plain
 * argument, so several cases send one input through two helpers and expect them to agree. Most
 * date cases share `kDate`, whose afternoon hour tells 24-hour output from 12-hour output.
 */
#include "support/case_name.h"
#include "support/scoped_time_zone.h"
#include "widgets/kit/format_utils.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

FormatContext ctx(const QString& locale, const QString& dateFormat = "system")
{
    return {locale, dateFormat};
}

struct DigitCase {
    QString locale;
    QString digits; // "0123456789" through FormatUtils and through NumeralLocalizer alike
};

class Digits : public ::testing::TestWithParam<DigitCase> {};

// One table: a language writes the same digits whichever helper formats a text.
TEST_P(Digits, PerLanguage)
{
    const DigitCase c = GetParam();
    EXPECT_EQ(FormatUtils::localizeDigits(ctx(c.locale), "0123456789"), c.digits);
    EXPECT_EQ(NumeralLocalizer::localize("0123456789", c.locale), c.digits);
}

// Builds the ten digits upwards from the code point of zero, since Unicode lays out a script's
// decimal digits in one unbroken run: 0x09E6 yields U+09E6 to U+09EF.
QString run(char32_t zero)
{
    QString s;
    for (char32_t d = 0; d < 10; ++d) {
        const char32_t cp = zero + d;
        s += QString::fromUcs4(&cp, 1);
    }
    return s;
}

const QString kAscii = "0123456789";

// Tamil expects ASCII digits although it has a script of its own, and a region suffix changes
// nothing: ur_PK expects the same run as ur. The locale names each case because the framework
// needs unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Languages, Digits,
                         ::testing::Values(DigitCase{"hi", run(0x0966)}, DigitCase{"mr", run(0x0966)},
                                           DigitCase{"ne", run(0x0966)}, DigitCase{"bn", run(0x09E6)},
                                           DigitCase{"gu", run(0x0AE6)}, DigitCase{"pa", run(0x0A66)},
                                           DigitCase{"or", run(0x0B66)}, DigitCase{"ta", kAscii},
                                           DigitCase{"te", run(0x0C66)}, DigitCase{"kn", run(0x0CE6)},
                                           DigitCase{"ml", run(0x0D66)}, DigitCase{"ur", run(0x06F0)},
                                           DigitCase{"ur_PK", run(0x06F0)}, DigitCase{"hi_IN", run(0x0966)},
                                           DigitCase{"en_US", kAscii}, DigitCase{"en", kAscii},
                                           DigitCase{"de", kAscii}, DigitCase{"es", kAscii},
                                           DigitCase{"fr", kAscii}, DigitCase{"it", kAscii}),
                         [](const auto& info) { return quorvan::test::caseName(info.param.locale); });

TEST(FormatUtils, OtherCharactersAndSurrogatesAreKept)
{
    // The emoji takes two UTF-16 units in a QString, so a conversion that walks unit by unit has
    // to pass both halves through unchanged while 1 and 2 around it become Bengali.
    const QString emoji = QString::fromUcs4(U"a1\U0001F600 2");
    EXPECT_EQ(FormatUtils::localizeDigits(ctx("bn"), emoji), QString::fromUcs4(U"a\u09E7\U0001F600 \u09E8"));
}

struct SizeCase {
    long long bytes;
    QString english;
};

class FileSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FileSizes, English)
{
    EXPECT_EQ(FormatUtils::formatFileSize(ctx("en"), GetParam().bytes), GetParam().english);
}

// The unit changes at exact powers of 1024, and the value is rounded after the unit is chosen:
// 1048575 bytes is still below 1 MB, so 1023.999 KB rounds to "1,024 KB". Plain bytes stay
// ungrouped, as in "1023 B". The last case is 5 GB plus a tenth, giving "5.1 GB".
INSTANTIATE_TEST_SUITE_P(Steps, FileSizes,
                         ::testing::Values(SizeCase{0, "0 B"}, SizeCase{1023, "1023 B"},
                                           SizeCase{1024, "1 KB"}, SizeCase{1048575, "1,024 KB"},
                                           SizeCase{1048576, "1 MB"}, SizeCase{1572864, "1.5 MB"},
                                           SizeCase{1073741824, "1 GB"},
                                           SizeCase{5LL * 1073741824 + 107374182, "5.1 GB"}),
                         [](const auto& info) { return quorvan::test::caseName(info.param.bytes); });

TEST(FormatUtils, HindiSizesAndCountsUseDevanagari)
{
    // The number takes Devanagari digits while the unit stays in Latin letters.
    EXPECT_EQ(FormatUtils::formatFileSize(ctx("hi"), 1023), QString::fromUtf8("१०२३ B"));
    EXPECT_EQ(FormatUtils::formatFileSize(ctx("hi"), 1572864), QString::fromUtf8("१.५ MB"));
    EXPECT_EQ(FormatUtils::localizeInt(ctx("hi"), 42), QString::fromUtf8("४२"));
    EXPECT_EQ(FormatUtils::formatGroupedInt(ctx("en"), 1234567), "1,234,567");
}

const QDateTime kDate(QDate(2025, 1, 5), QTime(14, 30));

TEST(DateFormatting, PatternsAndTimes)
{
    // DateFormatting::formatDate drops the time part of the pattern. FormatUtils::formatDate,
    // tested further down, keeps it for the same pattern.
    EXPECT_EQ(DateFormatting::formatDate(kDate, "yyyy-MM-dd HH:mm", "en"), "2025-01-05");
    EXPECT_EQ(DateFormatting::formatDateTime(kDate, "dd/MM/yyyy HH:mm", "at", "en"), "05/01/2025 at 14:30");
    // Locale data differs in the gap before PM: it is either a plain space or the narrow no-break
    // space U+202F, so both spellings pass.
    EXPECT_TRUE(DateFormatting::formatDateTime(kDate, "MM/dd/yyyy h:mm a", "at", "en").endsWith("2:30 PM") ||
                DateFormatting::formatDateTime(kDate, "MM/dd/yyyy h:mm a", "at", "en")
                    .endsWith(QString::fromUtf8("2:30\u202fPM")));
    EXPECT_EQ(DateFormatting::formatDate(kDate, "system", "en"), "Jan 5, 2025");
    // An unknown format falls back to the result of "system" and does not fail or print the text
    // itself.
    EXPECT_EQ(DateFormatting::formatDate(kDate, "no such format", "en"), "Jan 5, 2025");
    EXPECT_EQ(DateFormatting::formatDate(kDate, "yyyy-MM-dd", "ta"), "2025-01-05");
    // The raw patterns and skeletons take the language's digits too, as every date does.
    EXPECT_EQ(DateFormatting::formatPattern(kDate, "yyyy-MM-dd", "ur"), QString::fromUtf8("۲۰۲۵-۰۱-۰۵"));
    // The skeleton lets the locale choose the hour cycle and layout, so the check asks just that
    // no ASCII digit is left.
    EXPECT_FALSE(DateFormatting::formatSkeleton(kDate, "jm", "ur").contains(QRegularExpression("[0-9]")));
    // This call takes no date format and gives 24-hour time even for English.
    // FormatUtils::formatTime with "system" gives 2:30 PM for the same moment.
    EXPECT_EQ(DateFormatting::formatTime(kDate, "en"), "14:30");
}

// One instant, read where the user is now: a zone changed while the application runs counts, as
// it does for every other date of the window.
TEST(DateFormatting, AnInstantReadsInTheZoneOfTheMoment)
{
    // Half an hour before midnight UTC puts the zones on different days: Berlin, one hour ahead,
    // already reads 00:30 on 6 March, while New York, five hours behind, reads 18:30 on the 5th.
    const QDateTime instant = QDateTime::fromString(QStringLiteral("2024-03-05T23:30:00Z"), Qt::ISODate);
    const std::pair<const char*, const char*> zones[] = {
        {"UTC", "Mar 5, 2024"}, {"Europe/Berlin", "Mar 6, 2024"}, {"America/New_York", "Mar 5, 2024"}};
    for (const auto& [zone, day] : zones) {
        // Lives for one pass of the loop, so the expectations below run with this zone in force.
        const test::ScopedTimeZone scoped(zone);
        EXPECT_EQ(DateFormatting::formatDate(instant, "system", "en").toStdString(), day) << zone;
        // The same instant, now held as local time instead of UTC, must land on the same day.
        EXPECT_EQ(DateFormatting::formatDate(instant.toLocalTime(), "system", "en").toStdString(), day)
            << zone;
        EXPECT_EQ(DateFormatting::formatTime(instant, "en").toStdString(),
                  instant.toLocalTime().toString("HH:mm").toStdString())
            << zone;
    }
}

TEST(FormatUtils, DatesFollowTheDateFormat)
{
    EXPECT_EQ(FormatUtils::formatDate(ctx("en", "yyyy-MM-dd HH:mm"), kDate), "2025-01-05 14:30");
    EXPECT_EQ(FormatUtils::formatDate(ctx("en", "system"), kDate), "Jan 5, 2025");
    EXPECT_EQ(FormatUtils::formatDate(ctx("hi", "yyyy-MM-dd"), kDate), QString::fromUtf8("२०२५-०१-०५"));
    // Tamil keeps ASCII digits, as DateFormatting does.
    EXPECT_EQ(FormatUtils::formatDate(ctx("ta", "yyyy-MM-dd"), kDate), "2025-01-05");
    // A format with a 24-hour time keeps it; the others take the hour cycle of the language,
    // the same in a list, a detail line and a dialog.
    EXPECT_EQ(FormatUtils::formatDateTime(ctx("en", "yyyy-MM-dd HH:mm"), kDate), "2025-01-05 14:30");
    // None of these formats holds a 24-hour time, so English falls to its 12-hour cycle.
    for (const char* format : {"system", "MMM d, yyyy", "MM/dd/yyyy h:mm a"}) {
        const QString time = FormatUtils::formatTime(ctx("en", format), kDate);
        EXPECT_TRUE(time == "2:30 PM" || time == QString::fromUtf8("2:30\u202fPM")) << time.toStdString();
        // Comparing with the `time` just produced, not with a literal, makes both helpers agree on
        // the gap before PM as well.
        EXPECT_TRUE(DateFormatting::formatDateTime(kDate, format, "at", "en").endsWith(time)) << format;
        EXPECT_TRUE(FormatUtils::formatDateTime(ctx("en", format), kDate).endsWith(time)) << format;
    }
    EXPECT_EQ(FormatUtils::formatTime(ctx("de", "system"), kDate), "14:30");
    EXPECT_TRUE(DateFormatting::formatDateTime(kDate, "system", "um", "de").endsWith("um 14:30"));
}

} // namespace
} // namespace quorvan
