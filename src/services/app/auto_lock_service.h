#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace quorvan {

class AuthService;
class SettingsStore;

// Whether e-mail verification is due (auto-lock is suspended meanwhile), and the object
// whose changed() signal says it may have changed. Both may be empty.
struct AutoLockVerificationSource {
    QObject* notifier = nullptr;
    std::function<bool()> isDue;
};

// Locks the vault after a configured number of minutes without user activity. Key events
// are observed application-wide here; the root forwards pointer events to recordActivity.
class AutoLockService : public QObject {
    Q_OBJECT
  public:
    static constexpr int kDefaultTimeoutMinutes = 5;

    using VerificationSource = AutoLockVerificationSource;

    AutoLockService(AuthService* auth, SettingsStore* settings, VerificationSource session = {},
                    QObject* parent = nullptr);
    ~AutoLockService() override;

    int timeoutMinutes() const { return m_timeoutMinutes; }
    bool isSuspended() const { return m_suspended; }
    bool isTimerActive() const { return m_timer.isActive(); }

    void recordActivity();
    void updateTimeout(int minutes);
    void handleAppLifecycleState(Qt::ApplicationState state);

    template <typename T> QCoro::Task<T> withPrivacyScreenSuppressed(std::function<QCoro::Task<T>()> task)
    {
        ++m_suppressionCount;
        // The service may be gone by the time the task ends.
        struct Lower {
            QPointer<AutoLockService> service;
            ~Lower()
            {
                if (service) {
                    --service->m_suppressionCount;
                }
            }
        } lower{this};
        co_return co_await task();
    }
    int suppressionCount() const { return m_suppressionCount; }

    void dispose();

    // Test seams: the length of one minute and the clock in milliseconds; the application uses 60 000 ms and
    // the system clock.
    void setMinuteLengthMs(qint64 ms) { m_minuteMs = ms; }
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

    // The settings load started by the constructor; tests await it.
    QCoro::Task<> loadSettings();
    void applyStoredTimeout();

  Q_SIGNALS:
    void changed();

  private Q_SLOTS:
    void onSessionChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void resetTimer();
    void checkInactivity();
    void onTimerFired();
    bool computeSuspended() const;
    bool vaultOpen() const;

    QPointer<AuthService> m_auth;
    SettingsStore* m_settings;
    VerificationSource m_session;
    QMetaObject::Connection m_sessionConnection;
    QMetaObject::Connection m_lifecycleConnection;
    QTimer m_timer;
    std::function<qint64()> m_clock;
    qint64 m_lastActivity = 0;
    qint64 m_minuteMs = 60'000;
    int m_timeoutMinutes = kDefaultTimeoutMinutes;
    bool m_suspended = false;
    int m_suppressionCount = 0;
    bool m_disposed = false;
    TaskScope m_tasks{QStringLiteral("AutoLockService")};
};

} // namespace quorvan
