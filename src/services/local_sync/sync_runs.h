#pragma once

#include "foundation/runtime/work_count.h"
#include "services/local_sync/local_sync_context.h"
#include "services/local_sync/peer_book.h"
#include "services/local_sync/sync_pipeline.h"
#include "services/local_sync/sync_timers.h"

#include <QHash>
#include <QSet>

#include <memory>
#include <optional>

namespace quorvan::sync {

class PeerPresence;

// Sync runs with the own devices and contacts: turns local changes, timers, presence and user
// requests into events, takes one event at a time (the sharing repairs first, then a run with
// every reachable device and contact), retries the transient failures, records the others, and
// pulls the missing blobs after a run. Each peer's runs go on their own: an event starts a run
// with a peer that has none under way and leaves one owed to a peer that has, so a peer that is
// slow, or something in its place that never finishes, holds up no other. It owns the sync status
// the screens show.
class SyncRuns : public LocalSyncPart {
  public:
    struct Hooks {
        // Set by the root on the manager: regenerates missing thumbnails after blobs arrived.
        const std::function<QCoro::Task<int>()>& rebuildMissingThumbnails;
    };

    SyncRuns(const LocalSyncContext& context, PeerPresence& presence, Hooks hooks);
    ~SyncRuns();

    // ---- events
    void enqueue(SyncEvent event);
    // However a paired device was found again (discovery, a hello, a health check, a convergence
    // pass), it is synced now: what either side made meanwhile waits for no later trigger. Pending
    // events merge, so a path that also asks for the sync costs nothing.
    void onPeerCameOnline(const QString& deviceId);
    void onLocalChange();
    // Queues a sync with every reachable paired device that has automatic sync on.
    void syncOwnDevicesNow();
    void startSafetyNetTimer();
    // The waiting event, its retries and the safety net go (the server stops).
    void stopEvents();
    void dispose();

    // ---- runs
    QCoro::Task<SyncResult> runSync(QString deviceId, bool full, bool manual, bool forceSafetyNets = false,
                                    bool justPaired = false);
    QCoro::Task<void> syncWithAllDevices();
    QCoro::Task<void> refreshAll();
    QCoro::Task<void> setAutoSync(QString deviceId, bool on);
    // Devices adopted from a sibling's roster: a removal notice from them soon after is no cause
    // for a re-pair.
    void noteAdopted(const QStringList& deviceIds);
    // Returns once no run or blob drain is under way.
    QCoro::Task<void> idle();

    // ---- status
    SyncStatus status() const { return m_status; }
    const std::optional<QString>& syncingWithDeviceName() const { return m_syncingWithDeviceName; }
    int itemsApplied() const { return m_itemsApplied; }
    bool isAnySyncing() const { return !m_watchdogs.isEmpty(); }
    bool isDeviceSyncing(const QString& deviceId) const { return m_watchdogs.contains(deviceId); }
    void markDeviceSyncing(const QString& deviceId, bool syncing);
    // Idle, with nobody syncing.
    void resetStatus();
    void resetAuthoredOps() { m_authoredOps.reset(); }

    // ---- what the server reports
    QCoro::Task<void> reindexItems(QStringList itemIds);
    QCoro::Task<void> onPeerPushed(QString deviceId);
    QCoro::Task<void> onFileBlobReceived(QString fileId);
    void onInboundSyncActivity(QString deviceId, bool started, std::optional<QString> host,
                               std::optional<int> port);
    // A person's device whose requests no longer open here needs a new pairing; the screens say so.
    QCoro::Task<void> flagSharingKeyMismatch(QString senderId);
    // The sharing area pulls contacts' attachment blobs through this engine while sync runs.
    void attachSharedFileDrains();

  private:
    struct Targets {
        QStringList deviceIds;
        QStringList contactIds;
    };
    // What one engine run gave, and whether it paid a full sync this device owed.
    struct Attempt {
        SyncResult result;
        // The run was a full sync (asked for or owed to this device since a restore).
        bool fullSync = false;
    };

    enum class PeerKind { device, contact };

    QCoro::Task<void> processSyncEvent(SyncEvent event);
    void startPeerRun(PeerKind kind, const QString& id, SyncReason reason);
    // Runs with one peer until none is owed any more.
    QCoro::Task<void> peerRun(PeerKind kind, QString id, SyncReason reason);
    // The sharing repairs that open every sync event; what they tell contacts runs beside it.
    QCoro::Task<void> runSharingCleanUp();
    QCoro::Task<Targets> resolveValidSyncTargets(const SyncEvent& event);
    QCoro::Task<void> deviceTask(QString deviceId, SyncReason reason, QSet<QString>* failed);
    QCoro::Task<void> contactTask(QString contactId);
    QCoro::Task<void> gcStaleDevices();
    QCoro::Task<SyncResult> syncWithRetry(QString deviceId, bool forceSafetyNets);
    static bool isTransientResult(const SyncResult& result);
    static bool looksTransient(const SyncResult& result);
    QCoro::Task<std::optional<SyncEndpoint>> resolveVerifiedSyncTarget(QString deviceId);

    // ---- the steps of one run
    void beginRun(const db::AllowedDevice& device);
    // The devices this one owes a full sync ("sync_full_sync_owed_to"), the earlier flag for it
    // carried over on the first read.
    QCoro::Task<QStringList> owedFullSyncs();
    QCoro::Task<void> saveOwedFullSyncs(QStringList owed);
    QCoro::Task<void> fillOwnGapsUnlessOwed(QStringList owed);
    QCoro::Task<Attempt> syncOnce(db::AllowedDevice device, SyncEndpoint at, bool full, bool manual,
                                  bool forceSafetyNets);
    // Records what the run's result says of the device; false when the run counts as a success.
    QCoro::Task<bool> settleResult(db::AllowedDevice device, SyncEndpoint at, Attempt attempt,
                                   bool justPaired);
    QCoro::Task<void> onSyncSucceeded(db::AllowedDevice device, SyncEndpoint at, Attempt attempt);
    QCoro::Task<void> recordThrownFailure(db::AllowedDevice device);
    void endRun(const QString& deviceId, bool failed);
    // A failure is not recorded for a device that was paired again while its sync ran.
    QCoro::Task<bool> stillPairedAsBefore(db::AllowedDevice device);
    QCoro::Task<void> recordSyncFailure(db::AllowedDevice device, SyncFailureReason reason);

    QCoro::Task<void> drainFileTransfers(db::AllowedDevice device, SyncEndpoint peer);
    QCoro::Task<void> drainFilesFromPeer(QString deviceId);
    // Gives up, without waiting, the gateways a sibling device asked this one to remove.
    void startOwedGatewayTeardowns();
    void setStatus(SyncStatus status);

    PeerPresence& m_presence;
    Hooks m_hooks;
    std::unique_ptr<SyncPipeline> m_pipeline;
    AuthoredOpsGate m_authoredOps;
    SyncStatus m_status = SyncStatus::idle;
    std::optional<QString> m_syncingWithDeviceName;
    int m_itemsApplied = 0;
    int m_activeSyncCount = 0;
    // Runs and blob drains under way: they write into the vault, so a held stop waits for them.
    WorkCount m_syncWork;
    bool m_roundHadFailure = false;
    // A sharing clean-up pass is planned or its contacts are being told.
    bool m_cleaningUp = false;
    QHash<QString, std::shared_ptr<SyncTimerHandle>> m_watchdogs;
    // The peers with a run under way, each with the reason of the run owed after it, if any.
    QHash<QString, std::optional<SyncReason>> m_deviceRuns;
    QHash<QString, std::optional<SyncReason>> m_contactRuns;
    SyncRetryCounts m_retryCounts{LocalSyncManager::kMaxRetries};
    QHash<QString, qint64> m_rosterAdoptedAt;
    QSet<QString> m_fileDrainsRunning;
    std::unique_ptr<SyncTimerHandle> m_safetyNetTimer;

    TaskScope m_tasks{QStringLiteral("SyncRuns")};
};

} // namespace quorvan::sync
