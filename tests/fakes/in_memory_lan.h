#pragma once

#include "foundation/runtime/signal_wait.h"
#include "services/local_sync/local_sync_network.h"

#include <QHash>
#include <QSet>

namespace quorvan::sync {

// Several sync servers of one process on a pretend local network: each stack has a host
// address of its own, requests are handed to the server listening there, and links between
// two hosts can be cut and mended (a partition and its heal).
class InMemoryLan {
  public:
    int listen(const QString& host, int firstPort, SyncServer& server);
    void close(SyncServer& server);
    void setLinkDown(const QString& a, const QString& b, bool down);
    bool linkUp(const QString& a, const QString& b) const;
    // Requests to a stalled host are taken and never answered, as by something in its place that
    // accepts a request and never finishes its answer. Lifting the stall ends them as cut off.
    void setStalled(const QString& host, bool stalled);
    // Requests delivered so far (for tests that count traffic).
    int delivered() const { return m_delivered; }
    // Requests delivered so far to one route ("/sync/push").
    int delivered(const QString& route) const { return m_deliveredByRoute.value(route); }
    const QHash<QString, int>& deliveredByRoute() const { return m_deliveredByRoute; }

    QCoro::Task<SyncReply> deliver(QString fromHost, SyncEndpoint to, QByteArray method, SyncRequest request);

  private:
    static QString key(const QString& host, int port)
    {
        return host + QLatin1Char(':') + QString::number(port);
    }
    QHash<QString, SyncServer*> m_servers;
    QSet<QString> m_downLinks;
    QSet<QString> m_stalled;
    SignalWake m_stallLifted;
    int m_delivered = 0;
    QHash<QString, int> m_deliveredByRoute;
};

class InMemoryLocalSyncNetwork : public LocalSyncNetwork {
  public:
    InMemoryLocalSyncNetwork(InMemoryLan& lan, QString host, int firstPort = 18440);

    const QString& host() const { return m_host; }
    int listen(SyncServer& server) override { return m_lan.listen(m_host, m_firstPort, server); }
    void close(SyncServer& server) override { m_lan.close(server); }
    SyncTransport& transport() override { return m_transport; }
    QCoro::Task<SyncReply> send(SyncEndpoint endpoint, QByteArray method, SyncRequest request, int) override
    {
        return m_lan.deliver(m_host, std::move(endpoint), std::move(method), std::move(request));
    }

  private:
    class Transport : public SyncTransport {
      public:
        Transport(InMemoryLan& lan, const QString& host) : m_lan(lan), m_host(host) {}
        QCoro::Task<SyncReply> post(SyncEndpoint endpoint, SyncRequest request) override
        {
            return m_lan.deliver(m_host, std::move(endpoint), QByteArrayLiteral("POST"), std::move(request));
        }

      private:
        InMemoryLan& m_lan;
        const QString& m_host;
    };
    InMemoryLan& m_lan;
    QString m_host;
    int m_firstPort;
    Transport m_transport{m_lan, m_host};
};

} // namespace quorvan::sync
