#pragma once

#include "database/db/tables.h"
#include "services/local_sync/discovered_device.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/sync/sync_transport.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <functional>
#include <optional>

namespace quorvan::sync {

// What local sync knows of the other devices: the paired ones, who is online or nearby, the
// unpaired devices of the account that answered ready, who said goodbye, where each was last
// reached, the last failed sync with each, and whether the network seems to keep them apart.
// Plain bookkeeping on the main thread: it asks nobody, and says when something it shows changed.
class PeerBook {
  public:
    static constexpr int kQuietChecksBeforeBlocked = 2;

    // `changed` when anything shown changed; `cameOnline` when a device not online before answers.
    PeerBook(std::function<void()> changed, std::function<void(const QString&)> cameOnline = {})
        : m_changed(std::move(changed)), m_cameOnline(std::move(cameOnline))
    {
    }

    // ---- paired, online and nearby devices
    const QList<db::AllowedDevice>& paired() const { return m_paired; }
    void setPaired(QList<db::AllowedDevice> devices) { m_paired = std::move(devices); }
    const QList<DiscoveredDevice>& online() const { return m_online; }
    const QList<DiscoveredDevice>& nearby() const { return m_nearby; }
    void setNearby(QList<DiscoveredDevice> devices) { m_nearby = std::move(devices); }
    std::optional<db::AllowedDevice> pairedDevice(const QString& id) const;
    std::optional<DiscoveredDevice> onlineEntry(const QString& id) const;
    std::optional<DiscoveredDevice> nearbyEntry(const QString& id) const;
    // A device answered: it is online (no longer waiting unpaired, its failure forgotten), and
    // the network lets this one through.
    void markOnline(DiscoveredDevice device);
    void markOffline(const QString& deviceId);
    // Gone from the online list without a notice (it is to be probed again as unpaired).
    void dropOnline(const QString& deviceId);
    // Gone from the online list when no longer discovered after a goodbye.
    void dropSilentGoodbyes(const QSet<QString>& discovered);

    // ---- unpaired devices of the own account that answered ready
    bool isReadyUnpaired(const QString& deviceId) const { return m_readyUnpaired.contains(deviceId); }
    void noteReadyUnpaired(const QString& deviceId);
    // Keeps only the ready devices still discovered.
    void keepReadyUnpaired(const QSet<QString>& discovered);

    // ---- goodbyes
    bool saidGoodbye(const QString& deviceId) const { return m_goodbyes.contains(deviceId); }
    void noteGoodbye(const QString& deviceId) { m_goodbyes.insert(deviceId); }
    void noteBack(const QString& deviceId) { m_goodbyes.remove(deviceId); }
    void forgetGoodbyes() { m_goodbyes.clear(); }

    // ---- where each device was reached
    std::optional<SyncEndpoint> lastKnownAddress(const QString& deviceId) const;
    bool hasLastKnownAddress(const QString& deviceId) const { return m_lastKnown.contains(deviceId); }
    void rememberAddress(const QString& deviceId, const SyncEndpoint& at)
    {
        m_lastKnown.insert(deviceId, at);
    }
    void forgetAddress(const QString& deviceId) { m_lastKnown.remove(deviceId); }
    QStringList devicesWithKnownAddress() const { return m_lastKnown.keys(); }
    // Online first, then the address it last answered at.
    std::optional<SyncEndpoint> reachableAt(const QString& deviceId) const;
    // Online first, then as discovered, then the address it last answered at.
    std::optional<SyncEndpoint> bestAddress(const QString& deviceId) const;
    // As discovered, then the address it last answered at.
    std::optional<SyncEndpoint> advertisedAt(const QString& deviceId) const;

    // ---- other people's devices
    // Records the sharing devices discovered now; gives the ids not seen in the last report.
    QSet<QString> noteSharingDevices(const QList<DiscoveredDevice>& devices);
    std::optional<SyncEndpoint> sharingAddress(const QString& deviceId) const;
    bool anySharingDeviceVisible() const { return !m_visibleSharing.isEmpty(); }

    // ---- protocol versions
    void noteProtocols(const QList<DiscoveredDevice>& devices);
    // A peer whose protocol predates hole repair and blob transfers.
    bool isLegacyPeer(const QString& deviceId) const;

    // ---- failed syncs, by device id in the order first recorded
    const QList<SyncFailure>& failures() const { return m_failures; }
    void recordFailure(SyncFailure failure);
    void dropFailure(const QString& deviceId);

    // ---- network blocking
    bool networkLikelyBlocked() const { return m_networkLikelyBlocked; }
    // A health check ended; `seenButSilent` when a paired device the network lists gave no answer.
    void noteHealthCheck(bool seenButSilent);
    // Any sign of traffic clears the suspicion.
    void noteTraffic();

    // ---- clearing
    // The online list and the ready unpaired devices (the server starts or stops).
    void forgetOnline();
    // Every device record but the addresses (local sync off, or wiped).
    void forgetDevices();
    // Every address and sharing device seen.
    void forgetAddresses();

  private:
    void changed() { m_changed(); }

    std::function<void()> m_changed;
    std::function<void(const QString&)> m_cameOnline;
    QList<db::AllowedDevice> m_paired;
    QList<DiscoveredDevice> m_online;
    QList<DiscoveredDevice> m_nearby;
    QSet<QString> m_readyUnpaired;
    QSet<QString> m_goodbyes;
    QHash<QString, SyncEndpoint> m_lastKnown;
    QHash<QString, SyncEndpoint> m_sharingAddresses;
    QSet<QString> m_visibleSharing;
    QHash<QString, int> m_protocols;
    QList<SyncFailure> m_failures;
    // Health checks in a row that found every paired device silent and nothing discovered.
    int m_quietHealthChecks = 0;
    bool m_networkLikelyBlocked = false;
};

} // namespace quorvan::sync
