#include "services/backup/retention_policy.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

QDateTime at(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}

QList<int> doomed(const RetentionPolicy& p, const QList<QDateTime>& times, const QDateTime& now)
{
    return p.selectForDeletion(times, now);
}

TEST(RetentionPolicy, Table)
{
    const test::ScopedTimeZone berlin("Europe/Berlin");
    const RetentionPolicy standard = RetentionPolicy::standard();
    // 2024-03-13 is a Wednesday.
    const QDateTime wednesday = at("2024-03-13T18:00:00");

    EXPECT_TRUE(doomed(standard, {wednesday.addDays(-40)}, wednesday).isEmpty());
    EXPECT_TRUE(doomed(RetentionPolicy{0, 0, {}, 0, {}, true}, {wednesday}, wednesday).isEmpty());

    QList<QDateTime> today;
    for (int h = 1; h <= 8; ++h) {
        today << at("2024-03-13T00:00:00").addSecs(h * 3600);
    }
    EXPECT_EQ(doomed(standard, today, wednesday), QList<int>({2, 1, 0}));

    QList<QDateTime> daily;
    for (int d = 0; d < 10; ++d) {
        daily << wednesday.addDays(-d);
    }
    EXPECT_EQ(doomed(standard, daily, wednesday), QList<int>({7, 8, 9}));

    // Day slots are calendar days: 23:59 yesterday and 00:01 today are two slots.
    const QList<QDateTime> midnight{at("2024-03-12T23:59:00"), at("2024-03-13T00:01:00")};
    EXPECT_TRUE(doomed(RetentionPolicy{0, 7, {}, 0, {}, true}, midnight, wednesday).isEmpty());

    // A future archive falls into no slot; equal times compete for one slot.
    const QList<QDateTime> same{at("2024-03-01T10:00:00"), at("2024-03-01T10:00:00"), wednesday.addDays(2)};
    EXPECT_EQ(doomed(RetentionPolicy{1, 7, {}, 4, {}, true}, same, wednesday), QList<int>({1}));

    const QDateTime now = at("2024-03-13T12:00:00");
    QList<QDateTime> minutes;
    for (int m : {1, 3, 5, 7, 9}) {
        minutes << now.addSecs(-60 * m);
    }
    EXPECT_TRUE(doomed(RetentionPolicy::testing(), minutes, now).isEmpty());
}

TEST(RetentionPolicy, DaylightSavingChangeKeepsCalendarDays)
{
    const test::ScopedTimeZone berlin("Europe/Berlin");
    // Clocks went forward on Sunday 2024-03-31 (a 23-hour day); Monday 2024-04-01 begins a week.
    const QDateTime now = at("2024-04-02T00:30:00");
    const QList<QDateTime> times{at("2024-03-30T23:30:00"), at("2024-03-31T00:30:00"),
                                 at("2024-03-31T23:30:00"), at("2024-04-01T00:30:00"),
                                 at("2024-04-02T00:10:00")};
    // keepLatest 0: only the day slots keep archives; each calendar day keeps its newest.
    const RetentionPolicy days{0, 7, {}, 0, {}, true};
    EXPECT_EQ(doomed(days, times, now), QList<int>({1}));
    // Week slots: Monday weeks, so Sunday 31 March is last week and 1 April this week.
    const RetentionPolicy weeks{0, 0, {}, 4, {}, true};
    EXPECT_EQ(doomed(weeks, times, now), QList<int>({3, 1, 0}));
}

} // namespace
} // namespace quorvan
