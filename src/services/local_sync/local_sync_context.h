#pragma once

// What the parts behind the LocalSyncManager facade work with: the manager's inputs, the sync
// services made once by the first initialise, the switch the lifecycle sets, the peer records
// and the manager's signals. References only: each part keeps its own state as members.

#include "foundation/runtime/task_scope.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/local_sync/sync_discovery_service.h"
#include "services/sync/device_attestation.h"
#include "services/sync/device_registries.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_engine.h"
#include "services/sync/sync_key_rotation.h"
#include "services/sync/sync_pairing_service.h"
#include "store/sync/version_vector_service.h"

#include <QLoggingCategory>

#include <functional>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcLocalSync)

namespace quorvan::sync {

class PeerBook;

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

// The sync services local sync is made of. Absent until the first initialise builds them all;
// they stay until the manager goes.
struct SyncMachinery {
    // What the services ask of local sync: which discovered devices are the user's own, and
    // what the device registry reports (devices adopted from a sibling's roster, devices a
    // sibling switched off).
    struct Hooks {
        SyncDiscoveryService::OwnDeviceTest isOwnDevice;
        std::function<void(const QStringList&)> adopted;
        std::function<void(const QStringList&)> switchedOff;
    };
    void build(LocalSyncInputs& in, Hooks hooks);
    bool built() const { return server != nullptr; }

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
};

// Whether local sync is switched on and running. The lifecycle sets it; the parts read it.
struct LocalSyncRunFlags {
    bool initialized = false;
    bool enabled = false;
    bool running = false;
    bool starting = false;
    // Stopped for good (a backup is about to be restored), or disposed.
    bool stopHeld = false;
    bool disposed = false;
    // The port the server listens on while running.
    std::optional<int> serverPort;

    bool active() const { return running && enabled; }
};

// The manager's signals, raised by the parts.
struct LocalSyncNotices {
    std::function<void()> changed;
    std::function<void(SyncStatus)> syncStatusChanged;
    std::function<void(const QString&, const SyncResult&)> syncRunFinished;
    std::function<void()> incomingPairRequestChanged;
    std::function<void()> pairingStateChanged;
};

struct LocalSyncContext {
    LocalSyncInputs& in;
    SyncMachinery& services;
    LocalSyncRunFlags& flags;
    PeerBook& peers;
    const LocalSyncNotices& notices;
};

// The base of every part: its collaborators, and the small steps they all take.
class LocalSyncPart {
  protected:
    explicit LocalSyncPart(const LocalSyncContext& context)
        : m_in(context.in), m_services(context.services), m_flags(context.flags), m_peers(context.peers),
          m_notices(context.notices)
    {
    }

    void notify() const { m_notices.changed(); }
    bool vaultOpen() const { return m_in.vault.isOpen && m_in.vault.isOpen(); }
    qint64 now() const;
    QCoro::Task<void> sleep(qint64 ms);
    QCoro::Task<QString> ownId();
    // The vault title peers are shown: the custom one, bounded; none for the default title.
    std::optional<QString> ownVaultTitle() const;

    LocalSyncInputs& m_in;
    SyncMachinery& m_services;
    const LocalSyncRunFlags& m_flags;
    PeerBook& m_peers;
    const LocalSyncNotices& m_notices;
};

} // namespace quorvan::sync
