/*
 * Wraps OpenSSL big numbers, random bytes, hashing, HMAC and key derivation so that callers pass
 * QByteArray values and owning handles. Results of library calls go through check or checked, and
 * throwLastError turns OpenSSL's error queue into a CryptoError. The digest and cipher objects are
 * fetched once and shared by later calls for the life of the process. HKDF normally uses the
 * library's own derivation, but builds its output from hmacSha256 when the input key is empty.
 */
#include "foundation/crypto/openssl_util.h"

#include "foundation/crypto/crypto_error.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <limits>

namespace quorvan::ossl {

// Takes the oldest queued error for the message, then empties the queue so leftovers cannot be
// blamed on a later failure. With nothing queued, the context alone is the message.
void throwLastError(const char* context)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    QString text = QString::fromLatin1(context);
    if (code != 0) {
        char buffer[256] = {};
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += QStringLiteral(": ") + QString::fromLatin1(buffer);
    }
    throw CryptoError(text);
}

Bn newBn()
{
    return Bn(checked(BN_new(), "BN_new"));
}

// Uses OpenSSL's secure heap where one is set up. The constant-time flag makes operations that
// honour it choose code paths that do not depend on the value.
SecretBn newSecretBn()
{
    SecretBn n(checked(BN_secure_new(), "BN_secure_new"));
    BN_set_flags(n.get(), BN_FLG_CONSTTIME);
    return n;
}

BnCtx newBnCtx()
{
    return BnCtx(checked(BN_CTX_new(), "BN_CTX_new"));
}

// Reads the bytes as an unsigned big-endian number; the null target makes OpenSSL allocate the
// result.
Bn bnFromBytes(const QByteArray& bytes)
{
    Bn n(checked(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()), nullptr),
        "BN_bin2bn"));
    return n;
}

SecretBn secretBnFromBytes(const QByteArray& bytes)
{
    // Decoding into an existing secret number keeps the value in its allocation and under its
    // constant-time flag.
    SecretBn n = newSecretBn();
    check(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()), n.get()) !=
              nullptr,
          "BN_bin2bn");
    return n;
}

QByteArray bnToBytes(const BIGNUM* n)
{
    const int size = BN_num_bytes(n);
    // Zero has no significant bytes, so it is encoded as one zero byte rather than as an empty
    // array.
    if (size == 0) {
        return QByteArray(1, '\0');
    }
    QByteArray out(size, Qt::Uninitialized);
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Pads with zeros on the left: 0x1234 with length 4 gives 00 00 12 34. A number too large for
// length is returned whole, not cut, so the result can be longer than asked.
QByteArray bnToPadded(const BIGNUM* n, int length)
{
    const int size = BN_num_bytes(n);
    if (size > length) {
        return bnToBytes(n);
    }
    QByteArray out(length, Qt::Uninitialized);
    check(BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), length), "BN_bn2binpad");
    return out;
}

const EVP_CIPHER* aes256Gcm()
{
    // Fetched once: implicit fetching on every init costs more than a small seal.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // A failed fetch stays null in the static and is not retried, so the check runs on every call.
    return checked(cipher, "EVP_CIPHER_fetch");
}

const EVP_MD* sha256()
{
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return checked(md, "EVP_MD_fetch");
}

// RAND_bytes takes an int count, so larger requests are filled in several pieces. A size of zero
// does nothing.
void randomFill(unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const int chunk = int(std::min<std::size_t>(size, std::size_t(std::numeric_limits<int>::max())));
        check(RAND_bytes(data, chunk), "RAND_bytes");
        data += chunk;
        size -= std::size_t(chunk);
    }
}

QByteArray randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    randomFill(reinterpret_cast<unsigned char*>(out.data()), std::size_t(count));
    return out;
}

QByteArray sha256(const QByteArray& data)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int length = 0;
    check(EVP_Digest(data.constData(), std::size_t(data.size()), reinterpret_cast<unsigned char*>(out.data()),
                     &length, sha256(), nullptr),
          "EVP_Digest");
    return out;
}

Sha256Stream::Sha256Stream() : m_ctx(checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new"))
{
    check(EVP_DigestInit_ex2(m_ctx.get(), sha256(), nullptr), "SHA-256 init");
}

void Sha256Stream::add(const char* data, std::size_t length)
{
    check(EVP_DigestUpdate(m_ctx.get(), data, length), "SHA-256 update");
}

// Finalises the context, so call it once, after the last add; the stream is not reset for further
// data.
QString Sha256Stream::hex()
{
    unsigned char digest[32];
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(m_ctx.get(), digest, &length), "SHA-256 final");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 32).toHex());
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message)
{
    QByteArray out(32, Qt::Uninitialized);
    unsigned int length = 0;
    // HMAC() refuses a null key pointer even for an empty key.
    static const unsigned char emptyKey[1] = {0};
    const void* keyData =
        key.isEmpty() ? static_cast<const void*>(emptyKey) : static_cast<const void*>(key.constData());
    checked(HMAC(sha256(), keyData, int(key.size()),
                 reinterpret_cast<const unsigned char*>(message.constData()), std::size_t(message.size()),
                 reinterpret_cast<unsigned char*>(out.data()), &length),
            "HMAC");
    return out;
}

QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info, int length)
{
    // HKDF numbers its 32-byte blocks with a single byte starting at 1, which caps the output at
    // 255 * 32 = 8160 bytes.
    if (length < 0 || length > 255 * 32) {
        throw CryptoArgumentError(QStringLiteral("length"), QStringLiteral("out of range for HKDF-SHA-256"));
    }
    QByteArray out(length, Qt::Uninitialized);
    if (length == 0) {
        return out;
    }
    PKeyCtx ctx(checked(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), "EVP_PKEY_CTX_new_id"));
    static const QByteArray zeroSalt(32, '\0');
    // HKDF defines a missing salt as one hash length of zero bytes, so both paths below use the
    // same value.
    const QByteArray& s = salt.isEmpty() ? zeroSalt : salt;
    check(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init");
    check(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()), "HKDF md");
    check(EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(s.constData()),
                                      int(s.size())),
          "HKDF salt");
    // The library refuses an empty key; HKDF with an empty IKM is still well defined, so fall
    // back to HMAC by hand for that case.
    if (ikm.isEmpty()) {
        // Extract step: the salt is the HMAC key and the input key is the message.
        const QByteArray prk = hmacSha256(s, ikm);
        QByteArray t;
        QByteArray result;
        // Each block hashes the previous block, the info and the counter. For length 42, two
        // rounds give 64 bytes, of which the first 42 are returned.
        for (int i = 1; result.size() < length; ++i) {
            t = hmacSha256(prk, t + info + char(i));
            result += t;
        }
        return result.left(length);
    }
    check(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(ikm.constData()),
                                     int(ikm.size())),
          "HKDF key");
    if (!info.isEmpty()) {
        check(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.constData()),
                                          int(info.size())),
              "HKDF info");
    }
    std::size_t outLength = std::size_t(length);
    check(EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength),
          "HKDF derive");
    return out;
}

// The cost grows with iterations, and again for each further 32 bytes of length, since every
// output block repeats the full count.
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length)
{
    QByteArray out(length, Qt::Uninitialized);
    check(PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                            reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                            iterations, sha256(), length, reinterpret_cast<unsigned char*>(out.data())),
          "PBKDF2");
    return out;
}

// Differing sizes return at once, so only the contents are hidden from timing, not the length. For
// equal sizes the comparison time does not depend on where the bytes differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    return CRYPTO_memcmp(a.constData(), b.constData(), std::size_t(a.size())) == 0;
}

} // namespace quorvan::ossl
