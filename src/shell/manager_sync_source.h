#pragma once

#include "viewmodels/home_sources.h"

#include <QPointer>

namespace quorvan {

namespace sync {
class LocalSyncManager;
}

// Local sync as the items views read it, over this device's sync manager: the paired devices'
// names and whether a sync runs now.
class ManagerSyncSource : public LocalSyncSource {
  public:
    explicit ManagerSyncSource(sync::LocalSyncManager& manager, QObject* parent = nullptr);

    QCoro::Task<QString> localDeviceId() override;
    QList<PairedDeviceInfo> pairedDevices() const override;
    bool isSyncing() const override;
    int itemsAppliedDuringSync() const override;

  private:
    QPointer<sync::LocalSyncManager> m_manager;
};

} // namespace quorvan
