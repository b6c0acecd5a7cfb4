#pragma once

#include "database/db/tables.h"
#include "foundation/runtime/quorvan_error.h"
#include "services/sync/file_transfer_service.h"
#include "store/sync/sync_change.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <functional>
#include <optional>

namespace quorvan::db {
class AppDatabase;
}

namespace quorvan::sync {

// The vault state and account as the server needs them.
struct SyncServerAccount {
    // Someone is signed in and the vault is unlocked.
    std::function<bool()> isOpen;
    // The signed-in account's e-mail address, or none.
    std::function<QCoro::Task<std::optional<QString>>()> userEmail;
};

// The sharing contacts as the server reads and writes them. The sharing area may put its own
// registry behind this; ContactBookOverDatabase reads the table directly.
class SyncServerContactBook {
  public:
    virtual ~SyncServerContactBook() = default;
    virtual QCoro::Task<std::optional<db::SharingContact>> getContact(QString contactId) = 0;
    virtual QCoro::Task<void> addContact(db::SharingContact contact) = 0;
    // The person's active gateway contact with a key, or none.
    virtual QCoro::Task<std::optional<db::SharingContact>> activeGatewayForUser(QString userIdHash) = 0;
    // The user id hashes of active contacts with a key and a hash, each once.
    virtual QCoro::Task<QStringList> realBridgeUserHashes() = 0;
    virtual QCoro::Task<void> setVaultTitle(QString contactId, std::optional<QString> title) = 0;
    // What the reconcile reply lists; the sharing area fills these.
    virtual QCoro::Task<QList<Json>> activeSharesForReconcile() = 0;
    virtual QCoro::Task<QList<Json>> activeContactsForReconcile(QString ownDeviceId) = 0;
};

class ContactBookOverDatabase : public SyncServerContactBook {
  public:
    explicit ContactBookOverDatabase(db::AppDatabase& database) : m_database(database) {}

    QCoro::Task<std::optional<db::SharingContact>> getContact(QString contactId) override;
    QCoro::Task<void> addContact(db::SharingContact contact) override;
    QCoro::Task<std::optional<db::SharingContact>> activeGatewayForUser(QString userIdHash) override;
    QCoro::Task<QStringList> realBridgeUserHashes() override;
    QCoro::Task<void> setVaultTitle(QString contactId, std::optional<QString> title) override;
    QCoro::Task<QList<Json>> activeSharesForReconcile() override;
    QCoro::Task<QList<Json>> activeContactsForReconcile(QString ownDeviceId) override;

  private:
    db::AppDatabase& m_database;
};

// Attachment blobs as the chunk routes serve and take them.
class SyncServerFiles {
  public:
    virtual ~SyncServerFiles() = default;
    virtual QCoro::Task<bool> canServe(QString fileId) = 0;
    // At most one chunk of the stored blob from offset.
    virtual QCoro::Task<QByteArray> readChunk(QString fileId, qint64 offset) = 0;
    // Throws ChunkIntegrityException when the chunk or the finished blob does not fit.
    virtual QCoro::Task<ChunkAccepted> acceptChunk(QString checksum, QByteArray bytes, QString fileId,
                                                   qint64 offset, QString senderDeviceId,
                                                   qint64 totalSize) = 0;
};

// Serves nothing and takes nothing: for a server without a blob store.
class NoSyncServerFiles : public SyncServerFiles {
  public:
    QCoro::Task<bool> canServe(QString) override { co_return false; }
    QCoro::Task<QByteArray> readChunk(QString, qint64) override { co_return QByteArray(); }
    QCoro::Task<ChunkAccepted> acceptChunk(QString, QByteArray, QString fileId, qint64, QString,
                                           qint64) override
    {
        throw ChunkIntegrityException(fileId, QStringLiteral("a blob store"), QStringLiteral("none"));
    }
};

// The application's blob store behind the chunk routes.
class FilesOverTransferService : public SyncServerFiles {
  public:
    explicit FilesOverTransferService(FileTransferService& transfers) : m_transfers(transfers) {}
    QCoro::Task<bool> canServe(QString fileId) override { return m_transfers.canServe(std::move(fileId)); }
    QCoro::Task<QByteArray> readChunk(QString fileId, qint64 offset) override
    {
        return m_transfers.readChunk(std::move(fileId), offset);
    }
    QCoro::Task<ChunkAccepted> acceptChunk(QString checksum, QByteArray bytes, QString fileId, qint64 offset,
                                           QString senderDeviceId, qint64 totalSize) override
    {
        return m_transfers.acceptChunk(std::move(checksum), std::move(bytes), std::move(fileId), offset,
                                       std::move(senderDeviceId), totalSize);
    }

  private:
    FileTransferService& m_transfers;
};

} // namespace quorvan::sync
