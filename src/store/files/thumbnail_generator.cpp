/*
 * Turns encoded image bytes into a small JPEG. generate() hands the bytes to resize() through
 * offThread, and resize() decodes, shrinks, flattens transparency and encodes. The size is fitted
 * twice, once as a request to the decoder and once on the decoded picture. Failure to decode or
 * encode gives an empty optional.
 */
#include "store/files/thumbnail_generator.h"

#include "foundation/utils/off_thread.h"
#include "store/files/files_log.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <QCoro/QCoroFuture>

#include <cmath>

namespace quorvan {

namespace {

// Scales so that the longer side is exactly kMaxSide: 4000x3000 gives 512x384. Sizes already
// within the limit are never enlarged. The shorter side stays at least 1, since 10000x5 would
// otherwise round to a height of 0.
QSize fitted(const QSize& size)
{
    const int longer = std::max(size.width(), size.height());
    if (longer <= ThumbnailGenerator::kMaxSide) {
        return size;
    }
    const double scale = double(ThumbnailGenerator::kMaxSide) / longer;
    const auto side = [scale](int v) { return std::max(1, int(std::lround(v * scale))); };
    return size.width() >= size.height() ? QSize(ThumbnailGenerator::kMaxSide, side(size.height()))
                                         : QSize(side(size.width()), ThumbnailGenerator::kMaxSide);
}

} // namespace

bool ThumbnailGenerator::supports(const QString& mimeType)
{
    return mimeType.toLower().startsWith(QLatin1String("image/"));
}

std::optional<QByteArray> ThumbnailGenerator::resize(const QByteArray& bytes)
{
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    reader.setAutoTransform(true);
    // The stored orientation only swaps the sides, so fitting the stored size fits the shown one.
    // Decoders that can (JPEG) then produce the small image directly instead of the full one.
    const QSize stored = reader.size();
    // An invalid size means the reader could not tell it before decoding; the picture is then read
    // in full and shrunk below.
    if (stored.isValid() && std::max(stored.width(), stored.height()) > kMaxSide) {
        reader.setScaledSize(fitted(stored));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    // Measured after the orientation was applied, so the sides may be swapped: 4000x3000 with a
    // quarter turn arrives as 384x512 and needs no more scaling.
    const QSize target = fitted(image.size());
    if (target != image.size()) {
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (image.hasAlphaChannel()) {
        // JPEG has no alpha: lay transparent pictures on white.
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
        // The painter must let go of the image before it is moved away.
        painter.end();
        image = std::move(flat);
    }
    QByteArray out;
    QBuffer output(&out);
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "jpeg");
    writer.setQuality(kJpegQuality);
    if (!writer.write(image)) {
        return std::nullopt;
    }
    return out;
}

QCoro::Task<std::optional<QByteArray>> ThumbnailGenerator::generate(QByteArray bytes)
{
    if (bytes.isEmpty()) {
        co_return std::nullopt;
    }
    try {
        // The closure owns the bytes, so the work does not depend on the caller's buffer. Awaiting
        // inside the try lets an exception that comes out of the await end as an empty result.
        co_return co_await offThread([data = std::move(bytes)] { return resize(data); });
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << QStringLiteral("ThumbnailGenerator: could not build a thumbnail: ") +
                                          QString::fromUtf8(e.what());
        co_return std::nullopt;
    }
}

} // namespace quorvan
