/*
 * Answers each sync question by forwarding it to the sync manager. The manager is held through a
 * QPointer, so once it is destroyed the answers become an empty id, an empty list, false or 0.
 */
#include "shell/manager_sync_source.h"

#include "services/local_sync/local_sync_manager.h"

namespace quorvan {

ManagerSyncSource::ManagerSyncSource(sync::LocalSyncManager& manager, QObject* parent)
    : LocalSyncSource(parent), m_manager(&manager)
{
    // Signal to signal: views listening to this source hear the manager's changes without knowing
    // the manager.
    connect(&manager, &sync::LocalSyncManager::changed, this, &LocalSyncSource::changed);
}

QCoro::Task<QString> ManagerSyncSource::localDeviceId()
{
    if (!m_manager) {
        co_return QString();
    }
    co_return co_await m_manager->getLocalDeviceId();
}

QList<PairedDeviceInfo> ManagerSyncSource::pairedDevices() const
{
    QList<PairedDeviceInfo> out;
    if (m_manager) {
        for (const auto& device : m_manager->pairedDevices()) {
            out.append({device.deviceId, device.deviceName});
        }
    }
    return out;
}

bool ManagerSyncSource::isSyncing() const
{
    return m_manager && m_manager->isAnySyncing();
}

int ManagerSyncSource::itemsAppliedDuringSync() const
{
    return m_manager ? m_manager->syncItemsApplied() : 0;
}

} // namespace quorvan
