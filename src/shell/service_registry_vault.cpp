// The install steps of the vault's records, their upkeep, its files, backups, import and export
// (ServiceRegistry::start).
#include "shell/service_registry_entries.h"

#include "services/import_export/export_staging.h"
#include "services/import_export/import_export_log.h"
#include "store/files/attachment_store_swap.h"

#include <QDir>
#include <QPointer>

namespace quorvan {

// The item store and what writes beside it in the same database.
void ServiceRegistry::installRecords()
{
    searchIndexService();
    changeLogService();
    linkService();
    itemsRepository();
    remindersService();
    databaseAnalyticsService();
}

// The upgrades of records older versions wrote; each runs once a sign-in has unlocked the vault.
void ServiceRegistry::installUpkeep()
{
    searchIndexUpgrade();
    itemBindingUpgrade();
}

// The attachment store; the repository over it wires itself to the item store, so that deleting
// an item takes its files along. A restore a dead process left half done is finished (or what it
// staged removed) first, on the database's worker ahead of every later job there.
void ServiceRegistry::installFiles()
{
    SecureFileStorage& storage = secureFileStorage();
    m_entries->interruptedRestore = AttachmentStoreSwap(storage.rootPath()).finishInterrupted(m_database);
    fileCache();
    vaultFilesRepository();
}

void ServiceRegistry::installBackups()
{
    backupService();
    autoBackupManager();
    backupLocationSource();
}

void ServiceRegistry::installImportExport()
{
    exportService();
    importService();
    sweepInterruptedCopies();
}

SearchIndexService& ServiceRegistry::searchIndexService()
{
    return entry(m_entries->searchIndex, "SearchIndexService", [this] {
        // The key source asks AuthService each time; a search never keeps the key. The registry
        // owns the search index service, so the source never outlives the registry.
        return std::make_unique<SearchIndexService>(m_database, m_entries->worker, [this]() -> SecretKeyPtr {
            if (!m_entries->auth) {
                return {};
            }
            return m_entries->auth->dataKey();
        });
    });
}

ChangeLogService& ServiceRegistry::changeLogService()
{
    return entry(m_entries->changeLog, "ChangeLogService", [this] {
        CryptoService& crypto = cryptoService();
        DeviceInfoService& device = deviceInfoService();
        return std::make_unique<ChangeLogService>(m_database, crypto, device);
    });
}

LinkService& ServiceRegistry::linkService()
{
    return entry(m_entries->links, "LinkService",
                 [this] { return std::make_unique<LinkService>(m_database, changeLogService()); });
}

ItemsRepository& ServiceRegistry::itemsRepository()
{
    return entry(m_entries->items, "ItemsRepository", [this] {
        CryptoService& crypto = cryptoService();
        SearchIndexService& search = searchIndexService();
        ChangeLogService& changes = changeLogService();
        return std::make_unique<ItemsRepository>(m_database, crypto, search, changes);
    });
}

RemindersService& ServiceRegistry::remindersService()
{
    return entry(m_entries->reminders, "RemindersService", [this] {
        ItemsRepository& items = itemsRepository();
        return std::make_unique<RemindersService>(m_database, items);
    });
}

DatabaseAnalyticsService& ServiceRegistry::databaseAnalyticsService()
{
    return entry(m_entries->analytics, "DatabaseAnalyticsService", [this] {
        return std::make_unique<DatabaseAnalyticsService>(m_database, itemsRepository());
    });
}

SearchIndexUpgrade& ServiceRegistry::searchIndexUpgrade()
{
    return entry(
        m_entries->searchUpgrade, "SearchIndexUpgrade",
        [this] {
            AuthService& auth = authService();
            SearchIndexService& search = searchIndexService();
            ItemsRepository& items = itemsRepository();
            QPointer<ItemsRepository> repo(&items);
            return std::make_unique<SearchIndexUpgrade>(auth, search,
                                                        [repo](SecretKeyPtr key) -> QCoro::Task<void> {
                                                            if (repo) {
                                                                co_await repo->reindexAllSearch(key);
                                                            }
                                                        });
        },
        &SearchIndexUpgrade::dispose);
}

ItemBindingUpgrade& ServiceRegistry::itemBindingUpgrade()
{
    return entry(
        m_entries->itemBinding, "ItemBindingUpgrade",
        [this] {
            AuthService& auth = authService();
            ItemsRepository& items = itemsRepository();
            QPointer<ItemsRepository> repo(&items);
            return std::make_unique<ItemBindingUpgrade>(auth, [repo](SecretKeyPtr key) -> QCoro::Task<int> {
                if (!repo) {
                    co_return 0;
                }
                co_return co_await repo->bindLegacyItems(key);
            });
        },
        &ItemBindingUpgrade::dispose);
}

SecureFileStorage& ServiceRegistry::secureFileStorage()
{
    return entry(m_entries->fileStorage, "SecureFileStorage", [this] {
        return m_env.attachmentsFolder
                   ? std::make_unique<SecureFileStorage>(*m_env.attachmentsFolder, QDir::tempPath())
                   : std::make_unique<SecureFileStorage>();
    });
}

FileCache& ServiceRegistry::fileCache()
{
    return entry(
        m_entries->fileCache, "FileCache",
        [this] {
            AuthService& auth = authService();
            SecureFileStorage& storage = secureFileStorage();
            auto cache = std::make_unique<FileCache>(storage, auth.isLocked());
            // Forget decrypted bytes and sweep plaintext copies whenever the vault locks or
            // the user signs out; the first unlock of a sign-in runs the start-up sweep.
            QObject::connect(&auth, &AuthService::changed, cache.get(), [cache = cache.get(), a = &auth] {
                cache->onKeyHolderChanged(a->isAuthenticated(), a->isLocked());
            });
            cache->onKeyHolderChanged(auth.isAuthenticated(), auth.isLocked());
            return cache;
        },
        &FileCache::dispose);
}

VaultFilesRepository& ServiceRegistry::vaultFilesRepository()
{
    return entry(m_entries->vaultFiles, "VaultFilesRepository", [this] {
        CryptoService& crypto = cryptoService();
        SecureFileStorage& storage = secureFileStorage();
        ChangeLogService& changes = changeLogService();
        ItemsRepository& items = itemsRepository();
        FileCache& cache = fileCache();
        auto repository = std::make_unique<VaultFilesRepository>(m_database, crypto, storage, changes);
        items.setAttachments(&repository->itemAttachments());
        QPointer<AuthService> auth(&authService());
        cache.installRepositoryHooks(
            *repository,
            [auth](std::function<QCoro::Task<int>(SecretKeyPtr)> task) -> QCoro::Task<int> {
                if (!auth) {
                    throw VaultLockedException();
                }
                co_return co_await auth->withDataKey(std::move(task));
            },
            [](const std::exception& error) {
                return dynamic_cast<const VaultLockedException*>(&error) != nullptr;
            });
        cache.installItemStoreHook(items);
        return repository;
    });
}

BackupService& ServiceRegistry::backupService()
{
    return entry(m_entries->backups, "BackupService", [this] {
        AuthService& auth = authService();
        SecureFileStorage& storage = secureFileStorage();
        DeviceInfoService& device = deviceInfoService();
        RsaKeyService& rsa = rsaKeyService();
        SessionManager& session = sessionManager();
        // The attachments repository is wired to the item store before anything is backed up.
        vaultFilesRepository();
        auto service = std::make_unique<BackupService>(m_database, auth, storage, device, rsa);
        if (m_env.clock) {
            service->setClockForTesting(m_env.clock);
        }
        QPointer<SessionManager> account(&session);
        service->setKeyRecovery([account] { return account && account->hasRemoteSession(); },
                                [account]() -> QCoro::Task<> {
                                    if (account) {
                                        co_await account->recoverPPK();
                                    }
                                });
        return service;
    });
}

AutoBackupManager& ServiceRegistry::autoBackupManager()
{
    return entry(
        m_entries->autoBackups, "AutoBackupManager",
        [this] {
            AuthService& auth = authService();
            BackupService& backups = backupService();
            SettingsStore& settings = settingsStore();
            SessionManager& session = sessionManager();
            auto manager = std::make_unique<AutoBackupManager>(auth, backups, m_database, settings);
            QPointer<SessionManager> account(&session);
            manager->setVerificationPending(
                [account] { return account && account->isEmailVerificationDue(); });
            QObject::connect(&session, &SessionManager::changed, manager.get(),
                             &AutoBackupManager::onAuthChanged);
            manager->onAuthChanged();
            return manager;
        },
        &AutoBackupManager::dispose);
}

BackupLocationSource& ServiceRegistry::backupLocationSource()
{
    return entry(m_entries->backupLocation, "BackupLocationSource",
                 [this] { return makeBackupLocationSource(autoBackupManager(), fileDialogs()); });
}

ExportService& ServiceRegistry::exportService()
{
    return entry(m_entries->exportService, "ExportService", [this] {
        return std::make_unique<ExportService>(itemsRepository(), linkService(), authService(),
                                               settingsStore(), vaultFilesRepository(), secureFileStorage());
    });
}

ImportService& ServiceRegistry::importService()
{
    return entry(m_entries->importService, "ImportService", [this] {
        return std::make_unique<ImportService>(m_database, itemsRepository(), linkService(), authService(),
                                               vaultFilesRepository(), secureFileStorage());
    });
}

void ServiceRegistry::sweepInterruptedCopies()
{
    // An export a crash interrupted left the vault in the clear in the private staging folder;
    // a copy it made on another disk, a backup copy or a download left files beside the user's
    // target or in a folder of its own, all noted in the one record of copies.
    try {
        SecureFileStorage& storage = secureFileStorage();
        ExportStaging::sweep(storage.exportStagingDir(), storage.copyNotesDir());
        CopyNotes(storage.copyNotesDir()).sweep();
    } catch (const std::exception& e) {
        qCWarning(lcImportExport).noquote()
            << "ServiceRegistry: sweeping interrupted copies failed:" << e.what();
    }
}

} // namespace quorvan
