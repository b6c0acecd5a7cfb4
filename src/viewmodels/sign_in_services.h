#pragma once

#include "foundation/runtime/task_scope.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace quorvan {

class AuthApiService;
class AuthService;
class AutoLockService;
class BiometricService;
class ClipboardGuard;
class CryptoService;
class PdfService;
class RsaKeyService;
class EmailVerificationPrompt;
class SecondFactorPrompt;
class SessionManager;
class SettingsStore;
class SignInFlow;
class TokenStorage;

// Where automatic backups go, as the setup wizard's backup step needs it; the application root
// adapts the automatic backup manager to this.
class BackupLocationSource {
  public:
    virtual ~BackupLocationSource() = default;
    virtual QCoro::Task<> waitForStartup() = 0;
    // The label of the chosen backup folder, none while the location is not a folder.
    virtual std::optional<QString> folderLocationLabel() const = 0;
    // Lets the user pick a folder and make it the location; false when cancelled. The flow runs
    // under `alive`, the ticket of the step that asks, which keeps `context`.
    virtual QCoro::Task<bool> chooseFolder(QWidget* context, TaskGuard alive) = 0;
    // Keeps backups in the application's storage and switches them on.
    virtual QCoro::Task<> keepOnDevice() = 0;
};

// What wiping this device's account data (account deletion, removal) asks of the application
// beyond the account services; the application root implements it over its registry.
class LocalDataWipe {
  public:
    virtual ~LocalDataWipe() = default;
    // Before a deletion's wipe: every person this device shares with is told that the connection
    // is gone and its shares with them end, as removing the person does; left untold, they keep
    // listing an account that no longer exists.
    virtual QCoro::Task<> endSharingConnections() = 0;
    // Local sync off, its peers, shares, change log, attachment blobs and device id gone, so the
    // next account on this device starts as a new device with no file of this one.
    virtual QCoro::Task<> wipeSyncData() = 0;
    // Empties every table of the vault database.
    virtual QCoro::Task<> clearDatabase() = 0;
    // Removes every account entry of the secure store.
    virtual QCoro::Task<> clearTokenStore() = 0;
    // Puts the in-memory view models back to their empty state.
    virtual void clearViewModels() = 0;
    // Tells the user that the application closes, then quits.
    virtual void resetApp(QWidget* context) = 0;
};

// What the sign-in screens, the lock screen and the setup wizard use. The pointers outlive the
// screens (the application root owns them); those marked optional may be null.
struct SignInServices {
    AuthService* auth = nullptr;
    SessionManager* session = nullptr;
    SignInFlow* signInFlow = nullptr;           // the password sign-in of the login forms
    SecondFactorPrompt* secondFactor = nullptr; // the second-factor dialog of a sign-in
    LocalDataWipe* wipe = nullptr;              // what wiping this device's account data needs
    PdfService* pdf = nullptr;                  // writes the recovery kit
    CryptoService* crypto = nullptr;            // the key work of a registration
    RsaKeyService* rsa = nullptr;               // the account key pair of a registration
    SettingsStore* settings = nullptr;
    BiometricService* biometrics = nullptr;                // optional: biometrics unavailable
    AutoLockService* autoLock = nullptr;                   // optional
    ClipboardGuard* clipboard = nullptr;                   // optional: the plain clipboard
    EmailVerificationPrompt* verificationPrompt = nullptr; // optional
    BackupLocationSource* backupLocation = nullptr;        // optional: the backup step only moves on
    AuthApiService* api = nullptr;                         // optional: recovery-key checks stay local
    TokenStorage* tokens = nullptr; // the stored session, for the account details (the shell sets it)

    // Seams of neighbouring parts; each optional.
    // Where backup archives are kept by default; empty: the documents folder's "Quorvan/backups".
    QString backupsFolder;
    // Test seam: writes bytes under a name the user picks, none when cancelled; the application uses
    // saveOwnerOnlyWithDialog (a save dialog, the file the owner's alone).
    std::function<std::optional<QString>(QWidget* context, QString title, QString suggestedName,
                                         QByteArray bytes)>
        saveFile;
    // Test seam: opens the support e-mail; the application uses SupportEmail::open.
    std::function<void()> openSupportEmail;
    std::function<void(const QString& url)> openUrl;
    QString termsUrl = QStringLiteral("https://quorvan.app/terms");
    QString privacyUrl = QStringLiteral("https://quorvan.app/privacy");
};

} // namespace quorvan
