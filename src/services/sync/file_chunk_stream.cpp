/*
 * Copies byte ranges between Qt devices and memory and hashes whole devices, looping over short
 * reads and writes until the work is done or the device fails. The path-taking functions open a
 * QFile for a single call and hand it to their device counterparts, so no position or handle
 * outlives a call.
 */
#include "services/sync/file_chunk_stream.h"

#include "foundation/crypto/openssl_util.h"

#include <QFile>

namespace quorvan::sync {

namespace {

constexpr qint64 kHashSlice = 1024 * 1024;

[[noreturn]] void ioFailure(const QIODevice& device, const char* what)
{
    throw FileStoreError(
        QStringLiteral("Chunk transfer could not %1: %2").arg(QLatin1String(what), device.errorString()));
}

void openOrThrow(QFile& file, QIODevice::OpenMode mode)
{
    if (!file.open(mode)) {
        ioFailure(file, "open a blob file");
    }
}

} // namespace

QByteArray FileChunkStream::read(QIODevice& device, qint64 offset, qint64 maxBytes)
{
    // An offset equal to the size counts as past the end, so a 2500-byte blob asked for from 2500
    // gives nothing.
    if (offset < 0 || maxBytes <= 0 || offset >= device.size()) {
        return {};
    }
    if (!device.seek(offset)) {
        ioFailure(device, "seek in the blob");
    }
    // The last chunk is cut to what remains: 2500 bytes read from 2000 with maxBytes 1000 need a
    // buffer of 500.
    QByteArray out(qMin(maxBytes, device.size() - offset), Qt::Uninitialized);
    qint64 filled = 0;
    while (filled < out.size()) {
        const qint64 n = device.read(out.data() + filled, out.size() - filled);
        if (n < 0) {
            ioFailure(device, "read the blob");
        }
        // The device can end before the size measured above; the truncation below then drops the
        // uninitialised tail.
        if (n == 0) {
            break;
        }
        filled += n;
    }
    out.truncate(filled);
    return out;
}

void FileChunkStream::append(QIODevice& device, const QByteArray& bytes)
{
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 n = device.write(bytes.constData() + written, bytes.size() - written);
        // Zero counts as failure too, since the loop would otherwise never advance. Bytes already
        // written stay in the device.
        if (n <= 0) {
            ioFailure(device, "write the part file");
        }
        written += n;
    }
}

QString FileChunkStream::sha256Hex(QIODevice& device)
{
    // A sequential device cannot seek, so it is hashed from wherever it stands.
    if (!device.isSequential() && !device.seek(0)) {
        ioFailure(device, "rewind the part file");
    }
    ossl::Sha256Stream hash;
    QByteArray slice(kHashSlice, Qt::Uninitialized);
    for (;;) {
        const qint64 n = device.read(slice.data(), slice.size());
        if (n < 0) {
            ioFailure(device, "read the part file");
        }
        if (n == 0) {
            break;
        }
        hash.add(slice.constData(), std::size_t(n));
    }
    return hash.hex();
}

QByteArray FileChunkStream::readFile(const QString& path, qint64 offset, qint64 maxBytes)
{
    QFile file(path);
    openOrThrow(file, QIODevice::ReadOnly);
    return read(file, offset, maxBytes);
}

void FileChunkStream::appendFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    openOrThrow(file, QIODevice::WriteOnly | QIODevice::Append);
    append(file, bytes);
    // QFile buffers writes, so an error such as a full disk may surface only here; closing in the
    // destructor could not report it.
    if (!file.flush()) {
        ioFailure(file, "flush the part file");
    }
}

QString FileChunkStream::sha256HexOfFile(const QString& path)
{
    QFile file(path);
    openOrThrow(file, QIODevice::ReadOnly);
    return sha256Hex(file);
}

} // namespace quorvan::sync
