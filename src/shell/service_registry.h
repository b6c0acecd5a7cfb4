#pragma once

#include "foundation/runtime/task_scope.h"

#include <QDateTime>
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
class BiometricPrompt;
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
    // The platform's biometric check; none: the desktop has none (UnavailableBiometricPrompt).
    std::shared_ptr<BiometricPrompt> biometricPrompt;
    // The folder that holds the attachment store; none: the application's data folder. Roots of
    // one test process, each standing for a device of its own, keep their files apart.
    std::optional<QString> attachmentsFolder;
    // Test seam: the time new backups are stamped with, so that what a window test shows does
    // not depend on the hour it runs at; the application uses the system clock (none).
    std::function<QDateTime()> clock;
};

// Every long-lived service of one application root, each made once. start() makes them in one
// order, an install step per subsystem (foundation, unlock, account, records, upkeep, files,
// backups, import and export, sharing, local sync, people and devices, platform, shell); the few
// made later, on first use, say why. When the registry goes, its entries are disposed in the
// reverse order of their creation. A registry that is not started (tests that need a part of one)
// makes each entry when it is first read, its inputs first. Screens never look it up: the shell
// hands them what they use; only the root (and tests) find it from a view with of(view).
class ServiceRegistry : public QObject {
    Q_OBJECT
  public:
    ServiceRegistry(db::AppDatabase& database, RegistryEnvironment environment, QObject* parent = nullptr);
    ~ServiceRegistry() override;

    // The registry of the root that holds `view`, or null.
    static ServiceRegistry* of(const QObject* view);
    // Makes the registry findable from `scope` and everything below it.
    void attachTo(QObject* scope);

    // Runs the install steps, top to bottom; once, as the root starts.
    void start();

    // Entry names in the order they were made (for diagnostics and tests).
    const QStringList& creationOrder() const { return m_created; }
    bool isCreated(const QString& entry) const { return m_created.contains(entry); }

    db::AppDatabase& database() { return m_database; }
    SecureStore& secureStore() { return *m_env.secureStore; }
    // What the menus, the command palette and the shortcuts of this root's window run: this
    // root's own, installed by its shell parts, so no other root can replace or clear them.
    AppActionTargets& actionTargets() { return *m_actionTargets; }
    // The work the shell's hooks start and nobody waits for (a view toggle, a page opened on
    // top, a share sheet, a reload after a change); it ends with the registry.
    TaskScope& hookTasks() { return m_tasks; }

    // Foundation
    CryptoService& cryptoService();
    RsaKeyService& rsaKeyService();
    // The cached settings (read once as the database opens); view models read them from here.
    SettingsStore& settingsStore();
    DeviceInfoService& deviceInfoService();

    // Unlock
    SessionStateService& sessionStateService();
    AuthService& authService();
    BiometricService& biometricService();

    // Account
    TokenStorage& tokenStorage();
    SessionEndedNotifier& sessionEndedNotifier();
    UpgradeRequiredNotifier& upgradeRequiredNotifier();
    EmailVerificationPrompt& emailVerificationPrompt();
    ApiClient& apiClient();
    AuthApiService& authApiService();
    SrpClientService& srpClientService();
    SessionManager& sessionManager();
    SessionKeepAlive& sessionKeepAlive();
    // The second-factor dialog of a sign-in, over the screen the sign-in runs from.
    SecondFactorPrompt& secondFactorPrompt();
    // The password sign-in of the login and remote-login forms.
    SignInFlow& signInFlow();
    PdfService& pdfService();
    // On first use: the main interface's account check.
    AccountSyncService& accountSyncService();

    // Records
    SearchIndexService& searchIndexService();
    ChangeLogService& changeLogService();
    LinkService& linkService();
    ItemsRepository& itemsRepository();
    RemindersService& remindersService();
    DatabaseAnalyticsService& databaseAnalyticsService();

    // Upkeep
    SearchIndexUpgrade& searchIndexUpgrade();
    ItemBindingUpgrade& itemBindingUpgrade();

    // Files
    SecureFileStorage& secureFileStorage();
    FileCache& fileCache();
    VaultFilesRepository& vaultFilesRepository();

    // Backups
    BackupService& backupService();
    AutoBackupManager& autoBackupManager();
    // The setup wizard's backup step over the automatic backups.
    BackupLocationSource& backupLocationSource();

    // Import and export
    ExportService& exportService();
    ImportService& importService();

    // Sharing
    sharing::SharingServices& sharingServices();

    // Local sync
    // Local-network sync with the user's other devices.
    sync::LocalSyncManager& localSyncManager();
    // Local sync as the items views read it.
    LocalSyncSource& localSyncSource();
    // Hands a changed item on at once to the user's own devices and to share recipients.
    ItemChangePush& itemChangePush();
    // On first use: the local sync screens' parts, with the main interface.
    LocalSyncUi& localSyncUi();

    // People and devices
    SharingStoreSources& sharingStoreSources();
    SharingViewModel& sharingViewModel();
    // The names of the devices in items' histories ("Updated by"), so that this device is named
    // from the first view on.
    DeviceLabels& deviceLabels();

    // Platform
    DevicePrivacyPlatform& devicePrivacyPlatform();
    ClipboardGuard& clipboardGuard();
    ScreenCaptureGuard& screenCaptureGuard();
    BridgeManager& bridgeManager();
    AppUpdateService& appUpdateService();
    // On first use: the window's auto-lock, with the window.
    AutoLockService& autoLockService();

    // Shell: what the shell's screens share, made here like every other entry and handed to
    // them, so that no screen looks anything up.
    SettingsViewModel& settingsViewModel();
    AppMenuHost& appMenuHost();
    FileDialogs& fileDialogs() { return *m_env.fileDialogs; }
    FilePickerService& filePickerService();
    // The pending request of this root's settings screens (a tile to show alone, or the full list).
    SettingsRequestHolder& settingsRequests();
    // Wiping this device's account data (account deletion, removal) over these services.
    LocalDataWipe& localDataWipe();

    // On first use, by the main interface: the views of its sections.
    HomeViewModel& homeViewModel();
    NotesViewModel& notesViewModel();
    TasksViewModel& tasksViewModel();
    OtpViewModel& otpViewModel();
    RemindersViewModel& remindersViewModel();

  private:
    struct Entries;
    void installFoundation();
    void installUnlock();
    void installAccount();
    void installRecords();
    void installUpkeep();
    void installFiles();
    void installBackups();
    void installImportExport();
    void installSharing();
    void installLocalSync();
    void installPeople();
    void installPlatform();
    void installShell();
    void settleOutstandingWork();
    void sweepInterruptedCopies();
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
    // From start() on, every entry's inputs are made before it by the install steps.
    bool m_started = false;
    // How many entries are being made, one inside another's make().
    int m_making = 0;
    TaskScope m_tasks{QStringLiteral("ServiceRegistry")};
};

} // namespace quorvan
