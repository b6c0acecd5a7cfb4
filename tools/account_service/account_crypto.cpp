/*
 * Wraps OpenSSL and Qt calls into small value-in, value-out functions: random bytes, digests,
 * HMACs, Base64 and Base32 text, time-based codes and RSA-PSS checks. They share no state, so the
 * order of calls does not matter. A failing random, digest or HMAC call throws std::runtime_error,
 * while a text that cannot be decoded gives an empty optional and a signature that does not verify
 * gives false.
 */
#include "account_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace quorvan::account_service {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Shared by hmacSha256 and totpCode, which differ in the digest. The buffer has room for the
// largest one, and the result is cut to the length OpenSSL reports: 32 bytes for SHA-256, 20 for
// SHA-1.
QByteArray hmac(const EVP_MD* md, const QByteArray& key, const QByteArray& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(md, key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(data.constData()),
              size_t(data.size()), out, &length)) {
        throw std::runtime_error("HMAC failed");
    }
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

} // namespace

QByteArray randomBytes(int count)
{
    QByteArray out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1) {
        throw std::runtime_error("Random generator failed");
    }
    return out;
}

QByteArray sha256(const QByteArray& data)
{
    unsigned char out[32];
    unsigned int length = 0;
    if (!EVP_Digest(data.constData(), size_t(data.size()), out, &length, EVP_sha256(), nullptr)) {
        throw std::runtime_error("SHA-256 failed");
    }
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data)
{
    return hmac(EVP_sha256(), key, data);
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    // The sizes must be compared first, because CRYPTO_memcmp reads the same number of bytes from
    // both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray base64Url(const QByteArray& data)
{
    return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString base32Encode(const QByteArray& data)
{
    QString out;
    int buffer = 0;
    int bits = 0;
    // Eight bits go in per byte and five come out per character, highest first. The byte 0xFF
    // gives 11111 ('7') and leaves 111.
    for (const char c : data) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // The left-over bits are filled up with zeros on the right: 111 becomes 11100, which is 28 or
    // '4', so 0xFF is written as "74". No '=' signs are added.
    if (bits > 0) {
        out += QLatin1Char(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
    }
    return out;
}

std::optional<QByteArray> base32Decode(const QString& text)
{
    QByteArray out;
    int buffer = 0;
    int bits = 0;
    for (const QChar c : text) {
        // Padding ends the text; what follows it is not looked at.
        if (c == u'=') {
            break;
        }
        const char* pos = std::strchr(kBase32Alphabet, c.toUpper().toLatin1());
        if (!pos || c.toLatin1() == 0) {
            return std::nullopt;
        }
        buffer = (buffer << 5) | int(pos - kBase32Alphabet);
        bits += 5;
        // A byte is put out once eight bits are there. "74" gives ten bits, so one byte 0xFF, and
        // the last two bits are dropped.
        if (bits >= 8) {
            out += char((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

QString totpCode(const QByteArray& secret, qint64 unixSeconds)
{
    // The number of whole 30-second steps: second 59 lies in step 1, second 60 in step 2.
    const quint64 counter = quint64(unixSeconds / 30);
    QByteArray message(8, '\0');
    for (int i = 0; i < 8; ++i) {
        // Big-endian, lowest byte last, so step 1 becomes seven zero bytes and a 1.
        message[7 - i] = char((counter >> (8 * i)) & 0xFF);
    }
    const QByteArray mac = hmac(EVP_sha1(), secret, message);
    // The low four bits of the last byte give 0 to 15, so the four bytes read below end at index
    // 18 at most, inside the 20-byte SHA-1 result.
    const int offset = mac[mac.size() - 1] & 0x0F;
    // The top bit is cleared to keep the number below 2^31. The quint8 casts stop a negative char
    // from spreading its sign into the higher bytes.
    const quint32 binary = (quint32(mac[offset] & 0x7F) << 24) | (quint32(quint8(mac[offset + 1])) << 16) |
                           (quint32(quint8(mac[offset + 2])) << 8) | quint32(quint8(mac[offset + 3]));
    // Zero-padded to six places: 1234 becomes "001234".
    return QStringLiteral("%1").arg(binary % 1000000, 6, 10, QLatin1Char('0'));
}

bool verifyPssSha256(const QByteArray& publicKeyPem, const QByteArray& message, const QByteArray& signature)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(publicKeyPem.constData(), int(publicKeyPem.size())), &BIO_free);
    if (!bio) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // The padding calls below are for RSA, so a key of another type is refused here.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1) {
        return false;
    }
    // Compared with 1 because OpenSSL reports some errors as negative numbers, which would count
    // as true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            size_t(message.size())) == 1;
}

} // namespace quorvan::account_service
