#pragma once

#include "core/sync/sync_package.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {
class CryptoService;
class RsaKeyService;
} // namespace quorvan

namespace quorvan::sync {

struct OpenedPackage {
    Payload payload;
    bool usedFallback = false;
};

// Seals, verifies and opens sync packages: the payload under a fresh AES-256-GCM session key,
// the session key under the recipient's RSA key, everything signed with the sender's RSA key for
// one purpose. Holds no state, so any number of calls may be in flight. Verification failures
// throw PackageAuthException; any other failure while opening (wrong key, bad tag, not a JSON
// object, bad Base64) is a different error, which the server reports as a probable key mismatch.
class SyncCryptoService {
  public:
    SyncCryptoService(CryptoService& crypto, const RsaKeyService& rsa);

    QCoro::Task<SyncPackage> encryptForDevice(Payload payload, QString purpose, QString recipientDeviceId,
                                              QString recipientPublicKey, QString senderDeviceId,
                                              QString senderPrivateKey,
                                              std::optional<QString> requestId = std::nullopt) const;

    QCoro::Task<Payload> openPackage(QString localDeviceId, std::optional<QString> expectedRequestId,
                                     QString expectedSenderDeviceId, SyncPackage package, QString purpose,
                                     QString senderPublicKey, QString ownPrivateKey) const;

    // Accepts a package whose own signature fails when the countersignature verifies against
    // the same sender key; decrypts with the own key and, failing that, with the previous key.
    QCoro::Task<OpenedPackage>
    openPackageWithFallback(QString localDeviceId, QString expectedSenderDeviceId,
                            std::optional<QString> previousPrivateKey, SyncPackage package,
                            QString ownPrivateKey, QString purpose, QString senderPublicKey,
                            std::optional<QString> countersignature = std::nullopt,
                            std::optional<QString> expectedRequestId = std::nullopt) const;

    QString countersign(const SyncPackage& package, const QString& purpose,
                        const QString& previousPrivateKey) const;
    bool verifyCountersignature(const SyncPackage& package, const QString& purpose,
                                const QString& countersignature, const QString& publicKey) const;

    // The verification steps alone, in their fixed order (throws PackageAuthException).
    void verify(const QString& localDeviceId, const std::optional<QString>& expectedRequestId,
                const QString& expectedSenderDeviceId, const SyncPackage& package, const QString& purpose,
                const QString& senderPublicKey, const std::optional<QString>& countersignature) const;

  private:
    QCoro::Task<Payload> decrypt(SyncPackage package, QString privateKey) const;

    CryptoService& m_crypto;
    const RsaKeyService& m_rsa;
};

} // namespace quorvan::sync
