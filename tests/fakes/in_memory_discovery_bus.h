#pragma once

#include "services/local_sync/sync_discovery_backend.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan::sync {

class InMemoryDiscoveryBackend;

// DNS-SD for several stacks of one process: what one backend publishes, every browsing backend
// of the same bus resolves (unless told the two hosts cannot see each other), and loses when it
// is withdrawn. Events arrive from the event loop, as a daemon's would.
class InMemoryDiscoveryBus {
  public:
    InMemoryDiscoveryBus();
    ~InMemoryDiscoveryBus();

    std::unique_ptr<InMemoryDiscoveryBackend> backend(const QString& host);
    // Hides services between two hosts (both ways) or shows them again.
    void setVisible(const QString& a, const QString& b, bool visible);

  private:
    friend class InMemoryDiscoveryBackend;
    struct Service {
        QString host;
        ResolvedService resolved;
        QString type;
    };
    bool visible(const QString& a, const QString& b) const;
    void announce(const Service& service, bool lost);
    void replay(InMemoryDiscoveryBackend* browser);
    void refreshVisibility(const QString& a, const QString& b, bool lost);

    QList<InMemoryDiscoveryBackend*> m_backends;
    QHash<InMemoryDiscoveryBackend*, Service> m_services;
    QSet<QString> m_hidden;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class InMemoryDiscoveryBackend : public SyncDiscoveryBackend {
  public:
    InMemoryDiscoveryBackend(InMemoryDiscoveryBus& bus, QString host);
    ~InMemoryDiscoveryBackend() override;

    bool isAvailable() const override { return m_daemonRunning; }
    void setAvailabilityListener(std::function<void()> listener) override
    {
        m_listener = std::move(listener);
    }
    // The host's DNS-SD daemon stops (what it published and browsed goes) or starts; the listener
    // hears of it from the event loop, as from a real daemon.
    void setDaemonRunning(bool running);
    void publish(const QString& instanceName, const QString& type, int port,
                 const QList<std::pair<QString, QString>>& txt) override;
    void unpublish() override;
    void browse(const QString& type, BrowseCallbacks callbacks) override;
    void stopBrowsing() override;

  private:
    friend class InMemoryDiscoveryBus;
    void deliver(const ResolvedService& service, bool lost);

    InMemoryDiscoveryBus& m_bus;
    QString m_host;
    std::optional<QString> m_browseType;
    BrowseCallbacks m_callbacks;
    quint64 m_browseGeneration = 0;
    bool m_daemonRunning = true;
    std::function<void()> m_listener;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quorvan::sync
