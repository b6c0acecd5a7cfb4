#pragma once

// Thin RAII layer over OpenSSL objects plus the handful of primitives the crypto code shares
// (random bytes, hashes, HMAC, HKDF, PBKDF2, constant-time comparison). Kept out of the public
// headers of the services so that OpenSSL headers stay in .cpp files.

#include <QByteArray>
#include <QString>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

namespace quorvan::ossl {

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
// A big number holding a secret: overwritten when released.
using SecretBn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;

// Throws CryptoError with the context and the library's first queued error; clears the queue.
[[noreturn]] void throwLastError(const char* context);
// Throws when ok is false.
inline void check(int ok, const char* context)
{
    if (ok <= 0) {
        throwLastError(context);
    }
}
template <typename P> P checked(P p, const char* context)
{
    if (!p) {
        throwLastError(context);
    }
    return p;
}

Bn newBn();
SecretBn newSecretBn();
BnCtx newBnCtx();
Bn bnFromBytes(const QByteArray& bytes);
SecretBn secretBnFromBytes(const QByteArray& bytes);
// Minimal big-endian bytes; zero is the single byte 0x00.
QByteArray bnToBytes(const BIGNUM* n);
// Big-endian bytes left-padded with zeros to length (a longer value is returned unpadded).
QByteArray bnToPadded(const BIGNUM* n, int length);

// The library's cipher and digest implementations, fetched once.
const EVP_CIPHER* aes256Gcm();
const EVP_MD* sha256();

// Bytes from the operating system's secure random generator; throws on failure.
QByteArray randomBytes(int count);
void randomFill(unsigned char* data, std::size_t size);

QByteArray sha256(const QByteArray& data);
// Incremental SHA-256 (the library's, several times faster than QCryptographicHash's).
class Sha256Stream {
  public:
    Sha256Stream();
    void add(const char* data, std::size_t length);
    void add(const QByteArray& data) { add(data.constData(), std::size_t(data.size())); }
    // Lower-case hex of the digest; the stream is used up.
    QString hex();

  private:
    MdCtx m_ctx;
};
QByteArray hmacSha256(const QByteArray& key, const QByteArray& message);
// HKDF-SHA-256 (RFC 5869); an empty salt means 32 zero bytes.
QByteArray hkdfSha256(const QByteArray& ikm, const QByteArray& salt, const QByteArray& info, int length);
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length);

// True when both are the same length and equal; the time does not depend on where they differ.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

} // namespace quorvan::ossl
