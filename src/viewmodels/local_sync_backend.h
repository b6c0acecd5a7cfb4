/*
 * Defines the interface between the local sync screens and the sync manager, and the
 * implementation that forwards to a real manager. State is read through plain getters, longer
 * operations come back as tasks to await, and changed() tells listeners to read the getters again.
 * The forwarding class keeps no copy of the manager's state, so what a screen sees is the
 * manager's answer at the moment of the call. Two pairing operations return nothing and run in the
 * backend's own task scope instead.
 */
#pragma once

#include "database/db/tables.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/sync_result.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

namespace quorvan::syncui {

// The manager's own records, under the names these screens use.
using sync::PairedPeer;
using sync::PairingFailureReason;
using sync::SyncFailure;
using sync::SyncFailureReason;
using sync::SyncStatus;
using NearbyDevice = sync::DiscoveredDevice;
using PairingFailure = sync::PairingException;

// What the local sync screens read and drive of the sync manager. The application's
// implementation forwards to the manager; tests put a scripted one in its place.
class LocalSyncBackend : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    // The getters return directly instead of through a task, so a screen can call them from
    // ordinary code without awaiting. None of them reports a change by itself; that is the job of
    // changed().
    virtual bool isEnabled() const = 0;
    virtual bool isServerRunning() const = 0;
    virtual bool isAnySyncing() const = 0;
    virtual SyncStatus syncStatus() const = 0;
    // The optional results on this interface let an implementation say "nothing at present"
    // without a reserved value such as an empty name or port 0.
    virtual std::optional<QString> syncingWithDeviceName() const = 0;
    virtual int syncItemsApplied() const = 0;
    virtual QList<db::AllowedDevice> pairedDevices() const = 0;
    virtual int onlineDeviceCount() const = 0;
    virtual QList<NearbyDevice> nearbyDevices() const = 0;
    virtual QList<NearbyDevice> unpairedNearbyDevices() const = 0;
    virtual bool networkLikelyBlocked() const = 0;
    // The TCP port the sync server listens on; none while it is stopped.
    virtual std::optional<int> serverPort() const = 0;
    // False when no DNS-SD service runs here: nothing new can be found nearby.
    virtual bool isDiscoveryAvailable() const = 0;
    // Keyed by device id, so it holds at most one failure per device.
    virtual QHash<QString, SyncFailure> syncFailures() const = 0;
    virtual std::optional<SyncFailure> lastSyncFailure() const = 0;
    virtual std::optional<sync::PairRequest> incomingPairRequest() const = 0;
    virtual std::optional<QString> activePairingCode() const = 0;
    virtual std::optional<std::chrono::milliseconds> pairingCodeTimeRemaining() const = 0;
    virtual bool pairingRejected() const = 0;
    // A refusal as state to read, of the same type that initiatePairing and confirmIncomingPairing
    // throw.
    virtual std::optional<PairingFailure> pairingRefusal() const = 0;
    virtual std::optional<PairedPeer> lastPairedPeer() const = 0;

    // The id may be a reference here because the call finishes before it returns; the tasks below
    // take their arguments by value, as a suspended coroutine can outlast the caller's variables.
    virtual bool isDeviceOnline(const QString& deviceId) const = 0;
    virtual bool isDeviceSyncing(const QString& deviceId) const = 0;
    virtual std::optional<NearbyDevice> getDiscoveredDevice(const QString& deviceId) const = 0;
    virtual std::optional<QString> peerAppVersion(const QString& deviceId) const = 0;

    // From here on come operations. A failure inside a task reaches the caller when it awaits the
    // task, so a task that is dropped also drops its error.
    virtual QCoro::Task<QString> getLocalDeviceId() = 0;
    virtual QCoro::Task<QString> getLocalDeviceName() = 0;
    virtual QCoro::Task<void> enableLocalSync() = 0;
    virtual QCoro::Task<void> disableLocalSync() = 0;
    virtual QCoro::Task<bool> ensureRunning() = 0;
    virtual void refreshDiscovery() = 0;
    // The six-digit code to show; throws PairingFailure.
    virtual QCoro::Task<QString> initiatePairing(NearbyDevice device, bool bridgeMove,
                                                 QString pairingType) = 0;
    // Returns no task, so the caller learns neither when the cancelling ends nor whether it
    // failed.
    virtual void cancelPairing(std::optional<NearbyDevice> device) = 0;
    // True when paired; throws PairingFailure.
    virtual QCoro::Task<bool> confirmIncomingPairing(QString code) = 0;
    // As with cancelPairing, the caller gets no result to wait for.
    virtual void rejectIncomingPairing() = 0;
    // An incoming pairing dialog opened or closed.
    virtual void noteIncomingPairingShown(bool shown) = 0;
    virtual QCoro::Task<void> syncWithAllDevices() = 0;
    virtual QCoro::Task<sync::SyncResult> syncWithDevice(QString deviceId) = 0;
    virtual QCoro::Task<sync::SyncResult> fullSyncWithDevice(QString deviceId) = 0;
    virtual QCoro::Task<void> setAutoSync(QString deviceId, bool enabled) = 0;
    // Both arguments are passed by value, so the caller's id may go away while the removal is
    // still running.
    virtual QCoro::Task<void> removeDevice(QString deviceId, bool fromAllDevices) = 0;

  Q_SIGNALS:
    // Says only that something is different, not what; a listener reads whichever getters it
    // shows.
    void changed();
};

} // namespace quorvan::syncui

namespace quorvan::syncui {

// The application's backend: forwards to the sync manager.
class ManagerLocalSyncBackend : public LocalSyncBackend {
    Q_OBJECT
  public:
    // Keeps a reference to the manager, which must therefore outlive this object, and relays the
    // manager's changed() as its own.
    explicit ManagerLocalSyncBackend(sync::LocalSyncManager& manager, QObject* parent = nullptr);

    // The short getters ask the manager on each call. Two calls in a row may thus differ if the
    // manager moved on in between; code that needs one consistent value should read it once and
    // keep it.
    bool isEnabled() const override { return m_manager.isEnabled(); }
    bool isServerRunning() const override { return m_manager.isServerRunning(); }
    bool isAnySyncing() const override { return m_manager.isAnySyncing(); }
    SyncStatus syncStatus() const override { return m_manager.syncStatus(); }
    std::optional<QString> syncingWithDeviceName() const override
    {
        return m_manager.syncingWithDeviceName();
    }
    int syncItemsApplied() const override { return m_manager.syncItemsApplied(); }
    QList<db::AllowedDevice> pairedDevices() const override { return m_manager.pairedDevices(); }
    int onlineDeviceCount() const override { return m_manager.onlineDeviceCount(); }
    QList<NearbyDevice> nearbyDevices() const override { return m_manager.nearbyDevices(); }
    QList<NearbyDevice> unpairedNearbyDevices() const override { return m_manager.unpairedNearbyDevices(); }
    bool networkLikelyBlocked() const override { return m_manager.networkLikelyBlocked(); }
    std::optional<int> serverPort() const override { return m_manager.serverPort(); }
    bool isDiscoveryAvailable() const override { return m_manager.isDiscoveryAvailable(); }
    // The one getter that reshapes its answer: the manager gives a sequence of failures, and this
    // builds a fresh hash from it on every call. Take the result once before looking up several
    // devices.
    QHash<QString, SyncFailure> syncFailures() const override;
    std::optional<SyncFailure> lastSyncFailure() const override { return m_manager.lastSyncFailure(); }
    std::optional<sync::PairRequest> incomingPairRequest() const override
    {
        return m_manager.incomingPairRequest();
    }
    std::optional<QString> activePairingCode() const override { return m_manager.activePairingCode(); }
    std::optional<std::chrono::milliseconds> pairingCodeTimeRemaining() const override
    {
        return m_manager.pairingCodeTimeRemaining();
    }
    bool pairingRejected() const override { return m_manager.pairingRejected(); }
    std::optional<PairingFailure> pairingRefusal() const override { return m_manager.pairingRefusal(); }
    std::optional<PairedPeer> lastPairedPeer() const override { return m_manager.lastPairedPeer(); }

    bool isDeviceOnline(const QString& deviceId) const override { return m_manager.isDeviceOnline(deviceId); }
    bool isDeviceSyncing(const QString& deviceId) const override
    {
        return m_manager.isDeviceSyncing(deviceId);
    }
    std::optional<NearbyDevice> getDiscoveredDevice(const QString& deviceId) const override
    {
        return m_manager.getDiscoveredDevice(deviceId);
    }
    std::optional<QString> peerAppVersion(const QString& deviceId) const override
    {
        return m_manager.peerAppVersion(deviceId);
    }

    // These are ordinary functions that hand on the manager's task, not coroutines of their own.
    // No extra frame or handler sits in between, so results and exceptions arrive at the awaiting
    // caller as the manager produced them, and m_tasks plays no part.
    QCoro::Task<QString> getLocalDeviceId() override { return m_manager.getLocalDeviceId(); }
    QCoro::Task<QString> getLocalDeviceName() override { return m_manager.getLocalDeviceName(); }
    QCoro::Task<void> enableLocalSync() override { return m_manager.enableLocalSync(); }
    QCoro::Task<void> disableLocalSync() override { return m_manager.disableLocalSync(); }
    QCoro::Task<bool> ensureRunning() override { return m_manager.ensureRunning(); }
    void refreshDiscovery() override { m_manager.refreshDiscovery(); }
    // The by-value arguments are moved on to the manager, so the device record and the type string
    // are not copied a second time. The flag and the type are passed through without being
    // interpreted here.
    QCoro::Task<QString> initiatePairing(NearbyDevice device, bool bridgeMove, QString pairingType) override
    {
        return m_manager.initiatePairing(std::move(device), bridgeMove, std::move(pairingType));
    }
    // Started in m_tasks, since the interface gives the caller no task that it could await.
    void cancelPairing(std::optional<NearbyDevice> device) override;
    QCoro::Task<bool> confirmIncomingPairing(QString code) override
    {
        return m_manager.confirmIncomingPairing(std::move(code));
    }
    // Runs in m_tasks for the same reason as cancelPairing.
    void rejectIncomingPairing() override;
    void noteIncomingPairingShown(bool shown) override { m_manager.noteIncomingPairingShown(shown); }
    QCoro::Task<void> syncWithAllDevices() override { return m_manager.syncWithAllDevices(); }
    QCoro::Task<sync::SyncResult> syncWithDevice(QString deviceId) override
    {
        return m_manager.syncWithDevice(std::move(deviceId));
    }
    QCoro::Task<sync::SyncResult> fullSyncWithDevice(QString deviceId) override
    {
        return m_manager.fullSyncWithDevice(std::move(deviceId));
    }
    QCoro::Task<void> setAutoSync(QString deviceId, bool enabled) override
    {
        return m_manager.setAutoSync(std::move(deviceId), enabled);
    }
    QCoro::Task<void> removeDevice(QString deviceId, bool fromAllDevices) override
    {
        return m_manager.removeDevice(std::move(deviceId), fromAllDevices);
    }

  private:
    // Not owned, and used by every forwarder without a check, which a reference allows as it
    // cannot be null.
    sync::LocalSyncManager& m_manager;
    // Holds the tasks of cancelPairing and rejectIncomingPairing, each started with a short
    // description of the work.
    TaskScope m_tasks{QStringLiteral("ManagerLocalSyncBackend")};
};

} // namespace quorvan::syncui
