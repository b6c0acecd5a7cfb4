#pragma once

#include "services/sync/server/sync_server_call.h"
#include "services/sync/server/sync_server_context.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan::sync {

class SyncPackageGuard;

// The routes of the people this device shares with. What their payloads mean belongs to the
// sharing area: these routes check, open and hand on.
class SharingRoutes : public SyncServerPart {
  public:
    SharingRoutes(const SyncServerContext& context, SyncPackageGuard& guard);

    QCoro::Task<SyncReply> handleSharingReceive(SyncServerCall& call);
    QCoro::Task<SyncReply> handleSharingUpdate(SyncServerCall& call);
    QCoro::Task<SyncReply> handleSharingRevoke(SyncServerCall& call);
    QCoro::Task<SyncReply> handleSharingPing(SyncServerCall& call);
    QCoro::Task<SyncReply> handleSharingFileChunk(SyncServerCall& call);
    QCoro::Task<SyncReply> handleSharingBridges(SyncServerCall& call);

  private:
    using Notice = std::function<void(const Json&)> SyncServerNotices::*;

    static std::optional<SyncReply> autoSyncGate(const SyncServerCall& call);
    QCoro::Task<SyncReply> handleSharingPayload(SyncServerCall& call, Notice notice);

    SyncPackageGuard& m_guard;
};

} // namespace quorvan::sync
