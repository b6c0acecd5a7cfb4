// The install steps of sharing, local sync and the people and devices they know
// (ServiceRegistry::start).
#include "shell/service_registry_entries.h"

#include "services/local_sync/avahi_discovery_backend.h"

#include <QGuiApplication>
#include <QPointer>

namespace quorvan {

// Sharing comes before local sync, whose server and discovery also carry the sharing with
// contacts; sharing reaches local sync back only through its hooks (sharingSyncHooks).
void ServiceRegistry::installSharing()
{
    sharingServices();
}

void ServiceRegistry::installLocalSync()
{
    localSyncManager();
    localSyncSource();
    itemChangePush();
}

// What the views show of shares, people and devices; the device labels are made here so that
// this device is named from the first view on.
void ServiceRegistry::installPeople()
{
    sharingViewModel();
    sharingStoreSources();
    deviceLabels();
}

sharing::SharingSyncHooks ServiceRegistry::sharingSyncHooks()
{
    // Local sync is made after sharing, which it needs; by the time sharing records a change it
    // is there, and it goes before sharing at teardown.
    const auto localChange = [this] {
        if (m_entries->localSync) {
            m_entries->localSync->onLocalChange();
        }
    };
    return sharing::SharingSyncHooks{localChange, localChange};
}

sharing::SharingServices& ServiceRegistry::sharingServices()
{
    return entry(m_entries->sharing, "SharingServices", [this] {
        AuthService& auth = authService();
        VaultFilesRepository& files = vaultFilesRepository();
        auto services = std::make_unique<sharing::SharingServices>(
            sharing::SharingInputs{m_database, cryptoService(), rsaKeyService(), changeLogService(),
                                   itemsRepository(), deviceInfoService(), [&auth] { return auth.dataKey(); },
                                   [this]() -> std::optional<QString> {
                                       const QString email = settingsStore().get(setting::userEmail);
                                       return email.isEmpty() ? std::nullopt : std::optional<QString>(email);
                                   },
                                   &files, &settingsStore(), sharingSyncHooks()});
        // A burst of attachment changes of a shared item goes to its people once.
        files.fileChangeListener =
            [sender = QPointer<sharing::SharingSender>(&services->sender())](const QString& itemId) {
                if (sender) {
                    sender->onLocalFileChange(itemId);
                }
            };
        return services;
    });
}

namespace {

QCoro::Task<int> rebuildThumbnailsIn(QPointer<FileCache> cache)
{
    if (!cache) {
        co_return 0;
    }
    co_return co_await cache->rebuildMissingThumbnails();
}

} // namespace

sync::LocalSyncManager& ServiceRegistry::localSyncManager()
{
    return entry(
        m_entries->localSync, "LocalSyncManager",
        [this] {
            AuthService& auth = authService();
            m_entries->localSyncParts = std::make_unique<Entries::LocalSyncParts>(
                m_env.syncListenAddress ? QHostAddress(*m_env.syncListenAddress)
                                        : QHostAddress(QHostAddress::AnyIPv4),
                m_env.syncDiscovery ? m_env.syncDiscovery : std::make_shared<sync::AvahiDiscoveryBackend>());
            auto& parts = *m_entries->localSyncParts;
            QPointer<AuthService> authRef(&auth);
            parts.accountKey = std::make_unique<sync::VaultAccountKey>(
                [authRef]() -> AuthService* { return authRef.data(); }, cryptoService());
            sync::LocalSyncVault vault{
                [authRef] { return authRef && authRef->isAuthenticated() && !authRef->isLocked(); },
                [authRef]() -> SecretKeyPtr { return authRef ? authRef->dataKey() : SecretKeyPtr(); },
                [this]() -> std::optional<QString> {
                    const QString email = settingsStore().get(setting::userEmail);
                    return email.isEmpty() ? std::nullopt : std::optional<QString>(email);
                },
                [this]() -> std::optional<QString> {
                    const QString title = settingsStore().find(setting::vaultTitle).value_or(QString());
                    return title.isEmpty() ? std::nullopt : std::optional<QString>(title);
                }};
            auto manager = std::make_unique<sync::LocalSyncManager>(sync::LocalSyncInputs{
                m_database, cryptoService(), rsaKeyService(), deviceInfoService(), *m_env.secureStore,
                settingsStore(), changeLogService(), itemsRepository(), secureFileStorage(), vault,
                parts.network, *parts.discovery, parts.timers, &sharingServices(),
                m_env.syncPorts ? m_env.syncPorts->first : sync::SyncServer::kDefaultFirstPort,
                m_env.syncPorts ? m_env.syncPorts->second : sync::SyncServer::kDefaultLastPort,
                parts.accountKey.get()});
            sync::LocalSyncManager* raw = manager.get();
            QObject::connect(&auth, &AuthService::changed, raw, [raw] { raw->onVaultStateChanged(); });
            // Blobs that arrive by sync get their thumbnails at once.
            vaultFilesRepository();
            raw->rebuildMissingThumbnails = [cache = QPointer<FileCache>(&fileCache())] {
                return rebuildThumbnailsIn(cache);
            };
            // Peers mark this device offline at once instead of at their next health check.
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, raw,
                             [raw] { raw->onApplicationQuitting(); });
            if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
                QObject::connect(gui, &QGuiApplication::applicationStateChanged, raw,
                                 [raw](Qt::ApplicationState state) {
                                     if (state == Qt::ApplicationSuspended) {
                                         raw->onApplicationSuspending();
                                     }
                                 });
            }
            manager->setObjectName(QStringLiteral("LocalSyncManager"));
            raw->initializeInBackground();
            return manager;
        },
        &sync::LocalSyncManager::dispose);
}

LocalSyncSource& ServiceRegistry::localSyncSource()
{
    return entry(m_entries->syncSource, "ManagerSyncSource",
                 [this] { return std::make_unique<ManagerSyncSource>(localSyncManager()); });
}

ItemChangePush& ServiceRegistry::itemChangePush()
{
    return entry(m_entries->itemChangePush, "ItemChangePush", [this] {
        sharing::SharingSender& sender = sharingServices().sender();
        sync::LocalSyncManager& sync = localSyncManager();
        return std::make_unique<ItemChangePush>(sender, sync);
    });
}

// Made on first use, by the main interface whose local sync pages it serves: its view model reads
// this device's name as it is made.
LocalSyncUi& ServiceRegistry::localSyncUi()
{
    return entry(m_entries->localSyncUi, "LocalSyncUi", [this] {
        sync::LocalSyncManager& manager = localSyncManager();
        sharing::SharingServices& sharing = sharingServices();
        SharingViewModel& people = sharingViewModel();
        return std::make_unique<LocalSyncUi>(manager, people, sharing.contactSync());
    });
}

SharingStoreSources& ServiceRegistry::sharingStoreSources()
{
    return entry(m_entries->sharingSources, "SharingStoreSources", [this] {
        sharing::SharingServices& sharing = sharingServices();
        return std::make_unique<SharingStoreSources>(sharing.repository(), itemChangePush(),
                                                     sharing.revocation());
    });
}

SharingViewModel& ServiceRegistry::sharingViewModel()
{
    return entry(m_entries->sharingViewModel, "SharingViewModel", [this] {
        auto services = SharingViewModelServices::from(sharingServices(), deviceInfoService());
        return std::make_unique<SharingViewModel>(std::move(services));
    });
}

DeviceLabels& ServiceRegistry::deviceLabels()
{
    return entry(m_entries->deviceLabels, "DeviceLabels", [this] {
        DeviceInfoService& device = deviceInfoService();
        sync::LocalSyncManager& sync = localSyncManager();
        SharingViewModel& people = sharingViewModel();
        return std::make_unique<DeviceLabels>(device, std::make_unique<SyncAndSharingDevices>(sync, people));
    });
}

} // namespace quorvan
