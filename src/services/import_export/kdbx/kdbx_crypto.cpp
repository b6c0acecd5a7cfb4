/*
 * Derives the keys of the outer format from the master seed and the transformed key.
 * encryptionKey() gives 32 bytes; hmacBaseKey() gives 64 bytes, which blockHmacKey() mixes with an
 * index so that each block has a MAC key of its own. The joined inputs are wiped once hashed,
 * since they contain key material. The order of the joined parts is part of the format: changing
 * it gives other keys.
 */
#include "services/import_export/kdbx/kdbx_crypto.h"

#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/secret_key.h"
#include "services/import_export/kdbx/kdbx_byte_reader.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quorvan {

namespace KdbxCipher {
QByteArray aes256()
{
    return QByteArray::fromHex("31C1F2E6BF714350BE5805216AFC5AFF");
}
QByteArray chaCha20()
{
    return QByteArray::fromHex("D6038A2B8B6F4CB5A524339A31DBB59A");
}
QByteArray twofish()
{
    return QByteArray::fromHex("AD68F29F576F4BB9A36AD47AF965346C");
}
} // namespace KdbxCipher

QByteArray KdbxCrypto::sha256Of(const QByteArray& data)
{
    return ossl::sha256(data);
}

QByteArray KdbxCrypto::sha512Of(const QByteArray& data)
{
    QByteArray out(SHA512_DIGEST_LENGTH, Qt::Uninitialized);
    SHA512(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
           reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QByteArray KdbxCrypto::hmacSha256(const QByteArray& key, const QByteArray& data)
{
    return ossl::hmacSha256(key, data);
}

QByteArray KdbxCrypto::hmacSha256(const QByteArray& key, std::initializer_list<QByteArrayView> parts)
{
    using Mac = std::unique_ptr<EVP_MAC, ossl::Deleter<EVP_MAC, EVP_MAC_free>>;
    using MacCtx = std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
    const Mac mac(ossl::checked(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr), "HMAC fetch"));
    const MacCtx ctx(ossl::checked(EVP_MAC_CTX_new(mac.get()), "HMAC context"));
    // OpenSSL takes the digest name as a non-const pointer and keeps only that pointer in the
    // parameter, so the array must live until EVP_MAC_init has run.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // EVP_MAC_init reads a null key as "no key given", so an empty key is passed as a valid
    // pointer with length 0.
    static const unsigned char emptyKey[1] = {0};
    const auto* keyData = key.isEmpty() ? emptyKey : reinterpret_cast<const unsigned char*>(key.constData());
    ossl::check(EVP_MAC_init(ctx.get(), keyData, size_t(key.size()), params), "HMAC init");
    // Feeding the parts in turn gives the same MAC as feeding them joined; an empty part changes
    // nothing.
    for (const QByteArrayView part : parts) {
        ossl::check(EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()),
                                   size_t(part.size())),
                    "HMAC update");
    }
    QByteArray out(32, Qt::Uninitialized);
    size_t length = 0;
    ossl::check(EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, 32),
                "HMAC final");
    return out;
}

QByteArray KdbxCrypto::encryptionKey(const QByteArray& masterSeed, const QByteArray& transformedKey)
{
    QByteArray joined = masterSeed + transformedKey;
    QByteArray key = sha256Of(joined);
    secureWipe(joined);
    return key;
}

QByteArray KdbxCrypto::hmacBaseKey(const QByteArray& masterSeed, const QByteArray& transformedKey)
{
    // The trailing 0x01 is a single raw byte, not a digit character.
    QByteArray joined = masterSeed + transformedKey + QByteArray(1, '\x01');
    QByteArray key = sha512Of(joined);
    secureWipe(joined);
    return key;
}

QByteArray KdbxCrypto::blockHmacKey(const QByteArray& baseKey, quint64 index)
{
    // The index always takes 8 bytes: index 1 is 01 followed by seven zero bytes, so a 64-byte
    // base key makes 72 bytes to hash.
    QByteArray joined = kdbxLeBytes(index, 8) + baseKey;
    QByteArray key = sha512Of(joined);
    secureWipe(joined);
    return key;
}

bool kdbxConstantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    return ossl::constantTimeEquals(a, b);
}

} // namespace quorvan
