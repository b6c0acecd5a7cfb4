#pragma once

#include "viewmodels/home_sources.h"
#include "viewmodels/item_detail_view_model.h"
#include "viewmodels/tasks_view_model.h"

#include <QObject>
#include <QPointer>

namespace quorvan::sharing {
class ShareRevocation;
class SharingRepository;
} // namespace quorvan::sharing

namespace quorvan {

class ItemChangePush;

// The share store as the items list, the read view, the notes and the tasks see it, and where a
// changed task goes at once. Once the store is gone it answers as if nothing were shared.
class SharingStoreSources : public QObject,
                            public SharedItemsSource,
                            public ItemSharesSource,
                            public TaskSharingSource {
    Q_OBJECT
  public:
    // `revocation` ends the shares of a deleted item on the item store's notice.
    SharingStoreSources(sharing::SharingRepository& shares, ItemChangePush& push,
                        sharing::ShareRevocation& revocation, QObject* parent = nullptr);

    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override;
    QCoro::Task<QHash<QString, QString>> sharedItemOriginDeviceIds() override;
    QCoro::Task<QList<ItemShare>> getSharesForItem(QString itemId) override;
    QCoro::Task<bool> ownersToldOfDeletion(QString itemId) override;
    QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() override;
    QCoro::Task<QList<TaskShareInfo>> sharesForItem(QString itemId) override;
    QCoro::Task<void> pushUpdate(QString itemId) override;

  private:
    QPointer<sharing::SharingRepository> m_shares;
    ItemChangePush& m_push;
    QPointer<sharing::ShareRevocation> m_revocation;
};

} // namespace quorvan
