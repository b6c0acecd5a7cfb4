#pragma once

#include "store/sync/sync_change.h"

#include <QString>

#include <optional>

namespace quorvan::sync {

enum class SyncResolution { keepLocal = 0, acceptRemote = 1 };

// The one rule by which every device decides whether an incoming item or file operation
// replaces the local row. Pure: the same inputs give the same answer on every device.
struct SyncConflictResolver {
    // localDeviceId is the device that last edited the local row, so that all devices compare
    // the same pair of ids for the final tie-break.
    // remoteFollowsLocal: where that device also made the incoming deletion, whether it made the
    // deletion after the state the local row holds. Its own operations normally arrive in the
    // order it made them, which is the default; one that went back to a backup makes its next
    // edits after deletions still on their way, so callers that hold its numbers tell by them.
    static SyncResolution resolve(const QString& localDeviceId, qint64 localTime, bool localDeleted,
                                  const QString& remoteDeviceId, qint64 remoteTime, bool remoteDeleted,
                                  std::optional<qint64> localContentModifiedAt = std::nullopt,
                                  std::optional<qint64> remoteContentModifiedAt = std::nullopt,
                                  bool remoteFollowsLocal = true);

    // "contentModifiedAt" of the item body, truncated; none without a body or value.
    static std::optional<qint64> contentStampOf(const SyncChange& change);
};

} // namespace quorvan::sync
