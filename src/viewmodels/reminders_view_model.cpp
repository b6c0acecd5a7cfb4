/*
 * Keeps the upcoming reminders current and decides when the login dialog is due. Vault changes,
 * settings changes and the day timer each lead to loadReminders(false), but only once m_loaded is
 * set, so the first load has to come from outside. Overlapping loads share the "load" slot, and
 * only the newest may write m_reminders. Sign-in changes do not load anything; they only arm or
 * disarm the login prompt that takeLoginDialogDue() uses up.
 */
#include "viewmodels/reminders_view_model.h"

#include "foundation/runtime/vault_change_notifier.h"
#include "services/app/auth_service.h"
#include "services/app/reminders_service.h"
#include "viewmodels/settings_view_model.h"

#include <QLoggingCategory>

#include <algorithm>

namespace quorvan {

Q_LOGGING_CATEGORY(lcRemindersView, "quorvan.reminders.view")

namespace {

// The day-change timer never waits longer than this, so a clock set forward is noticed.
constexpr qint64 kMaxDayTimerMs = 60LL * 60 * 1000;

} // namespace

RemindersViewModel::RemindersViewModel(RemindersService& service, AuthService& auth,
                                       SettingsViewModel& settings, QObject* parent)
    : QObject(parent), m_service(service), m_auth(auth), m_settings(settings)
{
    // A view model made while someone is already signed in sees no sign-in transition, so the
    // prompt is armed here.
    m_lastSignedIn = m_auth.isAuthenticated();
    m_loginPromptPending = m_lastSignedIn;
    connect(&m_auth, &AuthService::changed, this, &RemindersViewModel::onAuthChanged);
    connect(&m_settings, &SettingsViewModel::changed, this, &RemindersViewModel::onSettingsChanged);
    VaultChangeNotifier::follow(this, m_service.changes(), VaultChangeKind::reminders, [this] {
        if (m_loaded) {
            m_tasks.start(loadReminders(false), "reload after a vault change");
        }
    });
    // Single shot, because the wait differs each time and is worked out anew after every timeout.
    m_dayTimer.setSingleShot(true);
    connect(&m_dayTimer, &QTimer::timeout, this, [this] {
        if (m_loaded) {
            m_tasks.start(loadReminders(false), "day change reload");
        }
        scheduleDayChange();
    });
    scheduleDayChange();
}

RemindersViewModel::~RemindersViewModel() = default;

void RemindersViewModel::setClock(Clock clock)
{
    m_clock = std::move(clock);
    // The running timer was set by the previous clock, so it is started again with the new one.
    scheduleDayChange();
}

// Aims at the start of the next local date instead of adding 24 hours, since a day with a clock
// change can be shorter or longer. At 23:30 on an ordinary day the result is 1,800,000 ms.
qint64 RemindersViewModel::msUntilNextDay() const
{
    const QDateTime current = now().toLocalTime();
    return std::max<qint64>(0, current.msecsTo(current.date().addDays(1).startOfDay()));
}

void RemindersViewModel::scheduleDayChange()
{
    // The extra second lets the timer fire after the day has turned, not just before it. At 23:30
    // the wait is 1,801,000 ms; at 15:00 the nine hours left are cut to 3,600,000 ms, and the
    // reload then runs although the day is the same.
    m_dayTimer.start(static_cast<int>(std::min(msUntilNextDay() + 1000, kMaxDayTimerMs)));
}

bool RemindersViewModel::alertsEnabled() const
{
    return alertDays() > 0;
}

int RemindersViewModel::alertDays() const
{
    return m_settings.eventAlertDays();
}

QCoro::Task<void> RemindersViewModel::loadReminders(bool triggerAnimation)
{
    // Returns before the renewal below, so a call on a closed vault neither clears the list nor
    // supersedes a running load.
    if (!m_auth.isAuthenticated() || m_auth.isLocked() || !m_auth.dataKey()) {
        co_return;
    }
    // The newest load decides what is shown; an older one that ends later is dropped.
    const auto alive = m_tasks.renew("load");
    const int days = alertDays();
    if (days <= 0) {
        m_reminders.clear();
        // Having alerts off counts as loaded; otherwise onSettingsChanged() would not reload when
        // they are switched on again.
        m_loaded = true;
        Q_EMIT changed();
        co_return;
    }
    m_loading = true;
    Q_EMIT changed();
    try {
        QList<ReminderEntry> loaded = co_await m_auth.withDataKey(
            [this, days](SecretKeyPtr key) { return m_service.getUpcomingReminders(days, key); });
        // Checked before any member is written: during the await a newer load may have started or
        // the view model may be gone.
        if (!alive) {
            co_return;
        }
        m_reminders = std::move(loaded);
        m_loaded = true;
        // Only a load that asks for it can shake the bell, and only with something to show. The
        // flag stays set until clearAnimationTrigger() or clear().
        if (triggerAnimation && !m_reminders.isEmpty()) {
            m_shakeTrigger = true;
        }
    } catch (const VaultLockedException&) {
        // Locked meanwhile: the previous reminders stay.
    } catch (const std::exception& error) {
        qCWarning(lcRemindersView) << "RemindersViewModel: error loading reminders: " << error.what();
    }
    if (!alive) {
        co_return;
    }
    m_loading = false;
    Q_EMIT changed();
}

QList<RemindersViewModel::Group> RemindersViewModel::groupedReminders() const
{
    // One instant serves all entries, so that midnight passing during the loop cannot sort them by
    // two different days.
    const QDateTime at = now();
    QList<Group> groups{{QStringLiteral("Overdue"), {}},
                        {QStringLiteral("Today"), {}},
                        {QStringLiteral("Tomorrow"), {}},
                        {QStringLiteral("This Week"), {}},
                        {QStringLiteral("Later"), {}}};
    for (const ReminderEntry& e : m_reminders) {
        const int days = e.daysUntilDue(at);
        // The order of the tests matters: an entry that is both overdue and due today goes under
        // "Overdue". Of the rest, 1 day gives "Tomorrow", 7 days "This Week" and 8 days "Later".
        const int index = e.isOverdue(at) ? 0 : e.isDueToday(at) ? 1 : days == 1 ? 2 : days <= 7 ? 3 : 4;
        groups[index].second.append(e);
    }
    // Empty groups go only after the loop, which addresses the groups by fixed position.
    groups.removeIf([](const Group& g) { return g.second.isEmpty(); });
    return groups;
}

// Changes only the list in memory and stores nothing. An entry that a reload has meanwhile
// replaced is not found, and the call does nothing.
void RemindersViewModel::applyTaskStatus(const ReminderEntry& entry, const QString& statusId)
{
    const qsizetype index = m_reminders.indexOf(entry);
    if (index < 0) {
        return;
    }
    QList<ReminderEntry> next = m_reminders;
    ReminderEntry& changedEntry = next[index];
    const QList<TaskStatus> statuses =
        changedEntry.statuses.isEmpty() ? defaultTaskStatuses() : changedEntry.statuses;
    changedEntry.status = TaskStatus::findById(statuses, statusId);
    m_reminders = next;
    Q_EMIT changed();
}

QCoro::Task<void> RemindersViewModel::hideLoginDialogToday()
{
    co_await m_settings.hideRemindersToday();
}

void RemindersViewModel::setAlertDays(int days)
{
    m_tasks.start(m_settings.setEventAlertDays(days), "store the alert days");
}

void RemindersViewModel::clear()
{
    // Only the load is cancelled, so a store started by setAlertDays() goes on. m_lastSignedIn is
    // kept too, so clearing during a sign-in does not arm the prompt again.
    m_tasks.cancel("load");
    m_reminders.clear();
    m_loading = false;
    m_loaded = false;
    m_loginPromptPending = false;
    m_shakeTrigger = false;
    Q_EMIT changed();
}

bool RemindersViewModel::consumeLoginPrompt()
{
    const bool pending = m_loginPromptPending;
    m_loginPromptPending = false;
    return pending;
}

// Ask only after the reminders have loaded: with an empty list the prompt is used up and the
// answer is false.
bool RemindersViewModel::takeLoginDialogDue()
{
    const bool prompt = consumeLoginPrompt();
    return prompt && hasReminders() && !m_settings.remindersHiddenToday();
}

// Acts on the change of state, not on the signal: a notice that arrives while the user stays
// signed in does not arm the prompt again.
void RemindersViewModel::onAuthChanged()
{
    const bool signedIn = m_auth.isAuthenticated();
    if (signedIn && !m_lastSignedIn) {
        m_loginPromptPending = true;
    }
    if (!signedIn) {
        m_loginPromptPending = false;
    }
    m_lastSignedIn = signedIn;
}

// The signal does not say which setting changed, so any settings change reloads the reminders, not
// only a new number of alert days.
void RemindersViewModel::onSettingsChanged()
{
    if (m_loaded) {
        m_tasks.start(loadReminders(false), "reload after a settings change");
    }
}

} // namespace quorvan
