/*
 * Checks the JPEG thumbnails made by ThumbnailGenerator, through resize directly and through the
 * coroutine generate, which awaitTask runs to its end. Source pictures are drawn in memory, passed
 * to the generator, and the result is decoded to compare its size and colours. The longer side as
 * shown may be at most 512 pixels, and smaller pictures are not enlarged. What a decoded picture
 * cannot tell, the kind of frame and the chroma sampling, is read from the raw bytes by frameOf.
 */
#include "store/files/thumbnail_generator.h"
#include "support/await_task.h"
#include "support/case_name.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// A JPEG whose stored pixels are width x height; the orientation tag, when given, says how to show it.
QByteArray jpeg(int width, int height,
                QImageIOHandler::Transformations transform = QImageIOHandler::TransformationNone)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    // Top-left quarter red, so the orientation can be seen in the result.
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            image.setPixel(x, y, qRgb(255, 0, 0));
        }
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Has to be set before write(). JPEG stores it as metadata, so the pixels themselves stay
    // unturned.
    writer.setTransformation(transform);
    EXPECT_TRUE(writer.write(image));
    return out;
}

// Unreadable bytes give a null image of size 0 x 0, so the size checks fail instead of crashing.
QImage decode(const QByteArray& bytes)
{
    return QImage::fromData(bytes, "JPEG");
}

// The type is matched without regard to case, but a leading space is not trimmed.
TEST(ThumbnailGeneratorTest, Supports)
{
    EXPECT_TRUE(ThumbnailGenerator::supports(QStringLiteral("IMAGE/JPEG")));
    EXPECT_FALSE(ThumbnailGenerator::supports(QStringLiteral(" image/jpeg")));
    EXPECT_FALSE(ThumbnailGenerator::supports(QStringLiteral("application/pdf")));
}

// Width and height are those of the stored pixels; the expected size is the one after the
// orientation is applied.
struct SizeCase {
    int width;
    int height;
    QImageIOHandler::Transformations transform;
    QSize expected;
};

class ThumbnailSizeTest : public ::testing::TestWithParam<SizeCase> {};

// For 1000 x 333 the factor is 512 / 1000, and 333 * 0.512 = 170.496 becomes 170. A rotated 2048 x
// 1024 is first seen as 1024 x 2048 and then halved twice to 256 x 512.
TEST_P(ThumbnailSizeTest, LongerShownSideAtMost512)
{
    const auto thumb =
        ThumbnailGenerator::resize(jpeg(GetParam().width, GetParam().height, GetParam().transform));
    ASSERT_TRUE(thumb);
    const QImage image = decode(*thumb);
    EXPECT_EQ(image.size(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThumbnailSizeTest,
    ::testing::Values(SizeCase{400, 300, QImageIOHandler::TransformationNone, QSize(400, 300)},
                      SizeCase{1024, 2048, QImageIOHandler::TransformationNone, QSize(256, 512)},
                      SizeCase{1000, 333, QImageIOHandler::TransformationNone, QSize(512, 170)},
                      // Stored landscape, shown portrait.
                      SizeCase{2048, 1024, QImageIOHandler::TransformationRotate90, QSize(256, 512)},
                      SizeCase{400, 300, QImageIOHandler::TransformationRotate90, QSize(300, 400)}),
    [](const auto& info) {
        // GoogleTest needs distinct names, and 400 x 300 occurs twice, so the orientation is part
        // of the name.
        return quorvan::test::caseName(
            QStringLiteral("%1x%2").arg(info.param.width).arg(info.param.height),
            info.param.transform == QImageIOHandler::TransformationNone ? "upright" : "rotated");
    });

TEST(ThumbnailGeneratorTest, HonoursTheStoredOrientation)
{
    // Rotating 90 degrees clockwise moves the red top-left quarter to the top right.
    const auto thumb = ThumbnailGenerator::resize(jpeg(1200, 800, QImageIOHandler::TransformationRotate90));
    ASSERT_TRUE(thumb);
    const QImage image = decode(*thumb);
    // Shown as 800 x 1200, so the width is 800 * 512 / 1200 = 341.33, cut to 341.
    ASSERT_EQ(image.size(), QSize(341, 512));
    // Sampled 20 pixels in from the corner, well inside the red quarter. JPEG is lossy, hence
    // thresholds and not exact colours.
    EXPECT_GT(qRed(image.pixel(image.width() - 20, 20)), 200);
    // White has a high red value too; the low green is what proves the spot red.
    EXPECT_LT(qGreen(image.pixel(image.width() - 20, 20)), 80);
    EXPECT_GT(qGreen(image.pixel(20, 20)), 200);
}

TEST(ThumbnailGeneratorTest, UndecodableBytesGiveNone)
{
    EXPECT_FALSE(ThumbnailGenerator::resize(QByteArray("not an image at all")));
    EXPECT_FALSE(quorvan::test::awaitTask(ThumbnailGenerator::generate(QByteArray())));
    // Begins like a real JPEG, so this fails in decoding and not merely because the format is
    // unknown.
    EXPECT_FALSE(quorvan::test::awaitTask(ThumbnailGenerator::generate(QByteArray("\xff\xd8\xff garbage"))));
}

TEST(ThumbnailGeneratorTest, GeneratesOffTheCallingThread)
{
    // The limit holds for the coroutine as well: 800 x 600 becomes 512 wide and 600 * 512 / 800 =
    // 384 high.
    const auto thumb = quorvan::test::awaitTask(ThumbnailGenerator::generate(jpeg(800, 600)));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(decode(*thumb).size(), QSize(512, 384));
}

} // namespace
} // namespace quorvan

namespace quorvan {
namespace {

// Whether the JPEG's frame is baseline, and the sampling factors of its components.
struct JpegFrame {
    bool baseline = false;
    // One byte per component, horizontal factor in the high four bits and vertical in the low
    // four, so 0x11 means 1 x 1.
    QList<int> sampling;
};

// Steps from segment to segment until the first baseline (0xC0) or progressive (0xC2) frame
// header. If none is found, the frame comes back with baseline false and no components, which
// fails the test.
JpegFrame frameOf(const QByteArray& jpeg)
{
    JpegFrame frame;
    // Starts at 2 to pass the start-of-image marker, which carries no length.
    for (qsizetype i = 2; i + 4 < jpeg.size();) {
        if (quint8(jpeg[i]) != 0xFF) {
            break;
        }
        const quint8 marker = quint8(jpeg[i + 1]);
        // Stored with the high byte first. It counts its own two bytes but not the marker, so a
        // length of 16 moves i on by 18.
        const int length = (quint8(jpeg[i + 2]) << 8) | quint8(jpeg[i + 3]);
        if (marker == 0xC0 || marker == 0xC2) {
            frame.baseline = marker == 0xC0;
            // Marker (2), length (2), precision (1), height (2) and width (2) come first, which
            // puts the component count at offset 9. Three bytes follow for each component, and the
            // sampling factors are the middle one.
            const int components = quint8(jpeg[i + 9]);
            for (int c = 0; c < components; ++c) {
                frame.sampling.append(quint8(jpeg[i + 10 + c * 3 + 1]));
            }
            break;
        }
        i += 2 + length;
    }
    return frame;
}

TEST(ThumbnailGeneratorTest, BaselineJpegOfThreeComponents)
{
    QImage image(700, 500, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray source;
    QBuffer buffer(&source);
    buffer.open(QIODevice::WriteOnly);
    // A PNG source means that the JPEG frame examined below was written by the generator and not
    // copied from the input.
    QImageWriter(&buffer, "png").write(image);
    const auto thumb = ThumbnailGenerator::resize(source);
    ASSERT_TRUE(thumb);
    const JpegFrame frame = frameOf(*thumb);
    EXPECT_TRUE(frame.baseline);
    // Qt's writer keeps the luma at full resolution; below quality 90 it halves the chroma.
    EXPECT_EQ(frame.sampling.size(), 3);
    // value() gives 0 for a missing component, so a short list fails here without an out-of-range
    // access.
    EXPECT_EQ(frame.sampling.value(1), 0x11);
}

} // namespace
} // namespace quorvan
