#pragma once

#include "services/sync/server/pairing_desk.h"
#include "services/sync/server/sync_server_call.h"
#include "services/sync/server/sync_server_context.h"

#include <QCoro/QCoroTask>

namespace quorvan::sync {

class SyncPackageGuard;

// The routes of a device that wants to pair: its request, which waits at the pairing desk for
// this user's answer, the confirmation that completes the pairing, and its withdrawal or refusal.
class PairingRoutes : public SyncServerPart {
  public:
    PairingRoutes(const SyncServerContext& context, SyncPackageGuard& guard);

    PairingDesk& desk() { return m_desk; }

    QCoro::Task<SyncReply> handlePairInitiate(SyncServerCall& call);
    QCoro::Task<SyncReply> handlePairConfirm(SyncServerCall& call);
    QCoro::Task<SyncReply> handlePairCancel(SyncServerCall& call);
    QCoro::Task<SyncReply> handlePairReject(SyncServerCall& call);

  private:
    SyncPackageGuard& m_guard;
    PairingDesk m_desk;
};

} // namespace quorvan::sync
