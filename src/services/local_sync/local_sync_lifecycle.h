#pragma once

#include "services/local_sync/async_chain.h"
#include "services/local_sync/local_sync_context.h"
#include "services/local_sync/peer_book.h"

#include <functional>
#include <optional>

namespace quorvan::sync {

class DevicePairing;
class DeviceRemoval;
class PeerPresence;
class SyncRuns;

// Whether local sync runs: switching it on and off (serialised), starting the server when the
// vault is open and stopping it when locked, the goodbyes on suspend and quit, the stop before
// a restore, and the wipe. It alone sets the run flags the other parts read.
class LocalSyncLifecycle : public LocalSyncPart {
  public:
    struct Parts {
        PeerPresence& presence;
        SyncRuns& runs;
        DevicePairing& pairing;
        DeviceRemoval& removal;
    };

    // `initialize` builds the services and wires them (once); starting waits for it.
    LocalSyncLifecycle(const LocalSyncContext& context, Parts parts,
                       std::function<QCoro::Task<void>()> initialize);

    // After the services are built: the repairs of the stored data and the stored switch.
    QCoro::Task<void> loadState();
    // Starts or stops the server as the switch and the vault say.
    void reconsider();

    QCoro::Task<void> enableLocalSync();
    QCoro::Task<void> disableLocalSync();
    QCoro::Task<bool> ensureRunning();
    QCoro::Task<void> stopServer();
    void dispose();
    QCoro::Task<void> wipeAllLocalData();
    void onApplicationSuspending();
    void onApplicationQuitting();

  private:
    QCoro::Task<void> start();
    // The keys the server signs and opens with; false when they were never made.
    QCoro::Task<bool> loadKeys();
    // The repairs of the device and share rows that run at every start.
    QCoro::Task<void> repairStoredRows();
    QCoro::Task<void> stop();
    // Waits for the switching before it, then switches.
    QCoro::Task<void> switchTo(bool on);
    QCoro::Task<void> enableWork();
    QCoro::Task<void> disableWork();
    // Deletes what disabling leaves behind: the settings, paired data, contacts, shares and keys.
    QCoro::Task<void> forgetSyncData();
    QCoro::Task<void> backfillOrphanedItemOps();
    QCoro::Task<void> recoverInterruptedSyncs();
    QCoro::Task<void> forgetJoinedNotices();

    LocalSyncRunFlags& m_switch;
    PeerPresence& m_presence;
    SyncRuns& m_runs;
    DevicePairing& m_pairing;
    DeviceRemoval& m_removal;
    std::function<QCoro::Task<void>()> m_initialize;
    AsyncChain m_enableChain;
    std::optional<qint64> m_enabledAt;

    TaskScope m_tasks{QStringLiteral("LocalSyncLifecycle")};
};

} // namespace quorvan::sync
