/*
 * Seals the data key under a key derived from the master password, and opens it again. Wrapping
 * draws a new salt, awaits the derivation and then the encryption; the salt travels with the box,
 * so unwrapping can repeat the derivation the text's version calls for. The CryptoService is held
 * by reference across each co_await and must outlive the task.
 */
#include "foundation/worker/data_key_wrapping.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/worker/crypto_service.h"

#include <QCoro/QCoroFuture>

namespace quorvan::data_key_wrapping {

QCoro::Task<WrappedDataKeyV1> wrapV1(CryptoService& crypto, SecretKeyPtr dataKey, QString password)
{
    QByteArray keyBytes = dataKey->bytes();
    // Lives in the coroutine frame, so the raw key copy stays usable across both awaits and is
    // wiped when the coroutine ends, by exception too.
    WipeOnExit wipe(keyBytes);
    const QByteArray salt = CryptoService::generateSalt(WrappedDataKeyV1::kSaltLength);
    const SecretKeyPtr kek = co_await crypto.deriveKey(password, salt);
    const QByteArray box = co_await crypto.encrypt(keyBytes, *kek);
    kek->destroy();
    co_return WrappedDataKeyV1(salt, box);
}

QCoro::Task<WrappedDataKeyV2Result> wrapV2(CryptoService& crypto, SecretKeyPtr dataKey, QString password,
                                           QString email)
{
    QByteArray keyBytes = dataKey->bytes();
    WipeOnExit wipe(keyBytes);
    const QByteArray salt = CryptoService::generateSalt(WrappedDataKeyV2::kSaltLength);
    KdfV2Keys keys = co_await crypto.deriveV2Keys(password, email, salt);
    // The header built from the salt is authenticated with the box; unwrap must supply the same
    // bytes through aad().
    const QByteArray box =
        co_await crypto.encrypt(keyBytes, *keys.kek, WrappedDataKeyV2::headerFor(salt).toUtf8());
    keys.kek->destroy();
    co_return WrappedDataKeyV2Result{WrappedDataKeyV2(salt, box), keys.x};
}

QCoro::Task<SecretKeyPtr> unwrap(CryptoService& crypto, QString wrappedText, QString password,
                                 std::optional<QString> email)
{
    const std::shared_ptr<WrappedDataKey> wrapped = WrappedDataKey::parse(wrappedText);
    SecretKeyPtr kek;
    if (wrapped->version() == 2) {
        // An e-mail of spaces alone counts as missing.
        if (!email || email->trimmed().isEmpty()) {
            throw CryptoArgumentError(QStringLiteral("email"),
                                      QStringLiteral("required for a version 2 wrapped key"));
        }
        KdfV2Keys keys = co_await crypto.deriveV2Keys(password, *email, wrapped->salt());
        // Opening needs only the key-encryption key, so x is wiped at once.
        secureWipe(keys.x);
        kek = keys.kek;
    } else {
        kek = co_await crypto.deriveKey(password, wrapped->salt());
    }
    QByteArray plain;
    try {
        plain = co_await crypto.decrypt(wrapped->box(), *kek, wrapped->aad());
    } catch (...) {
        kek->destroy();
        throw;
    }
    kek->destroy();
    co_return SecretKey::wipeAndTake(plain);
}

} // namespace quorvan::data_key_wrapping
