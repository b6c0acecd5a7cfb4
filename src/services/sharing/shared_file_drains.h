#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_context.h"
#include "services/sharing/sharing_records.h"

#include <QObject>
#include <QSet>

#include <functional>

namespace quorvan::sync {
class SyncEngine;
}

namespace quorvan::sharing {

class SharingReach;

// What pulling attachment blobs from contacts needs of local sync; attached while it runs.
struct SharedFileTransfers {
    // Lists the attachments whose blob is missing here and pulls blobs in chunks.
    sync::SyncEngine* engine = nullptr;
    // Local sync is still on and the vault open: a drain stops before its next file otherwise.
    std::function<bool()> mayContinue;
    // A blob arrived: thumbnails are rebuilt and the views reload.
    std::function<QCoro::Task<void>()> blobArrived;
    // Queues a sync with the reachable own devices, so that they get the arrived blobs.
    std::function<void()> syncOwnDevices;
};

// Brings the attachments of shared items to this device: a received share carries the keys
// of its files but not their contents, so each missing blob is pulled in chunks from a contact
// the item is shared with. Once blobs arrived, the other people of those items are pinged so
// that their devices pull from this one in turn. One drain per contact at a time; a request
// arriving meanwhile gives exactly one further pass.
class SharedFileDrains : public QObject {
    Q_OBJECT
  public:
    static constexpr int kFilesPerPass = 200;

    SharedFileDrains(SharingContext context, SharingReach& reach, QObject* parent = nullptr);

    void attach(SharedFileTransfers transfers);
    void detach();
    bool isAttached() const { return m_transfers.engine != nullptr; }

    // Pulls what one contact holds for this device (a ping arrived, a share sync ran). Never throws.
    QCoro::Task<void> drainSharedFilesFromContact(QString contactId);
    // Pulls from every contact on the network now. Never throws.
    QCoro::Task<void> drainSharedFilesFromOnlineContacts();
    // The same two without waiting.
    void startDrainFromContact(const QString& contactId);
    void startDrainFromOnlineContacts();
    // One drain of one contact at a time; failures reach the caller.
    QCoro::Task<void> drainSharedFilesFrom(SharingContact contact);
    // Pings everybody else an item of the set is shared with (both directions, once per contact).
    QCoro::Task<void> announceArrivedSharedFiles(QSet<QString> itemIds,
                                                 std::optional<QString> exceptContactId = std::nullopt);
    QCoro::Task<void> sendSyncPingToContact(QString contactId, bool manual = true);

    // Passes started so far, and whether one from the contact runs now.
    int passCount() const { return m_passes; }
    bool isDraining(const QString& contactId) const { return m_draining.contains(contactId); }

  Q_SIGNALS:
    // Blobs of shared items arrived from a contact.
    void filesArrived(const QString& contactId, int count);

  private:
    QCoro::Task<void> drainSharedFilesOnce(SharingContact contact);
    bool mayContinue() const;

    SharingContext m_ctx;
    SharingReach& m_reach;
    SharedFileTransfers m_transfers;
    QSet<QString> m_draining;
    QSet<QString> m_drainAgain;
    int m_passes = 0;
    TaskScope m_tasks{QStringLiteral("SharedFileDrains")};
};

} // namespace quorvan::sharing
