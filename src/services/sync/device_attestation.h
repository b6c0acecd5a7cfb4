#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace quorvan {
class AuthService;
class CryptoService;
class RsaKeyService;
class SecureStore;
} // namespace quorvan

namespace quorvan::sync {

// The account-signed statement that a device id and its sync public key belong to the account,
// made at the device's last pairing time.
struct DeviceAttestation {
    static constexpr int kVersion = 1;

    QString deviceId;
    QString syncPublicKey;
    QString userIdHash;
    qint64 attestedAt = 0;
    QString signature;

    // Compact JSON {"v","deviceId","syncPublicKey","userIdHash","attestedAt","signature"}.
    QString encode() const;
    // None for anything but a well-formed version 1 object; never throws.
    static std::optional<DeviceAttestation> decode(const std::optional<QString>& text);
    // The PEM text without any white space: keys are compared and signed in this form.
    static QString normalizeKey(const QString& pem);
    static QByteArray signedBytes(qint64 attestedAt, const QString& deviceId, const QString& syncPublicKey,
                                  const QString& userIdHash);
};

// What the device registries need of attestations.
class AttestationVerifier {
  public:
    virtual ~AttestationVerifier() = default;
    // The valid attestation of that device and key, or none.
    virtual QCoro::Task<std::optional<DeviceAttestation>> verify(std::optional<QString> attestation,
                                                                 QString deviceId, QString publicKey) = 0;
};

// Accepts nothing: for callers without an attestation service.
class NoAttestations : public AttestationVerifier {
  public:
    QCoro::Task<std::optional<DeviceAttestation>> verify(std::optional<QString>, QString, QString) override
    {
        co_return std::nullopt;
    }
};

// The account's key pair as the signed-in vault holds it. Virtual so that tests can stand in.
class VaultAccountKey {
  public:
    VaultAccountKey(std::function<AuthService*()> auth, CryptoService& crypto)
        : m_auth(std::move(auth)), m_crypto(crypto)
    {
    }
    virtual ~VaultAccountKey() = default;

    virtual QCoro::Task<std::optional<QString>> userEmail();
    // The sealed private key text: changes whenever the account key changes.
    virtual QCoro::Task<std::optional<QString>> identity();
    virtual QCoro::Task<std::optional<QString>> storedPublicKey();
    // Runs action with the private key PEM inside a loan of the data key; none when locked or
    // the key cannot be opened. The PEM is wiped afterwards.
    virtual QCoro::Task<std::optional<QString>>
    withPrivateKey(std::function<std::optional<QString>(const QString&)> action);

  private:
    std::function<AuthService*()> m_auth;
    CryptoService& m_crypto;
};

// Signs this device's attestation and verifies others' with the account key pair.
class DeviceAttestationService : public AttestationVerifier {
  public:
    static inline const QString kSelfAttestation = QStringLiteral("sync_self_attestation");
    static inline const QString kLastPairedAt = QStringLiteral("sync_last_paired_at");
    // An attestation dated further than this in the future is not taken.
    static constexpr qint64 kMaxFutureMs = 60'000;

    DeviceAttestationService(VaultAccountKey& account, const RsaKeyService& rsa, SecureStore& store,
                             std::function<qint64()> clock = {});

    QCoro::Task<std::optional<QString>> selfAttestation(QString ownDeviceId, QString ownSyncPublicKey);
    QCoro::Task<std::optional<DeviceAttestation>> verify(std::optional<QString> attestation, QString deviceId,
                                                         QString publicKey) override;
    QCoro::Task<void> notePaired();
    QCoro::Task<void> clear();

  private:
    QCoro::Task<std::optional<QString>> userIdHash();
    QCoro::Task<std::optional<QString>> accountPublicKeyPem();
    qint64 now() const;

    VaultAccountKey& m_account;
    const RsaKeyService& m_rsa;
    SecureStore& m_store;
    std::function<qint64()> m_clock;
    std::optional<QString> m_cachedIdentity;
    std::optional<QString> m_cachedPublicKey;
};

} // namespace quorvan::sync
