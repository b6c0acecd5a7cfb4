#pragma once

#include "foundation/runtime/in_flight_replies.h"
#include "foundation/runtime/task_scope.h"
#include "services/sync/sync_transport.h"

#include <QNetworkAccessManager>

namespace quorvan::sync {

// The sync client's way to a peer over plain HTTP on the local network: one POST per request,
// JSON in and out. Every reply that arrived is given whatever its status; no reply at all
// (refused, unreachable, timed out, cut off) is a SyncTransportError. Lives on the main thread;
// requests still in flight when it goes end as cancelAll() ends them.
class HttpSyncTransport : public SyncTransport {
  public:
    HttpSyncTransport();
    ~HttpSyncTransport() override;

    QCoro::Task<SyncReply> post(SyncEndpoint endpoint, SyncRequest request) override;
    // Any method ("GET", "POST") with its own time-outs; the route may carry a query.
    QCoro::Task<SyncReply> send(SyncEndpoint endpoint, QByteArray method, SyncRequest request,
                                int connectTimeoutMs, int receiveTimeoutMs);

    // Ends every request in flight as cancelled work: its caller resumes before this returns, with
    // TaskCancelled, which passes the failure handlers (no retry, no notice) and ends at the task's
    // scope. For the application's end, while the services that wait still stand. Gives how many.
    int cancelAll() { return m_replies.cancelAll(); }

  private:
    QNetworkAccessManager m_network;
    InFlightReplies m_replies;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_receiveTimeoutMs = kReceiveTimeoutMs;
    // Goes first: the callers of requests cut off by the transport's end see it gone.
    TaskScope m_tasks{QStringLiteral("HttpSyncTransport")};
};

} // namespace quorvan::sync
