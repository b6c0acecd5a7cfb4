#pragma once

#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/spake2.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvan::sync {

// The six fields each side binds into the pairing transcript, in this order.
struct PairingIdentity {
    QString deviceId;
    QString deviceName;
    QString syncPublicKey; // the key handed over: sync key for "sync", sharing key for "sharing"
    QString contactEmail;
    QString userIdHash; // for "sharing" only
    QString vaultTitle;

    QStringList fields() const
    {
        return {deviceId, deviceName, syncPublicKey, contactEmail, userIdHash, vaultTitle};
    }
};

enum class PairingConfirmOutcome { confirmed, wrongCode, expired, wrongDevice };

struct PairingConfirmResult {
    PairingConfirmOutcome outcome = PairingConfirmOutcome::expired;
    std::optional<QString> initiatorConfirmation; // Base64, when confirmed
    std::optional<QString> renewedShare;          // Base64, when the code was wrong and tries remain
};

struct ResponderKeys {
    Spake2Keys keys;
    QString share; // Base64 of the role B share
};

// A use of the pairing service out of order (no code to start an exchange from).
class PairingStateError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The six-digit pairing code with its validity (300 s, three wrong tries), the initiator's SPAKE2
// exchange and the last completed exchange, kept 120 s so that a repeated confirmation gets the
// same answer. Everything lives in memory; the clock is injectable for tests.
class SyncPairingService {
  public:
    static constexpr qint64 kCodeLifetimeMs = 300'000;
    static constexpr int kMaxAttempts = 3;
    static constexpr qint64 kRepeatWindowMs = 120'000;
    static inline const QString kTypeSync = QStringLiteral("sync");
    static inline const QString kTypeSharing = QStringLiteral("sharing");

    explicit SyncPairingService(const RsaKeyService& rsa, std::function<qint64()> clock = {});
    ~SyncPairingService();

    RsaKeyPair generateSyncKeyPair() const { return m_rsa.generateKeyPair(); }

    QString generatePairingCode();
    bool isCodeValid() const;
    std::optional<std::chrono::milliseconds> codeTimeRemaining() const;
    void invalidateCode();
    const std::optional<QString>& activeCode() const { return m_code; }

    QString startInitiatorExchange(bool bridgeMove, const PairingIdentity& initiator,
                                   const QString& pairingType, const QString& responderDeviceId);
    // Stateless; throws for an undecodable or invalid share (the caller reports "not verified").
    ResponderKeys respondToInitiator(bool bridgeMove, const QString& codeTyped,
                                     const PairingIdentity& initiator, const QString& initiatorShare,
                                     const QString& pairingType, const PairingIdentity& responder) const;
    PairingConfirmResult confirmResponder(const QString& responderConfirmation, const QString& pairingType,
                                          const PairingIdentity& responder, const QString& responderShare);
    void completeExchange(const QString& responderShare, const QString& confirmationSent);
    std::optional<QString> repeatedConfirmation(const QString& responderShare) const;
    bool isExchangeWith(const QString& deviceId) const;
    bool recordFailedAttempt();

    static QByteArray transcript(const QString& pairingType, bool bridgeMove,
                                 const PairingIdentity& initiator, const PairingIdentity& responder);
    static QByteArray passwordScalar(const QString& code, const QString& initiatorId,
                                     const QString& responderId);

  private:
    struct InitiatorExchange;
    struct CompletedExchange {
        QString share;
        QString confirmation;
        qint64 completedAt = 0;
    };
    qint64 now() const;
    void dropCode();

    const RsaKeyService& m_rsa;
    std::function<qint64()> m_clock;
    std::optional<QString> m_code;
    qint64 m_expiresAt = 0;
    int m_failedAttempts = 0;
    std::unique_ptr<InitiatorExchange> m_exchange;
    std::optional<CompletedExchange> m_completed;
};

} // namespace quorvan::sync
