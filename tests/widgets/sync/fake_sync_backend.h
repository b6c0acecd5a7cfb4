/*
 * Lets tests play discovery, pairing and syncing between devices inside one process. Most getters
 * return public fields that a test sets directly; setting a field emits nothing, so notify() must
 * follow for listeners to look again. Backends joined with connectPeers() write into each other:
 * initiatePairing() stores a code on the caller and a request on the target, and
 * confirmIncomingPairing() on the target compares the typed code and records the pairing on both.
 * Other calls mainly leave counters and lists behind for a test to check.
 */
#pragma once

#include "services/app/device_info_service.h"
#include "viewmodels/local_sync_backend.h"
#include "widgets/sync/sync_people_source.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroTimer>

namespace quorvan::test {

// A local sync backend over an in-memory "network" of such backends: pairing by code, presence
// and removal act on both sides as the real manager does, without sockets or keys.
class FakeSyncBackend : public syncui::LocalSyncBackend {
  public:
    FakeSyncBackend(QString id, QString name) : m_id(std::move(id)), m_name(std::move(name)) {}

    // Puts the two backends on one network: each discovers the other.
    static void connectPeers(FakeSyncBackend& a, FakeSyncBackend& b)
    {
        // Both links are in place before either side notifies, so a listener that reacts at once
        // already sees the whole network. The call appends, so make it once for each pair.
        a.m_peers << &b;
        b.m_peers << &a;
        a.notify();
        b.notify();
    }

    // Host and port are the same for each backend, so only the id tells two of them apart.
    syncui::NearbyDevice asNearby() const
    {
        syncui::NearbyDevice d;
        d.deviceId = m_id;
        d.deviceName = m_name;
        d.host = QStringLiteral("127.0.0.1");
        d.port = 41200;
        return d;
    }

    bool isEnabled() const override { return enabled; }
    // Also decides whether peers can see this backend: switching off either flag takes it out of
    // their nearbyDevices().
    bool isServerRunning() const override { return enabled && running; }
    bool isDiscoveryAvailable() const override { return discoveryAvailable; }
    bool isAnySyncing() const override { return syncing; }
    syncui::SyncStatus syncStatus() const override { return status; }
    std::optional<QString> syncingWithDeviceName() const override { return syncingWith; }
    int syncItemsApplied() const override { return 0; }
    QList<db::AllowedDevice> pairedDevices() const override { return paired; }
    int onlineDeviceCount() const override
    {
        int n = 0;
        for (const auto& d : paired) {
            n += isDeviceOnline(d.deviceId) ? 1 : 0;
        }
        return n;
    }
    QList<syncui::NearbyDevice> nearbyDevices() const override
    {
        // Devices added by the test come first, then the peers whose server is running. The
        // backend's own enabled flag plays no part, so it goes on seeing others while switched
        // off.
        QList<syncui::NearbyDevice> out = extraNearby;
        for (FakeSyncBackend* p : m_peers) {
            // The pointer turns null when a peer has been destroyed, so peers may go in any order.
            if (p && p->isServerRunning()) {
                out << p->asNearby();
            }
        }
        return out;
    }
    QList<syncui::NearbyDevice> unpairedNearbyDevices() const override
    {
        QList<syncui::NearbyDevice> out;
        for (const auto& d : nearbyDevices()) {
            if (!isPaired(d.deviceId)) {
                out << d;
            }
        }
        return out;
    }
    bool networkLikelyBlocked() const override { return blocked; }
    std::optional<int> serverPort() const override
    {
        return isServerRunning() ? std::optional<int>(asNearby().port) : std::nullopt;
    }
    QHash<QString, syncui::SyncFailure> syncFailures() const override { return failures; }
    std::optional<syncui::SyncFailure> lastSyncFailure() const override { return lastFailure; }
    std::optional<sync::PairRequest> incomingPairRequest() const override { return request; }
    std::optional<QString> activePairingCode() const override { return code; }
    std::optional<std::chrono::milliseconds> pairingCodeTimeRemaining() const override
    {
        // The remaining time does not count down: it is a fixed 300,000 ms, or five minutes, until
        // codeExpired is set. That flag affects this getter alone; the code itself stays readable
        // and is still accepted.
        if (!code || codeExpired) {
            return std::nullopt;
        }
        return std::chrono::milliseconds(300'000);
    }
    bool pairingRejected() const override { return rejected; }
    std::optional<syncui::PairingFailure> pairingRefusal() const override { return refusal; }
    std::optional<syncui::PairedPeer> lastPairedPeer() const override { return lastPeer; }

    bool isDeviceOnline(const QString& deviceId) const override
    {
        // Online means discovered, so a paired device counts as online while its server runs or
        // while a test lists it in extraNearby.
        return getDiscoveredDevice(deviceId).has_value();
    }
    bool isDeviceSyncing(const QString& deviceId) const override { return syncingIds.contains(deviceId); }
    std::optional<syncui::NearbyDevice> getDiscoveredDevice(const QString& deviceId) const override
    {
        for (const auto& d : nearbyDevices()) {
            if (d.deviceId == deviceId) {
                return d;
            }
        }
        return std::nullopt;
    }
    std::optional<QString> peerAppVersion(const QString&) const override { return QStringLiteral("1.0.0"); }

    QCoro::Task<QString> getLocalDeviceId() override
    {
        // Counted before the wait, so the read shows up even if the answer never gets collected.
        ++idReads;
        const QString id = m_id; // nothing of this fake is touched after the wait
        QTimer later;            // answers on a later turn of the event loop, as a store read does
        later.start(0);
        co_await later;
        co_return id;
    }
    QCoro::Task<QString> getLocalDeviceName() override
    {
        // Completes without suspending, unlike the id above, which needs another turn of the event
        // loop.
        ++nameReads;
        co_return QString(m_name);
    }
    QCoro::Task<void> enableLocalSync() override
    {
        enabled = true;
        // Peers are notified too, because what they discover depends on this flag.
        notifyAll();
        co_return;
    }
    QCoro::Task<void> disableLocalSync() override
    {
        enabled = false;
        // Only this side forgets its pairings; the peers keep their records and merely see the
        // device go offline.
        paired.clear();
        notifyAll();
        co_return;
    }
    QCoro::Task<bool> ensureRunning() override { co_return isServerRunning(); }
    void refreshDiscovery() override { ++discoveryRefreshes; }
    QCoro::Task<QString> initiatePairing(syncui::NearbyDevice device, bool, QString pairingType) override
    {
        // Searches the connected peers only. A device that exists just in extraNearby can be seen
        // but not paired with, which gives a test the unreachable failure.
        FakeSyncBackend* target = peer(device.deviceId);
        if (!target) {
            throw syncui::PairingFailure(syncui::PairingFailureReason::unreachable, pairingType == "sharing");
        }
        // The code is predictable: 123456 plus the length of the id, padded to six digits. An id
        // of five characters gives 123461, and ids of equal length give equal codes.
        code = QStringLiteral("%1").arg(123456 + int(m_id.size()), 6, 10, QLatin1Char('0'));
        // A new attempt clears what the previous one left, or a dialog would show an old
        // rejection.
        rejected = false;
        refusal.reset();
        sync::PairRequest r;
        r.deviceId = m_id;
        r.deviceName = m_name;
        r.pairingType = pairingType;
        target->request = r;
        target->notify();
        notify();
        co_return QString(*code);
    }
    void cancelPairing(std::optional<syncui::NearbyDevice> device) override
    {
        code.reset();
        // Without a device only the own code is dropped; the request on the other side can be
        // withdrawn only when the target is known.
        if (device) {
            if (FakeSyncBackend* target = peer(device->deviceId)) {
                target->request.reset();
                target->notify();
            }
        }
        notify();
    }
    QCoro::Task<bool> confirmIncomingPairing(QString typed) override
    {
        // Runs on the side that received the request. False means there is nothing to confirm or
        // the initiator is gone, while a wrong code throws.
        if (!request) {
            co_return false;
        }
        FakeSyncBackend* initiator = peer(request->deviceId);
        if (!initiator) {
            co_return false;
        }
        // A code withdrawn by the initiator counts as a wrong one. Request and code are left as
        // they are when this throws, so the user can type again.
        if (!initiator->code || typed != *initiator->code) {
            throw syncui::PairingFailure(syncui::PairingFailureReason::invalidCode, request->isSharing());
        }
        // Both sides are fully updated before either notifies, so no listener sees a pairing known
        // to one side only. Clearing the request makes a second confirmation return false.
        addPaired(*initiator);
        initiator->addPaired(*this);
        initiator->code.reset();
        initiator->lastPeer = syncui::PairedPeer{m_id, m_name, std::nullopt, std::nullopt};
        lastPeer = syncui::PairedPeer{initiator->m_id, initiator->m_name, std::nullopt, std::nullopt};
        request.reset();
        initiator->notify();
        notify();
        co_return true;
    }
    // Goes up for a dialog shown and down for one hidden, so it is back at 0 when the calls
    // balance.
    void noteIncomingPairingShown(bool shown) override { incomingDialogsShown += shown ? 1 : -1; }
    void rejectIncomingPairing() override
    {
        if (request) {
            if (FakeSyncBackend* initiator = peer(request->deviceId)) {
                // Stays set on the initiator until its next initiatePairing().
                initiator->rejected = true;
                initiator->notify();
            }
        }
        request.reset();
        notify();
    }
    QCoro::Task<void> syncWithAllDevices() override
    {
        ++syncAllRuns;
        co_return;
    }
    QCoro::Task<sync::SyncResult> syncWithDevice(QString deviceId) override
    {
        synced << deviceId;
        // Returns a copy of nextResult, so a test can prepare a failure and have it repeated for
        // later syncs as well.
        co_return sync::SyncResult(nextResult);
    }
    QCoro::Task<sync::SyncResult> fullSyncWithDevice(QString deviceId) override
    {
        fullSynced << deviceId;
        co_return sync::SyncResult(nextResult);
    }
    QCoro::Task<void> setAutoSync(QString deviceId, bool on) override
    {
        for (auto& d : paired) {
            if (d.deviceId == deviceId) {
                d.autoSync = on;
            }
        }
        notify();
        co_return;
    }
    QCoro::Task<void> removeDevice(QString deviceId, bool everywhere) override
    {
        // The everywhere flag is only recorded. The entry is taken out of this backend's own list,
        // and the peer's list does not change.
        removals << qMakePair(deviceId, everywhere);
        for (int i = 0; i < paired.size(); ++i) {
            if (paired[i].deviceId == deviceId) {
                paired.removeAt(i);
                break;
            }
        }
        notify();
        co_return;
    }

    void notify() { Q_EMIT changed(); }
    // Peers find this backend by its current id, so it is discovered under the new one from now
    // on, while pairings already recorded keep the old id and appear offline.
    void setId(QString id)
    {
        m_id = std::move(id);
        notify();
    }

    bool enabled = true;
    bool running = true;
    bool discoveryAvailable = true;
    bool blocked = false;
    bool syncing = false;
    bool codeExpired = false;
    bool rejected = false;
    syncui::SyncStatus status = syncui::SyncStatus::idle;
    std::optional<QString> syncingWith;
    QList<db::AllowedDevice> paired;
    QList<syncui::NearbyDevice> extraNearby;
    QHash<QString, syncui::SyncFailure> failures;
    std::optional<syncui::SyncFailure> lastFailure;
    std::optional<sync::PairRequest> request;
    std::optional<QString> code;
    std::optional<syncui::PairingFailure> refusal;
    std::optional<syncui::PairedPeer> lastPeer;
    QSet<QString> syncingIds;
    // Successful by default, so a test that does not care about results needs no setup.
    sync::SyncResult nextResult = [] {
        sync::SyncResult r;
        r.success = true;
        return r;
    }();
    // Device ids in the order of the calls, with repeated ones kept, so a test can check both
    // order and number.
    QStringList synced, fullSynced;
    QList<QPair<QString, bool>> removals;
    int syncAllRuns = 0;
    int discoveryRefreshes = 0;
    int idReads = 0;
    int nameReads = 0;
    int incomingDialogsShown = 0;

  private:
    bool isPaired(const QString& id) const
    {
        for (const auto& d : paired) {
            if (d.deviceId == id) {
                return true;
            }
        }
        return false;
    }
    FakeSyncBackend* peer(const QString& id) const
    {
        for (FakeSyncBackend* p : m_peers) {
            if (p && p->m_id == id) {
                return p;
            }
        }
        return nullptr;
    }
    // Copies id and name at the time of pairing; a later setId() on the other side does not reach
    // this record. Automatic sync starts switched on.
    void addPaired(const FakeSyncBackend& other)
    {
        db::AllowedDevice d;
        d.deviceId = other.m_id;
        d.deviceName = other.m_name;
        d.pairedAt = QDateTime::currentMSecsSinceEpoch();
        d.autoSync = true;
        paired << d;
    }
    void notifyAll()
    {
        notify();
        for (FakeSyncBackend* p : m_peers) {
            if (p) {
                p->notify();
            }
        }
    }

    QString m_id;
    QString m_name;
    // Weak pointers that own nothing: the test keeps the backends alive, and a destroyed one is
    // skipped by the loops above.
    QList<QPointer<FakeSyncBackend>> m_peers;
};

} // namespace quorvan::test
