#pragma once

#include "foundation/crypto/secret_key.h"

#include <QByteArray>
#include <QString>

namespace quorvan {

// Outcome of the version 2 password derivation: the SRP private value x and the
// key-encryption key.
struct KdfV2Keys {
    QByteArray x;     // 32 bytes
    SecretKeyPtr kek; // 32 bytes
};

// Version 1: PBKDF2-HMAC-SHA256 over the UTF-8 password exactly as typed, 100,000 iterations,
// 32 bytes. Synchronous (worker thread); CryptoService::deriveKey is the asynchronous entry.
namespace KdfV1 {
inline constexpr int kIterations = 100000;
QByteArray derive(const QString& password, const QByteArray& salt);
} // namespace KdfV1

// Version 2: Argon2id (m=19456 KiB, t=2, p=1, 32 bytes) with associated data bound to the
// normalised e-mail, then two HKDF-SHA256 outputs: x and the key-encryption key. The Argon2id
// output is overwritten before returning, also on failure.
namespace KdfV2 {
inline constexpr const char* kAlgorithm = "argon2id";
inline constexpr int kMemoryKiB = 19456;
inline constexpr int kIterations = 2;
inline constexpr int kParallelism = 1;

QByteArray associatedData(const QString& email);
// Compared at full width: a value from outside must not pass after truncation.
bool isV2Params(const QString& algorithm, qint64 iterations, qint64 memoryKiB, qint64 parallelism);
// Raw result, x then kek, each 32 bytes; the caller wipes it.
struct RawKeys {
    QByteArray x;
    QByteArray kek;
};
RawKeys derive(const QString& password, const QString& email, const QByteArray& salt);
} // namespace KdfV2

// Trimmed, then lower-cased.
QString normalizeEmail(const QString& email);

// Argon2id through argon2_ctx, with optional secret and associated data.
QByteArray argon2id(const QByteArray& password, const QByteArray& salt, const QByteArray& secret,
                    const QByteArray& associatedData, int passes, int memoryKiB, int parallelism, int length);

// Test seam: lowers the work factors of both derivations so tests stay fast (0 = standard); known-answer
// tests call the primitives with explicit parameters. The application uses the standard costs.
struct KdfCostsForTesting {
    int pbkdf2Iterations = 0;
    int argon2MemoryKiB = 0;
    int argon2Passes = 0;
};
// Test seam: see above; the application uses the standard costs.
void setKdfCostsForTesting(const KdfCostsForTesting& costs);

} // namespace quorvan
