/*
 * Derives the 32-byte transformed key from the composite key with the function the database names.
 * transform chooses by $UUID between AES-KDF, whose rounds run here in batches with a cancel check
 * before each, and Argon2, which the argon2 library computes in a single call. Parameters are
 * checked before the costly work starts: values outside the accepted ranges count as a format
 * error, while a demand too high for this computer counts as unsupported. Progress runs from 0 to
 * 100 for the derivation alone, and the caller scales it.
 */
#include "services/import_export/kdbx/kdbx_kdf_engine.h"

#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/secret_key.h"
#include "services/import_export/kdbx/kdbx_crypto.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace quorvan {

namespace KdbxKdf {
// transform compares these bytes with the file's $UUID, and KdbxHeader::parse writes them into the
// dictionary it builds for version 3.
QByteArray aesKdf()
{
    return QByteArray::fromHex("C9D9F39A628A4460BF740D08C18A4FEA");
}
QByteArray argon2d()
{
    return QByteArray::fromHex("EF636DDF8C29444B91F7A9A403E30A0C");
}
QByteArray argon2id()
{
    return QByteArray::fromHex("9E298B1956DB4773B23DFC3EC6F0A1E6");
}
} // namespace KdbxKdf

namespace {

// Counted in KiB, so this is 4 GiB.
constexpr qint64 kArgon2SpecMaxKiB = 4 * 1024 * 1024;
// A cancel is noticed after at most 65536 further rounds, while the check stays cheap next to the
// encryption.
constexpr qint64 kRoundsPerCheck = 1 << 16;

} // namespace

// Returns half the physical memory, capped at 4 GiB. With 1048576 pages of 4096 bytes (4 GiB) that
// is 1048576 * 4 / 2 = 2097152 KiB, or 2 GiB. Where sysconf cannot tell the memory size, the cap
// alone applies.
qint64 KdbxKdfEngine::maxArgon2MemoryKiB()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return kArgon2SpecMaxKiB;
    }
    // Half the physical memory: the window and the rest of the system keep running meanwhile.
    const qint64 halfKiB = qint64(pages) * (pageSize / 1024) / 2;
    return std::min(kArgon2SpecMaxKiB, halfKiB);
}

QByteArray KdbxKdfEngine::transform(const QByteArray& compositeKey, const KdbxVariantDictionary& parameters,
                                    const KdbxWorkControl& control)
{
    const std::optional<QByteArray> uuid = parameters.bytes(QStringLiteral("$UUID"));
    if (!uuid) {
        throw KdbxFormatException(QStringLiteral("KDF parameters carry no $UUID"));
    }
    if (*uuid == KdbxKdf::aesKdf()) {
        const std::optional<QByteArray> seed = parameters.bytes(QStringLiteral("S"));
        const std::optional<qint64> rounds = parameters.integer(QStringLiteral("R"));
        if (!seed || !rounds) {
            throw KdbxFormatException(QStringLiteral("AES-KDF parameters incomplete"));
        }
        return transformAesKdf(compositeKey, *seed, *rounds, control);
    }
    if (*uuid == KdbxKdf::argon2d()) {
        return transformArgon2(compositeKey, parameters, Argon2Variant::d, control);
    }
    if (*uuid == KdbxKdf::argon2id()) {
        return transformArgon2(compositeKey, parameters, Argon2Variant::id, control);
    }
    throw KdbxUnsupportedException(KdbxUnsupportedException::Feature::keyDerivation, hex(*uuid),
                                   QStringLiteral("unsupported key derivation function ") + hex(*uuid));
}

// Encrypts the composite key again and again with AES-256 under the seed, each round taking the
// previous round's output, and returns the SHA-256 of the last one. With zero rounds the loop is
// skipped and the result is the hash of the composite key itself.
QByteArray KdbxKdfEngine::transformAesKdf(const QByteArray& compositeKey, const QByteArray& seed,
                                          qint64 rounds, const KdbxWorkControl& control)
{
    if (compositeKey.size() != 32) {
        throw KdbxFormatException(QStringLiteral("composite key must be 32 bytes"));
    }
    if (seed.size() != 32) {
        throw KdbxFormatException(QStringLiteral("AES-KDF seed must be 32 bytes"));
    }
    if (rounds < 0) {
        throw KdbxFormatException(QStringLiteral("AES-KDF round count out of range"));
    }
    // Such a count is well formed, so it is reported as too demanding and not as damage.
    if (rounds > kMaxAesKdfRounds) {
        throw KdbxUnsupportedException(
            KdbxUnsupportedException::Feature::tooDemanding, QString(),
            QStringLiteral("AES-KDF with %1 rounds, more than the %2 this computer allows")
                .arg(rounds)
                .arg(kMaxAesKdfRounds));
    }
    ossl::CipherCtx ctx(ossl::checked(EVP_CIPHER_CTX_new(), "AES-KDF context"));
    ossl::check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.constData()), nullptr),
                "AES-KDF init");
    // The input is exactly two AES blocks, so there is nothing to pad.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    unsigned char block[32];
    unsigned char next[32];
    std::memcpy(block, compositeKey.constData(), 32);
    for (qint64 done = 0; done < rounds;) {
        control.checkCancelled();
        // The last batch takes what is left: 100000 rounds run as 65536 and 34464, reporting 65
        // and then 100 percent.
        const qint64 batch = std::min(kRoundsPerCheck, rounds - done);
        for (qint64 i = 0; i < batch; ++i) {
            int outLen = 0;
            // ECB over both halves: each 16-byte half is its own block, as the format asks.
            EVP_EncryptUpdate(ctx.get(), next, &outLen, block, 32);
            std::memcpy(block, next, 32);
        }
        done += batch;
        // The loop body runs only when rounds is above zero, so the division is defined, and the
        // ceiling on rounds keeps done * 100 within 10^11.
        control.report(int(done * 100 / rounds));
    }
    QByteArray result = KdbxCrypto::sha256Of(QByteArray(reinterpret_cast<const char*>(block), 32));
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(next, sizeof next);
    return result;
}

// Checks the file's parameters, fills an argon2_context and runs it. S, I, M and P are required; a
// missing V is read as version 0x13.
QByteArray KdbxKdfEngine::transformArgon2(const QByteArray& compositeKey,
                                          const KdbxVariantDictionary& parameters, Argon2Variant variant,
                                          const KdbxWorkControl& control)
{
    const std::optional<QByteArray> salt = parameters.bytes(QStringLiteral("S"));
    const std::optional<qint64> iterations = parameters.integer(QStringLiteral("I"));
    const std::optional<qint64> memoryBytes = parameters.integer(QStringLiteral("M"));
    const std::optional<qint64> lanes = parameters.integer(QStringLiteral("P"));
    const qint64 version = parameters.integer(QStringLiteral("V")).value_or(0x13);
    if (!salt || !iterations || !memoryBytes || !lanes) {
        throw KdbxFormatException(QStringLiteral("Argon2 parameters incomplete"));
    }
    // The file gives bytes, Argon2 wants KiB: 67108864 becomes 65536.
    const qint64 memoryKiB = *memoryBytes / 1024;
    if (*iterations < 1 || *iterations > 1000) {
        throw KdbxFormatException(QStringLiteral("Argon2 iteration count out of range"));
    }
    // Argon2 needs 8 KiB per lane, so 8 is the floor for a single lane. With more lanes the
    // library makes the finer check, for instance 32 KiB for 4 lanes, and its refusal ends in the
    // format error at the bottom.
    if (memoryKiB < 8 || memoryKiB > kArgon2SpecMaxKiB) {
        throw KdbxFormatException(QStringLiteral("Argon2 memory parameter out of range"));
    }
    if (*lanes < 1 || *lanes > 64) {
        throw KdbxFormatException(QStringLiteral("Argon2 parallelism out of range"));
    }
    const qint64 allowedKiB = maxArgon2MemoryKiB();
    // This limit depends on the computer, so the same file may open on one with more memory.
    if (memoryKiB > allowedKiB) {
        throw KdbxUnsupportedException(
            KdbxUnsupportedException::Feature::tooDemanding, QString(),
            QStringLiteral("Argon2 asks for %1 MiB of memory, more than the %2 MiB this computer can spare")
                .arg(memoryKiB / 1024)
                .arg(allowedKiB / 1024));
    }
    if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) {
        throw KdbxUnsupportedException(KdbxUnsupportedException::Feature::keyDerivation,
                                       QStringLiteral("Argon2 version 0x%1").arg(version, 0, 16),
                                       QStringLiteral("unsupported Argon2 version 0x%1").arg(version, 0, 16));
    }
    // This is the last point where a cancel still spares the whole run.
    control.checkCancelled();
    QByteArray out(32, '\0');
    argon2_context ctx{};
    ctx.out = reinterpret_cast<uint8_t*>(out.data());
    ctx.outlen = 32;
    // The library's struct takes non-const pointers, but with the default flags it does not clear
    // the password or write to the salt.
    ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(compositeKey.constData()));
    ctx.pwdlen = uint32_t(compositeKey.size());
    ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt->constData()));
    ctx.saltlen = uint32_t(salt->size());
    ctx.t_cost = uint32_t(*iterations);
    ctx.m_cost = uint32_t(memoryKiB);
    ctx.lanes = uint32_t(*lanes);
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // Lanes are part of the computation and change the key; threads only change how fast it is
    // done, so they can be capped. A file with 8 lanes runs on 2 threads where there are 2 cores.
    ctx.threads = uint32_t(std::min<qint64>(*lanes, std::min(4u, hw)));
    ctx.version = uint32_t(version);
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, variant == Argon2Variant::d ? Argon2_d : Argon2_id);
    if (rc != ARGON2_OK) {
        secureWipe(out);
        const QString reason = QString::fromUtf8(argon2_error_message(rc));
        // Lack of memory or threads is the computer's state and says nothing against the file, so
        // it is kept apart from rejected parameters.
        if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL) {
            throw KdbxUnsupportedException(KdbxUnsupportedException::Feature::tooDemanding, QString(),
                                           QStringLiteral("Argon2 could not run here: ") + reason);
        }
        throw KdbxFormatException(QStringLiteral("Argon2 parameters rejected: ") + reason);
    }
    // Argon2 itself cannot be interrupted; a cancel during it is honoured right after.
    control.checkCancelled();
    control.report(100);
    return out;
}

} // namespace quorvan
