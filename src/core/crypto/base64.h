#pragma once

#include <QByteArray>
#include <QString>

namespace quorvan::base64 {

// Standard alphabet, padded with "=".
QString encode(const QByteArray& bytes);
// Strict standard Base64: length a multiple of 4, only the standard alphabet, at most two "="
// and only at the end, no whitespace. Throws CryptoFormatError otherwise.
QByteArray decode(const QString& text);
QByteArray decode(const QByteArray& text);

} // namespace quorvan::base64
