/*
 * Runs the code-based pairing of two devices through a SPAKE2 exchange, for both the initiator and
 * the responder. The initiator generates a code, starts an exchange that yields its share, checks
 * the responder's confirmation, and then has the exchange completed. The responder derives its
 * keys in one const call and stores nothing here. Both sides must feed in the same identities,
 * pairing type and bridge flag, since these go into the transcript. Code, expiry, failure count
 * and running exchange are cleared together, while the last completed answer is held separately
 * and outlives them.
 */
#include "services/sync/sync_pairing_service.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/purpose_labels.h"
#include "foundation/crypto/secret_key.h"
#include "services/sync/length_prefixed.h"

#include <QRandomGenerator>

namespace quorvan::sync {

struct SyncPairingService::InitiatorExchange {
    PairingIdentity initiator;
    QString responderDeviceId;
    QString pairingType;
    bool bridgeMove = false;
    // Kept for the life of the exchange because each retry starts a new party from it.
    QByteArray scalar;
    Spake2 party;

    ~InitiatorExchange() { secureWipe(scalar); }
};

SyncPairingService::SyncPairingService(const RsaKeyService& rsa, std::function<qint64()> clock)
    : m_rsa(rsa), m_clock(std::move(clock))
{
}

// Defined here, where InitiatorExchange is complete, because the unique_ptr member needs the full
// type to delete it.
SyncPairingService::~SyncPairingService() = default;

qint64 SyncPairingService::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

QString SyncPairingService::generatePairingCode()
{
    QString code;
    for (int i = 0; i < 6; ++i) {
        // Digits are drawn one at a time, so leading zeros survive and the text has six
        // characters, as in "004217".
        code.append(QChar(u'0' + char16_t(QRandomGenerator::system()->bounded(10))));
    }
    m_code = code;
    m_expiresAt = now() + kCodeLifetimeMs;
    m_failedAttempts = 0;
    return code;
}

bool SyncPairingService::isCodeValid() const
{
    // The expiry instant itself is already invalid: a code made at 1,000 ms expires at 301,000, so
    // it passes at 300,999 and fails at 301,000.
    return m_code && now() < m_expiresAt && m_failedAttempts < kMaxAttempts;
}

std::optional<std::chrono::milliseconds> SyncPairingService::codeTimeRemaining() const
{
    if (!m_code || now() >= m_expiresAt) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(m_expiresAt - now());
}

// Leaves m_completed alone, so a repeated confirmation can still be answered after the code is
// gone.
void SyncPairingService::dropCode()
{
    if (m_code) {
        m_code->fill(QLatin1Char('0'));
    }
    m_code.reset();
    m_expiresAt = 0;
    m_failedAttempts = 0;
    m_exchange.reset();
}

void SyncPairingService::invalidateCode()
{
    dropCode();
}

QByteArray SyncPairingService::transcript(const QString& pairingType, bool bridgeMove,
                                          const PairingIdentity& initiator, const PairingIdentity& responder)
{
    // Fifteen fields in fixed order: label, type, flag, then six per identity, initiator first.
    // Changing the order or a field on one side alone makes the transcripts differ.
    return lengthPrefixed(QStringList{labelText(labels::kPairingTranscript), pairingType,
                                      bridgeMove ? QStringLiteral("1") : QStringLiteral("0")} +
                          initiator.fields() + responder.fields());
}

QByteArray SyncPairingService::passwordScalar(const QString& code, const QString& initiatorId,
                                              const QString& responderId)
{
    QByteArray ikm = code.toUtf8();
    // Both device ids enter the derivation in role order, so the same code gives a different
    // scalar for another pair of devices.
    QByteArray okm = Spake2::hkdfSha256(
        ikm, lengthPrefixed({initiatorId, responderId}), 40,
        QByteArray(labels::kPairingPasswordScalar.data(), qsizetype(labels::kPairingPasswordScalar.size())));
    QByteArray scalar = Spake2::scalarFromBytes(okm);
    secureWipe(ikm);
    secureWipe(okm);
    return scalar;
}

QString SyncPairingService::startInitiatorExchange(bool bridgeMove, const PairingIdentity& initiator,
                                                   const QString& pairingType,
                                                   const QString& responderDeviceId)
{
    if (!m_code) {
        throw PairingStateError(QStringLiteral("no active pairing code"));
    }
    // A new exchange ends the repeat window of the previous one.
    m_completed.reset();
    QByteArray scalar = passwordScalar(*m_code, initiator.deviceId, responderDeviceId);
    Spake2 party =
        Spake2::start(initiator.deviceId.toUtf8(), responderDeviceId.toUtf8(), Spake2Role::a, scalar);
    m_exchange.reset(new InitiatorExchange{initiator, responderDeviceId, pairingType, bridgeMove, scalar,
                                           std::move(party)});
    secureWipe(scalar);
    // The share is read through m_exchange because the local party has been moved from.
    return base64::encode(m_exchange->party.share());
}

ResponderKeys SyncPairingService::respondToInitiator(bool bridgeMove, const QString& codeTyped,
                                                     const PairingIdentity& initiator,
                                                     const QString& initiatorShare,
                                                     const QString& pairingType,
                                                     const PairingIdentity& responder) const
{
    QByteArray scalar = passwordScalar(codeTyped, initiator.deviceId, responder.deviceId);
    const Spake2 party =
        Spake2::start(initiator.deviceId.toUtf8(), responder.deviceId.toUtf8(), Spake2Role::b, scalar);
    // Wiped before the decode and finish below, since either may throw and would skip a later
    // wipe.
    secureWipe(scalar);
    Spake2Keys keys = party.finish(base64::decode(initiatorShare),
                                   transcript(pairingType, bridgeMove, initiator, responder));
    return ResponderKeys{std::move(keys), base64::encode(party.share())};
}

PairingConfirmResult SyncPairingService::confirmResponder(const QString& responderConfirmation,
                                                          const QString& pairingType,
                                                          const PairingIdentity& responder,
                                                          const QString& responderShare)
{
    if (!m_exchange || !isCodeValid()) {
        return {PairingConfirmOutcome::expired, std::nullopt, std::nullopt};
    }
    // A mismatch here costs no attempt and leaves the exchange running.
    if (responder.deviceId != m_exchange->responderDeviceId || pairingType != m_exchange->pairingType) {
        return {PairingConfirmOutcome::wrongDevice, std::nullopt, std::nullopt};
    }
    std::optional<Spake2Keys> keys;
    try {
        keys = m_exchange->party.finish(
            base64::decode(responderShare),
            transcript(pairingType, m_exchange->bridgeMove, m_exchange->initiator, responder));
    } catch (const QuorvanError&) {
        // An unusable share is not reported separately: it falls through and counts as a wrong
        // code.
        keys.reset();
    }
    QByteArray confirmation;
    try {
        confirmation = base64::decode(responderConfirmation);
    } catch (const QuorvanError&) {
        confirmation.clear();
    }
    if (keys && keys->verifyB(confirmation)) {
        // The code stays active at this point; completeExchange is what retires it.
        return {PairingConfirmOutcome::confirmed, base64::encode(keys->confirmationA()), std::nullopt};
    }
    // True means the third failure has just destroyed the exchange, so m_exchange must not be
    // touched and no renewed share is returned.
    if (recordFailedAttempt()) {
        return {PairingConfirmOutcome::wrongCode, std::nullopt, std::nullopt};
    }
    // A fresh share for the next try, under the same identities and password.
    InitiatorExchange& ex = *m_exchange;
    ex.party = Spake2::start(ex.initiator.deviceId.toUtf8(), ex.responderDeviceId.toUtf8(), Spake2Role::a,
                             ex.scalar);
    return {PairingConfirmOutcome::wrongCode, std::nullopt, base64::encode(ex.party.share())};
}

void SyncPairingService::completeExchange(const QString& responderShare, const QString& confirmationSent)
{
    m_completed = CompletedExchange{responderShare, confirmationSent, now()};
    dropCode();
}

std::optional<QString> SyncPairingService::repeatedConfirmation(const QString& responderShare) const
{
    if (m_completed && m_completed->share == responderShare &&
        now() - m_completed->completedAt < kRepeatWindowMs) {
        // With completion at 50,000 ms, the same share gets the stored answer up to 169,999 and
        // none from 170,000.
        return m_completed->confirmation;
    }
    return std::nullopt;
}

bool SyncPairingService::isExchangeWith(const QString& deviceId) const
{
    return m_exchange && isCodeValid() && m_exchange->responderDeviceId == deviceId &&
           m_exchange->pairingType == kTypeSharing;
}

// Returns true when this failure used up the last try and dropped the code together with its
// exchange.
bool SyncPairingService::recordFailedAttempt()
{
    ++m_failedAttempts;
    if (m_failedAttempts < kMaxAttempts) {
        return false;
    }
    dropCode();
    return true;
}

} // namespace quorvan::sync
