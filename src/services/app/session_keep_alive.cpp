#include "services/app/session_keep_alive.h"

#include "services/app/auth_service.h"
#include "services/app/session_manager.h"
#include "services/app/session_state_service.h" // auth_service.h holds a QPointer to it

#include <QGuiApplication>

namespace quorvan {

SessionKeepAlive::SessionKeepAlive(SessionManager& session, AuthService& auth,
                                   std::unique_ptr<PeriodicTimer> timer, bool followApplicationState,
                                   Clock clock, QObject* parent)
    : QObject(parent), m_session(&session), m_auth(&auth),
      m_timer(timer ? std::move(timer) : std::make_unique<QtPeriodicTimer>()),
      m_clock(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now))
{
    m_timer->start(kInterval, [this] { startCheck(); });
    if (followApplicationState && qGuiApp) {
        m_lifecycle = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                              &SessionKeepAlive::handleApplicationStateChanged);
    }
}

SessionKeepAlive::~SessionKeepAlive()
{
    dispose();
}

void SessionKeepAlive::dispose()
{
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
    disconnect(m_lifecycle);
}

void SessionKeepAlive::handleApplicationStateChanged(Qt::ApplicationState state)
{
    const bool resumed = state == Qt::ApplicationActive && m_lastState != Qt::ApplicationActive;
    m_lastState = state;
    if (resumed && (!m_lastAsked || m_clock() - *m_lastAsked >= kInterval)) {
        startCheck();
    }
}

void SessionKeepAlive::startCheck()
{
    m_tasks.start(check(), "the session check");
}

QCoro::Task<> SessionKeepAlive::check()
{
    if (m_checking || !m_session || !m_auth) {
        co_return;
    }
    if (!m_auth->isAuthenticated() || m_auth->isLocked() || !m_session->hasRemoteSession()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_checking = true;
    m_lastAsked = m_clock();
    try {
        // A valid token alone does not tell whether the service still takes it: after a password
        // change on another device it ends this device's session at the next request, which the
        // session manager turns into the request for the new password. So each check asks once.
        if (co_await m_session->checkAndRefreshSession() && alive && m_session &&
            m_session->hasRemoteSession()) {
            co_await m_session->refreshAccountDetails();
        }
    } catch (const std::exception&) {
        // The next tick tries again; the session manager already recorded the outcome.
    }
    if (alive) {
        m_checking = false;
    }
}

} // namespace quorvan
