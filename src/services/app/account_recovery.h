#pragma once

#include "account_api/models/api_models.h"
#include "foundation/runtime/quorvan_error.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvan {

class AuthApiService;
class AuthService;
class CryptoService;
class DeviceInfoService;
class RecoveryKeyService;
class RsaKeyService;

// The recovery key does not open the account's recovery copy (or the copy is damaged).
class InvalidRecoveryKeyError : public QuorvanError {
  public:
    InvalidRecoveryKeyError()
        : QuorvanError(QStringLiteral("The recovery key does not open the recovery copy"))
    {
    }
};

// The proof of holding the account's private key could not be made on this device.
class RecoveryProofUnavailableError : public QuorvanError {
  public:
    RecoveryProofUnavailableError() : QuorvanError(QStringLiteral("The recovery proof cannot be made here"))
    {
    }
};

// This device holds the vault of another account; recovering would overwrite its key.
class RecoveryAccountMismatchError : public QuorvanError {
  public:
    RecoveryAccountMismatchError()
        : QuorvanError(QStringLiteral("This device belongs to another account; clear it before recovering"))
    {
    }
};

// Regains an account with its recovery key: mailed code, then the data key opened with the
// recovery key, a proof of the account's private key, new sign-in credentials and a new
// password-wrapped key for the service; this device stores the e-mail and the new wrapped key
// only after the service accepted them. Each call stands alone; the caller keeps the tokens.
class AccountRecovery {
  public:
    struct Collaborators {
        AuthApiService& api;
        AuthService& auth;
        DeviceInfoService& device;
        CryptoService& crypto;
        RsaKeyService& rsa;
        RecoveryKeyService& recoveryKeys;
    };

    explicit AccountRecovery(Collaborators c) : m(c) {}

    // The recovery token.
    QCoro::Task<QString> start(QString email);
    QCoro::Task<RecoveryVerifyResponse> verify(QString email, QString code, QString recoveryToken);
    QCoro::Task<> complete(QString email, RecoveryVerifyResponse verified, QString recoveryKey,
                           QString newPassword, std::optional<QString> totpCode);

  private:
    Collaborators m;
};

} // namespace quorvan
