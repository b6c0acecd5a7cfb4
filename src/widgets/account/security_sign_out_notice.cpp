/*
 * Tells the user in a dialog that the session was revoked. Each change of the session runs
 * check(), which takes the pending notice and defers show() to the event loop; m_showing keeps a
 * second dialog from opening meanwhile.
 */
#include "widgets/account/security_sign_out_notice.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/session_manager.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/themed_label.h"

#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace quorvan {

SecuritySignOutNotice::SecuritySignOutNotice(SessionManager& session, std::function<QWidget*()> navigatorHost,
                                             QObject* parent)
    : QObject(parent), m_session(session), m_host(std::move(navigatorHost))
{
    connect(&session, &SessionManager::changed, this, &SecuritySignOutNotice::check);
}

void SecuritySignOutNotice::check()
{
    if (!m_session.hasSecuritySignOutNotice() || m_showing) {
        return;
    }
    // Set before the notice is cleared, so a changed signal raised by the clearing finds the flag
    // and returns.
    m_showing = true;
    m_session.clearSecuritySignOutNotice();
    QTimer::singleShot(0, this, [this] { m_tasks.start(show(), "show"); });
}

QCoro::Task<> SecuritySignOutNotice::show()
{
    const auto alive = m_tasks.guard();
    // The host is asked for at the moment of showing. With none, no dialog opens and just the flag
    // is reset.
    QPointer<QWidget> host(m_host ? m_host() : nullptr);
    if (host) {
        const auto l = AppLocalizations::of(host);
        auto* text = new ThemedLabel(l.text(l10n::key::apiErrorSessionRevoked));
        text->setObjectName(QStringLiteral("sessionRevokedText"));
        text->setWordWrap(true);
        co_await AppDialog::show(host, l.text(l10n::key::sessionRevokedTitle), text,
                                 {dialogButton(l.text(l10n::key::ok), true)}, true);
        // The dialog may outlive this object, so the guard is checked before m_showing is written.
        alive.check();
    }
    m_showing = false;
}

} // namespace quorvan
