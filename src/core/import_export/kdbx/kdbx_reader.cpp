/*
 * Opens an encrypted database and returns its XML together with the stream cipher for the values
 * still protected in it. KdbxReader::read parses the header, derives the keys and hands the body
 * to readVersion3 or readVersion4. Each of these stacks devices that pull from one another, checks
 * the credentials on the way, and ends with a top device whose remaining bytes are the XML.
 */
#include "core/import_export/kdbx/kdbx_reader.h"

#include "core/crypto/secret_key.h"
#include "core/import_export/kdbx/kdbx_byte_reader.h"
#include "core/import_export/kdbx/kdbx_crypto.h"
#include "core/import_export/kdbx/kdbx_header.h"
#include "core/import_export/kdbx/kdbx_kdf_engine.h"
#include "core/import_export/kdbx/kdbx_stream_layers.h"

#include <QBuffer>
#include <QStringDecoder>

#include <optional>

namespace quorvan {

namespace {

// The progress of a read: the key derivation takes the first 80 %, the body the rest.
constexpr int kKdfShare = 80;

// Scales the inner 0 to 100 onto the derivation's share of the read: 50 is reported as 40, 100 as
// 80. Without a progress callback the copy has none either.
KdbxWorkControl kdfControl(const KdbxWorkControl& outer)
{
    KdbxWorkControl inner = outer;
    if (outer.progress) {
        inner.progress = [report = outer.progress](int percent) { report(percent * kKdfShare / 100); };
    }
    return inner;
}

// The decompression stage over `device`, or the device itself for uncompressed content.
KdbxLayerDevice* decompressed(KdbxLayerDevice* device, quint32 compression,
                              std::unique_ptr<KdbxGzipDevice>& holder)
{
    if (compression == 0) {
        return device;
    }
    if (compression != 1) {
        throw KdbxUnsupportedException(
            QStringLiteral("unsupported compression algorithm %1").arg(compression));
    }
    // The caller owns the holder and must keep it alive as long as it reads from the returned
    // pointer.
    holder = std::make_unique<KdbxGzipDevice>(device);
    return holder.get();
}

bool isValidUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding in slices keeps the temporary text small for big documents.
    constexpr qsizetype kSlice = 1 << 20;
    for (qsizetype at = 0; at < bytes.size(); at += kSlice) {
        const QString slice =
            decoder.decode(QByteArrayView(bytes.constData() + at, std::min(kSlice, bytes.size() - at)));
        if (decoder.hasError()) {
            return false;
        }
    }
    return true;
}

KdbxPayload readVersion3(const KdbxHeader& header, QBuffer& body, const QByteArray& encryptionKey)
{
    if (!header.protectedStreamKey || !header.streamStartBytes || !header.innerStreamId) {
        throw KdbxFormatException(QStringLiteral("KDBX 3 header is incomplete"));
    }
    KdbxCipherDevice plain(&body, header.cipherId, encryptionKey, header.encryptionIv);
    const QByteArray start = header.streamStartBytes.value();
    QByteArray first;
    // The expected bytes are known from the header, so decrypting them proves the key. A wrong key
    // may already fail during decryption, hence a format error in this first read is reported as
    // wrong credentials too.
    try {
        first = KdbxLayerDevice::readExactly(&plain, start.size());
    } catch (const KdbxFormatException&) {
        throw KdbxWrongCredentialsException();
    }
    if (!kdbxConstantTimeEquals(first, start)) {
        throw KdbxWrongCredentialsException();
    }
    KdbxHashedBlockDevice blocks(&plain);
    std::unique_ptr<KdbxGzipDevice> gzip;
    KdbxLayerDevice* top = decompressed(&blocks, header.compression, gzip);
    KdbxPayload payload;
    payload.stream = KdbxProtectedStream::create(*header.innerStreamId, *header.protectedStreamKey);
    payload.xml = kdbxCleanUtf8(top->readAllOrThrow());
    return payload;
}

KdbxPayload readVersion4(const KdbxHeader& header, QBuffer& body, const QByteArray& transformedKey,
                         const QByteArray& encryptionKey)
{
    const QByteArray storedHash = KdbxLayerDevice::readExactly(&body, 32);
    const QByteArray storedMac = KdbxLayerDevice::readExactly(&body, 32);
    // The plain hash needs no key, so it is checked first: a damaged header is told apart from
    // wrong credentials, which show up only in the keyed MAC below.
    if (!kdbxConstantTimeEquals(KdbxCrypto::sha256Of(header.headerBytes), storedHash)) {
        throw KdbxFormatException(QStringLiteral("header checksum does not match"));
    }
    QByteArray baseKey = KdbxCrypto::hmacBaseKey(header.masterSeed, transformedKey);
    WipeOnExit wipeBase(baseKey);
    // The header's MAC key takes the largest 64-bit number as its block index, which sets it apart
    // from the keys of the data blocks.
    QByteArray headerKey = KdbxCrypto::blockHmacKey(baseKey, ~quint64(0));
    const QByteArray mac = KdbxCrypto::hmacSha256(headerKey, header.headerBytes);
    secureWipe(headerKey);
    if (!kdbxConstantTimeEquals(mac, storedMac)) {
        throw KdbxWrongCredentialsException();
    }
    // The block layer lies outside the cipher here, the reverse of version 3, where the blocks are
    // found inside the decrypted data.
    KdbxHmacBlockDevice blocks(&body, baseKey);
    KdbxCipherDevice plain(&blocks, header.cipherId, encryptionKey, header.encryptionIv);
    std::unique_ptr<KdbxGzipDevice> gzip;
    KdbxLayerDevice* top = decompressed(&plain, header.compression, gzip);

    std::optional<quint32> streamId;
    std::optional<QByteArray> streamKey;
    for (;;) {
        // One id byte, then a little-endian length: 01 04 00 00 00 announces a 4-byte value for id
        // 1. A length with its top bit set turns negative and is refused before anything is read.
        const QByteArray head = KdbxLayerDevice::readExactly(top, 5);
        const quint8 id = quint8(head[0]);
        const qint32 length = qint32(kdbxLe32(head.constData() + 1));
        if (length < 0) {
            throw KdbxFormatException(QStringLiteral("negative inner header field length"));
        }
        QByteArray value = KdbxLayerDevice::readExactly(top, length);
        // The end field's own value is read before the loop is left, so top then stands at the
        // first byte of the XML.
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
    KdbxPayload payload;
    payload.stream = KdbxProtectedStream::create(*streamId, *streamKey);
    secureWipe(*streamKey);
    payload.xml = kdbxCleanUtf8(top->readAllOrThrow());
    return payload;
}

} // namespace

QByteArray kdbxCleanUtf8(QByteArray bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes.remove(0, 3);
    }
    if (isValidUtf8(bytes)) {
        return bytes;
    }
    // Malformed sequences turn into replacement characters, so the result is valid UTF-8.
    QByteArray clean = QString::fromUtf8(bytes).toUtf8();
    secureWipe(bytes);
    return clean;
}

// Only the two signatures in the first 8 bytes are tested, not the version; the size check keeps
// both reads inside the buffer.
bool KdbxReader::looksLikeKdbx(const QByteArray& bytes)
{
    return bytes.size() >= 8 && kdbxLe32(bytes.constData()) == kKdbxSignature1 &&
           kdbxLe32(bytes.constData() + 4) == kKdbxSignature2;
}

KdbxPayload KdbxReader::read(const QByteArray& bytes, const KdbxCredentials& credentials,
                             const KdbxWorkControl& control)
{
    KdbxByteReader reader(bytes);
    const KdbxHeader header = KdbxHeader::parse(reader);
    control.checkCancelled();
    QByteArray composite = credentials.compositeKey();
    // Each guard directly follows its buffer, so the keys are wiped also when a later step throws.
    WipeOnExit wipeComposite(composite);
    QByteArray transformed = KdbxKdfEngine::transform(composite, header.kdfParameters, kdfControl(control));
    WipeOnExit wipeTransformed(transformed);
    control.checkCancelled();
    QByteArray encryptionKey = KdbxCrypto::encryptionKey(header.masterSeed, transformed);
    WipeOnExit wipeEncryption(encryptionKey);

    QBuffer body;
    body.setData(bytes);
    body.open(QIODevice::ReadOnly);
    body.seek(reader.position());
    KdbxPayload payload = header.majorVersion == 4 ? readVersion4(header, body, transformed, encryptionKey)
                                                   : readVersion3(header, body, encryptionKey);
    // Reports 90; the rest is left to parseKdbxDatabase, which reports 100 after the parse.
    control.report(kKdfShare + 10);
    return payload;
}

} // namespace quorvan
