#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvan {

struct FileEncryptResult {
    QString checksum; // lower-case hex SHA-256 of the whole container file
    qint64 cipherSize = 0;
};

// The encrypted file container "QVF1": a 25-byte header (magic, version 1, chunk size, plaintext
// length, nonce prefix) then AES-256-GCM chunks each followed by its tag; every chunk
// authenticates the whole header. Streams: at most about two chunks are in memory at a time
// while writing or while reading into a file. Format and authentication faults throw
// FileIntegrityException; I/O faults and bad keys throw CryptoError.
// These are synchronous and meant for the crypto worker thread (CryptoService::encryptFile /
// decryptFile) or other background threads.
class FileBlobFormat {
  public:
    static constexpr int kHeaderLength = 25;
    static constexpr quint32 kChunkSize = 1048576;
    static constexpr int kRangeReadLimit = 262144;

    // Writes the container of the file at sourcePath to destinationPath through a temporary
    // file that replaces the destination only on success.
    static FileEncryptResult encryptFile(const QString& destinationPath, const QByteArray& key,
                                         const QString& sourcePath);
    // With a destination, the plaintext is written there through a temporary file that
    // replaces the destination only when every chunk authenticated (nothing is left behind on
    // failure) and nullopt is returned; without one, the plaintext is returned.
    static std::optional<QByteArray> decryptFile(const std::optional<QString>& destinationPath,
                                                 const QByteArray& key, const QString& sourcePath);
    static QString checksumOf(const QString& path);
    // Up to 262,144 bytes of the file from offset; fewer at the end, none past it.
    static QByteArray readCipherRange(qint64 offset, const QString& path);

    static QByteArray buildHeader(const QByteArray& noncePrefix, quint64 plaintextLength,
                                  quint32 chunkSize = kChunkSize);
    // Container length for a plaintext length and chunk size; nullopt when it does not fit in
    // 64 bits (no real file can match it then).
    static std::optional<quint64> expectedLength(quint64 plaintextLength, quint32 chunkSize);

    // Test seam: the chunk size the writer uses (0 restores the standard); the application uses 1 MiB.
    static void setWriterChunkSizeForTesting(quint32 chunkSize);
};

} // namespace quorvan
