/*
 * Takes an account through recovery in three steps: start obtains a token, verify exchanges the
 * code for the recovery material, and complete opens the data key and wraps it again under the new
 * password. In complete, the local checks and key work come before the final service request, and
 * the two saves on this device come after it. An exception at any earlier point therefore skips
 * those saves.
 */
#include "services/app/account_recovery.h"

#include "account_api/services/auth_api_service.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/crypto/srp_client_service.h"
#include "foundation/crypto/wrapped_data_key.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/app/session_state_service.h" // auth_service.h holds a QPointer to it

#include <QLoggingCategory>

namespace quorvan {

Q_LOGGING_CATEGORY(lcRecovery, "quorvan.recovery")

namespace {

// The result serves both for comparing accounts and as the identity given to the proof, the key
// wrapping and the SRP credentials, so a change here reaches all of them.
QString normalized(const QString& email)
{
    return email.trimmed().toLower();
}

} // namespace

QCoro::Task<QString> AccountRecovery::start(QString email)
{
    RecoveryStartRequest request;
    request.email = normalized(email);
    request.deviceId = co_await m.device.getDeviceId();
    request.deviceName = co_await m.device.getDeviceName();
    co_return (co_await m.api.recoveryStart(request)).recoveryToken;
}

QCoro::Task<RecoveryVerifyResponse> AccountRecovery::verify(QString email, QString code,
                                                            QString recoveryToken)
{
    RecoveryVerifyRequest request;
    request.code = code.trimmed();
    request.recoveryToken = recoveryToken;
    co_return co_await m.api.recoveryVerify(normalized(email), request);
}

QCoro::Task<> AccountRecovery::complete(QString email, RecoveryVerifyResponse verified, QString recoveryKey,
                                        QString newPassword, std::optional<QString> totpCode)
{
    const QString identity = normalized(email);
    // This device's wrapped key belongs to the stored account: a different account's recovery
    // must not replace it (the vault here would no longer open).
    const auto stored = co_await m.auth.getUserEmail();
    // A device with no stored address, or an empty one, accepts recovery of any account.
    if (stored && !stored->isEmpty() && normalized(*stored) != identity) {
        throw RecoveryAccountMismatchError();
    }

    QByteArray combined = base64::decode(verified.encryptedRecoveryKey);
    // The first 16 bytes are the salt and the rest is the sealed box, so 76 bytes split into 16
    // and 60. With 16 or fewer there is no box to open.
    if (combined.size() <= 16) {
        throw InvalidRecoveryKeyError();
    }
    const QString salt = base64::encode(combined.left(16));
    const QString box = base64::encode(combined.mid(16));
    secureWipe(combined);
    SecretKeyPtr dataKey;
    try {
        dataKey = co_await m.recoveryKeys.decryptDataKeyWithRecoveryKey(
            box, salt, RecoveryKeyService::normalizeRecoveryKey(recoveryKey));
    } catch (const std::exception&) {
        // A failed decryption is turned into a null key, so that it ends in the same error as a
        // missing or destroyed key below.
        dataKey.reset();
    }
    if (!dataKey || dataKey->isDestroyed()) {
        throw InvalidRecoveryKeyError();
    }
    // Destroys the data key on every way out from here, including exceptions thrown by the awaits
    // that follow.
    struct DestroyOnExit {
        SecretKeyPtr key;
        ~DestroyOnExit()
        {
            if (key && !key->isDestroyed()) {
                key->destroy();
            }
        }
    } destroyKey{dataKey};

    std::optional<QString> proof;
    // A proof is made only if the service sent both the challenge and the encrypted private key.
    // Otherwise it stays empty and recovery goes on without it.
    if (verified.recoveryChallenge && verified.encryptedPrivateKey) {
        try {
            RecoveryProof signer(m.crypto, m.rsa);
            proof = co_await signer.sign(*verified.recoveryChallenge, dataKey, identity,
                                         *verified.encryptedPrivateKey);
        } catch (const std::exception& error) {
            // Only the exception's type is logged, not its message.
            qCWarning(lcRecovery) << "AccountRecovery: recovery proof failed:" << typeid(error).name();
            proof.reset();
        }
        if (!proof) {
            throw RecoveryProofUnavailableError();
        }
    }

    bool kdfV2 = false;
    try {
        kdfV2 = (co_await m.api.kdfPolicy()).v2Enabled;
    } catch (const std::exception&) {
        // If the policy cannot be fetched, recovery continues with version 1 instead of failing.
        kdfV2 = false;
    }
    QByteArray keyBytes = dataKey->bytes();
    WipeOnExit wipeKey(keyBytes);
    PasswordWrapResult wrap = co_await m.auth.wrapDataKeyForPassword(keyBytes, newPassword, identity, kdfV2);
    SrpClientService srp;
    RecoveryCompleteRequest request;
    request.recoveryCompletionToken = verified.recoveryCompletionToken;
    // Version 2 derives the SRP value x and the wrapping key together from one salt, so the
    // wrapped key's salt is also sent as the sign-in salt. Without an x from the wrapping step,
    // the version 1 branch makes its own salt and verifier.
    if (kdfV2 && wrap.srpX) {
        WipeOnExit wipeX(*wrap.srpX);
        request.newSalt = base64::encode(wrap.wrapped->salt());
        request.newVerifier = srp.verifierFromX(*wrap.srpX);
        request.kdfVersion = 2;
        request.kdfParams = KdfParams::v2Default();
    } else {
        const SrpRegistrationCredentials v1 = srp.generateRegistrationCredentials(identity, newPassword);
        request.newSalt = v1.salt;
        request.newVerifier = v1.verifier;
    }
    request.newEncryptedDataKey = wrap.wrapped->encode();
    request.recoveryProof = proof;
    if (verified.twoFaRequired) {
        // A missing code is sent as an empty string, which leaves the refusal to the service.
        request.totpCode = totpCode.value_or(QString()).trimmed();
    }
    // A refusal throws here, so the saves below do not run.
    co_await m.api.recoveryComplete(request);
    // Only now, with the service's consent, does this device take the new password.
    co_await m.auth.saveUserEmail(email.trimmed());
    // Stores the very string the service accepted, so both sides hold the same wrapped key.
    co_await m.auth.saveEncryptedDataKeyBase64(request.newEncryptedDataKey);
}

} // namespace quorvan
