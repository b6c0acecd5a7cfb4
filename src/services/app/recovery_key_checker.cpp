/*
 * Tests a typed recovery key by trying to unwrap a stored copy of the data key with it. check()
 * goes from the format test to the server's copy and then to the copy in the settings store, and
 * the first source that gives a yes or no settles the answer. The helpers return an empty optional
 * when there is nothing they can test against, which passes control on. Only when no source
 * answers is the remembered failure turned into a reason.
 */
#include "services/app/recovery_key_checker.h"

#include "account_api/services/api_exception.h"
#include "account_api/services/auth_api_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/auth_service.h"
#include "services/app/session_state_service.h" // auth_service.h holds a QPointer to it
#include "store/repositories/settings_store.h"

#include <QLoggingCategory>

namespace quorvan {

Q_LOGGING_CATEGORY(lcRecoveryCheck, "quorvan.recovery.check")

RecoveryKeyChecker::RecoveryKeyChecker(SettingsStore& settings, AuthApiService& api,
                                       SessionQuery hasRemoteSession, RecoveryKeyService& recoveryKeys)
    : m_settings(settings), m_api(api), m_hasRemoteSession(std::move(hasRemoteSession)),
      m_recoveryKeys(recoveryKeys)
{
}

QCoro::Task<RecoveryCheckResult> RecoveryKeyChecker::check(QString typedKey)
{
    if (!RecoveryKeyService::isValidRecoveryKey(typedKey)) {
        co_return RecoveryCheckResult::unavailable(RecoveryCheckFailure::invalidFormat);
    }
    std::optional<QString> serverCopy;
    std::optional<QString> serverCreatedAt;
    std::optional<ApiException> failure;
    if (m_hasRemoteSession && m_hasRemoteSession()) {
        try {
            const EncryptedRecoveryKeyResponse reply = co_await m_api.getUserEncryptedRecoveryKey();
            if (!reply.encryptedRecoveryKey.isEmpty()) {
                serverCopy = reply.encryptedRecoveryKey;
                // A timestamp that fails this test is left out, and the result then carries no
                // date.
                if (AuthService::isRealRecoveryTimestamp(reply.recoveryKeyCreatedAt)) {
                    serverCreatedAt = reply.recoveryKeyCreatedAt;
                }
            }
        } catch (const ApiException& error) {
            // The failure is only remembered, because the local copy may still give an answer.
            failure = error;
        } catch (const std::exception& error) {
            qCWarning(lcRecoveryCheck) << "RecoveryKeyChecker: unexpected server error: " << error.what();
            failure = ApiException::networkError();
        }
    }
    if (serverCopy) {
        const auto server = co_await tryCombined(*serverCopy, typedKey);
        // An empty optional equals neither true nor false, so a server copy that cannot be split
        // falls through to the local check.
        if (server == true) {
            co_return RecoveryCheckResult::correct(RecoveryCheckSource::server);
        }
        if (server == false) {
            co_return RecoveryCheckResult::incorrect(RecoveryCheckSource::server, serverCreatedAt);
        }
    }
    const auto local = co_await checkLocal(typedKey);
    if (local) {
        co_return *local ? RecoveryCheckResult::correct(RecoveryCheckSource::local)
                         : RecoveryCheckResult::incorrect(RecoveryCheckSource::local);
    }
    if (failure) {
        if (failure->isUnauthorized()) {
            co_return RecoveryCheckResult::unavailable(RecoveryCheckFailure::unauthenticated);
        }
        co_return RecoveryCheckResult::unavailable(failure->isNotFound()
                                                       ? RecoveryCheckFailure::noKitConfigured
                                                       : RecoveryCheckFailure::unavailableOffline);
    }
    // Reached when the server's copy could not be split and this device had nothing to test
    // against either.
    if (serverCopy) {
        co_return RecoveryCheckResult::unavailable(RecoveryCheckFailure::corruptBlob);
    }
    const bool signedIn = m_hasRemoteSession && m_hasRemoteSession();
    co_return RecoveryCheckResult::unavailable(signedIn ? RecoveryCheckFailure::noKitConfigured
                                                        : RecoveryCheckFailure::unavailableOffline);
}

// Empty means that this device holds no copy, or one without a salt that cannot be split. Once a
// salt is stored, the answer is true or false.
QCoro::Task<std::optional<bool>> RecoveryKeyChecker::checkLocal(QString key)
{
    SettingsStore& settings = m_settings;
    co_await settings.ready();
    const auto copy = settings.find(setting::encryptedDataKeyRecovery);
    if (!copy || copy->isEmpty()) {
        co_return std::nullopt;
    }
    const auto salt = settings.find(setting::recoveryKeySalt);
    if (!salt || salt->isEmpty()) {
        co_return co_await tryCombined(*copy, key);
    }
    if (co_await m_recoveryKeys.decryptDataKeyWithRecoveryKey(*copy, *salt, key)) {
        co_return true;
    }
    // A copy kept in combined form may sit beside a stale salt.
    const auto combined = co_await tryCombined(*copy, key);
    // The copy has already failed with the stored salt, so if it is not in combined form either,
    // the key counts as wrong.
    co_return combined.value_or(false);
}

// Empty when the text cannot be split into salt and wrapped key; otherwise whether the typed key
// opened it. The unwrapped data key is not kept.
QCoro::Task<std::optional<bool>> RecoveryKeyChecker::tryCombined(QString combined, QString key)
{
    const auto split = RecoveryWrappedKey::fromCombinedForm(combined);
    if (!split) {
        co_return std::nullopt;
    }
    co_return static_cast<bool>(
        co_await m_recoveryKeys.decryptDataKeyWithRecoveryKey(split->encryptedDataKey, split->salt, key));
}

} // namespace quorvan
