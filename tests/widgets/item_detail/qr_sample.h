/*
 * Turns a string into a QR code with libqrencode, paints it into a QImage and returns the picture
 * as PNG bytes, so tests can feed an image decoder without stored picture files.
 */
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <qrencode.h>

namespace quorvan::test {

// A PNG of a QR code holding `text`, drawn as a set-up page shows it.
inline QByteArray qrPng(const QString& text)
{
    QRcode* code = QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    EXPECT_NE(code, nullptr);
    const int scale = 6;
    const int quiet = 4;
    // The white margin counts on both sides: a code 21 modules wide gives (21 + 2 * 4) * 6 = 174
    // pixels.
    const int side = (code->width + 2 * quiet) * scale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit tells dark from light; libqrencode keeps other module flags in
            // the higher bits.
            if (code->data[y * code->width + x] & 1) {
                for (int dy = 0; dy < scale; ++dy) {
                    for (int dx = 0; dx < scale; ++dx) {
                        image.setPixel((x + quiet) * scale + dx, (y + quiet) * scale + dy, qRgb(0, 0, 0));
                    }
                }
            }
        }
    }
    QRcode_free(code);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace quorvan::test
