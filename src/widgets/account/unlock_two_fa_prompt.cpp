/*
 * Listens to the session and the authentication service and runs the second-factor dialog once a
 * request is pending and the vault is open. check() claims the request by raising the showing flag
 * and clearing the token, then posts show(), which asks for the code and reports the outcome. The
 * flag falls once the dialog has ended, so this object has one dialog up at most.
 */
#include "widgets/account/unlock_two_fa_prompt.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/session_manager.h"
#include "widgets/account/two_fa_verify_dialog.h"
#include "widgets/kit/snack_bar.h"

#include <QLoggingCategory>
#include <QTimer>

namespace quorvan {

Q_LOGGING_CATEGORY(lcUnlockTwoFa, "quorvan.unlocktwofa")

UnlockTwoFaPrompt::UnlockTwoFaPrompt(SessionManager& session, AuthService& auth,
                                     std::function<QWidget*()> navigatorHost, QObject* parent)
    : QObject(parent), m_session(session), m_auth(auth), m_host(std::move(navigatorHost))
{
    connect(&session, &SessionManager::changed, this, &UnlockTwoFaPrompt::check);
    connect(&auth, &AuthService::changed, this, &UnlockTwoFaPrompt::check);
}

void UnlockTwoFaPrompt::check()
{
    // Either signal may be the one that completes the conditions: a request that arrives while the
    // vault is locked stays with the session until a later signal.
    const auto token = m_session.pendingUnlockTwoFaToken();
    if (!token || m_showing || !m_auth.isAuthenticated() || m_auth.isLocked()) {
        return;
    }
    // Raised before the clear, so that a change signal sent during the clear would return early.
    m_showing = true;
    m_session.clearUnlockTwoFaRequest();
    // After the current event: never open a dialog from inside a notification.
    QTimer::singleShot(0, this, [this, t = *token] { m_tasks.start(show(t), "show"); });
}

QCoro::Task<> UnlockTwoFaPrompt::show(QString token)
{
    const auto alive = m_tasks.guard();
    QPointer<QWidget> host(m_host ? m_host() : nullptr);
    if (!host) {
        m_showing = false;
        co_return;
    }
    const auto l = AppLocalizations::of(host);
    AppSnackBar::show(host, l.text(l10n::key::twoFaVerificationRequired));
    const bool verified = co_await TwoFaVerifyDialog::show(host, m_session, token);
    alive.check();
    m_showing = false;
    if (verified) {
        // No captures: the lambda object is gone at co_return while its coroutine may still be
        // suspended, whereas parameters live in the coroutine's own frame.
        auto refresh = [](SessionManager& session) -> QCoro::Task<> {
            try {
                co_await session.refreshAccountDetails();
            } catch (const std::exception& error) {
                qCInfo(lcUnlockTwoFa) << "Account refresh after unlock 2FA failed:" << typeid(error).name();
            }
        };
        m_tasks.start(refresh(m_session), "refresh account");
        co_return;
    }
    if (host) {
        AppSnackBar::showError(host, l.text(l10n::key::twoFaVerificationCancelled));
    }
}

} // namespace quorvan
