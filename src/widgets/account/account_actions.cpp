/*
 * Opens the account dialogs by key and watches for a master password changed elsewhere. run()
 * tests the key, the connection and a pending remote password change, then hands over to open(),
 * which repeats the key test and picks the dialog. These coroutines wait for dialogs, so they hold
 * the context in a QPointer and test it again before using it. The watcher reaches the same
 * remote-change dialog from the signals of the session and the auth service.
 */
#include "widgets/account/account_actions.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/session_manager.h"
#include "widgets/account/change_password_in_app_dialog.h"
#include "widgets/account/delete_account_dialog.h"
#include "widgets/account/recovery_key_dialog.h"
#include "widgets/account/step_up_dialog.h"
#include "widgets/account/two_fa_setup_dialog.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"

#include <QPointer>
#include <QTimer>

namespace quorvan {

namespace AccountActions {

const QStringList& keys()
{
    // Both run() and open() refuse a key missing from this list, so a new action needs an entry
    // here as well as a branch in open().
    static const QStringList all{QStringLiteral("password"), QStringLiteral("recovery"),
                                 QStringLiteral("2fa"), QStringLiteral("delete"), QStringLiteral("clear")};
    return all;
}

namespace {

QCoro::Task<> toggleTwoFa(QWidget* context, SignInServices services)
{
    QPointer<QWidget> ctx(context);
    SessionManager& session = *services.session;
    const auto l = AppLocalizations::of(context);
    const bool enabled = session.twoFaEnabled();
    // The token is asked for a named operation, so the direction is settled from the state read
    // before the dialog opens.
    const auto outcome = co_await StepUpDialog::obtain(
        ctx, session, enabled ? QStringLiteral("two_fa_disable") : QStringLiteral("two_fa_setup"));
    // No outcome means the step-up was not completed; nothing has been changed yet.
    if (!outcome || !ctx) {
        co_return;
    }
    if (!enabled) {
        if (co_await TwoFaSetupDialog::show(ctx, services, outcome->stepUpToken)) {
            co_await session.refreshAccountDetails();
        }
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await session.disableTwoFa(outcome->stepUpToken);
        co_await session.refreshAccountDetails();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!ctx) {
        co_return;
    }
    if (failure) {
        AppSnackBar::showError(ctx, l.format(l10n::key::twoFaDisableFailed, accountErrorText(failure, l)));
    } else {
        AppSnackBar::showSuccess(ctx, l.text(l10n::key::twoFaDisabledSuccess));
    }
}

} // namespace

QCoro::Task<bool> serviceReachable(QWidget* context, SessionManager& session)
{
    QPointer<QWidget> ctx(context);
    const ConnectivityStatus status = co_await session.checkConnectivity();
    if (status == ConnectivityStatus::connected) {
        co_return true;
    }
    if (!ctx) {
        co_return false;
    }
    const auto l = AppLocalizations::of(ctx);
    // Offline has its own alert; a status other than connected or offline falls through to the
    // unreachable text below.
    if (status == ConnectivityStatus::offline) {
        co_await OfflineAlertWidget::show(ctx, l.text(l10n::key::appOfflineAlert));
        co_return false;
    }
    auto* text = new ThemedLabel(l.text(l10n::key::apiUnreachableAlert));
    text->setObjectName(QStringLiteral("apiUnreachableAlert"));
    text->setWordWrap(true);
    co_await AppDialog::show(ctx, l.text(l10n::key::connectionError), text,
                             {dialogButton(l.text(l10n::key::ok), true)});
    co_return false;
}

QCoro::Task<> open(QWidget* context, SignInServices services, QString key)
{
    if (!context || !services.session || !services.auth || !keys().contains(key)) {
        co_return;
    }
    QPointer<QWidget> ctx(context);
    if (key == QLatin1String("clear")) {
        co_await RemoveAccountDialog::show(ctx, services);
    } else if (key == QLatin1String("password")) {
        co_await ChangePasswordInAppDialog::show(ctx, services);
    } else if (key == QLatin1String("recovery")) {
        co_await RecoveryKeyDialog::show(ctx, services);
    } else if (key == QLatin1String("2fa")) {
        co_await toggleTwoFa(ctx, services);
    } else if (key == QLatin1String("delete")) {
        co_await DeleteAccountDialog::show(ctx, services);
    }
}

QCoro::Task<> run(QWidget* context, SignInServices services, QString key)
{
    if (!context || !services.session || !services.auth || !keys().contains(key)) {
        co_return;
    }
    QPointer<QWidget> ctx(context);
    // Clearing this device's data needs no service.
    if (key != QLatin1String("clear")) {
        // The guard may have to sign in to the service, so reachability is settled first. The
        // guard must give exactly true; false and no value both stop here. ctx is tested after
        // each of the two waits.
        if (!co_await serviceReachable(ctx, *services.session) || !ctx ||
            co_await MasterPasswordRemoteChangeDialog::guard(ctx, services) != std::optional<bool>(true) ||
            !ctx) {
            co_return;
        }
    }
    co_await open(ctx, services, key);
}

} // namespace AccountActions

RemotePasswordChangeWatcher::RemotePasswordChangeWatcher(SignInServices services,
                                                         std::function<QWidget*()> host, QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_host(std::move(host))
{
    connect(m_services.session, &SessionManager::changed, this, &RemotePasswordChangeWatcher::check);
    connect(m_services.auth, &AuthService::changed, this, &RemotePasswordChangeWatcher::check);
}

void RemotePasswordChangeWatcher::check()
{
    // m_pending covers the time from scheduling to the end of show(); isShowing() covers a dialog
    // opened through run(). Together they keep a burst of changed signals from stacking dialogs.
    if (m_pending || MasterPasswordRemoteChangeDialog::isShowing() ||
        !m_services.session->passwordUpdateNeeded() || !m_services.auth->isAuthenticated() ||
        m_services.auth->isLocked()) {
        return;
    }
    m_pending = true;
    // Lets the signal handler return and opens the dialog from the event loop. With this as the
    // context, the timer is dropped if the watcher is destroyed.
    QTimer::singleShot(0, this, [this] { m_tasks.start(show(), "show"); });
}

QCoro::Task<> RemotePasswordChangeWatcher::show()
{
    const auto alive = m_tasks.guard();
    QWidget* host = m_host ? m_host() : nullptr;
    // The need is read again because it may have been settled since the timer was set. Without a
    // host nothing shows, and a later changed signal can try again.
    if (host && m_services.session->passwordUpdateNeeded()) {
        co_await MasterPasswordRemoteChangeDialog::show(host, m_services);
        // The watcher may be gone after the wait, so m_pending must not be written before this
        // check.
        alive.check();
    }
    m_pending = false;
}

} // namespace quorvan
