/*
 * Reads the outer header from front to back: two signature words, a version word, then fields of
 * id, length and value up to the field with id 0. The major version sets the width of the length
 * and the source of the key derivation parameters; version 3's seed and round fields are repacked
 * as a dictionary, so KdbxKdfEngine::transform handles both versions alike. Required fields are
 * looked for after the loop, since they may come in whatever order.
 */
#include "services/import_export/kdbx/kdbx_header.h"

#include "services/import_export/kdbx/kdbx_byte_reader.h"
#include "services/import_export/kdbx/kdbx_errors.h"
#include "services/import_export/kdbx/kdbx_kdf_engine.h"

namespace quorvan {

KdbxHeader KdbxHeader::parse(KdbxByteReader& reader)
{
    KdbxHeader h;
    const quint32 sig1 = reader.readUint32();
    const quint32 sig2 = reader.readUint32();
    if (sig1 != kKdbxSignature1 || sig2 != kKdbxSignature2) {
        throw KdbxFormatException(QStringLiteral("not a KDBX file"));
    }
    const quint32 version = reader.readUint32();
    // The high 16 bits are the major version, the low 16 the minor: 0x00040001 gives 4 and 1. The
    // minor one is not restricted.
    h.majorVersion = int(version >> 16);
    h.minorVersion = int(version & 0xFFFF);
    if (h.majorVersion != 3 && h.majorVersion != 4) {
        throw KdbxUnsupportedException(
            KdbxUnsupportedException::Feature::formatVersion,
            QStringLiteral("KDBX %1.%2").arg(h.majorVersion).arg(h.minorVersion),
            QStringLiteral("unsupported KDBX version %1.%2").arg(h.majorVersion).arg(h.minorVersion));
    }
    std::optional<QByteArray> transformSeed;
    std::optional<qint64> transformRounds;
    std::optional<KdbxVariantDictionary> kdf;
    // cipherId and encryptionIv are plain byte arrays, so these flags tell a missing field from an
    // empty one.
    bool cipherSeen = false;
    bool ivSeen = false;
    for (;;) {
        const quint8 id = reader.readUint8();
        qint64 length = 0;
        if (h.majorVersion == 3) {
            length = reader.readUint16();
        } else {
            length = reader.readInt32();
            if (length < 0) {
                throw KdbxFormatException(QStringLiteral("negative header field length"));
            }
        }
        // The end field's value is consumed before the loop stops, so it counts into headerBytes
        // and the reader lands on the first byte after the header.
        const QByteArray value = reader.readBytes(length);
        if (id == 0) {
            break;
        }
        switch (id) {
        case 2:
            h.cipherId = value;
            cipherSeen = true;
            break;
        case 3:
            if (value.size() != 4) {
                throw KdbxFormatException(QStringLiteral("compression field must be 4 bytes"));
            }
            h.compression = kdbxLe32(value.constData());
            break;
        case 4:
            h.masterSeed = value;
            break;
        case 5:
            transformSeed = value;
            break;
        case 6:
            if (value.size() != 8) {
                throw KdbxFormatException(QStringLiteral("transform rounds field must be 8 bytes"));
            }
            transformRounds = qint64(kdbxLe64(value.constData()));
            break;
        case 7:
            h.encryptionIv = value;
            ivSeen = true;
            break;
        case 8:
            h.protectedStreamKey = value;
            break;
        case 9:
            h.streamStartBytes = value;
            break;
        case 10:
            if (value.size() != 4) {
                throw KdbxFormatException(QStringLiteral("inner stream id field must be 4 bytes"));
            }
            h.innerStreamId = kdbxLe32(value.constData());
            break;
        case 11:
            kdf = KdbxVariantDictionary::parse(value);
            break;
        // An unknown field is skipped; its value is already read, so the next id lines up.
        default:
            break;
        }
    }
    if (!cipherSeen) {
        throw KdbxFormatException(QStringLiteral("header names no cipher"));
    }
    if (h.masterSeed.size() != 32) {
        throw KdbxFormatException(QStringLiteral("header has no valid master seed"));
    }
    if (!ivSeen) {
        throw KdbxFormatException(QStringLiteral("header has no encryption IV"));
    }
    if (h.majorVersion == 3) {
        if (!transformSeed || !transformRounds) {
            throw KdbxFormatException(QStringLiteral("KDBX 3 header has no KDF parameters"));
        }
        // The keys $UUID, S and R are the ones KdbxKdfEngine::transform looks up for AES-KDF.
        KdbxVariantDictionary aes;
        aes.set(QStringLiteral("$UUID"), KdbxKdf::aesKdf());
        aes.set(QStringLiteral("S"), *transformSeed);
        aes.set(QStringLiteral("R"), *transformRounds);
        kdf = aes;
    }
    if (!kdf) {
        throw KdbxFormatException(QStringLiteral("header has no KDF parameters"));
    }
    h.kdfParameters = *kdf;
    h.headerBytes = reader.bytesReadSoFar();
    return h;
}

} // namespace quorvan
