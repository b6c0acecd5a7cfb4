/*
 * Removes an account's data from this device, either together with the account at the service or
 * on its own. DeleteAccountDialog goes from step-up through a requested code to the deletion and
 * then the wipe; RemoveAccountDialog checks the master password, gives the remote sign-out a short
 * while and wipes. Both build their steps with localWipeStepsFor() and end in finishWipe(), which
 * closes the dialog and resets the application or hands back an error text. In both dialogs the
 * methods change state fields first and then call refresh(), which brings the widgets in line.
 * Code that runs after the wipe works on copies, since the dialog may be gone by then.
 */
#include "widgets/account/delete_account_dialog.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/attempt.h"
#include "services/app/auth_service.h"
#include "services/app/biometric_service.h"
#include "services/app/session_manager.h"
#include "services/app/unlock_throttle.h"
#include "services/backup/account_backups.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/error_messages.h"
#include "widgets/account/password_form_parts.h"
#include "widgets/account/step_up_dialog.h"
#include "widgets/account/unlock_widgets.h"
#include "widgets/kit/house_dialogs.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/primary_button.h"
#include "widgets/kit/snack_bar.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/theme_manager.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// Where the closing notice shows after the wipe: the window's outermost navigator, since the
// wipe signs out and the screens inside it (this dialog's navigator among them) are replaced.
QWidget* closingNoticeHost(QWidget* dialog)
{
    // Without a navigator the dialog's own window takes its place.
    Navigator* root = Navigator::outermost(dialog);
    return root ? root->host() : dialog->window();
}

// Ends the application after the wipe, from a view of the window that is still there.
void resetAfterWipe(const SignInServices& services, QWidget* root)
{
    // Callers pass a QPointer, so root is null when that view was destroyed during the wipe.
    if (root) {
        services.wipe->resetApp(root);
    }
}

// Takes the services by value so that the coroutine holds its own copy and does not lean on a
// dialog that may close. attempt() turns a thrown error into Attempt::failure, which finishWipe()
// reads.
QCoro::Task<Attempt<void>> wipeDevice(SignInServices services, bool deletion)
{
    co_return co_await attempt(runLocalWipe(localWipeStepsFor(services, deletion)));
}

// After the wipe: once it went through the dialog closes (when still shown) and the application
// ends, even when the dialog went away meanwhile; a failure becomes the dialog's error text (after
// a deletion the error's own text: the account is gone, only this device's copy is left).
// `dialog` is only touched while `shown`.
void finishWipe(QWidget* dialog, bool shown, const std::exception_ptr& failure,
                const SignInServices& services, QWidget* root, std::optional<QString>* error, bool deletion)
{
    // A failed wipe returns before closeRoute() and resetAfterWipe(), so the dialog stays open and
    // the user can start the wipe again.
    if (failure) {
        if (shown && error) {
            const auto l = AppLocalizations::of(dialog);
            const QString text = accountErrorText(failure, l);
            *error = deletion ? text : l.format(l10n::key::failedToClearData, text);
        }
        return;
    }
    if (shown) {
        closeRoute(dialog, true);
    }
    resetAfterWipe(services, root);
}

// Swaps the countdown in the slot; a null next just empties it. `current` is the dialog's own
// pointer, and refresh() compares it with the wait state, so it must be null whenever no countdown
// shows. deleteLater() is needed because the call can come from the countdown's own callback,
// where deleting it at once would destroy the object still running.
void placeCountdown(QWidget* slot, QWidget*& current, QWidget* next)
{
    if (current) {
        current->deleteLater();
        current = nullptr;
    }
    if (next) {
        slot->layout()->addWidget(next);
        current = next;
    }
}

} // namespace

// Only assembles the steps; they run later in runLocalWipe(). The lambdas capture plain pointers
// and copied strings, not the `services` reference, so they outlast this call, but the objects
// pointed to must live until the wipe ends. Steps for missing biometrics or a missing session are
// left unset, while wipe and auth are used without a check and must be there.
LocalWipeSteps localWipeStepsFor(const SignInServices& services, bool deletion)
{
    LocalWipeSteps steps;
    LocalDataWipe* wipe = services.wipe;
    // Sharing connections end only with the account itself; removing it from this device leaves
    // them alone.
    if (deletion) {
        steps.endSharingConnections = [wipe] { return wipe->endSharingConnections(); };
    }
    steps.wipeSyncData = [wipe] { return wipe->wipeSyncData(); };
    steps.clearDatabase = [wipe] { return wipe->clearDatabase(); };
    // Read before the wipe clears the account's e-mail; the folder is every account's of this
    // desktop user, so only this account's backups in it go.
    const QString backups =
        services.backupsFolder.isEmpty() ? defaultBackupsFolder() : services.backupsFolder;
    const QString email = services.settings ? services.settings->get(setting::userEmail) : QString();
    steps.removeBackups = [backups, email] { return removeAccountBackups(backups, email); };
    if (BiometricService* biometrics = services.biometrics) {
        steps.clearBiometrics = [biometrics] { return biometrics->clearBiometricData(); };
    }
    steps.clearTokenStore = [wipe] { return wipe->clearTokenStore(); };
    SessionManager* session = services.session;
    AuthService* auth = services.auth;
    if (session) {
        steps.clearSession = [session] { return session->clear(); };
    }
    steps.clearAuthData = [auth] { return auth->clearAllAuthData(); };
    steps.clearViewModels = [wipe] { wipe->clearViewModels(); };
    // Only a deletion signs out remotely here. RemoveAccountDialog::remove() has already tried
    // that with a time limit, and repeating it here would bring back the unlimited wait.
    steps.signOut = [session, auth, deletion]() -> QCoro::Task<> {
        if (deletion && session) {
            co_await session->logoutRemote();
        }
        co_await auth->logout();
    };
    return steps;
}

// ---------------------------------------------------------------- DeleteAccountDialog

DeleteAccountDialog::DeleteAccountDialog(SignInServices services, QWidget* parent)
    : AccountDialogFrame(QStringLiteral("warning"),
                         AppLocalizations::of(parent).text(l10n::key::deleteAccount), 360,
                         currentTheme().scheme.error, parent),
      m_services(std::move(services)), m_wait([this] { refresh(); })
{
    setObjectName(QStringLiteral("deleteAccountDialog"));
    const auto l = AppLocalizations::of(this);
    m_warning = new ThemedLabel(l.text(l10n::key::deleteAccountWarning));
    m_warning->setObjectName(QStringLiteral("deleteAccountWarning"));
    m_warning->setWordWrap(true);
    body()->addWidget(m_warning);
    // A notice, not a failure: it must not take the error colour a red primary colour has.
    m_sent = new ThemedLabel(l.text(l10n::key::deleteAccountInitiated), TextRole::bodyMedium,
                             [](const AppTheme& t) { return goodNewsColor(t); });
    m_sent->setObjectName(QStringLiteral("deleteAccountSent"));
    m_sent->setWordWrap(true);
    body()->addWidget(m_sent);
    m_code = makeCodeField(QStringLiteral("deleteAccountCode"), 8, false,
                           l.text(l10n::key::deleteAccountCodeHint));
    // Can go straight to verify(), as the field is visible only in that step.
    connect(m_code, &QLineEdit::returnPressed, this, [this] { m_tasks.start(verify(), "verify"); });
    body()->addWidget(m_code);
    m_errorText = makeErrorText(QStringLiteral("deleteAccountError"));
    body()->addWidget(m_errorText);
    m_countdownSlot = new QWidget;
    auto* slot = new QVBoxLayout(m_countdownSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    body()->addWidget(m_countdownSlot);
    // The button's false reaches the caller of show() as "cancelled", apart from the empty result
    // of closeIfPasswordChanged().
    auto* cancel = dialogButton(l.text(l10n::key::cancel), false, ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("deleteAccountCancel"));
    m_cancel = cancel;
    // A stray click must not lose the typed password or code, but Escape puts the step away as
    // Cancel does; while Cancel is disabled (busy, or the account already gone) Escape does nothing.
    pressOnEscape(cancel);
    addAction(cancel);
    // One button serves both steps, so the step is read at the click; refresh() changes the label
    // to match.
    m_primary = new PrimaryButton(l.text(l10n::key::deleteAccountConfirm), [this] {
        if (m_step == Step::initiate) {
            m_tasks.start(initiate(), "initiate");
        } else {
            m_tasks.start(verify(), "verify");
        }
    });
    m_primary->setObjectName(QStringLiteral("deleteAccountPrimary"));
    m_primary->setDestructive(true);
    addAction(m_primary);
    // Must come after all widgets exist, since refresh() touches each of them. It also hides the
    // code field and the sent notice for the first step.
    refresh();
}

// Derives the whole view from m_step, m_busy, m_deleted, m_error and m_wait. Whoever changes one
// of these must call it afterwards; m_wait does so through the callback given in the constructor.
void DeleteAccountDialog::refresh()
{
    const auto l = AppLocalizations::of(this);
    const bool verifyStep = m_step == Step::verify;
    setTitle(verifyStep ? l.text(l10n::key::deleteAccountVerifyTitle) : l.text(l10n::key::deleteAccount));
    m_warning->setText(verifyStep ? l.text(l10n::key::deleteAccountVerifyDescription)
                                  : l.text(l10n::key::deleteAccountWarning));
    m_sent->setVisible(verifyStep);
    m_code->setVisible(verifyStep);
    m_code->setEnabled(!m_busy && !m_deleted);
    m_primary->setLabel(verifyStep ? l.text(l10n::key::confirm) : l.text(l10n::key::deleteAccountConfirm));
    m_primary->setLoading(m_busy);
    // m_deleted does not disable this button: after a failed wipe it is the way to try the wipe
    // again.
    m_primary->setEnabled(!m_busy && !m_wait.isWaiting());
    // Once the account is gone at the service there is nothing to cancel back to.
    m_cancel->setEnabled(!m_busy && !m_deleted);
    // During a wait the countdown stands in for the error text.
    setErrorText(m_errorText, m_wait.isWaiting() ? std::nullopt : m_error);
    // Acts only when the wait state and the countdown disagree. Waiting with no countdown builds
    // one, a countdown without a wait is removed, and when both agree a repeated refresh() leaves
    // the running countdown as it is.
    if (m_wait.isWaiting() != (m_countdown != nullptr)) {
        placeCountdown(m_countdownSlot, m_countdown, m_wait.isWaiting() ? m_wait.makeCountdown() : nullptr);
    }
}

// Closes with an invalid value, which show() returns as nullopt, so the caller can tell this from
// Cancel. After true the calling coroutine must return without touching the view again.
bool DeleteAccountDialog::closeIfPasswordChanged(const std::exception_ptr& error)
{
    const auto api = failureAs<ApiException>(error);
    if (!api || !api->isPasswordChanged()) {
        return false;
    }
    closeRoute(this, QVariant());
    return true;
}

// First step: obtains a step-up token for "delete_account" and asks the service to begin the
// deletion. Only success moves m_step on to verify; after a failure the user stays on the first
// step with an error or a countdown.
QCoro::Task<> DeleteAccountDialog::initiate()
{
    if (m_busy || m_wait.isWaiting()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const auto outcome =
        co_await StepUpDialog::obtain(this, *m_services.session, QStringLiteral("delete_account"));
    alive.check();
    // The step-up ended without a token, so nothing was sent and the view stays as it was.
    if (!outcome) {
        co_return;
    }
    m_busy = true;
    m_error.reset();
    refresh();
    const std::exception_ptr failure =
        (co_await attempt(m_services.session->initiateDeleteAccount(outcome->stepUpToken))).failure;
    alive.check();
    m_busy = false;
    if (!failure) {
        m_step = Step::verify;
        refresh();
        m_code->setFocus();
        co_return;
    }
    if (closeIfPasswordChanged(failure)) {
        co_return;
    }
    // start() returning true means the failure brings a waiting time, shown as a countdown;
    // otherwise the failure becomes an error text.
    if (!m_wait.start(failure)) {
        m_error = accountErrorText(failure, AppLocalizations::of(this));
    }
    refresh();
}

// Second step: sends the code and, once the service confirms the deletion, goes on to wipe(). The
// same button and the Enter key lead here again after a failed wipe, when m_deleted skips the code
// altogether.
QCoro::Task<> DeleteAccountDialog::verify()
{
    if (m_busy || m_wait.isWaiting()) {
        co_return;
    }
    if (m_deleted) {
        // The service already deleted the account; only the local wipe is left to finish.
        co_await wipe();
        co_return;
    }
    const auto l = AppLocalizations::of(this);
    const QString code = m_code->text().trimmed();
    // Saves a request that cannot succeed. Surrounding spaces do not count: " 12345678" passes
    // with 8 characters, while "1234567" stops here.
    if (code.size() != 8) {
        m_error = l.text(l10n::key::enterEightDigitCode);
        refresh();
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_busy = true;
    m_error.reset();
    refresh();
    const Attempt<bool> deleted = co_await attempt(m_services.session->verifyDeleteAccount(code));
    alive.check();
    m_busy = false;
    // The order matters: a changed password closes the dialog, a waiting time starts the
    // countdown, and only what is left becomes an error text.
    if (const std::exception_ptr& failure = deleted.failure) {
        if (closeIfPasswordChanged(failure)) {
            co_return;
        }
        if (!m_wait.start(failure)) {
            const auto api = failureAs<ApiException>(failure);
            m_error = api && (api->isValidationError() || api->code() == QLatin1String("INVALID_CODE"))
                          ? l.text(l10n::key::emailVerificationCodeInvalid)
                          : accountErrorText(failure, l);
        }
        refresh();
        co_return;
    }
    // The service answered without an error but did not accept the code, so the account still
    // exists and the user may try again.
    if (!*deleted.value) {
        m_error = l.text(l10n::key::verificationCodeInvalid);
        refresh();
        co_return;
    }
    // Set before the wipe starts, so that a failed wipe leaves Cancel disabled and the next press
    // repeats only the wipe.
    m_deleted = true;
    co_await wipe();
}

// Runs the local wipe after the deletion. Services and root are taken before the await, because
// `this` may be gone after it.
QCoro::Task<> DeleteAccountDialog::wipe()
{
    const auto alive = m_tasks.guard();
    const SignInServices services = m_services;
    QPointer<QWidget> root(closingNoticeHost(this));
    m_busy = true;
    m_error.reset();
    refresh();
    const std::exception_ptr failure = (co_await wipeDevice(services, true)).failure;
    // Asks whether the dialog is still there instead of calling alive.check(), since finishWipe()
    // has to reset the application even without it. Members are touched only while `shown` is
    // true.
    const bool shown = bool(alive);
    if (shown) {
        m_busy = false;
    }
    finishWipe(this, shown, failure, services, root, shown ? &m_error : nullptr, true);
    // After success the dialog is already closing, so only a failure has something new to show.
    if (shown && failure) {
        refresh();
    }
}

// Returns true after a finished wipe, false after Cancel or when the dialog cannot be shown, and
// nullopt when it closed without a value, as after a password change.
QCoro::Task<std::optional<bool>> DeleteAccountDialog::show(QWidget* context, SignInServices services)
{
    if (!context || !Navigator::of(context) || !services.session || !services.auth) {
        co_return false;
    }
    auto* dialog = new DeleteAccountDialog(std::move(services), context);
    dialog->setParent(nullptr);
    const RouteResult result = co_await showDialog(context, dialog, false);
    if (!result || !result->isValid()) {
        co_return std::nullopt;
    }
    co_return result->toBool();
}

// ---------------------------------------------------------------- RemoveAccountDialog

RemoveAccountDialog::RemoveAccountDialog(SignInServices services, QWidget* parent)
    : AccountDialogFrame(QStringLiteral("warning"),
                         AppLocalizations::of(parent).text(l10n::key::clearDataTitle), 360,
                         currentTheme().scheme.error, parent),
      m_services(std::move(services))
{
    setObjectName(QStringLiteral("removeAccountDialog"));
    const auto l = AppLocalizations::of(this);
    // The text is split at blank lines: "A\n\nB\n\nC" gives the heading "A" and the details
    // "B\n\nC". A translation with a single paragraph gets no details label.
    const QStringList paragraphs = l.text(l10n::key::clearDataDescription).split(QStringLiteral("\n\n"));
    auto* heading = new ThemedLabel(paragraphs.value(0), TextRole::bodyMedium, {}, 600);
    heading->setWordWrap(true);
    body()->addWidget(heading);
    if (paragraphs.size() > 1) {
        auto* rest = new ThemedLabel(paragraphs.mid(1).join(QStringLiteral("\n\n")));
        rest->setObjectName(QStringLiteral("clearDataDetails"));
        rest->setWordWrap(true);
        body()->addWidget(rest);
    }
    body()->addWidget(new ThemedLabel(l.text(l10n::key::enterMasterPasswordToConfirm)));
    m_password = makeAuthField(QStringLiteral("removeAccountPassword"), l.text(l10n::key::masterPassword),
                               QStringLiteral("lock"), true);
    connect(m_password, &QLineEdit::returnPressed, this, [this] { m_tasks.start(remove(), "remove"); });
    body()->addWidget(m_password);
    m_errorText = makeErrorText(QStringLiteral("removeAccountError"));
    body()->addWidget(m_errorText);
    m_countdownSlot = new QWidget;
    auto* slot = new QVBoxLayout(m_countdownSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    body()->addWidget(m_countdownSlot);
    auto* cancel = dialogButton(l.text(l10n::key::cancel), false, ButtonTone::muted);
    cancel->setObjectName(QStringLiteral("removeAccountCancel"));
    m_cancel = cancel;
    pressOnEscape(cancel);
    addAction(cancel);
    m_primary =
        new PrimaryButton(l.text(l10n::key::clearDataAction), [this] { m_tasks.start(remove(), "remove"); });
    m_primary->setObjectName(QStringLiteral("removeAccountPrimary"));
    m_primary->setDestructive(true);
    addAction(m_primary);
    refresh();
    m_password->setFocus();
}

// Clears the typed master password however the dialog was closed.
RemoveAccountDialog::~RemoveAccountDialog()
{
    clearSecretField(m_password);
}

// Brings the view in line with m_busy, m_error and m_blockedUntil. While m_blockedUntil is set,
// the button is off and the countdown replaces the error text.
void RemoveAccountDialog::refresh()
{
    m_primary->setLoading(m_busy);
    m_primary->setEnabled(!m_busy && !m_blockedUntil);
    m_cancel->setEnabled(!m_busy);
    m_password->setEnabled(!m_busy);
    setErrorText(m_errorText, m_blockedUntil ? std::nullopt : m_error);
    if (m_blockedUntil.has_value() != (m_countdown != nullptr)) {
        QWidget* next = nullptr;
        if (m_blockedUntil) {
            // When the time is up the callback lifts the block and calls refresh(), which finds a
            // countdown without a block and removes it from within its own callback.
            next = new UnlockThrottleCountdown(*m_blockedUntil, unlockThrottleWaitMessage, [this] {
                m_blockedUntil.reset();
                refresh();
            });
        }
        placeCountdown(m_countdownSlot, m_countdown, next);
    }
}

// The password check comes before anything is signed out or erased, so a wrong password or a
// failed check leaves the data as it was. After that come the remote sign-out with its time limit,
// the wipe and finishWipe().
QCoro::Task<> RemoveAccountDialog::remove()
{
    if (m_busy || m_blockedUntil) {
        co_return;
    }
    const auto l = AppLocalizations::of(this);
    // The password is not trimmed, since spaces can be part of it.
    if (m_password->text().isEmpty()) {
        m_error = l.text(l10n::key::passwordRequired);
        refresh();
        co_return;
    }
    const auto alive = m_tasks.guard();
    const SignInServices services = m_services;
    QPointer<QWidget> root(closingNoticeHost(this));
    m_busy = true;
    m_error.reset();
    refresh();
    QString password = m_password->text();
    const Attempt<bool> verified = co_await attempt(services.auth->verifyPassword(password));
    password.fill(QChar(u'\0'));
    alive.check();
    if (const std::exception_ptr& failure = verified.failure) {
        m_busy = false;
        // A failure that carries a retry time blocks the button until then; any other failure is
        // shown as text.
        m_blockedUntil = unlockThrottleRetryAt(failure);
        if (!m_blockedUntil) {
            m_error = l.format(l10n::key::failedToClearData, accountErrorText(failure, l));
        }
        refresh();
        co_return;
    }
    if (!*verified.value) {
        m_busy = false;
        m_error = wrongPasswordMessage(l);
        refresh();
        co_return;
    }
    if (services.session && services.session->hasRemoteSession()) {
        // An unreachable service must not hold the removal up: at most five seconds.
        auto done = std::make_shared<bool>(false);
        // Task and flag are parameters, not captures: a coroutine keeps its parameters in its own
        // frame, while captures would vanish with the lambda object. The flag is also set after a
        // failed sign-out, so an error ends the wait early instead of using up the five seconds.
        auto waitSignOut = [](QCoro::Task<> task, std::shared_ptr<bool> finished) -> QCoro::Task<> {
            try {
                co_await std::move(task);
            } catch (const std::exception&) {
            }
            *finished = true;
        };
        // Handed to the session and not to m_tasks, so the sign-out does not hang on this dialog.
        services.session->startFollowUp(waitSignOut(services.session->logoutRemote(), done),
                                        "sign-out before removal");
        QElapsedTimer waited;
        waited.start();
        // Looks at the flag about every 50 ms, so a quick sign-out costs little time and a silent
        // service at most around 100 rounds. The loop uses only locals, so it may go on without
        // the dialog.
        while (!*done && waited.elapsed() < 5000) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        }
    }
    const std::exception_ptr failure = (co_await wipeDevice(services, false)).failure;
    // As in DeleteAccountDialog::wipe(), the coroutine goes on without the dialog and touches
    // members only while it is shown.
    const bool shown = bool(alive);
    if (shown) {
        m_busy = false;
    }
    finishWipe(this, shown, failure, services, root, shown ? &m_error : nullptr, false);
    if (shown && failure) {
        refresh();
    }
}

// True only after a finished wipe. Cancel, a close without a value and a dialog that cannot be
// shown all come back as false.
QCoro::Task<bool> RemoveAccountDialog::show(QWidget* context, SignInServices services)
{
    if (!context || !Navigator::of(context) || !services.auth) {
        co_return false;
    }
    auto* dialog = new RemoveAccountDialog(std::move(services), context);
    dialog->setParent(nullptr);
    const RouteResult result = co_await showDialog(context, dialog, false);
    co_return result && result->toBool();
}

} // namespace quorvan
