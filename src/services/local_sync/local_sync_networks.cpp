/*
 * Passes server start and stop to the given SyncServer and single requests to the HTTP transport
 * member.
 */
#include "services/local_sync/local_sync_networks.h"

#include "services/sync/server/sync_server.h"

#include <QUrlQuery>

namespace quorvan::sync {

HttpLocalSyncNetwork::HttpLocalSyncNetwork(QHostAddress listenAddress)
    : m_listenAddress(std::move(listenAddress))
{
}

int HttpLocalSyncNetwork::listen(SyncServer& server)
{
    server.setListenAddress(m_listenAddress);
    return server.start();
}

void HttpLocalSyncNetwork::close(SyncServer& server)
{
    server.stop();
}

QCoro::Task<SyncReply> HttpLocalSyncNetwork::send(SyncEndpoint endpoint, QByteArray method,
                                                  SyncRequest request, int timeoutMs)
{
    // Not a coroutine itself: it moves the arguments on and returns the transport's task, with the
    // caller's one limit filling both timeout arguments.
    return m_transport.send(std::move(endpoint), std::move(method), std::move(request), timeoutMs, timeoutMs);
}

} // namespace quorvan::sync
