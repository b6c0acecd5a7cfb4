#pragma once

#include "services/sync/sync_transport.h"

#include <QNetworkAccessManager>

namespace quorvan::sync {

// The sync client's way to a peer over plain HTTP on the local network: one POST per request,
// JSON in and out. Every reply that arrived is given whatever its status; no reply at all
// (refused, unreachable, timed out, cut off) is a SyncTransportError. Lives on the main thread
// and must outlive the requests it sends.
class HttpSyncTransport : public SyncTransport {
  public:
    HttpSyncTransport();
    ~HttpSyncTransport() override;

    QCoro::Task<SyncReply> post(SyncEndpoint endpoint, SyncRequest request) override;
    // Any method ("GET", "POST") with its own time-outs; the route may carry a query.
    QCoro::Task<SyncReply> send(SyncEndpoint endpoint, QByteArray method, SyncRequest request,
                                int connectTimeoutMs, int receiveTimeoutMs);

  private:
    QNetworkAccessManager m_network;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_receiveTimeoutMs = kReceiveTimeoutMs;
};

} // namespace quorvan::sync
