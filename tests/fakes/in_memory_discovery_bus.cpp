/*
 * Simulates service discovery between named hosts inside one process. Backends register with a
 * shared bus, which keeps one published service per backend and passes finds and losses to
 * backends browsing for the same type on hosts that can see each other. Deliveries are queued on
 * the event loop, so callbacks run after the call that caused them and need a running loop. The
 * bus must outlive its backends, as they use it even while being destroyed.
 */
#include "fakes/in_memory_discovery_bus.h"

#include <QSet>
#include <QTimer>

namespace quorvan::sync {

InMemoryDiscoveryBus::InMemoryDiscoveryBus() = default;

InMemoryDiscoveryBus::~InMemoryDiscoveryBus()
{
    *m_alive = false;
}

std::unique_ptr<InMemoryDiscoveryBackend> InMemoryDiscoveryBus::backend(const QString& host)
{
    return std::make_unique<InMemoryDiscoveryBackend>(*this, host);
}

bool InMemoryDiscoveryBus::visible(const QString& a, const QString& b) const
{
    // Sorting the two names makes the pair symmetric: (b, a) and (a, b) both look up "a|b". Pairs
    // are visible unless hidden, and a host also sees itself.
    return !m_hidden.contains(a < b ? a + QLatin1Char('|') + b : b + QLatin1Char('|') + a);
}

void InMemoryDiscoveryBus::setVisible(const QString& a, const QString& b, bool show)
{
    const QString k = a < b ? a + QLatin1Char('|') + b : b + QLatin1Char('|') + a;
    // Nothing to do when the pair is already in the wanted state; going on would announce the same
    // find or loss twice.
    if (show == !m_hidden.contains(k)) {
        return;
    }
    // Losses are announced while the pair can still see each other, finds once it can.
    if (!show) {
        refreshVisibility(a, b, true);
        m_hidden.insert(k);
    } else {
        m_hidden.remove(k);
        refreshVisibility(a, b, false);
    }
}

void InMemoryDiscoveryBus::refreshVisibility(const QString& a, const QString& b, bool lost)
{
    for (auto it = m_services.cbegin(); it != m_services.cend(); ++it) {
        const Service& service = it.value();
        for (InMemoryDiscoveryBackend* browser : m_backends) {
            // Only services on one of the two hosts and browsers on the other are affected, in
            // both directions.
            const bool pair =
                (service.host == a && browser->m_host == b) || (service.host == b && browser->m_host == a);
            if (pair && browser->m_browseType == service.type) {
                browser->deliver(service.resolved, lost);
            }
        }
    }
}

void InMemoryDiscoveryBus::announce(const Service& service, bool lost)
{
    for (InMemoryDiscoveryBackend* browser : m_backends) {
        // A backend that is not browsing has no type and matches nothing. The publisher itself is
        // not left out, so it hears of its own service if it browses for that type.
        if (browser->m_browseType == service.type && visible(service.host, browser->m_host)) {
            browser->deliver(service.resolved, lost);
        }
    }
}

// Gives a browser that starts late the services already published, as if they had just been found.
void InMemoryDiscoveryBus::replay(InMemoryDiscoveryBackend* browser)
{
    for (auto it = m_services.cbegin(); it != m_services.cend(); ++it) {
        if (it.value().type == browser->m_browseType && visible(it.value().host, browser->m_host)) {
            browser->deliver(it.value().resolved, false);
        }
    }
}

InMemoryDiscoveryBackend::InMemoryDiscoveryBackend(InMemoryDiscoveryBus& bus, QString host)
    : m_bus(bus), m_host(std::move(host))
{
    m_bus.m_backends.append(this);
}

InMemoryDiscoveryBackend::~InMemoryDiscoveryBackend()
{
    *m_alive = false;
    // Withdraws the service while the backend is still registered, so that other browsers hear of
    // the loss. A loss queued for this backend itself is dropped through m_alive.
    unpublish();
    m_bus.m_backends.removeAll(this);
}

void InMemoryDiscoveryBackend::setDaemonRunning(bool running)
{
    if (running == m_daemonRunning) {
        return;
    }
    // Going down withdraws the service and ends browsing. Coming back up restores neither;
    // publish() and browse() have to be called again.
    if (!running) {
        unpublish();
        stopBrowsing();
    }
    m_daemonRunning = running;
    QTimer::singleShot(0, [alive = m_alive, this] {
        if (*alive && m_listener) {
            m_listener();
        }
    });
}

void InMemoryDiscoveryBackend::publish(const QString& instanceName, const QString& type, int port,
                                       const QList<std::pair<QString, QString>>& txt)
{
    // Replaces an earlier service, so its browsers see a loss before the new find. This happens
    // even if the daemon is down and nothing new is published.
    unpublish();
    if (!m_daemonRunning) {
        return;
    }
    InMemoryDiscoveryBus::Service service;
    service.host = m_host;
    service.type = type;
    service.resolved.instanceName = instanceName;
    service.resolved.hostName = m_host + QStringLiteral(".local.");
    service.resolved.addresses = {m_host};
    service.resolved.port = port;
    for (const auto& [key, value] : txt) {
        service.resolved.txt.insert(key, value);
    }
    m_bus.m_services.insert(this, service);
    m_bus.announce(service, false);
}

void InMemoryDiscoveryBackend::unpublish()
{
    const auto it = m_bus.m_services.find(this);
    if (it == m_bus.m_services.end()) {
        return;
    }
    // Copied because erasing ends the life of the stored entry, while the loss still has to be
    // announced.
    const InMemoryDiscoveryBus::Service service = it.value();
    m_bus.m_services.erase(it);
    m_bus.announce(service, true);
}

void InMemoryDiscoveryBackend::browse(const QString& type, BrowseCallbacks callbacks)
{
    if (!m_daemonRunning) {
        return;
    }
    m_browseType = type;
    m_callbacks = std::move(callbacks);
    // Raised before the replay so that its deliveries carry the new number, while those still
    // queued from an earlier browse become stale.
    ++m_browseGeneration;
    m_bus.replay(this);
}

void InMemoryDiscoveryBackend::stopBrowsing()
{
    m_browseType.reset();
    m_callbacks = {};
    ++m_browseGeneration;
}

void InMemoryDiscoveryBackend::deliver(const ResolvedService& service, bool lost)
{
    QTimer::singleShot(0, [alive = m_alive, this, generation = m_browseGeneration, service, lost] {
        // The alive flag comes first: the generation is a member and may be read only while the
        // backend exists. The number drops events queued before browsing stopped or restarted.
        if (!*alive || generation != m_browseGeneration) {
            return;
        }
        if (lost && m_callbacks.lost) {
            m_callbacks.lost(service.instanceName, service.txt);
        } else if (!lost && m_callbacks.resolved) {
            m_callbacks.resolved(service);
        }
    });
}

} // namespace quorvan::sync
