#pragma once

// The private state and steps of LocalSyncManager, shared by its implementation files.

#include "foundation/runtime/work_count.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/local_sync/local_sync_network.h"
#include "services/local_sync/sync_discovery_service.h"
#include "services/local_sync/sync_pipeline.h"
#include "services/local_sync/sync_timers.h"
#include "services/sharing/sharing_context.h"
#include "services/sync/device_attestation.h"
#include "services/sync/device_registries.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_engine.h"
#include "services/sync/sync_key_rotation.h"
#include "services/sync/sync_pairing_service.h"
#include "store/sync/version_vector_service.h"

#include <QLoggingCategory>
#include <QSet>

#include <coroutine>
#include <deque>
#include <memory>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcLocalSync)

namespace quorvan::sync {

// Serialises enabling and disabling: each waits for the one before it, whatever became of it.
// The chain dies with its manager while holders and waiters may still be suspended: a holder's
// release then touches nothing, and each waiter is resumed once more so it can see its manager
// gone and end instead of staying suspended for good.
class AsyncChain {
  public:
    // Held from the end of the wait until the work has ended; lets the next waiter in on release.
    class Release {
      public:
        Release(AsyncChain* chain, std::shared_ptr<bool> alive) : m_chain(chain), m_alive(std::move(alive)) {}
        Release(Release&& other) noexcept
            : m_chain(std::exchange(other.m_chain, nullptr)), m_alive(std::move(other.m_alive))
        {
        }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        Release& operator=(Release&&) = delete;
        ~Release()
        {
            if (m_chain && m_alive && *m_alive) {
                m_chain->release();
            }
        }

      private:
        AsyncChain* m_chain;
        std::shared_ptr<bool> m_alive;
    };
    struct Awaiter {
        AsyncChain* chain;
        std::shared_ptr<bool> alive;
        bool await_ready()
        {
            if (!chain->m_held) {
                chain->m_held = true;
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) { chain->m_waiters.push_back(h); }
        Release await_resume() { return Release(chain, alive); }
    };

    AsyncChain() = default;
    AsyncChain(const AsyncChain&) = delete;
    AsyncChain& operator=(const AsyncChain&) = delete;
    ~AsyncChain();

    // const auto release = co_await chain.acquire(); holds the chain until `release` ends.
    Awaiter acquire() { return Awaiter{this, m_alive}; }

  private:
    void release();

    bool m_held = false;
    std::deque<std::coroutine_handle<>> m_waiters;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The server's contact book with the sharing area's share reconcile lists.
class ManagerContactBook : public ContactBookOverDatabase {
  public:
    ManagerContactBook(db::AppDatabase& database, sharing::SharingServices* sharing)
        : ContactBookOverDatabase(database), m_sharing(sharing)
    {
    }
    QCoro::Task<QList<Json>> activeSharesForReconcile() override;
    QCoro::Task<QList<Json>> activeContactsForReconcile(QString ownDeviceId) override;

  private:
    sharing::SharingServices* m_sharing;
};

// What the sharing flows learn of discovery and the server from the manager.
class ManagerSharingPresence : public sharing::SharingPresence {
  public:
    QList<sharing::NearbySharingDevice> currentSharingDevices() const override { return devices(); }
    int ownServerPort() const override { return port(); }
    bool isLegacyPeer(const QString& deviceId) const override { return legacy(deviceId); }

    std::function<QList<sharing::NearbySharingDevice>()> devices;
    std::function<int()> port;
    std::function<bool(const QString&)> legacy;
};

struct LocalSyncManager::State {
    State(LocalSyncManager& owner, LocalSyncInputs in);
    ~State();

    LocalSyncManager& q;
    LocalSyncInputs in;

    // ---- machinery, made by initialize
    std::unique_ptr<SyncPairingService> pairing;
    std::unique_ptr<SyncCryptoService> packageCrypto;
    std::unique_ptr<AllowedDevicesRegistry> registry;
    std::unique_ptr<ManagerContactBook> contactBook;
    std::unique_ptr<SyncDiscoveryService> discovery;
    std::unique_ptr<SyncEngine> engine;
    std::unique_ptr<FilesOverTransferService> serverFiles;
    std::unique_ptr<SyncServer> server;
    std::unique_ptr<VersionVectorService> vectors;
    std::unique_ptr<SyncKeyRotation> keyRotation;
    std::unique_ptr<DeviceAttestationService> attestations;
    std::unique_ptr<PeerAppVersions> peerAppVersions;
    std::unique_ptr<SyncPipeline> pipeline;
    AuthoredOpsGate authoredOps;
    ManagerSharingPresence sharingPresence;

    // ---- lifecycle
    AsyncChain enableChain;
    std::optional<qint64> enabledAt;
    bool stopHeld = false;
    bool disposed = false;
    std::optional<int> ownPort;

    // ---- runs
    QList<SyncFailure> syncFailures;
    int activeSyncCount = 0;
    // Runs and blob drains under way: they write into the vault, so a held stop waits for them.
    WorkCount syncWork;
    bool roundHadFailure = false;
    QHash<QString, std::shared_ptr<SyncTimerHandle>> deviceSyncWatchdogs;
    SyncRetryCounts retryCounts{kMaxRetries};
    QHash<QString, qint64> rosterAdoptedAt;
    QSet<QString> fileDrainsRunning;
    std::unique_ptr<SyncTimerHandle> safetyNetTimer;

    // ---- presence
    QSet<QString> readyUnpairedDevices;
    QSet<QString> goodbyeDevices;
    QSet<QString> probingDevices;
    QHash<QString, SyncEndpoint> lastKnownAddresses;
    QHash<QString, SyncEndpoint> sharingAddresses;
    QHash<QString, int> peerProtocols;
    QSet<QString> visibleSharingDeviceIds;
    // Health checks in a row that found every paired device silent and nothing discovered.
    int quietHealthChecks = 0;
    static constexpr int kQuietChecksBeforeBlocked = 2;
    std::optional<DiscoveryLabelCipher> labelCipher;
    QHash<QString, std::pair<DiscoveryLabel, QString>> openedLabels;
    std::optional<int> advertisedPort;
    std::unique_ptr<SyncTimerHandle> healthCheckTimer;
    std::unique_ptr<SyncTimerHandle> discoveryRefreshTimer;
    std::vector<std::unique_ptr<SyncTimerHandle>> loginBurstTimers;
    std::vector<std::unique_ptr<SyncTimerHandle>> convergenceTimers;

    // ---- pairing and removal
    std::optional<QString> pairingTargetId;
    // The host the running pairing's target answered at; its refusal must come from there.
    QString pairingTargetHost;
    bool takeOverOnPairComplete = false;
    bool flushingDisconnects = false;

    // ---- helpers
    void notify();
    void setStatus(SyncStatus status);
    bool vaultOpen() const { return in.vault.isOpen && in.vault.isOpen(); }
    qint64 now() const;
    TaskGuard guard() const;
    QCoro::Task<void> sleep(qint64 ms);
    QCoro::Task<QString> ownId();
    std::optional<db::AllowedDevice> pairedDevice(const QString& id) const;
    std::optional<DiscoveredDevice> onlineEntry(const QString& id) const;
    std::optional<DiscoveredDevice> nearbyEntry(const QString& id) const;
    void dropFailure(const QString& id);
    void clearPairingState();
    void cancelWatchdogs();

    // ---- lifecycle steps (local_sync_manager.cpp)
    void onAuthStateChanged();
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    QCoro::Task<void> enableWork();
    QCoro::Task<void> disableWork();
    QCoro::Task<void> backfillOrphanedItemOps();
    QCoro::Task<void> recoverInterruptedSyncs();
    QCoro::Task<void> gcStaleDevices();
    void installHooks();

    // ---- runs (local_sync_manager_runs.cpp)
    void enqueue(SyncEvent event);
    void onLocalChange();
    QCoro::Task<void> processSyncEvent(SyncEvent event);
    struct Targets {
        QStringList deviceIds;
        QStringList contactIds;
    };
    QCoro::Task<Targets> resolveValidSyncTargets(const SyncEvent& event);
    QCoro::Task<SyncResult> runSync(QString deviceId, bool full, bool manual, bool forceSafetyNets = false,
                                    bool justPaired = false);
    QCoro::Task<SyncResult> syncWithRetry(QString deviceId, bool forceSafetyNets);
    static bool isTransientResult(const SyncResult& result);
    static bool looksTransient(const SyncResult& result);
    QCoro::Task<std::optional<SyncEndpoint>> resolveVerifiedSyncTarget(QString deviceId);
    void markDeviceSyncing(const QString& deviceId, bool syncing);
    QCoro::Task<void> recordSyncFailure(db::AllowedDevice device, SyncFailureReason reason);
    void startSafetyNetTimer();
    QCoro::Task<void> drainFileTransfers(db::AllowedDevice device, SyncEndpoint peer);
    QCoro::Task<void> drainFilesFromPeer(QString deviceId);
    QCoro::Task<void> reindexItems(QStringList itemIds);
    QCoro::Task<void> flagSharingKeyMismatch(QString senderId);
    QCoro::Task<void> onPeerPushed(QString deviceId);
    QCoro::Task<void> onFileBlobReceived(QString fileId);
    // The sharing area pulls contacts' attachment blobs through this engine while sync runs.
    void attachSharedFileDrains();
    void onInboundSyncActivity(QString deviceId, bool started, std::optional<QString> host,
                               std::optional<int> port);
    QCoro::Task<void> contactTask(QString contactId);
    // The sharing repairs that open every sync event.
    QCoro::Task<void> runSharingCleanUp();
    // Raises the "network likely blocked" flag after quiet health checks; any sign of traffic
    // clears it.
    void noteQuietNetwork();
    void clearBlockDetection();
    // A freshly paired contact becomes its person's gateway on this device.
    QCoro::Task<void> reconcileSharingContact(db::SharingContact contact, bool adoptSwitched);
    // Gives up, without waiting, the gateways a sibling device asked this one to remove.
    void startOwedGatewayTeardowns();
    QCoro::Task<void> deviceTask(QString deviceId, SyncReason reason, QSet<QString>* failed);

    // ---- presence (local_sync_manager_presence.cpp)
    QCoro::Task<bool> probeReady(SyncEndpoint at, QString expectedId);
    QCoro::Task<bool> healthMatches(SyncEndpoint at, QString expectedId);
    QCoro::Task<std::optional<Json>> health(SyncEndpoint at, QString expectedId);
    void markOnline(DiscoveredDevice device);
    void markOffline(const QString& deviceId);
    DiscoveredDevice presenceEntry(const QString& id, const QString& name, const SyncEndpoint& at) const;
    void onOwnDevices(QList<DiscoveredDevice> devices);
    void onSharingDevices(QList<DiscoveredDevice> devices);
    QCoro::Task<void> probeAndAdmit(QList<DiscoveredDevice> devices);
    QCoro::Task<void> probeGoodbyeDevices(QList<DiscoveredDevice> devices);
    void onHello(SyncHello hello);
    void onGoodbye(QString deviceId);
    QCoro::Task<void> healthCheckPairedDevices();
    QCoro::Task<bool> probePortRange(SyncEndpoint failed, db::AllowedDevice device);
    QCoro::Task<void> recheckPairedPresence();
    void reprobeAsUnpaired(const QString& deviceId);
    QCoro::Task<void> announceOnline(QString ownName, int ownPort);
    QCoro::Task<bool> sendHello(SyncEndpoint at, db::AllowedDevice device, QString ownName, int ownPort);
    void startPostLoginConvergenceBurst(QString ownName, int ownPort);
    void convergePeerPresence(QStringList deviceIds);
    QCoro::Task<void> convergencePass(std::shared_ptr<QSet<QString>> ids);
    void startHealthCheckTimer();
    void startDiscoveryRefreshTimer();
    QCoro::Task<bool> isOwnDevice(DiscoveredDevice device);
    std::optional<DiscoveryLabel> openOwnLabel(const DiscoveredDevice& device);
    QCoro::Task<void> advertise(std::optional<int> port);
    QCoro::Task<void> refreshPairedDevices();
    bool isLegacyPeer(const QString& deviceId) const;
    QCoro::Task<void> sendGoodbyeToAll();
    QCoro::Task<void> postSignedControl(db::AllowedDevice device, SyncEndpoint at, QString path, Json payload,
                                        int timeoutMs);
    QCoro::Task<void> forgetJoinedNotices();
    QList<int> scanPorts() const;
    bool isOwnServer(const SyncEndpoint& at) const;

    // ---- pairing and removal (local_sync_manager_pairing.cpp)
    QCoro::Task<std::optional<DiscoveredDevice>> resolveLivePairingTarget(DiscoveredDevice device);
    QCoro::Task<std::optional<QString>> probeDoubleBridge(DiscoveredDevice device);
    void onPairRequested(PairRequest request);
    void onPairCancelled(QString deviceId);
    void onPairRejected(QString deviceId, QString remoteAddress);
    QCoro::Task<void> onPairCompleted(db::AllowedDevice device);
    QCoro::Task<void> onPairCompletedSharing(db::SharingContact contact);
    QCoro::Task<void> syncJustPairedPeer(QString deviceId, bool isSharing, bool announce);
    void announcePairingToSiblings(const QString& newId);
    std::optional<QString> ownUserIdHash() const;
    QCoro::Task<bool> sendUnpairTo(db::AllowedDevice device, bool everywhere);
    QCoro::Task<void> forwardUnpairToMesh(QString removedId, QString exceptId);
    QCoro::Task<void> queuePendingDisconnect(QString deviceId, bool everywhere);
    QCoro::Task<void> flushPendingDisconnects(QSet<QString> visibleIds);
    QCoro::Task<QStringList> pendingDisconnects();
    QCoro::Task<QSet<QString>> pendingEverywhere();
    QCoro::Task<void> savePendingDisconnects(QStringList ids);
    QCoro::Task<void> savePendingEverywhere(QSet<QString> ids);
    struct UnpairTarget {
        db::AllowedDevice device;
        SyncEndpoint at;
    };
    QCoro::Task<void> notifyUnpairToAll(QList<UnpairTarget> targets);
    QCoro::Task<void> onUnpaired(UnpairNotice notice);

    TaskScope tasks{QStringLiteral("LocalSyncManager")};
};

} // namespace quorvan::sync
