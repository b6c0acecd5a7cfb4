#pragma once

#include "account_api/services/api_exception.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace quorvan {

Q_DECLARE_LOGGING_CATEGORY(lcSignIn)

class AuthService;
class PasswordKdf;
class PasswordKeys;
class SecondFactorPrompt;
class SessionManager;
struct LoginResponse;

// The account's wrapped key, fetched for a device without a vault, does not open with the
// password the account service has just accepted.
class AccountKeyMismatch : public QuorvanError {
  public:
    AccountKeyMismatch()
        : QuorvanError(QStringLiteral("Exception: Failed to decrypt data key with provided password"))
    {
    }
};

// How a sign-in ended, where it did not end in an exception.
enum class SignInOutcome {
    signedIn,
    accountDeleted,           // the account service says the account was deleted
    secondFactorTokenMissing, // a second factor was asked for without naming the sign-in
    secondFactorDeclined,     // the user left the second-factor prompt
    wrongPassword,            // the vault did not open with the password
    keyUnreadable,            // the account's wrapped key could not be read (see failure)
    serviceRefused,           // the account service refused, and no local vault took over (see failure)
    emailMissing,             // no address known and no vault on this device
    failed,                   // the account service sign-in failed otherwise, and no vault took over
};

struct SignInResult {
    SignInOutcome outcome = SignInOutcome::failed;
    // The account service's answer behind keyUnreadable and serviceRefused.
    std::optional<ApiException> failure;
    // The address the sign-in used (typed or stored); empty when none was known.
    QString email;
    // The account service signed in, whatever became of the vault.
    bool remoteSignedIn = false;
    // Signed in with the setup of this device still to finish (its wizard comes next).
    bool setupPending = false;
};

struct SignInRequest {
    // The address typed; empty: the one stored on this device.
    QString email;
    QString password;
    // The screen the sign-in runs from; the second-factor prompt shows over it.
    QObject* context = nullptr;
};

// The password sign-in of the login screens: the account service (SRP with its second factor)
// and the vault with one master password. The password's key derivations run once per sign-in;
// the proof for the service and the opening of the vault share them.
class SignInFlow : public QObject {
    Q_OBJECT
  public:
    SignInFlow(AuthService& auth, SessionManager& session, SecondFactorPrompt& secondFactor,
               const PasswordKdf& kdf, QObject* parent = nullptr);

    // The account service first when an address is known, then the local vault; on a device
    // without a vault the account's wrapped key is fetched, or a fresh vault is made when the
    // service says the account has none. Throws UnlockThrottledException while a back-off runs
    // or when this sign-in starts one, and the failures of the vault's own steps.
    QCoro::Task<SignInResult> signIn(SignInRequest request);
    // Sign-in to an existing account on a device without a vault of its own: the account's
    // wrapped key is fetched, stored once the password opens it, and setup is marked pending.
    // Throws the account service's refusals (ApiException), AccountKeyMismatch and
    // UnlockThrottledException.
    QCoro::Task<SignInResult> signInOnNewDevice(SignInRequest request);
    // The biometric sign-in with the master password the keyring released: the account service
    // is asked on the way (only a deleted account stops the sign-in; a second factor it wants is
    // asked for once the vault is open), then the vault opens. Ends in signedIn, accountDeleted
    // or wrongPassword.
    QCoro::Task<SignInResult> signInWithStoredPassword(QString password);
    // Connects the vault open on this device to its account: the password must open the vault
    // before it goes to the account service, and both use one derivation. None when it does not
    // open the vault (nothing is sent then); else the account service's answer, whose second
    // factor is the caller's to ask for.
    QCoro::Task<std::optional<LoginResponse>> connectVault(QString email, QString password);

  private:
    // The account service's sign-in and its second factor; none when it went through, else the
    // outcome that ends the sign-in.
    QCoro::Task<std::optional<SignInOutcome>>
    signInRemote(QString email, PasswordKeys& keys, bool countWrongPassword, QPointer<QObject> context);
    // A rejected password counts against the unlock back-off when `countWrongPassword` is set,
    // and a back-off that this starts is raised instead of the rejection.
    QCoro::Task<LoginResponse> loginRemoteCounted(QString email, PasswordKeys& keys, bool countWrongPassword);
    QCoro::Task<> syncRecoveryKit();
    // Whether the wrapped key opens with the password (the opened key is wiped at once).
    QCoro::Task<bool> opensWith(QString wrappedKey, PasswordKeys& keys);
    // Stores the account's wrapped key once it opens, marks this device as signed in to an
    // existing account with setup pending, and opens the vault; false when it does not open.
    QCoro::Task<bool> adoptAccountKey(QString wrappedKey, PasswordKeys& keys);
    // The local vault's key did not open; the account's copy replaces it only when it opens.
    QCoro::Task<bool> restoreKeyFromService(PasswordKeys& keys);
    // The vault on a device that has none: the account's key, or a fresh vault for an account
    // without one.
    QCoro::Task<SignInResult> openOnEmptyDevice(QString email, PasswordKeys& keys);
    void startFollowUps(const QString& password);

    AuthService& m_auth;
    SessionManager& m_session;
    SecondFactorPrompt& m_secondFactor;
    const PasswordKdf& m_kdf;
    TaskScope m_tasks{QStringLiteral("SignInFlow")};
};

} // namespace quorvan
