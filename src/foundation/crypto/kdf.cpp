/*
 * Turns a password and salt into key material by two schemes. The first runs PBKDF2 once and
 * returns its output; the second runs Argon2id into a master value and expands that through HKDF
 * into two separate keys. Both take their work factors from shared atomics through orDefault, so
 * costs must be set before a derivation starts. Temporary password and master bytes sit under wipe
 * guards, which also run when a step throws.
 */
#include "foundation/crypto/kdf.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/purpose_labels.h"

#include <argon2.h>

#include <atomic>

namespace quorvan {

namespace {

// Zero or less means the standard cost applies; see orDefault.
std::atomic<int> g_pbkdf2Iterations{0};
std::atomic<int> g_argon2MemoryKiB{0};
std::atomic<int> g_argon2Passes{0};

int orDefault(const std::atomic<int>& value, int fallback)
{
    const int v = value.load(std::memory_order_relaxed);
    return v > 0 ? v : fallback;
}

QByteArray labelBytes(std::string_view label)
{
    return QByteArray(label.data(), qsizetype(label.size()));
}

} // namespace

void setKdfCostsForTesting(const KdfCostsForTesting& costs)
{
    g_pbkdf2Iterations.store(costs.pbkdf2Iterations);
    g_argon2MemoryKiB.store(costs.argon2MemoryKiB);
    g_argon2Passes.store(costs.argon2Passes);
}

// The result feeds the Argon2id associated data, so a change to this rule changes the derived keys
// for affected e-mails.
QString normalizeEmail(const QString& email)
{
    return email.trimmed().toLower();
}

QByteArray argon2id(const QByteArray& password, const QByteArray& salt, const QByteArray& secret,
                    const QByteArray& associatedData, int passes, int memoryKiB, int parallelism, int length)
{
    QByteArray out(length, Qt::Uninitialized);
    argon2_context ctx{};
    ctx.out = reinterpret_cast<uint8_t*>(out.data());
    ctx.outlen = uint32_t(length);
    // argon2 only reads these buffers.
    ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.constData()));
    ctx.pwdlen = uint32_t(password.size());
    ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.constData()));
    ctx.saltlen = uint32_t(salt.size());
    // An empty input is passed as a null pointer with length 0, which argon2 accepts as absent.
    ctx.secret =
        secret.isEmpty() ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(secret.constData()));
    ctx.secretlen = uint32_t(secret.size());
    ctx.ad = associatedData.isEmpty()
                 ? nullptr
                 : reinterpret_cast<uint8_t*>(const_cast<char*>(associatedData.constData()));
    ctx.adlen = uint32_t(associatedData.size());
    ctx.t_cost = uint32_t(passes);
    ctx.m_cost = uint32_t(memoryKiB);
    // Lanes alter the output, while threads only affect how it is computed.
    ctx.lanes = uint32_t(parallelism);
    ctx.threads = uint32_t(parallelism);
    ctx.version = ARGON2_VERSION_13;
    // The default flags do not ask argon2 to clear its inputs, which the const_cast pointers above
    // depend on.
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        secureWipe(out);
        throw CryptoError(QStringLiteral("Argon2id failed: ") +
                          QString::fromLatin1(argon2_error_message(rc)));
    }
    return out;
}

namespace KdfV1 {

QByteArray derive(const QString& password, const QByteArray& salt)
{
    QByteArray utf8 = password.toUtf8();
    WipeOnExit wipe(utf8);
    return ossl::pbkdf2Sha256(utf8, salt, orDefault(g_pbkdf2Iterations, kIterations), 32);
}

} // namespace KdfV1

namespace KdfV2 {

QByteArray associatedData(const QString& email)
{
    return labelBytes(labels::kKdfV2AssociatedData) + normalizeEmail(email).toUtf8();
}

// Compares with the standard constants, not with costs lowered for tests.
bool isV2Params(const QString& algorithm, qint64 iterations, qint64 memoryKiB, qint64 parallelism)
{
    return algorithm == QLatin1String(kAlgorithm) && iterations == kIterations && memoryKiB == kMemoryKiB &&
           parallelism == kParallelism;
}

RawKeys derive(const QString& password, const QString& email, const QByteArray& salt)
{
    QByteArray utf8 = password.toUtf8();
    WipeOnExit wipePassword(utf8);
    QByteArray master =
        argon2id(utf8, salt, {}, associatedData(email), orDefault(g_argon2Passes, kIterations),
                 orDefault(g_argon2MemoryKiB, kMemoryKiB), kParallelism, 32);
    WipeOnExit wipeMaster(master);
    RawKeys keys;
    // Distinct labels make the two outputs independent although they share one master.
    keys.x = ossl::hkdfSha256(master, {}, labelBytes(labels::kKdfV2SrpX), 32);
    keys.kek = ossl::hkdfSha256(master, {}, labelBytes(labels::kKdfV2Kek), 32);
    return keys;
}

} // namespace KdfV2

} // namespace quorvan
