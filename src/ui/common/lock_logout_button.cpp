/*
 * Signs the user out, offers lock and sign-out in one split button, and dims a view while work is
 * running. The button's main part locks at once; its menu entry starts logOut(), which closes
 * overlays, then ends the remote session and finally the local one. Both ways run the caller's
 * hook, if given, before anything is closed or locked. LoadingOverlay stands apart: it wraps a
 * child widget and shows or hides a barrier over it.
 */
#include "ui/common/lock_logout_button.h"

#include "core/services/auth_service.h"
#include "core/services/session_manager.h"
#include "l10n/app_localizations.h"
#include "l10n/l10n_keys.h"
#include "ui/app_theme/theme_manager.h"
#include "ui/common/busy_spinner.h"
#include "ui/common/navigation.h"
#include "ui/common/split_action_button.h"
#include "ui/common/themed_label.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QVBoxLayout>

namespace quorvan {

QCoro::Task<> logOut(QWidget* context, AuthService* auth, SessionManager* session, std::function<void()> before)
{
    // The navigator is looked up before the hook runs, because the hook may remove context; the
    // QPointer then tells whether the navigator itself is still there.
    Navigator* nav = context ? Navigator::of(context) : nullptr;
    QPointer<Navigator> navGuard(nav);
    if (before) {
        before();
    }
    if (navGuard) {
        // The count is read once, so three open routes get at most three dismissals even if one
        // stays on the stack. A finished route at the top ends the loop early.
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
    // Neither context nor the navigator is used after the first await, so the calling view may be
    // gone by now; auth must still be alive.
    co_await auth->logout();
}

LockLogoutButton::LockLogoutButton(AuthService* auth, SessionManager* session, std::function<void()> before,
                                   QWidget* parent)
    : QWidget(parent)
{
    const AppLocalizations l = AppLocalizations::of(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* button = new SplitActionButton(
        l.text(l10n::key::statusBarLock), QStringLiteral("lock_outline"),
        [auth, before] {
            if (before) {
                before();
            }
            auth->lock();
        },
        [l] { return std::vector<SplitMenuEntry>{{QStringLiteral("logout"), l.text(l10n::key::logout), QStringLiteral("logout")}}; },
        [this, auth, session, before](const QVariant& value) {
            if (value.toString() == QLatin1String("logout")) {
                // The task is not kept: a QCoro task starts at once and runs on after its handle
                // is dropped.
                logOut(this, auth, session, before);
            }
        },
        currentAppearance().cornerRadius(), l.text(l10n::key::statusBarLock), l.text(l10n::key::lockLogoutMoreOptions),
        true);
    button->setObjectName(QStringLiteral("lockLogoutButton"));
    row->addWidget(button);
}

LoadingOverlay::LoadingOverlay(QWidget* child, QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(child);
    // The barrier is left out of the layout so that it can lie over the child; setLoading() and
    // resizeEvent() therefore set its geometry by hand.
    m_barrier = new QWidget(this);
    m_barrier->setObjectName(QStringLiteral("loadingBarrier"));
    m_barrier->setAttribute(Qt::WA_StyledBackground);
    m_barrier->setStyleSheet(QStringLiteral("#loadingBarrier { background: rgba(0,0,0,128); }"));
    auto* centre = new QVBoxLayout(m_barrier);
    auto* card = new QFrame;
    card->setProperty("houseRole", QStringLiteral("card"));
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(24, 24, 24, 24);
    cardColumn->addWidget(new BusySpinner(32), 0, Qt::AlignHCenter);
    cardColumn->addSpacing(16);
    m_message = new ThemedLabel(QString(), TextRole::bodyMedium);
    m_message->setAlignment(Qt::AlignCenter);
    cardColumn->addWidget(m_message);
    m_detail = new ThemedLabel(QString(), TextRole::bodySmall);
    m_detail->setAlignment(Qt::AlignCenter);
    cardColumn->addWidget(m_detail);
    centre->addWidget(card, 0, Qt::AlignCenter);
    m_barrier->hide();
}

void LoadingOverlay::setLoading(bool loading, const QString& message, const QString& detail)
{
    m_message->setText(message);
    m_detail->setText(detail);
    m_detail->setVisible(!detail.isEmpty());
    m_barrier->setVisible(loading);
    if (loading) {
        m_barrier->raise();
        m_barrier->setGeometry(rect());
    }
}

// isHidden() reads the barrier's own state; isVisible() would also be false whenever the window
// around it is not shown.
bool LoadingOverlay::isLoading() const { return !m_barrier->isHidden(); }

void LoadingOverlay::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_barrier->setGeometry(rect());
}

} // namespace quorvan
