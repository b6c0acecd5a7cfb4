#pragma once

#include "viewmodels/home_sources.h"
#include "viewmodels/item_detail_view_model.h"

#include <QObject>
#include <QPointer>

namespace quorvan::sharing {
class SharingRepository;
}

namespace quorvan {

// The share store as the items list and the read view see it. Once the store is gone it
// answers as if nothing were shared.
class SharingStoreSources : public QObject, public SharedItemsSource, public ItemSharesSource {
    Q_OBJECT
  public:
    explicit SharingStoreSources(sharing::SharingRepository& shares, QObject* parent = nullptr);

    QCoro::Task<QHash<QString, ShareDirection>> sharedItemDirections() override;
    QCoro::Task<QHash<QString, QString>> sharedItemOriginDeviceIds() override;
    QCoro::Task<QList<ItemShare>> getSharesForItem(QString itemId) override;
    QCoro::Task<QStringList> readOnlyReceivedItemIds();

  private:
    QPointer<sharing::SharingRepository> m_shares;
};

} // namespace quorvan
