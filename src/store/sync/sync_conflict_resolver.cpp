#include "store/sync/sync_conflict_resolver.h"

#include "foundation/utils/json_input.h"

#include <cmath>

namespace quorvan::sync {

SyncResolution SyncConflictResolver::resolve(const QString& localDeviceId, qint64 localTime,
                                             bool localDeleted, const QString& remoteDeviceId,
                                             qint64 remoteTime, bool remoteDeleted,
                                             std::optional<qint64> localContentModifiedAt,
                                             std::optional<qint64> remoteContentModifiedAt,
                                             bool remoteFollowsLocal)
{
    if (localDeleted && remoteDeleted) {
        // The later deletion is kept: were each device to keep its own, a device holding an older
        // deletion than its peers would let an edit made between the two win there alone.
        if (localTime != remoteTime) {
            return remoteTime > localTime ? SyncResolution::acceptRemote : SyncResolution::keepLocal;
        }
        if (localContentModifiedAt && remoteContentModifiedAt &&
            *localContentModifiedAt != *remoteContentModifiedAt) {
            return *remoteContentModifiedAt > *localContentModifiedAt ? SyncResolution::acceptRemote
                                                                      : SyncResolution::keepLocal;
        }
        // Two tombstones of one moment and one stamp may still hold different bodies: the
        // editor's id settles it as it settles two live edits, so that every device keeps the same.
        return localDeviceId > remoteDeviceId ? SyncResolution::keepLocal : SyncResolution::acceptRemote;
    }
    if (!localDeleted && !remoteDeleted && localContentModifiedAt && remoteContentModifiedAt &&
        *localContentModifiedAt != *remoteContentModifiedAt) {
        return *remoteContentModifiedAt > *localContentModifiedAt ? SyncResolution::acceptRemote
                                                                  : SyncResolution::keepLocal;
    }
    // The editor's own deletion of what it had made stands whatever its clock said; one it made
    // before the state here (as its edits after a restore are) is weighed by the times.
    if (remoteDeleted && !localDeleted && localDeviceId == remoteDeviceId && remoteFollowsLocal) {
        return SyncResolution::acceptRemote;
    }
    if (remoteTime < localTime) {
        return SyncResolution::keepLocal;
    }
    if (localTime < remoteTime) {
        return SyncResolution::acceptRemote;
    }
    if (localDeleted != remoteDeleted) {
        return localDeleted ? SyncResolution::keepLocal : SyncResolution::acceptRemote;
    }
    return localDeviceId > remoteDeviceId ? SyncResolution::keepLocal : SyncResolution::acceptRemote;
}

std::optional<qint64> SyncConflictResolver::contentStampOf(const SyncChange& change)
{
    if (!change.item) {
        return std::nullopt;
    }
    const auto it = change.item->find("contentModifiedAt");
    if (it == change.item->end() || !it->is_number()) {
        return std::nullopt;
    }
    if (it->is_number_float()) {
        return jsonInt64(nlohmann::json(std::trunc(it->get<double>())));
    }
    return jsonInt64(*it);
}

} // namespace quorvan::sync
