/*
 * Forwards the session manager's answers and change signal to the interface as an account source.
 */
#include "shell/session_account_source.h"

#include "services/app/session_manager.h"

namespace quorvan {

SessionAccountSource::SessionAccountSource(SessionManager& session, QObject* parent)
    : AccountSessionSource(parent), m_session(&session)
{
    connect(&session, &SessionManager::changed, this, &AccountSessionSource::changed);
}

bool SessionAccountSource::hasRemoteSession() const
{
    // False once the manager is destroyed, so the check in emailVerified() also keeps it from
    // dereferencing a null m_session.
    return m_session && m_session->hasRemoteSession();
}

std::optional<bool> SessionAccountSource::emailVerified() const
{
    // Without a remote session nothing is known about the address.
    if (!hasRemoteSession()) {
        return std::nullopt;
    }
    return m_session->emailVerified();
}

} // namespace quorvan
