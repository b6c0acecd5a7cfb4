#pragma once

#include "services/import_export/kdbx/kdbx_errors.h"
#include "services/import_export/kdbx/kdbx_variant_dictionary.h"

#include <QByteArray>
#include <QString>

namespace quorvan {

// The key derivation functions a database may name.
namespace KdbxKdf {
QByteArray aesKdf();
QByteArray argon2d();
QByteArray argon2id();
} // namespace KdbxKdf

// Turns the composite key into the transformed key with the function and parameters the
// database names. Parameters are bounded so that a hostile file cannot tie up the computer:
// AES-KDF rounds by a fixed ceiling, Argon2 memory by what this computer has.
class KdbxKdfEngine {
  public:
    static constexpr qint64 kMaxAesKdfRounds = 1'000'000'000;

    static QByteArray transform(const QByteArray& compositeKey, const KdbxVariantDictionary& parameters,
                                const KdbxWorkControl& control = {});
    static QByteArray transformAesKdf(const QByteArray& compositeKey, const QByteArray& seed, qint64 rounds,
                                      const KdbxWorkControl& control = {});
    enum class Argon2Variant { d, id };
    static QByteArray transformArgon2(const QByteArray& compositeKey, const KdbxVariantDictionary& parameters,
                                      Argon2Variant variant, const KdbxWorkControl& control = {});
    // The most memory, in KiB, an Argon2 derivation may take here.
    static qint64 maxArgon2MemoryKiB();
    static QString hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }
};

} // namespace quorvan
