#pragma once

#include "account_api/models/api_models.h"
#include "foundation/runtime/quorvan_error.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>

#include <optional>

// What the local account service knows that must outlive a restart: accounts with their
// credentials, sessions and the codes and tokens of flows still open. SRP exchanges in flight
// are not part of it: their server secret stays in memory, and a client whose exchange a restart
// cut off starts a new one as after an expired one.
namespace quorvan::account_service {

struct Account {
    QString id;
    QString email;
    QString salt;
    QString verifier;
    QString encryptedDataKey;
    PpkPair ppk;
    std::optional<qint64> kdfVersion;
    std::optional<KdfParams> kdfParams;
    bool emailVerified = false;
    QDateTime createdAt;
    QDateTime passwordChangedAt;
    QDateTime verificationDeadline;
    std::optional<QByteArray> totpSecret;
    std::optional<QByteArray> pendingTotpSecret;
    std::optional<QString> encryptedRecoveryKey;
    std::optional<QString> recoveryKeyCreatedAt;
    QHash<QString, QDateTime> trustedDevices;
    std::optional<QString> deleteCode;
    int deleteAttempts = 0;
};

struct Session {
    QString accountId;
    QString deviceId;
    std::optional<QString> endedCode;
};

struct PreAuth {
    QString accountId;
    QString deviceId;
    QString m2;
    QDateTime expires;
    int attempts = 0;
};

struct StepUpGrant {
    QString accountId;
    QString action;
    QDateTime expires;
};

struct Recovery {
    QString email;
    QString code;
    QDateTime expires;
    int attempts = 0;
};

struct RecoveryCompletion {
    QString accountId;
    QString challenge;
    QDateTime expires;
};

struct AccountState {
    QHash<QString, Account> accounts;  // by id
    QHash<QString, QString> idByEmail; // normalised e-mail -> id
    QSet<QString> deletedEmails;
    QHash<QString, Session> sessions; // by session id
    QHash<QString, PreAuth> preAuths; // by pre-auth token
    QHash<QString, StepUpGrant> stepUpGrants;
    QHash<QString, Recovery> recoveries; // by recovery token
    QHash<QString, RecoveryCompletion> completions;
    QHash<QString, QString> mailbox;                     // email + "\n" + purpose -> code
    QHash<QString, int> codeAttempts;                    // email + "\n" + purpose -> wrong tries
    QHash<QString, QPair<int, QDateTime>> failedSignIns; // email -> failures, locked until
};

// A state file the service cannot read, write or understand. The message names the file and
// what is wrong with it, never a value from it.
class AccountStateError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The state as a JSON document (members sorted, so the same state gives the same bytes) and back.
// Reading refuses, with an AccountStateError, anything but a complete document of this format.
QByteArray encodeState(const AccountState& state);
AccountState decodeState(const QByteArray& document);

} // namespace quorvan::account_service
