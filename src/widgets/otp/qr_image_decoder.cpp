/*
 * Turns image bytes into pixels with Qt and searches them for a QR code with ZXing. The byte
 * overload throws when there is no image; the image overload returns none when there is no code.
 */
#include "widgets/otp/qr_image_decoder.h"

#include <QBuffer>
#include <QImageReader>
#include <QLoggingCategory>

// Has to precede the include: it makes Result::text() return UTF-8 in a std::string, as
// fromStdString() expects.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace quorvan {

namespace {
Q_LOGGING_CATEGORY(lcQr, "quorvan.qr")
}

std::optional<QString> QrImageDecoder::decode(const QByteArray& imageBytes)
{
    QBuffer buffer;
    buffer.setData(imageBytes);
    buffer.open(QIODevice::ReadOnly);
    // QImageReader keeps Qt's image allocation limit (QImageReader::allocationLimit).
    QImageReader reader(&buffer);
    // Applies the orientation stored in a photo's metadata.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) {
        throw QrImageError(QStringLiteral("Image could not be decoded: ") + reader.errorString());
    }
    return decode(image);
}

std::optional<QString> QrImageDecoder::decode(const QImage& image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    // The view only points into `rgba`, which must outlive the read. RGBX skips the alpha byte.
    const ZXing::ImageView view(rgba.constBits(), rgba.width(), rgba.height(), ZXing::ImageFormat::RGBX,
                                int(rgba.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setBinarizer(ZXing::Binarizer::GlobalHistogram);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) {
        // The decoder's status names the failure only, never the content.
        qCDebug(lcQr).noquote() << "QR decode error: no readable QR code";
        return std::nullopt;
    }
    return QString::fromStdString(result.text());
}

} // namespace quorvan
