/*
 * Requests between the servers of one process are routed here through a table from "host:port" to
 * the listening server, with cuts and stalls that a test switches on and off. A request first
 * needs a listener and a working link, then passes the stall check, then runs in the server, and
 * needs listener and link once more before its reply counts. Failures are thrown as
 * SyncTransportError: refused before the request is counted, reset afterwards.
 */
#include "fakes/in_memory_lan.h"

#include "services/sync/server/sync_server.h"

#include <QUrlQuery>

namespace quorvan::sync {

int InMemoryLan::listen(const QString& host, int firstPort, SyncServer& server)
{
    // Listening again moves the server, as its old entry goes first. Taken ports are then skipped:
    // with 18440 in use on this host the result is 18441.
    close(server);
    int port = firstPort;
    while (m_servers.contains(key(host, port))) {
        ++port;
    }
    m_servers.insert(key(host, port), &server);
    return port;
}

void InMemoryLan::close(SyncServer& server)
{
    for (auto it = m_servers.begin(); it != m_servers.end();) {
        it = it.value() == &server ? m_servers.erase(it) : std::next(it);
    }
}

void InMemoryLan::setLinkDown(const QString& a, const QString& b, bool down)
{
    // Ordering the two names gives one key for both directions; linkUp must build it the same way.
    const QString k = a < b ? a + QLatin1Char('|') + b : b + QLatin1Char('|') + a;
    if (down) {
        m_downLinks.insert(k);
    } else {
        m_downLinks.remove(k);
    }
}

bool InMemoryLan::linkUp(const QString& a, const QString& b) const
{
    return !m_downLinks.contains(a < b ? a + QLatin1Char('|') + b : b + QLatin1Char('|') + a);
}

void InMemoryLan::setStalled(const QString& host, bool stalled)
{
    if (stalled) {
        m_stalled.insert(host);
    } else if (m_stalled.remove(host)) {
        m_stallLifted.wake();
    }
}

QCoro::Task<SyncReply> InMemoryLan::deliver(QString fromHost, SyncEndpoint to, QByteArray method,
                                            SyncRequest request)
{
    SyncServer* server = m_servers.value(key(to.host, to.port));
    if (!server || !linkUp(fromHost, to.host)) {
        throw SyncTransportError(QStringLiteral("Connection refused: ") + to.baseAddress());
    }
    ++m_delivered;
    if (m_stalled.contains(to.host)) {
        co_await signalOrDestroyed(&m_stallLifted, &SignalWake::woken);
        throw SyncTransportError(QStringLiteral("Connection reset: ") + to.baseAddress());
    }
    // A stalled request never gets here, so it is in the total but not in the count of its route.
    SyncServerRequest r;
    r.method = method;
    const qsizetype query = request.route.indexOf(QLatin1Char('?'));
    // The route "/a?b=1" becomes path "/a" and query "b=1", so counts by route ignore the query.
    r.path = query < 0 ? request.route : request.route.left(query);
    ++m_deliveredByRoute[r.path];
    if (query >= 0) {
        r.query = QUrlQuery(request.route.mid(query + 1));
    }
    r.headers = std::move(request.headers);
    r.body = std::move(request.body);
    r.remoteAddress = fromHost;
    const SyncReply reply = co_await server->serve(std::move(r));
    // A link cut while the request was on its way loses the reply.
    if (!linkUp(fromHost, to.host) || !m_servers.contains(key(to.host, to.port))) {
        throw SyncTransportError(QStringLiteral("Connection reset: ") + to.baseAddress());
    }
    co_return reply;
}

InMemoryLocalSyncNetwork::InMemoryLocalSyncNetwork(InMemoryLan& lan, QString host, int firstPort)
    : m_lan(lan), m_host(std::move(host)), m_firstPort(firstPort)
{
}

} // namespace quorvan::sync
