/*
 * Adapts the file transfer service to the interface through which the sync server reads and stores
 * chunks. Calls are passed on with their arguments moved; accepting a chunk also translates the
 * result and the integrity error into the server's own types.
 */
#pragma once

#include "core/sync/file_transfer_service.h"
#include "core/sync/server/sync_server_collaborators.h"

namespace quorvan::sync {

// The server's chunk routes served from and received into the attachment store: a blob that
// cannot be right is the server's "start again" refusal.
class TransferServerFiles : public SyncServerFiles {
  public:
    explicit TransferServerFiles(FileTransferService& transfers) : m_transfers(transfers) {}

    // Hands back the service's own task, without a coroutine of its own in between.
    QCoro::Task<bool> canServe(QString fileId) override { return m_transfers.canServe(std::move(fileId)); }
    QCoro::Task<QByteArray> readChunk(QString fileId, qint64 offset) override
    {
        return m_transfers.readChunk(std::move(fileId), offset);
    }
    QCoro::Task<ChunkAcceptance> acceptChunk(QString checksum, QByteArray bytes, QString fileId,
                                             qint64 offset, QString senderDeviceId, qint64 totalSize) override
    {
        ChunkAccepted accepted;
        QString refusal;
        try {
            accepted =
                co_await m_transfers.acceptChunk(std::move(checksum), std::move(bytes), std::move(fileId),
                                                 offset, std::move(senderDeviceId), totalSize);
        } catch (const ChunkIntegrityException& e) {
            // Only an integrity failure becomes a chunk refusal with the service's message as its
            // text. Other exceptions pass through unchanged and so do not tell the peer to start
            // again.
            refusal = e.message();
        }
        if (!refusal.isEmpty()) {
            throw SyncServerChunkError(refusal);
        }
        co_return ChunkAcceptance{accepted.nextOffset, accepted.complete};
    }

  private:
    FileTransferService& m_transfers;
};

} // namespace quorvan::sync
