#pragma once

#include "database/db/tables.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <QHash>

#include <functional>
#include <memory>

namespace quorvan {
class SecureFileStorage;
namespace db {
class AppDatabase;
}
} // namespace quorvan

namespace quorvan::sync {

// What one accepted chunk left: the bytes now held (the offset the sender goes on from) and
// whether the blob is committed.
struct ChunkAccepted {
    qint64 nextOffset = 0;
    bool complete = false;
    bool operator==(const ChunkAccepted&) const = default;
};

// A blob that cannot be right: wrong size, wrong checksum, or no attachment waiting for it. The
// partial has been discarded when this is thrown.
class ChunkIntegrityException : public QuorvanError {
  public:
    ChunkIntegrityException(const QString& fileId, const QString& expected, const QString& got)
        : QuorvanError(QStringLiteral("ChunkIntegrityException: ") + fileId + QStringLiteral(" expected ") +
                       expected + QStringLiteral(", got ") + got),
          m_fileId(fileId), m_expected(expected), m_got(got)
    {
    }
    const QString& fileId() const { return m_fileId; }
    const QString& expected() const { return m_expected; }
    const QString& got() const { return m_got; }

  private:
    QString m_fileId;
    QString m_expected;
    QString m_got;
};

// Serves and receives attachment blobs in chunks: the encrypted container exactly as stored,
// never decrypted in transit. Incoming bytes go to the file's part file, progress to
// file_transfers (one peer per file), and the part becomes the blob only when the whole of it
// has the checksum the attachment row carries. All state lives in the table and on disk, so
// every instance over the same database and store shares it; the one exception is a running
// checksum of the part file kept while this instance appends to it, which saves reading the
// whole blob again at the end and is dropped whenever the part is not where it left it. File
// work runs off the calling thread; each written blob is announced as a vault change.
class FileTransferService {
  public:
    // How far a pull gets between two writes of its progress row.
    static constexpr qint64 kProgressStepBytes = 4 * 1024 * 1024;

    FileTransferService(db::AppDatabase& database, SecureFileStorage& storage,
                        std::function<qint64()> clock = {});

    // A live row with its blob marked available and present.
    QCoro::Task<bool> canServe(QString fileId);
    // At most one chunk of the stored blob from offset; empty at or past its end.
    QCoro::Task<QByteArray> readChunk(QString fileId, qint64 offset);
    // Throws ChunkIntegrityException for a blob that cannot be right (the partial is gone then).
    // Chunks are taken only for a live attachment whose blob is missing, against its own
    // checksum and size, so that nothing replaces a good blob.
    QCoro::Task<ChunkAccepted> acceptChunk(QString checksum, QByteArray bytes, QString fileId, qint64 offset,
                                           QString peerDeviceId, qint64 totalSize);
    QCoro::Task<qint64> resumeOffsetFor(QString checksum, QString fileId);
    QCoro::Task<QList<db::VaultFile>> pendingIncoming(int limit = 50);
    // Drops every partial received from a device that is no longer paired.
    QCoro::Task<void> forgetPeer(QString peerDeviceId);

  private:
    QCoro::Task<void> discardPartial(QString fileId);
    qint64 now() const;

    // The SHA-256 of a part file's first `reached` bytes.
    struct PartHash;
    QHash<QString, std::shared_ptr<PartHash>> m_partHashes;

    db::AppDatabase& m_database;
    SecureFileStorage& m_storage;
    std::function<qint64()> m_clock;
    // Chunk writes and checksums run on the thread pool and may end after the service (its sync
    // engine torn down with a pull or a served push under way): the call then stops there.
    TaskScope m_tasks{QStringLiteral("FileTransferService")};
};

} // namespace quorvan::sync
