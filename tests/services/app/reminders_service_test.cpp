/*
 * Asks the reminders service which dated fields, tasks and birthdays fall due within a number of
 * days, with the local zone set to Berlin. Tests add items through the home fixture, and
 * upcoming() then freezes the service's clock at a chosen moment and fetches the list. Days are
 * counted as local calendar dates and not as spans of 24 hours, and due dates come back as the
 * start of their day. Birthdays run from a table of cases, and the last test calls the date rules
 * directly.
 */
#include "services/app/reminders_service.h"
#include "shell/home/home_fixture.h"
#include "support/case_name.h"
#include "support/scoped_time_zone.h"

#include <QTimeZone>

namespace quorvan::test {
namespace {

// Local wall-clock time in the zone under test.
QDateTime local(int y, int m, int d, int h = 12, int min = 0)
{
    // No zone is given, so the time is read in the process's local zone, which the fixture sets.
    return QDateTime(QDate(y, m, d), QTime(h, min));
}

// Dates are stored in UTC, so the text can show the day before: midnight on 29 March 2026 in
// Berlin is written as 23:00 on the 28th. The service has to go back to local time before it takes
// the date.
QString isoUtc(const QDateTime& t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

class RemindersServiceTest : public HomeFixture {
  protected:
    void SetUp() override
    {
        HomeFixture::SetUp();
        // Needs the database and items made by the base SetUp(), and is released before the base
        // TearDown() for the same reason.
        service = std::make_unique<RemindersService>(*database, *items);
    }
    void TearDown() override
    {
        service.reset();
        HomeFixture::TearDown();
    }

    // `days` counts the days after today, and both ends are included: from 28 March a window of 7
    // reaches through 4 April.
    QList<ReminderEntry> upcoming(const QDateTime& now, int days)
    {
        // Captured by value, so the frozen clock stays valid after this call returns.
        service->setClock([now] { return now; });
        return awaitTask(service->getUpcomingReminders(days, auth->dataKey()));
    }

    // The field type matters as well as the value: a field of type "time" gives no reminder even
    // when its text holds a full date.
    QString addDated(const QString& name, const QString& value, const QString& type = QStringLiteral("date"))
    {
        return addItem(name, QStringLiteral("event"), {{QStringLiteral("when"), value, type}});
    }

    QString addBirthday(const QString& name, const QDate& born, const QString& lead)
    {
        return addItem(name, QStringLiteral("birthday"),
                       {{QStringLiteral("dateOfBirth"), isoUtc(born.startOfDay()), QStringLiteral("date")},
                        {QStringLiteral("reminderSettings"), lead, QStringLiteral("reminderPeriod")}});
    }

    static QStringList names(const QList<ReminderEntry>& list)
    {
        QStringList out;
        for (const ReminderEntry& e : list) {
            out << e.itemName;
        }
        return out;
    }

    std::unique_ptr<RemindersService> service;
    // As a member it is set before SetUp() runs and restored after TearDown(), so items are stored
    // and read in the same zone.
    ScopedTimeZone berlin{"Europe/Berlin"};
};

// Both clock changes of 2026 in Berlin: a day of 23 and one of 25 hours still counts as one
// calendar day, at either end of the window.
TEST_F(RemindersServiceTest, CountsCalendarDaysAcrossBothClockChanges)
{
    addDated(QStringLiteral("Spring"), isoUtc(QDate(2026, 3, 29).startOfDay()));
    // 23:30 on the last day of the window still counts; the next item, half an hour later, is
    // already on the eighth day and drops out.
    addDated(QStringLiteral("SpringEnd"), isoUtc(local(2026, 4, 4, 23, 30)));
    addDated(QStringLiteral("SpringPast"), isoUtc(QDate(2026, 4, 5).startOfDay()));
    // Half an hour before midnight. The 29th is only 30 minutes away, yet it counts as one day
    // ahead.
    const QDateTime spring = local(2026, 3, 28, 23, 30);
    const QList<ReminderEntry> before = upcoming(spring, 7);
    EXPECT_EQ(names(before), (QStringList{"Spring", "SpringEnd"}));
    ASSERT_FALSE(before.isEmpty());
    EXPECT_EQ(before.first().daysUntilDue(spring), 1);
    EXPECT_EQ(before.first().dueDate, QDate(2026, 3, 29).startOfDay());

    // From 00:05 on the 24th to 00:30 on the 25th is more than 24 hours, but still one calendar
    // day.
    addDated(QStringLiteral("Autumn"), isoUtc(local(2026, 10, 25, 0, 30)));
    const QDateTime autumn = local(2026, 10, 24, 0, 5);
    const QList<ReminderEntry> fall = upcoming(autumn, 1);
    EXPECT_EQ(names(fall), QStringList{"Autumn"});
    ASSERT_EQ(fall.size(), 1);
    EXPECT_EQ(fall.first().daysUntilDue(autumn), 1);
    // Late on the day of the change the reminder reads "today".
    EXPECT_TRUE(fall.first().isDueToday(local(2026, 10, 25, 23, 59)));
}

TEST_F(RemindersServiceTest, TasksDueInTheWindowIncludingCompletedOnes)
{
    const QDateTime now = local(2026, 3, 28, 9);
    // Due at 10:00, but the entry is expected at the start of that day.
    const qint64 tomorrow = local(2026, 3, 29, 10).toMSecsSinceEpoch();
    const QString open = awaitTask(items->createTask(auth->dataKey(), QStringLiteral("Open"),
                                                     fieldsPayload({}), std::nullopt, tomorrow));
    const QString done = awaitTask(items->createTask(auth->dataKey(), QStringLiteral("Done"),
                                                     fieldsPayload({}), std::nullopt, tomorrow));
    // Completing a task does not take it off the list; it shows in the entry's status.
    awaitTask(items->toggleTaskComplete(done, true));
    awaitTask(items->createTask(auth->dataKey(), QStringLiteral("Later"), fieldsPayload({}), std::nullopt,
                                local(2026, 4, 10).toMSecsSinceEpoch()));
    awaitTask(items->createTask(auth->dataKey(), QStringLiteral("Yesterday"), fieldsPayload({}), std::nullopt,
                                local(2026, 3, 27).toMSecsSinceEpoch()));
    const QList<ReminderEntry> list = upcoming(now, 1);
    ASSERT_EQ(list.size(), 2);
    QStringList statuses;
    for (const ReminderEntry& e : list) {
        EXPECT_TRUE(e.isTask);
        EXPECT_EQ(e.fieldLabel, QStringLiteral("Due Date"));
        EXPECT_EQ(e.dueDate, QDate(2026, 3, 29).startOfDay());
        EXPECT_EQ(e.statuses.size(), 3);
        ASSERT_TRUE(e.status.has_value());
        statuses << e.itemName + QLatin1Char('=') + e.status->id;
    }
    // Both tasks are due on the same day, so the check does not depend on which of them comes
    // first.
    statuses.sort();
    EXPECT_EQ(statuses, (QStringList{"Done=done", "Open=todo"}));
    Q_UNUSED(open);
}

// `due` is the day the reminder is expected, with the lead already taken off, and is empty when no
// reminder should appear.
struct BirthdayCase {
    const char* name;
    QDate born;
    QDate today;
    const char* lead;
    int window;
    std::optional<QDate> due;
};

// Adds the parameter through WithParamInterface, because the fixture already derives from the test
// base class and TestWithParam would bring in a second one.
class BirthdayTest : public RemindersServiceTest, public ::testing::WithParamInterface<BirthdayCase> {};

TEST_P(BirthdayTest, RecursYearlyWithItsLeadDays)
{
    const BirthdayCase& c = GetParam();
    addBirthday(QStringLiteral("Ada"), c.born, QString::fromLatin1(c.lead));
    const QList<ReminderEntry> list = upcoming(c.today.startOfDay().addSecs(9 * 3600), c.window);
    if (!c.due) {
        EXPECT_TRUE(list.isEmpty());
        return;
    }
    // The item also has a field for its lead time, which must not produce an entry of its own.
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.first().dueDate.date(), *c.due);
    EXPECT_EQ(list.first().fieldKey, QStringLiteral("dateOfBirth"));
    EXPECT_FALSE(list.first().isTask);
}

// Normally the reminder falls on the birthday minus the lead: 20 June less a week is 13 June,
// within 7 days of the 10th. If that day has passed, the birthday itself is due, even beyond the
// window: two weeks before 20 June is the 6th, so on the 10th the entry shows the 20th. The lead
// may also cross a year: 2 January 2027 less 3 days is 30 December 2026.
INSTANTIATE_TEST_SUITE_P(
    Leads, BirthdayTest,
    ::testing::Values(BirthdayCase{"today_with_week_lead", QDate(1990, 6, 10), QDate(2026, 6, 10), "1_week",
                                   7, QDate(2026, 6, 10)},
                      BirthdayCase{"ten_days_two_weeks_lead", QDate(1990, 6, 20), QDate(2026, 6, 10),
                                   "2_weeks", 7, QDate(2026, 6, 20)},
                      BirthdayCase{"ten_days_week_lead", QDate(1990, 6, 20), QDate(2026, 6, 10), "1_week", 7,
                                   QDate(2026, 6, 13)},
                      BirthdayCase{"ten_days_on_the_day", QDate(1990, 6, 20), QDate(2026, 6, 10),
                                   "on_the_day", 7, std::nullopt},
                      BirthdayCase{"leap_day_in_common_year", QDate(2000, 2, 29), QDate(2027, 2, 25),
                                   "on_the_day", 7, QDate(2027, 3, 1)},
                      BirthdayCase{"leap_day_in_leap_year", QDate(2000, 2, 29), QDate(2028, 2, 25),
                                   "on_the_day", 7, QDate(2028, 2, 29)},
                      BirthdayCase{"passed_this_year_next_year", QDate(1990, 1, 2), QDate(2026, 12, 30),
                                   "3_days", 7, QDate(2026, 12, 30)},
                      BirthdayCase{"unknown_lead_is_the_day", QDate(1990, 6, 12), QDate(2026, 6, 10), "bogus",
                                   7, QDate(2026, 6, 12)}),
    [](const auto& info) { return caseName(info.param.name); });

TEST_F(RemindersServiceTest, ReadsWholeNumbersAsMillisecondsAndSkipsWhatDoesNotParse)
{
    const QDateTime now = local(2026, 5, 1, 8);
    // A value made only of digits is read as milliseconds since the epoch; 15:00 on 3 May comes
    // back as the start of that day.
    addDated(QStringLiteral("Ms"), QString::number(local(2026, 5, 3, 15).toMSecsSinceEpoch()));
    addDated(QStringLiteral("Garbage"), QStringLiteral("next tuesday"));
    addDated(QStringLiteral("Time"), isoUtc(local(2026, 5, 2, 9)), QStringLiteral("time"));
    addDated(QStringLiteral("WithTime"), isoUtc(local(2026, 5, 2, 23, 45)), QStringLiteral("dateTime"));
    // Midnight today is eight hours before `now`, but the date is still today, so it stays in the
    // list.
    addDated(QStringLiteral("Today"), isoUtc(QDate(2026, 5, 1).startOfDay()));
    addDated(QStringLiteral("Yesterday"), isoUtc(QDate(2026, 4, 30).startOfDay()));
    const QList<ReminderEntry> list = upcoming(now, 7);
    // Ordered by due day and not by when the items were added: "Ms" was added first and comes
    // last.
    EXPECT_EQ(names(list), (QStringList{"Today", "WithTime", "Ms"}));
    EXPECT_EQ(list.last().dueDate, QDate(2026, 5, 3).startOfDay());
}

TEST(RemindersServiceRules, NextAnniversaryAndLeadDays)
{
    // In a year without 29 February the anniversary falls on 1 March. Asked on 2 March 2027, that
    // day is over, so the next is 29 February 2028.
    EXPECT_EQ(RemindersService::nextAnniversary(QDate(2000, 2, 29), QDate(2027, 1, 1)), QDate(2027, 3, 1));
    EXPECT_EQ(RemindersService::nextAnniversary(QDate(2000, 2, 29), QDate(2027, 3, 2)), QDate(2028, 2, 29));
    // An anniversary that falls on the given day is returned as it is, not moved to the next year.
    EXPECT_EQ(RemindersService::nextAnniversary(QDate(1980, 5, 1), QDate(2026, 5, 1)), QDate(2026, 5, 1));
    // A month of lead is a fixed 30 days, whatever the length of the calendar month.
    EXPECT_EQ(RemindersService::reminderLeadDays(QStringLiteral("1_month")), 30);
    EXPECT_EQ(RemindersService::reminderLeadDays(QString()), 0);
    // A number followed by letters is refused as a whole, not read as 12.
    EXPECT_FALSE(RemindersService::localDateOfValue(QStringLiteral("12abc")).has_value());
}

} // namespace
} // namespace quorvan::test
