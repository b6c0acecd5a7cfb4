/*
 * Tests the devices that peel a KDBX file apart layer by layer: hashed or HMAC blocks, then the
 * cipher, then gzip. Each device reads from the one below it and is constructed on a pointer to
 * it, so the lower one must live longer. Data is pulled from the top, and a read that fails ends
 * in an exception describing the cause. Most tests pack sample data with a helper, read it back
 * through one device, and then repeat this with bytes changed at computed offsets; the last test
 * stacks three layers.
 */
#include "services/import_export/kdbx/kdbx_errors.h"
#include "services/import_export/kdbx/kdbx_stream_layers.h"
#include "services/import_export/kdbx/kdbx_test_support.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::kdbxErrorOf;

// Repeatable letters with a period of 26: a, h, o, v, c and so on. The block sizes used below are
// not multiples of 26, so neighbouring blocks start at different letters and a mix-up of blocks
// shows.
QByteArray sample(int n)
{
    QByteArray out;
    for (int i = 0; i < n; ++i) {
        out += char('a' + (i * 7) % 26);
    }
    return out;
}

// An open in-memory device for the lowest layer. Declare it before the devices that read from it,
// so that it is destroyed after them.
struct Source {
    QBuffer buffer;
    explicit Source(const QByteArray& bytes)
    {
        // The data has to be set first, because QBuffer does not accept new data while it is open.
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
    }
};

TEST(KdbxHashedBlocks, ReadsBlocksInOrderAcrossReads)
{
    // 200000 bytes in blocks of 70000 give two full blocks and one of 60000. The short read of 10
    // bytes leaves a partly used block that the next read must continue.
    const QByteArray data = sample(200000);
    Source src(test::hashedBlocks(data, 70000) + "trailing bytes are ignored");
    KdbxHashedBlockDevice device(&src.buffer);
    EXPECT_EQ(KdbxLayerDevice::readExactly(&device, 10), data.left(10));
    EXPECT_EQ(device.readAllOrThrow(), data.mid(10));
}

TEST(KdbxHashedBlocks, EmptyStreamIsOnlyTheEndBlock)
{
    // No data still produces a closing block, which makes an empty stream different from a
    // truncated one.
    Source src(test::hashedBlocks({}, 10));
    KdbxHashedBlockDevice device(&src.buffer);
    EXPECT_EQ(device.readAllOrThrow(), QByteArray());
}

TEST(KdbxHashedBlocks, DamageIsReportedByKind)
{
    // 100 bytes in blocks of 40 give blocks of 40, 40 and 20 and then the end block. Each block
    // starts with a 4-byte index, a 32-byte hash and a 4-byte size, so data begins 40 bytes into a
    // block.
    const QByteArray good = test::hashedBlocks(sample(100), 40);
    auto readWith = [](QByteArray bytes) {
        return kdbxErrorOf<KdbxFormatException>([&] {
            Source src(bytes);
            KdbxHashedBlockDevice device(&src.buffer);
            device.readAllOrThrow();
        });
    };
    QByteArray flipped = good;
    flipped[40 + 5] = char(flipped[40 + 5] ^ 1); // a data byte of block 0
    EXPECT_EQ(readWith(flipped), "hashed block failed its checksum");
    QByteArray outOfOrder = good;
    // The low byte of the first index; the reader expects 0 here and finds 1.
    outOfOrder[0] = 1;
    EXPECT_EQ(readWith(outOfOrder), "hashed block out of order");
    QByteArray badEnd = good;
    // The end block is 40 bytes long, so 10 from the end is offset 30, within the hash at offsets
    // 4 to 35. That hash must be zero throughout.
    badEnd[badEnd.size() - 10] = 1; // inside the end block's hash
    EXPECT_EQ(readWith(badEnd), "bad terminating block hash");
    QByteArray negative = good;
    // Offset 36 is the size of block 0, and 0xFFFFFFFF reads as -1.
    negative.replace(36, 4, kdbxLeBytes(0xFFFFFFFF, 4));
    EXPECT_EQ(readWith(negative), "negative hashed block size");
    // The 40-byte block header is intact, but only 20 of the 40 data bytes behind it remain.
    EXPECT_EQ(readWith(good.left(60)), "unexpected end of file: wanted 40 bytes at 40, 20 left");
}

TEST(KdbxHmacBlocks, ReadsAndVerifiesEveryBlock)
{
    const QByteArray key = QByteArray(64, '\x11');
    // Four blocks of 1024 bytes and a last one of 904, so a short final block is covered too.
    const QByteArray data = sample(5000);
    Source src(test::hmacBlocks(data, key, 1024));
    KdbxHmacBlockDevice device(&src.buffer, key);
    EXPECT_EQ(device.readAllOrThrow(), data);
}

TEST(KdbxHmacBlocks, FlippedByteWrongKeyAndTruncationFail)
{
    const QByteArray key = QByteArray(64, '\x11');
    const QByteArray good = test::hmacBlocks(sample(3000), key, 1024);
    auto readWith = [](QByteArray bytes, QByteArray k) {
        return kdbxErrorOf<KdbxFormatException>([&] {
            Source src(bytes);
            KdbxHmacBlockDevice device(&src.buffer, k);
            device.readAllOrThrow();
        });
    };
    const std::string damaged = "block authentication failed: the file is damaged or truncated";
    QByteArray flipped = good;
    // An HMAC block has a 36-byte header, 32 for the HMAC and 4 for the size. Offset 36 + 1024 +
    // 36 + 3 is data byte 3 of the second block, which shows that checking goes on after the
    // first.
    flipped[36 + 1024 + 36 + 3] = char(flipped[36 + 1024 + 36 + 3] ^ 0x80);
    EXPECT_EQ(readWith(flipped, key), damaged);
    // At this level a wrong key cannot be told from damage, so both give the same message.
    EXPECT_EQ(readWith(good, QByteArray(64, '\x12')), damaged);
    EXPECT_EQ(readWith(good.left(100), key), "unexpected end of file: wanted 1024 bytes at 36, 64 left");
    QByteArray negative = good;
    // The size follows the 32-byte HMAC. 0x80000000 is the smallest signed 32-bit value, and it is
    // refused as a size before any authentication, since the size is needed to know what to
    // authenticate.
    negative.replace(32, 4, kdbxLeBytes(0x80000000, 4));
    EXPECT_EQ(readWith(negative, key), "negative HMAC block size");
    // Blocks swapped: each is authenticated with its own index.
    QByteArray swapped = good.mid(1060, 1060) + good.left(1060) + good.mid(2120);
    EXPECT_EQ(readWith(swapped, key), damaged);
}

TEST(KdbxCipherLayer, AesCbcRoundTripsAndRejectsBadPadding)
{
    const QByteArray key(32, '\x42');
    const QByteArray iv(16, '\x07');
    // 100001 is 6250 * 16 + 1, so the last AES block holds one data byte and 15 bytes of padding
    // that must be removed.
    const QByteArray data = sample(100001);
    {
        Source src(test::aesCbcEncrypt(key, iv, data));
        KdbxCipherDevice device(&src.buffer, KdbxCipher::aes256(), key, iv);
        EXPECT_EQ(device.readAllOrThrow(), data);
    }
    auto wrong = [&](const QByteArray& cipherText, const QByteArray& k) {
        return kdbxErrorOf<KdbxWrongCredentialsException>([&] {
            Source src(cipherText);
            KdbxCipherDevice device(&src.buffer, KdbxCipher::aes256(), k, iv);
            device.readAllOrThrow();
        });
    };
    const QByteArray good = test::aesCbcEncrypt(key, iv, data);
    // A wrong key shows only through the padding it leaves. Key and data are fixed, so the outcome
    // is the same on each run.
    EXPECT_EQ(wrong(good, QByteArray(32, '\x43')), "KdbxWrongCredentialsException");
    // One byte short, the ciphertext is no longer a multiple of 16.
    EXPECT_EQ(wrong(good.left(good.size() - 1), key), "KdbxWrongCredentialsException");
    // Even empty data is padded to one full block, so an empty ciphertext cannot be valid.
    EXPECT_EQ(wrong(QByteArray(), key), "KdbxWrongCredentialsException");
    // Last byte 0x11 (17) is never valid padding.
    EXPECT_EQ(wrong(test::aesCbcEncrypt(key, iv, QByteArray(32, '\x11'), false), key),
              "KdbxWrongCredentialsException");
}

TEST(KdbxCipherLayer, ChaCha20MatchesThePublishedVector)
{
    // RFC 7539 section 2.4.2; its block counter starts at 1, ours at 0, so one block of
    // anything comes first and the vector's plaintext follows it.
    const QByteArray key =
        QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const QByteArray nonce = QByteArray::fromHex("000000000000004a00000000");
    const QByteArray cipherText =
        QByteArray::fromHex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab"
                            "8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e"
                            "52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
    // The 64 zero bytes use up keystream block 0, so the vector's text is decrypted from block 1
    // on. Their own output is meaningless and is cut off after reading.
    Source src(QByteArray(64, '\0') + cipherText);
    KdbxCipherDevice device(&src.buffer, KdbxCipher::chaCha20(), key, nonce);
    const QByteArray plain = device.readAllOrThrow().mid(64);
    EXPECT_EQ(plain.toStdString(),
              "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
              "sunscreen would be it.");
}

// The constructor itself must throw, as nothing is read here. In each call only the id or only the
// IV is wrong, which ties the message to one cause.
TEST(KdbxCipherLayer, UnknownCiphersAndBadIvsAreRefusedBeforeReading)
{
    Source src(QByteArray(32, '\0'));
    const QByteArray key(32, '\0');
    auto unsupported = [&](const QByteArray& id, const QByteArray& iv) {
        return kdbxErrorOf<KdbxUnsupportedException>([&] { KdbxCipherDevice(&src.buffer, id, key, iv); });
    };
    auto format = [&](const QByteArray& id, const QByteArray& iv) {
        return kdbxErrorOf<KdbxFormatException>([&] { KdbxCipherDevice(&src.buffer, id, key, iv); });
    };
    EXPECT_EQ(unsupported(KdbxCipher::twofish(), QByteArray(16, '\0')),
              "this database uses the Twofish cipher, which is not supported");
    EXPECT_EQ(unsupported(QByteArray(15, '\x01'), QByteArray(16, '\0')), "unsupported encryption cipher");
    EXPECT_EQ(format(KdbxCipher::aes256(), QByteArray(12, '\0')), "AES needs a 16-byte IV");
    EXPECT_EQ(format(KdbxCipher::chaCha20(), QByteArray(16, '\0')), "ChaCha20 needs a 12-byte nonce");
}

TEST(KdbxGzipLayer, InflatesInChunksAndIgnoresTrailingBytes)
{
    const QByteArray data = sample(300000);
    // Bytes behind the end of the gzip stream must neither be added to the output nor raise an
    // error.
    Source src(test::gzipOf(data) + "tail");
    KdbxGzipDevice device(&src.buffer);
    EXPECT_EQ(device.readAllOrThrow(), data);
}

TEST(KdbxGzipLayer, DamagedTruncatedAndOversizedInputFail)
{
    const QByteArray packed = test::gzipOf(sample(50000));
    auto readWith = [](QByteArray bytes, qint64 cap) {
        return kdbxErrorOf<KdbxFormatException>([&] {
            Source src(bytes);
            KdbxGzipDevice device(&src.buffer, cap);
            device.readAllOrThrow();
        });
    };
    // The cap of 1 MiB is well above the 50000 sample bytes, so it cannot be what stops these
    // first reads.
    EXPECT_EQ(readWith(packed.left(packed.size() / 2), 1 << 20),
              "could not decompress the database: unexpected end of compressed data");
    EXPECT_EQ(readWith("not gzip at all", 1 << 20),
              "could not decompress the database: incorrect header check");
    // 3 MiB of one repeated letter packs into very little, so the cap has to count inflated bytes,
    // not the compressed input.
    EXPECT_EQ(readWith(test::gzipOf(QByteArray(3 << 20, 'z')), 1 << 20),
              "could not decompress the database: the content is larger than 1 MiB");
}

TEST(KdbxLayers, ComposeAndPassTheLowestFailureUp)
{
    const QByteArray key(32, '\x05');
    const QByteArray iv(16, '\x06');
    const QByteArray macKey(64, '\x07');
    const QByteArray data = sample(40000);
    // Packing runs gzip, AES, HMAC blocks from the inside out, so the devices below are stacked in
    // the opposite order.
    const QByteArray file = test::hmacBlocks(test::aesCbcEncrypt(key, iv, test::gzipOf(data)), macKey, 4096);
    {
        Source src(file);
        KdbxHmacBlockDevice blocks(&src.buffer, macKey);
        KdbxCipherDevice plain(&blocks, KdbxCipher::aes256(), key, iv);
        KdbxGzipDevice text(&plain);
        EXPECT_EQ(text.readAllOrThrow(), data);
    }
    QByteArray damaged = file;
    // Offset 40 is data byte 4 of the first block, behind its 36-byte header.
    damaged[40] = char(damaged[40] ^ 1);
    const std::string error = kdbxErrorOf<KdbxFormatException>([&] {
        Source src(damaged);
        KdbxHmacBlockDevice blocks(&src.buffer, macKey);
        KdbxCipherDevice plain(&blocks, KdbxCipher::aes256(), key, iv);
        KdbxGzipDevice text(&plain);
        text.readAllOrThrow();
    });
    // The block layer's own message must arrive at the top. If the cipher took the failure for the
    // end of its input, it would report wrong credentials, and gzip would complain about truncated
    // data.
    EXPECT_EQ(error, "block authentication failed: the file is damaged or truncated");
}

} // namespace
} // namespace quorvan
