#include "core/crypto/base64.h"

#include "core/crypto/crypto_error.h"

#include <QStringDecoder>

namespace quorvan::base64 {

namespace {

int symbolValue(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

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
    qsizetype padding = 0;
    if (length > 0 && text[length - 1] == '=') {
        padding = (length > 1 && text[length - 2] == '=') ? 2 : 1;
    }
    QByteArray out;
    out.reserve(length / 4 * 3);
    quint32 accumulator = 0;
    for (qsizetype i = 0; i < length - padding; ++i) {
        const int value = symbolValue(text[i]);
        if (value < 0) {
            fail(text[i] == '=' ? QStringLiteral("padding inside the text")
                                : QStringLiteral("character outside the alphabet at ") + QString::number(i));
        }
        accumulator = (accumulator << 6) | quint32(value);
        if (i % 4 == 3) {
            out.append(char(accumulator >> 16));
            out.append(char(accumulator >> 8));
            out.append(char(accumulator));
            accumulator = 0;
        }
    }
    if (padding == 1) {
        out.append(char(accumulator >> 10));
        out.append(char(accumulator >> 2));
    } else if (padding == 2) {
        out.append(char(accumulator >> 4));
    }
    return out;
}

} // namespace quorvan::base64

namespace quorvan {

QString decodeUtf8Strict(const QByteArray& bytes, const char* what)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw CryptoFormatError(QString::fromLatin1(what) + QStringLiteral(" is not valid UTF-8"));
    }
    return text;
}

} // namespace quorvan
