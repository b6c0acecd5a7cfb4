#pragma once

#include "foundation/runtime/periodic_timer.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>

namespace quorvan {

class AuthService;
class SessionManager;

// The account check: keeps the session every 300 seconds once started and tells listeners
// (changed()) when the master password was changed on another device.
class AccountSyncService : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::seconds kInterval{300};

    AccountSyncService(AuthService& auth, SessionManager& session, PeriodicTimerFactory timers = {},
                       QObject* parent = nullptr);
    ~AccountSyncService() override;

    bool isSyncing() const { return m_isSyncing; }
    // Between startPeriodicSync and stopPeriodicSync.
    bool isPeriodic() const { return m_timer != nullptr; }

    void startPeriodicSync();
    QCoro::Task<> syncNow();
    void stopPeriodicSync();
    void dispose();

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<> checkPasswordChange();
    void startSync();

    QPointer<AuthService> m_auth;
    QPointer<SessionManager> m_session;
    PeriodicTimerFactory m_timers;
    std::unique_ptr<PeriodicTimer> m_timer;
    bool m_isSyncing = false;
    TaskScope m_tasks{QStringLiteral("AccountSyncService")};
};

} // namespace quorvan
