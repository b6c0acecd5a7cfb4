#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/home_sources.h"
#include "viewmodels/item_detail_view_model.h"
#include "viewmodels/tasks_view_model.h"

#include <QObject>
#include <QPointer>

namespace quorvan::sharing {
class SharingRepository;
}

namespace quorvan {

class ItemChangePush;
class SharingViewModel;

// The share store as the items list, the read view, the notes and the tasks see it, and where a
// changed task goes at once. Once the store is gone it answers as if nothing were shared.
class SharingStoreSources : public QObject,
                            public SharedItemsSource,
                            public ItemSharesSource,
                            public TaskSharingSource {
    Q_OBJECT
  public:
    // `sharing` declines received shares, as the sharing screens do.
    SharingStoreSources(sharing::SharingRepository& shares, ItemChangePush& push, SharingViewModel& sharing,
                        QObject* parent = nullptr);

    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override;
    QCoro::Task<QHash<QString, QString>> sharedItemOriginDeviceIds() override;
    QCoro::Task<QList<ItemShare>> getSharesForItem(QString itemId) override;
    QCoro::Task<bool> declineReceivedShares(QString itemId) override;
    QCoro::Task<QSet<QString>> readOnlyReceivedItemIds() override;
    QCoro::Task<QList<TaskShareInfo>> sharesForItem(QString itemId) override;
    QCoro::Task<void> pushUpdate(QString itemId) override;

  private:
    QPointer<sharing::SharingRepository> m_shares;
    ItemChangePush& m_push;
    QPointer<SharingViewModel> m_sharing;
    TaskScope m_tasks{QStringLiteral("SharingStoreSources")};
};

} // namespace quorvan
