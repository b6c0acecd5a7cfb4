#include "services/sync/file_transfer_service.h"

#include "database/db/app_database.h"
#include "foundation/crypto/openssl_util.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/utils/off_thread.h"
#include "services/sync/file_chunk_stream.h"
#include "services/sync/sync_wire.h"
#include "store/files/secure_file_storage.h"
#include "store/sync/sync_log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <QCoro/QCoroFuture>

namespace quorvan::sync {

namespace {

qint64 sizeOf(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

} // namespace

struct FileTransferService::PartHash {
    qint64 reached = 0;
    ossl::Sha256Stream stream;
};

FileTransferService::FileTransferService(db::AppDatabase& database, SecureFileStorage& storage,
                                         std::function<qint64()> clock)
    : m_database(database), m_storage(storage), m_clock(std::move(clock))
{
}

qint64 FileTransferService::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

QCoro::Task<bool> FileTransferService::canServe(QString fileId)
{
    if (!SecureFileStorage::isValidFileId(fileId)) {
        co_return false;
    }
    const auto alive = m_tasks.guard();
    const auto row = co_await m_database.vaultFiles().selectOne(QStringLiteral("id = ?"), {fileId});
    alive.check();
    co_return row && !row->tombstone && row->blobAvailable && m_storage.blobExists(fileId);
}

QCoro::Task<QByteArray> FileTransferService::readChunk(QString fileId, qint64 offset)
{
    const QString path = m_storage.blobPath(fileId);
    co_return co_await offThread(
        [path, offset] { return FileChunkStream::readFile(path, offset, wire::kFileChunkSize); });
}

QCoro::Task<ChunkAccepted> FileTransferService::acceptChunk(QString checksum, QByteArray bytes,
                                                            QString fileId, qint64 offset,
                                                            QString peerDeviceId, qint64 totalSize)
{
    const auto alive = m_tasks.guard();
    const QString partPath = m_storage.partPath(fileId);
    const qint64 held = sizeOf(partPath);
    const qint64 reaching = held + bytes.size();
    // The row is read while the chunk is written: a chunk the row then refuses is discarded with
    // the rest of the part, just as if it had never been written.
    auto rowRead = m_database.vaultFiles().selectOne(QStringLiteral("id = ?"), {fileId});
    const bool appends = offset == held && reaching <= totalSize;
    // The running checksum goes on only from where it stopped; a part that grew or shrank
    // elsewhere is hashed whole at the end instead.
    std::shared_ptr<PartHash> hash;
    std::optional<QFuture<bool>> written;
    if (appends) {
        hash = m_partHashes.value(fileId);
        if (!hash || hash->reached != held) {
            hash = held == 0 ? std::make_shared<PartHash>() : nullptr;
        }
        if (hash) {
            m_partHashes.insert(fileId, hash);
        } else {
            m_partHashes.remove(fileId);
        }
        written = offThread([partPath, bytes, hash] {
            FileChunkStream::appendFile(partPath, bytes);
            if (hash) {
                hash->stream.add(bytes);
            }
            return true;
        });
    }
    const auto row = co_await rowRead;
    std::exception_ptr writeFailure;
    if (written) {
        try {
            co_await *written;
        } catch (...) {
            writeFailure = std::current_exception();
        }
    }
    alive.check();

    // Only an attachment this device knows, still live and still waiting for its bytes, takes a
    // chunk, and only for the blob its row names.
    if (!row || row->tombstone) {
        co_await discardPartial(fileId);
        throw ChunkIntegrityException(fileId, QStringLiteral("a live attachment"), QStringLiteral("none"));
    }
    if (row->blobAvailable && m_storage.blobExists(fileId)) {
        co_await discardPartial(fileId);
        throw ChunkIntegrityException(fileId, QStringLiteral("a missing blob"),
                                      QStringLiteral("a blob already held"));
    }
    if (!row->checksum.isEmpty() && row->checksum != checksum) {
        co_await discardPartial(fileId);
        throw ChunkIntegrityException(fileId, row->checksum, checksum);
    }
    if ((row->cipherSize >= 1 && totalSize != row->cipherSize) || reaching > totalSize) {
        co_await discardPartial(fileId);
        throw ChunkIntegrityException(fileId, QStringLiteral("size ") + QString::number(row->cipherSize),
                                      QStringLiteral("size %1 (holding %2)").arg(totalSize).arg(reaching));
    }
    if (writeFailure) {
        m_partHashes.remove(fileId);
        std::rethrow_exception(writeFailure);
    }
    if (!appends) {
        co_return ChunkAccepted{held, false};
    }
    if (hash) {
        hash->reached = reaching;
    }
    // The progress row is a lower bound of the part file (a resume skips ahead to the part's end
    // and the finished blob is checked whole), so it is written when a pull starts and then once
    // per few MiB rather than for every chunk, and not waited for: each write waits for the disk,
    // and the database's jobs run in order, so it lands before the row is dropped at the end.
    const bool crossesStep = held / kProgressStepBytes != reaching / kProgressStepBytes;
    if (reaching < totalSize && (held == 0 || crossesStep)) {
        db::AppDatabase* database = &m_database;
        (void)database->run(
            [database, fileId, peerDeviceId, checksum, reaching, totalSize, at = now()](db::Connection& c) {
                database->fileTransfers().recordProgress(c, fileId, peerDeviceId, checksum, reaching,
                                                         totalSize, at);
            });
    }
    if (reaching < totalSize) {
        co_return ChunkAccepted{reaching, false};
    }

    QString got;
    if (const auto running = m_partHashes.take(fileId); running && running->reached == totalSize) {
        got = running->stream.hex();
    }
    if (got != checksum) {
        got = co_await offThread([partPath] { return FileChunkStream::sha256HexOfFile(partPath); });
        alive.check();
    }
    if (got != checksum) {
        co_await discardPartial(fileId);
        throw ChunkIntegrityException(fileId, checksum, got);
    }
    m_storage.commitPart(partPath, m_storage.blobPath(fileId));
    co_await m_database.transaction([db = &m_database, fileId](db::Connection& c) {
        db->fileTransfers().discard(c, fileId);
        db->vaultFiles().markBlobAvailable(c, fileId);
    });
    alive.check();
    m_database.changes().announceTables({QStringLiteral("vault_files")});
    co_return ChunkAccepted{totalSize, true};
}

QCoro::Task<qint64> FileTransferService::resumeOffsetFor(QString checksum, QString fileId)
{
    const auto alive = m_tasks.guard();
    const auto progress = co_await m_database.run([db = &m_database, fileId, checksum](db::Connection& c) {
        return db->fileTransfers().resumable(c, fileId, checksum);
    });
    alive.check();
    if (!progress) {
        co_await discardPartial(fileId);
        co_return 0;
    }
    co_return qMin(sizeOf(m_storage.partPath(fileId)), progress->bytesReceived);
}

QCoro::Task<QList<db::VaultFile>> FileTransferService::pendingIncoming(int limit)
{
    co_return co_await m_database.run(
        [db = &m_database, limit](db::Connection& c) { return db->vaultFiles().pendingIncoming(c, limit); });
}

QCoro::Task<void> FileTransferService::forgetPeer(QString peerDeviceId)
{
    const auto alive = m_tasks.guard();
    const QStringList files = co_await m_database.run([db = &m_database, peerDeviceId](db::Connection& c) {
        return db->fileTransfers().filesFrom(c, peerDeviceId);
    });
    for (const QString& fileId : files) {
        alive.check();
        co_await discardPartial(fileId);
    }
}

QCoro::Task<void> FileTransferService::discardPartial(QString fileId)
{
    m_partHashes.remove(fileId);
    const QString partPath = m_storage.partPath(fileId);
    if (QFile::exists(partPath) && !QFile::remove(partPath)) {
        qCWarning(lcSync) << "FileTransferService: chunk transfer: could not delete a part file of" << fileId;
    }
    co_await m_database.run(
        [db = &m_database, fileId](db::Connection& c) { db->fileTransfers().discard(c, fileId); });
}

} // namespace quorvan::sync
