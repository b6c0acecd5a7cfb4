/*
 * Implements the parts of the manager-backed backend that do more than forward a call: relaying
 * the manager's signal, indexing failures by device and starting two pairing tasks that the caller
 * does not await.
 */
#include "viewmodels/local_sync_backend.h"

namespace quorvan::syncui {

ManagerLocalSyncBackend::ManagerLocalSyncBackend(sync::LocalSyncManager& manager, QObject* parent)
    : LocalSyncBackend(parent), m_manager(manager)
{
    connect(&m_manager, &sync::LocalSyncManager::changed, this, &LocalSyncBackend::changed);
}

QHash<QString, SyncFailure> ManagerLocalSyncBackend::syncFailures() const
{
    QHash<QString, SyncFailure> byDevice;
    for (const SyncFailure& f : m_manager.syncFailures()) {
        // A later failure of the same device replaces an earlier one, since insert overwrites.
        byDevice.insert(f.deviceId, f);
    }
    return byDevice;
}

void ManagerLocalSyncBackend::cancelPairing(std::optional<NearbyDevice> device)
{
    m_tasks.start(m_manager.cancelPairing(std::move(device)), "cancelling a pairing");
}

void ManagerLocalSyncBackend::rejectIncomingPairing()
{
    m_tasks.start(m_manager.rejectIncomingPairing(), "rejecting a pairing request");
}

} // namespace quorvan::syncui
