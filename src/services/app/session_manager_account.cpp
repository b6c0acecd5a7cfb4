/*
 * Carries the account side of a session: deriving SRP credentials, registering, changing the
 * password, fetching key copies, recovering the account key pair, switching the second factor,
 * deleting the account and signing out. Each password change goes through credentialsFor to the
 * service and is stored locally by commitPasswordChange only after it is known to have been
 * accepted; settlePasswordChange decides the cases where no readable reply came. Session tokens
 * are replaced in adoptReplacementSession and dropped in endRemoteSessionLocally, and both first
 * cancel the session lane so that a renewal still in flight cannot store an outdated token.
 * Coroutines that touch members after a suspension take a guard first and test it on resuming,
 * because the object may be gone by then.
 */
#include "account_api/services/api_client.h"
#include "account_api/services/auth_api_service.h"
#include "account_api/services/token_storage.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/srp_client_service.h"
#include "foundation/crypto/wrapped_data_key.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/account_recovery.h"
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/app/session_manager.h"
#include "services/app/session_manager_internal.h"
#include "services/app/session_state_service.h" // auth_service.h holds a QPointer to it

#include <QCoro/QCoroFuture>
#include <QPointer>

namespace quorvan {

// The version of the wrapped key picks the scheme. A version 2 key gives kdfVersion 2, its own
// salt and a verifier made from the derived x; anything else gives a salt and verifier generated
// by m_srp, with kdfVersion and kdfParams left unset.
QCoro::Task<SrpCredentials> SessionManager::credentialsFor(QString email, QString password,
                                                           QString wrappedDataKey)
{
    const QString identity = normalizeEmail(email);
    std::shared_ptr<WrappedDataKey> wrapped;
    try {
        wrapped = WrappedDataKey::parse(wrappedDataKey);
    } catch (const CryptoFormatError&) {
        // Text that does not parse as a wrapped key is no error here: it takes the same path as a
        // key that is not version 2.
        wrapped.reset();
    }
    if (wrapped && wrapped->version() == 2) {
        // The verifier follows the wrapped key: one salt serves Argon2id and SRP.
        const auto alive = m_tasks.guard();
        KdfV2Keys keys = co_await m_crypto.deriveV2Keys(password, identity, wrapped->salt());
        // Only x is needed for the verifier, so the key-encryption key derived alongside it is
        // destroyed at once.
        if (keys.kek && !keys.kek->isDestroyed()) {
            keys.kek->destroy();
        }
        // Set up before the liveness check, so that x is wiped even when the check ends the
        // coroutine.
        WipeOnExit wipe(keys.x);
        alive.check();
        co_return SrpCredentials{KdfParams::v2Default(), 2, base64::encode(wrapped->salt()),
                                 m_srp.verifierFromX(keys.x)};
    }
    const SrpRegistrationCredentials v1 = m_srp.generateRegistrationCredentials(identity, password);
    co_return SrpCredentials{std::nullopt, std::nullopt, v1.salt, v1.verifier};
}

// Creates the account and then signs in to it. Errors up to and including the registration request
// reach the caller; once the service has replied, the user id is returned whatever happens to the
// sign-in.
QCoro::Task<QString> SessionManager::registerRemote(QString email, QString wrappedDataKey, QString password,
                                                    PpkPair ppkPair)
{
    const auto alive = m_tasks.guard();
    const SrpCredentials credentials = co_await credentialsFor(email, password, wrappedDataKey);
    RegisterRequest request;
    request.email = normalizeEmail(email);
    request.salt = credentials.salt;
    request.verifier = credentials.verifier;
    request.deviceId = co_await m_device.getDeviceId();
    alive.check();
    request.deviceName = co_await m_device.getDeviceName();
    alive.check();
    request.ppkPair = ppkPair;
    request.encryptedDataKey = wrappedDataKey;
    request.kdfVersion = credentials.kdfVersion;
    request.kdfParams = credentials.kdfParams;
    const RegisterResponse reply = co_await m_api.registerAccount(request);
    // The account already exists at this point, so a vanished session still hands back the id
    // instead of failing, and touches no member.
    if (!alive) {
        co_return reply.userId;
    }
    co_await applyVerificationDeadline(false, reply.verificationExpiresIn);
    if (!alive) {
        co_return reply.userId;
    }
    // A failed sign-in is only logged: throwing would make a completed registration look like a
    // failed one.
    try {
        co_await loginRemote(email, password);
    } catch (const std::exception& error) {
        qCInfo(lcSession) << "SessionManager: sign-in after registration failed:" << typeid(error).name();
    }
    co_return reply.userId;
}

bool SessionManager::outcomeUnknown(const std::exception& error)
{
    // A reply arrived but could not be read, so the request may well have been carried out.
    if (dynamic_cast<const ApiFormatError*>(&error)) {
        return true;
    }
    // A timeout or network error leaves the outcome open; any other API error counts as a definite
    // answer, and an exception of another type as unrelated to the service's decision.
    const auto* api = dynamic_cast<const ApiException*>(&error);
    return api && (api->isTimeout() || api->isNetworkError());
}

QCoro::Task<> SessionManager::changePasswordRemote(QString email, QString wrappedDataKey, QString password,
                                                   std::optional<QString> stepUpToken)
{
    const auto alive = m_tasks.guard();
    std::exception_ptr failure;
    bool unknown = false;
    StatusResponse reply;
    try {
        const SrpCredentials credentials = co_await credentialsFor(email, password, wrappedDataKey);
        ChangePasswordRequest request;
        request.newSalt = credentials.salt;
        request.newVerifier = credentials.verifier;
        request.encryptedDataKey = wrappedDataKey;
        request.kdfVersion = credentials.kdfVersion;
        request.kdfParams = credentials.kdfParams;
        reply = co_await m_api.changePassword(request, stepUpToken);
    } catch (const std::exception& error) {
        // The error is sorted here and thrown below: an open outcome becomes
        // PasswordChangeUnsettled, while a refusal or a failed derivation is rethrown unchanged.
        unknown = outcomeUnknown(error);
        failure = std::current_exception();
    }
    if (unknown) {
        qCWarning(lcSession) << "SessionManager: password change not confirmed by the service";
        throw PasswordChangeUnsettled(wrappedDataKey);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    alive.check();
    co_await commitPasswordChange(wrappedDataKey, reply.sessionToken);
}

// Shared last step of a direct and a settled change, to be called only once the service is known
// to hold the new password. The wrapped key is stored first, since the other values merely
// describe a change that this key makes real on the device.
QCoro::Task<> SessionManager::commitPasswordChange(QString wrappedDataKey,
                                                   std::optional<QString> sessionToken)
{
    const auto alive = m_tasks.guard();
    co_await m_auth.saveEncryptedDataKeyBase64(wrappedDataKey);
    alive.check();
    co_await adoptReplacementSession(sessionToken);
    alive.check();
    const QString changedAt = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    // Both fields get the same string, so a change made on this device leaves no difference
    // between the local and the account's time.
    m_localPasswordChangedAt = changedAt;
    m_passwordChangedAt = changedAt;
    co_await m_auth.savePasswordChangedAt(changedAt);
    alive.check();
    co_await m_tokens.savePasswordUpdateNeeded(false);
    if (alive) {
        // The member follows the stored flag, so listeners see the demand lifted only after the
        // stored one is.
        m_passwordUpdateNeeded = false;
        notify();
    }
}

// Also returns false, before anything is sent, when no e-mail is stored. Errors of the request
// itself, PasswordChangeUnsettled included, pass through to the caller.
QCoro::Task<bool> SessionManager::changeMasterPassword(QString currentPassword, QString newPassword,
                                                       bool kdfV2, std::optional<QString> stepUpToken)
{
    const auto alive = m_tasks.guard();
    const auto email = co_await m_auth.getUserEmail();
    if (!email || email->isEmpty()) {
        co_return false;
    }
    alive.check();
    const auto rewrapped = co_await m_auth.rewrapForNewPassword(currentPassword, newPassword, kdfV2);
    if (!rewrapped) {
        co_return false;
    }
    alive.check();
    co_await changePasswordRemote(*email, *rewrapped, newPassword, stepUpToken);
    co_return true;
}

// Compares the service's wrapped key with the pending one. If K1 was in use and K2 is pending, a
// remote K1 means the change was not taken and gives false, while K2 is committed and gives true.
// When the session itself is refused, a sign-in with the new password answers the question
// instead.
QCoro::Task<bool> SessionManager::settlePasswordChange(QString newPassword, QString pendingWrappedKey)
{
    const auto alive = m_tasks.guard();
    std::optional<ApiException> refused;
    try {
        const QString remote = co_await getRemoteEncryptedDataKey();
        if (remote != pendingWrappedKey) {
            co_return false;
        }
        alive.check();
        // No replacement token is known here, and the session that just fetched the key still
        // works, so it is kept.
        co_await commitPasswordChange(pendingWrappedKey, std::nullopt);
        co_return true;
    } catch (const ApiException& error) {
        if (outcomeUnknown(error)) {
            throw PasswordChangeUnsettled(pendingWrappedKey);
        }
        // Copied out of the handler because the sign-in below has to be awaited, and C++ forbids
        // co_await inside a catch block.
        refused = error;
    } catch (const ApiFormatError&) {
        throw PasswordChangeUnsettled(pendingWrappedKey);
    }
    // A taken change ends every session, this one included: a sign-in with the new password
    // tells which password the service holds.
    if (!refused->isPasswordChanged() && !refused->isSessionRevoked() && !refused->isUnauthorized()) {
        // Any other refusal tells nothing about which password the service holds, so it goes to
        // the caller.
        throw *refused;
    }
    alive.check();
    const auto email = co_await m_auth.getUserEmail();
    if (!email || email->isEmpty()) {
        // Without an e-mail no sign-in can be tried, so the original refusal is reported.
        throw *refused;
    }
    alive.check();
    LoginResponse reply;
    try {
        reply = co_await loginRemote(*email, newPassword);
    } catch (const ApiException& error) {
        if (outcomeUnknown(error)) {
            throw PasswordChangeUnsettled(pendingWrappedKey);
        }
        // Only this pair of status and code is read as the new password being rejected, which
        // means the old one still stands; other errors leave the question open and are rethrown.
        if (error.statusCode() == 401 && error.code() == QLatin1String("UNAUTHORIZED")) {
            co_return false;
        }
        throw;
    }
    alive.check();
    // The sign-in has dealt with the session already, so no token is passed on.
    co_await commitPasswordChange(pendingWrappedKey, std::nullopt);
    co_return true;
}

// Switches to the token the service issued in place of the current one. A missing or empty token
// leaves the current session as it is.
QCoro::Task<> SessionManager::adoptReplacementSession(std::optional<QString> token)
{
    const auto alive = m_tasks.guard();
    if (!token || token->isEmpty()) {
        co_return;
    }
    // Must come before the save: a renewal of the old session that is answered later would
    // otherwise overwrite the new token.
    m_tasks.cancel(kSessionLane);
    co_await m_tokens.saveSession(*token, m_userId.value_or(QString()));
    if (alive) {
        // Requests use the new token only after it has been stored.
        m_client.sessionToken = *token;
        m_hasRemoteSession = true;
    }
}

QCoro::Task<> SessionManager::clearPasswordUpdateNeeded()
{
    const auto alive = m_tasks.guard();
    m_passwordUpdateNeeded = false;
    co_await m_tokens.savePasswordUpdateNeeded(false);
    if (alive) {
        notify();
    }
}

QCoro::Task<QString> SessionManager::getRemoteEncryptedDataKey()
{
    co_return (co_await m_api.getUserEncryptedDataKey()).encryptedDataKey;
}

// Every failure becomes an empty result, so callers cannot tell an absent recovery key from an
// unreachable service.
QCoro::Task<std::optional<EncryptedRecoveryKeyResponse>> SessionManager::getRemoteEncryptedRecoveryKey()
{
    try {
        co_return co_await m_api.getUserEncryptedRecoveryKey();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<EncryptedRecoveryKeyResponse>> SessionManager::getRecoveryKeyAfterSignIn()
{
    // Until the e-mail is verified, no request is sent at all.
    if (!m_emailVerified) {
        co_return std::nullopt;
    }
    co_return co_await getRemoteEncryptedRecoveryKey();
}

QCoro::Task<> SessionManager::updateRecoveryKey(QString encryptedRecoveryKey, QString createdAt,
                                                std::optional<QString> stepUpToken)
{
    const UpdateRecoveryKeyRequest request{encryptedRecoveryKey, createdAt};
    co_await m_api.updateRecoveryKey(request, stepUpToken);
}

QCoro::Task<FetchedPpk> SessionManager::fetchUserPPK()
{
    const UserPPKResponse reply = co_await m_api.getUserPPK();
    if (reply.publicKey.isEmpty() || reply.privateKey.isEmpty()) {
        throw AccountKeyPairError(QStringLiteral("Server returned empty PPK fields"));
    }
    co_return FetchedPpk{reply.privateKey, reply.publicKey};
}

// Fetches the key pair and opens the private key with the vault key just to compare its public
// half with the one the service sent. What gets stored is the private key still sealed, not the
// opened PEM. A mismatch throws before anything is saved.
QCoro::Task<> SessionManager::recoverPPK()
{
    if (!m_hasRemoteSession) {
        throw AccountKeyPairError(QStringLiteral("Cannot recover PPK: no remote session"));
    }
    // The sealed key can only be opened with the vault key, so a locked vault is turned away
    // before any request.
    const SecretKeyPtr dataKey = m_auth.dataKey();
    if (!dataKey || dataKey->isDestroyed()) {
        throw AccountKeyPairError(QStringLiteral("Cannot decrypt PPK: vault is locked"));
    }
    const auto alive = m_tasks.guard();
    const FetchedPpk pair = co_await fetchUserPPK();
    alive.check();
    QByteArray pemBytes = co_await m_crypto.decrypt(base64::decode(pair.privateKeyPem), *dataKey);
    WipeOnExit wipePem(pemBytes);
    alive.check();
    QString pem = QString::fromUtf8(pemBytes);
    QString derived;
    try {
        derived = m_rsa.publicKeyFromPrivateKeyPem(pem);
    } catch (const std::exception&) {
        derived.clear();
    }
    // The string is a second copy of the private key, which the wipe of pemBytes does not reach.
    pem.fill(QChar(u'\0'));
    if (!derived.isEmpty() && !m_rsa.samePublicKey(derived, pair.publicKey)) {
        throw AccountKeyPairError(QStringLiteral("Account public key does not match its private key"));
    }
    // If the work stops between the two saves, only the public key is stored; ensurePPKRecovered
    // sees the missing half and runs the recovery again.
    co_await m_auth.savePpkPublicKey(pair.publicKey);
    alive.check();
    co_await m_auth.savePpkPrivateKey(pair.privateKeyPem);
}

QCoro::Task<> SessionManager::ensurePPKRecovered()
{
    // A follow-up of a sign-in: the session (and the services it borrows) may be gone when a
    // read comes back.
    const auto alive = m_tasks.guard();
    try {
        const auto publicKey = co_await m_auth.getPpkPublicKey();
        if (!alive) {
            co_return;
        }
        const auto privateKey = co_await m_auth.getPpkPrivateKey();
        // Recovery runs when either half is missing, not just when both are.
        if (!alive || (publicKey && privateKey)) {
            co_return;
        }
        co_await recoverPPK();
    } catch (const std::exception& error) {
        // Nobody waits for this result, so a failure is logged and the next call can try again.
        qCInfo(lcSession) << "SessionManager: account key pair not recovered:" << typeid(error).name();
    }
}

std::unique_ptr<AccountRecovery> SessionManager::newAccountRecovery() const
{
    return std::make_unique<AccountRecovery>(
        AccountRecovery::Collaborators{m_api, m_auth, m_device, m_crypto, m_rsa, m_auth.recoveryKeys()});
}

QCoro::Task<TwoFaSetupResponse> SessionManager::setupTwoFa(std::optional<QString> stepUpToken)
{
    co_return co_await m_api.setup2FA(std::move(stepUpToken));
}

QCoro::Task<StatusResponse> SessionManager::confirmTwoFaSetup(QString code)
{
    const auto alive = m_tasks.guard();
    const StatusResponse reply = co_await m_api.verify2FA(TwoFaVerifyRequest{code, std::nullopt});
    // A reply other than "ok", such as for a wrong code, changes nothing here and goes back to the
    // caller as it came.
    if (reply.isOk() && alive) {
        co_await adoptReplacementSession(reply.sessionToken);
    }
    co_return reply;
}

QCoro::Task<> SessionManager::disableTwoFa(std::optional<QString> stepUpToken)
{
    const auto alive = m_tasks.guard();
    const StatusResponse reply = co_await m_api.disable2FA(std::move(stepUpToken));
    if (!alive) {
        co_return;
    }
    // The reply's token, when there is one, takes over from the current session.
    co_await adoptReplacementSession(reply.sessionToken);
}

// First of two steps: this asks for the deletion, and verifyDeleteAccount confirms it with a code.
QCoro::Task<> SessionManager::initiateDeleteAccount(std::optional<QString> stepUpToken)
{
    co_await m_api.deleteUser(stepUpToken);
}

QCoro::Task<bool> SessionManager::verifyDeleteAccount(QString code)
{
    const DeleteAccountVerifyRequest request{code};
    // Reports the service's answer only; local session state is left for the caller to clear.
    co_return (co_await m_api.verifyDeleteUser(request)).status == QLatin1String("ok");
}

// Drops the stored token and then the client's. The state fields and the change signal are left to
// logoutRemote and clear.
QCoro::Task<> SessionManager::endRemoteSessionLocally()
{
    const auto alive = m_tasks.guard();
    // Cancelled before the token is cleared, so that a late renewal cannot store a session again
    // after the sign-out.
    m_tasks.cancel(kSessionLane);
    co_await m_tokens.clearSession();
    if (alive) {
        m_client.clearSessionToken();
    }
}

QCoro::Task<> SessionManager::logoutRemote()
{
    const auto alive = m_tasks.guard();
    try {
        // The service's answer does not matter: signing out must also work offline, so any failure
        // is ignored and the local session ends regardless.
        co_await m_api.logout();
    } catch (const std::exception&) {
    }
    if (!alive) {
        co_return;
    }
    co_await endRemoteSessionLocally();
    if (!alive) {
        co_return;
    }
    m_hasRemoteSession = false;
    m_pendingUnlockTwoFaToken.reset();
    m_userId.reset();
    m_verificationDeadline.reset();
    m_passwordChangedAt.reset();
    notify();
}

// Forgets the session without asking the service. Unlike logoutRemote, it also drops the local
// password-change time and the demand for a password update, both in memory and in storage.
QCoro::Task<> SessionManager::clear()
{
    const auto alive = m_tasks.guard();
    co_await endRemoteSessionLocally();
    if (!alive) {
        co_return;
    }
    m_hasRemoteSession = false;
    m_pendingUnlockTwoFaToken.reset();
    m_userId.reset();
    m_passwordChangedAt.reset();
    m_localPasswordChangedAt.reset();
    m_passwordUpdateNeeded = false;
    co_await m_tokens.savePasswordUpdateNeeded(false);
    if (alive) {
        notify();
    }
}

} // namespace quorvan
