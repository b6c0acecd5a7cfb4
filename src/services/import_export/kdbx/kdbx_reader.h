#pragma once

#include "services/import_export/kdbx/kdbx_credentials.h"
#include "services/import_export/kdbx/kdbx_errors.h"
#include "services/import_export/kdbx/kdbx_protected_stream.h"

#include <QByteArray>

#include <memory>
#include <vector>

class QBuffer;
class QIODevice;

namespace quorvan {

// The decrypted document of a database, handed out piece by piece, and the stream that unhides
// its protected values. It owns every stage between the file's bytes and the document, so the
// document is never held whole: each piece is decrypted, checked and decompressed when asked for.
class KdbxPayload {
  public:
    // A document already at hand, as UTF-8 (tests, fuzzing).
    KdbxPayload(const QByteArray& xml, std::unique_ptr<KdbxProtectedStream> stream);
    KdbxPayload(KdbxPayload&&) noexcept;
    KdbxPayload& operator=(KdbxPayload&&) noexcept;
    ~KdbxPayload();

    // The next piece of the document (at most maxSize bytes), empty at its end. A damaged or
    // truncated file throws the failure of the stage that found it.
    QByteArray readChunk(qint64 maxSize);
    // Reads to the end and drops what is left, so that damage behind the document's last element
    // is still reported.
    void drain();
    // How much of the input has been consumed, 0..100.
    int percentRead() const;
    KdbxProtectedStream& stream() { return *m_stream; }

  private:
    friend class KdbxReader;
    KdbxPayload();

    std::unique_ptr<QBuffer> m_input;
    // Every stage reads the one before it (or the input); the last one gives the document.
    std::vector<std::unique_ptr<QIODevice>> m_stages;
    std::unique_ptr<KdbxProtectedStream> m_stream;
};

// Opens a database held in memory (major versions 3 and 4) down to its document. Every header
// check runs before the key derivation, and the credentials are checked before anything is
// returned; the document's own blocks are checked as the payload is read.
class KdbxReader {
  public:
    static bool looksLikeKdbx(const QByteArray& bytes);
    static KdbxPayload read(const QByteArray& bytes, const KdbxCredentials& credentials,
                            const KdbxWorkControl& control = {});
    // The same with the key derivation already done (KdbxKdfEngine::transform of the composite
    // key under the header's parameters).
    static KdbxPayload open(const QByteArray& bytes, const QByteArray& transformedKey);
};

} // namespace quorvan
