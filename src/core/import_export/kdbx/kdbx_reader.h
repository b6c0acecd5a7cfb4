#pragma once

#include "core/import_export/kdbx/kdbx_credentials.h"
#include "core/import_export/kdbx/kdbx_errors.h"
#include "core/import_export/kdbx/kdbx_protected_stream.h"

#include <QByteArray>

#include <memory>

namespace quorvan {

// The decrypted document of a database and the stream that unhides its protected values.
struct KdbxPayload {
    // The XML as valid UTF-8 (malformed sequences replaced, no byte-order mark).
    QByteArray xml;
    std::unique_ptr<KdbxProtectedStream> stream;
};

// Reads a whole database held in memory (major versions 3 and 4) down to its XML. Every header
// check runs before the key derivation; nothing partial is returned.
class KdbxReader {
  public:
    static bool looksLikeKdbx(const QByteArray& bytes);
    static KdbxPayload read(const QByteArray& bytes, const KdbxCredentials& credentials,
                            const KdbxWorkControl& control = {});
};

// Decodes UTF-8, skipping a leading byte-order mark and replacing malformed sequences.
QByteArray kdbxCleanUtf8(QByteArray bytes);

} // namespace quorvan
