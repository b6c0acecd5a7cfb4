/*
 * Seals a payload for one recipient and opens it again on the other side. Sealing encrypts under a
 * fresh session key, wraps that key with RSA, splits the sealed box into the package fields and
 * signs last. Opening runs the other way: verify() decides on the sender first, and only then does
 * decrypt() unwrap the key, rejoin the box and parse the JSON. The private-key work of sealing and
 * opening goes through onPool(), while public-key work stays on the calling thread.
 */
#include "core/sync/sync_crypto_service.h"

#include "core/crypto/base64.h"
#include "core/crypto/crypto_error.h"
#include "core/crypto/crypto_service.h"
#include "core/crypto/rsa_key_service.h"
#include "core/crypto/secret_key.h"
#include "utils/json_input.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace quorvan::sync {

namespace {
// A sealed box is laid out as nonce, ciphertext, tag. encryptForDevice() cuts it at these sizes
// and decrypt() joins it again in the same order.
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kSessionKeyBytes = 32;

// Runs the RSA work with a private key on the thread pool, so that requests on their way at the
// same time sign and open in parallel and the main loop stays free. Its failure comes back as it
// was thrown. `work` stays in the caller's frame, so no key text is copied to the other thread.
template <class Fn> QCoro::Task<void> onPool(Fn& work)
{
    std::exception_ptr failure;
    // The job refers to locals of this coroutine, which stay alive because the coroutine is
    // suspended here until the job has ended.
    co_await QtConcurrent::run([&work, &failure] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
}
} // namespace

SyncCryptoService::SyncCryptoService(CryptoService& crypto, const RsaKeyService& rsa)
    : m_crypto(crypto), m_rsa(rsa)
{
}

QCoro::Task<SyncPackage> SyncCryptoService::encryptForDevice(Payload payload, QString purpose,
                                                             QString recipientDeviceId,
                                                             QString recipientPublicKey,
                                                             QString senderDeviceId, QString senderPrivateKey,
                                                             std::optional<QString> requestId) const
{
    QByteArray keyBytes = CryptoService::generateKey();
    const SecretKeyPtr sessionKey = SecretKey::wipeAndTake(keyBytes);
    const QByteArray plaintext = QByteArray::fromStdString(payload.dump());
    const QByteArray box = co_await m_crypto.encrypt(plaintext, *sessionKey);
    // Checked before the box is cut. The smallest accepted box has 28 bytes, 12 of nonce and 16 of
    // tag, which leaves an empty ciphertext.
    if (box.size() < kNonceBytes + kTagBytes) {
        throw CryptoError(QStringLiteral("sealed box too short"));
    }
    SyncPackage p;
    p.senderDeviceId = senderDeviceId;
    p.recipientDeviceId = recipientDeviceId;
    // The RSA service takes text, so the raw key travels as Base64 inside the RSA encryption.
    // decrypt() undoes this in reverse: RSA first, then Base64.
    QByteArray keyText = base64::encode(sessionKey->bytes()).toLatin1();
    {
        QString keyTextString = QString::fromLatin1(keyText);
        secureWipe(keyText);
        p.encryptedSessionKey = m_rsa.encrypt(keyTextString, recipientPublicKey);
        keyTextString.fill(QLatin1Char('0'));
    }
    sessionKey->destroy();
    p.nonce = base64::encode(box.left(kNonceBytes));
    // For a box of 128 bytes this takes the 100 bytes from position 12, leaving the last 16 for
    // the tag.
    p.ciphertext = base64::encode(box.mid(kNonceBytes, box.size() - kNonceBytes - kTagBytes));
    p.mac = base64::encode(box.right(kTagBytes));
    p.timestamp = QDateTime::currentMSecsSinceEpoch();
    // A caller that answers a request passes that request's id, which the other side can compare
    // through expectedRequestId in verify(). Otherwise the package gets a random id of its own.
    p.requestId = requestId ? *requestId : base64::encode(CryptoService::generateSalt(16));
    p.alg = QString::fromLatin1(SyncPackage::kAlgorithm);
    p.keyVersion = 1;
    // Computed after the package fields are filled in, since a signed field that changed
    // afterwards would make the signature fail at the recipient.
    const QByteArray signedBytes = p.signedBytes(purpose);
    auto sign = [&] { p.signature = m_rsa.signPss(signedBytes, senderPrivateKey); };
    co_await onPool(sign);
    co_return p;
}

void SyncCryptoService::verify(const QString& localDeviceId, const std::optional<QString>& expectedRequestId,
                               const QString& expectedSenderDeviceId, const SyncPackage& package,
                               const QString& purpose, const QString& senderPublicKey,
                               const std::optional<QString>& countersignature) const
{
    // The order decides which error is reported. The plain comparisons come before the costly
    // signature check, so a package for another device is refused as recipientMismatch whatever
    // its signature is.
    if (package.senderDeviceId != expectedSenderDeviceId) {
        throw PackageAuthException(PackageAuthException::senderMismatch);
    }
    if (package.recipientDeviceId != localDeviceId) {
        throw PackageAuthException(PackageAuthException::recipientMismatch);
    }
    if (package.alg != QLatin1String(SyncPackage::kAlgorithm) || package.signature.isEmpty()) {
        throw PackageAuthException(PackageAuthException::unsigned_);
    }
    if (senderPublicKey.isEmpty()) {
        throw PackageAuthException(PackageAuthException::noSenderKey);
    }
    if (package.requestId.isEmpty()) {
        throw PackageAuthException(PackageAuthException::noRequestId);
    }
    const QByteArray bytes = package.signedBytes(purpose);
    if (!m_rsa.verifyPss(bytes, package.signature, senderPublicKey)) {
        // The countersignature is consulted only when the package's own signature fails, and
        // against the same sender key. Without one, the failure is final.
        if (!countersignature ||
            !verifyCountersignature(package, purpose, *countersignature, senderPublicKey)) {
            throw PackageAuthException(PackageAuthException::badSignature);
        }
    }
    // Comes after the signature check, so requestMismatch is reported only for a package that
    // really comes from the sender. Without an expected id the comparison is skipped.
    if (expectedRequestId && package.requestId != *expectedRequestId) {
        throw PackageAuthException(PackageAuthException::requestMismatch);
    }
}

QCoro::Task<Payload> SyncCryptoService::decrypt(SyncPackage package, QString privateKey) const
{
    QString keyText;
    auto open = [&] { keyText = m_rsa.decrypt(package.encryptedSessionKey, privateKey); };
    co_await onPool(open);
    QByteArray keyBytes = base64::decode(keyText);
    keyText.fill(QLatin1Char('0'));
    // Base64 text of any length can come out of the RSA step, so the length is checked before the
    // bytes are used as a key.
    if (keyBytes.size() != kSessionKeyBytes) {
        secureWipe(keyBytes);
        throw CryptoFormatError(QStringLiteral("session key has the wrong length"));
    }
    const SecretKeyPtr sessionKey = SecretKey::wipeAndTake(keyBytes);
    const QByteArray nonce = base64::decode(package.nonce);
    const QByteArray mac = base64::decode(package.mac);
    // The box is rejoined by position alone: a nonce of 13 bytes would shift the ciphertext by
    // one. Exact lengths keep each part in its place.
    if (nonce.size() != kNonceBytes || mac.size() != kTagBytes) {
        throw CryptoFormatError(QStringLiteral("nonce or tag has the wrong length"));
    }
    const QByteArray box = nonce + base64::decode(package.ciphertext) + mac;
    QByteArray plaintext = co_await m_crypto.decrypt(box, *sessionKey);
    sessionKey->destroy();
    auto json = parseJsonInput<Payload>(plaintext);
    secureWipe(plaintext);
    // Valid JSON such as an array or a number is refused too, as callers expect named fields.
    if (!json.is_object()) {
        throw SyncFormatError(QStringLiteral("package payload is not a JSON object"));
    }
    co_return json;
}

QCoro::Task<Payload> SyncCryptoService::openPackage(QString localDeviceId,
                                                    std::optional<QString> expectedRequestId,
                                                    QString expectedSenderDeviceId, SyncPackage package,
                                                    QString purpose, QString senderPublicKey,
                                                    QString ownPrivateKey) const
{
    // Throws before the private key is used when the package is not acceptable.
    verify(localDeviceId, expectedRequestId, expectedSenderDeviceId, package, purpose, senderPublicKey,
           std::nullopt);
    co_return co_await decrypt(std::move(package), std::move(ownPrivateKey));
}

QCoro::Task<OpenedPackage> SyncCryptoService::openPackageWithFallback(
    QString localDeviceId, QString expectedSenderDeviceId, std::optional<QString> previousPrivateKey,
    SyncPackage package, QString ownPrivateKey, QString purpose, QString senderPublicKey,
    std::optional<QString> countersignature, std::optional<QString> expectedRequestId) const
{
    verify(localDeviceId, expectedRequestId, expectedSenderDeviceId, package, purpose, senderPublicKey,
           countersignature);
    try {
        // The package is copied, not moved, because the second attempt below needs it again.
        OpenedPackage opened{co_await decrypt(package, ownPrivateKey), false};
        co_return opened;
    } catch (const QuorvanError&) {
        // Without a previous key the error of the first attempt goes to the caller. Otherwise
        // control leaves the handler before the retry, since co_await is not allowed inside a
        // catch block.
        if (!previousPrivateKey) {
            throw;
        }
    }
    OpenedPackage opened{co_await decrypt(package, *previousPrivateKey), true};
    co_return opened;
}

QString SyncCryptoService::countersign(const SyncPackage& package, const QString& purpose,
                                       const QString& previousPrivateKey) const
{
    // Signs the same bytes as the package's own signature, so a peer that still knows only the
    // previous public key can check them in verify().
    return m_rsa.signPss(package.signedBytes(purpose), previousPrivateKey);
}

bool SyncCryptoService::verifyCountersignature(const SyncPackage& package, const QString& purpose,
                                               const QString& countersignature,
                                               const QString& publicKey) const
{
    // An empty signature or key counts as "not verified" and is not an error.
    if (countersignature.isEmpty() || publicKey.isEmpty()) {
        return false;
    }
    return m_rsa.verifyPss(package.signedBytes(purpose), countersignature, publicKey);
}

} // namespace quorvan::sync
