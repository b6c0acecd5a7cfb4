/*
 * Keeps the remote account session usable: it renews the token, fetches account details, proves
 * the password again for guarded actions, moves keys to key-derivation version 2 and judges
 * connectivity. checkAndRefreshSession leads into refreshSession, which shares one renewal among
 * its callers; refreshAccountDetails goes through both before it fetches. The coroutines take
 * guards from m_tasks before they wait: the plain one stands for the manager, the kSessionLane one
 * for the session held at that moment. After a wait they test these before using members or
 * applying a reply, because the user may have signed out meanwhile.
 */
#include "account_api/services/api_client.h"
#include "account_api/services/auth_api_service.h"
#include "account_api/services/token_storage.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/crypto/srp_client_service.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/password_keys.h"
#include "services/app/auth_service.h"
#include "services/app/host_lookup.h"
#include "services/app/session_manager.h"
#include "services/app/session_manager_internal.h"
#include "services/app/session_state_service.h" // auth_service.h holds a QPointer to it

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QPromise>

namespace quorvan {

// The renewal under way; later callers wait on its future.
struct SessionManager::RefreshFlight {
    // Carries either the renewal's result or its exception to the waiting callers.
    QPromise<bool> promise;
    // Taken from the promise once; callers copy it, and the copies share one outcome.
    QFuture<bool> future;
};

QCoro::Task<bool> SessionManager::hasValidSession()
{
    co_return co_await m_tokens.hasValidToken();
}

QCoro::Task<bool> SessionManager::isTokenExpiringSoon()
{
    co_return co_await m_tokens.isTokenExpiringSoon();
}

// A session without a valid token is dropped, not renewed. A valid token that is not near its
// expiry gives true with no renewal; near its expiry, the result or exception of refreshSession
// becomes the answer.
QCoro::Task<bool> SessionManager::checkAndRefreshSession()
{
    const auto alive = m_tasks.guard();
    const bool valid = co_await hasValidSession();
    alive.check();
    if (!valid) {
        // Lowered before notify(), so whoever reacts already finds the session gone.
        m_hasRemoteSession = false;
        notify();
        co_return false;
    }
    const bool expiringSoon = co_await isTokenExpiringSoon();
    alive.check();
    co_return !expiringSoon || co_await refreshSession();
}

// The first caller runs doRefreshSession; callers that arrive meanwhile wait for the same result
// or exception, so one token is not renewed twice at once.
QCoro::Task<bool> SessionManager::refreshSession()
{
    if (m_refreshInFlight) {
        // Copied out because the first caller resets m_refreshInFlight before it finishes the
        // promise, so the flight may be gone when this wait ends.
        QFuture<bool> pending = m_refreshInFlight->future;
        co_return co_await pending;
    }
    const auto alive = m_tasks.guard();
    // Shared, so this frame can still finish the promise after the member was reset or the manager
    // destroyed.
    auto flight = std::make_shared<RefreshFlight>();
    flight->future = flight->promise.future();
    flight->promise.start();
    // Set before the first wait: a call that comes in while this one is suspended must already
    // find the flight.
    m_refreshInFlight = flight;

    // The exception is held back rather than let out at once, since the waiting callers have to
    // receive it too.
    std::exception_ptr error;
    bool result = false;
    try {
        result = co_await doRefreshSession();
    } catch (...) {
        error = std::current_exception();
    }
    // Reset before the promise is finished, so a waiter that resumes and asks again starts a new
    // renewal instead of meeting the finished one. The member is read only while the manager
    // lives.
    if (alive && m_refreshInFlight == flight) {
        m_refreshInFlight.reset();
    }
    if (error) {
        // The exception must be set before finish(), as a finished promise accepts no further
        // outcome.
        flight->promise.setException(error);
        flight->promise.finish();
        std::rethrow_exception(error);
    }
    flight->promise.addResult(result);
    flight->promise.finish();
    co_return result;
}

// True means the token was renewed, false that the session has ended or was refused. Other API
// failures, such as a lost connection, are thrown, so they are not mistaken for a sign-out.
QCoro::Task<bool> SessionManager::doRefreshSession()
{
    const auto alive = m_tasks.guard();
    const auto session = m_tasks.guard(kSessionLane);
    // A catch handler may not contain co_await, so the failure is copied out and dealt with after
    // the block.
    std::optional<ApiException> failure;
    try {
        const SessionTokenResponse reply = co_await m_api.refreshToken();
        if (!alive || !session) {
            // Signed out or replaced while the request was out: whatever holds now stands.
            co_return alive&& m_hasRemoteSession;
        }
        // Stays empty when the reply names no lifetime; an expiresIn of 3600 gives an expiry one
        // hour from now().
        std::optional<QDateTime> expiry;
        if (reply.expiresIn) {
            expiry = now().addSecs(*reply.expiresIn);
        }
        co_await m_tokens.saveSession(reply.sessionToken, m_userId.value_or(QString()), expiry);
        if (alive && !session) {
            // A sign-out ran while the renewed token was being written.
            if (!m_hasRemoteSession) {
                // Without this the token just written would outlive the sign-out. It is skipped
                // when a new session is held, because the storage then serves that one.
                co_await m_tokens.clearSession();
            }
            co_return false;
        }
        if (alive) {
            m_client.sessionToken = reply.sessionToken;
            m_isServerReachable = true;
        }
        co_return true;
    } catch (const ApiException& e) {
        failure = e;
    }
    if (!alive) {
        throw *failure;
    }
    // The failure belongs to a session that has ended, so it must not reach noteFailure or lower
    // the flag of its successor. The answer is simply whether a session is held now.
    if (!session) {
        co_return m_hasRemoteSession;
    }
    const bool rejected = co_await noteFailure(*failure);
    if (rejected) {
        co_return false;
    }
    if (failure->isUnauthorized()) {
        // noteFailure was a wait, so the manager may have gone since the last test.
        if (alive) {
            m_hasRemoteSession = false;
            notify();
        }
        co_return false;
    }
    throw *failure;
}

QCoro::Task<bool> SessionManager::refreshAccountDetailsIfNeeded()
{
    if (!m_hasRemoteSession) {
        co_return false;
    }
    co_return co_await refreshAccountDetails();
}

// False means there was no session to ask about; a token that could not be kept is thrown as
// SESSION_EXPIRED with status 401. A failed fetch is first recorded here and then thrown on to the
// caller.
QCoro::Task<bool> SessionManager::refreshAccountDetails()
{
    const auto alive = m_tasks.guard();
    if (!m_hasRemoteSession) {
        co_return false;
    }
    const bool kept = co_await checkAndRefreshSession();
    alive.check();
    if (!kept) {
        throw sessionError(QStringLiteral("SESSION_EXPIRED"), QStringLiteral("Session expired"), 401);
    }
    // Taken after the renewal step, so it stands for the session whose details are about to be
    // fetched.
    const auto session = m_tasks.guard(kSessionLane);
    std::optional<ApiException> failure;
    try {
        co_return co_await refreshAccountDetailsChecked();
    } catch (const ApiException& e) {
        failure = e;
    }
    if (alive && !session) {
        // The session asked about is gone; its failure says nothing about the one held now.
        throw *failure;
    }
    // With the manager gone, noteFailure is not called and rejected is false, which is why alive
    // is tested again on the next line.
    const bool rejected = alive && co_await noteFailure(*failure);
    if (alive && !rejected && failure->isUnauthorized()) {
        m_hasRemoteSession = false;
        notify();
    }
    throw *failure;
}

// Applies one reply in steps, with a wait between them. Each wait is a point where the manager may
// be destroyed, so alive is tested before members are touched again; false means the work stopped
// early.
QCoro::Task<bool> SessionManager::refreshAccountDetailsChecked()
{
    const auto alive = m_tasks.guard();
    const auto session = m_tasks.guard(kSessionLane);
    const UserDetailsResponse details = co_await m_api.getUserDetails();
    if (!alive || !session) {
        // Signed out or replaced while the request was out: these details belong to no session.
        co_return false;
    }
    m_isServerReachable = true;
    m_emailVerified = details.emailVerified;
    co_await applyVerificationDeadline(details.emailVerified, details.verificationExpiresIn);
    if (!alive) {
        co_return false;
    }
    m_twoFaEnabled = details.twoFaEnabled;
    m_passwordChangedAt = details.passwordChangedAt;
    // Set before the save, so memory and storage hold the same time.
    m_lastRefresh = now();
    co_await m_tokens.saveAccountDetails(details.emailVerified, details.twoFaEnabled, m_lastRefresh,
                                         details.passwordChangedAt);
    if (!alive) {
        co_return false;
    }
    co_await m_auth.reconcileRecoveryKitFromServer(details.recoveryKeyCreatedAt,
                                                   details.recoveryKitDownloaded);
    if (!alive) {
        co_return false;
    }
    const bool hasKit = co_await m_auth.hasSavedRecoveryKit();
    if (!alive) {
        co_return false;
    }
    // The wrapped recovery key is requested only for a verified address with no kit saved here. A
    // missing or unsaved kit does not change the result of the refresh.
    if (details.emailVerified && !hasKit) {
        const auto blob = co_await getRemoteEncryptedRecoveryKey();
        if (blob && alive) {
            co_await m_auth.saveRemoteRecoveryKitIfValid(blob->recoveryKeyCreatedAt,
                                                         blob->encryptedRecoveryKey);
        }
    }
    if (!alive) {
        co_return false;
    }
    // The test spares ordinary refreshes a write to storage.
    if (m_passwordUpdateNeeded) {
        m_passwordUpdateNeeded = false;
        co_await m_tokens.savePasswordUpdateNeeded(false);
    }
    // Comes last, so whoever reacts finds the fields above already set.
    if (alive) {
        notify();
    }
    co_return true;
}

// Runs one SRP exchange: the client's public value goes out, salt and server value come back, then
// the proof m1 is traded for m2 and a token. An empty result means the start request was answered
// with not found; other failures are thrown.
QCoro::Task<std::optional<QString>> SessionManager::stepUp(QString action, QString password,
                                                           std::optional<QString> totpCode)
{
    // Every step goes on with this manager's SRP state, which dies with it.
    const auto alive = m_tasks.guard();
    const auto stored = co_await m_auth.getUserEmail();
    if (!alive) {
        throw ApiException::cancelled();
    }
    if (!stored || stored->isEmpty()) {
        throw sessionError(QStringLiteral("UNAUTHORIZED"), QStringLiteral("No account email on this device"),
                           std::nullopt);
    }
    // startLogin and clientProof must get the same spelling of the address, since both feed one
    // exchange.
    const QString email = normalizeEmail(*stored);
    m_srp.reset();
    const QString a = m_srp.startLogin(email, password);
    StepUpStartResponse start;
    try {
        const StepUpStartRequest startRequest{a, action};
        start = co_await m_api.stepUpStart(startRequest);
    } catch (const ApiException& e) {
        // Treated as a result, not a failure: afterSignIn passes the empty token on to its
        // request. Not found from the verify request is still thrown.
        if (e.isNotFound()) {
            co_return std::nullopt;
        }
        throw;
    }
    if (!alive) {
        throw ApiException::cancelled();
    }
    std::optional<QString> code;
    if (totpCode) {
        code = totpCode->trimmed();
    }
    // A code of blanks trims to empty and counts as missing. Thrown before the proof is computed,
    // so the caller can ask for a code and start over.
    if (start.twoFaRequired && (!code || code->isEmpty())) {
        throw StepUpTwoFaRequired();
    }
    // The salt is known only from the reply, after startLogin has run.
    m_srp.updateSalt(start.salt);
    PasswordKeys keys(m_crypto, password);
    const QString m1 =
        co_await clientProof(email, start.kdfParams, start.kdfVersion, keys, start.salt, start.b);
    // A code the service did not ask for is left out.
    StepUpVerifyRequest verify{start.stepUpSessionId, m1, start.twoFaRequired ? code : std::nullopt};
    const StepUpVerifyResponse reply = co_await m_api.stepUpVerify(verify);
    if (!alive) {
        throw ApiException::cancelled();
    }
    // In SRP, m2 shows that the server holds the account's verifier; the token is not handed out
    // before that is confirmed.
    if (!m_srp.verifyServerProof(reply.m2)) {
        throw sessionError(QStringLiteral("STEP_UP_FAILED"),
                           QStringLiteral("Server proof verification failed"), std::nullopt);
    }
    co_return reply.stepUpToken;
}

// A failed query reads as not enabled, so afterSignIn then leaves the keys as they are.
QCoro::Task<bool> SessionManager::isKdfV2Enabled()
{
    try {
        co_return (co_await m_api.kdfPolicy()).v2Enabled;
    } catch (const std::exception&) {
        co_return false;
    }
}

// With the account on version 2 and an older local key, it adopts the service's key; with an older
// account, it upgrades both sides if the policy allows. Exceptions end as false, as this follows a
// sign-in that has already succeeded. The password is held by value because the caller's string
// may be gone before the work ends.
QCoro::Task<bool> SessionManager::afterSignIn(QString password)
{
    const auto alive = m_tasks.guard();
    if (!m_hasRemoteSession) {
        co_return false;
    }
    try {
        if (m_kdfVersion == 2) {
            const bool localV2 = co_await localKeyIsVersion2();
            if (localV2 || !alive) {
                co_return false;
            }
            const QString remote = co_await getRemoteEncryptedDataKey();
            if (!alive) {
                co_return false;
            }
            co_return co_await m_auth.adoptEncryptedDataKey(remote, password);
        }
        const bool v2Enabled = co_await isKdfV2Enabled();
        if (!v2Enabled || !alive) {
            co_return false;
        }
        KdfV2Credentials credentials = co_await m_auth.prepareKdfV2Credentials(password);
        // Wipes srpX on every way out, the early returns and exceptions included.
        WipeOnExit wipe(credentials.srpX);
        if (!alive) {
            co_return false;
        }
        // Computed before stepUp, which resets m_srp for an exchange of its own.
        const QString verifier = m_srp.verifierFromX(credentials.srpX);
        const auto token = co_await stepUp(QStringLiteral("kdf_upgrade"), password);
        if (!alive) {
            co_return false;
        }
        KdfUpgradeRequest request;
        request.salt = credentials.salt;
        request.verifier = verifier;
        request.encryptedDataKey = credentials.encryptedDataKey;
        // The service changes first: if it refuses, the exception skips the local save and the old
        // key stays in use. m_kdfVersion follows last, once the new key is stored.
        co_await m_api.kdfUpgrade(request, token);
        if (!alive) {
            co_return false;
        }
        co_await m_auth.saveEncryptedDataKeyBase64(credentials.encryptedDataKey);
        if (alive) {
            m_kdfVersion = 2;
        }
        co_return true;
    } catch (const std::exception& error) {
        // Logs the exception's type and not its text.
        qCInfo(lcSession) << "SessionManager: key-derivation work after sign-in ended:"
                          << typeid(error).name();
        co_return false;
    }
}

// Asks in three stages: name lookup, then the service itself if the name did not resolve, then an
// account refresh if a session is held. Lookup errors that are not socket failures go to the
// caller.
QCoro::Task<ConnectivityStatus> SessionManager::checkConnectivity()
{
    const auto alive = m_tasks.guard();
    bool resolved = false;
    try {
        const QStringList addresses = co_await m_hostLookup.lookup(m_connectivityHost);
        resolved = !addresses.isEmpty() && !addresses.first().isEmpty();
    } catch (const HostLookupError& error) {
        if (!error.isSocketFailure()) {
            throw;
        }
    }
    // A network without public name resolution (a closed LAN, a service on this machine) can
    // still reach the account service: the service itself has the last word before "offline".
    if (!resolved && (!alive || !co_await accountServiceAnswers())) {
        co_return ConnectivityStatus::apiUnreachable;
    }
    if (!alive || !m_hasRemoteSession) {
        co_return ConnectivityStatus::connected;
    }
    try {
        co_await refreshAccountDetails();
    } catch (const ApiException& error) {
        // A refusal such as 401 still proves that the service answered, so it counts as connected.
        co_return isNetworkClass(error) ? ConnectivityStatus::apiUnreachable : ConnectivityStatus::connected;
    } catch (const std::exception&) {
    }
    co_return ConnectivityStatus::connected;
}

QCoro::Task<bool> SessionManager::accountServiceAnswers()
{
    // The key-derivation policy is public and small: any answer but a network-class failure
    // means the service is there.
    try {
        // The content of the policy does not matter here, only that a reply came.
        co_await m_api.kdfPolicy();
    } catch (const ApiException& error) {
        co_return !isNetworkClass(error);
    }
    co_return true;
}

} // namespace quorvan
