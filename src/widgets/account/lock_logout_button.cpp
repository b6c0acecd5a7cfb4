/*
 * Offers locking as the main action of a split button and signing out in its menu. Signing out
 * goes through logOut(), which clears the open routes, then ends the remote session, then the
 * local one.
 */
#include "widgets/account/lock_logout_button.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/session_manager.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/split_action_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QVBoxLayout>

namespace quorvan {

// A null context skips the navigation and a null session skips the remote part, but auth must be
// valid.
QCoro::Task<> logOut(QWidget* context, AuthService* auth, SessionManager* session,
                     std::function<void()> before)
{
    Navigator* nav = context ? Navigator::of(context) : nullptr;
    // Guarded because before() runs arbitrary code that may destroy the navigator.
    QPointer<Navigator> navGuard(nav);
    if (before) {
        before();
    }
    if (navGuard) {
        // The count is read once and bounds the loop: with three open routes there are at most
        // three dismissals, even if one stays on top.
        for (int i = navGuard->openRouteCount(); i > 0; --i) {
            OverlayRoute* route = navGuard->topRoute();
            if (!route || route->isFinished()) {
                break;
            }
            route->dismiss();
        }
        navGuard->popToFirst();
    }
    if (session) {
        co_await session->logoutRemote();
    }
    co_await auth->logout();
}

// The sign-out lambda names m_tasks before that member is constructed; this works because it runs
// only on a later menu choice.
LockLogoutButton::LockLogoutButton(AuthService* auth, SessionManager* session, std::function<void()> before,
                                   QWidget* parent)
    : LockLogoutButton([auth] { auth->lock(); },
                       [this, auth, session, before](QWidget* context) {
                           m_tasks.start(logOut(context, auth, session, before), "signing out");
                       },
                       before, parent)
{
}

// Here before runs only ahead of lock; a signOut passed in has to call it itself, as logOut()
// does.
LockLogoutButton::LockLogoutButton(std::function<void()> lock, std::function<void(QWidget*)> signOut,
                                   std::function<void()> before, QWidget* parent)
    : QWidget(parent)
{
    const AppLocalizations l = AppLocalizations::of(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* button = new SplitActionButton(
        l.text(l10n::key::statusBarLock), QStringLiteral("lock_outline"),
        [lock, before] {
            if (before) {
                before();
            }
            lock();
        },
        [l] {
            return std::vector<SplitMenuEntry>{
                {QStringLiteral("logout"), l.text(l10n::key::logout), QStringLiteral("logout")}};
        },
        [this, signOut](const QVariant& value) {
            if (value.toString() == QLatin1String("logout")) {
                signOut(this);
            }
        },
        currentAppearance().cornerRadius(), l.text(l10n::key::statusBarLock),
        l.text(l10n::key::lockLogoutMoreOptions), true);
    button->setObjectName(QStringLiteral("lockLogoutButton"));
    row->addWidget(button);
}

} // namespace quorvan
