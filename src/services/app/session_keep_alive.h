#pragma once

#include "foundation/runtime/periodic_timer.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

class AuthService;
class SessionManager;

// Renews the account session every 300 seconds and when the application returns to the
// foreground, while the vault is signed in and unlocked, and asks the service for the account's
// details then, so that a password changed on another device is noticed within that time.
// Checks never overlap. A return to the foreground within 300 seconds of the last check asks
// nothing: switching windows back and forth would otherwise send a request each time.
class SessionKeepAlive : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::seconds kInterval{300};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Without a timer a QTimer-based one is used; `followApplicationState` listens to the
    // application's state changes (tests call handleApplicationStateChanged themselves); without
    // a clock the steady clock is used.
    SessionKeepAlive(SessionManager& session, AuthService& auth, std::unique_ptr<PeriodicTimer> timer = {},
                     bool followApplicationState = true, Clock clock = {}, QObject* parent = nullptr);
    ~SessionKeepAlive() override;

    QCoro::Task<> check();
    void handleApplicationStateChanged(Qt::ApplicationState state);
    void dispose();
    bool isChecking() const { return m_checking; }

  private:
    void startCheck();

    QPointer<SessionManager> m_session;
    QPointer<AuthService> m_auth;
    std::unique_ptr<PeriodicTimer> m_timer;
    Clock m_clock;
    std::optional<std::chrono::steady_clock::time_point> m_lastAsked;
    QMetaObject::Connection m_lifecycle;
    Qt::ApplicationState m_lastState = Qt::ApplicationActive;
    bool m_checking = false;
    TaskScope m_tasks{QStringLiteral("SessionKeepAlive")};
};

} // namespace quorvan
