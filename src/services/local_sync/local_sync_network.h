#pragma once

#include "services/sync/sync_transport.h"

#include <QCoro/QCoroTask>

namespace quorvan::sync {

class SyncServer;

// How the local sync manager reaches the network: where its server listens, the transport its
// engine posts through, and single requests (health probes, hello, goodbye, pairing routes).
// The application uses HttpLocalSyncNetwork; tests put several managers on one in-memory LAN.
class LocalSyncNetwork {
  public:
    virtual ~LocalSyncNetwork() = default;

    // Starts serving the server; gives its port. Throws SyncServerError when it cannot.
    virtual int listen(SyncServer& server) = 0;
    virtual void close(SyncServer& server) = 0;

    virtual SyncTransport& transport() = 0;

    // One request; the route may carry a query ("/sync/health?expect=..."). Every reply that
    // arrived is given; none within timeoutMs throws SyncTransportError.
    virtual QCoro::Task<SyncReply> send(SyncEndpoint endpoint, QByteArray method, SyncRequest request,
                                        int timeoutMs) = 0;

    // Whether a host names this machine.
    static bool isLoopbackHost(const QString& host);
    // The two hosts name the same address (a loopback name counts as the loopback address).
    static bool isSameHost(const QString& a, const QString& b);
};

} // namespace quorvan::sync
