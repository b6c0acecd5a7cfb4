/*
 * Hands sealing, opening, derivation and file requests to the WorkerService and returns its
 * futures, while random bytes for keys and salts are drawn on the calling thread. Calls that take
 * a SecretKey first copy its bytes into a local buffer, which a guard wipes as the call returns.
 * The service keeps only a reference to its worker, so the worker must outlive it.
 */
#include "foundation/worker/crypto_service.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/worker/worker_service.h"

namespace quorvan {

CryptoService::CryptoService(WorkerService& worker) : m_worker(worker) {}

// Key bytes are read here, on the calling thread, so a destroyed key fails before any request
// is sent; the worker gets its own copy and this one is wiped on return.
QFuture<QByteArray> CryptoService::encrypt(const QByteArray& plaintext, const SecretKey& key,
                                           const QByteArray& aad) const
{
    QByteArray keyBytes = key.bytes();
    // Declared after keyBytes and so destroyed before it: the wipe finds the buffer still alive,
    // and also happens when the worker call throws.
    WipeOnExit wipe(keyBytes);
    return m_worker.encrypt(plaintext, keyBytes, aad);
}

QFuture<QByteArray> CryptoService::decrypt(const QByteArray& box, const SecretKey& key,
                                           const QByteArray& aad) const
{
    QByteArray keyBytes = key.bytes();
    WipeOnExit wipe(keyBytes);
    return m_worker.decrypt(box, keyBytes, aad);
}

QByteArray CryptoService::generateKey()
{
    return ossl::randomBytes(32);
}

QByteArray CryptoService::generateSalt(int length)
{
    // Checked first because left() would quietly give 32 bytes to a caller asking for 40.
    if (length < 0 || length > 32) {
        throw CryptoArgumentError(QStringLiteral("length"), QStringLiteral("must be between 0 and 32"));
    }
    // Draws 32 bytes whatever the length: 16 keeps the first half, 0 gives an empty array.
    return ossl::randomBytes(32).left(length);
}

QFuture<SecretKeyPtr> CryptoService::deriveKey(const QString& password, const QByteArray& salt) const
{
    return m_worker.deriveKey(password, salt);
}

QFuture<KdfV2Keys> CryptoService::deriveV2Keys(const QString& password, const QString& email,
                                               const QByteArray& salt) const
{
    return m_worker.deriveV2Keys(password, email, salt);
}

QFuture<FileEncryptResult> CryptoService::encryptFile(const QString& destinationPath, const SecretKey& key,
                                                      const QString& sourcePath) const
{
    QByteArray keyBytes = key.bytes();
    WipeOnExit wipe(keyBytes);
    // Both paths are strings, so swapping them here would go unnoticed by the compiler.
    return m_worker.encryptFile(destinationPath, keyBytes, sourcePath);
}

QFuture<std::optional<QByteArray>> CryptoService::decryptFile(const SecretKey& key, const QString& sourcePath,
                                                              const std::optional<QString>& dstPath) const
{
    QByteArray keyBytes = key.bytes();
    WipeOnExit wipe(keyBytes);
    return m_worker.decryptFile(dstPath, keyBytes, sourcePath);
}

} // namespace quorvan
