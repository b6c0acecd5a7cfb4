/*
 * Turns a password, a key file or both into the single hash that stands for the user's
 * credentials. compositeKey() hashes the password, gets the key file's component from
 * keyFileHash(), and hashes the two joined. keyFileHash() tries the key-file forms from the most
 * specific to the least, and a form that does not fit yields nothing, so the next one is tried.
 */
#include "services/import_export/kdbx/kdbx_credentials.h"

#include "foundation/crypto/secret_key.h"
#include "foundation/crypto/secret_text.h"
#include "services/import_export/kdbx/kdbx_crypto.h"
#include "services/import_export/kdbx/kdbx_errors.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace quorvan {

namespace {

constexpr qsizetype kMaxXmlKeyFile = 65536;

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<QByteArray> KdbxCredentials::decodeHex(const QByteArray& text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    QByteArray out(text.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // The digits decoded so far may be part of a key, so they are overwritten before
            // giving up.
            secureWipe(out);
            return std::nullopt;
        }
        out[i] = char((hi << 4) | lo);
    }
    return out;
}

std::optional<QByteArray> KdbxCredentials::xmlKeyFileData(const QByteArray& bytes)
{
    if (bytes.size() > kMaxXmlKeyFile) {
        return std::nullopt;
    }
    // Stateless makes a UTF-8 sequence cut off at the end count as an error, so binary key files
    // are turned away here.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError() || !text.contains(QLatin1String("<KeyFile"))) {
        return std::nullopt;
    }
    // The lazy capture stops at the first closing tag, and [\s\S] lets the key run over several
    // lines.
    static const QRegularExpression dataPattern(QStringLiteral("<Data[^>]*>([\\s\\S]*?)</Data>"),
                                                QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = dataPattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    QString content = match.captured(1);
    content.remove(QRegularExpression(QStringLiteral("\\s")));
    if (content.isEmpty()) {
        return std::nullopt;
    }
    const QByteArray latin = content.toUtf8();
    // Hex digits are also Base64 characters, so both readings are tried and a 32-byte result
    // decides. 64 hex digits read as Base64 give 48 bytes but as hex 32, so the hex reading wins.
    const auto base64 = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    const std::optional<QByteArray> hex = decodeHex(latin);
    if (base64) {
        if (base64.decoded.size() == 32) {
            return base64.decoded;
        }
        if (hex && hex->size() == 32) {
            return hex;
        }
        return base64.decoded;
    }
    return hex;
}

QByteArray KdbxCredentials::keyFileHash(const QByteArray& bytes)
{
    if (std::optional<QByteArray> xml = xmlKeyFileData(bytes)) {
        return *xml;
    }
    if (bytes.size() == 32) {
        return bytes;
    }
    // A 64-byte file with any other character in it falls through to the hash of the whole file.
    if (bytes.size() == 64) {
        if (std::optional<QByteArray> hex = decodeHex(bytes)) {
            return *hex;
        }
    }
    return KdbxCrypto::sha256Of(bytes);
}

QByteArray KdbxCredentials::compositeKey() const
{
    QByteArray parts;
    // An empty password adds no component, the same as none at all.
    if (password && !password->isEmpty()) {
        QByteArray utf8 = password->toUtf8();
        parts += KdbxCrypto::sha256Of(utf8);
        secureWipe(utf8);
    }
    if (keyFile) {
        QByteArray component = keyFileHash(*keyFile);
        parts += component;
        secureWipe(component);
    }
    if (parts.isEmpty()) {
        throw KdbxFormatException(QStringLiteral("no password or key file supplied"));
    }
    // This second hash also runs over a single component: a password alone gives
    // SHA-256(SHA-256(password)).
    QByteArray key = KdbxCrypto::sha256Of(parts);
    secureWipe(parts);
    return key;
}

void KdbxCredentials::wipe()
{
    secureWipe(password);
    if (keyFile) {
        secureWipe(*keyFile);
        // Dropping the buffer makes compositeKey() see no key file instead of hashing what the
        // wipe left.
        keyFile.reset();
    }
}

} // namespace quorvan
