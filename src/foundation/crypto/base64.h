#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace quorvan::base64 {

// Standard alphabet, padded with "=".
QString encode(const QByteArray& bytes);
// The same as Latin-1 bytes, and written into a buffer of encodedSize(bytes.size()) characters:
// large texts (attachment chunks, sealed packages) are made in place.
QByteArray encodeToBytes(QByteArrayView bytes);
void encodeInto(QByteArrayView bytes, char* out);
constexpr qsizetype encodedSize(qsizetype bytes)
{
    return (bytes + 2) / 3 * 4;
}
// Strict standard Base64: length a multiple of 4, only the standard alphabet, at most two "="
// and only at the end, no whitespace. Throws CryptoFormatError otherwise.
QByteArray decode(const QString& text);
QByteArray decode(const QByteArray& text);
QByteArray decodeView(QByteArrayView text);

} // namespace quorvan::base64

namespace quorvan {
// Decodes UTF-8 refusing any invalid sequence (CryptoFormatError naming what was decoded); a
// leading byte-order mark is kept as a character.
QString decodeUtf8Strict(const QByteArray& bytes, const char* what);
} // namespace quorvan
