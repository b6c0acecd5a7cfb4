#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

namespace quorvan::sync {

// One service resolved by DNS-SD.
struct ResolvedService {
    QString instanceName;
    QString hostName;
    QStringList addresses;
    int port = 0;
    QMap<QString, QString> txt;
};

// What discovery needs of a DNS-SD implementation: publish one service, browse one type with
// resolved and lost events. The application uses avahi (AvahiDiscoveryBackend); tests put
// several managers on one in-memory bus.
class SyncDiscoveryBackend {
  public:
    struct BrowseCallbacks {
        std::function<void(ResolvedService)> resolved;
        // The instance name and the TXT attributes last seen for it (may be empty).
        std::function<void(QString, QMap<QString, QString>)> lost;
    };

    virtual ~SyncDiscoveryBackend() = default;

    // False when no DNS-SD daemon answers here: discovery is off.
    virtual bool isAvailable() const = 0;
    // Called from the event loop whenever isAvailable() changes (a daemon started or stopped after
    // the backend was made). What was published or browsed is gone once it turns false. One
    // listener: the discovery service over this backend.
    virtual void setAvailabilityListener(std::function<void()> listener) = 0;
    // Replaces the published service. Throws DiscoveryError when it cannot be published.
    virtual void publish(const QString& instanceName, const QString& type, int port,
                         const QList<std::pair<QString, QString>>& txt) = 0;
    virtual void unpublish() = 0;
    virtual void browse(const QString& type, BrowseCallbacks callbacks) = 0;
    virtual void stopBrowsing() = 0;
};

// A backend that finds nothing and publishes nowhere.
class NoDiscoveryBackend : public SyncDiscoveryBackend {
  public:
    bool isAvailable() const override { return false; }
    void setAvailabilityListener(std::function<void()>) override {}
    void publish(const QString&, const QString&, int, const QList<std::pair<QString, QString>>&) override {}
    void unpublish() override {}
    void browse(const QString&, BrowseCallbacks) override {}
    void stopBrowsing() override {}
};

} // namespace quorvan::sync
