#pragma once

// One application core with local sync for tests, the driver and benchmarks: its own database
// file, attachment store, secure store, device id and key pairs, the item store, and a
// LocalSyncManager on a given network, discovery backend and clock.

#include "database/db/app_database.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/device_info_service.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/local_sync/local_sync_network.h"
#include "services/local_sync/sync_discovery_backend.h"
#include "services/local_sync/sync_timers.h"
#include "services/sharing/sharing_services.h"
#include "store/files/secure_file_storage.h"
#include "store/records/change_log_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"

#include <QCoro/QCoroFuture>
#include <QDir>

#include <memory>

namespace quorvan::sync::test {

struct LocalSyncStackOptions {
    QString directory;
    QString email = QStringLiteral("owner@example.com");
    QString deviceName;
    int firstPort = 18440;
    int lastPort = 18450;
    // The sharing services of the vault, handed to the manager.
    bool withSharing = false;
};

class LocalSyncStack {
  public:
    LocalSyncStack(LocalSyncStackOptions options, LocalSyncNetwork& network, SyncDiscoveryBackend& discovery,
                   SyncTimers& timers)
        : options(std::move(options)), database(this->options.directory + QStringLiteral("/vault.sqlite")),
          storage(this->options.directory + QStringLiteral("/support"),
                  this->options.directory + QStringLiteral("/tmp")),
          deviceInfo(secureStore), settings(database), changeLog(database, crypto, deviceInfo),
          search(database, worker, [this] { return open ? dataKey : SecretKeyPtr(); }),
          items(database, crypto, search, changeLog)
    {
        QDir().mkpath(this->options.directory + QStringLiteral("/support"));
        QDir().mkpath(this->options.directory + QStringLiteral("/tmp"));
        QByteArray key = CryptoService::generateKey();
        dataKey = SecretKey::wipeAndTake(key);
        LocalSyncVault vault{[this] { return open; }, [this] { return open ? dataKey : SecretKeyPtr(); },
                             [this]() -> std::optional<QString> { return this->options.email; },
                             [this]() -> std::optional<QString> { return vaultTitle; }};
        if (this->options.withSharing) {
            sharing = std::make_unique<sharing::SharingServices>(
                sharing::SharingInputs{database,
                                       crypto,
                                       rsa,
                                       changeLog,
                                       items,
                                       deviceInfo,
                                       [this] { return open ? dataKey : SecretKeyPtr(); },
                                       [this]() -> std::optional<QString> { return this->options.email; },
                                       nullptr,
                                       nullptr,
                                       {[this] { localChange(); }, [this] { localChange(); }}});
        }
        manager = std::make_unique<LocalSyncManager>(LocalSyncInputs{
            database, crypto, rsa, deviceInfo, secureStore, settings, changeLog, items, storage, vault,
            network, discovery, timers, sharing.get(), this->options.firstPort, this->options.lastPort});
    }
    ~LocalSyncStack()
    {
        if (manager) {
            manager->dispose();
            manager.reset();
        }
    }

    // Gives the device a name and opens the database; the manager is initialised.
    QCoro::Task<void> start(const QString& deviceId)
    {
        co_await secureStore.write(QString::fromLatin1(DeviceInfoService::kDeviceIdKey), deviceId);
        if (!options.deviceName.isEmpty()) {
            co_await secureStore.write(QStringLiteral("device_name"), options.deviceName);
        }
        co_await database.warmUp();
        co_await manager->initialize();
    }

    // Sharing's changes go to the own devices through local sync, as in the application.
    void localChange()
    {
        if (manager) {
            manager->onLocalChange();
        }
    }

    void setOpen(bool isOpen)
    {
        open = isOpen;
        manager->onVaultStateChanged();
    }

    LocalSyncStackOptions options;
    bool open = true;
    std::optional<QString> vaultTitle;
    SecretKeyPtr dataKey;
    // The device's own crypto worker, as each application root has; it goes after all its users.
    WorkerService worker;
    CryptoService crypto{worker};
    RsaKeyService rsa;
    InMemorySecureStore secureStore;
    db::AppDatabase database;
    SecureFileStorage storage;
    DeviceInfoService deviceInfo;
    SettingsStore settings;
    ChangeLogService changeLog;
    SearchIndexService search;
    ItemsRepository items;
    std::unique_ptr<sharing::SharingServices> sharing;
    std::unique_ptr<LocalSyncManager> manager;
};

} // namespace quorvan::sync::test
