#pragma once

#include "services/sync/server/request_rate_log.h"
#include "services/sync/server/sync_server_call.h"
#include "services/sync/server/sync_server_context.h"

#include <QCoro/QCoroTask>

namespace quorvan::sync {

class SyncPackageGuard;

// The health check and the signed notices of paired devices: where they listen (hello), that
// they go offline (goodbye) and that they unpaired this device or another one.
class ControlRoutes : public SyncServerPart {
  public:
    static constexpr int kMaxUnpairPerWindow = 30;

    ControlRoutes(const SyncServerContext& context, SyncPackageGuard& guard);

    QCoro::Task<SyncReply> handleHealth(SyncServerCall& call);
    QCoro::Task<SyncReply> handleHello(SyncServerCall& call);
    QCoro::Task<SyncReply> handleGoodbye(SyncServerCall& call);
    QCoro::Task<SyncReply> handlePairUnpair(SyncServerCall& call);

  private:
    SyncPackageGuard& m_guard;
    RequestRateLog m_unpairLog;
};

} // namespace quorvan::sync
