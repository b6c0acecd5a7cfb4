/*
 * Changes the master password from inside the application and, in a second dialog, takes over one
 * changed on another device. Both dialogs use m_busy to hold off a second attempt and check after
 * waiting that they still exist before touching their members. The first confirms the current
 * password by a step-up, sends the change and remembers an unsettled one for a retry. The second
 * signs in with the new password, adopts the remote key and then clears the session's update flag.
 * The static show() functions open them and translate the route's result.
 */
#include "widgets/account/change_password_in_app_dialog.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/app/auth_service.h"
#include "services/app/biometric_service.h"
#include "services/app/session_manager.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/account/step_up_dialog.h"
#include "widgets/account/two_fa_verify_dialog.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// Set by show() while its dialog is open; a second show() then gives no value instead of stacking
// another.
bool g_remoteChangeShowing = false;
// A count rather than a flag, because show() does not refuse a second dialog while one is open.
int g_changeDialogsShowing = 0;

QCoro::Task<> updateBiometricPassword(BiometricService* biometrics, QString password)
{
    // A null service or switched-off biometrics leaves nothing to update. Since failures are
    // swallowed below, callers go on as if the update had worked.
    if (!biometrics || !biometrics->isEnabled()) {
        co_return;
    }
    try {
        co_await biometrics->updateStoredPassword(password);
    } catch (const std::exception&) {
        // The biometric copy is a convenience: the next biometric unlock asks for the password.
    }
}

} // namespace

// ---------------------------------------------------------------- ChangePasswordInAppDialog

ChangePasswordInAppDialog::ChangePasswordInAppDialog(SignInServices services, QWidget* parent)
    : AccountDialogFrame(QStringLiteral("lock"), AppLocalizations::of(parent).text(l10n::key::changePassword),
                         350, std::nullopt, parent),
      m_services(std::move(services))
{
    setObjectName(QStringLiteral("changePasswordDialog"));
    const auto l = AppLocalizations::of(this);
    m_current = makeAuthField(QStringLiteral("currentPassword"), l.text(l10n::key::currentPassword),
                              QStringLiteral("lock_outline"), true);
    m_new = makeAuthField(QStringLiteral("newPassword"), l.text(l10n::key::newMasterPassword),
                          QStringLiteral("lock"), true);
    m_confirm = makeAuthField(QStringLiteral("confirmNewPassword"), l.text(l10n::key::confirmNewPassword),
                              QStringLiteral("lock"), true);
    for (QLineEdit* field : {m_current, m_new, m_confirm}) {
        body()->addWidget(field);
        // Enter in a field and the change button start the same coroutine; m_busy makes a second
        // start return at once.
        connect(field, &QLineEdit::returnPressed, this, [this] { m_tasks.start(change(), "change"); });
    }
    m_error = makeErrorText(QStringLiteral("changePasswordError"));
    body()->addWidget(m_error);
    auto* cancel = dialogButton(l.text(l10n::key::cancel), false, ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("changePasswordCancel"));
    m_cancel = cancel;
    addAction(cancel);
    m_change = new PrimaryButton(l.text(l10n::key::change), [this] { m_tasks.start(change(), "change"); });
    m_change->setObjectName(QStringLiteral("changePasswordConfirm"));
    addAction(m_change);
    m_current->setFocus();
}

ChangePasswordInAppDialog::~ChangePasswordInAppDialog()
{
    for (QLineEdit* field : {m_current, m_new, m_confirm}) {
        clearSecretField(field);
    }
}

// Gives the text of the first rule broken, or none when they all hold. It reads the fields and
// asks no service, so a wrong current password comes out later, in change().
std::optional<QString> ChangePasswordInAppDialog::validate() const
{
    const auto l = AppLocalizations::of(this);
    if (m_current->text().isEmpty()) {
        return l.text(l10n::key::currentPasswordRequired);
    }
    if (m_new->text().isEmpty()) {
        return l.text(l10n::key::newPasswordRequired);
    }
    // size() counts UTF-16 units, so a character outside the basic plane counts as two towards the
    // eight.
    if (m_new->text().size() < 8) {
        return l.text(l10n::key::passwordLength);
    }
    if (m_new->text() == m_current->text()) {
        return l.text(l10n::key::newPasswordMustBeDifferent);
    }
    if (m_confirm->text().isEmpty()) {
        return l.text(l10n::key::confirmPasswordRequired);
    }
    if (m_confirm->text() != m_new->text()) {
        return l.text(l10n::key::passwordsDoNotMatch);
    }
    return std::nullopt;
}

// Reads m_pending as well as its argument, so m_pending has to be updated before the call. After
// an unsettled change, setBusy(false) frees the buttons and leaves the fields locked.
void ChangePasswordInAppDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_change->setLoading(busy);
    m_change->setEnabled(!busy);
    // Leaving mid-change would end the flow between the service's consent and keeping its key.
    m_cancel->setEnabled(!busy);
    // While a change is unsettled the typed passwords must stay as they were sent.
    for (QLineEdit* field : {m_current, m_new, m_confirm}) {
        field->setEnabled(!busy && !m_pending);
    }
}

void ChangePasswordInAppDialog::showError(const std::optional<QString>& text)
{
    setErrorText(m_error, text);
}

// Runs one attempt: settle an earlier unsettled change if there is one, test the session and the
// connection, obtain a step-up token with the current password, then send the change. An attempt
// that stops on the way calls setBusy(false), so the dialog stays open for another.
QCoro::Task<> ChangePasswordInAppDialog::change()
{
    if (m_busy) {
        co_return;
    }
    const auto l = AppLocalizations::of(this);
    if (const auto invalid = validate()) {
        showError(invalid);
        co_return;
    }
    const auto alive = m_tasks.guard();
    SessionManager& session = *m_services.session;
    setBusy(true);
    showError(std::nullopt);
    QString current = m_current->text();
    QString newPassword = m_new->text();
    try {
        if (m_pending) {
            // True means the service took the new password in the earlier attempt, and finishing
            // is all that is left. If this call throws, m_pending is still set afterwards, the
            // fields stay locked and the next press asks again.
            const bool taken = co_await session.settlePasswordChange(newPassword, *m_pending);
            alive.check();
            m_pending.reset();
            if (taken) {
                co_await finish(newPassword);
                co_return;
            }
            // The service kept the old password: send the change again.
        }
        if (!session.hasRemoteSession()) {
            setBusy(false);
            showError(l.text(l10n::key::connectToChangePassword));
            co_return;
        }
        // The refresh doubles as the reachability test: false stops the attempt before the step-up
        // is asked for.
        const bool reachable = co_await session.refreshAccountDetails();
        alive.check();
        if (!reachable) {
            setBusy(false);
            showError(l.text(l10n::key::serverNotReachable));
            co_return;
        }
        std::optional<StepUpOutcome> stepUp;
        try {
            stepUp = co_await StepUpDialog::obtain(this, session, QStringLiteral("change_password"), current);
        } catch (const ApiException& error) {
            alive.check();
            // A failed step-up is what means a wrong current password here. Other service errors
            // are thrown on to the outer handlers.
            if (!error.isStepUpFailed()) {
                throw;
            }
            setBusy(false);
            showError(l.text(l10n::key::currentPasswordIncorrect));
            co_return;
        }
        alive.check();
        // The step-up was not completed but nothing failed, so the dialog goes back to idle
        // without an error text.
        if (!stepUp) {
            setBusy(false);
            co_return;
        }
        const bool kdfV2 = co_await session.isKdfV2Enabled();
        alive.check();
        const bool changed =
            co_await session.changeMasterPassword(current, newPassword, kdfV2, stepUp->stepUpToken);
        alive.check();
        if (!changed) {
            setBusy(false);
            showError(l.text(l10n::key::currentPasswordIncorrect));
            co_return;
        }
        co_await finish(newPassword);
    } catch (const PasswordChangeUnsettled& unsettled) {
        alive.check();
        // It is not known whether the service took the change. The wrapped key is kept so that the
        // next press can settle it, and it is stored before setBusy(false) so that the fields stay
        // locked.
        m_pending = unsettled.pendingWrappedKey();
        m_change->setLabel(l.text(l10n::key::retry));
        setBusy(false);
        showError(l.text(l10n::key::passwordChangeUnsettled));
    } catch (const std::exception&) {
        alive.check();
        setBusy(false);
        showError(l.format(l10n::key::errorOccurred, accountErrorText(std::current_exception(), l)));
    }
    current.fill(QChar(u'\0'));
    newPassword.fill(QChar(u'\0'));
}

// Ends a change that went through, whether just sent or settled by a retry. The biometric copy is
// updated before the dialog closes, and the route's true becomes the result of show().
QCoro::Task<> ChangePasswordInAppDialog::finish(QString newPassword)
{
    const auto alive = m_tasks.guard();
    co_await updateBiometricPassword(m_services.biometrics, newPassword);
    newPassword.fill(QChar(u'\0'));
    alive.check();
    AppSnackBar::showSuccess(this, AppLocalizations::of(this).text(l10n::key::passwordChangedSuccess));
    closeRoute(this, true);
}

QCoro::Task<bool> ChangePasswordInAppDialog::show(QWidget* context, SignInServices services)
{
    if (!context || !Navigator::of(context) || !services.session) {
        co_return false;
    }
    auto* dialog = new ChangePasswordInAppDialog(std::move(services), context);
    // The context was the parent during construction so that the texts could be looked up through
    // it; the dialog is detached before showDialog takes it.
    dialog->setParent(nullptr);
    ++g_changeDialogsShowing;
    const RouteResult result = co_await showDialog(context, dialog, false);
    --g_changeDialogsShowing;
    co_return result && result->toBool();
}

bool ChangePasswordInAppDialog::isShowing()
{
    return g_changeDialogsShowing > 0;
}

// ---------------------------------------------------------------- MasterPasswordRemoteChangeDialog

MasterPasswordRemoteChangeDialog::MasterPasswordRemoteChangeDialog(SignInServices services, QWidget* parent)
    : AccountDialogFrame(QStringLiteral("warning"),
                         AppLocalizations::of(parent).text(l10n::key::masterPasswordRemoteChangeTitle), 400,
                         std::nullopt, parent),
      m_services(std::move(services))
{
    setObjectName(QStringLiteral("remotePasswordChangeDialog"));
    const auto l = AppLocalizations::of(this);
    auto* message = new ThemedLabel(l.text(l10n::key::masterPasswordRemoteChangeMessage));
    message->setWordWrap(true);
    body()->addWidget(message);
    m_password = makeAuthField(QStringLiteral("remoteNewPassword"), l.text(l10n::key::newMasterPassword),
                               QStringLiteral("lock"), true);
    connect(m_password, &QLineEdit::returnPressed, this, [this] { m_tasks.start(reauth(), "reauth"); });
    body()->addWidget(m_password);
    m_error = makeErrorText(QStringLiteral("remotePasswordChangeError"));
    body()->addWidget(m_error);
    auto* signOutButton = new QPushButton(l.text(l10n::key::signOut));
    signOutButton->setObjectName(QStringLiteral("remotePasswordSignOut"));
    signOutButton->setFlat(true);
    connect(signOutButton, &QPushButton::clicked, this, [this] { signOut(); });
    m_signOut = signOutButton;
    addAction(signOutButton);
    m_confirm = new PrimaryButton(l.text(l10n::key::confirm), [this] { m_tasks.start(reauth(), "reauth"); });
    m_confirm->setObjectName(QStringLiteral("remotePasswordConfirm"));
    addAction(m_confirm);
    m_password->setFocus();
}

MasterPasswordRemoteChangeDialog::~MasterPasswordRemoteChangeDialog()
{
    clearSecretField(m_password);
}

bool MasterPasswordRemoteChangeDialog::isShowing()
{
    return g_remoteChangeShowing;
}

void MasterPasswordRemoteChangeDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_confirm->setLoading(busy);
    m_confirm->setEnabled(!busy);
    m_signOut->setEnabled(!busy);
    m_password->setEnabled(!busy);
}

// Proves the typed password by signing in to the service, then brings this device into line with
// it. The update flag is cleared after the remote key has been adopted, so a stop before that
// leaves the update pending.
QCoro::Task<> MasterPasswordRemoteChangeDialog::reauth()
{
    if (m_busy) {
        co_return;
    }
    const auto l = AppLocalizations::of(this);
    const QString typed = m_password->text();
    // An empty field is reported as missing and abc as too short, both without a request to the
    // service.
    if (typed.isEmpty() || typed.size() < 8) {
        setErrorText(m_error, typed.isEmpty() ? l.text(l10n::key::newPasswordRequired)
                                              : l.text(l10n::key::passwordLength));
        co_return;
    }
    const auto alive = m_tasks.guard();
    SessionManager& session = *m_services.session;
    AuthService& auth = *m_services.auth;
    setBusy(true);
    setErrorText(m_error, std::nullopt);
    QString password = typed;
    // Ends an attempt but keeps the dialog open for another. It touches members, so it is called
    // after alive.check() has passed.
    const auto stop = [&](const QString& text) {
        setBusy(false);
        setErrorText(m_error, text);
    };
    try {
        const auto email = co_await auth.getUserEmail();
        alive.check();
        if (!email || email->isEmpty()) {
            stop(l.text(l10n::key::userEmailNotFound));
            co_return;
        }
        const LoginResponse reply = co_await session.loginRemote(*email, password);
        alive.check();
        if (reply.twoFaRequired) {
            // The second factor is verified with this token, so without it the sign-in cannot be
            // completed.
            if (!reply.preAuthToken) {
                stop(l.text(l10n::key::missingTwoFaToken));
                co_return;
            }
            const bool verified = co_await TwoFaVerifyDialog::show(this, session, *reply.preAuthToken);
            alive.check();
            if (!verified) {
                stop(l.text(l10n::key::twoFaVerificationRequired));
                co_return;
            }
        }
        const QString remoteKey = co_await session.getRemoteEncryptedDataKey();
        alive.check();
        const bool adopted = co_await auth.adoptEncryptedDataKey(remoteKey, password);
        alive.check();
        // Not adopted: the saved times, the biometric copy and the update flag below are left
        // untouched.
        if (!adopted) {
            stop(l.text(l10n::key::remoteVaultKeyMismatch));
            co_return;
        }
        // The time goes to the auth service and to the session, so that both hold the same value.
        // A time in the refreshed account details below replaces it.
        if (reply.passwordChangedAt) {
            co_await auth.savePasswordChangedAt(*reply.passwordChangedAt);
            session.setLocalPasswordChangedAt(*reply.passwordChangedAt);
        }
        co_await updateBiometricPassword(m_services.biometrics, password);
        alive.check();
        // Unlike in ChangePasswordInAppDialog::change(), a false result does not stop here, since
        // the key has already been adopted. Down to the next check the code uses locals, the
        // session and the auth service, not the dialog's members.
        co_await session.refreshAccountDetails();
        if (const auto changedAt = session.passwordChangedAt()) {
            co_await auth.savePasswordChangedAt(*changedAt);
            session.setLocalPasswordChangedAt(*changedAt);
        }
        // Until this runs, guard() and RemotePasswordChangeWatcher still see an update as needed.
        co_await session.clearPasswordUpdateNeeded();
        // Not awaited: the session carries this work on while the dialog closes.
        session.startFollowUp(session.afterSignIn(password), "after sign-in");
        alive.check();
        AppSnackBar::showSuccess(this, l.text(l10n::key::successVaultUpdated));
        closeRoute(this, true);
    } catch (const std::exception& error) {
        alive.check();
        const auto* api = dynamic_cast<const ApiException*>(&error);
        // The message's wording decides, and the match is case-sensitive: Invalid credentials is
        // shown as a wrong new password, other failures with their own text.
        const bool refused = api && api->message().contains(QLatin1String("Invalid credentials"));
        stop(refused ? l.text(l10n::key::invalidNewPassword)
                     : l.format(l10n::key::reauthFailed, accountErrorText(std::current_exception(), l)));
    }
    password.fill(QChar(u'\0'));
}

void MasterPasswordRemoteChangeDialog::signOut()
{
    if (m_busy) {
        return;
    }
    // The session outlives this dialog: it runs the sign-out after the dialog has gone.
    m_services.session->startFollowUp(m_services.session->clear(), "sign out after a remote password change");
    // The false reaches AccountActions::run() through show() and guard() and keeps it from opening
    // its dialog.
    closeRoute(this, false);
}

// Three answers: true after the vault was updated, false after a sign-out or a close without a
// result, and no value when no dialog was opened.
QCoro::Task<std::optional<bool>> MasterPasswordRemoteChangeDialog::show(QWidget* context,
                                                                        SignInServices services)
{
    if (g_remoteChangeShowing) {
        co_return std::nullopt;
    }
    if (!context || !Navigator::of(context) || !services.session || !services.auth) {
        co_return std::nullopt;
    }
    g_remoteChangeShowing = true;
    auto* dialog = new MasterPasswordRemoteChangeDialog(std::move(services), context);
    dialog->setParent(nullptr);
    const RouteResult result = co_await showDialog(context, dialog, false);
    g_remoteChangeShowing = false;
    co_return result ? std::optional<bool>(result->toBool()) : std::optional<bool>(false);
}

QCoro::Task<std::optional<bool>> MasterPasswordRemoteChangeDialog::guard(QWidget* context,
                                                                         SignInServices services)
{
    // With nothing pending the answer is true at once, and a null session counts as nothing
    // pending. Otherwise it is show()'s answer, so callers must compare with true rather than test
    // for a value.
    if (!services.session || !services.session->passwordUpdateNeeded()) {
        co_return true;
    }
    co_return co_await show(context, std::move(services));
}

} // namespace quorvan
