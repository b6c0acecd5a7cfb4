/*
 * Encrypts byte arrays with AES-256-GCM into self-contained boxes laid out as nonce, ciphertext
 * and tag, and opens them again. The sealed_box functions check sizes and lay out the buffer, then
 * hand raw pointers to the gcm functions, which trust those sizes. All gcm calls on a thread share
 * one cipher context, set up anew with key, nonce and associated data for each message. Opening
 * needs the same key and associated data as sealing, and yields plaintext only if the tag matches.
 */
#include "foundation/crypto/sealed_box.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/secret_key.h"

#include <cstring>

#include <limits>

namespace quorvan {

namespace gcm {

namespace {

// One context per thread, so no locking is needed, but one message must be finished before the
// next starts. It is freed when the thread ends; callers must not free it.
EVP_CIPHER_CTX* threadContext()
{
    thread_local ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    return ossl::checked(ctx.get(), "EVP_CIPHER_CTX_new");
}

// EVP lengths are int; feed long inputs in pieces.
template <typename F> void forEachPiece(std::size_t length, F&& f)
{
    // 1 GiB fits an int and is a multiple of the 16-byte block. A length of 2.5 GiB is fed as 1, 1
    // and 0.5 GiB; a length of zero makes no call.
    constexpr std::size_t kPiece = std::size_t(1) << 30;
    std::size_t done = 0;
    while (done < length) {
        const std::size_t n = std::min(kPiece, length - done);
        f(done, int(n));
        done += n;
    }
}

void init(EVP_CIPHER_CTX* ctx, int encrypting, const unsigned char* key, const unsigned char* nonce,
          const unsigned char* aad, std::size_t aadLength)
{
    // The cipher and the IV length are set by the first init of the context and kept; later
    // inits only change key and nonce.
    if (EVP_CIPHER_CTX_get0_cipher(ctx) != ossl::aes256Gcm() ||
        EVP_CIPHER_CTX_is_encrypting(ctx) != encrypting) {
        ossl::check(EVP_CipherInit_ex2(ctx, ossl::aes256Gcm(), nullptr, nullptr, encrypting, nullptr),
                    "AES-GCM init");
    }
    // Runs for every message: it resets the counter and the tag computation, which must not carry
    // over from the previous one.
    ossl::check(EVP_CipherInit_ex2(ctx, nullptr, key, nonce, encrypting, nullptr), "AES-GCM key");
    int outLength = 0;
    forEachPiece(aadLength, [&](std::size_t offset, int n) {
        // A null output marks the bytes as associated data, authenticated but not encrypted. They
        // have to go in before any message data.
        ossl::check(EVP_CipherUpdate(ctx, nullptr, &outLength, aad + offset, n), "AES-GCM aad");
    });
}

} // namespace

// Needs room for length bytes at out; GCM adds no padding, so the final call writes nothing at out
// + length. The tag can be fetched only after that call.
void encrypt(const unsigned char* key, const unsigned char* nonce12, const unsigned char* aad,
             std::size_t aadLength, const unsigned char* in, std::size_t length, unsigned char* out,
             unsigned char* tag16)
{
    EVP_CIPHER_CTX* ctx = threadContext();
    init(ctx, 1, key, nonce12, aad, aadLength);
    int outLength = 0;
    forEachPiece(length, [&](std::size_t offset, int n) {
        ossl::check(EVP_EncryptUpdate(ctx, out + offset, &outLength, in + offset, n), "AES-GCM encrypt");
    });
    ossl::check(EVP_EncryptFinal_ex(ctx, out + length, &outLength), "AES-GCM final");
    ossl::check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sealed_box::kTagLength, tag16), "AES-GCM tag");
}

// Returns false on a tag mismatch and throws on other library failures. Plaintext is written to
// out before the tag is checked, so a caller must discard it when the result is false.
bool decrypt(const unsigned char* key, const unsigned char* nonce12, const unsigned char* aad,
             std::size_t aadLength, const unsigned char* in, std::size_t length, unsigned char* out,
             const unsigned char* tag16)
{
    EVP_CIPHER_CTX* ctx = threadContext();
    init(ctx, 0, key, nonce12, aad, aadLength);
    int outLength = 0;
    forEachPiece(length, [&](std::size_t offset, int n) {
        ossl::check(EVP_DecryptUpdate(ctx, out + offset, &outLength, in + offset, n), "AES-GCM decrypt");
    });
    // The expected tag must be in place before the final call, which does the comparison.
    ossl::check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sealed_box::kTagLength,
                                    const_cast<unsigned char*>(tag16)),
                "AES-GCM tag");
    return EVP_DecryptFinal_ex(ctx, out + length, &outLength) > 0;
}

} // namespace gcm

namespace sealed_box {

namespace {

const unsigned char* u(const QByteArray& b)
{
    return reinterpret_cast<const unsigned char*>(b.constData());
}

// The gcm functions take a bare pointer and read 32 bytes from it, so a shorter key has to be
// stopped here.
void requireKey(const QByteArray& key)
{
    if (key.size() != kKeyLength) {
        throw CryptoError(QStringLiteral("AES-256-GCM key must be 32 bytes, got ") +
                          QString::number(key.size()));
    }
}

} // namespace

// Gives the same box for the same inputs, unlike seal. A nonce must never serve twice under one
// key, or GCM loses its protection.
QByteArray sealWithNonceForTesting(const QByteArray& plaintext, const QByteArray& key, const QByteArray& aad,
                                   const QByteArray& nonce)
{
    requireKey(key);
    if (nonce.size() != kNonceLength) {
        throw CryptoError(QStringLiteral("AES-GCM nonce must be 12 bytes"));
    }
    QByteArray box(plaintext.size() + kOverhead, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    std::memcpy(out, nonce.constData(), kNonceLength);
    gcm::encrypt(u(key), out, u(aad), std::size_t(aad.size()), u(plaintext), std::size_t(plaintext.size()),
                 out + kNonceLength, out + kNonceLength + plaintext.size());
    return box;
}

QByteArray seal(const QByteArray& plaintext, const QByteArray& key, const QByteArray& aad)
{
    requireKey(key);
    QByteArray box(plaintext.size() + kOverhead, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    // The fresh nonce is written straight into the front of the box and used from there. For 5
    // bytes of plaintext the box has 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to
    // 32.
    ossl::randomFill(out, kNonceLength);
    gcm::encrypt(u(key), out, u(aad), std::size_t(aad.size()), u(plaintext), std::size_t(plaintext.size()),
                 out + kNonceLength, out + kNonceLength + plaintext.size());
    return box;
}

QByteArray open(const QByteArray& box, const QByteArray& key, const QByteArray& aad)
{
    requireKey(key);
    // Without this test the length below could be negative. A box of exactly 28 bytes is valid and
    // holds an empty plaintext.
    if (box.size() < kOverhead) {
        throw CryptoError(QStringLiteral("Sealed box is shorter than 28 bytes"));
    }
    const qsizetype length = box.size() - kOverhead;
    QByteArray plaintext(length, Qt::Uninitialized);
    const unsigned char* in = u(box);
    if (!gcm::decrypt(u(key), in, u(aad), std::size_t(aad.size()), in + kNonceLength, std::size_t(length),
                      reinterpret_cast<unsigned char*>(plaintext.data()), in + kNonceLength + length)) {
        // The buffer already holds unauthenticated output, which is overwritten and not returned.
        secureWipe(plaintext);
        throw CryptoError(QStringLiteral("AES-GCM authentication failed"));
    }
    return plaintext;
}

} // namespace sealed_box
} // namespace quorvan
