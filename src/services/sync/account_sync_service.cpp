/*
 * Runs one session check at a time, at once on start and then at each timer tick. A run refreshes
 * the session and, if that succeeds, looks for a password change. changed() is emitted when it
 * begins and ends, and in between when the refresh fails or a change is found.
 */
#include "services/sync/account_sync_service.h"

#include "services/app/auth_service.h"
#include "services/app/session_manager.h"
#include "services/app/session_state_service.h" // auth_service.h holds a QPointer to it

namespace quorvan {

AccountSyncService::AccountSyncService(AuthService& auth, SessionManager& session,
                                       PeriodicTimerFactory timers, QObject* parent)
    : QObject(parent), m_auth(&auth), m_session(&session),
      m_timers(timers ? std::move(timers) : qtPeriodicTimers())
{
}

AccountSyncService::~AccountSyncService()
{
    stopPeriodicSync();
}

void AccountSyncService::startPeriodicSync()
{
    stopPeriodicSync();
    startSync();
    m_timer = m_timers();
    m_timer->start(kInterval, [this] { startSync(); });
}

void AccountSyncService::stopPeriodicSync()
{
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
}

void AccountSyncService::dispose()
{
    stopPeriodicSync();
}

void AccountSyncService::startSync()
{
    m_tasks.start(syncNow(), "the account sync");
}

QCoro::Task<> AccountSyncService::syncNow()
{
    // m_isSyncing is set before the first wait, so a tick during a slow run returns here without a
    // signal.
    if (m_isSyncing || !m_session || !m_session->hasRemoteSession()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_isSyncing = true;
    Q_EMIT changed();
    try {
        if (co_await m_session->checkAndRefreshSession()) {
            if (alive) {
                co_await checkPasswordChange();
            }
        } else if (alive) {
            Q_EMIT changed();
        }
    } catch (const std::exception&) {
        // The next tick tries again.
    }
    // Reached after an exception too, or the flag would block later runs.
    if (alive) {
        m_isSyncing = false;
        Q_EMIT changed();
    }
}

QCoro::Task<> AccountSyncService::checkPasswordChange()
{
    if (!m_auth) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const auto stored = co_await m_auth->getPasswordChangedAt();
    if (!alive) {
        co_return;
    }
    // The stored time is only tested for presence; the session decides whether the change was made
    // elsewhere.
    if (stored && m_session && m_session->passwordChangedRemotely()) {
        Q_EMIT changed();
    }
}

} // namespace quorvan
