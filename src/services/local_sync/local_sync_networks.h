#pragma once

#include "services/local_sync/local_sync_network.h"
#include "services/sync/http_sync_transport.h"

#include <QHostAddress>

namespace quorvan::sync {

// The application's network: the server listens on its port range, requests go over HTTP.
class HttpLocalSyncNetwork : public LocalSyncNetwork {
  public:
    // Tests listen on the loopback address only.
    explicit HttpLocalSyncNetwork(QHostAddress listenAddress = QHostAddress(QHostAddress::AnyIPv4));

    int listen(SyncServer& server) override;
    void close(SyncServer& server) override;
    SyncTransport& transport() override { return m_transport; }
    QCoro::Task<SyncReply> send(SyncEndpoint endpoint, QByteArray method, SyncRequest request,
                                int timeoutMs) override;
    // Every request to a peer still in flight fails now (HttpSyncTransport::cancelAll).
    int cancelAll() { return m_transport.cancelAll(); }

  private:
    QHostAddress m_listenAddress;
    HttpSyncTransport m_transport;
};

} // namespace quorvan::sync
