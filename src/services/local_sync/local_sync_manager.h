#pragma once

#include "database/db/tables.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"
#include "services/local_sync/discovered_device.h"
#include "services/local_sync/local_sync_stop.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/sync_result.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvan {
class ChangeLogService;
class CryptoService;
class DeviceInfoService;
class ItemsRepository;
class RsaKeyService;
class SecureFileStorage;
class SecureStore;
class SettingsStore;
namespace db {
class AppDatabase;
}
namespace sharing {
class SharingServices;
}
} // namespace quorvan

namespace quorvan::sync {

class LocalSyncNetwork;
class SyncDiscoveryBackend;
class SyncTimers;
class VaultAccountKey;

enum class SyncStatus { idle, syncing, error };

enum class SyncFailureReason { unreachable, rePairNeeded, other };

// The latest failed sync with one paired own device.
struct SyncFailure {
    QString deviceId;
    QString deviceName;
    SyncFailureReason reason = SyncFailureReason::other;
    qint64 failedAt = 0;
};

// The other side of the last completed pairing, for the pairing screens.
struct PairedPeer {
    QString deviceId;
    QString deviceName;
    std::optional<QString> email;
    std::optional<QString> vaultTitle;
};

// The order is fixed: screens map the index to their messages.
enum class PairingFailureReason {
    selfDevice,
    unreachable,
    wrongDevice,
    sameUser,
    differentUser,
    alreadyConnected,
    wouldDoubleBridge,
    codeExpired,
    invalidCode,
    wrongEnvironment,
    notVerified,
    // The other device is answering another device's pairing request.
    pairingBusy,
};

// The one failure of both pairing roles.
class PairingException : public QuorvanError {
  public:
    PairingException(PairingFailureReason reason, bool isSharing,
                     std::optional<QString> existingDeviceName = std::nullopt);
    PairingFailureReason reason() const { return m_reason; }
    bool isSharing() const { return m_isSharing; }
    const std::optional<QString>& existingDeviceName() const { return m_existingDeviceName; }

  private:
    PairingFailureReason m_reason;
    bool m_isSharing;
    std::optional<QString> m_existingDeviceName;
};

// The vault as local sync sees it; the root fills this from AuthService and connects
// AuthService::changed to LocalSyncManager::onVaultStateChanged.
struct LocalSyncVault {
    // Someone is signed in and the vault is unlocked.
    std::function<bool()> isOpen;
    // The data key while open, else null.
    std::function<SecretKeyPtr()> dataKey;
    // The signed-in account's e-mail address, or none.
    std::function<std::optional<QString>()> userEmail;
    // The vault title setting as stored ("vault_title"), or none.
    std::function<std::optional<QString>()> vaultTitle;
};

// What the manager works with; everything here outlives it.
struct LocalSyncInputs {
    db::AppDatabase& database;
    CryptoService& crypto;
    RsaKeyService& rsa;
    DeviceInfoService& deviceInfo;
    // This profile's credential store namespace.
    SecureStore& secureStore;
    // The sync server keeps its replay window there too.
    SettingsStore& settings;
    ChangeLogService& changeLog;
    ItemsRepository& items;
    SecureFileStorage& fileStorage;
    LocalSyncVault vault;
    LocalSyncNetwork& network;
    SyncDiscoveryBackend& discovery;
    SyncTimers& timers;
    // Sharing with contacts; absent in stacks that only sync own devices.
    sharing::SharingServices* sharing = nullptr;
    // The server's ports (the scan for a moved peer tries the same range).
    int firstPort = 18440;
    int lastPort = 18450;
    // The account key that signs device attestations; absent: roster entries are not attested.
    VaultAccountKey* accountKey = nullptr;
};

// Local-network sync of this vault with the user's other devices: owns the sync server, the
// engine, discovery and presence; turns local changes, timers, presence and user requests into
// sync runs; pairs devices by a six-digit code; removes devices; wipes. Lives on the main thread
// as long as the root. What a run writes reaches the views through the vault's change feed,
// announced by the engine, the server and the share store that wrote it.
class LocalSyncManager : public QObject, public LocalSyncStop {
    Q_OBJECT
  public:
    static constexpr qint64 kSafetyNetMs = 300'000;
    static constexpr qint64 kHealthCheckMs = 60'000;
    // How long closing the application waits for the goodbyes to be heard.
    static constexpr int kGoodbyeWaitMs = 4'000;
    static constexpr qint64 kDiscoveryRefreshMs = 300'000;
    static constexpr qint64 kStaleDeviceAgeMs = 2'592'000'000;
    static constexpr qint64 kEnsureRunningWaitMs = 20'000;
    static constexpr qint64 kSyncWatchdogMs = 65'000;
    static constexpr int kMaxRetries = 3;

    explicit LocalSyncManager(LocalSyncInputs inputs, QObject* parent = nullptr);
    ~LocalSyncManager() override;

    // ---- lifecycle
    // Creates and wires the machinery once; a second call does nothing.
    QCoro::Task<void> initialize();
    // The same without waiting (the root calls it right after construction).
    void initializeInBackground();
    // Switches local sync on (keys made once); serialised with disable. Failures reach the caller.
    QCoro::Task<void> enableLocalSync();
    // Switches local sync off and forgets every paired device, contact, share and key.
    QCoro::Task<void> disableLocalSync();
    // Starts local sync when it may run and waits for it (at most 20 s); true when running.
    QCoro::Task<bool> ensureRunning();
    // Stops for good (before a backup is restored); returns once no run, blob drain or request
    // that began before it is still under way.
    QCoro::Task<void> stopServer();
    QCoro::Task<void> stopLocalSync() override { return stopServer(); }
    // Releases everything; no goodbye is sent.
    void dispose();
    // Re-evaluates whether local sync should run (the vault was opened, locked, signed out).
    void onVaultStateChanged();
    // The application went to the background: say goodbye to the peers.
    void onApplicationSuspending();
    // The application is closing: say goodbye to the peers and wait (a few seconds at most) until
    // they heard it, since the event loop ends right after.
    void onApplicationQuitting();

    // ---- state
    bool isInitialized() const;
    bool isEnabled() const;
    bool isServerRunning() const;
    bool isStarting() const;
    // False when no DNS-SD service is available here: paired devices are then reached only
    // through the addresses they were last seen at.
    bool isDiscoveryAvailable() const;
    SyncStatus syncStatus() const;
    const std::optional<QString>& syncingWithDeviceName() const;
    const QList<db::AllowedDevice>& pairedDevices() const;
    const QList<DiscoveredDevice>& nearbyDevices() const;
    const QList<DiscoveredDevice>& onlineDevices() const;
    // Paired devices stayed silent and nothing was discovered over two health checks.
    bool networkLikelyBlocked() const;
    int syncItemsApplied() const;
    const std::optional<PairRequest>& incomingPairRequest() const;
    const std::optional<PairedPeer>& lastPairedPeer() const;
    const std::optional<QString>& activePairingCode() const;
    bool pairingRejected() const;
    const std::optional<PairingException>& pairingRefusal() const;
    std::optional<std::chrono::milliseconds> pairingCodeTimeRemaining() const;
    // The server once initialised, else null.
    SyncServer* syncServer() const;
    QCoro::Task<QString> getLocalDeviceId();
    QCoro::Task<QString> getLocalDeviceName();
    std::optional<int> serverPort() const;

    // ---- sync runs
    // Failures by device id, in the order they were first recorded.
    QList<SyncFailure> syncFailures() const;
    std::optional<SyncFailure> lastSyncFailure() const;
    bool isAnySyncing() const;
    bool isDeviceSyncing(const QString& deviceId) const;
    // Queues a sync with every reachable paired device that has automatic sync on.
    void syncOwnDevicesNow();
    // A change for the own devices that the change log does not announce (a share or contact
    // operation sharing recorded): an item-change sync of the own devices, while local sync runs.
    void onLocalChange();
    // Re-checks presence, then syncs every online paired device and waits for all.
    QCoro::Task<void> syncWithAllDevices();
    QCoro::Task<SyncResult> syncWithDevice(QString deviceId);
    QCoro::Task<SyncResult> fullSyncWithDevice(QString deviceId);
    QCoro::Task<void> setAutoSync(QString deviceId, bool on);
    // "Sync now": the contacts, then the own devices, then the status, each step on its own.
    QCoro::Task<void> refreshAll();

    // ---- presence
    bool isDeviceOnline(const QString& deviceId) const;
    int onlineDeviceCount() const;
    std::optional<DiscoveredDevice> getDiscoveredDevice(const QString& deviceId) const;
    // Other people's devices discovered now: the ones a sharing pairing is offered with, and
    // whether a contact's device is on the network.
    QList<DiscoveredDevice> nearbySharingDevices() const;
    std::optional<DiscoveredDevice> getDiscoveredSharingDevice(const QString& deviceId) const;
    std::optional<QString> peerAppVersion(const QString& deviceId) const;
    QCoro::Task<std::optional<QString>> ownVaultTitle();
    void refreshDiscovery();
    void refreshAdvertisedLabel();

    // ---- pairing
    // Gives the code to show; fails with PairingException.
    QCoro::Task<QString> initiatePairing(DiscoveredDevice target, bool bridgeMove, QString pairingType);
    // True when stored; false without a pending request or a findable initiator.
    QCoro::Task<bool> confirmIncomingPairing(QString code);
    QCoro::Task<void> rejectIncomingPairing();
    // An incoming pairing dialog opened (true) or closed (false). A request nobody has on screen
    // holds this device's pairing slot only briefly.
    void noteIncomingPairingShown(bool shown);
    QCoro::Task<void> cancelPairing(std::optional<DiscoveredDevice> target);
    // Unpaired devices of the own account that answered ready, named from their sealed label.
    QList<DiscoveredDevice> unpairedNearbyDevices() const;

    // Set by the root: regenerates missing thumbnails after blobs arrived (0 while locked).
    std::function<QCoro::Task<int>()> rebuildMissingThumbnails;

    // ---- removal and wipe
    QCoro::Task<void> removeDevice(QString deviceId, bool everywhere);
    // Never fails: turns local sync off and deletes every piece of sync and sharing state.
    QCoro::Task<void> wipeAllLocalData();

  Q_SIGNALS:
    // Any state an accessor shows changed.
    void changed();
    void syncStatusChanged(quorvan::sync::SyncStatus status);
    // One sync with one own device ended.
    void syncRunFinished(const QString& deviceId, const quorvan::sync::SyncResult& result);
    // A pairing request arrived (or was withdrawn: the request is then absent).
    void incomingPairRequestChanged();
    // The pairing code, rejection or refusal changed, or a pairing completed.
    void pairingStateChanged();

  private:
    struct Parts;
    // Wires the server's and the engine's hooks to the parts.
    void installHooks();

    std::unique_ptr<Parts> d;

    TaskScope m_tasks{QStringLiteral("LocalSyncManager")};
};

} // namespace quorvan::sync
