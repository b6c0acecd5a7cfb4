#pragma once

// What a ServiceRegistry holds, for the files of its install steps (service_registry_*.cpp) only.

#include "shell/local_sync_section.h"
#include "shell/manager_sync_source.h"
#include "shell/service_registry.h"
#include "shell/sign_in_factories.h"
#include "shell/sync_and_sharing_devices.h"
#include "viewmodels/sharing_store_sources.h"
#include "viewmodels/sharing_view_model.h"

#include "account_api/services/api_client.h"
#include "account_api/services/auth_api_service.h"
#include "account_api/services/session_ended_notifier.h"
#include "account_api/services/token_storage.h"
#include "database/db/app_database.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/srp_client_service.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/app_update_service.h"
#include "services/app/auth_service.h"
#include "services/app/auto_lock_service.h"
#include "services/app/biometric_service.h"
#include "services/app/clipboard_guard.h"
#include "services/app/database_analytics_service.h"
#include "services/app/device_info_service.h"
#include "services/app/device_labels.h"
#include "services/app/device_privacy_platform.h"
#include "services/app/email_verification_prompt.h"
#include "services/app/pdf_service.h"
#include "services/app/reminders_service.h"
#include "services/app/screen_capture_guard.h"
#include "services/app/second_factor_prompt.h"
#include "services/app/session_keep_alive.h"
#include "services/app/session_manager.h"
#include "services/app/session_state_service.h"
#include "services/app/sign_in_flow.h"
#include "services/app/upgrade_required_notifier.h"
#include "services/backup/auto_backup_manager.h"
#include "services/backup/backup_service.h"
#include "services/import_export/export_service.h"
#include "services/import_export/import_service.h"
#include "services/local_sync/item_change_push.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/local_sync/local_sync_networks.h"
#include "services/local_sync/sync_timers.h"
#include "services/sharing/sharing_services.h"
#include "services/sync/account_sync_service.h"
#include "services/sync/device_attestation.h"
#include "services/vault_upkeep/vault_upkeep.h"
#include "store/files/file_picker_service.h"
#include "store/files/secure_file_storage.h"
#include "store/records/change_log_service.h"
#include "store/records/link_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "store/repositories/vault_files_repository.h"
#include "viewmodels/home_view_model.h"
#include "viewmodels/notes_view_model.h"
#include "viewmodels/otp_view_model.h"
#include "viewmodels/reminders_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/tasks_view_model.h"
#include "widgets/menus/app_menus.h"
#include "widgets/settings/settings_screen.h"

#include <QHostAddress>
#include <QString>

#include <memory>
#include <stdexcept>
#include <utility>

namespace quorvan {

// The slots in the order of the install steps (ServiceRegistry::start).
struct ServiceRegistry::Entries {
    // The crypto worker and the services over it come first, so they go last: every entry that
    // sends them work is disposed before the worker's thread is joined, and requests still queued
    // then fail with TaskCancelled rather than answering a service that is gone.
    WorkerService worker;
    CryptoService crypto{worker};
    RsaKeyService rsa;
    bool cryptoMade = false;
    bool rsaMade = false;
    // Foundation
    std::unique_ptr<SettingsStore> settingsStore;
    std::unique_ptr<DeviceInfoService> deviceInfo;
    // Unlock
    std::unique_ptr<SessionStateService> sessionState;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<BiometricService> biometric;
    // Account
    std::unique_ptr<TokenStorage> tokens;
    std::unique_ptr<SessionEndedNotifier> sessionEnded;
    std::unique_ptr<UpgradeRequiredNotifier> upgradeRequired;
    std::unique_ptr<EmailVerificationPrompt> emailPrompt;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<AuthApiService> authApi;
    std::unique_ptr<SrpClientService> srp;
    std::unique_ptr<SessionManager> session;
    std::unique_ptr<SessionKeepAlive> keepAlive;
    std::unique_ptr<SecondFactorPrompt> secondFactor;
    std::unique_ptr<SignInFlow> signInFlow;
    std::unique_ptr<PdfService> pdf;
    std::unique_ptr<AccountSyncService> accountSync;
    // Records
    std::unique_ptr<SearchIndexService> searchIndex;
    std::unique_ptr<ChangeLogService> changeLog;
    std::unique_ptr<LinkService> links;
    std::unique_ptr<ItemsRepository> items;
    std::unique_ptr<RemindersService> reminders;
    std::unique_ptr<DatabaseAnalyticsService> analytics;
    // Upkeep
    std::unique_ptr<SearchIndexUpgrade> searchUpgrade;
    std::unique_ptr<ItemBindingUpgrade> itemBinding;
    // Files
    std::unique_ptr<SecureFileStorage> fileStorage;
    QFuture<void> interruptedRestore; // finishing what a dead restore left, at start
    std::unique_ptr<FileCache> fileCache;
    std::unique_ptr<VaultFilesRepository> vaultFiles;
    // Backups
    std::unique_ptr<BackupService> backups;
    std::unique_ptr<AutoBackupManager> autoBackups;
    std::unique_ptr<BackupLocationSource> backupLocation;
    // Import and export
    std::unique_ptr<ExportService> exportService;
    std::unique_ptr<ImportService> importService;
    // Sharing
    std::unique_ptr<sharing::SharingServices> sharing;
    // Local sync, and what it runs on, made with it and kept until it is gone.
    struct LocalSyncParts {
        LocalSyncParts(QHostAddress listenAddress, std::shared_ptr<sync::SyncDiscoveryBackend> discovery)
            : network(std::move(listenAddress)), discovery(std::move(discovery))
        {
        }
        sync::QtSyncTimers timers;
        sync::HttpLocalSyncNetwork network;
        std::shared_ptr<sync::SyncDiscoveryBackend> discovery;
        std::unique_ptr<sync::VaultAccountKey> accountKey;
    };
    std::unique_ptr<LocalSyncParts> localSyncParts;
    std::unique_ptr<sync::LocalSyncManager> localSync;
    std::unique_ptr<ManagerSyncSource> syncSource;
    std::unique_ptr<ItemChangePush> itemChangePush;
    std::unique_ptr<LocalSyncUi> localSyncUi;
    // People and devices
    std::unique_ptr<SharingStoreSources> sharingSources;
    std::unique_ptr<SharingViewModel> sharingViewModel;
    std::unique_ptr<DeviceLabels> deviceLabels;
    // Platform
    std::unique_ptr<DevicePrivacyPlatform> privacyPlatform;
    std::unique_ptr<ClipboardGuard> clipboard;
    std::unique_ptr<ScreenCaptureGuard> screenCapture;
    std::unique_ptr<BridgeManager> bridge;
    std::unique_ptr<AppUpdateService> appUpdate;
    std::unique_ptr<AutoLockService> autoLock;
    // Shell
    std::unique_ptr<SettingsViewModel> settingsViewModel;
    std::unique_ptr<AppMenuHost> menuHost;
    std::unique_ptr<FilePickerService> filePicker;
    std::unique_ptr<SettingsRequestHolder> settingsRequests;
    std::unique_ptr<LocalDataWipe> localDataWipe;
    // The sections' views
    std::unique_ptr<HomeViewModel> home;
    std::unique_ptr<NotesViewModel> notesViewModel;
    std::unique_ptr<TasksViewModel> tasks;
    std::unique_ptr<OtpViewModel> otp;
    std::unique_ptr<RemindersViewModel> remindersViewModel;
};

template <typename T, typename Make>
T& ServiceRegistry::entry(std::unique_ptr<T>& slot, const char* name, Make make, void (T::*dispose)())
{
    if (!slot) {
        // A started registry has made every input by its install steps: an entry made inside
        // another's make() would be listed out of its step, so the list would lie about the order.
        if (m_making > 0 && m_started) {
            throw std::logic_error(std::string("ServiceRegistry: ") + name +
                                   " is made as an input of another entry: install it in an earlier step");
        }
        ++m_making;
        struct Made {
            int& depth;
            ~Made() { --depth; }
        } made{m_making};
        // Inputs are made inside make(), so they are listed before this entry.
        slot = make();
        m_created << QString::fromLatin1(name);
        m_disposers.push_back([&slot, dispose] {
            if (slot && dispose) {
                ((*slot).*dispose)();
            }
            slot.reset();
        });
    }
    return *slot;
}

} // namespace quorvan
