#pragma once

// The private state and steps of LocalSyncManager, shared by its implementation files.

#include "foundation/runtime/work_count.h"
#include "services/local_sync/device_pairing.h"
#include "services/local_sync/device_removal.h"
#include "services/local_sync/local_sync_context.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/local_sync/local_sync_network.h"
#include "services/local_sync/peer_book.h"
#include "services/local_sync/peer_presence.h"
#include "services/local_sync/sync_discovery_service.h"
#include "services/local_sync/sync_pipeline.h"
#include "services/local_sync/sync_runs.h"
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

    SyncMachinery services;
    LocalSyncRunFlags flags;
    LocalSyncNotices notices;
    PeerBook peers{[this] { notify(); }};
    LocalSyncContext context{in, services, flags, peers, notices};
    PeerPresence presence;
    SyncRuns runs;
    DevicePairing devicePairing;
    DeviceRemoval removal;
    ManagerSharingPresence sharingPresence;

    // ---- lifecycle
    AsyncChain enableChain;
    std::optional<qint64> enabledAt;

    // ---- helpers
    void notify();
    void raiseDataRevision();
    bool vaultOpen() const { return in.vault.isOpen && in.vault.isOpen(); }
    qint64 now() const;
    TaskGuard guard() const;
    QCoro::Task<void> sleep(qint64 ms);
    QCoro::Task<QString> ownId();

    // ---- lifecycle steps (local_sync_manager.cpp)
    void onAuthStateChanged();
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    QCoro::Task<void> enableWork();
    QCoro::Task<void> disableWork();
    QCoro::Task<void> backfillOrphanedItemOps();
    QCoro::Task<void> recoverInterruptedSyncs();
    void installHooks();

    QCoro::Task<void> forgetJoinedNotices();

    TaskScope tasks{QStringLiteral("LocalSyncManager")};
};

} // namespace quorvan::sync
