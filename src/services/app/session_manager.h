#pragma once

#include "account_api/models/api_models.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

class AccountRecovery;
class ApiClient;
class ApiException;
class AuthApiService;
class AuthService;
class CryptoService;
class DeviceInfoService;
class HostLookup;
class PasswordKeys;
class RsaKeyService;
class SessionEndedNotifier;
class SrpClientService;
class TokenStorage;

enum class ConnectivityStatus { connected, offline, apiUnreachable };
// "ConnectivityStatus." followed by the value's name.
QString toString(ConnectivityStatus status);

// The service wants a second-factor code for this step-up and none was given.
class StepUpTwoFaRequired : public QuorvanError {
  public:
    StepUpTwoFaRequired() : QuorvanError(QStringLiteral("A second-factor code is required for this step")) {}
};

// The account key pair at the service is missing, inconsistent, or cannot be opened here.
class AccountKeyPairError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// A password change whose reply was lost or unreadable: the service may or may not have taken
// it. `pendingWrappedKey` is the new wrapped data key sent with it, not yet stored here.
class PasswordChangeUnsettled : public QuorvanError {
  public:
    explicit PasswordChangeUnsettled(QString pendingWrappedKey)
        : QuorvanError(QStringLiteral("The service did not confirm the password change")),
          m_pending(std::move(pendingWrappedKey))
    {
    }
    const QString& pendingWrappedKey() const { return m_pending; }

  private:
    QString m_pending;
};

struct SrpCredentials {
    std::optional<KdfParams> kdfParams;
    std::optional<qint64> kdfVersion;
    QString salt;
    QString verifier;
};

struct FetchedPpk {
    QString privateKeyPem; // Base64 sealed box, as the service keeps it
    QString publicKey;
};

// What the sign-in did with the service's copy of the wrapped data key.
enum class RemoteDataKeyOutcome {
    keptLocal,    // this device's own wrapped key stays; the service's copy is adopted after unlock
    storedRemote, // no local vault existed: the service's copy, opened by the password, is stored
};

// This device's session with the account service: sign-in (SRP-6a, second factor), renewal,
// account details, step-up, key-derivation upgrade, credentials, key copies at the service,
// sign-out and deletion. Change-notifying: listeners re-read the getters on changed().
// Lives on the main thread as long as the application root; its coroutines run under its task
// scope and stop at their next checkpoint once it is gone.
class SessionManager : public QObject {
    Q_OBJECT
  public:
    using Clock = std::function<QDateTime()>;

    struct Collaborators {
        TokenStorage& tokens;
        ApiClient& client;
        AuthApiService& api;
        SrpClientService& srp;
        DeviceInfoService& device;
        AuthService& auth;
        CryptoService& crypto;
        RsaKeyService& rsa;
        SessionEndedNotifier& sessionEnded;
        HostLookup& hostLookup;
    };

    // The public host whose name resolution stands for "online" unless a setting names another
    // (when it fails, the account service is asked directly).
    static constexpr const char* kDefaultConnectivityHost = "dns.google";
    static constexpr int kRefreshWindowSeconds = 600;

    explicit SessionManager(Collaborators collaborators, Clock now = {}, QObject* parent = nullptr);
    ~SessionManager() override;

    // ---- state ----
    bool hasRemoteSession() const { return m_hasRemoteSession; }
    bool emailVerified() const { return m_emailVerified; }
    std::optional<QDateTime> verificationDeadline() const { return m_verificationDeadline; }
    std::optional<QString> userId() const { return m_userId; }
    bool twoFaEnabled() const { return m_twoFaEnabled; }
    std::optional<QDateTime> lastRefresh() const { return m_lastRefresh; }
    std::optional<QString> passwordChangedAt() const { return m_passwordChangedAt; }
    std::optional<QString> localPasswordChangedAt() const { return m_localPasswordChangedAt; }
    int kdfVersion() const { return m_kdfVersion; }
    bool passwordUpdateNeeded() const { return m_passwordUpdateNeeded; }
    bool isServerReachable() const { return m_isServerReachable; }
    bool hasSecuritySignOutNotice() const { return m_hasSecuritySignOutNotice; }
    std::optional<QString> pendingUnlockTwoFaToken() const { return m_pendingUnlockTwoFaToken; }
    bool passwordChangedRemotely() const;
    // The e-mail verification screen is due (auto-lock is suspended meanwhile).
    bool isEmailVerificationDue() const
    {
        return !m_emailVerified && (m_hasRemoteSession || m_verificationDeadline.has_value());
    }

    // The remote password-change dialog sets this once it has re-authenticated.
    void setLocalPasswordChangedAt(std::optional<QString> value)
    {
        m_localPasswordChangedAt = std::move(value);
    }
    void setConnectivityHost(QString host) { m_connectivityHost = std::move(host); }

    // ---- start-up and sign-in ----
    QCoro::Task<> initialize();
    QCoro::Task<LoginResponse> loginRemote(QString email, QString password);
    // The same with the derivations of a sign-in that opens the vault with them next.
    QCoro::Task<LoginResponse> loginRemote(QString email, PasswordKeys& keys);
    QCoro::Task<LoginResponse> verify2FALogin(QString code, QString preAuthToken,
                                              std::optional<QString> trustDuration = std::nullopt);
    // Stores the service's wrapped key only when this device has none; a local wrapped key is
    // never overwritten here (afterSignIn adopts the service's copy once it opens the vault).
    QCoro::Task<RemoteDataKeyOutcome> prepareLocalDataKey(QString password);
    QCoro::Task<> resendVerificationEmail(QString email);
    QCoro::Task<bool> checkEmailVerificationStatus(std::optional<QString> email,
                                                   std::optional<QString> password);
    QCoro::Task<> resumeAfterUnlock(QString password);
    // Runs follow-up work of a sign-in or unlock that nobody waits for (the screen that started
    // it is usually gone by then); a failure is logged as "<what> failed".
    template <class T> void startFollowUp(QCoro::Task<T> task, const char* what)
    {
        m_tasks.start(std::move(task), what);
    }
    // Whether follow-up work (or other work of this session's own) is still running; whoever
    // takes down the services it uses waits for it to end first.
    bool hasRunningWork() const { return m_tasks.running() > 0; }
    QCoro::Task<> handleUnlockTwoFaRequired(QString preAuthToken);
    void clearUnlockTwoFaRequest() { m_pendingUnlockTwoFaToken.reset(); }
    void clearSecuritySignOutNotice() { m_hasSecuritySignOutNotice = false; }

    // ---- renewal, account details, step-up, key-derivation upgrade ----
    QCoro::Task<bool> hasValidSession();
    QCoro::Task<bool> isTokenExpiringSoon();
    QCoro::Task<bool> checkAndRefreshSession();
    // Single-flight: concurrent callers share one request.
    QCoro::Task<bool> refreshSession();
    QCoro::Task<bool> refreshAccountDetailsIfNeeded();
    QCoro::Task<bool> refreshAccountDetails();
    QCoro::Task<std::optional<QString>> stepUp(QString action, QString password,
                                               std::optional<QString> totpCode = std::nullopt);
    QCoro::Task<bool> isKdfV2Enabled();
    QCoro::Task<bool> afterSignIn(QString password);
    QCoro::Task<ConnectivityStatus> checkConnectivity();

    // ---- credentials, key copies, sign-out, deletion ----
    QCoro::Task<SrpCredentials> credentialsFor(QString email, QString password, QString wrappedDataKey);
    QCoro::Task<QString> registerRemote(QString email, QString wrappedDataKey, QString password,
                                        PpkPair ppkPair);
    // Sends the new credentials and `wrappedDataKey`; only once the service accepted them is the
    // wrapped key stored here. A refusal stores nothing and rethrows; a lost or unreadable reply
    // throws PasswordChangeUnsettled (settle it with settlePasswordChange).
    QCoro::Task<> changePasswordRemote(QString email, QString wrappedDataKey, QString password,
                                       std::optional<QString> stepUpToken);
    // Re-wraps the vault key for the new password and asks the service to change; the local key
    // changes only after the service accepted. False when the current password does not open it.
    QCoro::Task<bool> changeMasterPassword(QString currentPassword, QString newPassword, bool kdfV2,
                                           std::optional<QString> stepUpToken);
    // Finds out whether the service took an unsettled change: true when it did (the new wrapped
    // key is then stored here too), false when it kept the old password (nothing stored; the
    // change may be sent again). Throws PasswordChangeUnsettled while the service stays silent.
    QCoro::Task<bool> settlePasswordChange(QString newPassword, QString pendingWrappedKey);
    // Whether a failed request may have been carried out by the service all the same.
    static bool outcomeUnknown(const std::exception& error);
    QCoro::Task<> adoptReplacementSession(std::optional<QString> token);
    QCoro::Task<> clearPasswordUpdateNeeded();
    QCoro::Task<QString> getRemoteEncryptedDataKey();
    QCoro::Task<std::optional<EncryptedRecoveryKeyResponse>> getRemoteEncryptedRecoveryKey();
    QCoro::Task<std::optional<EncryptedRecoveryKeyResponse>> getRecoveryKeyAfterSignIn();
    QCoro::Task<> updateRecoveryKey(QString encryptedRecoveryKey, QString createdAt,
                                    std::optional<QString> stepUpToken = std::nullopt);
    QCoro::Task<FetchedPpk> fetchUserPPK();
    QCoro::Task<> recoverPPK();
    QCoro::Task<> ensurePPKRecovered();
    // A recovery of the account with its recovery key, over this session's account client.
    std::unique_ptr<AccountRecovery> newAccountRecovery() const;

    // ---- second factor ----
    QCoro::Task<TwoFaSetupResponse> setupTwoFa(std::optional<QString> stepUpToken);
    // Confirms the first code of a new second factor; on "ok" the replacement session is
    // adopted. The reply as the service gave it.
    QCoro::Task<StatusResponse> confirmTwoFaSetup(QString code);
    // Turns the second factor off and adopts the replacement session.
    QCoro::Task<> disableTwoFa(std::optional<QString> stepUpToken);

    QCoro::Task<> initiateDeleteAccount(std::optional<QString> stepUpToken);
    QCoro::Task<bool> verifyDeleteAccount(QString code);
    QCoro::Task<> logoutRemote();
    QCoro::Task<> clear();

  Q_SIGNALS:
    void changed();

  private:
    friend class SessionManagerTestAccess;
    struct RefreshFlight;

    QCoro::Task<> loadPasswordUpdateNeeded();
    QCoro::Task<> onSessionEndedByServer(QString code, QString token);
    QCoro::Task<QString> clientProof(QString email, std::optional<KdfParams> kdfParams,
                                     std::optional<qint64> kdfVersion, PasswordKeys& keys, QString salt,
                                     QString b);
    QCoro::Task<> saveLoginSession(LoginResponse reply, QString email);
    QCoro::Task<> applyVerificationDeadline(std::optional<bool> verified, std::optional<qint64> expiresIn);
    // Reachability and rejected-credentials rules; true when the credentials were rejected.
    // `typed`: the password of a sign-in the service refused. Its refusal means a change made
    // elsewhere only when this device's own wrapped key still opens with it; one that fails here
    // too is a typo and leaves the stored demand alone.
    QCoro::Task<bool> noteFailure(const ApiException& error, PasswordKeys* typed = nullptr);
    void noteReachability(const ApiException& error);
    QCoro::Task<> markPasswordUpdateNeeded();
    QCoro::Task<bool> keepCurrentSession();
    void requestUnlockTwoFa(const std::optional<QString>& token);
    QCoro::Task<bool> doRefreshSession();
    QCoro::Task<bool> refreshAccountDetailsChecked();
    QCoro::Task<bool> localKeyIsVersion2();
    // Whether the account service answers a request that needs no session.
    QCoro::Task<bool> accountServiceAnswers();
    QCoro::Task<> endRemoteSessionLocally();
    QCoro::Task<> commitPasswordChange(QString wrappedDataKey, std::optional<QString> sessionToken);
    void notify() { Q_EMIT changed(); }
    QDateTime now() const { return m_now(); }

    TokenStorage& m_tokens;
    ApiClient& m_client;
    AuthApiService& m_api;
    SrpClientService& m_srp;
    DeviceInfoService& m_device;
    AuthService& m_auth;
    CryptoService& m_crypto;
    RsaKeyService& m_rsa;
    SessionEndedNotifier& m_sessionEnded;
    HostLookup& m_hostLookup;
    Clock m_now;
    QString m_connectivityHost = QString::fromLatin1(kDefaultConnectivityHost);

    bool m_hasRemoteSession = false;
    bool m_emailVerified = false;
    std::optional<QDateTime> m_verificationDeadline;
    std::optional<QString> m_userId;
    bool m_twoFaEnabled = false;
    std::optional<QDateTime> m_lastRefresh;
    std::optional<QString> m_passwordChangedAt;
    std::optional<QString> m_localPasswordChangedAt;
    int m_kdfVersion = 1;
    bool m_passwordUpdateNeeded = false;
    bool m_isServerReachable = true;
    bool m_hasSecuritySignOutNotice = false;
    std::optional<QString> m_pendingUnlockTwoFaToken;
    std::optional<QString> m_lastEndedSessionToken;
    // E-mail of a sign-in that stopped at the second factor, for the session it then yields.
    std::optional<QString> m_pendingTwoFaEmail;
    std::shared_ptr<RefreshFlight> m_refreshInFlight;
    // Its "session" lane moves on at every sign-out, clearing and new session: a renewal
    // answered after it belongs to a session that is gone and must not store anything.
    TaskScope m_tasks{QStringLiteral("SessionManager")};
};

} // namespace quorvan
