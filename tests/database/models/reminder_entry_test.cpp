/*
 * Checks the names a reminder shows, how it counts days to its due date, and what makes two
 * reminders equal. The day tests set a time zone first and then build both moments in it, because
 * the expected counts follow the local calendar and not elapsed hours.
 */
#include "database/models/reminder_entry.h"

#include "support/case_name.h"
#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace quorvan;

namespace {

ReminderEntry entryDue(QDate day)
{
    ReminderEntry e;
    e.itemId = "i";
    e.itemName = "Passport";
    e.itemType = "passport";
    // Local midnight depends on the zone in force at this call, so a caller that switches zones
    // must do so first.
    e.dueDate = QDateTime(day, QTime(0, 0), Qt::LocalTime);
    return e;
}

} // namespace

TEST(ReminderEntryTest, Names)
{
    ReminderEntry e = entryDue(QDate(2025, 1, 1));
    EXPECT_EQ(e.displayName(), "Passport");
    EXPECT_FALSE(e.secondaryName());
    e.isTask = true;
    e.taskName = "Renew";
    EXPECT_EQ(e.displayName(), "Renew");
    EXPECT_EQ(e.secondaryName(), QString("Passport"));
    e.parentListName = "Errands";
    EXPECT_EQ(e.secondaryName(), QString("Errands"));
    // An empty task name counts as none: the item name moves up to the main line and the second
    // line disappears, even though isTask and the list name are still set.
    e.taskName = "";
    EXPECT_EQ(e.displayName(), "Passport");
    EXPECT_FALSE(e.secondaryName());
}

struct DayCase {
    const char* zone;
    // Carries only a wall-clock date and time; the table is built before the case's zone is set.
    QDateTime now;
    QDate due;
    int days;
    bool today;
    bool overdue;
};

class ReminderDayTest : public ::testing::TestWithParam<DayCase> {};

TEST_P(ReminderDayTest, CountsCalendarDays)
{
    const auto& c = GetParam();
    test::ScopedTimeZone tz(c.zone);
    const ReminderEntry e = entryDue(c.due);
    // Rebuilds the moment from its date and time so that they are read in the case's zone.
    const QDateTime now(c.now.date(), c.now.time(), Qt::LocalTime);
    // Hours would mislead across a clock change: from 23:30 on 29 March to midnight on 31 March in
    // Berlin only 23.5 hours pass, yet the answer is 2.
    EXPECT_EQ(e.daysUntilDue(now), c.days);
    EXPECT_EQ(e.isDueToday(now), c.today);
    // The due moment is midnight, but a reminder is not overdue until its day ends: at 23:59 on
    // the due date it is still due today.
    EXPECT_EQ(e.isOverdue(now), c.overdue);
}

// Europe/Berlin puts its clocks forward on 2025-03-30 and back on 2025-10-26.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReminderDayTest,
    ::testing::Values(
        DayCase{"UTC", QDateTime(QDate(2025, 6, 10), QTime(12, 0)), QDate(2025, 6, 9), -1, false, true},
        DayCase{"UTC", QDateTime(QDate(2025, 6, 10), QTime(23, 59)), QDate(2025, 6, 10), 0, true, false},
        DayCase{"UTC", QDateTime(QDate(2025, 6, 10), QTime(0, 1)), QDate(2025, 6, 13), 3, false, false},
        DayCase{"Europe/Berlin", QDateTime(QDate(2025, 3, 30), QTime(10, 0)), QDate(2025, 3, 31), 1, false,
                false},
        DayCase{"Europe/Berlin", QDateTime(QDate(2025, 3, 29), QTime(23, 30)), QDate(2025, 3, 31), 2, false,
                false},
        DayCase{"Europe/Berlin", QDateTime(QDate(2025, 10, 26), QTime(1, 0)), QDate(2025, 10, 27), 1, false,
                false},
        DayCase{"Europe/Berlin", QDateTime(QDate(2025, 10, 27), QTime(0, 0)), QDate(2025, 10, 26), -1, false,
                true}),
    [](const auto& info) {
        // GoogleTest needs a distinct name per case, so a new row should differ from the others in
        // zone or moment.
        return quorvan::test::caseName(info.param.zone,
                                       info.param.now.toString(QStringLiteral("yyyy-MM-dd_HH:mm")));
    });

TEST(ReminderEntryTest, EqualityIgnoresStatusesAndStatusLabel)
{
    ReminderEntry a = entryDue(QDate(2025, 1, 1));
    ReminderEntry b = a;
    a.status = TaskStatus{"todo", "To Do", 1};
    // Same id with another label and colour: the entries stay equal, and equal entries must also
    // hash alike to work as keys in Qt's hash containers.
    b.status = TaskStatus{"todo", "Open", 2};
    b.statuses = defaultTaskStatuses();
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    b.status = TaskStatus{"done", "Done", 2};
    EXPECT_FALSE(a == b);
}
