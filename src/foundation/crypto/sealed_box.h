#pragma once

#include <QByteArray>

namespace quorvan {

// The sealed box: nonce (12) | AES-256-GCM ciphertext (n) | tag (16). Synchronous; runs on the
// calling thread. CryptoService sends these to the worker thread; code already running off the
// main thread may call them directly.
namespace sealed_box {

inline constexpr int kKeyLength = 32;
inline constexpr int kNonceLength = 12;
inline constexpr int kTagLength = 16;
inline constexpr int kOverhead = kNonceLength + kTagLength;

// Throws CryptoError for a key that is not 32 bytes.
QByteArray seal(const QByteArray& plaintext, const QByteArray& key, const QByteArray& aad = {});
// Throws CryptoError for a bad key length, a box shorter than 28 bytes or a tag that does not
// verify over the ciphertext and aad.
QByteArray open(const QByteArray& box, const QByteArray& key, const QByteArray& aad = {});

// Deterministic sealing with a given nonce, for golden tests only: reusing a nonce under one
// key breaks GCM.
QByteArray sealWithNonceForTesting(const QByteArray& plaintext, const QByteArray& key, const QByteArray& aad,
                                   const QByteArray& nonce);

} // namespace sealed_box

// Low-level AES-256-GCM on caller buffers, reusing one cipher context per thread. The output
// may alias the input (in-place). Used by the sealed box and the file container.
namespace gcm {
void encrypt(const unsigned char* key, const unsigned char* nonce12, const unsigned char* aad,
             std::size_t aadLength, const unsigned char* in, std::size_t length, unsigned char* out,
             unsigned char* tag16);
// Returns false when the tag does not verify (out then holds unspecified bytes).
bool decrypt(const unsigned char* key, const unsigned char* nonce12, const unsigned char* aad,
             std::size_t aadLength, const unsigned char* in, std::size_t length, unsigned char* out,
             const unsigned char* tag16);
} // namespace gcm

} // namespace quorvan
