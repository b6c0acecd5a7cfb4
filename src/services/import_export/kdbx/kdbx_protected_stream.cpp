/*
 * Removes the inner encryption from a document's protected values, with the cipher that create
 * chooses by id. The two cipher streams hash the database's key into their own key and then keep a
 * running keystream position, so a decrypt call goes on where the previous one stopped, even in
 * the middle of a block. ChaCha20 comes from OpenSSL, while Salsa20 is computed here block by
 * block. Both XOR the data with the keystream, so a value keeps its length.
 */
#include "services/import_export/kdbx/kdbx_protected_stream.h"

#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/secret_key.h"
#include "services/import_export/kdbx/kdbx_byte_reader.h"
#include "services/import_export/kdbx/kdbx_crypto.h"
#include "services/import_export/kdbx/kdbx_errors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace quorvan {

namespace {

// c must lie between 1 and 31, as a shift by 32 is undefined; quarter uses 7, 9, 13 and 18.
inline uint32_t rotl(uint32_t v, int c)
{
    return (v << c) | (v >> (32 - c));
}

// The Salsa20 quarter round. Each line uses the word the line before has just changed, so their
// order matters.
void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
{
    b ^= rotl(a + d, 7);
    c ^= rotl(b + a, 9);
    d ^= rotl(c + b, 13);
    a ^= rotl(d + c, 18);
}

class PlainStream final : public KdbxProtectedStream {
  public:
    QByteArray decrypt(const QByteArray& bytes) override { return bytes; }
};

// Hashing brings a key of whatever length to the 32 bytes Salsa20 takes. The nonce is fixed, so
// the keystream depends on the key alone.
class Salsa20Stream final : public KdbxProtectedStream {
  public:
    explicit Salsa20Stream(const QByteArray& key)
        : m_cipher(hashedKey(key), QByteArray::fromHex("E830094B97205D2A"))
    {
    }
    QByteArray decrypt(const QByteArray& bytes) override
    {
        // The copy shares its buffer until data() detaches it, so the caller's bytes stay
        // encrypted.
        QByteArray out = bytes;
        m_cipher.apply(out.data(), out.size());
        return out;
    }

  private:
    static QByteArray hashedKey(const QByteArray& key) { return KdbxCrypto::sha256Of(key); }
    KdbxSalsa20 m_cipher;
};

class ChaCha20Stream final : public KdbxProtectedStream {
  public:
    explicit ChaCha20Stream(const QByteArray& key)
    {
        QByteArray h = KdbxCrypto::sha512Of(key);
        // The 64-byte hash splits into the key (bytes 0 to 31) and the nonce (32 to 43). OpenSSL
        // wants 16 bytes here with the block counter first, so the four zeros start it at block 0.
        const QByteArray iv = QByteArray(4, '\0') + h.mid(32, 12);
        m_ctx.reset(ossl::checked(EVP_CIPHER_CTX_new(), "inner stream context"));
        ossl::check(EVP_EncryptInit_ex(m_ctx.get(), EVP_chacha20(), nullptr,
                                       reinterpret_cast<const unsigned char*>(h.constData()),
                                       reinterpret_cast<const unsigned char*>(iv.constData())),
                    "inner stream init");
        secureWipe(h);
    }
    QByteArray decrypt(const QByteArray& bytes) override
    {
        QByteArray out(bytes.size(), Qt::Uninitialized);
        int len = 0;
        if (!bytes.isEmpty()) {
            ossl::check(EVP_EncryptUpdate(m_ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                          reinterpret_cast<const unsigned char*>(bytes.constData()),
                                          int(bytes.size())),
                        "inner stream");
        }
        return out;
    }

  private:
    ossl::CipherCtx m_ctx;
};

} // namespace

// Lays out the 4x4 state: constants on the diagonal (0, 5, 10, 15), the key in 1 to 4 and 11 to
// 14, the nonce in 6 and 7, the block counter in 8 and 9. The caller must pass 32 and 8 bytes, as
// Q_ASSERT checks nothing in release builds.
KdbxSalsa20::KdbxSalsa20(const QByteArray& key32, const QByteArray& nonce8)
{
    Q_ASSERT(key32.size() == 32 && nonce8.size() == 8);
    static const char sigma[] = "expand 32-byte k";
    const char* k = key32.constData();
    m_state[0] = kdbxLe32(sigma);
    m_state[1] = kdbxLe32(k);
    m_state[2] = kdbxLe32(k + 4);
    m_state[3] = kdbxLe32(k + 8);
    m_state[4] = kdbxLe32(k + 12);
    m_state[5] = kdbxLe32(sigma + 4);
    m_state[6] = kdbxLe32(nonce8.constData());
    m_state[7] = kdbxLe32(nonce8.constData() + 4);
    m_state[8] = 0;
    m_state[9] = 0;
    m_state[10] = kdbxLe32(sigma + 8);
    m_state[11] = kdbxLe32(k + 16);
    m_state[12] = kdbxLe32(k + 20);
    m_state[13] = kdbxLe32(k + 24);
    m_state[14] = kdbxLe32(k + 28);
    m_state[15] = kdbxLe32(sigma + 12);
}

KdbxSalsa20::~KdbxSalsa20()
{
    OPENSSL_cleanse(m_state.data(), sizeof m_state);
    OPENSSL_cleanse(m_block.data(), sizeof m_block);
}

void KdbxSalsa20::nextBlock()
{
    std::array<uint32_t, 16> x = m_state;
    // Each pass is two rounds, first over the columns and then over the rows, so ten passes make
    // the 20 rounds.
    for (int i = 0; i < 10; ++i) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[5], x[9], x[13], x[1]);
        quarter(x[10], x[14], x[2], x[6]);
        quarter(x[15], x[3], x[7], x[11]);
        quarter(x[0], x[1], x[2], x[3]);
        quarter(x[5], x[6], x[7], x[4]);
        quarter(x[10], x[11], x[8], x[9]);
        quarter(x[15], x[12], x[13], x[14]);
    }
    // Adding the starting state keeps the rounds from being run backwards to the key. Words go out
    // low byte first.
    for (int i = 0; i < 16; ++i) {
        const uint32_t v = x[i] + m_state[i];
        m_block[4 * i] = uint8_t(v);
        m_block[4 * i + 1] = uint8_t(v >> 8);
        m_block[4 * i + 2] = uint8_t(v >> 16);
        m_block[4 * i + 3] = uint8_t(v >> 24);
    }
    OPENSSL_cleanse(x.data(), sizeof x);
    // Words 8 and 9 form one 64-bit counter, so a wrap of the low word carries into the high one.
    if (++m_state[8] == 0) {
        ++m_state[9];
    }
    m_used = 0;
}

// m_used counts the bytes taken from m_block, and 64 means none are left, which is also how it
// starts. Calls of 10 and then 60 bytes use bytes 0 to 9, then 10 to 63 and the first 6 of the
// next block.
void KdbxSalsa20::apply(char* data, qsizetype size)
{
    for (qsizetype i = 0; i < size; ++i) {
        if (m_used == 64) {
            nextBlock();
        }
        data[i] = char(uint8_t(data[i]) ^ m_block[m_used++]);
    }
}

// The streams keep no reference to the key, so the caller may wipe it afterwards.
std::unique_ptr<KdbxProtectedStream> KdbxProtectedStream::create(quint32 id, const QByteArray& key)
{
    switch (id) {
    case 0:
        return std::make_unique<PlainStream>();
    case 1:
        throw KdbxUnsupportedException(
            KdbxUnsupportedException::Feature::cipher, QStringLiteral("ARC4"),
            QStringLiteral(
                "this database protects its values with the obsolete ARC4 variant, which is not supported"));
    case 2:
        return std::make_unique<Salsa20Stream>(key);
    case 3:
        return std::make_unique<ChaCha20Stream>(key);
    default:
        throw KdbxUnsupportedException(KdbxUnsupportedException::Feature::cipher, QString::number(id),
                                       QStringLiteral("unsupported inner stream cipher %1").arg(id));
    }
}

} // namespace quorvan
