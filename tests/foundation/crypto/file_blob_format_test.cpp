/*
 * These tests pin down the encrypted file container: a 25-byte header with magic, version, chunk
 * size, plaintext length and nonce prefix, followed by chunks that each end in a 16-byte tag. Most
 * tests seal a patterned plaintext through the fixture, read the container back whole or damaged,
 * and compare bytes, sizes or the exact error. A second builder in this code assembles containers
 * without the writer, so writer and reader are each held against something independent. The
 * writer's chunk size is a static setting that outlives a single test, so the fixture sets it
 * before and resets it after.
 */
#include "crypto_test_util.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/file_blob_format.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "support/case_name.h"

#include <QtEndian>

using namespace quorvan;
using namespace quorvan::test;

namespace {

const QByteArray kKey = hex("8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677");
constexpr quint32 kSmallChunk = 64;

// Small chunks keep the tables fast; the standard size is exercised once below.
class FileBlobFormatTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The running test's name keeps the files of one test apart from those of another.
        m_dir =
            freshDir(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        FileBlobFormat::setWriterChunkSizeForTesting(kSmallChunk);
    }
    // Zero means the standard size of 1 MiB; without this reset the small chunks would carry over
    // into later tests.
    void TearDown() override { FileBlobFormat::setWriterChunkSizeForTesting(0); }

    QString path(const QString& name) const { return m_dir + QLatin1Char('/') + name; }

    // Encrypts plain into "blob" and returns the container bytes.
    QByteArray seal(const QByteArray& plain, FileEncryptResult* result = nullptr)
    {
        // "plain" stays on disk after sealing; some tests encrypt it again or count it among the
        // files they expect.
        writeFile(path("plain"), plain);
        const FileEncryptResult r = FileBlobFormat::encryptFile(path("blob"), kKey, path("plain"));
        if (result) {
            *result = r;
        }
        return readFile(path("blob"));
    }

    QString m_dir;
};

// Builds a container by hand (independent of the writer) for golden checks.
QByteArray handMadeContainer(const QByteArray& plain, quint32 chunkSize, const QByteArray& prefix)
{
    // The same header is passed to the sealing of each chunk as additional data, so a change to
    // any header byte breaks the tags even where the ciphertext is intact.
    const QByteArray header = FileBlobFormat::buildHeader(prefix, quint64(plain.size()), chunkSize);
    QByteArray out = header;
    quint32 index = 0;
    // An empty plaintext skips the loop and leaves the header alone. The last chunk may be short,
    // as mid() stops at the end.
    for (qsizetype offset = 0; offset < plain.size(); offset += chunkSize, ++index) {
        // The 12-byte nonce is the 8-byte prefix followed by the chunk index in big-endian order,
        // so no two chunks of one file share a nonce and a chunk is tied to its position.
        QByteArray nonce = prefix + QByteArray(4, '\0');
        qToBigEndian(index, nonce.data() + 8);
        // The first 12 bytes, as long as the nonce, are cut off: a reader rebuilds the nonce from
        // the header's prefix and the chunk's position. What is stored per chunk is ciphertext and
        // tag.
        out += sealed_box::sealWithNonceForTesting(plain.mid(offset, chunkSize), kKey, header, nonce).mid(12);
    }
    return out;
}

} // namespace

TEST_F(FileBlobFormatTest, GoldenTwoChunkContainer)
{
    // 70 bytes in chunks of 64: header, chunk 0 (64 + 16), chunk 1 (6 + 16). Cross-checked with
    // an independent AES-GCM implementation.
    const QByteArray container = handMadeContainer(patternBytes(70), 64, hex("0102030405060708"));
    EXPECT_EQ(toHex(container),
              "51564631010000004000000000000000460102030405060708aeb7b6f9a3810d4617eb281417ee762dac62a9bf1fed"
              "f86fe86e85a6c3adcd4bb32ca69812a638bf13497e8e79d7b73a8b8a7592f5cb1cf58f47cae776812305906a8d61fe"
              "25436e030603df99386ee37b523cf31f80012f77a573c32e13e546b0250b6c8504");
    // Reading the same fixed bytes back ties the reader to them too, so builder and reader cannot
    // drift together unnoticed.
    writeFile(path("golden"), container);
    EXPECT_EQ(FileBlobFormat::decryptFile(std::nullopt, kKey, path("golden")), patternBytes(70));
}

// A container takes 25 bytes of header, the plaintext, and 16 bytes for each chunk begun. 65 bytes
// in chunks of 64 make two chunks: 25 + 65 + 32 = 122.
struct LengthCase {
    qsizetype plain;
    qsizetype container;
};

// Deriving from the fixture gives each row of the table the small chunk size and the helpers for
// files.
class FileBlobLengths : public FileBlobFormatTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(FileBlobLengths, ContainerLengthAndRoundTrip)
{
    const QByteArray plain = patternBytes(GetParam().plain);
    FileEncryptResult result;
    const QByteArray container = seal(plain, &result);
    EXPECT_EQ(container.size(), GetParam().container);
    EXPECT_EQ(result.cipherSize, GetParam().container);
    // The checksum is the SHA-256 of the whole container, header included, and not of the
    // plaintext.
    EXPECT_EQ(result.checksum, QString::fromLatin1(ossl::sha256(container).toHex()));
    // Byte for byte what the format defines, built independently from the writer's nonce prefix.
    EXPECT_EQ(toHex(container), toHex(handMadeContainer(plain, 64, container.mid(17, 8))));
    EXPECT_EQ(FileBlobFormat::checksumOf(path("blob")), result.checksum);
    EXPECT_EQ(FileBlobFormat::decryptFile(std::nullopt, kKey, path("blob")), plain);
    // With a destination the plaintext goes to that file and the result is nullopt; without one
    // the bytes themselves are returned.
    EXPECT_EQ(FileBlobFormat::decryptFile(path("out"), kKey, path("blob")), std::nullopt);
    EXPECT_EQ(readFile(path("out")), plain);
}

// 0, 1, C - 1, C, C + 1, a few chunks and more chunks than the writer has buffers, C = 64.
INSTANTIATE_TEST_SUITE_P(Table, FileBlobLengths,
                         ::testing::Values(LengthCase{0, 25}, LengthCase{1, 42}, LengthCase{63, 104},
                                           LengthCase{64, 105}, LengthCase{65, 122},
                                           LengthCase{64 * 5 + 3, 444}, LengthCase{64 * 20 + 7, 1648}),
                         [](const auto& info) { return quorvan::test::caseName(info.param.plain, "bytes"); });

TEST_F(FileBlobFormatTest, StandardChunkSizeLengths)
{
    // SetUp has chosen 64-byte chunks; zero brings the standard size back for this test.
    FileBlobFormat::setWriterChunkSizeForTesting(0);
    // The sizes lie one below, at and one above a full chunk. The last needs a second tag: 1048577
    // + 2 * 16 + 25 = 1048634.
    for (const auto& [plain, container] :
         {std::pair<qsizetype, qsizetype>{1048575, 1048616}, {1048576, 1048617}, {1048577, 1048634}}) {
        FileEncryptResult result;
        EXPECT_EQ(seal(patternBytes(plain), &result).size(), container);
        EXPECT_EQ(result.cipherSize, container);
        EXPECT_EQ(FileBlobFormat::decryptFile(std::nullopt, kKey, path("blob"))->size(), plain);
    }
    // The loop's last container is still in "blob"; its chunk size is stored as four bytes from
    // offset 5.
    const QByteArray header = readFile(path("blob")).left(25);
    EXPECT_EQ(qFromBigEndian<quint32>(header.constData() + 5), 1048576u);
}

TEST_F(FileBlobFormatTest, EmptySourceChecksumIsHeaderHash)
{
    FileEncryptResult result;
    // No plaintext means no chunk, so the container is the bare header. Reading it must give an
    // empty array, which is not the same as nullopt.
    const QByteArray container = seal({}, &result);
    EXPECT_EQ(container.size(), 25);
    EXPECT_EQ(result.checksum, QString::fromLatin1(ossl::sha256(container).toHex()));
    EXPECT_EQ(container.left(5), QByteArray("QVF1\x01"));
    EXPECT_EQ(FileBlobFormat::decryptFile(std::nullopt, kKey, path("blob")), QByteArray());
}

TEST_F(FileBlobFormatTest, TwoEncryptionsDiffer)
{
    FileEncryptResult a;
    FileEncryptResult b;
    // Key, plaintext and chunk size are equal, so only the nonce prefix can differ: each
    // encryption has to choose a new one.
    const QByteArray first = seal("same bytes", &a);
    const QByteArray second = seal("same bytes", &b);
    EXPECT_NE(first, second);
    EXPECT_NE(a.checksum, b.checksum);
}

TEST_F(FileBlobFormatTest, OtherChunkSizeFromAnotherWriterReads)
{
    const QByteArray plain = patternBytes(1000);
    // The reader must follow the chunk size in the header and not the writer's setting of 64. 1000
    // bytes in chunks of 333 make three full chunks and one of a single byte.
    writeFile(path("other"), handMadeContainer(plain, 333, hex("a1a2a3a4a5a6a7a8")));
    EXPECT_EQ(FileBlobFormat::decryptFile(std::nullopt, kKey, path("other")), plain);
}

using Mutation = std::function<QByteArray(QByteArray)>;
// mutate gets its own copy of the intact container and returns the damaged one; message is the
// complete text of the expected error.
struct TamperCase {
    const char* name;
    Mutation mutate;
    QString message;
};
void PrintTo(const TamperCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileBlobTamper : public FileBlobFormatTest, public ::testing::WithParamInterface<TamperCase> {};

// A four-chunk container (3 × 64 + 10 bytes: 25 + 4 × 16 + 202 = 291 bytes) is changed and read.
TEST_P(FileBlobTamper, RefusedWithItsMessage)
{
    const QByteArray container = seal(patternBytes(202));
    ASSERT_EQ(container.size(), 291);
    writeFile(path("bad"), GetParam().mutate(container));
    EXPECT_THROW_MESSAGE(FileBlobFormat::decryptFile(std::nullopt, kKey, path("bad")), FileIntegrityException,
                         GetParam().message);
    // Into a file: the destination is never created.
    EXPECT_THROW(FileBlobFormat::decryptFile(path("out"), kKey, path("bad")), FileIntegrityException);
    EXPECT_FALSE(QFile::exists(path("out")));
}

namespace {
QByteArray flip(QByteArray b, qsizetype at)
{
    // One changed bit is enough for a tag to fail, and being so small it leaves all lengths as
    // they were.
    b[at] = char(b[at] ^ 0x01);
    return b;
}
QByteArray setLength(QByteArray b, quint64 length)
{
    // The plaintext length is a 64-bit big-endian field from offset 9 to 16, between chunk size
    // and nonce prefix.
    qToBigEndian(length, b.data() + 9);
    return b;
}
// A full chunk takes 80 bytes in the container, so chunk n starts at 25 + n * 80 and its tag 64
// bytes later. The last byte of chunk 1's tag is at 25 + 2 * 80 - 1 = 184.
constexpr qsizetype kChunk = 64 + 16;
} // namespace

// The messages show the order of the checks: header present, magic, version, chunk size, total
// length, and only then the chunks from the first on. Dropping the whole last chunk, 10 + 16 = 26
// bytes, leaves intact chunks behind, and it is the length in the header that gives the cut away.
INSTANTIATE_TEST_SUITE_P(
    Table, FileBlobTamper,
    ::testing::Values(
        TamperCase{"tiny", [](QByteArray b) -> QByteArray { return b.left(10); },
                   "blob is shorter than its header"},
        TamperCase{"empty", [](QByteArray) -> QByteArray { return QByteArray(); },
                   "blob is shorter than its header"},
        TamperCase{"magic", [](QByteArray b) -> QByteArray { return flip(b, 0); },
                   "bad magic - not a Quorvan blob"},
        TamperCase{"version2",
                   [](QByteArray b) -> QByteArray {
                       b[4] = 2;
                       return b;
                   },
                   "unsupported blob version 2"},
        TamperCase{"version0",
                   [](QByteArray b) -> QByteArray {
                       b[4] = 0;
                       return b;
                   },
                   "unsupported blob version 0"},
        TamperCase{"chunkSize0",
                   [](QByteArray b) -> QByteArray {
                       // No number of chunks can be worked out from a chunk size of zero, so it
                       // needs an error of its own before the length check.
                       qToBigEndian<quint32>(0, b.data() + 5);
                       return b;
                   },
                   "invalid chunk size in header"},
        TamperCase{"chunkSizeEdited",
                   [](QByteArray b) -> QByteArray {
                       // 202 bytes in chunks of 100 would be three chunks, so the header implies
                       // 25 + 202 + 3 * 16 = 275 bytes.
                       qToBigEndian<quint32>(100, b.data() + 5);
                       return b;
                   },
                   "blob is 291 bytes, header implies 275"},
        TamperCase{"chunkSizeEditedFits",
                   [](QByteArray b) -> QByteArray {
                       // With 65 the 202 bytes still make four chunks and the length stays 291.
                       // The length check passes, and it takes the first chunk's tag to notice the
                       // edit.
                       qToBigEndian<quint32>(65, b.data() + 5);
                       return b;
                   },
                   "authentication failed on chunk 0"},
        TamperCase{"lengthEdited", [](QByteArray b) -> QByteArray { return setLength(b, 203); },
                   "blob is 291 bytes, header implies 292"},
        TamperCase{"lengthEditedShorter", [](QByteArray b) -> QByteArray { return setLength(b, 201); },
                   "blob is 291 bytes, header implies 290"},
        TamperCase{"lengthHuge", [](QByteArray b) -> QByteArray { return setLength(b, ~quint64(0)); },
                   "blob is 291 bytes, header implies 23058430092136939544"},
        TamperCase{"lengthHugeWraps",
                   [](QByteArray b) -> QByteArray {
                       // With one byte per chunk each plaintext byte costs 17, so the implied size
                       // is 17 * (2^64 - 1) + 25. In 64 bits that would wrap around to 8; the
                       // message must show the full number, so the sum needs wider arithmetic.
                       qToBigEndian<quint32>(1, b.data() + 5);
                       return setLength(b, ~quint64(0));
                   },
                   "blob is 291 bytes, header implies 313594649253062377480"},
        TamperCase{"noncePrefix", [](QByteArray b) -> QByteArray { return flip(b, 20); },
                   "authentication failed on chunk 0"},
        TamperCase{"chunk0", [](QByteArray b) -> QByteArray { return flip(b, 25 + 3); },
                   "authentication failed on chunk 0"},
        TamperCase{"chunk1", [](QByteArray b) -> QByteArray { return flip(b, 25 + kChunk + 3); },
                   "authentication failed on chunk 1"},
        TamperCase{"chunk2", [](QByteArray b) -> QByteArray { return flip(b, 25 + 2 * kChunk); },
                   "authentication failed on chunk 2"},
        TamperCase{"chunk3", [](QByteArray b) -> QByteArray { return flip(b, 25 + 3 * kChunk + 1); },
                   "authentication failed on chunk 3"},
        TamperCase{"tag1", [](QByteArray b) -> QByteArray { return flip(b, 25 + 2 * kChunk - 1); },
                   "authentication failed on chunk 1"},
        TamperCase{"lastTag", [](QByteArray b) -> QByteArray { return flip(b, b.size() - 1); },
                   "authentication failed on chunk 3"},
        TamperCase{"swapped",
                   [](QByteArray b) -> QByteArray {
                       // Chunk 1 now stands first and is opened with index 0 in its nonce,
                       // although it was sealed with index 1. Its own bytes are unchanged, so only
                       // the position gives it away.
                       return b.left(25) + b.mid(25 + kChunk, kChunk) + b.mid(25, kChunk) +
                              b.mid(25 + 2 * kChunk);
                   },
                   "authentication failed on chunk 0"},
        TamperCase{"appended", [](QByteArray b) -> QByteArray { return b + 'x'; },
                   "blob is 292 bytes, header implies 291"},
        TamperCase{"truncated1", [](QByteArray b) -> QByteArray { return b.chopped(1); },
                   "blob is 290 bytes, header implies 291"},
        TamperCase{"lastChunkCut", [](QByteArray b) -> QByteArray { return b.chopped(26); },
                   "blob is 265 bytes, header implies 291"},
        TamperCase{"headerOnly", [](QByteArray b) -> QByteArray { return b.left(25); },
                   "blob is 25 bytes, header implies 291"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileBlobFormatTest, WrongKeyFailsOnChunkZero)
{
    seal(patternBytes(100));
    // A wrong key of the right length looks the same as damage: the first tag fails. A key of 31
    // bytes is refused as well, and there only CryptoError is asked for.
    EXPECT_THROW_MESSAGE(FileBlobFormat::decryptFile(std::nullopt, QByteArray(32, 'z'), path("blob")),
                         FileIntegrityException, "authentication failed on chunk 0");
    EXPECT_THROW(FileBlobFormat::decryptFile(std::nullopt, QByteArray(31, 'z'), path("blob")), CryptoError);
}

TEST_F(FileBlobFormatTest, FailedDecryptToPathKeepsNoPartialFileAndKeepsOldOne)
{
    // The first chunks authenticate, the last does not: nothing of the plaintext may remain.
    const QByteArray container = seal(patternBytes(202));
    // The flipped byte belongs to the last tag, so 192 bytes of plaintext have already been
    // authenticated when the failure comes.
    writeFile(path("bad"), flip(container, container.size() - 1));
    writeFile(path("out"), "previous content");
    EXPECT_THROW(FileBlobFormat::decryptFile(path("out"), kKey, path("bad")), FileIntegrityException);
    // The old file must survive a failed run, so the new plaintext may not replace it before the
    // last chunk is verified.
    EXPECT_EQ(readFile(path("out")), QByteArray("previous content"));
    // Hidden files are listed too, so a temporary file left behind would raise the count.
    EXPECT_EQ(QDir(m_dir).entryList(QDir::Files | QDir::Hidden).size(), 4); // plain, blob, bad, out
}

TEST_F(FileBlobFormatTest, MissingFilesFailWithIoErrors)
{
    EXPECT_THROW(FileBlobFormat::encryptFile(path("blob"), kKey, path("missing")), CryptoError);
    // A source that cannot be opened must not leave an empty container at the destination.
    EXPECT_FALSE(QFile::exists(path("blob")));
    EXPECT_THROW(FileBlobFormat::decryptFile(std::nullopt, kKey, path("missing")), CryptoError);
    EXPECT_THROW(FileBlobFormat::checksumOf(path("missing")), CryptoError);
    // EXPECT_THROW also accepts types derived from CryptoError, so this block makes sure that the
    // error is not an integrity fault.
    try {
        FileBlobFormat::decryptFile(std::nullopt, kKey, path("missing"));
    } catch (const FileIntegrityException&) {
        ADD_FAILURE() << "an unreadable file is no integrity fault";
    } catch (const CryptoError&) {
    }
}

TEST_F(FileBlobFormatTest, CipherRanges)
{
    writeFile(path("big"), patternBytes(300000));
    // One call returns at most 262144 bytes from the given offset. Of 300000 bytes the second call
    // gets the remaining 37856; an offset at or past the end gives an empty result, while a
    // negative one is an error.
    EXPECT_EQ(FileBlobFormat::readCipherRange(0, path("big")), patternBytes(262144));
    EXPECT_EQ(FileBlobFormat::readCipherRange(262144, path("big")), patternBytes(300000).mid(262144));
    EXPECT_EQ(FileBlobFormat::readCipherRange(300000, path("big")).size(), 0);
    EXPECT_EQ(FileBlobFormat::readCipherRange(400000, path("big")).size(), 0);
    EXPECT_THROW(FileBlobFormat::readCipherRange(-1, path("big")), CryptoArgumentError);
}

TEST_F(FileBlobFormatTest, ThroughTheWorkerIntegrityFaultKeepsItsType)
{
    const QByteArray container = seal(patternBytes(100));
    // Byte 30 is the sixth byte of chunk 0, which follows the 25 bytes of header.
    writeFile(path("bad"), flip(container, 30));
    const SecretKeyPtr key = SecretKey::fromBytes(kKey);
    // The worker is declared before the service built on it, so it is destroyed after it.
    WorkerService worker;
    CryptoService crypto(worker);
    try {
        // await rethrows here what the worker's future holds; catching the exact type shows that
        // it was not turned into a more general error on the way.
        await(crypto.decryptFile(*key, path("bad")));
        ADD_FAILURE() << "no exception";
    } catch (const FileIntegrityException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("authentication failed on chunk 0"));
        EXPECT_EQ(e.toString(), QStringLiteral("FileIntegrityException: authentication failed on chunk 0"));
    }
    const FileEncryptResult r = await(crypto.encryptFile(path("blob2"), *key, path("plain")));
    // 100 bytes make two chunks of 64 and 36, hence two tags.
    EXPECT_EQ(r.cipherSize, 100 + 2 * 16 + 25);
    EXPECT_EQ(await(crypto.decryptFile(*key, path("blob2"), path("out"))), std::nullopt);
    EXPECT_EQ(readFile(path("out")), patternBytes(100));
}

namespace {
// A field of /proc/self/status in KiB, or -1.
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            // A line such as "VmRSS:    1234 kB" loses the field name, then the blanks, and its
            // first word gives 1234. The field is passed with its colon.
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}
} // namespace

TEST_F(FileBlobFormatTest, LargeFilesStreamWithinAFewChunksOfMemory)
{
    FileBlobFormat::setWriterChunkSizeForTesting(0);
    {
        QFile source(path("large"));
        ASSERT_TRUE(source.open(QIODevice::WriteOnly));
        const QByteArray block = patternBytes(1 << 20);
        // Writing 48 blocks of 1 MiB keeps the test itself from holding the whole file, which
        // would blur the measurement.
        for (int i = 0; i < 48; ++i) {
            ASSERT_EQ(source.write(block), block.size());
        }
    }
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so the peak says nothing here";
#endif
#endif
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // On Linux, writing 5 to clear_refs resets the peak resident size to the current one.
    // Otherwise a peak from earlier tests could hide or imitate growth here.
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1) {
        GTEST_SKIP() << "peak memory cannot be reset here";
    }
    clearRefs.close();
    const qint64 before = statusKiB("VmRSS:");
    const FileEncryptResult result = FileBlobFormat::encryptFile(path("blob"), kKey, path("large"));
    // The file is an exact multiple of the chunk size, so there are 48 full chunks and no short
    // one.
    EXPECT_EQ(result.cipherSize, 48 * (1048576 + 16) + 25);
    EXPECT_EQ(FileBlobFormat::decryptFile(path("out"), kKey, path("blob")), std::nullopt);
    // The peak is read after both directions have run, so one limit covers encrypting and
    // decrypting.
    const qint64 peak = statusKiB("VmHWM:");
    // statusKiB gives -1 when it cannot read the field; without this check two failed reads would
    // differ by 0 and pass the limit.
    ASSERT_GT(before, 0);
    // The pipeline's 1 MiB chunk buffers plus small change, whatever the file size.
    EXPECT_LT(peak - before, 8 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    // Comparing checksums shows that the contents match without loading two files of 48 MiB.
    EXPECT_EQ(FileBlobFormat::checksumOf(path("out")), FileBlobFormat::checksumOf(path("large")));
}
