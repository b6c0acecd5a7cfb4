#pragma once

#include "services/local_sync/local_sync_context.h"
#include "services/local_sync/peer_book.h"
#include "services/local_sync/sync_pipeline.h"
#include "services/local_sync/sync_timers.h"

#include <QSet>

#include <memory>
#include <vector>

namespace quorvan::sync {

// Which paired devices are online and which unpaired devices of the account stand ready: it
// probes what discovery reports, hears hellos and goodbyes, checks the paired devices' health,
// says hello after a start, and advertises this device with its sealed label. What it learns
// goes into the peer book.
class PeerPresence : public LocalSyncPart {
  public:
    // What presence asks of the other parts.
    struct Hooks {
        // A sync is wanted (a paired device came online).
        std::function<void(SyncEvent)> enqueue;
        // These devices are discovered now: owed unpair notices may go to them.
        std::function<QCoro::Task<void>(QSet<QString>)> flushPendingDisconnects;
    };

    PeerPresence(const LocalSyncContext& context, Hooks hooks);

    // ---- probes
    QCoro::Task<bool> probeReady(SyncEndpoint at, QString expectedId);
    // The server at `at` says it is `expectedId`, ready or not.
    QCoro::Task<bool> healthMatches(SyncEndpoint at, QString expectedId);
    // The first of `candidates`, then of the server port range on their hosts, whose server says
    // it is `deviceId`; a find in the range is remembered as the device's address, a candidate
    // only when told.
    QCoro::Task<std::optional<SyncEndpoint>> findServerOf(QString deviceId, QList<SyncEndpoint> candidates,
                                                          bool rememberCandidate);
    QList<int> scanPorts() const;
    bool isOwnServer(const SyncEndpoint& at) const;
    DiscoveredDevice presenceEntry(const QString& id, const QString& name, const SyncEndpoint& at) const;

    // ---- what discovery, the server and the timers report
    void onOwnDevices(QList<DiscoveredDevice> devices);
    void onSharingDevices(QList<DiscoveredDevice> devices);
    void onHello(SyncHello hello);
    void onGoodbye(QString deviceId);
    QCoro::Task<bool> isOwnDevice(DiscoveredDevice device);

    // ---- checks
    QCoro::Task<void> healthCheckPairedDevices();
    // Probes every paired device where it was last seen; waits for all.
    QCoro::Task<void> recheckPairedPresence();
    void reprobeAsUnpaired(const QString& deviceId);
    // Hellos and probes to devices just adopted or paired, repeated for a while.
    void convergePeerPresence(QStringList deviceIds);
    // Reads the active paired devices into the peer book (dropping a stale entry of this one).
    QCoro::Task<void> refreshPairedDevices();

    // ---- the server starts and stops
    // The label key of the open vault (kept when none is given); the labels opened before are
    // forgotten.
    void openLabels(const SecretKeyPtr& dataKey);
    void forgetLabels();
    // The given port, or the one advertised last.
    QCoro::Task<void> advertise(std::optional<int> port);
    void startChecks();
    void stopChecks();
    // Hellos and health checks right after the start, a few times.
    void startPostLoginConvergenceBurst(QString ownName, int ownPort);
    void stopBursts();

    // ---- messages to peers
    QCoro::Task<void> sendGoodbyeToAll();
    QCoro::Task<void> postSignedControl(db::AllowedDevice device, SyncEndpoint at, QString path, Json payload,
                                        int timeoutMs);

    // Unpaired devices of the own account that answered ready, named from their sealed label.
    QList<DiscoveredDevice> unpairedNearbyDevices() const;
    bool labelsOpen() const { return m_labelCipher.has_value(); }

  private:
    QCoro::Task<std::optional<Json>> health(SyncEndpoint at, QString expectedId);
    QCoro::Task<void> probeAndAdmit(QList<DiscoveredDevice> devices);
    QCoro::Task<void> probeGoodbyeDevices(QList<DiscoveredDevice> devices);
    QCoro::Task<bool> probePortRange(SyncEndpoint failed, db::AllowedDevice device);
    QCoro::Task<void> announceOnline(QString ownName, int ownPort);
    QCoro::Task<bool> sendHello(SyncEndpoint at, db::AllowedDevice device, QString ownName, int ownPort);
    QCoro::Task<void> convergencePass(std::shared_ptr<QSet<QString>> ids);
    void startDiscoveryRefreshTimer();
    void noteUnansweredProbe(const QString& deviceId);
    void reprobeDueDevices();
    std::optional<DiscoveryLabel> openOwnLabel(const DiscoveredDevice& device);

    Hooks m_hooks;
    QSet<QString> m_probing;
    // Nearby devices whose admission probe went unanswered (busy, locked, slow to start): probed
    // again after a growing pause, or Add device would miss them until discovery changes. Id to
    // (when it is due, probes so far).
    QHash<QString, std::pair<qint64, int>> m_reprobeDue;
    std::unique_ptr<SyncTimerHandle> m_reprobeTimer;
    std::optional<DiscoveryLabelCipher> m_labelCipher;
    QHash<QString, std::pair<DiscoveryLabel, QString>> m_openedLabels;
    std::optional<int> m_advertisedPort;
    std::unique_ptr<SyncTimerHandle> m_healthCheckTimer;
    std::unique_ptr<SyncTimerHandle> m_discoveryRefreshTimer;
    std::vector<std::unique_ptr<SyncTimerHandle>> m_loginBurstTimers;
    std::vector<std::unique_ptr<SyncTimerHandle>> m_convergenceTimers;

    TaskScope m_tasks{QStringLiteral("PeerPresence")};
};

} // namespace quorvan::sync
