#include "foundation/crypto/file_blob_format.h"

#include "foundation/crypto/crypto_error.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/file_writes.h"

#include <QFile>
#include <QSaveFile>
#include <QtEndian>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quorvan {

namespace {

constexpr char kMagic[4] = {'Q', 'V', 'F', '1'};
constexpr quint8 kVersion = 1;
constexpr int kNoncePrefixLength = 8;

std::atomic<quint32> g_writerChunkSize{0};

quint32 writerChunkSize()
{
    const quint32 size = g_writerChunkSize.load(std::memory_order_relaxed);
    return size == 0 ? FileBlobFormat::kChunkSize : size;
}

void requireKey(const QByteArray& key)
{
    if (key.size() != sealed_box::kKeyLength) {
        throw CryptoError(QStringLiteral("File key must be 32 bytes, got ") + QString::number(key.size()));
    }
}

[[noreturn]] void ioError(const QFileDevice& file, const char* action)
{
    throw CryptoError(QStringLiteral("Cannot %1 %2: %3")
                          .arg(QString::fromLatin1(action), file.fileName(), file.errorString()));
}

// A write that did not take all its bytes, or a commit that failed.
[[noreturn]] void writeError(const QFileDevice& file)
{
    if (writeStoppedForSpace(file)) {
        throw CryptoDiskFullError(QStringLiteral("Cannot write %1: the disk is full").arg(file.fileName()));
    }
    ioError(file, "write");
}

void openOrThrow(QFileDevice& file, QIODevice::OpenMode mode, const char* action)
{
    if (!file.open(mode)) {
        ioError(file, action);
    }
}

// Reads until length bytes arrived or the file ends; returns the count read.
qint64 readFull(QFile& file, unsigned char* data, qint64 length)
{
    qint64 done = 0;
    while (done < length) {
        const qint64 n = file.read(reinterpret_cast<char*>(data) + done, length - done);
        if (n < 0) {
            ioError(file, "read");
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

void readExactly(QFile& file, unsigned char* data, qint64 length)
{
    if (readFull(file, data, length) != length) {
        throw FileIntegrityException(QStringLiteral("file shrank while being read"));
    }
}

// Fresh anonymous memory is mapped page by page as it is first touched, and on a virtual
// machine every such fault is a costly trap: filling 64 MiB of new memory costs 16,384 of them,
// several times the work of opening the chunks. Large buffers ask for huge pages and are
// populated in one call instead. Both are hints; a kernel without them faults as before.
void prefault(void* data, std::size_t size)
{
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    static const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (size < (std::size_t(1) << 20) || last <= first) {
        return;
    }
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// Chunk buffers in flight per pipeline: read ahead, being sealed, queued for the writer and the
// hashing. Opening into a file uses the same buffers.
constexpr std::size_t kPipelineDepth = 6;
// Chunks read ahead of the one being sealed.
constexpr std::size_t kReadAhead = 2;

// Chunk buffers of one container, overwritten when released whatever happened. Buffers of the
// standard chunk size are kept by their thread for the next file: mapping fresh memory for
// every file costs more than the opening or sealing of several chunks. Their memory is left
// unset (every byte used is read or sealed into first) and mapped in one call when new.
class ChunkBuffers {
  public:
    ChunkBuffers(std::size_t count, std::size_t size) : m_size(size)
    {
        const bool pooled = size <= kPooledSize;
        std::vector<std::unique_ptr<unsigned char[]>>& kept = pool();
        for (std::size_t i = 0; i < count; ++i) {
            if (pooled && !kept.empty()) {
                m_buffers.push_back(std::move(kept.back()));
                kept.pop_back();
                continue;
            }
            const std::size_t allocated = pooled ? kPooledSize : size;
            m_buffers.emplace_back(new unsigned char[allocated]);
            prefault(m_buffers.back().get(), allocated);
        }
    }
    ~ChunkBuffers()
    {
        std::vector<std::unique_ptr<unsigned char[]>>& kept = pool();
        for (auto& buffer : m_buffers) {
            OPENSSL_cleanse(buffer.get(), m_size);
            if (m_size <= kPooledSize && kept.size() < kPipelineDepth) {
                kept.push_back(std::move(buffer));
            }
        }
    }
    ChunkBuffers(const ChunkBuffers&) = delete;
    ChunkBuffers& operator=(const ChunkBuffers&) = delete;

    std::size_t size() const { return m_buffers.size(); }
    unsigned char* operator[](std::size_t i) const { return m_buffers[i].get(); }

  private:
    static constexpr std::size_t kPooledSize = FileBlobFormat::kChunkSize + sealed_box::kTagLength;
    static std::vector<std::unique_ptr<unsigned char[]>>& pool()
    {
        thread_local std::vector<std::unique_ptr<unsigned char[]>> kept;
        return kept;
    }

    std::size_t m_size;
    std::vector<std::unique_ptr<unsigned char[]>> m_buffers;
};

// One helper thread running its tasks in order, so that a stage of the chunk pipeline (hashing,
// writing) overlaps the reading and sealing of later chunks. After a task fails the rest are
// skipped and the failure reaches the next wait. Destroying it waits for the queued tasks.
class SerialWorker {
  public:
    SerialWorker() : m_thread([this] { loop(); }) {}
    ~SerialWorker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
            ++m_posted;
        }
        m_changed.notify_all();
    }
    // Waits until at most `unfinished` posted tasks have not finished; rethrows a failure.
    void waitUntil(std::size_t unfinished)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_error || m_posted - m_finished <= unfinished; });
        if (m_error) {
            std::rethrow_exception(m_error);
        }
    }

  private:
    void loop()
    {
        for (;;) {
            std::function<void()> task;
            bool skip = false;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
                if (m_tasks.empty()) {
                    return;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
                skip = bool(m_error);
            }
            std::exception_ptr error;
            if (!skip) {
                try {
                    task();
                } catch (...) {
                    error = std::current_exception();
                }
            }
            {
                std::lock_guard lock(m_mutex);
                ++m_finished;
                if (error && !m_error) {
                    m_error = error;
                }
            }
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    std::size_t m_posted = 0;
    std::size_t m_finished = 0;
    std::exception_ptr m_error;
    bool m_stopping = false;
    std::thread m_thread; // last: starts after the members it uses exist
};

// A stage of the pipeline: on its helper thread when there is one (files of several chunks),
// else on the calling thread, where a thread would cost more than it saves.
class Stage {
  public:
    explicit Stage(bool threaded)
    {
        if (threaded) {
            m_worker.emplace();
        }
    }
    void run(std::function<void()> task)
    {
        if (m_worker) {
            m_worker->post(std::move(task));
        } else {
            task();
        }
    }
    void waitUntil(std::size_t unfinished)
    {
        if (m_worker) {
            m_worker->waitUntil(unfinished);
        }
    }

  private:
    std::optional<SerialWorker> m_worker;
};

void writeAll(QFileDevice& file, const unsigned char* data, qint64 length)
{
    if (file.write(reinterpret_cast<const char*>(data), length) != length) {
        writeError(file);
    }
}

// Hands the bytes just written to the disk now instead of when the kernel next flushes, so the
// disk works while later chunks are still being sealed and the closing sync finds little left
// to do. A hint: where the file system ignores it, the closing sync writes everything as before.
void startWriteback(QFileDevice& file, qint64 offset, qint64 length)
{
    const int fd = file.handle();
    if (fd >= 0) {
        ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
    }
}

void chunkNonce(unsigned char* nonce, const unsigned char* prefix, quint32 index)
{
    std::memcpy(nonce, prefix, kNoncePrefixLength);
    qToBigEndian(index, nonce + kNoncePrefixLength);
}

// Incremental SHA-256 of everything written, so the checksum needs no second pass.
class HashSink {
  public:
    void add(const unsigned char* data, std::size_t length)
    {
        m_stream.add(reinterpret_cast<const char*>(data), length);
    }
    QString hex() { return m_stream.hex(); }

  private:
    ossl::Sha256Stream m_stream;
};

} // namespace

void FileBlobFormat::setWriterChunkSizeForTesting(quint32 chunkSize)
{
    g_writerChunkSize.store(chunkSize, std::memory_order_relaxed);
}

QByteArray FileBlobFormat::buildHeader(const QByteArray& noncePrefix, quint64 plaintextLength,
                                       quint32 chunkSize)
{
    QByteArray header(kHeaderLength, '\0');
    auto* h = reinterpret_cast<unsigned char*>(header.data());
    std::memcpy(h, kMagic, 4);
    h[4] = kVersion;
    qToBigEndian(chunkSize, h + 5);
    qToBigEndian(plaintextLength, h + 9);
    std::memcpy(h + 17, noncePrefix.constData(),
                std::size_t(std::min<qsizetype>(noncePrefix.size(), kNoncePrefixLength)));
    return header;
}

std::optional<quint64> FileBlobFormat::expectedLength(quint64 plaintextLength, quint32 chunkSize)
{
    if (chunkSize == 0) {
        return std::nullopt;
    }
    const unsigned __int128 chunks =
        (unsigned __int128)(plaintextLength / chunkSize) + (plaintextLength % chunkSize != 0);
    const unsigned __int128 total =
        (unsigned __int128)plaintextLength + chunks * sealed_box::kTagLength + kHeaderLength;
    if (total > std::numeric_limits<quint64>::max()) {
        return std::nullopt;
    }
    return quint64(total);
}

FileEncryptResult FileBlobFormat::encryptFile(const QString& destinationPath, const QByteArray& key,
                                              const QString& sourcePath)
{
    requireKey(key);
    QFile source(sourcePath);
    openOrThrow(source, QIODevice::ReadOnly | QIODevice::Unbuffered, "open");
    // The length is taken once: bytes appended later are not part of this container.
    const quint64 length = quint64(source.size());
    const quint32 chunkSize = writerChunkSize();
    const QByteArray header = buildHeader(ossl::randomBytes(32).left(kNoncePrefixLength), length, chunkSize);
    const auto* h = reinterpret_cast<const unsigned char*>(header.constData());

    QSaveFile destination(destinationPath);
    openOrThrow(destination, QIODevice::WriteOnly | QIODevice::Unbuffered, "create");
    HashSink hash;
    writeAll(destination, h, kHeaderLength);
    hash.add(h, kHeaderLength);

    // A reader thread reads each chunk ahead, here it is sealed in place (tag after it), and a
    // writer and a hashing thread take the chunks before it; the writer also hands each written
    // range to the disk at once, so the disk works from the first chunk on and the closing sync
    // has little left. A buffer is reused once its chunk is written and hashed. Hashing is the
    // slowest of the stages, so the container comes at nearly the rate of SHA-256 or the disk.
    const std::size_t bufferSize = std::size_t(std::min<quint64>(length, chunkSize)) + sealed_box::kTagLength;
    const quint64 chunkCount = (length + chunkSize - 1) / chunkSize;
    const ChunkBuffers buffers(std::size_t(std::min<quint64>(chunkCount, kPipelineDepth)), bufferSize);
    {
        const bool threaded = chunkCount > 1;
        // Declared first: it ends last, once the writer has posted its final range.
        Stage flushing(threaded);
        Stage writing(threaded);
        Stage hashing(threaded);
        Stage reading(threaded);
        const auto plainLength = [&](quint64 index) {
            return std::size_t(std::min<quint64>(chunkSize, length - index * chunkSize));
        };
        std::size_t readsPosted = 0;
        const auto readAhead = [&](quint64 index) {
            unsigned char* buffer = buffers[index % buffers.size()];
            const std::size_t n = plainLength(index);
            reading.run([&source, buffer, n] {
                if (readFull(source, buffer, qint64(n)) != qint64(n)) {
                    throw CryptoError(QStringLiteral("source file shrank while being encrypted"));
                }
            });
            ++readsPosted;
        };
        for (quint64 index = 0; index < std::min<quint64>(chunkCount, kReadAhead); ++index) {
            readAhead(index);
        }
        unsigned char nonce[sealed_box::kNonceLength];
        for (quint32 index = 0; index < chunkCount; ++index) {
            if (index + kReadAhead < chunkCount) {
                // That chunk's buffer last held the chunk a pipeline's depth before it, which
                // must be written and hashed first.
                writing.waitUntil(buffers.size() - 1 - kReadAhead);
                hashing.waitUntil(buffers.size() - 1 - kReadAhead);
                readAhead(index + kReadAhead);
            }
            reading.waitUntil(readsPosted - index - 1);
            unsigned char* buffer = buffers[index % buffers.size()];
            const std::size_t n = plainLength(index);
            chunkNonce(nonce, h + 17, index);
            gcm::encrypt(reinterpret_cast<const unsigned char*>(key.constData()), nonce, h, kHeaderLength,
                         buffer, n, buffer, buffer + n);
            const std::size_t sealed = n + sealed_box::kTagLength;
            const qint64 offset = kHeaderLength + qint64(index) * qint64(chunkSize + sealed_box::kTagLength);
            writing.run([&destination, &flushing, buffer, sealed, offset] {
                writeAll(destination, buffer, qint64(sealed));
                // Apart from the write: starting the writeback can wait for the disk's queue,
                // while the buffer is free for the next chunk already.
                flushing.run(
                    [&destination, offset, sealed] { startWriteback(destination, offset, qint64(sealed)); });
            });
            hashing.run([&hash, buffer, sealed] { hash.add(buffer, sealed); });
        }
        writing.waitUntil(0);
        hashing.waitUntil(0);
        flushing.waitUntil(0);
    }
    if (!destination.commit()) {
        writeError(destination);
    }
    return FileEncryptResult{hash.hex(), qint64(*expectedLength(length, chunkSize))};
}

std::optional<QByteArray> FileBlobFormat::decryptFile(const std::optional<QString>& destinationPath,
                                                      const QByteArray& key, const QString& sourcePath)
{
    requireKey(key);
    QFile source(sourcePath);
    openOrThrow(source, QIODevice::ReadOnly | QIODevice::Unbuffered, "open");
    const quint64 fileLength = quint64(source.size());
    if (fileLength < quint64(kHeaderLength)) {
        throw FileIntegrityException(QStringLiteral("blob is shorter than its header"));
    }
    unsigned char h[kHeaderLength];
    readExactly(source, h, kHeaderLength);
    if (std::memcmp(h, kMagic, 4) != 0) {
        throw FileIntegrityException(QStringLiteral("bad magic - not a Quorvan blob"));
    }
    if (h[4] != kVersion) {
        throw FileIntegrityException(QStringLiteral("unsupported blob version ") + QString::number(h[4]));
    }
    const quint32 chunkSize = qFromBigEndian<quint32>(h + 5);
    const quint64 length = qFromBigEndian<quint64>(h + 9);
    if (chunkSize == 0) {
        throw FileIntegrityException(QStringLiteral("invalid chunk size in header"));
    }
    const std::optional<quint64> expected = expectedLength(length, chunkSize);
    if (!expected || *expected != fileLength) {
        // An impossible length is reported as its exact value, which no file can have.
        QString implied;
        if (expected) {
            implied = QString::number(*expected);
        } else {
            const unsigned __int128 chunks =
                (unsigned __int128)(length / chunkSize) + (length % chunkSize != 0);
            unsigned __int128 total =
                (unsigned __int128)length + chunks * sealed_box::kTagLength + kHeaderLength;
            while (total > 0) {
                implied.prepend(QChar(char('0' + int(total % 10))));
                total /= 10;
            }
        }
        throw FileIntegrityException(QStringLiteral("blob is ") + QString::number(fileLength) +
                                     QStringLiteral(" bytes, header implies ") + implied);
    }

    std::optional<QSaveFile> destination;
    QByteArray collected;
    // Plaintext collected so far is overwritten when any step fails.
    struct WipeUnlessReturned {
        QByteArray& bytes;
        bool returned = false;
        ~WipeUnlessReturned()
        {
            if (!returned) {
                secureWipe(bytes);
            }
        }
    } collectedGuard{collected};
    if (destinationPath) {
        destination.emplace(*destinationPath);
        openOrThrow(*destination, QIODevice::WriteOnly | QIODevice::Unbuffered, "create");
    } else {
        // Bounded by the real file length checked above; chunks are opened straight into it.
        collected = QByteArray(qsizetype(length), Qt::Uninitialized);
    }

    // Into a file: while a writer thread writes opened chunks, the next ones are read and opened
    // here. Into memory: chunks are opened straight into the result.
    const std::size_t bufferSize = std::size_t(std::min<quint64>(length, chunkSize)) + sealed_box::kTagLength;
    const quint64 chunkCount = (length + chunkSize - 1) / chunkSize;
    const ChunkBuffers buffers(destination ? std::size_t(std::min<quint64>(chunkCount, kPipelineDepth)) : 1,
                               bufferSize);
    if (!destination) {
        prefault(collected.data(), std::size_t(collected.size()));
    }
    {
        Stage writing(destination && chunkCount > 1);
        unsigned char nonce[sealed_box::kNonceLength];
        quint64 remaining = length;
        for (quint32 index = 0; remaining > 0; ++index) {
            if (destination) {
                writing.waitUntil(buffers.size() - 1);
            }
            unsigned char* buffer = buffers[index % buffers.size()];
            const std::size_t n = std::size_t(std::min<quint64>(remaining, chunkSize));
            readExactly(source, buffer, qint64(n + sealed_box::kTagLength));
            chunkNonce(nonce, h + 17, index);
            unsigned char* plain =
                destination ? buffer
                            : reinterpret_cast<unsigned char*>(collected.data()) + (length - remaining);
            if (!gcm::decrypt(reinterpret_cast<const unsigned char*>(key.constData()), nonce, h,
                              kHeaderLength, buffer, n, plain, buffer + n)) {
                if (destination) {
                    writing.waitUntil(0);
                    destination->cancelWriting();
                }
                throw FileIntegrityException(QStringLiteral("authentication failed on chunk ") +
                                             QString::number(index));
            }
            remaining -= n;
            if (destination) {
                QSaveFile* file = &*destination;
                writing.run([file, buffer, n] { writeAll(*file, buffer, qint64(n)); });
            }
        }
        writing.waitUntil(0);
    }
    if (destination) {
        if (!destination->commit()) {
            writeError(*destination);
        }
        return std::nullopt;
    }
    collectedGuard.returned = true;
    return collected;
}

QString FileBlobFormat::checksumOf(const QString& path)
{
    QFile file(path);
    openOrThrow(file, QIODevice::ReadOnly, "open");
    HashSink hash;
    std::vector<unsigned char> buffer(kRangeReadLimit);
    for (;;) {
        const qint64 n = file.read(reinterpret_cast<char*>(buffer.data()), qint64(buffer.size()));
        if (n < 0) {
            ioError(file, "read");
        }
        if (n == 0) {
            break;
        }
        hash.add(buffer.data(), std::size_t(n));
    }
    return hash.hex();
}

QByteArray FileBlobFormat::readCipherRange(qint64 offset, const QString& path)
{
    if (offset < 0) {
        throw CryptoArgumentError(QStringLiteral("offset"), QStringLiteral("must not be negative"));
    }
    QFile file(path);
    openOrThrow(file, QIODevice::ReadOnly, "open");
    if (offset >= file.size()) {
        return {};
    }
    if (!file.seek(offset)) {
        ioError(file, "seek in");
    }
    QByteArray out = file.read(kRangeReadLimit);
    if (out.isNull() && file.error() != QFileDevice::NoError) {
        ioError(file, "read");
    }
    return out;
}

} // namespace quorvan
