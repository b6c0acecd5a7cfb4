/*
 * Checks the reminders widgets and their view model, from the wording on one tile to the dialog
 * inside a window. The tile tests hand a fixed moment straight to the tile, and the button tests
 * drive its shake through a fake clock. The remaining tests share a fixture that builds a settings
 * model, a service and a view model over the base fixture's database and sign-in. There the
 * service and the view model both read the fixture's time, so a test moves the day by assigning
 * one variable. Items go into the database first, then reminders are loaded, and then the model or
 * dialog is asked what it shows.
 */
#include "foundation/l10n/app_localizations.h"
#include "services/app/reminders_service.h"
#include "shell/home/home_fixture.h"
#include "support/case_name.h"
#include "support/scoped_time_zone.h"
#include "viewmodels/reminders_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "widgets/kit/navigation.h"
#include "widgets/reminders/reminder_tile.h"
#include "widgets/reminders/reminders_button.h"
#include "widgets/reminders/reminders_dialog.h"
#include "widgets/theme/theme_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTest>

namespace quorvan::test {
namespace {

// Makes an entry due at local midnight at the start of the given day. A task gets the default
// statuses and starts in the first of them; an event gets a date field instead, whose label "When"
// later turns up in the tile's subtitle.
ReminderEntry entryDue(const QString& name, const QDate& day, bool task = false)
{
    ReminderEntry e;
    e.itemId = name;
    e.itemName = name;
    e.itemType = task ? QStringLiteral("task") : QStringLiteral("event");
    e.isTask = task;
    e.dueDate = day.startOfDay();
    if (task) {
        e.statuses = defaultTaskStatuses();
        e.status = e.statuses.first();
    } else {
        e.fieldKey = QStringLiteral("when");
        e.fieldLabel = QStringLiteral("When");
    }
    return e;
}

// One row of the table below: the due day as an offset from today, and the wording expected for
// it.
struct StatusCase {
    const char* name;
    int days;
    // No value means the tile adds no wording, which is expected for today and tomorrow.
    std::optional<QString> text;
};

class ReminderTileStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ReminderTileStatus, SaysHowSoon)
{
    // It is nine in the morning while entries fall due at midnight, so the wording has to count
    // calendar days and not hours. With an offset of 0 the due moment is nine hours past and still
    // not late; with 1 it is only 15 hours ahead and still counts as tomorrow.
    const QDateTime now(QDate(2026, 6, 10), QTime(9, 0));
    const ReminderEntry e = entryDue(QStringLiteral("x"), now.date().addDays(GetParam().days));
    EXPECT_EQ(ReminderTile::statusText(e, now, AppLocalizations::english()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Days, ReminderTileStatus,
                         ::testing::Values(StatusCase{"yesterday", -1, QStringLiteral("Yesterday")},
                                           StatusCase{"three_days_ago", -3, QStringLiteral("3 days ago")},
                                           StatusCase{"today", 0, std::nullopt},
                                           StatusCase{"tomorrow", 1, std::nullopt},
                                           StatusCase{"in_two", 2, QStringLiteral("In 2 days")},
                                           StatusCase{"in_seven", 7, QStringLiteral("In 7 days")}),
                         [](const auto& info) { return caseName(info.param.name); });

TEST(ReminderTile, TrailingMarksAndContext)
{
    const QDateTime now(QDate(2026, 6, 10), QTime(9, 0));
    // Due on the 8th and seen on the 10th, so two days late. The subtitle joins the field label
    // and the status wording with a dot.
    const ReminderTile overdue(entryDue(QStringLiteral("Old"), QDate(2026, 6, 8)), {}, {}, now);
    EXPECT_EQ(overdue.trailingKind(), QStringLiteral("warning"));
    EXPECT_EQ(overdue.subtitle(), QStringLiteral("When · 2 days ago"));
    const ReminderTile today(entryDue(QStringLiteral("Now"), QDate(2026, 6, 10)), {}, {}, now);
    EXPECT_EQ(today.trailingKind(), QStringLiteral("schedule"));
    // Four days ahead is neither late nor today, so the tile carries no mark at its end.
    const ReminderTile later(entryDue(QStringLiteral("Later"), QDate(2026, 6, 14)), {}, {}, now);
    EXPECT_TRUE(later.trailingKind().isEmpty());
    const ReminderEntry task = entryDue(QStringLiteral("Task"), QDate(2026, 6, 11), true);
    EXPECT_EQ(ReminderTile(task, {}, {}, now).trailingKind(), QStringLiteral("status-chip"));
    // The same task as above; the callback alone turns the fixed chip into a dropdown.
    EXPECT_EQ(ReminderTile(
                  task, {}, [](const QString&) {}, now)
                  .trailingKind(),
              QStringLiteral("status-dropdown"));
}

TEST(RemindersButton, BadgeAndVisibility)
{
    RemindersButton b({});
    EXPECT_EQ(RemindersButton::badgeText(5), QStringLiteral("5"));
    EXPECT_EQ(RemindersButton::badgeText(100), QStringLiteral("99+"));
    b.setCount(0);
    EXPECT_FALSE(b.shows());
    // A muted bell stays visible even with a count of 0, whereas an unmuted one hides.
    b.setMuted(true);
    EXPECT_TRUE(b.shows());
    b.setMuted(false);
    b.setCount(3);
    EXPECT_EQ(b.toolTip(), QStringLiteral("3 upcoming events"));
}

// The shake runs in 500 ms swings and 1 s pauses for 10 s of the clock, then stops by itself;
// here every duration is a hundredth and the 10 s are a fake clock.
TEST(RemindersButton, ShakesForTenSecondsOfItsClock)
{
    // The button's clock reads this variable by reference, so assigning to it is how the test lets
    // time pass.
    qint64 fakeMs = 0;
    RemindersButton b({});
    b.setClock([&fakeMs] { return fakeMs; });
    // At this scale a 500 ms swing takes 5 ms and a 1 s pause 10 ms of real time.
    b.setTimeScale(0.01);
    b.setCount(2);
    b.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
    b.setShake(true);
    EXPECT_TRUE(b.isShaking());
    // Looked at on every pass of the event loop until the bell has moved a few times.
    double largest = 0;
    // Starts from the present angle, so a move is counted when the bell really turns and not on
    // the first look.
    double last = b.angle();
    int moves = 0;
    EXPECT_TRUE(waitUntil([&] {
        const double angle = b.angle();
        largest = std::max(largest, std::abs(angle));
        moves += angle != last ? 1 : 0;
        last = angle;
        // Both conditions are needed: an angle other than zero shows a swing, and four changes
        // show that the swinging goes on.
        return largest > 0.0 && moves >= 4;
    }));
    EXPECT_GT(largest, 0.0);
    // The swing may reach 0.2 to either side; the tiny extra allows for floating-point rounding.
    EXPECT_LE(largest, 0.2 + 1e-9);
    EXPECT_TRUE(b.isShaking()); // a few cycles later, the clock still says 0 s
    // Exactly 10 s on the fake clock, which is enough to end the shake. The 2000 below is the real
    // time allowed for the button to notice.
    fakeMs = 10000;
    EXPECT_TRUE(waitUntil([&b] { return !b.isShaking(); }, 2000));
    // The bell has to come back to rest exactly, not stay at the angle where the clock ran out.
    EXPECT_EQ(b.angle(), 0.0);

    // Turning the flag off stops at once; a muted bell never shakes.
    fakeMs = 0;
    // The flag was last set to true and the shake ended by the clock, so it is lowered first to
    // make the next true a real change.
    b.setShake(false);
    b.setShake(true);
    EXPECT_TRUE(b.isShaking());
    b.setShake(false);
    EXPECT_FALSE(b.isShaking());
    b.setMuted(true);
    b.setShake(true);
    EXPECT_FALSE(b.isShaking());
}

// Real service and view model over the base fixture's database, items and sign-in, in Berlin time.
class RemindersViewModelTest : public HomeFixture {
  protected:
    void SetUp() override
    {
        // The base goes first, because the settings store, items, sign-in and database used below
        // come from it.
        HomeFixture::SetUp();
        settingsModel = std::make_unique<SettingsViewModel>(*settingsStore, items, auth, nullptr);
        // Waits for the stored settings, so that a test changing the alert days does not run into
        // a load still under way.
        awaitTask(settingsModel->loaded());
        service = std::make_unique<RemindersService>(*database, *items);
        // The lambda looks up the member at each call, so a later assignment to it is seen without
        // setting the clock again.
        service->setClock([this] { return now; });
        model = std::make_unique<RemindersViewModel>(*service, *auth, *settingsModel);
        model->setClock([this] { return now; });
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the model was built over the service and the settings, and the
        // service over the database that the base takes down last.
        model.reset();
        service.reset();
        settingsModel.reset();
        HomeFixture::TearDown();
    }
    void addDated(const QString& name, const QDate& day)
    {
        // Stores local midnight as a UTC text, so the stored date can differ from the day meant:
        // 29 March in Berlin becomes 23:00 on 28 March.
        addItem(name, QStringLiteral("event"),
                {{QStringLiteral("when"), day.startOfDay().toUTC().toString(Qt::ISODateWithMs),
                  QStringLiteral("date")}});
    }

    // Must stay declared before the time below. Members are initialised in order of declaration,
    // so the local time is then made in the Berlin zone.
    ScopedTimeZone berlin{"Europe/Berlin"};
    // The evening before the clocks go forward, so days counted as blocks of 24 hours would go
    // wrong in these tests.
    QDateTime now{QDate(2026, 3, 28), QTime(22, 0)};
    std::unique_ptr<SettingsViewModel> settingsModel;
    std::unique_ptr<RemindersService> service;
    std::unique_ptr<RemindersViewModel> model;
};

TEST_F(RemindersViewModelTest, GroupsByHowSoonAndCountsTheBadge)
{
    // Fourteen days reach past the farthest event, 6 April, which is nine days ahead. The event on
    // 4 April is exactly seven days ahead and still belongs to "This Week".
    awaitTask(settingsModel->setEventAlertDays(14));
    addDated(QStringLiteral("Today"), QDate(2026, 3, 28));
    addDated(QStringLiteral("Tomorrow"), QDate(2026, 3, 29));
    addDated(QStringLiteral("Week"), QDate(2026, 4, 4));
    addDated(QStringLiteral("Later"), QDate(2026, 4, 6));
    awaitTask(model->loadReminders(true));
    EXPECT_EQ(model->reminderCount(), 4);
    EXPECT_TRUE(model->shakeTrigger());
    QStringList groups;
    for (const auto& [name, entries] : model->groupedReminders()) {
        groups << name + QLatin1Char('=') + QString::number(entries.size());
    }
    EXPECT_EQ(groups, (QStringList{"Today=1", "Tomorrow=1", "This Week=1", "Later=1"}));
    // The clock moves to the next day: yesterday's "Today" becomes overdue, grouping follows.
    now = now.addDays(1);
    // Nothing is loaded again in between, so the groups have to be worked out from the clock at
    // each call.
    EXPECT_EQ(model->groupedReminders().first().first, QStringLiteral("Overdue"));
    // Capitals still find "Week", so the search ignores case.
    EXPECT_EQ(RemindersDialog::filter(model->groupedReminders(), QStringLiteral("WEE")).size(), 1);
    // Alerts off: nothing loads, the bell is muted.
    awaitTask(settingsModel->setEventAlertDays(0));
    awaitTask(model->loadReminders());
    EXPECT_EQ(model->reminderCount(), 0);
    EXPECT_FALSE(model->alertsEnabled());
}

TEST_F(RemindersViewModelTest, DialogAfterSignInOncePerSignInAndNotWhenHiddenToday)
{
    addDated(QStringLiteral("Soon"), QDate(2026, 3, 29));
    awaitTask(model->loadReminders(true));
    ASSERT_TRUE(model->hasReminders());
    // Asking also uses up the answer, which is why the same call gives false on the next line.
    EXPECT_TRUE(model->takeLoginDialogDue());
    EXPECT_FALSE(model->takeLoginDialogDue()); // consumed
    // Out and in again, so the last check runs in a second sign-in and not in the one whose dialog
    // was already taken.
    awaitTask(auth->logout());
    ASSERT_TRUE(awaitTask(auth->login(QStringLiteral("pass word 1"))));
    awaitTask(model->loadReminders(true));
    awaitTask(model->hideLoginDialogToday());
    EXPECT_FALSE(model->takeLoginDialogDue());
}

TEST_F(RemindersViewModelTest, ReloadsWhenTheLocalDayTurns)
{
    now = QDateTime(QDate(2026, 3, 28), QTime(23, 59, 30));
    EXPECT_EQ(model->msUntilNextDay(), 30000);
    now = QDateTime(QDate(2026, 10, 24), QTime(12, 0));
    // The day before the autumn change has 24 hours; the change day itself 25.
    EXPECT_EQ(model->msUntilNextDay(), 12LL * 3600 * 1000);
    // The clocks go back an hour during this day, so midnight to midnight is 90,000,000 ms. Adding
    // a fixed 24 hours would come out an hour short.
    now = QDateTime(QDate(2026, 10, 25), QTime(0, 0));
    EXPECT_EQ(model->msUntilNextDay(), 25LL * 3600 * 1000);
}

// The tasks' side of the dialog: nothing received, status changes noted.
class TaskStatusChanges : public ReminderTaskStatus {
  public:
    bool isReadOnlyReceived(const QString&) const override { return false; }
    void updateTaskStatus(const QString& taskId, const QString& statusId) override
    {
        changes << taskId + statusId;
    }
    QStringList changes;
};

TEST_F(RemindersViewModelTest, DialogShowsItsStatesAndTheHideChoice)
{
    addDated(QStringLiteral("Dentist"), QDate(2026, 3, 30));
    // The alert days are left at their default here, so the test relies on that default reaching
    // an event two days ahead.
    awaitTask(model->loadReminders());
    QWidget window;
    window.resize(900, 700);
    Navigator nav(&window);
    window.show();
    // Declared before the dialog that is given it, so it is destroyed after the dialog.
    TaskStatusChanges statuses;
    RemindersDialog dialog(*model, {}, false, statuses);
    EXPECT_EQ(dialog.mainState(), QStringLiteral("groups"));
    dialog.setSearchText(QStringLiteral("zzz"));
    EXPECT_EQ(dialog.mainState(), QStringLiteral("no-match"));
    dialog.setSearchText(QStringLiteral("dent"));
    EXPECT_EQ(dialog.mainState(), QStringLiteral("groups"));
    // No reload follows: the open dialog has to pick up the changed setting by itself, hence the
    // wait.
    awaitTask(settingsModel->setEventAlertDays(0));
    EXPECT_TRUE(waitUntil([&] { return dialog.mainState() == QStringLiteral("off"); }));
}

// The dialog keeps inside the window at every size, also when the window changes size while it
// is open: 640 wide and 85 % high in a large window, the window less 16 on each side in a small one.
TEST_F(RemindersViewModelTest, DialogFitsTheWindowAndFollowsItsSize)
{
    for (int day = 29; day <= 31; ++day) {
        addDated(QStringLiteral("Event %1").arg(day), QDate(2026, 3, day));
    }
    awaitTask(model->loadReminders());
    for (const bool dark : {false, true}) {
        Appearance appearance;
        appearance.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
        ThemeManager::instance().setAppearance(appearance);
        ThemeManager::instance().apply();
        QWidget window;
        window.resize(1280, 860);
        Navigator nav(&window);
        auto* page = new QWidget;
        nav.push(page);
        window.show();
        TaskStatusChanges statuses;
        // The task is kept and not awaited here, because the dialog must stay open through the
        // size cases. It is awaited once the route is dismissed.
        auto shown = RemindersDialog::show(page, {}, {}, *model, statuses);
        RemindersDialog* dialog = nullptr;
        // The single equals sign is meant: it stores the pointer and tests it for null in one
        // step.
        ASSERT_TRUE(waitUntil([&] { return (dialog = window.findChild<RemindersDialog*>()); }));
        struct Case {
            QSize window;
            QSize dialog;
        };
        // A window is small if either side is. In 400 x 800 the width is short and in 800 x 500
        // the height, and both times both sides lose 32, giving 368 x 768 and 768 x 468. The
        // others get 640 wide and 85 % of the height: 860 gives 731 and 700 gives 595.
        for (const Case& c : {Case{{1280, 860}, {640, 731}}, Case{{400, 800}, {368, 768}},
                              Case{{800, 500}, {768, 468}}, Case{{800, 700}, {640, 595}}}) {
            window.resize(c.window);
            ASSERT_TRUE(waitUntil([&] { return dialog->size() == c.dialog; }))
                << c.window.width() << "x" << c.window.height() << ": " << dialog->width() << "x"
                << dialog->height();
            // Mapped into the window's coordinates, since the dialog's own position is relative to
            // its parent.
            const QRect shownAt(dialog->mapTo(&window, QPoint(0, 0)), dialog->size());
            EXPECT_TRUE(window.rect().contains(shownAt));
            // The file name holds the width but not the height, so the two cases 800 wide would
            // write to the same file.
            if (c.window.width() != 800) {
                const QString dir =
                    QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output/reminders");
                QDir().mkpath(dir);
                QCoreApplication::processEvents();
                window.grab().save(
                    dir +
                    QStringLiteral("/dialog-%1-%2.png").arg(dark ? "dark" : "light").arg(c.window.width()));
            }
        }
        nav.topRoute()->dismiss();
        awaitTask(std::move(shown));
    }
    // The theme manager is shared by the whole process, so the default look is put back for the
    // tests that follow.
    ThemeManager::instance().setAppearance(Appearance{});
    ThemeManager::instance().apply();
}

} // namespace
} // namespace quorvan::test
