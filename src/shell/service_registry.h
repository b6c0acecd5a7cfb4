#pragma once

#include "foundation/runtime/task_scope.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvan {

namespace db {
class AppDatabase;
}
class AccountSyncService;
class ApiClient;
class AppMenuHost;
struct AppActionTargets;
class AppUpdateService;
class AuthApiService;
class AuthService;
class AutoBackupManager;
class BackupService;
class AutoLockService;
class BackupLocationSource;
class DatabaseAnalyticsService;
class FileDialogs;
class FilePickerService;
class LocalSyncUi;
class OtpViewModel;
class SharingStoreSources;
class SharingViewModel;
class HomeViewModel;
class LocalSyncSource;
class FileCache;
class SecureFileStorage;
class VaultFilesRepository;
namespace sync {
class LocalSyncManager;
class SyncDiscoveryBackend;
} // namespace sync
namespace sharing {
class SharingServices;
struct SharingSyncHooks;
} // namespace sharing
class ItemBindingUpgrade;
class ItemChangePush;
class SearchIndexUpgrade;
class BiometricService;
class BridgeManager;
class ChangeLogService;
class ClipboardGuard;
class PdfService;
class CryptoService;
class LocalDataWipe;
class SecondFactorPrompt;
class SignInFlow;
class DeviceInfoService;
class DeviceLabels;
class DevicePrivacyPlatform;
class EmailVerificationPrompt;
class ExportService;
class ImportService;
class HostLookup;
class ItemsRepository;
class LinkService;
class NotesViewModel;
class OtpViewModel;
class RemindersService;
class RemindersViewModel;
class RsaKeyService;
class ScreenCaptureGuard;
class SearchIndexService;
class SecureStore;
class SessionEndedNotifier;
class SessionKeepAlive;
class SessionManager;
class SessionStateService;
class SettingsRequestHolder;
class SettingsStore;
class SettingsViewModel;
class SrpClientService;
class TasksViewModel;
class TokenStorage;
class UpgradeRequiredNotifier;

// What the process hands the application root besides the database.
struct RegistryEnvironment {
    // The credential store every secure-store handle reaches.
    std::shared_ptr<SecureStore> secureStore;
    // The account service's origin; none reads the default host.
    std::optional<QUrl> accountServiceOrigin;
    // The update feed for this run (the command line's, or a test's local one); none reads the
    // setting update_feed_url, then the built-in address.
    std::optional<QUrl> updateFeedUrl;
    // Name resolution for the connectivity check; none uses the system resolver.
    std::shared_ptr<HostLookup> hostLookup;
    // Test hook: the delay AuthService waits before sign-in (500 ms in the application).
    std::optional<int> authEntryDelayMs;
    // Local sync: how peers are found (none: the DNS-SD daemon), the address the server listens
    // on (none: every IPv4 interface) and its first and last port (none: the defaults). Roots of
    // one test process share a discovery and listen on loopback ports of their own.
    std::shared_ptr<sync::SyncDiscoveryBackend> syncDiscovery;
    std::optional<QString> syncListenAddress;
    std::optional<std::pair<int, int>> syncPorts;
    // The platform's file dialogs behind every picker of the root; none uses the desktop's.
    std::shared_ptr<FileDialogs> fileDialogs;
    // The folder that holds the attachment store; none: the application's data folder. Roots of
    // one test process, each standing for a device of its own, keep their files apart.
    std::optional<QString> attachmentsFolder;
};

// Every long-lived service of one application root, made once each in a fixed order: most on
// first use, a few when the root starts. Views find it with ServiceRegistry::of(view). When the
// registry goes, its entries are disposed in the reverse order of their creation.
class ServiceRegistry : public QObject {
    Q_OBJECT
  public:
    ServiceRegistry(db::AppDatabase& database, RegistryEnvironment environment, QObject* parent = nullptr);
    ~ServiceRegistry() override;

    // The registry of the root that holds `view`, or null.
    static ServiceRegistry* of(const QObject* view);
    // Makes the registry findable from `scope` and everything below it.
    void attachTo(QObject* scope);

    // Creates the entries marked "at start", in registry order.
    void start();

    // Entry names in the order they were made (for diagnostics and tests).
    const QStringList& creationOrder() const { return m_created; }
    bool isCreated(const QString& entry) const { return m_created.contains(entry); }

    CryptoService& cryptoService();
    RsaKeyService& rsaKeyService();
    PdfService& pdfService();
    db::AppDatabase& database() { return m_database; }
    AppUpdateService& appUpdateService();
    AppMenuHost& appMenuHost();
    // What the menus, the command palette and the shortcuts of this root's window run: this
    // root's own, installed by its shell parts, so no other root can replace or clear them.
    AppActionTargets& actionTargets() { return *m_actionTargets; }
    // The cached settings (read once as the database opens); view models read them from here.
    SettingsStore& settingsStore();
    SessionStateService& sessionStateService();
    AuthService& authService();
    BiometricService& biometricService();
    TokenStorage& tokenStorage();
    UpgradeRequiredNotifier& upgradeRequiredNotifier();
    SessionEndedNotifier& sessionEndedNotifier();
    EmailVerificationPrompt& emailVerificationPrompt();
    DeviceInfoService& deviceInfoService();
    // The names of the devices in items' histories ("Updated by"); made at start, so that this
    // device is named from the first view on.
    DeviceLabels& deviceLabels();
    SrpClientService& srpClientService();
    ApiClient& apiClient();
    AuthApiService& authApiService();
    SessionManager& sessionManager();
    // The second-factor dialog of a sign-in, over the screen the sign-in runs from.
    SecondFactorPrompt& secondFactorPrompt();
    // The password sign-in of the login and remote-login forms.
    SignInFlow& signInFlow();
    // Wiping this device's account data (account deletion, removal) over these services.
    LocalDataWipe& localDataWipe();
    AccountSyncService& accountSyncService();
    SessionKeepAlive& sessionKeepAlive();
    SearchIndexService& searchIndexService();
    ChangeLogService& changeLogService();
    LinkService& linkService();
    ItemsRepository& itemsRepository();
    BridgeManager& bridgeManager();
    SettingsViewModel& settingsViewModel();
    DevicePrivacyPlatform& devicePrivacyPlatform();
    ClipboardGuard& clipboardGuard();
    ScreenCaptureGuard& screenCaptureGuard();
    AutoLockService& autoLockService();
    HomeViewModel& homeViewModel();
    // Local sync as the items views read it.
    LocalSyncSource& localSyncSource();
    TasksViewModel& tasksViewModel();
    RemindersService& remindersService();
    RemindersViewModel& remindersViewModel();
    NotesViewModel& notesViewModel();
    SearchIndexUpgrade& searchIndexUpgrade();
    ItemBindingUpgrade& itemBindingUpgrade();
    SecureFileStorage& secureFileStorage();
    FileCache& fileCache();
    VaultFilesRepository& vaultFilesRepository();
    BackupService& backupService();
    AutoBackupManager& autoBackupManager();
    ExportService& exportService();
    ImportService& importService();
    sharing::SharingServices& sharingServices();
    // Local-network sync with the user's other devices; made at start.
    sync::LocalSyncManager& localSyncManager();
    // Hands a changed item on at once to the user's own devices and to share recipients.
    ItemChangePush& itemChangePush();

    SecureStore& secureStore() { return *m_env.secureStore; }

    // What the shell's screens share, made here like every other entry and handed to them, so
    // that no screen looks anything up.
    FileDialogs& fileDialogs() { return *m_env.fileDialogs; }
    FilePickerService& filePickerService();
    OtpViewModel& otpViewModel();
    SharingStoreSources& sharingStoreSources();
    SharingViewModel& sharingViewModel();
    LocalSyncUi& localSyncUi();
    DatabaseAnalyticsService& databaseAnalyticsService();
    // The pending request of this root's settings screens (a tile to show alone, or the full list).
    SettingsRequestHolder& settingsRequests();
    // The setup wizard's backup step over the automatic backups.
    BackupLocationSource& backupLocationSource();
    // The work the shell's hooks start and nobody waits for (a view toggle, a page opened on
    // top, a share sheet, a reload after a change); it ends with the registry.
    TaskScope& hookTasks() { return m_tasks; }

  private:
    void settleOutstandingWork();
    struct Entries;
    void sweepInterruptedExports();
    // How sharing's changes reach the own devices: through local sync.
    sharing::SharingSyncHooks sharingSyncHooks();
    template <typename T, typename Make>
    T& entry(std::unique_ptr<T>& slot, const char* name, Make make, void (T::*dispose)() = nullptr);

    db::AppDatabase& m_database;
    RegistryEnvironment m_env;
    // Outlives the entries, whose views may still hold it as they go.
    std::unique_ptr<AppActionTargets> m_actionTargets;
    std::unique_ptr<Entries> m_entries;
    QStringList m_created;
    // Run in reverse when the registry goes.
    std::vector<std::function<void()>> m_disposers;
    TaskScope m_tasks{QStringLiteral("ServiceRegistry")};
};

} // namespace quorvan
