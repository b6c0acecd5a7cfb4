/*
 * Gives the local sync screens a single object to bind to, placed between them and the backend.
 * Status getters and operations are inline calls that pass straight through, while the three
 * values about this device are cached, because the backend delivers them through tasks and a
 * screen needs them at once. A backend change is passed on immediately as changed(), and a second
 * signal follows if the cached values had to be replaced.
 */
#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/local_sync_backend.h"

#include <QObject>

namespace quorvan {

// The one view model through which the local sync screens, dialogs and indicators read and drive
// local sync. It keeps this device's id, name and short code ready for display and refreshes
// them when the id changes (a wipe replaces it); everything else reads the backend at the moment
// of the call and hands its operations' results and failures back unchanged.
class LocalSyncViewModel : public QObject {
    Q_OBJECT
  public:
    // The backend is held by reference and must outlive this object, whose destructor still uses
    // it to disconnect.
    explicit LocalSyncViewModel(syncui::LocalSyncBackend& backend, QObject* parent = nullptr);
    ~LocalSyncViewModel() override;

    // Hands out the mutable backend even from a const view model; calls made on it directly bypass
    // nothing but the cached values.
    syncui::LocalSyncBackend& backend() const { return m_backend; }

    // Empty until the first lookup has finished, so a screen has to cope with a missing name, code
    // and id. The returned references point at members that a later refresh overwrites; copy the
    // value to keep it.
    const std::optional<QString>& localDeviceName() const { return m_localDeviceName; }
    const std::optional<QString>& localShortCode() const { return m_localShortCode; }
    const std::optional<QString>& localDeviceId() const { return m_localDeviceId; }

    // Nothing from here down to appVersionOf is cached.
    bool isEnabled() const { return m_backend.isEnabled(); }
    bool isServerRunning() const { return m_backend.isServerRunning(); }
    bool isAnySyncing() const { return m_backend.isAnySyncing(); }
    syncui::SyncStatus syncStatus() const { return m_backend.syncStatus(); }
    std::optional<QString> syncingWithDeviceName() const { return m_backend.syncingWithDeviceName(); }
    int syncItemsApplied() const { return m_backend.syncItemsApplied(); }
    QList<db::AllowedDevice> pairedDevices() const { return m_backend.pairedDevices(); }
    int onlineDeviceCount() const { return m_backend.onlineDeviceCount(); }
    QList<syncui::NearbyDevice> nearbyDevices() const { return m_backend.nearbyDevices(); }
    QList<syncui::NearbyDevice> unpairedNearbyDevices() const { return m_backend.unpairedNearbyDevices(); }
    bool networkLikelyBlocked() const { return m_backend.networkLikelyBlocked(); }
    std::optional<int> serverPort() const { return m_backend.serverPort(); }
    bool isDiscoveryAvailable() const { return m_backend.isDiscoveryAvailable(); }
    // The hash is returned by value and may be built anew for each call, so keep it in a local
    // when checking several devices.
    QHash<QString, syncui::SyncFailure> syncFailures() const { return m_backend.syncFailures(); }
    std::optional<syncui::SyncFailure> lastSyncFailure() const { return m_backend.lastSyncFailure(); }
    std::optional<sync::PairRequest> incomingPairRequest() const { return m_backend.incomingPairRequest(); }
    std::optional<QString> activePairingCode() const { return m_backend.activePairingCode(); }
    std::optional<std::chrono::milliseconds> pairingCodeTimeRemaining() const
    {
        return m_backend.pairingCodeTimeRemaining();
    }
    bool pairingRejected() const { return m_backend.pairingRejected(); }
    std::optional<syncui::PairingFailure> pairingRefusal() const { return m_backend.pairingRefusal(); }
    std::optional<syncui::PairedPeer> lastPairedPeer() const { return m_backend.lastPairedPeer(); }

    bool isDeviceOnline(const QString& deviceId) const { return m_backend.isDeviceOnline(deviceId); }
    bool isDeviceSyncing(const QString& deviceId) const { return m_backend.isDeviceSyncing(deviceId); }
    std::optional<syncui::NearbyDevice> getDiscoveredDevice(const QString& deviceId) const
    {
        return m_backend.getDiscoveredDevice(deviceId);
    }
    // Answers from the backend's peerAppVersion; empty when that has no version to give.
    std::optional<QString> appVersionOf(const QString& deviceId) const
    {
        return m_backend.peerAppVersion(deviceId);
    }

    // Hands back the backend's own task, so an exception surfaces where the caller awaits it.
    // switchOnForPairing is the variant for callers that want a yes or no instead.
    QCoro::Task<void> enableLocalSync() { return m_backend.enableLocalSync(); }
    QCoro::Task<void> disableLocalSync() { return m_backend.disableLocalSync(); }
    QCoro::Task<bool> ensureRunning() { return m_backend.ensureRunning(); }
    // Local sync on, as pairing needs it: true when it is on, already or now; a failure to switch
    // it on is logged and answers false.
    QCoro::Task<bool> switchOnForPairing();
    void refreshDiscovery() { m_backend.refreshDiscovery(); }
    QCoro::Task<QString> initiatePairing(syncui::NearbyDevice device, bool bridgeMove, QString pairingType)
    {
        return m_backend.initiatePairing(std::move(device), bridgeMove, std::move(pairingType));
    }
    // Returns before the cancelling is done, and there is no task through which a failure could be
    // seen.
    void cancelPairing(std::optional<syncui::NearbyDevice> device)
    {
        m_backend.cancelPairing(std::move(device));
    }
    QCoro::Task<bool> confirmIncomingPairing(QString code)
    {
        return m_backend.confirmIncomingPairing(std::move(code));
    }
    void rejectIncomingPairing() { m_backend.rejectIncomingPairing(); }
    void noteIncomingPairingShown(bool shown) { m_backend.noteIncomingPairingShown(shown); }
    QCoro::Task<void> syncWithAllDevices() { return m_backend.syncWithAllDevices(); }
    QCoro::Task<sync::SyncResult> syncWithDevice(QString deviceId)
    {
        return m_backend.syncWithDevice(std::move(deviceId));
    }
    QCoro::Task<sync::SyncResult> fullSyncWithDevice(QString deviceId)
    {
        return m_backend.fullSyncWithDevice(std::move(deviceId));
    }
    QCoro::Task<void> setAutoSync(QString deviceId, bool enabled)
    {
        return m_backend.setAutoSync(std::move(deviceId), enabled);
    }
    QCoro::Task<void> removeDevice(QString deviceId, bool fromAllDevices)
    {
        return m_backend.removeDevice(std::move(deviceId), fromAllDevices);
    }

  Q_SIGNALS:
    // Fires for each backend change, and once more when newly fetched device values have been
    // stored.
    void changed();

  private:
    QCoro::Task<void> loadLocalDeviceInfo();
    // Does nothing further when the id is the one already stored, so frequent backend signals cost
    // one id lookup each and no repaint of their own.
    QCoro::Task<void> refreshLocalDeviceInfoIfChanged();
    // Starts the refresh without waiting for it, so listeners hear of the backend's change
    // straight away.
    void onBackendChanged();

    syncui::LocalSyncBackend& m_backend;
    // These three are written together after a complete lookup; keep it that way, since the short
    // code belongs to the id.
    std::optional<QString> m_localDeviceName;
    std::optional<QString> m_localShortCode;
    std::optional<QString> m_localDeviceId;
    // True while refreshLocalDeviceInfoIfChanged is waiting on the backend.
    bool m_refreshing = false;
    // Declared last and so destroyed first, while the members above still exist.
    TaskScope m_tasks{QStringLiteral("LocalSyncViewModel")};
};

} // namespace quorvan
