#pragma once

#include "services/sync/server/sync_server_call.h"
#include "services/sync/server/sync_server_context.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

namespace quorvan::sync {

class SyncPackageGuard;

// The server halves of an own-device sync run: negotiate, push, pull, roster, acknowledgement,
// share reconcile, file chunks and the key update.
class OwnDeviceRoutes : public SyncServerPart {
  public:
    OwnDeviceRoutes(const SyncServerContext& context, SyncPackageGuard& guard);

    QCoro::Task<SyncReply> handleNegotiate(SyncServerCall& call);
    QCoro::Task<SyncReply> handlePush(SyncServerCall& call);
    QCoro::Task<SyncReply> handlePull(SyncServerCall& call);
    QCoro::Task<SyncReply> handleDevices(SyncServerCall& call);
    QCoro::Task<SyncReply> handleAck(SyncServerCall& call);
    QCoro::Task<SyncReply> handleReconcileShares(SyncServerCall& call);
    QCoro::Task<SyncReply> handleFileChunk(SyncServerCall& call);
    QCoro::Task<SyncReply> handleRekey(SyncServerCall& call);

  private:
    static std::optional<SyncReply> autoSyncGate(const SyncServerCall& call);
    // Why a negotiate's hand-off to an earlier device id must not be taken; empty when it may.
    QCoro::Task<QString> handoffRefusal(SyncServerCall& call, QString previous);
    static std::pair<std::optional<QString>, std::optional<int>>
    senderReachableAddress(const SyncServerCall& call);

    SyncPackageGuard& m_guard;
    // Own devices of an earlier version whose last negotiate began a full sync their user
    // started: the rows their pushed pages carry, pages that do not say it themselves, settle
    // the rows held here apart from them.
    QSet<QString> m_fullSyncSenders;
};

// The answer to a request for a chunk of a stored blob from offset (none: whether it can be
// served only), as the own devices' and the contacts' chunk routes give it.
QCoro::Task<OutgoingPayload> storedChunkReply(SyncServerInputs& in, TaskScope& tasks, QString fileId,
                                              std::optional<qint64> offset);

} // namespace quorvan::sync
