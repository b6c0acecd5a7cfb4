#pragma once

#include "services/sync/sync_transport.h"

#include <QHash>

namespace quorvan::sync {

// A transport whose peers are request handlers in this process, found by host and port: two
// cores exchange exactly the requests and replies they would over HTTP, without sockets. An
// endpoint with no handler refuses the connection (SyncTransportError), as a closed port does.
class InProcessSyncTransport : public SyncTransport {
  public:
    // The handler must outlive its registration.
    void attach(const SyncEndpoint& endpoint, SyncRequestHandler* handler);
    void detach(const SyncEndpoint& endpoint);

    QCoro::Task<SyncReply> post(SyncEndpoint endpoint, SyncRequest request) override;

  private:
    static QString key(const SyncEndpoint& endpoint);
    QHash<QString, SyncRequestHandler*> m_handlers;
};

} // namespace quorvan::sync
