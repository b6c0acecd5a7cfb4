#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_context.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_records.h"

#include <QHash>
#include <QObject>
#include <QTimer>

#include <memory>

namespace quorvan::sharing {

class SharingReach;

// How one item went to everyone it is shared with.
struct ItemPushResult {
    int attempted = 0;
    int delivered = 0;
    ShareSendOutcome outcome = ShareSendOutcome::delivered;
    bool operator==(const ItemPushResult&) const = default;
};

// The sending side of sharing: a share to a contact, an owner's update, a recipient's edit back
// to the owner, one item to everyone, the delayed push after attachment changes, and revoking a
// share whose item is gone.
class SharingSender : public QObject {
    Q_OBJECT
  public:
    static constexpr int kFileChangeDelayMs = 1'500;

    SharingSender(SharingContext context, SharingReach& reach, QObject* parent = nullptr);

    QCoro::Task<ShareSendOutcome> sendSharedItemDetailed(SharingContact contact, SharedItem share,
                                                         bool manual = false);
    QCoro::Task<bool> sendSharedItem(SharingContact contact, SharedItem share, bool manual = false);
    QCoro::Task<ShareSendOutcome> pushSharedItemUpdateDetailed(SharedItem share, bool manual = false);
    QCoro::Task<bool> pushSharedItemUpdate(SharedItem share, bool manual = false);
    QCoro::Task<ShareSendOutcome> pushReceivedItemEditDetailed(SharedItem share, bool manual = false);
    QCoro::Task<ItemPushResult> pushUpdatesForItem(QString itemId);
    // The attachment store's change callback: one push per item, after the last of a burst.
    void onLocalFileChange(const QString& itemId);
    QCoro::Task<FileManifest> shareFilesManifest(QString itemId, SecretKeyPtr key);
    QCoro::Task<void> stampGatewayOwnDeviceIfNeeded(SharedItem share);
    QCoro::Task<void> revokeStalePushTarget(SharedItem share);
    // Tells the recipient that an own share ended; true when it heard.
    QCoro::Task<bool> notifyRecipientOfRevoke(SharedItem share);

    // Test seam: how long a burst of attachment changes gathers before it goes out; the application uses
    // kFileChangeDelayMs.
    void setFileChangeDelay(int ms) { m_fileChangeDelayMs = ms; }
    // Items whose push after a file change is still waiting for its delay.
    int pendingFileChangePushes() const { return int(m_fileChangeTimers.size()); }

  Q_SIGNALS:
    void changed();

  private:
    ShareTerms termsOf(const SharedItem& share) const;

    SharingContext m_ctx;
    SharingReach& m_reach;
    QHash<QString, std::shared_ptr<QTimer>> m_fileChangeTimers;
    int m_fileChangeDelayMs = kFileChangeDelayMs;
    TaskScope m_tasks{QStringLiteral("SharingSender")};
};

} // namespace quorvan::sharing
