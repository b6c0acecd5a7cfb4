#pragma once

#include "store/files/file_store_error.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace quorvan::sync {

// The stream layer under the chunk transfer: a chunk is read from a container and appended to
// a part file through any QIODevice, so that neither side ever holds more than one chunk, and
// the finished part is hashed by reading it through in slices. I/O failures throw FileStoreError.
struct FileChunkStream {
    // At most maxBytes from offset of a random-access device; empty at or past its end.
    static QByteArray read(QIODevice& device, qint64 offset, qint64 maxBytes);
    // Appends bytes at the device's end (a part file opened for appending).
    static void append(QIODevice& device, const QByteArray& bytes);
    // Lower-case hexadecimal SHA-256 of everything the device gives from its start.
    static QString sha256Hex(QIODevice& device);

    // The same on files: the container at path, the part file at path (created when missing).
    static QByteArray readFile(const QString& path, qint64 offset, qint64 maxBytes);
    static void appendFile(const QString& path, const QByteArray& bytes);
    static QString sha256HexOfFile(const QString& path);
};

} // namespace quorvan::sync
