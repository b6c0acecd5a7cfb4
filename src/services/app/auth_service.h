#pragma once

#include "database/models/setting_keys.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/session_state_service.h"
#include "services/app/unlock_throttle.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorvan {

class CryptoService;
class PasswordKeys;
class SessionStateService;
class SettingsStore;
class WrappedDataKey;

// The vault is locked, locking, or nobody is signed in: the data key cannot be lent.
class VaultLockedException : public QuorvanError {
  public:
    VaultLockedException() : QuorvanError(QStringLiteral("VaultLockedException: the vault is locked")) {}
};

// The stored vault key could not be tried at all (damaged text, missing account e-mail).
// Unlike a wrong password this is not counted by the unlock throttle.
class VaultKeyUnusableException : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// A precondition of an account-key operation does not hold (for example a version 2
// operation without the account e-mail).
class AuthStateError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

struct PasswordWrapResult {
    std::optional<QByteArray> srpX; // only for version 2
    std::shared_ptr<WrappedDataKey> wrapped;
};

struct KdfV2Credentials {
    QString encryptedDataKey;
    QString salt; // Base64 of the 32-byte salt
    QByteArray srpX;
};

// The one holder of the vault's data key and of the vault state (signed in, locked). It lends
// the key to longer work and counts the loans, runs the before-lock hooks, destroys the key
// after the last loan once locked, and keeps the account key material in the settings.
class AuthService : public QObject {
    Q_OBJECT
  public:
    using BeforeLockHook = std::function<QCoro::Task<>()>;
    using HookId = quint64;

    AuthService(SettingsStore* settings, CryptoService* crypto, QObject* parent = nullptr);
    ~AuthService() override;

    bool isAuthenticated() const { return m_isAuthenticated; }
    bool isLocked() const { return m_isLocked; }
    // The key held right now, for single user actions; null when there is none.
    SecretKeyPtr dataKey() const { return m_dataKey; }
    int loanCount() const { return m_loanCount; }

    void setSessionState(SessionStateService* state) { m_sessionState = state; }
    SessionStateService* sessionState() const { return m_sessionState; }
    UnlockThrottle& throttle() { return m_throttle; }
    // Wraps and unwraps the data key with a recovery key, over this service's crypto worker.
    RecoveryKeyService& recoveryKeys() { return m_recoveryKeys; }

    // Runs action with the held key and counts the loan while it runs; throws
    // VaultLockedException (without running it) when the key cannot be lent.
    template <typename Fn> auto withDataKey(Fn action) -> decltype(action(SecretKeyPtr{}))
    {
        if (!m_isAuthenticated || m_isLocked || !m_dataKey) {
            throw VaultLockedException();
        }
        SecretKeyPtr key = m_dataKey;
        LoanGuard loan(this);
        co_return co_await action(key);
    }

    HookId addBeforeKeyDropHook(BeforeLockHook hook);
    void removeBeforeKeyDropHook(HookId id);

    void lock();
    QCoro::Task<bool> login(QString password);
    // The same with the derivations of a sign-in that may already have run them.
    QCoro::Task<bool> login(PasswordKeys& keys);
    QCoro::Task<bool> unlockWithPassword(QString password);
    QCoro::Task<bool> verifyPassword(QString password);
    // The same with the derivations a step that follows reuses.
    QCoro::Task<bool> verifyPassword(PasswordKeys& keys);
    // Whether the wrapped data key stored on this device opens with the password, without
    // counting a failure or opening the vault (the opened key is wiped at once); false when
    // none is stored.
    QCoro::Task<bool> storedDataKeyOpensWith(PasswordKeys& keys);
    QCoro::Task<> logout();
    QCoro::Task<> checkUnlockThrottle();
    QCoro::Task<std::chrono::microseconds> unlockRetryAfter();
    // Counts one wrong password; throws UnlockThrottledException when a back-off now applies.
    QCoro::Task<> recordWrongPassword();

    // Account key material.
    QCoro::Task<bool> registerVault(QString email, QString password, bool kdfV2 = false);
    QCoro::Task<PasswordWrapResult> wrapDataKeyForPassword(QByteArray keyBytes, QString password,
                                                           QString email, bool kdfV2);
    QCoro::Task<std::shared_ptr<WrappedDataKey>> wrapWithV2Kek(QByteArray keyBytes, SecretKeyPtr kek,
                                                               QByteArray salt);
    QCoro::Task<bool> changePassword(QString currentPassword, QString newPassword, bool kdfV2);
    // The held data key wrapped for the new password, after the current password opened the
    // stored wrapped key; nothing is stored. None when locked, when no wrapped key is stored or
    // when the current password does not open it.
    QCoro::Task<std::optional<QString>> rewrapForNewPassword(QString currentPassword, QString newPassword,
                                                             bool kdfV2);
    QCoro::Task<KdfV2Credentials> prepareKdfV2Credentials(QString password);
    QCoro::Task<bool> adoptEncryptedDataKey(QString wrappedText, QString password);
    QCoro::Task<std::optional<int>> localDataKeyVersion();
    // Opens a wrapped key with a password; returns the 32 key bytes (the caller wipes them).
    QCoro::Task<QByteArray> unwrapDataKey(std::shared_ptr<WrappedDataKey> wrapped, QString password);
    QCoro::Task<QByteArray> unwrapDataKey(std::shared_ptr<WrappedDataKey> wrapped, PasswordKeys& keys);

    // Recovery copy.
    QCoro::Task<std::optional<QVariantMap>> setupRecoveryKey(QString recoveryKey);
    QCoro::Task<> removeRecoveryKey();
    QCoro::Task<bool> hasRecoveryKey();
    QCoro::Task<bool> hasSavedRecoveryKit();
    QCoro::Task<std::optional<QDateTime>> getRecoveryKeyCreatedAt();
    QCoro::Task<> saveEncryptedRecoveryKey(QString text);
    QCoro::Task<> saveRecoveryKeyCreatedAt(QString text);
    QCoro::Task<bool> saveRemoteRecoveryKitIfValid(std::optional<QString> createdAt,
                                                   std::optional<QString> encryptedRecoveryKey);
    QCoro::Task<> reconcileRecoveryKitFromServer(std::optional<QString> createdAt, bool hasKit);
    static bool isRealRecoveryTimestamp(const std::optional<QString>& text);

    // Simple accessors.
    QCoro::Task<std::optional<QString>> getUserEmail();
    QCoro::Task<> saveUserEmail(QString email);
    QCoro::Task<std::optional<QString>> getRemoteUserId();
    QCoro::Task<> saveRemoteUserId(QString userId);
    QCoro::Task<std::optional<QString>> getPasswordChangedAt();
    QCoro::Task<> savePasswordChangedAt(QString text);
    QCoro::Task<std::optional<QString>> getEncryptedDataKeyBase64();
    QCoro::Task<> saveEncryptedDataKeyBase64(QString text);
    QCoro::Task<std::optional<QString>> getPpkPublicKey();
    QCoro::Task<> savePpkPublicKey(QString pem);
    QCoro::Task<std::optional<QString>> getPpkPrivateKey();
    QCoro::Task<> savePpkPrivateKey(QString text);
    QCoro::Task<bool> isFirstLaunch();
    QCoro::Task<> completeOnboarding();
    QCoro::Task<bool> hasCompletedOnboarding();
    QCoro::Task<> markSignedInToExistingAccount();
    QCoro::Task<bool> isSignedInToExistingAccount();
    QCoro::Task<> markSetupPending();
    QCoro::Task<bool> isSetupPending();
    QCoro::Task<> clearSetupPending();
    QCoro::Task<> saveConsent(bool termsAccepted);

    QCoro::Task<> clearCredentials();
    QCoro::Task<> clearAllAuthData();

    // Test hook: the delay before login and registration (500 ms in the application).
    void setEntryDelayMs(int ms) { m_entryDelayMs = ms; }

  Q_SIGNALS:
    void changed();
    void loansIdle();
    // The vault was locked; work that uses its contents stops.
    void locked();

  private:
    struct LoanGuard {
        explicit LoanGuard(AuthService* service);
        ~LoanGuard();
        QPointer<AuthService> service;
    };
    friend struct LoanGuard;

    QCoro::Task<> dropKeyAfterLock();
    QCoro::Task<> waitForLoansIdle();
    QCoro::Task<> destroyWhenIdle(SecretKeyPtr key);
    void destroyKey(const SecretKeyPtr& key);
    QCoro::Task<SecretKeyPtr> decryptDataKey(QString password);
    QCoro::Task<SecretKeyPtr> decryptDataKey(PasswordKeys& keys);
    QCoro::Task<std::shared_ptr<WrappedDataKey>> wrapDataKey(QByteArray keyBytes, QString password,
                                                             QString email, bool kdfV2);
    QCoro::Task<bool> flag(const SettingKey<bool>& key);
    QCoro::Task<> saveFlag(const SettingKey<bool>& key, bool value);
    QCoro::Task<std::optional<QString>> get(const SettingKey<QString>& key);
    QCoro::Task<> save(const SettingKey<QString>& key, QString value);
    QCoro::Task<> remove(AnySettingKey key);
    QCoro::Task<> loadSessionState();
    QCoro::Task<> clearSessionState();

    SettingsStore* m_settings;
    CryptoService* m_crypto;
    RecoveryKeyService m_recoveryKeys;
    QPointer<SessionStateService> m_sessionState;
    UnlockThrottle m_throttle;
    bool m_isAuthenticated = false;
    SecretKeyPtr m_dataKey;
    bool m_isLocked = false;
    std::vector<std::pair<HookId, BeforeLockHook>> m_hooks;
    HookId m_nextHookId = 1;
    int m_loanCount = 0;
    int m_entryDelayMs = 500;
    TaskScope m_tasks{QStringLiteral("AuthService")};
};

} // namespace quorvan
