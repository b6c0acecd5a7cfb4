/*
 * Carries out account actions for the settings: connecting the vault to the account service,
 * showing and refreshing the account, signing out, and managing the recovery key, the second
 * factor and biometric unlock. The flows are coroutines that share the services in m_s and report
 * through snack bars and dialogs. Their waits can outlast both this object and the calling widget,
 * so the longer ones take a guard and a QPointer before the first wait and test them afterwards. A
 * tap on the account tile leads to the details when a remote session exists and to connectAccount
 * when none does.
 */
#include "widgets/settings/settings_account_flows.h"

#include "account_api/services/api_exception.h"
#include "account_api/services/token_storage.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/attempt.h"
#include "services/app/auth_service.h"
#include "services/app/auto_lock_service.h"
#include "services/app/biometric_service.h"
#include "services/app/email_verification_prompt.h"
#include "services/app/second_factor_prompt.h"
#include "services/app/session_manager.h"
#include "services/app/sign_in_flow.h"
#include "services/app/unlock_throttle.h"
#include "viewmodels/error_messages.h"
#include "widgets/account/account_actions.h"
#include "widgets/account/account_deleted_dialog.h"
#include "widgets/account/account_dialog_parts.h"
#include "widgets/account/change_password_in_app_dialog.h"
#include "widgets/account/delete_account_dialog.h"
#include "widgets/account/rate_limit_wait.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvan {

Q_LOGGING_CATEGORY(lcSettingsAccount, "quorvan.settings.account")

namespace {

void showThrottled(QWidget* context, const std::exception_ptr& error)
{
    if (const auto retryAt = unlockThrottleRetryAt(error)) {
        // A moment already past gives 0 instead of a negative wait; 30 seconds ahead gives 30000
        // ms. An error without a retry time shows nothing.
        const auto remaining = std::chrono::milliseconds(std::max<qint64>(0, uiNow().msecsTo(*retryAt)));
        showUnlockThrottledSnackBar(context, remaining);
    }
}

// Falls back to ISO text when the formatter yields an empty string, so that a known time does not
// appear as a blank.
QString formatWhen(const QDateTime& when, const AppLocalizations& l)
{
    return FormatUtils::formatDateTime(FormatContext::current(), when.toLocalTime()).isEmpty()
               ? when.toLocalTime().toString(Qt::ISODate)
               : FormatUtils::formatDateTime(FormatContext::current(), when.toLocalTime());
    Q_UNUSED(l);
}

} // namespace

SettingsAccountFlows::SettingsAccountFlows(SignInServices services,
                                           std::function<void()> onShowEmailVerification, QObject* parent)
    : QObject(parent), m_s(std::move(services)), m_onShowEmailVerification(std::move(onShowEmailVerification))
{
}

QCoro::Task<bool> SettingsAccountFlows::reachable(QWidget* context)
{
    return AccountActions::serviceReachable(context, *m_s.session);
}

// Asks for the master password and returns it unchecked. None means that the dialog was closed
// without Verify or Enter; an empty string is possible when the field was blank, which is why
// callers test for both.
QCoro::Task<std::optional<QString>> SettingsAccountFlows::askPassword(QWidget* context)
{
    const AppLocalizations l = AppLocalizations::of(context);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* prompt = new ThemedLabel(l.text(l10n::key::enterMasterPasswordPrompt));
    prompt->setWordWrap(true);
    column->addWidget(prompt);
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("settingsPasswordField"));
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(l.text(l10n::key::password));
    field->addAction(materialIcon(QStringLiteral("lock"), [](const AppTheme& t) { return t.iconColor; }),
                     QLineEdit::LeadingPosition);
    column->addWidget(field);
    // Enter does what Verify does: both close the route with the text as a string, and the type
    // check below tells that apart from Cancel, whose value is an empty QVariant. The field is
    // also the context of the connection, which therefore ends with it.
    QObject::connect(field, &QLineEdit::returnPressed, field, [field] { closeRoute(field, field->text()); });
    auto* verify = new QPushButton(l.text(l10n::key::verify));
    verify->setObjectName(QStringLiteral("settingsPasswordVerify"));
    QObject::connect(verify, &QPushButton::clicked, field, [field] { closeRoute(field, field->text()); });
    // Put off to the event loop, as the dialog that will hold the field is only made below. Naming
    // the field as context drops the call if it is gone by then.
    QTimer::singleShot(0, field, [field] { field->setFocus(); });
    auto* cancel = dialogButton(l.text(l10n::key::cancel), QVariant(), ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("settingsPasswordCancel"));
    const RouteResult result =
        co_await AppDialog::show(context, l.text(l10n::key::verifyPasswordTitle), content, {cancel, verify});
    if (!result || result->typeId() != QMetaType::QString) {
        co_return std::nullopt;
    }
    co_return result->toString();
}

QCoro::Task<void> SettingsAccountFlows::accountTileTapped(QWidget* context)
{
    if (!context || !m_s.auth || !m_s.session) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    QPointer<QWidget> ctx(context);
    if (!m_s.auth->isAuthenticated()) {
        co_return; // the sign-in screens take over as soon as nobody is signed in
    }
    if (m_s.session->hasRemoteSession()) {
        const auto ok = co_await MasterPasswordRemoteChangeDialog::guard(ctx, m_s);
        alive.check();
        // The answer can be none, false or true, and only true opens the details.
        if (ok == std::optional<bool>(true) && ctx) {
            co_await showAccountDetails(ctx);
        }
        co_return;
    }
    co_await connectAccount(ctx);
}

// Asks for the password, connects the vault to the account service, passes the second factor if
// asked, then refreshes the account and starts whichever repairs are needed.
QCoro::Task<void> SettingsAccountFlows::connectAccount(QWidget* context)
{
    const auto alive = m_tasks.guard();
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    std::optional<QString> password = co_await askPassword(ctx);
    alive.check();
    if (!password || password->isEmpty() || !ctx) {
        co_return;
    }
    AppSnackBar::show(ctx, l.text(l10n::key::accountConnecting));
    // co_await is not allowed inside a catch handler, so the handlers only note what happened, and
    // the dialogs and messages follow after the block.
    std::exception_ptr failure;
    bool deleted = false;
    try {
        const auto email = co_await m_s.auth->getUserEmail();
        alive.check();
        if (!email || email->isEmpty()) {
            if (ctx) {
                AppSnackBar::showError(ctx, l.text(l10n::key::noEmailFound));
            }
            // Each co_return in this block overwrites the local password first; a new early exit
            // needs the same line, since it skips the one after the handlers.
            password->fill(QChar(u'\0'));
            co_return;
        }
        const std::optional<LoginResponse> connected =
            co_await m_s.signInFlow->connectVault(*email, *password);
        alive.check();
        // An empty reply is treated as a wrong password; failures that throw go to the handlers.
        if (!connected) {
            if (ctx) {
                AppSnackBar::showError(ctx, wrongPasswordMessage(l));
            }
            password->fill(QChar(u'\0'));
            co_return;
        }
        const LoginResponse& reply = *connected;
        if (reply.twoFaRequired) {
            AppSnackBar::show(ctx, l.text(l10n::key::twoFaVerificationRequired));
            // The second factor is verified with the token from the reply; without it there is
            // nothing to continue with.
            if (!reply.preAuthToken || reply.preAuthToken->isEmpty()) {
                AppSnackBar::showError(ctx, l.text(l10n::key::missingPreAuthToken));
                password->fill(QChar(u'\0'));
                co_return;
            }
            const bool verified = co_await m_s.secondFactor->verify(ctx, *reply.preAuthToken);
            alive.check();
            if (!verified) {
                if (ctx) {
                    AppSnackBar::showError(ctx, l.text(l10n::key::twoFaVerificationCancelled));
                }
                password->fill(QChar(u'\0'));
                co_return;
            }
        }
        // Success is judged by the session itself, not by the reply, since the second factor may
        // have completed the sign-in after the reply came.
        if (m_s.session->hasRemoteSession()) {
            if (ctx) {
                AppSnackBar::showSuccess(ctx, l.text(l10n::key::accountConnectedToast));
            }
            co_await m_s.session->refreshAccountDetails();
            alive.check();
            // Background repairs: their failures only reach the log.
            SessionManager* session = m_s.session;
            AuthService* auth = m_s.auth;
            const auto publicKey = co_await auth->getPpkPublicKey();
            const auto privateKey = co_await auth->getPpkPrivateKey();
            alive.check();
            // One missing half of the key pair is enough to start the recovery. It runs as a
            // follow-up, so connecting does not wait for it.
            if (!publicKey || !privateKey) {
                session->startFollowUp(session->recoverPPK(), "PPK recovery");
            }
            if (!co_await auth->hasRecoveryKey()) {
                alive.check();
                // Session and auth are parameters, not captures: a coroutine lambda keeps its
                // captures in the closure, which is gone after this statement, while parameters
                // are copied into the coroutine's frame.
                session->startFollowUp(
                    [](SessionManager* s, AuthService* a) -> QCoro::Task<> {
                        const auto remote = co_await s->getRemoteEncryptedRecoveryKey();
                        if (remote) {
                            co_await a->saveRemoteRecoveryKitIfValid(remote->recoveryKeyCreatedAt,
                                                                     remote->encryptedRecoveryKey);
                        }
                    }(session, auth),
                    "Recovery key sync");
            }
        } else if (ctx) {
            AppSnackBar::showError(ctx, l.text(l10n::key::failedToConnect));
        }
    } catch (const ApiException& error) {
        // A deleted account is no ordinary error: it leads to the removal dialog instead of a
        // message.
        if (error.isAccountDeleted()) {
            deleted = true;
        } else {
            failure = std::current_exception();
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // Reached after success and after a caught failure alike, and placed before the guard and the
    // tests below can end the flow.
    password->fill(QChar(u'\0'));
    alive.check();
    if (!ctx) {
        co_return;
    }
    if (deleted) {
        co_await handleAccountDeleted(ctx);
        co_return;
    }
    if (!failure) {
        co_return;
    }
    bool passwordChangedElsewhere = false;
    try {
        // Thrown again only to sort it by type. Nothing can be awaited in these handlers either,
        // so the password dialog comes after them, on the flag.
        std::rethrow_exception(failure);
    } catch (const UnlockThrottledException&) {
        showThrottled(ctx, failure);
    } catch (const ApiException& error) {
        const QString message = error.message().toLower();
        // Tested first, so a rate limit is shown with its waiting time rather than as a general
        // error; 60 seconds stand in when the service names none.
        if (error.isRateLimited()) {
            showRateLimitedSnackBar(ctx, error.retryAfter().value_or(std::chrono::seconds(60)));
        } else if (error.statusCode() == 401 && error.code() == QLatin1String("UNAUTHORIZED") &&
                   (error.message() == QLatin1String("Invalid credentials") ||
                    message.contains(QLatin1String("invalid client proof")))) {
            // Only these two wordings of a 401 count as a changed password. The first must match
            // exactly, the second may stand anywhere in the lower-cased message; if the service's
            // wording changes, the case falls through to the branches below.
            passwordChangedElsewhere = true;
        } else if (error.isNetworkError()) {
            AppSnackBar::showError(ctx, l.text(l10n::key::unableToConnectToServer));
        } else {
            AppSnackBar::showError(ctx, accountErrorText(failure, l));
        }
    } catch (...) {
        // An exception that is neither a throttle nor an API error is reported as a failed
        // connection.
        AppSnackBar::showError(ctx, l.text(l10n::key::unableToConnectToServer));
    }
    // The master password was changed on another device: sign in again with the new one.
    if (passwordChangedElsewhere &&
        co_await MasterPasswordRemoteChangeDialog::show(ctx, m_s) == std::optional<bool>(true) && ctx) {
        AppSnackBar::showSuccess(ctx, l.text(l10n::key::accountConnectedPasswordUpdated));
        co_await m_s.session->refreshAccountDetails();
    }
}

QCoro::Task<void> SettingsAccountFlows::showAccountDetails(QWidget* context)
{
    const auto alive = m_tasks.guard();
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    // Adds one line with a divider and returns the value label, so that the expiry can be filled
    // in later.
    const auto row = [rows](const QString& label, const QString& value, const char* name,
                            std::optional<QColor> colour) {
        auto* line = new QHBoxLayout;
        line->addWidget(new ThemedLabel(label), 1);
        auto* shown = new ThemedLabel(
            value, TextRole::bodyMedium,
            colour ? ThemeColor([c = *colour](const AppTheme&) { return c; }) : ThemeColor{}, 500);
        shown->setObjectName(QString::fromLatin1(name));
        line->addWidget(shown);
        rows->addLayout(line);
        auto* divider = new QFrame;
        divider->setFrameShape(QFrame::HLine);
        rows->addWidget(divider);
        return shown;
    };
    const bool verified = m_s.session->emailVerified();
    row(QStringLiteral("Email"), verified ? QStringLiteral("Verified ✓") : QStringLiteral("Not Verified"),
        "accountDetailsEmail", verified ? QColor(0x43A047) : QColor(0xFB8C00));
    const auto refreshed = m_s.session->lastRefresh();
    row(QStringLiteral("Last Refreshed"), refreshed ? formatWhen(*refreshed, l) : QStringLiteral("Never"),
        "accountDetailsRefreshed", std::nullopt);
    auto* expiry = row(l.text(l10n::key::loginValidUntil), l.text(l10n::key::loading), "accountDetailsExpiry",
                       std::nullopt);
    QPointer<QLabel> expiryLabel(expiry);
    if (m_s.tokens) {
        // Started before the dialog is awaited, so the time can appear while it is open; awaited
        // in place, it would hold the dialog back. The label is a QPointer because the dialog can
        // close first. The lambda takes its values as parameters for the same reason as in
        // connectAccount.
        m_tasks.start(
            [](TokenStorage* tokens, QPointer<QLabel> label, AppLocalizations l) -> QCoro::Task<> {
                std::optional<QDateTime> when;
                try {
                    when = co_await tokens->getTokenExpiry();
                } catch (const std::exception&) {
                }
                // A failed read leaves the time empty and ends in the same "unknown" text as a
                // missing one.
                if (label) {
                    label->setText(when ? formatWhen(*when, l) : l.text(l10n::key::unknown));
                }
            }(m_s.tokens, expiryLabel, l),
            "reading the session expiry");
    } else {
        expiry->setText(l.text(l10n::key::unknown));
    }
    co_await AppDialog::show(ctx, QStringLiteral("Account Details"), content,
                             {dialogButton(QStringLiteral("Close"), QVariant())});
}

QCoro::Task<void> SettingsAccountFlows::refresh(QWidget* context)
{
    const auto alive = m_tasks.guard();
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    AppSnackBar::show(ctx, l.text(l10n::key::backupsRefreshing));
    // attempt turns an exception into a value, which lets the checks below run in sequence with no
    // handler.
    const std::exception_ptr failure = (co_await attempt(m_s.session->refreshAccountDetails())).failure;
    alive.check();
    if (!ctx) {
        co_return;
    }
    if (!failure) {
        AppSnackBar::showSuccess(ctx, l.text(l10n::key::accountRefreshed));
        co_return;
    }
    // The service ended the session for a password changed on another device: the dialog that
    // asks for the new one opens now and says so itself.
    if (m_s.session->passwordUpdateNeeded()) {
        co_return;
    }
    // A failure that is no API error gets the general text. The network is asked about before
    // server errors and timeouts, which share one message; what remains gets a text made from the
    // error.
    const auto api = failureAs<ApiException>(failure);
    if (!api) {
        AppSnackBar::showError(ctx, l.text(l10n::key::refreshFailed));
    } else if (api->isNetworkError()) {
        AppSnackBar::showError(ctx, l.text(l10n::key::apiErrorNetwork));
    } else if (api->isServerError() || api->isTimeout()) {
        AppSnackBar::showError(ctx, l.text(l10n::key::unableToConnectTryLater));
    } else {
        AppSnackBar::showError(ctx, accountErrorText(failure, l));
    }
}

QCoro::Task<void> SettingsAccountFlows::logout(QWidget* context)
{
    const auto alive = m_tasks.guard();
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    const auto confirmed =
        co_await ConfirmationDialog::show(ctx, l.text(l10n::key::confirmLogout),
                                          l.text(l10n::key::confirmLogoutMessage), l.text(l10n::key::logout));
    alive.check();
    // Only an explicit true signs out; no answer counts as a no.
    if (confirmed != std::optional<bool>(true) || !ctx) {
        co_return;
    }
    // The message at the end goes on the window, because signing out may remove the settings
    // screen itself.
    QPointer<QWidget> root(ctx->window());
    // A service that cannot be reached must not keep the user signed in here: the failure is
    // logged and the local sign-out follows.
    try {
        co_await m_s.session->logoutRemote();
    } catch (const std::exception& e) {
        qCWarning(lcSettingsAccount).noquote()
            << "SettingsAccountFlows: remote sign-out failed: " << e.what();
    }
    co_await m_s.auth->logout();
    if (root) {
        AppSnackBar::show(root, l.text(l10n::key::logoutSuccess));
    }
}

void SettingsAccountFlows::openEmailVerification(QWidget* context)
{
    // A callback given at construction replaces the default way, which returns to the first route
    // and then requests the verification prompt. Both parts of the default are optional and
    // skipped when absent.
    if (m_onShowEmailVerification) {
        m_onShowEmailVerification();
        return;
    }
    if (Navigator* navigator = Navigator::of(context)) {
        navigator->popToFirst();
    }
    if (m_s.verificationPrompt) {
        m_s.verificationPrompt->request();
    }
}

QCoro::Task<void> SettingsAccountFlows::handleAccountDeleted(QWidget* context)
{
    const auto alive = m_tasks.guard();
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    auto* dialog = makeAccountDeletedDialog(l, l.text(l10n::key::accountDeletedTitle),
                                            l.text(l10n::key::accountDeletedConfirmWipe));
    // The answer is not looked at: however the notice is closed, the removal dialog follows as
    // long as the calling widget lives.
    co_await showDialog(ctx, dialog, false);
    alive.check();
    if (!ctx) {
        co_return;
    }
    // The removal dialog asks for the master password and only then wipes this device.
    co_await RemoveAccountDialog::show(ctx, m_s);
}

QCoro::Task<void> SettingsAccountFlows::recoveryKey(QWidget* context, bool hasKey)
{
    const auto alive = m_tasks.guard();
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    if (!co_await reachable(ctx)) {
        co_return;
    }
    alive.check();
    // ctx is tested first, so the guard is not run for a widget that is gone.
    if (!ctx || co_await MasterPasswordRemoteChangeDialog::guard(ctx, m_s) != std::optional<bool>(true)) {
        co_return;
    }
    alive.check();
    if (!ctx) {
        co_return;
    }
    // hasKey is the caller's word and is not checked again here. Without a key the flow goes
    // straight to setting one up; with one, a dialog offers to replace or remove it.
    if (!hasKey) {
        co_await AccountActions::open(ctx, m_s, QStringLiteral("recovery"));
        co_return;
    }
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new ThemedLabel(l.text(l10n::key::recoveryKeyConfiguredMessage)));
    const auto created = co_await m_s.auth->getRecoveryKeyCreatedAt();
    alive.check();
    if (!ctx) {
        // The content has no parent until it is handed to the dialog, so leaving before that means
        // deleting it by hand.
        delete content;
        co_return;
    }
    if (created) {
        column->addWidget(
            new ThemedLabel(l.text(l10n::key::createdLabel) + QStringLiteral(": ") + formatWhen(*created, l),
                            TextRole::bodySmall));
    }
    auto* regenerate = dialogButton(l.text(l10n::key::generateNew), QStringLiteral("regenerate"));
    regenerate->setObjectName(QStringLiteral("recoveryKeyRegenerate"));
    auto* remove = dialogButton(l.text(l10n::key::remove), QStringLiteral("remove"), ButtonTone::destructive);
    remove->setObjectName(QStringLiteral("recoveryKeyRemove"));
    const RouteResult result =
        co_await AppDialog::show(ctx, l.text(l10n::key::recoveryKey), content,
                                 {dialogButton(l.text(l10n::key::close), QVariant()), regenerate, remove});
    alive.check();
    if (!ctx || !result) {
        co_return;
    }
    // Close carries an empty QVariant, whose text is empty and matches neither choice.
    const QString choice = result->toString();
    if (choice == QLatin1String("regenerate")) {
        co_await AccountActions::open(ctx, m_s, QStringLiteral("recovery"));
    } else if (choice == QLatin1String("remove")) {
        const auto confirmed = co_await ConfirmationDialog::show(
            ctx, l.text(l10n::key::removeRecoveryKeyTitle), l.text(l10n::key::removeRecoveryKeyConfirmation),
            l.text(l10n::key::remove), true);
        alive.check();
        if (confirmed == std::optional<bool>(true)) {
            // Only this device's copy goes; the account's copy on the service stays.
            co_await m_s.auth->removeRecoveryKey();
            alive.check();
            if (ctx) {
                AppSnackBar::showSuccess(ctx, l.text(l10n::key::recoveryKeyRemoved));
            }
        }
    }
}

QCoro::Task<void> SettingsAccountFlows::twoFactor(QWidget* context)
{
    const auto alive = m_tasks.guard();
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    if (!co_await reachable(ctx)) {
        co_return;
    }
    alive.check();
    if (!ctx) {
        co_return;
    }
    // The state as it is now, after the wait.
    if (!m_s.auth->isAuthenticated()) {
        AppSnackBar::show(ctx, l.text(l10n::key::pleaseLoginFirst));
        co_return;
    }
    if (!m_s.session->hasRemoteSession()) {
        AppSnackBar::show(ctx, l.text(l10n::key::twoFaSetupRequiresRemote));
        co_return;
    }
    // The email must be verified only to turn the factor on; with the factor already on, the user
    // gets through and can turn it off.
    if (!m_s.session->twoFaEnabled() && !m_s.session->emailVerified()) {
        openEmailVerification(ctx);
        co_return;
    }
    // Turning the factor on or off.
    co_await AccountActions::open(ctx, m_s, QStringLiteral("2fa"));
}

QCoro::Task<void> SettingsAccountFlows::toggleBiometric(QWidget* context, bool enable)
{
    if (!m_s.biometrics) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    QPointer<QWidget> ctx(context);
    const AppLocalizations l = AppLocalizations::of(context);
    // Turning it off needs no password; turning it on does, because enable is given the password
    // itself.
    if (!enable) {
        co_await m_s.biometrics->disable();
        alive.check();
        if (ctx) {
            AppSnackBar::show(ctx, l.text(l10n::key::biometricDisabled));
        }
        co_return;
    }
    std::optional<QString> password = co_await askPassword(ctx);
    alive.check();
    if (!password || password->isEmpty() || !ctx) {
        co_return;
    }
    // Only checks the password: a sign-in here would reopen the session as a side effect.
    bool correct = false;
    try {
        correct = co_await m_s.auth->verifyPassword(*password);
    } catch (const UnlockThrottledException&) {
        // Throttling is the only exception handled here; others leave the coroutine for the
        // caller.
        password->fill(QChar(u'\0'));
        if (ctx) {
            showThrottled(ctx, std::current_exception());
        }
        co_return;
    }
    alive.check();
    if (!correct) {
        password->fill(QChar(u'\0'));
        if (ctx) {
            AppSnackBar::showError(ctx, wrongPasswordMessage(l));
        }
        co_return;
    }
    BiometricService* biometrics = m_s.biometrics;
    const QString reason = l.text(l10n::key::biometricReasonEnable);
    // A separate string for the call below. Strings share their data until one is changed, so
    // filling password detaches it and secret keeps the text.
    const QString secret = *password;
    password->fill(QChar(u'\0'));
    bool enabled = false;
    // The call to enable is wrapped by the auto-lock service when there is one, and made directly
    // otherwise. The lambda captures copies, so it does not depend on this object.
    if (m_s.autoLock) {
        enabled = co_await m_s.autoLock->withPrivacyScreenSuppressed<bool>(
            [biometrics, secret, reason] { return biometrics->enable(secret, reason); });
    } else {
        enabled = co_await biometrics->enable(secret, reason);
    }
    alive.check();
    if (ctx) {
        if (enabled) {
            AppSnackBar::showSuccess(ctx, l.text(l10n::key::biometricEnabled));
        } else {
            AppSnackBar::showError(ctx, l.text(l10n::key::biometricEnableFailed));
        }
    }
}

} // namespace quorvan
