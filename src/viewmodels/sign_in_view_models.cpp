/*
 * Runs the sign-ins of the login forms and turns each ending into form state: busy flag, error
 * text, back-off end or rate-limit end. A password sign-in passes through runSignIn, which raises
 * the busy flag, awaits the flow and shows a thrown failure through showFailure; an ending that
 * arrives as a result goes through showEnd, and the form's own signal follows. The biometric
 * sign-in keeps its own sequence because it waits for the stored password first. The model may be
 * destroyed during an await, so code that resumes checks its task guard before touching members.
 */
#include "viewmodels/sign_in_view_models.h"

#include "account_api/services/api_exception.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "foundation/runtime/attempt.h"
#include "services/app/auth_service.h"
#include "services/app/biometric_service.h"
#include "services/app/registration_orchestrator.h"
#include "services/app/session_manager.h"
#include "services/app/sign_in_flow.h"
#include "services/app/unlock_throttle.h"
#include "viewmodels/error_messages.h"
#include "viewmodels/unlock_state.h"

#include <QLoggingCategory>

namespace quorvan {

// Resolves the localizations once and captures them by value, so the returned function does not
// use `context` again.
std::function<QString(const QString&, const std::optional<QString>&)>
orchestratorCatalogue(const QObject* context)
{
    const AppLocalizations l = AppLocalizations::of(context);
    return [l](const QString& key, const std::optional<QString>& param) {
        const QByteArray k = key.toUtf8();
        // The view points into `k`, which therefore has to stay a named local until the lookup has
        // returned.
        const std::string_view view(k.constData(), size_t(k.size()));
        return param ? l.format(view, *param) : l.text(view);
    };
}

// ---- SignInFormState ----

SignInFormState::SignInFormState(SignInServices services, RegistrationOrchestrator& orchestrator,
                                 QObject* parent)
    : QObject(parent), m_services(std::move(services)), m_flow(*m_services.signInFlow),
      m_orchestrator(orchestrator)
{
}

void SignInFormState::setLoading(bool loading)
{
    if (m_loading != loading) {
        m_loading = loading;
        Q_EMIT changed();
    }
}

void SignInFormState::setError(std::optional<QString> message)
{
    m_error = std::move(message);
    Q_EMIT changed();
}

// canSubmit tests only whether an end is set, not whether it has passed, so a back-off keeps the
// form closed until it is cleared or replaced by none. The rate-limit end works the same way.
void SignInFormState::setBackoff(std::optional<QDateTime> end)
{
    m_backoffEnd = std::move(end);
    Q_EMIT changed();
}

void SignInFormState::clearBackoff()
{
    setBackoff(std::nullopt);
}

void SignInFormState::clearRateLimit()
{
    m_rateLimitEnd.reset();
    Q_EMIT changed();
}

bool SignInFormState::startRateLimitWait(const ApiException& error)
{
    if (!error.isRateLimited()) {
        return false;
    }
    // Without a retry time from the service the wait is 60 seconds: a refusal at 12:00:00 closes
    // the form until 12:01:00.
    const auto wait = error.retryAfter().value_or(std::chrono::seconds(60));
    m_rateLimitEnd = uiNow().addSecs(wait.count());
    Q_EMIT changed();
    return true;
}

AppLocalizations SignInFormState::l10n() const
{
    return AppLocalizations::of(m_context.data());
}

QString SignInFormState::localized(const ApiException& error) const
{
    const AppLocalizations l = l10n();
    return ApiExceptionLocalization::getLocalizedMessage(error, [l](const QString& key) {
        const QByteArray k = key.toUtf8();
        const std::string_view view(k.constData(), size_t(k.size()));
        // A key the catalogue lacks yields an empty string instead of a lookup.
        return l.hasKey(view) ? l.text(view) : QString();
    });
}

// Sets the text before lowering the busy flag, so the form does not become idle while still
// showing the previous state. Callers emit their own signals afterwards.
void SignInFormState::showEnd(const SignInResult& result)
{
    const AppLocalizations l = l10n();
    const std::optional<ApiException>& failure = result.failure;
    switch (result.outcome) {
    case SignInOutcome::signedIn:
    case SignInOutcome::accountDeleted:
        setError(std::nullopt);
        break;
    case SignInOutcome::secondFactorTokenMissing:
        setError(l.text(l10n::key::missingAuthToken));
        break;
    case SignInOutcome::secondFactorDeclined:
        setError(l.text(l10n::key::twoFaRequired));
        break;
    case SignInOutcome::wrongPassword:
        setError(wrongPasswordMessage(l));
        break;
    case SignInOutcome::keyUnreadable:
        // A network error and an ending without any failure both get the network text; another
        // service failure, say a refusal with its own code, gets its localized message.
        setError(failure && !failure->isNetworkError() ? localized(*failure)
                                                       : l.text(l10n::key::apiErrorNetwork));
        break;
    case SignInOutcome::serviceRefused:
        // The rate limit is tested first because it shows as a wait: the end time replaces the
        // text, which is cleared. Only then do network errors, status 401 and the remaining
        // refusals choose a message.
        if (failure && startRateLimitWait(*failure)) {
            setError(std::nullopt);
        } else if (failure && failure->isNetworkError()) {
            setError(l.text(l10n::key::apiErrorNetwork));
        } else if (failure && failure->statusCode() == 401) {
            setError(wrongPasswordMessage(l));
        } else {
            setError(failure ? localized(*failure) : l.format(l10n::key::loginFailed, QString()));
        }
        break;
    case SignInOutcome::emailMissing:
        setError(l.text(l10n::key::emailRequired));
        break;
    case SignInOutcome::failed:
        setError(l.format(l10n::key::loginFailed, QString()));
        break;
    }
    setLoading(false);
}

// After a returned result the busy flag is still up, and the caller has to lower it through
// showEnd. None means there is nothing left to do: the failure is already shown, or the form is
// gone.
QCoro::Task<std::optional<SignInResult>>
SignInFormState::runSignIn(std::function<QCoro::Task<SignInResult>()> signIn)
{
    const auto alive = m_tasks.guard();
    setLoading(true);
    setError(std::nullopt);
    setBackoff(std::nullopt);
    std::optional<SignInResult> result;
    std::exception_ptr failure;
    try {
        result = co_await signIn();
    } catch (const std::exception&) {
        // Held until the guard has been checked, since showing it writes to members of a form that
        // may no longer exist.
        failure = std::current_exception();
    }
    if (!alive) {
        co_return std::nullopt;
    }
    if (failure) {
        showFailure(failure);
        co_return std::nullopt;
    }
    co_return result;
}

// The base form claims no refusal, so showFailure gives it the general sign-in text.
bool SignInFormState::showRefusal(const ApiException&)
{
    return false;
}

void SignInFormState::showFailure(const std::exception_ptr& failure)
{
    // A form that handles the refusal itself has also lowered the busy flag, so nothing below may
    // run.
    if (const auto refused = failureAs<ApiException>(failure); refused && showRefusal(*refused)) {
        return;
    }
    const AppLocalizations l = l10n();
    const auto end = unlockThrottleRetryAt(failure);
    setBackoff(end);
    // Back-off and text exclude each other: a failure that carries a retry time shows only the
    // wait.
    setError(end ? std::nullopt
                 : std::optional<QString>(l.format(l10n::key::loginFailed, userMessage(failure, l))));
    setLoading(false);
}

QCoro::Task<> SignInFormState::loadPendingThrottle()
{
    const auto alive = m_tasks.guard();
    try {
        const auto left = co_await m_services.auth->unlockRetryAfter();
        if (alive && left >= std::chrono::microseconds(1)) {
            // The cast drops fractions of a millisecond, so one is added to keep the shown end
            // from falling before the real one: 2500 µs becomes 2 ms, then 3 ms.
            setBackoff(
                uiNow().addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        }
    } catch (const std::exception& error) {
        // A failed read is only logged and leaves the back-off state as it was.
        qCWarning(lcSignIn).noquote()
            << "SignInFormState: could not read the unlock throttle: " + QString::fromUtf8(error.what());
    }
}

// ---- LoginViewModel ----

LoginViewModel::LoginViewModel(SignInServices services, RegistrationOrchestrator& orchestrator,
                               QObject* parent)
    : SignInFormState(std::move(services), orchestrator, parent)
{
}

QCoro::Task<> LoginViewModel::login(QString emailField, QString password)
{
    if (!canSubmit()) {
        co_return;
    }
    const auto result = co_await runSignIn([&] {
        return m_flow.signIn({emailField, password, m_context.data()});
    });
    if (!result) {
        co_return;
    }
    // Only the setup wizard's biometric step asks for the password after a sign-in.
    if (result->outcome == SignInOutcome::signedIn && result->setupPending) {
        // Takes the address from the result rather than from the field as typed.
        m_orchestrator.setCredentials(result->email, password);
    }
    // Text and busy flag are settled before the signal, so its receivers see a finished form.
    showEnd(*result);
    if (result->outcome == SignInOutcome::accountDeleted) {
        Q_EMIT accountDeleted();
    } else if (result->outcome == SignInOutcome::signedIn) {
        Q_EMIT signedIn();
    }
}

QCoro::Task<bool> LoginViewModel::biometricLogin()
{
    BiometricService* biometrics = m_services.biometrics;
    if (!biometricsUsable(biometrics)) {
        co_return false;
    }
    // The keyring may answer after the screen, and this model with it, has gone.
    const auto alive = m_tasks.guard();
    // The guard is read after the await, when the answer is in and the model may have gone.
    if (!co_await biometrics->hasStoredPassword() || !alive) {
        co_return false;
    }
    const AppLocalizations l = l10n();
    setLoading(true);
    bool opened = false;
    try {
        const auto password =
            co_await biometrics->getStoredPassword(l.text(l10n::key::biometricReasonRetrieve));
        // No password released means no error text: the call falls through, lowers the busy flag
        // and returns false.
        if (alive && password) {
            m_biometricBusy = true;
            Q_EMIT changed();
            const SignInResult result = co_await m_flow.signInWithStoredPassword(*password);
            opened = result.outcome == SignInOutcome::signedIn;
            if (!alive) {
                // The vault may have opened although the model is gone, so the outcome is returned
                // without touching a member.
                co_return opened;
            }
            if (result.outcome == SignInOutcome::accountDeleted) {
                m_biometricBusy = false;
                setLoading(false);
                Q_EMIT accountDeleted();
                co_return false;
            }
            if (!opened) {
                setError(l.text(l10n::key::biometricLoginFailed));
            }
        }
    } catch (const std::exception& error) {
        qCWarning(lcSignIn).noquote()
            << "LoginViewModel: biometric login failed: " + QString::fromUtf8(error.what());
        if (alive) {
            // Only a failure with a retry time changes what the form shows here; the cleared text
            // leaves room for the wait.
            if (const auto end = unlockThrottleRetryAt(std::current_exception())) {
                setBackoff(end);
                setError(std::nullopt);
            }
        }
    }
    if (alive) {
        if (!opened) {
            // Cleared before setLoading, whose signal then announces both changes. After a
            // successful opening the flag stays set.
            m_biometricBusy = false;
        }
        setLoading(false);
    }
    co_return opened;
}

// ---- RemoteLoginViewModel ----

RemoteLoginViewModel::RemoteLoginViewModel(SignInServices services, RegistrationOrchestrator& orchestrator,
                                           QObject* parent)
    : SignInFormState(std::move(services), orchestrator, parent)
{
}

QCoro::Task<> RemoteLoginViewModel::login(QString email, QString password)
{
    if (!canSubmit()) {
        co_return;
    }
    const auto result = co_await runSignIn([&] {
        return m_flow.signInOnNewDevice({email, password, m_context.data()});
    });
    if (!result) {
        co_return;
    }
    // Stored before `completed` is emitted, so the steps that follow find the address and password
    // in the orchestrator.
    if (result->outcome == SignInOutcome::signedIn) {
        m_orchestrator.setCredentials(result->email, password);
    }
    showEnd(*result);
    if (result->outcome == SignInOutcome::signedIn) {
        Q_EMIT completed();
    }
}

// Handles every refusal of the account service and always returns true, so showFailure adds no
// text of its own. The rate limit comes first, then the deleted account, the unknown user and the
// rejected password; the rest get their localized message.
bool RemoteLoginViewModel::showRefusal(const ApiException& refused)
{
    const AppLocalizations l = l10n();
    if (startRateLimitWait(refused)) {
        setError(std::nullopt);
    } else if (refused.isAccountDeleted()) {
        // The form is idle before the signal goes out, and the return directly after it leaves the
        // members alone. No text is needed, as runSignIn cleared the last one.
        setLoading(false);
        Q_EMIT accountDeleted();
        return true;
    } else if (refused.code() == QLatin1String("NOT_FOUND") ||
               refused.code() == QLatin1String("USER_NOT_FOUND")) {
        setError(l.format(l10n::key::userNotFound, l.text(l10n::key::appTitle)));
    } else if (refused.isUnauthorized()) {
        setError(wrongPasswordMessage(l));
    } else {
        setError(localized(refused));
    }
    setLoading(false);
    return true;
}

} // namespace quorvan
