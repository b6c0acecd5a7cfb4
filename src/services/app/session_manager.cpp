/*
 * Signs the account in with SRP, saves the resulting session and tracks whether the service can be
 * reached and still accepts it. loginRemote runs the start, proof and verify steps in that order.
 * A reply with a session token goes on to saveLoginSession, while one that wants a second factor
 * leaves the e-mail behind for verify2FALogin. Members mirror what the token storage holds, and
 * notify announces changes to them. The manager may be gone when a co_await returns, so the
 * methods take a guard and test it before touching members again.
 */
#include "services/app/session_manager.h"

#include "account_api/services/api_client.h"
#include "account_api/services/api_exception.h"
#include "account_api/services/auth_api_service.h"
#include "account_api/services/session_ended_notifier.h"
#include "account_api/services/token_storage.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/srp_client_service.h"
#include "foundation/crypto/wrapped_data_key.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/password_keys.h"
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/app/session_manager_internal.h"
#include "services/app/session_state_service.h" // auth_service.h holds a QPointer to it

#include <QCoro/QCoroFuture>
#include <QLoggingCategory>

namespace quorvan {

Q_LOGGING_CATEGORY(lcSession, "quorvan.session")

ApiException sessionError(const QString& code, const QString& message, std::optional<int> status)
{
    return ApiException(code, message, ApiException::mapCodeToKey(code), status);
}

bool isNetworkClass(const ApiException& error)
{
    // Server errors count as well, so trouble inside the service is handled like a lost connection
    // and not like a refusal of the user's credentials.
    return error.isNetworkError() || error.isTimeout() || error.isServerError();
}

QString toString(ConnectivityStatus status)
{
    switch (status) {
    case ConnectivityStatus::connected:
        return QStringLiteral("ConnectivityStatus.connected");
    case ConnectivityStatus::offline:
        return QStringLiteral("ConnectivityStatus.offline");
    case ConnectivityStatus::apiUnreachable:
        break;
    }
    return QStringLiteral("ConnectivityStatus.apiUnreachable");
}

SessionManager::SessionManager(Collaborators c, Clock now, QObject* parent)
    : QObject(parent), m_tokens(c.tokens), m_client(c.client), m_api(c.api), m_srp(c.srp), m_device(c.device),
      m_auth(c.auth), m_crypto(c.crypto), m_rsa(c.rsa), m_sessionEnded(c.sessionEnded),
      m_hostLookup(c.hostLookup),
      m_now(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    // The destructor takes the handler back, so it never runs for a manager that is gone.
    m_sessionEnded.setHandler([this](QString code, QString token) {
        return onSessionEndedByServer(std::move(code), std::move(token));
    });
    // A constructor cannot wait, so the read runs in the task scope. Until it finishes the flag
    // keeps its initial value, and notify then announces the stored one.
    m_tasks.start(loadPasswordUpdateNeeded(), "loading the password-update flag");
}

SessionManager::~SessionManager()
{
    m_sessionEnded.setHandler({});
}

QCoro::Task<> SessionManager::loadPasswordUpdateNeeded()
{
    const auto alive = m_tasks.guard();
    bool needed = false;
    try {
        needed = co_await m_tokens.getPasswordUpdateNeeded();
    } catch (const std::exception& error) {
        qCWarning(lcSession) << "SessionManager: password-update flag not readable:" << error.what();
        // An unreadable flag leaves the member as it was and does not disturb the start.
        co_return;
    }
    if (alive) {
        m_passwordUpdateNeeded = needed;
        notify();
    }
}

bool SessionManager::passwordChangedRemotely() const
{
    // Both times must be known, otherwise nothing is reported. They are compared for difference
    // and not for order, so an earlier time counts as a change too.
    return m_passwordChangedAt && m_localPasswordChangedAt &&
           *m_passwordChangedAt != *m_localPasswordChangedAt;
}

QCoro::Task<> SessionManager::initialize()
{
    // Each read is a round trip to the keyring: the manager may be gone by its answer.
    const auto alive = m_tasks.guard();
    const auto token = co_await m_tokens.getSessionToken();
    alive.check();
    const auto userId = co_await m_tokens.getUserId();
    alive.check();
    // Without both a token and a user id there is no session to restore; the members stay
    // untouched and no change is announced.
    if (!token || !userId) {
        co_return;
    }
    const auto verified = co_await m_tokens.getEmailVerified();
    alive.check();
    const auto twoFa = co_await m_tokens.getTwoFaEnabled();
    alive.check();
    const auto lastRefresh = co_await m_tokens.getLastRefresh();
    alive.check();
    const auto changedAt = co_await m_tokens.getPasswordChangedAt();
    alive.check();
    const auto deadline = co_await m_tokens.getVerificationDeadline();
    alive.check();
    const bool valid = co_await m_tokens.hasValidToken();
    alive.check();
    // Members are set only after the last read, so nobody sees a half-restored session between two
    // round trips.
    m_userId = userId;
    m_emailVerified = verified.value_or(false);
    m_twoFaEnabled = twoFa.value_or(false);
    m_lastRefresh = lastRefresh;
    m_passwordChangedAt = changedAt;
    // A deadline matters only while the address is unverified, so a stored one is ignored for a
    // verified account.
    if (!m_emailVerified) {
        m_verificationDeadline = deadline;
    }
    if (valid) {
        m_hasRemoteSession = true;
    } else {
        m_hasRemoteSession = false;
        // With no valid token the service also counts as unreachable until a later request shows
        // otherwise.
        m_isServerReachable = false;
    }
    notify();
}

QCoro::Task<bool> SessionManager::localKeyIsVersion2()
{
    co_return (co_await m_auth.localDataKeyVersion()) == 2;
}

QCoro::Task<QString> SessionManager::clientProof(QString email, std::optional<KdfParams> kdfParams,
                                                 std::optional<qint64> kdfVersion, PasswordKeys& keys,
                                                 QString salt, QString b)
{
    // The proof comes from this manager's SRP state: a sign-in still deriving when the manager
    // goes (the window closed, the account removed) must not touch it afterwards.
    const auto alive = m_tasks.guard();
    // A reply that names no version means version 1. Versions other than 1 and 2 are refused
    // below.
    const qint64 version = kdfVersion.value_or(1);
    if (version == 1) {
        // A version 1 proof allows cheap offline guessing; a device that already moved to
        // version 2 does not hand one to whoever asks for it.
        const bool localV2 = co_await localKeyIsVersion2();
        if (!alive) {
            throw ApiException::cancelled();
        }
        if (localV2) {
            throw sessionError(QStringLiteral("KDF_UNSUPPORTED"),
                               QStringLiteral("Key derivation version 1 refused: this device uses version 2"),
                               std::nullopt);
        }
        co_return m_srp.generateClientProof(b);
    }
    if (version != 2) {
        throw sessionError(QStringLiteral("KDF_UNSUPPORTED"),
                           QStringLiteral("Unsupported key derivation version"), std::nullopt);
    }
    // Parameters come from the service, so they must match what KdfV2 accepts before any
    // derivation starts. Missing parameters are refused in the same way.
    if (!kdfParams || !KdfV2::isV2Params(kdfParams->algorithm, kdfParams->iterations, kdfParams->memoryKib,
                                         kdfParams->parallelism)) {
        throw sessionError(QStringLiteral("KDF_UNSUPPORTED"),
                           QStringLiteral("Unsupported key derivation parameters"), std::nullopt);
    }
    // The same salt is the SRP salt in version 1 and the Argon2id salt in version 2.
    KdfV2Keys derived = co_await keys.v2Keys(email, base64::decode(salt));
    // The proof has no use for this key, so it is destroyed at once instead of staying in memory
    // for the rest of the call.
    if (derived.kek && !derived.kek->isDestroyed()) {
        derived.kek->destroy();
    }
    // Wipes the secret on each way out, including the cancellation below.
    WipeOnExit wipe(derived.x);
    if (!alive) {
        throw ApiException::cancelled();
    }
    co_return m_srp.generateClientProof(b, derived.x);
}

QCoro::Task<LoginResponse> SessionManager::loginRemote(QString email, QString password)
{
    // The keys live in this coroutine's frame. The overload takes them by reference, so this
    // method has to wait for it and cannot simply hand its task on.
    PasswordKeys keys(m_crypto, std::move(password));
    co_return co_await loginRemote(std::move(email), keys);
}

QCoro::Task<LoginResponse> SessionManager::loginRemote(QString email, PasswordKeys& keys)
{
    const auto alive = m_tasks.guard();
    const QString identity = normalizeEmail(email);
    // Drops what an earlier attempt left. The order from here is fixed: startLogin makes the value
    // that loginStart sends, updateSalt takes the salt from the reply, and only then can the proof
    // be made.
    m_srp.reset();
    const QString deviceId = co_await m_device.getDeviceId();
    if (!alive) {
        throw ApiException::cancelled();
    }
    const QString deviceName = co_await m_device.getDeviceName();
    if (!alive) {
        throw ApiException::cancelled();
    }
    const QString a = m_srp.startLogin(identity, keys.password());
    const SrpSessionResponse start = co_await m_api.loginStart({identity, a, deviceId, deviceName});
    if (!alive) {
        throw ApiException::cancelled();
    }
    // Taken from the first reply, so the verified state is up to date even when the sign-in fails
    // afterwards.
    if (start.emailVerified) {
        m_emailVerified = *start.emailVerified;
        co_await m_tokens.saveAccountDetails(*start.emailVerified);
        if (!alive) {
            throw ApiException::cancelled();
        }
    }
    m_srp.updateSalt(start.salt);
    const QString m1 =
        co_await clientProof(identity, start.kdfParams, start.kdfVersion, keys, start.salt, start.b);
    if (!alive) {
        throw ApiException::cancelled();
    }
    m_kdfVersion = int(start.kdfVersion.value_or(1));

    // C++ allows no co_await inside a catch block, so the error is copied out and handled after
    // it. A cancellation thrown in the try block comes this way too, and the guard then keeps
    // noteFailure from running.
    std::optional<ApiException> failure;
    LoginResponse reply;
    try {
        const SrpLoginVerifyRequest verifyRequest{identity, m1, start.loginSessionId};
        reply = co_await m_api.loginVerify(verifyRequest);
        if (!alive) {
            throw ApiException::cancelled();
        }
        // The service has to prove itself as well, and no session is saved before it has. The
        // separate error code keeps noteFailure from taking this 401 for a wrong password.
        if (!m_srp.verifyServerProof(reply.m2)) {
            throw sessionError(QStringLiteral("INVALID_SERVER_PROOF"),
                               QStringLiteral("Server proof verification failed"), 401);
        }
    } catch (const ApiException& error) {
        failure = error;
    }
    if (failure) {
        if (alive) {
            co_await noteFailure(*failure, &keys);
        }
        throw *failure;
    }
    if (!reply.twoFaRequired && reply.sessionToken) {
        co_await saveLoginSession(reply, identity);
    } else {
        // The second-factor reply is handled by a later call, so the address that belongs to it is
        // remembered here.
        m_pendingTwoFaEmail = identity;
    }
    if (alive) {
        m_isServerReachable = true;
    }
    co_return reply;
}

QCoro::Task<LoginResponse> SessionManager::verify2FALogin(QString code, QString preAuthToken,
                                                          std::optional<QString> trustDuration)
{
    const auto alive = m_tasks.guard();
    const LoginResponse reply = co_await m_api.loginVerify2FA(code, preAuthToken, trustDuration);
    if (!alive) {
        co_return reply;
    }
    if (!reply.twoFaRequired && reply.sessionToken) {
        // The address from the first step is preferred. Without it the stored one is used, and if
        // that is missing too, saveLoginSession gets an empty string and leaves the stored address
        // alone.
        std::optional<QString> email = m_pendingTwoFaEmail;
        if (!email || email->isEmpty()) {
            email = co_await m_auth.getUserEmail();
            if (!alive) {
                co_return reply;
            }
        }
        co_await saveLoginSession(reply, email.value_or(QString()));
        if (alive) {
            // Cleared only after the session was saved, so the address is still there if saving
            // throws.
            m_pendingTwoFaEmail.reset();
        }
    }
    co_return reply;
}

// Writes a finished sign-in to the storage, the API client and the members. Both the plain and the
// second-factor sign-in end here.
QCoro::Task<> SessionManager::saveLoginSession(LoginResponse reply, QString email)
{
    const auto alive = m_tasks.guard();
    // Checked before anything is cancelled or written, so a reply without a user id leaves the
    // present session as it is.
    if (!reply.sessionToken || !reply.userId || reply.userId->isEmpty()) {
        throw sessionError(QStringLiteral("INVALID_RESPONSE"),
                           QStringLiteral("Sign-in reply carries no user id"), std::nullopt);
    }
    // Work in the session lane belongs to the session being replaced, so it is cancelled before
    // the new token is stored.
    m_tasks.cancel(kSessionLane);
    co_await m_tokens.saveSession(*reply.sessionToken, *reply.userId);
    if (!alive) {
        co_return;
    }
    m_client.sessionToken = *reply.sessionToken;
    m_userId = reply.userId;
    if (reply.emailVerified) {
        m_emailVerified = *reply.emailVerified;
        co_await m_tokens.saveAccountDetails(*reply.emailVerified);
        if (!alive) {
            co_return;
        }
    }
    co_await applyVerificationDeadline(reply.emailVerified, reply.verificationExpiresIn);
    if (!alive) {
        co_return;
    }
    // Both times get the same value, so passwordChangedRemotely is false right after a sign-in.
    m_passwordChangedAt = reply.passwordChangedAt;
    m_localPasswordChangedAt = reply.passwordChangedAt;
    m_hasRemoteSession = true;
    co_await m_auth.saveRemoteUserId(*reply.userId);
    if (!alive) {
        co_return;
    }
    // An empty e-mail would break the version 2 derivation and the step-up later on.
    const QString normalized = normalizeEmail(email);
    if (!normalized.isEmpty()) {
        co_await m_auth.saveUserEmail(normalized);
        if (!alive) {
            co_return;
        }
    }
    if (reply.passwordChangedAt) {
        co_await m_auth.savePasswordChangedAt(*reply.passwordChangedAt);
        if (!alive) {
            co_return;
        }
    }
    // The service has just accepted this password, so an earlier request for a new one is
    // withdrawn.
    co_await m_tokens.savePasswordUpdateNeeded(false);
    if (alive) {
        m_passwordUpdateNeeded = false;
        notify();
    }
}

QCoro::Task<> SessionManager::applyVerificationDeadline(std::optional<bool> verified,
                                                        std::optional<qint64> expiresIn)
{
    // An unset flag equals neither true nor false, which gives four cases: verified clears the
    // deadline, a remaining time sets it, unverified without a time clears it, and a reply that
    // mentions neither changes nothing.
    std::optional<QDateTime> next;
    if (verified == true) {
        next.reset();
    } else if (expiresIn) {
        next = now().addSecs(*expiresIn);
    } else if (verified == false) {
        next.reset();
    } else {
        co_return;
    }
    const bool oneIsNone = next.has_value() != m_verificationDeadline.has_value();
    // The deadline is recomputed from the current time and so shifts a little with each reply. A
    // new value 3 seconds from the stored one is ignored; one 5 seconds or more away is saved.
    const bool moved =
        next && m_verificationDeadline && std::abs(m_verificationDeadline->msecsTo(*next)) >= 5000;
    if (oneIsNone || moved) {
        m_verificationDeadline = next;
        co_await m_tokens.saveVerificationDeadline(next);
    }
}

void SessionManager::noteReachability(const ApiException& error)
{
    if (isNetworkClass(error)) {
        m_isServerReachable = false;
        notify();
    } else {
        // An answer that refuses the request still shows that the service can be reached.
        m_isServerReachable = true;
    }
}

// Returns true when the service rejected the credentials, whether or not the password-update flag
// was set as a result.
QCoro::Task<bool> SessionManager::noteFailure(const ApiException& error, PasswordKeys* typed)
{
    const auto alive = m_tasks.guard();
    noteReachability(error);
    // A 401 alone is not enough, since other failures such as a bad server proof carry it too.
    // Code and message must both fit.
    const bool rejected = error.statusCode() == 401 && error.code() == QLatin1String("UNAUTHORIZED") &&
                          (error.message() == QLatin1String("Invalid credentials") ||
                           error.message().toLower().contains(QLatin1String("invalid client proof")));
    if (!rejected) {
        co_return false;
    }
    // Separates a typing mistake from a password changed elsewhere. If the typed password opens
    // the local data key, it is right for this device and the service must hold another one. If it
    // does not, the flag stays unset. Without typed keys this test is skipped.
    if (typed) {
        if (!co_await m_auth.storedDataKeyOpensWith(*typed) || !alive) {
            co_return true;
        }
    }
    co_await markPasswordUpdateNeeded();
    co_return true;
}

QCoro::Task<> SessionManager::markPasswordUpdateNeeded()
{
    const auto alive = m_tasks.guard();
    // Set before the write, so the state already holds while the storage is busy.
    m_passwordUpdateNeeded = true;
    co_await m_tokens.savePasswordUpdateNeeded(true);
    if (alive) {
        notify();
    }
}

QCoro::Task<RemoteDataKeyOutcome> SessionManager::prepareLocalDataKey(QString password)
{
    const auto alive = m_tasks.guard();
    // A key already stored on the device wins: it is neither compared with the remote one nor
    // tested against the password.
    if (co_await m_auth.getEncryptedDataKeyBase64()) {
        co_return RemoteDataKeyOutcome::keptLocal;
    }
    alive.check();
    const QString remote = co_await getRemoteEncryptedDataKey();
    alive.check();
    // Only a key that this password opens is worth keeping; unwrapDataKey throws otherwise.
    QByteArray check = co_await m_auth.unwrapDataKey(WrappedDataKey::parse(remote), password);
    // The opened key served only as a test and is wiped. Had the password not fitted, the
    // exception would have left nothing saved.
    secureWipe(check);
    alive.check();
    co_await m_auth.saveEncryptedDataKeyBase64(remote);
    co_return RemoteDataKeyOutcome::storedRemote;
}

QCoro::Task<> SessionManager::resendVerificationEmail(QString email)
{
    co_await m_api.resendVerificationEmail(normalizeEmail(email));
}

QCoro::Task<bool> SessionManager::checkEmailVerificationStatus(std::optional<QString> email,
                                                               std::optional<QString> password)
{
    const auto alive = m_tasks.guard();
    std::optional<ApiException> networkFailure;
    try {
        // With a session the account details answer the question. Otherwise a full sign-in is
        // needed, which takes both the e-mail and the password.
        if (m_hasRemoteSession) {
            co_await refreshAccountDetails();
            co_return alive&& m_emailVerified;
        }
        if (!email || !password) {
            co_return false;
        }
        const LoginResponse reply = co_await loginRemote(*email, *password);
        if (!alive || reply.twoFaRequired || !reply.sessionToken) {
            co_return false;
        }
        // The sign-in has just updated this member. The copy is returned even if the refresh below
        // fails, since that refresh only fetches further details.
        const bool verified = m_emailVerified;
        if (verified) {
            try {
                co_await refreshAccountDetails();
            } catch (const std::exception&) {
            }
        }
        co_return verified;
    } catch (const ApiException& error) {
        // Refusals go to the caller. A lost connection only means that the state is not known yet,
        // so it ends as false with the service marked unreachable.
        if (!isNetworkClass(error)) {
            throw;
        }
        networkFailure = error;
    }
    if (alive) {
        m_isServerReachable = false;
        notify();
    }
    co_return false;
}

QCoro::Task<bool> SessionManager::keepCurrentSession()
{
    if (!m_hasRemoteSession) {
        co_return false;
    }
    co_return co_await checkAndRefreshSession();
}

void SessionManager::requestUnlockTwoFa(const std::optional<QString>& token)
{
    // A missing or empty token leaves a request that is already pending in place.
    if (token && !token->isEmpty()) {
        m_pendingUnlockTwoFaToken = token;
        notify();
    }
}

QCoro::Task<> SessionManager::resumeAfterUnlock(QString password)
{
    const auto alive = m_tasks.guard();
    try {
        const auto stored = co_await m_tokens.getSessionToken();
        // Without a stored token the vault was not signed in, and unlocking it does not start a
        // sign-in.
        if (!stored || !alive) {
            co_return;
        }
        // The existing session is tried first; the password is used for a new sign-in only when it
        // cannot be kept.
        const bool kept = co_await keepCurrentSession();
        if (!alive || kept) {
            co_return;
        }
        const auto email = co_await m_auth.getUserEmail();
        if (!alive || !email || email->isEmpty()) {
            co_return;
        }
        const LoginResponse reply = co_await loginRemote(*email, password);
        if (!alive) {
            co_return;
        }
        if (reply.twoFaRequired) {
            requestUnlockTwoFa(reply.preAuthToken);
        } else if (reply.sessionToken) {
            co_await afterSignIn(password);
        }
    } catch (const std::exception& error) {
        // The vault is already unlocked, so a failed sign-in is only logged. The entry names the
        // exception's type and leaves out its text.
        qCInfo(lcSession) << "SessionManager: session not resumed after unlock:" << typeid(error).name();
    }
}

QCoro::Task<> SessionManager::handleUnlockTwoFaRequired(QString preAuthToken)
{
    const auto alive = m_tasks.guard();
    bool kept = false;
    try {
        kept = co_await keepCurrentSession();
    } catch (const std::exception&) {
        // A check that fails counts as a lost session, so the user is asked for the second factor.
        kept = false;
    }
    if (alive && !kept) {
        requestUnlockTwoFa(preAuthToken);
    }
}

QCoro::Task<> SessionManager::onSessionEndedByServer(QString code, QString token)
{
    // Several requests may report the end of the same session. The token is recorded before the
    // first co_await, so a repeat that arrives during the write is dropped as well.
    if (m_lastEndedSessionToken == token) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_lastEndedSessionToken = token;
    m_hasRemoteSession = false;
    // The code decides what the user is told: a changed password asks for the new one and is
    // remembered in storage, while a revoked session raises a notice kept in memory. Other codes
    // just end the session.
    if (code == QLatin1String("PASSWORD_CHANGED")) {
        m_passwordUpdateNeeded = true;
        co_await m_tokens.savePasswordUpdateNeeded(true);
    } else if (code == QLatin1String("SESSION_REVOKED")) {
        m_hasSecuritySignOutNotice = true;
    }
    if (alive) {
        notify();
    }
}

} // namespace quorvan
