#pragma once

#include "database/models/reminder_entry.h"
#include "foundation/runtime/task_scope.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <functional>

namespace quorvan {

class AuthService;
class RemindersService;
class SettingsViewModel;

// The upcoming reminders as the bell button and the reminders dialog show them: loaded while
// the vault is open and alerts are on, grouped by how soon they fall due, with the rule for
// the once-per-sign-in dialog and the trigger that makes the bell shake. It reloads itself
// when the local day turns, so "Today" and "Tomorrow" stay true overnight.
class RemindersViewModel : public QObject {
    Q_OBJECT
  public:
    using Group = QPair<QString, QList<ReminderEntry>>;
    using Clock = std::function<QDateTime()>;

    RemindersViewModel(RemindersService& service, AuthService& auth, SettingsViewModel& settings,
                       QObject* parent = nullptr);
    ~RemindersViewModel() override;

    // Test seam: "now" for grouping and the day change; the application uses the system clock.
    void setClock(Clock clock);
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }

    QCoro::Task<void> loadReminders(bool triggerAnimation = false);

    const QList<ReminderEntry>& reminders() const { return m_reminders; }
    // "Overdue", "Today", "Tomorrow", "This Week", "Later", in that order, empty ones left out.
    QList<Group> groupedReminders() const;
    void applyTaskStatus(const ReminderEntry& entry, const QString& statusId);
    QCoro::Task<void> hideLoginDialogToday();
    // Stores a new alert-days choice; the settings change then reloads the reminders.
    void setAlertDays(int days);

    bool alertsEnabled() const;
    int alertDays() const;
    int reminderCount() const { return static_cast<int>(m_reminders.size()); }
    bool hasReminders() const { return !m_reminders.isEmpty(); }
    bool isLoading() const { return m_loading; }
    bool isLoaded() const { return m_loaded; }
    bool shakeTrigger() const { return m_shakeTrigger; }
    void clear();

    bool consumeLoginPrompt();
    // Whether the after-login dialog should open now; consumes the prompt in every case.
    bool takeLoginDialogDue();
    void clearAnimationTrigger() { m_shakeTrigger = false; }

    // When the next local day begins, from now (the day-change reload is due then).
    qint64 msUntilNextDay() const;

  Q_SIGNALS:
    void changed();

  private:
    void onAuthChanged();
    void onSettingsChanged();
    void scheduleDayChange();

    RemindersService& m_service;
    AuthService& m_auth;
    SettingsViewModel& m_settings;
    Clock m_clock;
    QList<ReminderEntry> m_reminders;
    bool m_loading = false;
    bool m_loaded = false;
    bool m_lastSignedIn = false;
    bool m_loginPromptPending = false;
    bool m_shakeTrigger = false;
    QTimer m_dayTimer;
    TaskScope m_tasks{QStringLiteral("RemindersViewModel")};
};

} // namespace quorvan
