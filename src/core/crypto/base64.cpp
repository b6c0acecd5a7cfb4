/*
 * Converts between bytes and strict standard Base64, and decodes UTF-8 with errors reported.
 * Decoding of text ends in the byte overload, which checks the length, sets the padding aside and
 * maps each symbol through a table. Malformed input ends in CryptoFormatError, not in a partial
 * result.
 */
#include "core/crypto/base64.h"

#include "core/crypto/crypto_error.h"

#include <QStringDecoder>

#include <array>

namespace quorvan::base64 {

namespace {

// The value of each byte in the alphabet, -1 outside it.
constexpr std::array<qint8, 256> kSymbolValues = [] {
    std::array<qint8, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 26; ++i) {
        values[size_t('A' + i)] = qint8(i);
        values[size_t('a' + i)] = qint8(26 + i);
    }
    for (int i = 0; i < 10; ++i) {
        values[size_t('0' + i)] = qint8(52 + i);
    }
    values[size_t('+')] = 62;
    values[size_t('/')] = 63;
    return values;
}();

[[noreturn]] void fail(const QString& what)
{
    throw CryptoFormatError(QStringLiteral("Invalid Base64: ") + what);
}

} // namespace

QString encode(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray decode(const QString& text)
{
    // Tested before toLatin1, which replaces characters it cannot represent.
    for (const QChar c : text) {
        if (c.unicode() > 0x7f) {
            fail(QStringLiteral("character outside the alphabet"));
        }
    }
    return decode(text.toLatin1());
}

QByteArray decode(const QByteArray& text)
{
    const qsizetype length = text.size();
    if (length % 4 != 0) {
        fail(QStringLiteral("length is not a multiple of 4"));
    }
    // "QQ==" has padding 2 and 2 symbols. In "Q===" the first "=" stays among the symbols, so the
    // loop refuses it.
    qsizetype padding = 0;
    if (length > 0 && text[length - 1] == '=') {
        padding = (length > 1 && text[length - 2] == '=') ? 2 : 1;
    }
    const qsizetype symbols = length - padding;
    // Written in place: attachment chunks and sealed packages decode hundreds of KiB at a time.
    QByteArray out(symbols / 4 * 3 + (padding == 1 ? 2 : padding == 2 ? 1 : 0), Qt::Uninitialized);
    char* next = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(text.constData());
    quint32 accumulator = 0;
    for (qsizetype i = 0; i < symbols; ++i) {
        const int value = kSymbolValues[in[i]];
        if (value < 0) {
            fail(in[i] == '=' ? QStringLiteral("padding inside the text")
                              : QStringLiteral("character outside the alphabet at ") + QString::number(i));
        }
        accumulator = (accumulator << 6) | quint32(value);
        // Four symbols of 6 bits fill 24 bits, which leave as three bytes: "TWFu" gives "Man".
        if ((i & 3) == 3) {
            *next++ = char(accumulator >> 16);
            *next++ = char(accumulator >> 8);
            *next++ = char(accumulator);
            accumulator = 0;
        }
    }
    // Three symbols hold 18 bits: two bytes, with the low 2 bits shifted out. Two symbols hold 12
    // bits: one byte, with 4 shifted out.
    if (padding == 1) {
        *next++ = char(accumulator >> 10);
        *next++ = char(accumulator >> 2);
    } else if (padding == 2) {
        *next++ = char(accumulator >> 4);
    }
    return out;
}

} // namespace quorvan::base64

namespace quorvan {

QString decodeUtf8Strict(const QByteArray& bytes, const char* what)
{
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call; the other flag keeps a leading byte order mark in the text.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw CryptoFormatError(QString::fromLatin1(what) + QStringLiteral(" is not valid UTF-8"));
    }
    return text;
}

} // namespace quorvan
