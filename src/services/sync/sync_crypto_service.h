#pragma once

#include "foundation/crypto/rsa_key_service.h"
#include "services/sync/sync_package.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {
class CryptoService;
} // namespace quorvan

namespace quorvan::sync {

struct OpenedPackage {
    Payload payload;
    bool usedFallback = false;
};

// A package sealed for sending and the JSON text it travels as.
struct SealedPackage {
    SyncPackage package;
    QByteArray text;
};

// Seals, verifies and opens sync packages: the payload under a fresh AES-256-GCM session key,
// the session key under the recipient's RSA key, everything signed with the sender's RSA key for
// one purpose. Holds no state, so any number of calls may be in flight. Verification failures
// throw PackageAuthException; any other failure while opening (wrong key, bad tag, not a JSON
// object, bad Base64) is a different error, which the server reports as a probable key mismatch.
// Sealing and opening run off the main loop: the byte work (JSON text, AES, Base64) on the
// package thread (package_thread.h), the RSA work and the signature checks, which hash a
// package where it stands without making large buffers, on the global pool, so that large
// packages such as file chunks never hold up the main loop and several are worked on at once.
class SyncCryptoService {
  public:
    // The sealed boxes are made on the pool threads themselves (sealed_box), not through the
    // crypto worker, which `crypto` stands for in callers' wiring.
    SyncCryptoService(CryptoService& crypto, const RsaKeyService& rsa);

    QCoro::Task<SyncPackage> encryptForDevice(Payload payload, QString purpose, QString recipientDeviceId,
                                              QString recipientPublicKey, QString senderDeviceId,
                                              QString senderPrivateKey,
                                              std::optional<QString> requestId = std::nullopt) const;
    // The same, with the package's JSON text made on the pool as well.
    QCoro::Task<SealedPackage> sealForDevice(OutgoingPayload payload, QString purpose,
                                             QString recipientDeviceId, QString recipientPublicKey,
                                             QString senderDeviceId, QString senderPrivateKey,
                                             std::optional<QString> requestId = std::nullopt) const;
    // Reads a received package text on the pool (SyncPackage::fromJsonText).
    QCoro::Task<SyncPackage> readPackage(QByteArray text) const;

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
    // A package up to its signature: made on the package thread.
    struct Prepared {
        SyncPackage package;
        QList<QByteArray> signedParts;
        QByteArray text; // with an empty signature
    };
    Prepared prepare(const OutgoingPayload& payload, const QString& purpose, const QString& recipientDeviceId,
                     const QString& recipientPublicKey, const QString& senderDeviceId,
                     const std::optional<QString>& requestId, bool withText) const;
    QCoro::Task<SealedPackage> seal(OutgoingPayload payload, QString purpose, QString recipientDeviceId,
                                    QString recipientPublicKey, QString senderDeviceId,
                                    QString senderPrivateKey, std::optional<QString> requestId,
                                    bool withText) const;
    QByteArray unwrapSessionKey(const SyncPackage& package, const QString& privateKey) const;
    static Payload openBox(const SyncPackage& package, const QByteArray& sessionKey);
    QCoro::Task<Payload> decrypt(SyncPackage package, QString privateKey) const;

    // Held by value (it keeps no state), so that the copies taken for work on other threads
    // hold nothing of the registry that made this service.
    RsaKeyService m_rsa;
};

} // namespace quorvan::sync
