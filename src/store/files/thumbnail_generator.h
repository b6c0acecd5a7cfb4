#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

// Thumbnails of image attachments: decoded with the stored orientation applied, the longer
// displayed side brought down to 512 pixels, written as JPEG of quality 80. No state.
class ThumbnailGenerator {
  public:
    static constexpr int kMaxSide = 512;
    static constexpr int kJpegQuality = 80;

    // The MIME type, lower-cased but not trimmed, begins with "image/".
    static bool supports(const QString& mimeType);
    // Runs resize() on a pool thread; none for empty bytes or on any failure.
    static QCoro::Task<std::optional<QByteArray>> generate(QByteArray bytes);
    // The work itself (any thread): none when the bytes do not decode.
    static std::optional<QByteArray> resize(const QByteArray& bytes);
};

} // namespace quorvan
