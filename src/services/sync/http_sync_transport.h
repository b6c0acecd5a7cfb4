#pragma once

#include "foundation/runtime/http_exchange.h"
#include "foundation/runtime/task_scope.h"
#include "services/sync/sync_transport.h"

namespace quorvan::sync {

// The sync client's way to a peer over plain HTTP on the local network: one POST per request,
// JSON in and out, each over a connection of its own (HttpExchange), so that whoever answers in a
// peer's place holds up only its own request, for at most the exchange's deadline. Every reply
// that arrived is given whatever its status; no reply at all (refused, unreachable, timed out,
// cut off, heads or body past their limits) is a SyncTransportError. Lives on the main thread;
// requests still in flight when it goes end as cancelAll() ends them.
class HttpSyncTransport : public SyncTransport {
  public:
    // The most the heads of one answer may hold: a peer's server sends a few short ones.
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;

    HttpSyncTransport();
    ~HttpSyncTransport() override;

    QCoro::Task<SyncReply> post(SyncEndpoint endpoint, SyncRequest request) override;
    // Any method ("GET", "POST") with its own time-outs; the route may carry a query.
    QCoro::Task<SyncReply> send(SyncEndpoint endpoint, QByteArray method, SyncRequest request,
                                int connectTimeoutMs, int receiveTimeoutMs);

    // Ends every request in flight as cancelled work: its caller resumes before this returns, with
    // TaskCancelled, which passes the failure handlers (no retry, no notice) and ends at the task's
    // scope. For the application's end, while the services that wait still stand. Gives how many.
    int cancelAll() { return m_exchanges.cancelAll(); }

  private:
    HttpExchanges m_exchanges;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_receiveTimeoutMs = kReceiveTimeoutMs;
    // Goes first: the callers of requests cut off by the transport's end see it gone.
    TaskScope m_tasks{QStringLiteral("HttpSyncTransport")};
};

} // namespace quorvan::sync
