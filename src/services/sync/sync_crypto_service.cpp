#include "services/sync/sync_crypto_service.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/utils/json_input.h"
#include "foundation/utils/off_thread.h"
#include "foundation/worker/background_threads.h"
#include "foundation/worker/crypto_service.h"
#include "services/sync/bulk_json_field.h"
#include "services/sync/package_thread.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>

#include <exception>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvan::sync {

namespace {
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kSessionKeyBytes = 32;

// Runs a whole sealing or opening on the thread pool, so that requests on their way at the
// same time seal and open in parallel and the main loop stays free. Its failure comes back as it
// was thrown. `work` stays in the caller's frame, so no key text is copied to the other thread.
template <class Fn> QCoro::Task<void> onPool(Fn& work)
{
    std::exception_ptr failure;
    co_await offThread([&work, &failure] {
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

SyncCryptoService::SyncCryptoService(CryptoService& /*crypto*/, const RsaKeyService& rsa) : m_rsa(rsa) {}

QThreadPool& packageThread()
{
    static QThreadPool pool;
    static const bool once = [] {
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
        registerBackgroundPool(pool);
#if defined(__GLIBC__)
        // What one page takes stays in the heap for the next: sealing a 4 MiB page and opening
        // one (their texts, ciphertexts and payloads) come to over 20 MiB, which fetched fresh
        // from the system every time costs more than the sealing itself on a loaded machine. A
        // free end beyond two full bodies goes back to the system, and the server returns the
        // rest once large bodies stop. Left to itself the allocator raises both bounds to the
        // largest buffer it saw and keeps tens of megabytes for good.
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, int(2 * SyncPackage::kMaxJsonBytes));
#endif
        return true;
    }();
    Q_UNUSED(once);
    return pool;
}

namespace {

const QByteArray kUnsignedTail = QByteArrayLiteral("\"signature\":\"\"}");

QList<QByteArrayView> views(const QList<QByteArray>& parts)
{
    QList<QByteArrayView> out;
    out.reserve(parts.size());
    for (const QByteArray& part : parts) {
        out.append(part);
    }
    return out;
}
const QByteArray kEmptyCiphertext = QByteArrayLiteral("\"ciphertext\":\"\"");

// The JSON text of an own package whose signature is still to come (the text's last field,
// filled in once signed). The ciphertext, Base64 and so free of anything to escape, is put in
// whole rather than copied through the JSON value and its text.
QByteArray unsignedText(const SyncPackage& package)
{
    SyncPackage small = package;
    small.ciphertext.clear();
    const QByteArray frame = small.toJsonText();
    const qsizetype at = frame.indexOf(kEmptyCiphertext);
    if (at < 0) {
        return package.toJsonText();
    }
    const qsizetype split = at + kEmptyCiphertext.size() - 1;
    QByteArray text;
    text.reserve(frame.size() + package.ciphertext.size() + 1024);
    text.append(QByteArrayView(frame).first(split))
        .append(package.ciphertext)
        .append(QByteArrayView(frame).sliced(split));
    return text;
}

} // namespace

SyncCryptoService::Prepared SyncCryptoService::prepare(const OutgoingPayload& payload, const QString& purpose,
                                                       const QString& recipientDeviceId,
                                                       const QString& recipientPublicKey,
                                                       const QString& senderDeviceId,
                                                       const std::optional<QString>& requestId,
                                                       bool withText) const
{
    QByteArray keyBytes = CryptoService::generateKey();
    const SecretKeyPtr sessionKey = SecretKey::wipeAndTake(keyBytes);
    // The payload's text is sealed where it stands (AES-GCM in place): a file chunk's package
    // would otherwise be copied several times over.
    std::string body = payload.text();
    unsigned char nonce[kNonceBytes];
    unsigned char tag[kTagBytes];
    ossl::randomFill(nonce, kNonceBytes);
    {
        QByteArray sealingKey = sessionKey->bytes();
        WipeOnExit wipeKey(sealingKey);
        auto* bytes = reinterpret_cast<unsigned char*>(body.data());
        gcm::encrypt(reinterpret_cast<const unsigned char*>(sealingKey.constData()), nonce, nullptr, 0, bytes,
                     body.size(), bytes, tag);
    }
    Prepared out;
    SyncPackage& p = out.package;
    p.senderDeviceId = senderDeviceId;
    p.recipientDeviceId = recipientDeviceId;
    QByteArray keyText = base64::encode(sessionKey->bytes()).toLatin1();
    {
        QString keyTextString = QString::fromLatin1(keyText);
        secureWipe(keyText);
        p.encryptedSessionKey = m_rsa.encrypt(keyTextString, recipientPublicKey);
        keyTextString.fill(QLatin1Char('0'));
    }
    sessionKey->destroy();
    p.nonce = QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(nonce), kNonceBytes).toBase64());
    p.ciphertext = base64::encodeToBytes(QByteArrayView(body.data(), qsizetype(body.size())));
    p.mac = QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(tag), kTagBytes).toBase64());
    p.timestamp = QDateTime::currentMSecsSinceEpoch();
    p.requestId = requestId ? *requestId : base64::encode(CryptoService::generateSalt(16));
    p.alg = QString::fromLatin1(SyncPackage::kAlgorithm);
    p.keyVersion = 1;
    out.signedParts = p.signedParts(purpose);
    if (withText) {
        out.text = unsignedText(p);
    }
    return out;
}

QCoro::Task<SealedPackage> SyncCryptoService::seal(OutgoingPayload payload, QString purpose,
                                                   QString recipientDeviceId, QString recipientPublicKey,
                                                   QString senderDeviceId, QString senderPrivateKey,
                                                   std::optional<QString> requestId, bool withText) const
{
    // A copy of this service (with its own key service): the caller may drop the service, and
    // the registry the key service came from, while the work below runs on other threads.
    const SyncCryptoService self = *this;
    Prepared prepared = co_await onPackageThread([&] {
        return self.prepare(payload, purpose, recipientDeviceId, recipientPublicKey, senderDeviceId,
                            requestId, withText);
    });
    auto sign = [&] {
        prepared.package.signature = self.m_rsa.signPssParts(views(prepared.signedParts), senderPrivateKey);
    };
    co_await onPool(sign);
    SealedPackage out{std::move(prepared.package), std::move(prepared.text)};
    if (withText) {
        if (out.text.endsWith(kUnsignedTail)) {
            out.text.chop(2);
            out.text.append(out.package.signature.toLatin1()).append("\"}");
        } else {
            out.text = out.package.toJsonText();
        }
    }
    co_return out;
}

QCoro::Task<SealedPackage> SyncCryptoService::sealForDevice(OutgoingPayload payload, QString purpose,
                                                            QString recipientDeviceId,
                                                            QString recipientPublicKey,
                                                            QString senderDeviceId, QString senderPrivateKey,
                                                            std::optional<QString> requestId) const
{
    co_return co_await seal(std::move(payload), std::move(purpose), std::move(recipientDeviceId),
                            std::move(recipientPublicKey), std::move(senderDeviceId),
                            std::move(senderPrivateKey), std::move(requestId), true);
}

QCoro::Task<SyncPackage> SyncCryptoService::encryptForDevice(Payload payload, QString purpose,
                                                             QString recipientDeviceId,
                                                             QString recipientPublicKey,
                                                             QString senderDeviceId, QString senderPrivateKey,
                                                             std::optional<QString> requestId) const
{
    SealedPackage out = co_await seal(std::move(payload), std::move(purpose), std::move(recipientDeviceId),
                                      std::move(recipientPublicKey), std::move(senderDeviceId),
                                      std::move(senderPrivateKey), std::move(requestId), false);
    co_return std::move(out.package);
}

QCoro::Task<SyncPackage> SyncCryptoService::readPackage(QByteArray text) const
{
    co_return co_await onPackageThread([text = std::move(text)] { return SyncPackage::fromJsonText(text); });
}

void SyncCryptoService::verify(const QString& localDeviceId, const std::optional<QString>& expectedRequestId,
                               const QString& expectedSenderDeviceId, const SyncPackage& package,
                               const QString& purpose, const QString& senderPublicKey,
                               const std::optional<QString>& countersignature) const
{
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
    if (!m_rsa.verifyPssParts(views(package.signedParts(purpose)), package.signature, senderPublicKey)) {
        if (!countersignature ||
            !verifyCountersignature(package, purpose, *countersignature, senderPublicKey)) {
            throw PackageAuthException(PackageAuthException::badSignature);
        }
    }
    if (expectedRequestId && package.requestId != *expectedRequestId) {
        throw PackageAuthException(PackageAuthException::requestMismatch);
    }
}

QByteArray SyncCryptoService::unwrapSessionKey(const SyncPackage& package, const QString& privateKey) const
{
    QString keyText = m_rsa.decrypt(package.encryptedSessionKey, privateKey);
    QByteArray keyBytes = base64::decode(keyText);
    keyText.fill(QLatin1Char('0'));
    if (keyBytes.size() != kSessionKeyBytes) {
        secureWipe(keyBytes);
        throw CryptoFormatError(QStringLiteral("session key has the wrong length"));
    }
    return keyBytes;
}

Payload SyncCryptoService::openBox(const SyncPackage& package, const QByteArray& sessionKey)
{
    const QByteArray nonce = base64::decode(package.nonce);
    const QByteArray mac = base64::decode(package.mac);
    if (nonce.size() != kNonceBytes || mac.size() != kTagBytes) {
        throw CryptoFormatError(QStringLiteral("nonce or tag has the wrong length"));
    }
    if (sessionKey.size() != kSessionKeyBytes) {
        throw CryptoError(QStringLiteral("AES-GCM key must be 32 bytes"));
    }
    // Opened where it was decoded (AES-GCM in place).
    QByteArray plaintext = base64::decode(package.ciphertext);
    WipeOnExit wipePlaintext(plaintext);
    auto* bytes = reinterpret_cast<unsigned char*>(plaintext.data());
    const auto u = [](const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); };
    if (!gcm::decrypt(u(sessionKey), u(nonce), nullptr, 0, bytes, std::size_t(plaintext.size()), bytes,
                      u(mac))) {
        throw CryptoError(QStringLiteral("AES-GCM authentication failed"));
    }
    // A page's bulk and a file chunk's data, the payload's last member, are taken out past the
    // JSON parser.
    auto json = parseBulkJson<Payload>(
        std::string_view(plaintext.constData(), std::size_t(plaintext.size())),
        JsonLimits(std::size_t(SyncPackage::kMaxJsonBytes), SyncPackage::kMaxPayloadItems));
    if (!json.is_object()) {
        throw SyncFormatError(QStringLiteral("package payload is not a JSON object"));
    }
    return json;
}

QCoro::Task<Payload> SyncCryptoService::decrypt(SyncPackage package, QString privateKey) const
{
    // A copy of this service (with its own key service): the caller may drop the service, and
    // the registry the key service came from, while the work below runs on other threads.
    const SyncCryptoService self = *this;
    QByteArray sessionKey;
    auto unwrap = [&] { sessionKey = self.unwrapSessionKey(package, privateKey); };
    co_await onPool(unwrap);
    WipeOnExit wipeKey(sessionKey);
    co_return co_await onPackageThread([&] { return openBox(package, sessionKey); });
}

QCoro::Task<Payload> SyncCryptoService::openPackage(QString localDeviceId,
                                                    std::optional<QString> expectedRequestId,
                                                    QString expectedSenderDeviceId, SyncPackage package,
                                                    QString purpose, QString senderPublicKey,
                                                    QString ownPrivateKey) const
{
    // A copy of this service (with its own key service): the caller may drop the service, and
    // the registry the key service came from, while the work below runs on other threads.
    const SyncCryptoService self = *this;
    // The check and the session key's RSA step in one go on the pool: each trip to another
    // thread costs a wake-up, which on a loaded machine is worth milliseconds.
    QByteArray sessionKey;
    WipeOnExit wipeKey(sessionKey);
    auto checkAndUnwrap = [&] {
        self.verify(localDeviceId, expectedRequestId, expectedSenderDeviceId, package, purpose,
                    senderPublicKey, std::nullopt);
        sessionKey = self.unwrapSessionKey(package, ownPrivateKey);
    };
    co_await onPool(checkAndUnwrap);
    co_return co_await onPackageThread([&] { return openBox(package, sessionKey); });
}

QCoro::Task<OpenedPackage> SyncCryptoService::openPackageWithFallback(
    QString localDeviceId, QString expectedSenderDeviceId, std::optional<QString> previousPrivateKey,
    SyncPackage package, QString ownPrivateKey, QString purpose, QString senderPublicKey,
    std::optional<QString> countersignature, std::optional<QString> expectedRequestId) const
{
    // A copy of this service (with its own key service): the caller may drop the service, and
    // the registry the key service came from, while the work below runs on other threads.
    const SyncCryptoService self = *this;
    // As in openPackage, the check and the own key's RSA step go to the pool together; a failure
    // of that step falls back like any other failure of the decryption.
    QByteArray sessionKey;
    WipeOnExit wipeKey(sessionKey);
    std::exception_ptr unwrapFailure;
    auto checkAndUnwrap = [&] {
        self.verify(localDeviceId, expectedRequestId, expectedSenderDeviceId, package, purpose,
                    senderPublicKey, countersignature);
        try {
            sessionKey = self.unwrapSessionKey(package, ownPrivateKey);
        } catch (const QuorvanError&) {
            unwrapFailure = std::current_exception();
        }
    };
    co_await onPool(checkAndUnwrap);
    try {
        if (unwrapFailure) {
            std::rethrow_exception(unwrapFailure);
        }
        OpenedPackage opened{co_await onPackageThread([&] { return openBox(package, sessionKey); }), false};
        co_return opened;
    } catch (const QuorvanError&) {
        if (!previousPrivateKey) {
            throw;
        }
    }
    OpenedPackage opened{co_await self.decrypt(package, *previousPrivateKey), true};
    co_return opened;
}

QString SyncCryptoService::countersign(const SyncPackage& package, const QString& purpose,
                                       const QString& previousPrivateKey) const
{
    return m_rsa.signPss(package.signedBytes(purpose), previousPrivateKey);
}

bool SyncCryptoService::verifyCountersignature(const SyncPackage& package, const QString& purpose,
                                               const QString& countersignature,
                                               const QString& publicKey) const
{
    if (countersignature.isEmpty() || publicKey.isEmpty()) {
        return false;
    }
    return m_rsa.verifyPss(package.signedBytes(purpose), countersignature, publicKey);
}

} // namespace quorvan::sync
