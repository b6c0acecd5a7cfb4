#pragma once

#include "services/sharing/connection_removal.h"
#include "services/sharing/contact_share_sync.h"
#include "services/sharing/share_cleanup.h"
#include "services/sharing/share_revocation.h"
#include "services/sharing/shared_file_drains.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_context.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_gateways.h"
#include "services/sharing/sharing_manager.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "services/sharing/sharing_sender.h"

#include <memory>

namespace quorvan {
class ChangeLogService;
class CryptoService;
class RsaKeyService;
class SettingsStore;
namespace sync {
class SyncCryptoService;
}
} // namespace quorvan

namespace quorvan::sharing {

// Until discovery runs, nobody is nearby and the own server listens nowhere.
class NoSharingPresence : public SharingPresence {
  public:
    QList<NearbySharingDevice> currentSharingDevices() const override { return {}; }
    int ownServerPort() const override { return 0; }
    bool isLegacyPeer(const QString&) const override { return false; }
};

// What sharing needs of the rest of the application.
struct SharingInputs {
    db::AppDatabase& database;
    CryptoService& crypto;
    RsaKeyService& rsa;
    ChangeLogService& changeLog;
    ItemsRepository& items;
    DeviceIdentity& device;
    std::function<SecretKeyPtr()> dataKey;
    std::function<std::optional<QString>()> userEmail;
    VaultFilesRepository* files = nullptr;
    SettingsStore* settings = nullptr; // holds the queue of undelivered connection removals
    // How a share or contact change reaches the own devices at once: local sync's.
    SharingSyncHooks syncHooks;
};

// The sharing services of one vault, made in their order and torn down in reverse: the stores,
// the bookkeeping, the request engine over plain HTTP, and the flows that send, receive and sync
// shares with contacts.
class SharingServices {
  public:
    explicit SharingServices(SharingInputs inputs);
    ~SharingServices();

    // Discovery and the local server replace the empty presence once they run.
    void setPresence(SharingPresence* presence);

    SharingRepository& repository() { return *m_repository; }
    SharingContactsRegistry& contacts() { return *m_contacts; }
    SharingBookkeeping& bookkeeping() { return *m_books; }
    SharingEngine& engine() { return *m_engine; }
    SharingReach& reach() { return *m_reach; }
    SharingSender& sender() { return *m_sender; }
    SharingManager& manager() { return *m_manager; }
    ContactShareSync& contactSync() { return *m_contactSync; }
    ShareRevocation& revocation() { return *m_revocation; }
    // None without a settings store.
    ConnectionRemoval* connectionRemoval() { return m_connectionRemoval.get(); }
    SharingGateways& gateways() { return *m_gateways; }
    ShareCleanup& cleanup() { return *m_cleanup; }
    SharedFileDrains& fileDrains() { return *m_fileDrains; }
    // Every request to a contact's device still in flight ends now (HttpSharingTransport::cancelAll).
    int cancelRequests();

  private:
    // Forwards to the presence in force, so the flows keep one reference.
    class PresenceSlot : public SharingPresence {
      public:
        QList<NearbySharingDevice> currentSharingDevices() const override
        {
            return current->currentSharingDevices();
        }
        int ownServerPort() const override { return current->ownServerPort(); }
        bool isLegacyPeer(const QString& id) const override { return current->isLegacyPeer(id); }
        NoSharingPresence none;
        SharingPresence* current = &none;
    };

    PresenceSlot m_presence;
    std::unique_ptr<sync::SyncCryptoService> m_syncCrypto;
    std::unique_ptr<HttpSharingTransport> m_transport;
    std::unique_ptr<SharingRepository> m_repository;
    std::unique_ptr<SharingContactsRegistry> m_contacts;
    std::unique_ptr<SharingBookkeeping> m_books;
    std::unique_ptr<SharingEngine> m_engine;
    std::unique_ptr<SharingReach> m_reach;
    std::unique_ptr<SharingSender> m_sender;
    std::unique_ptr<ShareRevocation> m_revocation;
    std::unique_ptr<SharingManager> m_manager;
    std::unique_ptr<ContactShareSync> m_contactSync;
    std::unique_ptr<ConnectionRemoval> m_connectionRemoval;
    std::unique_ptr<SharingGateways> m_gateways;
    std::unique_ptr<ShareCleanup> m_cleanup;
    std::unique_ptr<SharedFileDrains> m_fileDrains;
};

} // namespace quorvan::sharing
