/*
 * Opens a database and returns a payload from which the document is pulled in chunks. read parses
 * the header, derives the transformed key and calls open, which stacks devices that each read from
 * the one below: block MACs, cipher and optional gunzip for version 4; cipher, hashed blocks and
 * optional gunzip for version 3. Wrong credentials are found in open, before the payload is handed
 * out. Damage further into the content can still surface later, as an exception from readChunk or
 * drain.
 */
#include "services/import_export/kdbx/kdbx_reader.h"

#include "foundation/crypto/secret_key.h"
#include "services/import_export/kdbx/kdbx_byte_reader.h"
#include "services/import_export/kdbx/kdbx_crypto.h"
#include "services/import_export/kdbx/kdbx_header.h"
#include "services/import_export/kdbx/kdbx_kdf_engine.h"
#include "services/import_export/kdbx/kdbx_stream_layers.h"

#include <QBuffer>

#include <optional>

namespace quorvan {

namespace {

// The progress of a read: the key derivation takes the first 80 %, the body the rest.
constexpr int kKdfShare = 80;

// Maps the derivation's 0..100 onto the read's first 80 percent, so 50 is passed on as 40. The
// copy points to the same cancel flag. A missing callback stays missing, because a wrapper around
// an empty std::function would throw when called.
KdbxWorkControl kdfControl(const KdbxWorkControl& outer)
{
    KdbxWorkControl inner = outer;
    if (outer.progress) {
        inner.progress = [report = outer.progress](int percent) { report(percent * kKdfShare / 100); };
    }
    return inner;
}

} // namespace

KdbxPayload::KdbxPayload() = default;
KdbxPayload::KdbxPayload(KdbxPayload&&) noexcept = default;
KdbxPayload& KdbxPayload::operator=(KdbxPayload&&) noexcept = default;
KdbxPayload::~KdbxPayload() = default;

// Wraps a document that is already plain: with no stages, readChunk reads straight from this
// buffer.
KdbxPayload::KdbxPayload(const QByteArray& xml, std::unique_ptr<KdbxProtectedStream> stream)
    : m_input(std::make_unique<QBuffer>()), m_stream(std::move(stream))
{
    m_input->setData(xml);
    m_input->open(QIODevice::ReadOnly);
}

// Reads from the topmost stage and may return less than maxSize. An empty result means the end of
// the content.
QByteArray KdbxPayload::readChunk(qint64 maxSize)
{
    QIODevice* top = m_stages.empty() ? static_cast<QIODevice*>(m_input.get()) : m_stages.back().get();
    QByteArray chunk(maxSize, Qt::Uninitialized);
    const qint64 n = top->read(chunk.data(), maxSize);
    // read gives 0 or less both at the end and on failure, so the device is asked for a stored
    // failure before the end is reported. Without that, a damaged database would pass for a short
    // one.
    if (n <= 0) {
        secureWipe(chunk);
        KdbxLayerDevice::rethrowFailureOf(top);
        return {};
    }
    chunk.truncate(n);
    return chunk;
}

// Reads the rest and discards it, so that a failure in a part nobody needed still comes out as an
// exception.
void KdbxPayload::drain()
{
    constexpr qint64 kDrainChunk = 16 * 1024;
    for (QByteArray chunk = readChunk(kDrainChunk); !chunk.isEmpty(); chunk = readChunk(kDrainChunk)) {
        secureWipe(chunk);
    }
}

// Measured in bytes of the input, since the unpacked size is not known in advance: position 300 of
// 1200 gives 25. An empty input counts as fully read.
int KdbxPayload::percentRead() const
{
    const qint64 size = m_input->size();
    return size > 0 ? int(m_input->pos() * 100 / size) : 100;
}

// The size is tested first because the two reads touch bytes 0 to 7. The version is not looked at,
// so read may still refuse a file that passes here.
bool KdbxReader::looksLikeKdbx(const QByteArray& bytes)
{
    return bytes.size() >= 8 && kdbxLe32(bytes.constData()) == kKdbxSignature1 &&
           kdbxLe32(bytes.constData() + 4) == kKdbxSignature2;
}

KdbxPayload KdbxReader::read(const QByteArray& bytes, const KdbxCredentials& credentials,
                             const KdbxWorkControl& control)
{
    KdbxByteReader reader(bytes);
    // A malformed header or an unknown version fails here, before the costly derivation.
    const KdbxHeader header = KdbxHeader::parse(reader);
    control.checkCancelled();
    QByteArray composite = credentials.compositeKey();
    // The guards clear both keys on every way out, including a cancel or an exception from open.
    WipeOnExit wipeComposite(composite);
    QByteArray transformed = KdbxKdfEngine::transform(composite, header.kdfParameters, kdfControl(control));
    WipeOnExit wipeTransformed(transformed);
    control.checkCancelled();
    KdbxPayload payload = open(bytes, transformed);
    control.report(kKdfShare);
    return payload;
}

// Takes the finished transformed key and parses the header again, which also yields the position
// where the body starts.
KdbxPayload KdbxReader::open(const QByteArray& bytes, const QByteArray& transformedKey)
{
    KdbxByteReader reader(bytes);
    const KdbxHeader header = KdbxHeader::parse(reader);
    QByteArray encryptionKey = KdbxCrypto::encryptionKey(header.masterSeed, transformedKey);
    WipeOnExit wipeEncryption(encryptionKey);

    KdbxPayload payload;
    payload.m_input = std::make_unique<QBuffer>();
    payload.m_input->setData(bytes);
    payload.m_input->open(QIODevice::ReadOnly);
    payload.m_input->seek(reader.position());
    // Stages refer to each other by raw pointer. Each lives on the heap, so those pointers stay
    // valid when m_stages grows or the payload is moved.
    auto add = [&payload](std::unique_ptr<KdbxLayerDevice> stage) {
        KdbxLayerDevice* raw = stage.get();
        payload.m_stages.push_back(std::move(stage));
        return raw;
    };
    // The decompression stage over `device`, or the device itself for uncompressed content.
    auto decompressed = [&add, &header](KdbxLayerDevice* device) -> KdbxLayerDevice* {
        if (header.compression == 0) {
            return device;
        }
        if (header.compression != 1) {
            throw KdbxUnsupportedException(
                KdbxUnsupportedException::Feature::compression, QString::number(header.compression),
                QStringLiteral("unsupported compression algorithm %1").arg(header.compression));
        }
        return add(std::make_unique<KdbxGzipDevice>(device));
    };

    // KdbxHeader::parse lets through major versions 3 and 4 alone, so this branch is version 3.
    if (header.majorVersion != 4) {
        if (!header.protectedStreamKey || !header.streamStartBytes || !header.innerStreamId) {
            throw KdbxFormatException(QStringLiteral("KDBX 3 header is incomplete"));
        }
        KdbxLayerDevice* plain = add(std::make_unique<KdbxCipherDevice>(
            payload.m_input.get(), header.cipherId, encryptionKey, header.encryptionIv));
        // Version 3 has no header MAC. Its header instead repeats the first bytes of the
        // plaintext, and decrypting to the same bytes shows that the key is right.
        const QByteArray start = header.streamStartBytes.value();
        QByteArray first;
        // A wrong key can make decryption itself fail, so a format error at this point is reported
        // as wrong credentials.
        try {
            first = KdbxLayerDevice::readExactly(plain, start.size());
        } catch (const KdbxFormatException&) {
            throw KdbxWrongCredentialsException();
        }
        if (!kdbxConstantTimeEquals(first, start)) {
            throw KdbxWrongCredentialsException();
        }
        // The hashed blocks begin right after the start bytes, so those must have been read from
        // the cipher stage first.
        decompressed(add(std::make_unique<KdbxHashedBlockDevice>(plain)));
        payload.m_stream = KdbxProtectedStream::create(*header.innerStreamId, *header.protectedStreamKey);
        return payload;
    }

    const QByteArray storedHash = KdbxLayerDevice::readExactly(payload.m_input.get(), 32);
    const QByteArray storedMac = KdbxLayerDevice::readExactly(payload.m_input.get(), 32);
    // The plain checksum needs no key. Testing it before the MAC tells a damaged header from wrong
    // credentials.
    if (!kdbxConstantTimeEquals(KdbxCrypto::sha256Of(header.headerBytes), storedHash)) {
        throw KdbxFormatException(QStringLiteral("header checksum does not match"));
    }
    QByteArray baseKey = KdbxCrypto::hmacBaseKey(header.masterSeed, transformedKey);
    WipeOnExit wipeBase(baseKey);
    // The all-ones index gives the header a key of its own, apart from blocks counted from 0.
    QByteArray headerKey = KdbxCrypto::blockHmacKey(baseKey, ~quint64(0));
    const QByteArray mac = KdbxCrypto::hmacSha256(headerKey, header.headerBytes);
    secureWipe(headerKey);
    if (!kdbxConstantTimeEquals(mac, storedMac)) {
        throw KdbxWrongCredentialsException();
    }
    // The cipher stage reads through the MAC stage, so the block check comes before decryption.
    KdbxLayerDevice* blocks = add(std::make_unique<KdbxHmacBlockDevice>(payload.m_input.get(), baseKey));
    KdbxLayerDevice* top = decompressed(
        add(std::make_unique<KdbxCipherDevice>(blocks, header.cipherId, encryptionKey, header.encryptionIv)));

    std::optional<quint32> streamId;
    std::optional<QByteArray> streamKey;
    // The inner header sits in front of the document within the unpacked content. It is read
    // through its end field here, so that the first readChunk starts at the document.
    for (;;) {
        // One byte of id and four bytes of length, low byte first.
        const QByteArray head = KdbxLayerDevice::readExactly(top, 5);
        const quint8 id = quint8(head[0]);
        const qint32 length = qint32(kdbxLe32(head.constData() + 1));
        if (length < 0) {
            throw KdbxFormatException(QStringLiteral("negative inner header field length"));
        }
        QByteArray value = KdbxLayerDevice::readExactly(top, length);
        if (id == 0) {
            break;
        }
        if (id == 1) {
            if (value.size() != 4) {
                throw KdbxFormatException(QStringLiteral("bad inner stream id"));
            }
            streamId = kdbxLe32(value.constData());
        } else if (id == 2) {
            streamKey = value;
        }
        // Attachments (id 3) are not imported; their bytes are dropped here.
        secureWipe(value);
    }
    if (!streamId || !streamKey) {
        throw KdbxFormatException(QStringLiteral("inner header has no stream cipher"));
    }
    payload.m_stream = KdbxProtectedStream::create(*streamId, *streamKey);
    secureWipe(*streamKey);
    return payload;
}

} // namespace quorvan
