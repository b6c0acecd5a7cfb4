#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace quorvan {

// An image that could not be read at all (not an image, too large for the decoder's limit).
class QrImageError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// Reads the text of a QR code in a still image (screenshots and photos of set-up pages).
class QrImageDecoder {
  public:
    // The text of the first QR code found, or none. Throws QrImageError for bytes that do not
    // decode as an image; Qt's allocation limit for images stays in force.
    static std::optional<QString> decode(const QByteArray& imageBytes);
    static std::optional<QString> decode(const QImage& image);
};

} // namespace quorvan
