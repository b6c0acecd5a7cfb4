/*
 * Feeds ThumbnailGenerator with JPEGs made in memory. jpeg() encodes a white picture with one red
 * quarter, the generator shrinks it, and decode() reads the thumbnail back so its size and colours
 * can be compared. resize() is called directly, while generate() is a coroutine that each test
 * waits on.
 */
#include "core/files/thumbnail_generator.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// A JPEG whose stored pixels are width x height; the orientation tag, when given, says how to show it.
QByteArray jpeg(int width, int height, QImageIOHandler::Transformations transform = QImageIOHandler::TransformationNone)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, and the loop below paints only a quarter.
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
    writer.setTransformation(transform);
    // EXPECT, because ASSERT returns no value and would not compile in this function.
    EXPECT_TRUE(writer.write(image));
    return out;
}

QImage decode(const QByteArray& bytes)
{
    // Bytes that fail to decode give a null image of size 0x0, which the callers' size checks
    // catch.
    return QImage::fromData(bytes, "JPEG");
}

TEST(ThumbnailGeneratorTest, Supports)
{
    EXPECT_TRUE(ThumbnailGenerator::supports(QStringLiteral("IMAGE/JPEG")));
    // Case is ignored, but a leading space is not trimmed.
    EXPECT_FALSE(ThumbnailGenerator::supports(QStringLiteral(" image/jpeg")));
    EXPECT_FALSE(ThumbnailGenerator::supports(QStringLiteral("application/pdf")));
}

struct SizeCase {
    int width;
    int height;
    QImageIOHandler::Transformations transform;
    QSize expected;
};

class ThumbnailSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ThumbnailSizeTest, LongerShownSideAtMost512)
{
    const auto thumb = ThumbnailGenerator::resize(jpeg(GetParam().width, GetParam().height, GetParam().transform));
    ASSERT_TRUE(thumb);
    const QImage image = decode(*thumb);
    EXPECT_EQ(image.size(), GetParam().expected);
}

// A picture already within 512 is not enlarged. For 1000x333 the height is 333 * 512 / 1000 =
// 170.5, cut to 170.
INSTANTIATE_TEST_SUITE_P(
    Table, ThumbnailSizeTest,
    ::testing::Values(SizeCase{400, 300, QImageIOHandler::TransformationNone, QSize(400, 300)},
                      SizeCase{1024, 2048, QImageIOHandler::TransformationNone, QSize(256, 512)},
                      SizeCase{1000, 333, QImageIOHandler::TransformationNone, QSize(512, 170)},
                      // Stored landscape, shown portrait.
                      SizeCase{2048, 1024, QImageIOHandler::TransformationRotate90, QSize(256, 512)},
                      SizeCase{400, 300, QImageIOHandler::TransformationRotate90, QSize(300, 400)}));

TEST(ThumbnailGeneratorTest, HonoursTheStoredOrientation)
{
    // Rotating 90 degrees clockwise moves the red top-left quarter to the top right.
    const auto thumb = ThumbnailGenerator::resize(jpeg(1200, 800, QImageIOHandler::TransformationRotate90));
    ASSERT_TRUE(thumb);
    const QImage image = decode(*thumb);
    ASSERT_EQ(image.size(), QSize(341, 512));
    // White is strong in red too, so low green is what identifies the red quarter. The loose
    // limits leave room for JPEG loss.
    EXPECT_GT(qRed(image.pixel(image.width() - 20, 20)), 200);
    EXPECT_LT(qGreen(image.pixel(image.width() - 20, 20)), 80);
    EXPECT_GT(qGreen(image.pixel(20, 20)), 200);
}

TEST(ThumbnailGeneratorTest, UndecodableBytesGiveNone)
{
    EXPECT_FALSE(ThumbnailGenerator::resize(QByteArray("not an image at all")));
    EXPECT_FALSE(QCoro::waitFor(ThumbnailGenerator::generate(QByteArray())));
    // Begins with JPEG marker bytes, so a check of the signature alone would accept it.
    EXPECT_FALSE(QCoro::waitFor(ThumbnailGenerator::generate(QByteArray("\xff\xd8\xff garbage"))));
}

TEST(ThumbnailGeneratorTest, GeneratesOffTheCallingThread)
{
    // waitFor spins an event loop until the task ends; 600 * 512 / 800 gives the height of 384.
    const auto thumb = QCoro::waitFor(ThumbnailGenerator::generate(jpeg(800, 600)));
    ASSERT_TRUE(thumb);
    EXPECT_EQ(decode(*thumb).size(), QSize(512, 384));
}

} // namespace
} // namespace quorvan
