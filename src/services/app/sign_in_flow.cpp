/*
 * Signs a user in with a password against two parties: the account service through m_session and
 * the local vault through m_auth. signIn tries the service first and can still open a local vault
 * without it, signInOnNewDevice depends on the service, and signInWithStoredPassword puts off the
 * second factor until the vault is open. Each entry point keeps one PasswordKeys in its own frame
 * and lends it by reference to the steps, which it therefore has to await. Work that need not
 * delay the result goes to m_session.startFollowUp.
 */
#include "services/app/sign_in_flow.h"

#include "account_api/models/api_models.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/crypto/wrapped_data_key.h"
#include "foundation/worker/password_keys.h"
#include "services/app/auth_service.h"
#include "services/app/second_factor_prompt.h"
#include "services/app/session_manager.h"
#include "services/app/unlock_throttle.h"

#include <typeinfo>

namespace quorvan {

Q_LOGGING_CATEGORY(lcSignIn, "quorvan.signin")

namespace {

// The service's answer that the account holds no wrapped key yet.
bool isNoStoredKey(const ApiException& error)
{
    // The status is tested besides the code, so a 404 with some other code counts too.
    return error.isNotFound() || error.code() == QLatin1String("USER_KEY_NOT_FOUND") ||
           error.statusCode() == 404;
}

// Leaves setupPending for the caller to fill in where it matters.
SignInResult ended(SignInOutcome outcome, QString email, bool remoteSignedIn,
                   std::optional<ApiException> failure = std::nullopt)
{
    return SignInResult{outcome, std::move(failure), std::move(email), remoteSignedIn};
}

} // namespace

SignInFlow::SignInFlow(AuthService& auth, SessionManager& session, SecondFactorPrompt& secondFactor,
                       const PasswordKdf& kdf, QObject* parent)
    : QObject(parent), m_auth(auth), m_session(session), m_secondFactor(secondFactor), m_kdf(kdf)
{
}

// Reports the outcome to the unlock throttle. Just a 401 counts as a wrong password, and only if
// the caller wants it counted; an unreachable service costs the user no attempt. signIn does not
// count it when a local vault exists, since m_auth.login then still has to test the password.
QCoro::Task<LoginResponse> SignInFlow::loginRemoteCounted(QString email, PasswordKeys& keys,
                                                          bool countWrongPassword)
{
    std::optional<ApiException> rejected;
    try {
        LoginResponse reply = co_await m_session.loginRemote(email, keys);
        co_await m_auth.throttle().recordSuccess();
        co_return reply;
    } catch (const ApiException& error) {
        if (error.statusCode() != 401 || !countWrongPassword) {
            throw;
        }
        // Recording needs co_await, which a catch handler may not contain.
        rejected = error;
    }
    // Raises UnlockThrottledException when this failure starts a back-off.
    co_await m_auth.recordWrongPassword();
    throw *rejected;
}

// An empty result means signed in; a value is the outcome with which the caller must stop.
// Failures of the login itself are thrown.
QCoro::Task<std::optional<SignInOutcome>> SignInFlow::signInRemote(QString email, PasswordKeys& keys,
                                                                   bool countWrongPassword,
                                                                   QPointer<QObject> context)
{
    const auto alive = m_tasks.guard();
    const LoginResponse reply = co_await loginRemoteCounted(email, keys, countWrongPassword);
    alive.check();
    if (reply.twoFaRequired) {
        if (!reply.preAuthToken) {
            co_return SignInOutcome::secondFactorTokenMissing;
        }
        // context gives null if its object was destroyed during the login.
        const bool verified = co_await m_secondFactor.verify(context.data(), *reply.preAuthToken);
        alive.check();
        if (!verified) {
            co_return SignInOutcome::secondFactorDeclined;
        }
    }
    // The account refresh runs on by itself, while the recovery key is waited for, though its
    // failure does not stop the sign-in.
    m_session.startFollowUp(m_session.refreshAccountDetailsIfNeeded(), "account refresh");
    co_await syncRecoveryKit();
    co_return std::nullopt;
}

QCoro::Task<> SignInFlow::syncRecoveryKit()
{
    try {
        const auto blob = co_await m_session.getRecoveryKeyAfterSignIn();
        if (blob) {
            co_await m_auth.saveRemoteRecoveryKitIfValid(blob->recoveryKeyCreatedAt,
                                                         blob->encryptedRecoveryKey);
        }
    } catch (const std::exception& error) {
        qCWarning(lcSignIn).noquote()
            << "SignInFlow: recovery key sync failed: " + QString::fromUtf8(error.what());
    }
}

// Tests a key by unwrapping it and changes nothing stored. A malformed key and a wrong password
// both give false.
QCoro::Task<bool> SignInFlow::opensWith(QString wrappedKey, PasswordKeys& keys)
{
    try {
        QByteArray check = co_await m_auth.unwrapDataKey(WrappedDataKey::parse(wrappedKey), keys);
        // The unwrapped key was needed just as evidence, so it is erased at once.
        secureWipe(check);
        co_return true;
    } catch (const std::exception& error) {
        qCWarning(lcSignIn).noquote()
            << "SignInFlow: could not restore DEK from server: " + QString::fromUtf8(error.what());
    }
    co_return false;
}

// The test comes before the first save, so a key that does not open with this password leaves the
// device as it was.
QCoro::Task<bool> SignInFlow::adoptAccountKey(QString wrappedKey, PasswordKeys& keys)
{
    const auto alive = m_tasks.guard();
    const bool opens = co_await opensWith(wrappedKey, keys);
    alive.check();
    if (!opens) {
        co_return false;
    }
    // login() is given no wrapped key, so the new one has to be stored before it runs.
    co_await m_auth.saveEncryptedDataKeyBase64(wrappedKey);
    co_await m_auth.markSignedInToExistingAccount();
    co_await m_auth.markSetupPending();
    alive.check();
    co_return co_await m_auth.login(keys);
}

// Reports success only after the fetched key is stored; the caller must then repeat login().
// Ordinary failures become false, but a back-off is passed on because the user has to be told of
// it.
QCoro::Task<bool> SignInFlow::restoreKeyFromService(PasswordKeys& keys)
{
    try {
        const QString remote = co_await m_session.getRemoteEncryptedDataKey();
        // Only a key that this password opens may replace the local one.
        if (!co_await opensWith(remote, keys)) {
            co_return false;
        }
        co_await m_auth.saveEncryptedDataKeyBase64(remote);
        co_return true;
    } catch (const UnlockThrottledException&) {
        throw;
    } catch (const std::exception& error) {
        qCWarning(lcSignIn).noquote()
            << "SignInFlow: could not restore DEK from server: " + QString::fromUtf8(error.what());
    }
    co_return false;
}

// Has three ways on: a readable key is adopted, a confirmed absence of a key leads to a new vault,
// and another API failure ends as keyUnreadable.
QCoro::Task<SignInResult> SignInFlow::openOnEmptyDevice(QString email, PasswordKeys& keys)
{
    const auto alive = m_tasks.guard();
    std::optional<QString> remoteKey;
    std::optional<ApiException> fetchFailure;
    bool accountHasNoKey = false;
    try {
        remoteKey = co_await m_session.getRemoteEncryptedDataKey();
        // A reply of nothing but blanks counts as no key.
        accountHasNoKey = remoteKey->trimmed().isEmpty();
    } catch (const ApiException& error) {
        if (isNoStoredKey(error)) {
            accountHasNoKey = true;
        } else {
            fetchFailure = error;
        }
    }
    // The failure was kept aside so that this test comes before it is reported.
    alive.check();
    if (fetchFailure) {
        // Never make a new vault for an account whose key could not be read.
        co_return ended(SignInOutcome::keyUnreadable, email, true, fetchFailure);
    }
    const bool opened = accountHasNoKey ? co_await m_auth.registerVault(email, keys.password())
                                        : co_await adoptAccountKey(*remoteKey, keys);
    co_return ended(opened ? SignInOutcome::signedIn : SignInOutcome::wrongPassword, email, true);
}

// Called once the vault is open. Neither task is awaited, and afterSignIn ends by itself when no
// remote session is held.
void SignInFlow::startFollowUps(const QString& password)
{
    m_session.startFollowUp(m_session.ensurePPKRecovered(), "PPK recovery after login");
    m_session.startFollowUp(m_session.afterSignIn(password), "key derivation upgrade");
}

// Settles the address, asks the throttle, tries the service and then opens the vault. Whether a
// vault exists here decides how a service failure is taken: with one, most failures are
// survivable; without one, the service is needed to go on.
QCoro::Task<SignInResult> SignInFlow::signIn(SignInRequest request)
{
    const auto alive = m_tasks.guard();
    const QPointer<QObject> context(request.context);
    QString email = request.email.trimmed();
    // A blank address falls back to the saved one. If that is missing too, the service is skipped
    // and a local vault can still be opened.
    if (email.isEmpty()) {
        email = (co_await m_auth.getUserEmail()).value_or(QString());
        alive.check();
    }
    if (!email.isEmpty()) {
        co_await m_auth.saveUserEmail(email);
    }
    // Asked before the password is tried anywhere, so a running back-off holds for the service as
    // well as the vault.
    co_await m_auth.checkUnlockThrottle();
    const bool hasLocalVault = !co_await m_auth.isFirstLaunch();
    alive.check();
    PasswordKeys keys(m_kdf, request.password);

    bool remoteSignedIn = false;
    std::optional<ApiException> remoteRefusal;
    if (!email.isEmpty()) {
        try {
            // A missing or declined second factor ends the sign-in even if a local vault exists.
            if (const auto stop = co_await signInRemote(email, keys, !hasLocalVault, context)) {
                co_return ended(*stop, email, false);
            }
            remoteSignedIn = true;
        } catch (const UnlockThrottledException&) {
            throw;
        } catch (const ApiException& error) {
            remoteRefusal = error;
        } catch (const std::exception& error) {
            // Logged and not thrown, because a local vault may still open without the service.
            qCWarning(lcSignIn) << "SignInFlow: account service sign-in failed:" << typeid(error).name();
        }
        alive.check();
    }
    // Tested before the vault is touched: a deleted account does not open it, even with the right
    // password.
    if (remoteRefusal && remoteRefusal->isAccountDeleted()) {
        co_return ended(SignInOutcome::accountDeleted, email, false);
    }
    // Nothing is left to open, so the result names the reason: the service's refusal, a missing
    // address, or another failure.
    if (!remoteSignedIn && !hasLocalVault) {
        if (remoteRefusal) {
            co_return ended(SignInOutcome::serviceRefused, email, false, remoteRefusal);
        }
        co_return ended(email.isEmpty() ? SignInOutcome::emailMissing : SignInOutcome::failed, email, false);
    }

    if (!hasLocalVault) {
        SignInResult result = co_await openOnEmptyDevice(email, keys);
        alive.check();
        if (result.outcome == SignInOutcome::signedIn) {
            startFollowUps(keys.password());
            result.setupPending = co_await m_auth.isSetupPending();
            alive.check();
        }
        co_return result;
    }
    // The local key is tried first. The service's copy is fetched only if that fails and the
    // service accepted this password, which means the stored key may be wrapped with a different
    // one.
    bool opened = co_await m_auth.login(keys);
    alive.check();
    if (!opened && remoteSignedIn && co_await restoreKeyFromService(keys)) {
        alive.check();
        opened = co_await m_auth.login(keys);
    }
    alive.check();
    if (!opened) {
        co_return ended(SignInOutcome::wrongPassword, email, remoteSignedIn);
    }
    if (remoteSignedIn) {
        startFollowUps(keys.password());
    }
    SignInResult result = ended(SignInOutcome::signedIn, email, remoteSignedIn);
    result.setupPending = co_await m_auth.isSetupPending();
    alive.check();
    co_return result;
}

// Unlike signIn, this counts each 401 towards the back-off and lets service failures reach the
// caller, as there is no local vault to fall back on.
QCoro::Task<SignInResult> SignInFlow::signInOnNewDevice(SignInRequest request)
{
    const auto alive = m_tasks.guard();
    const QPointer<QObject> context(request.context);
    const QString email = request.email.trimmed();
    co_await m_auth.checkUnlockThrottle();
    alive.check();
    PasswordKeys keys(m_kdf, request.password);
    if (const auto stop = co_await signInRemote(email, keys, true, context)) {
        co_return ended(*stop, email, false);
    }
    const QString remote = co_await m_session.getRemoteEncryptedDataKey();
    co_await m_auth.saveUserEmail(email);
    alive.check();
    // Check that the fetched key opens with this password before it replaces anything.
    if (!co_await adoptAccountKey(remote, keys)) {
        // The service accepted the password but the vault could not be opened with it, so this is
        // not reported as wrongPassword.
        throw AccountKeyMismatch();
    }
    alive.check();
    startFollowUps(keys.password());
    SignInResult result = ended(SignInOutcome::signedIn, email, true);
    // adoptAccountKey has just marked the setup as pending, so there is no need to ask.
    result.setupPending = true;
    co_return result;
}

// The password must first open the local vault, which keeps an account with another password from
// being joined to it. An empty result means that test failed; twoFaRequired in the reply is left
// to the caller.
QCoro::Task<std::optional<LoginResponse>> SignInFlow::connectVault(QString email, QString password)
{
    const auto alive = m_tasks.guard();
    PasswordKeys keys(m_kdf, std::move(password));
    if (!co_await m_auth.verifyPassword(keys)) {
        co_return std::nullopt;
    }
    alive.check();
    LoginResponse reply = co_await m_session.loginRemote(email, keys);
    co_return reply;
}

// Shows no prompt while signing in: a required second factor is remembered and handled after the
// vault is open. Apart from a deleted account, a service refusal does not prevent opening it.
QCoro::Task<SignInResult> SignInFlow::signInWithStoredPassword(QString password)
{
    const auto alive = m_tasks.guard();
    PasswordKeys keys(m_kdf, password);
    const QString email = (co_await m_auth.getUserEmail()).value_or(QString());
    alive.check();
    std::optional<QString> preAuthToken;
    bool remoteSignedIn = false;
    if (!email.isEmpty()) {
        try {
            const LoginResponse reply = co_await m_session.loginRemote(email, keys);
            if (reply.twoFaRequired) {
                preAuthToken = reply.preAuthToken;
            }
            // Stays false while a second factor is due, so the result does not claim a finished
            // remote sign-in.
            remoteSignedIn = !reply.twoFaRequired;
        } catch (const ApiException& error) {
            if (error.isAccountDeleted()) {
                alive.check();
                co_return ended(SignInOutcome::accountDeleted, email, false);
            }
            qCWarning(lcSignIn).noquote() << "SignInFlow: biometric remote sign-in failed: " + error.code();
        }
        alive.check();
    }
    const bool opened = co_await m_auth.login(keys);
    alive.check();
    if (!opened) {
        co_return ended(SignInOutcome::wrongPassword, email, remoteSignedIn);
    }
    startFollowUps(password);
    // Started after login() succeeded, so a wrong password does not lead to a request for a code.
    if (preAuthToken) {
        m_session.startFollowUp(m_session.handleUnlockTwoFaRequired(*preAuthToken), "unlock second factor");
    }
    co_return ended(SignInOutcome::signedIn, email, remoteSignedIn);
}

} // namespace quorvan
