#pragma once

#include "services/import_export/kdbx/kdbx_variant_dictionary.h"

#include <QByteArray>

#include <optional>

namespace quorvan {

class KdbxByteReader;

inline constexpr quint32 kKdbxSignature1 = 0x9AA2D903;
inline constexpr quint32 kKdbxSignature2 = 0xB54BFB67;

// The outer header of a database, checked for what the body needs before any key derivation.
struct KdbxHeader {
    int majorVersion = 0;
    int minorVersion = 0;
    QByteArray cipherId;
    quint32 compression = 0;
    QByteArray masterSeed;
    QByteArray encryptionIv;
    KdbxVariantDictionary kdfParameters;
    // Version 3 only: the inner stream's key, the expected first plaintext bytes and the id.
    std::optional<QByteArray> protectedStreamKey;
    std::optional<QByteArray> streamStartBytes;
    std::optional<quint32> innerStreamId;
    // Every byte from the start of the file through the end-of-header field.
    QByteArray headerBytes;

    // Leaves the reader after the end-of-header field.
    static KdbxHeader parse(KdbxByteReader& reader);
};

} // namespace quorvan
