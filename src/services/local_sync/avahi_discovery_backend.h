#pragma once

#include "services/local_sync/sync_discovery_backend.h"

#include <memory>

struct AvahiPoll;

namespace quorvan::sync {

// avahi's poll API on the Qt event loop: watches are QSocketNotifiers, timeouts QTimers, so the
// avahi client runs on the main thread without a thread of its own.
class QtAvahiPoll {
  public:
    QtAvahiPoll();
    ~QtAvahiPoll();
    const AvahiPoll* poll() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// DNS-SD through the avahi daemon. Without a running daemon the backend reports itself
// unavailable and does nothing; it comes up when the daemon does (and again after the daemon
// restarts). Without a system bus it stays off.
class AvahiDiscoveryBackend : public SyncDiscoveryBackend {
  public:
    AvahiDiscoveryBackend();
    ~AvahiDiscoveryBackend() override;

    bool isAvailable() const override;
    void setAvailabilityListener(std::function<void()> listener) override;
    void publish(const QString& instanceName, const QString& type, int port,
                 const QList<std::pair<QString, QString>>& txt) override;
    void unpublish() override;
    void browse(const QString& type, BrowseCallbacks callbacks) override;
    void stopBrowsing() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace quorvan::sync
