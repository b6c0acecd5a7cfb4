/*
 * Checks how convertFieldValue turns the stored text of one field type into that of another, and
 * which types may be converted at all. Dates and times are stored as UTC timestamps but read and
 * shown in local time, so the tests that depend on this fix the zone with ScopedTimeZone first.
 * The current time is passed in, because a bare time such as 14:30 takes its day from it.
 */
#include "store/logic/field_value_conversion.h"

#include "foundation/utils/iso8601.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace quorvan;

namespace {

// Built before a test sets its zone, so it suits conversions that do not depend on the current
// day.
const QDateTime kNow(QDate(2024, 3, 5), QTime(9, 0), Qt::LocalTime);

std::optional<QString> convert(const char* value, FieldType from, FieldType to)
{
    return convertFieldValue(QString::fromUtf8(value), from, to, kNow);
}

} // namespace

TEST(FieldValueConversionTest, Convertible)
{
    EXPECT_TRUE(isConvertibleFieldType(FieldType::dateTime));
    EXPECT_FALSE(isConvertibleFieldType(FieldType::task));
    EXPECT_FALSE(isConvertibleFieldType(FieldType::otp));
    EXPECT_FALSE(isConvertibleFieldType(FieldType::reminderPeriod));
}

TEST(FieldValueConversionTest, BareTimes)
{
    test::ScopedTimeZone tz("Europe/Berlin");
    // Made after the zone is set, so that 9:00 is Berlin time and not the machine's.
    const QDateTime now(QDate(2024, 3, 5), QTime(9, 0), Qt::LocalTime);
    EXPECT_EQ(convertFieldValue("14:30", FieldType::text, FieldType::time, now),
              toIsoUtcMs(QDateTime(QDate(2024, 3, 5), QTime(14, 30), Qt::LocalTime)));
    // Spaces are trimmed and a one-digit hour is accepted. Berlin is one hour ahead in March 5's
    // winter time, so 7:05 is stored as 06:05 UTC.
    EXPECT_EQ(convertFieldValue(" 7:05 ", FieldType::text, FieldType::time, now),
              QString("2024-03-05T06:05:00.000Z"));
    for (const char* bad : {"24:00", "7:5", "hello"}) {
        EXPECT_FALSE(convertFieldValue(bad, FieldType::text, FieldType::time, now)) << bad;
    }
}

TEST(FieldValueConversionTest, DatesToTextUseLocalTime)
{
    test::ScopedTimeZone tz("Etc/GMT-1"); // one hour east of UTC
    // 23:30 UTC on 1 March is 00:30 on 2 March here, so cutting the day out of the stored text
    // would give the wrong date.
    EXPECT_EQ(convert("2024-03-01T23:30:00.000Z", FieldType::date, FieldType::text), QString("2024-03-02"));
    EXPECT_EQ(convert("2024-03-01T23:30:00.000Z", FieldType::time, FieldType::text), QString("00:30"));
    EXPECT_EQ(convert("2024-03-01T23:30:00.000Z", FieldType::dateTime, FieldType::text),
              QString("2024-03-02 00:30"));
    // An unreadable date is handed on as it is, so the user's text is not lost.
    EXPECT_EQ(convert("garbage", FieldType::date, FieldType::text), QString("garbage"));
    // A date stands for local midnight, which is 23:00 UTC on the day before.
    EXPECT_EQ(convert("2024-03-02", FieldType::text, FieldType::date), QString("2024-03-01T23:00:00.000Z"));
}

TEST(FieldValueConversionTest, OtherRules)
{
    // The time of day survives, although a date field does not show it.
    EXPECT_EQ(convert("2024-03-01T23:30:00.000Z", FieldType::date, FieldType::dateTime),
              QString("2024-03-01T23:30:00.000Z"));
    EXPECT_EQ(convert("   ", FieldType::text, FieldType::date), QString(""));
    EXPECT_EQ(convert("same", FieldType::text, FieldType::text), QString("same"));
    // Rich text ends in a line break of its own. One is dropped on the way to text and one is
    // added on the way back, as the next check shows.
    EXPECT_EQ(convert(R"([{"insert":"a\n\n"}])", FieldType::notes, FieldType::text), QString("a\n"));
    EXPECT_EQ(convert("abc", FieldType::text, FieldType::notes), QString(R"([{"insert":"abc\n"}])"));
    EXPECT_EQ(convert("secret", FieldType::password, FieldType::multiline), QString("secret"));
}
