#pragma once

#include "account_api/models/api_models.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace quorvan {

class CryptoService;
class RecoveryKeyService;
class RsaKeyService;
class SessionManager;

// Carries a new account from the registration form through the setup wizard: credentials, a
// copy of the data key, the account key pair, the recovery key and its blob, the outcome of
// the registration and a localized error for the screen. Change-notifying. Owned by the home
// screen. The master password stays only while a step still needs it (the registration with
// the account service, a sign-in after the address is verified, the wizard's biometric step):
// a failed registration wipes it, and the home screen calls forgetPassword() once the flow no
// longer needs it; clear() wipes it with the data-key copy.
class RegistrationOrchestrator : public QObject {
    Q_OBJECT
  public:
    // Catalogue text for a key, with the one parameter where the text takes one; an empty
    // result falls back to the English text.
    using Catalogue = std::function<QString(const QString& key, const std::optional<QString>& param)>;

    RegistrationOrchestrator(SessionManager& session, CryptoService& crypto, RecoveryKeyService& recoveryKeys,
                             RsaKeyService& rsa, QObject* parent = nullptr);
    ~RegistrationOrchestrator() override;

    const std::optional<QString>& email() const { return m_email; }
    const std::optional<QString>& password() const { return m_password; }
    SecretKeyPtr dataKey() const { return m_dataKey; }
    const std::optional<QString>& encryptedDataKey() const { return m_encryptedDataKey; }
    const std::optional<QString>& recoveryKey() const { return m_recoveryKey; }
    const std::optional<QString>& encryptedRecoveryKey() const { return m_encryptedRecoveryKey; }
    const std::optional<QString>& recoveryKeyCreatedAt() const { return m_recoveryKeyCreatedAt; }
    // Made by the registration (registerWithApi) and kept for the same data key.
    const std::optional<PpkPair>& ppkPair() const { return m_ppkPair; }
    // The pair is the one this registration gave the account service, so the account's own.
    bool ppkPairRegistered() const { return m_ppkPairRegistered; }
    const std::optional<QString>& userId() const { return m_userId; }
    bool accountExists() const { return m_accountExists; }
    bool accountDeleted() const { return m_accountDeleted; }
    const std::optional<QString>& error() const { return m_error; }

    void setCredentials(QString email, QString password);
    QCoro::Task<> setDataKeyFromAuth(SecretKeyPtr dataKey, QString encryptedDataKey);
    QCoro::Task<> generateRecoveryArtifacts(Catalogue catalogue);
    QCoro::Task<bool> registerWithApi(Catalogue catalogue);
    QCoro::Task<bool> saveRecoveryKeyToServer(Catalogue catalogue);
    // Overwrites the master password and forgets it; the rest of the flow stays.
    void forgetPassword();
    void clear();

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<PpkPair> makeKeyPair(SecretKeyPtr dataKey);
    void fail(const Catalogue& catalogue, const char* key, const char* english,
              const std::optional<QString>& param = std::nullopt);

    SessionManager& m_session;
    CryptoService& m_crypto;
    RecoveryKeyService& m_recoveryKeys;
    RsaKeyService& m_rsa;

    std::optional<QString> m_email;
    std::optional<QString> m_password;
    SecretKeyPtr m_dataKey;
    std::optional<QString> m_encryptedDataKey;
    std::optional<QString> m_recoveryKey;
    std::optional<QString> m_encryptedRecoveryKey;
    std::optional<QString> m_recoveryKeyCreatedAt;
    std::optional<PpkPair> m_ppkPair;
    bool m_ppkPairRegistered = false;
    std::optional<QString> m_userId;
    bool m_accountExists = false;
    bool m_accountDeleted = false;
    std::optional<QString> m_error;
    TaskScope m_tasks{QStringLiteral("RegistrationOrchestrator")};
};

} // namespace quorvan
