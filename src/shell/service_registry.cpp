#include "shell/service_registry.h"

#include "shell/local_sync_section.h"
#include "shell/manager_sync_source.h"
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
#include "services/app/host_lookup.h"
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
#include "services/import_export/export_staging.h"
#include "services/import_export/import_export_log.h"
#include "services/import_export/import_service.h"
#include "services/local_sync/item_change_push.h"
#include "services/sharing/sharing_services.h"
#include "services/sync/account_sync_service.h"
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
#include "widgets/kit/qt_file_dialogs.h"
#include "widgets/menus/app_actions.h"
#include "widgets/menus/app_menus.h"
#include "widgets/settings/settings_screen.h"

#include "services/local_sync/avahi_discovery_backend.h"
#include "services/local_sync/local_sync_manager.h"
#include "services/local_sync/local_sync_networks.h"
#include "services/local_sync/sync_timers.h"
#include "services/sync/device_attestation.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QThreadPool>
#include <QVariant>

#include <algorithm>
#include <utility>

namespace quorvan {

namespace {
constexpr const char* kRegistryProperty = "quorvanServiceRegistry";
}

struct ServiceRegistry::Entries {
    // The crypto worker and the services over it come first, so they go last: every entry that
    // sends them work is disposed before the worker's thread is joined, and requests still queued
    // then fail with TaskCancelled rather than answering a service that is gone.
    WorkerService worker;
    CryptoService crypto{worker};
    RsaKeyService rsa;
    std::unique_ptr<AppUpdateService> appUpdate;
    std::unique_ptr<AppMenuHost> menuHost;
    std::unique_ptr<SettingsStore> settingsStore;
    std::unique_ptr<SessionStateService> sessionState;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<BiometricService> biometric;
    std::unique_ptr<TokenStorage> tokens;
    std::unique_ptr<UpgradeRequiredNotifier> upgradeRequired;
    std::unique_ptr<SessionEndedNotifier> sessionEnded;
    std::unique_ptr<EmailVerificationPrompt> emailPrompt;
    std::unique_ptr<DeviceInfoService> deviceInfo;
    std::unique_ptr<SrpClientService> srp;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<AuthApiService> authApi;
    std::unique_ptr<SessionManager> session;
    std::unique_ptr<SecondFactorPrompt> secondFactor;
    std::unique_ptr<SignInFlow> signInFlow;
    std::unique_ptr<LocalDataWipe> localDataWipe;
    std::unique_ptr<AccountSyncService> accountSync;
    std::unique_ptr<SessionKeepAlive> keepAlive;
    std::unique_ptr<SearchIndexService> searchIndex;
    std::unique_ptr<ChangeLogService> changeLog;
    std::unique_ptr<LinkService> links;
    std::unique_ptr<ItemsRepository> items;
    std::unique_ptr<BridgeManager> bridge;
    std::unique_ptr<SettingsViewModel> settingsViewModel;
    std::unique_ptr<DevicePrivacyPlatform> privacyPlatform;
    std::unique_ptr<ClipboardGuard> clipboard;
    std::unique_ptr<PdfService> pdf;
    std::unique_ptr<ScreenCaptureGuard> screenCapture;
    std::unique_ptr<AutoLockService> autoLock;
    std::unique_ptr<ManagerSyncSource> syncSource;
    std::unique_ptr<HomeViewModel> home;
    std::unique_ptr<TasksViewModel> tasks;
    std::unique_ptr<ItemBindingUpgrade> itemBinding;
    std::unique_ptr<SecureFileStorage> fileStorage;
    std::unique_ptr<FileCache> fileCache;
    std::unique_ptr<VaultFilesRepository> vaultFiles;
    std::unique_ptr<SearchIndexUpgrade> searchUpgrade;
    std::unique_ptr<RemindersService> reminders;
    std::unique_ptr<RemindersViewModel> remindersViewModel;
    std::unique_ptr<NotesViewModel> notesViewModel;
    std::unique_ptr<BackupService> backups;
    std::unique_ptr<ExportService> exportService;
    std::unique_ptr<ImportService> importService;
    std::unique_ptr<sharing::SharingServices> sharing;
    std::unique_ptr<AutoBackupManager> autoBackups;
    // What the local sync manager runs on, made with it and kept until it is gone.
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
    std::unique_ptr<FilePickerService> filePicker;
    std::unique_ptr<SettingsRequestHolder> settingsRequests;
    std::unique_ptr<OtpViewModel> otp;
    std::unique_ptr<ItemChangePush> itemChangePush;
    std::unique_ptr<SharingStoreSources> sharingSources;
    std::unique_ptr<SharingViewModel> sharingViewModel;
    std::unique_ptr<LocalSyncUi> localSyncUi;
    std::unique_ptr<DeviceLabels> deviceLabels;
    std::unique_ptr<DatabaseAnalyticsService> analytics;
    std::unique_ptr<BackupLocationSource> backupLocation;
    bool cryptoMade = false;
    bool rsaMade = false;
};

ServiceRegistry::ServiceRegistry(db::AppDatabase& database, RegistryEnvironment environment, QObject* parent)
    : QObject(parent), m_database(database), m_env(std::move(environment)),
      m_actionTargets(std::make_unique<AppActionTargets>()), m_entries(std::make_unique<Entries>())
{
    if (!m_env.secureStore) {
        m_env.secureStore = std::make_shared<InMemorySecureStore>();
    }
    if (!m_env.hostLookup) {
        m_env.hostLookup = std::make_shared<SystemHostLookup>();
    }
    if (!m_env.fileDialogs) {
        m_env.fileDialogs = std::make_shared<QtFileDialogs>();
    }
}

ServiceRegistry::~ServiceRegistry()
{
    // The hooks' work stops before the entries it uses go.
    m_tasks.cancel();
    settleOutstandingWork();
    for (auto it = m_disposers.rbegin(); it != m_disposers.rend(); ++it) {
        (*it)();
    }
}

namespace {

// Counts the answers of finished futures delivered on this thread while it is installed.
class FutureAnswerCounter : public QObject {
  public:
    FutureAnswerCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~FutureAnswerCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int take() { return std::exchange(m_count, 0); }

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::FutureCallOut) {
            ++m_count;
        }
        return false;
    }

  private:
    int m_count = 0;
};

} // namespace

void ServiceRegistry::settleOutstandingWork()
{
    // A store call whose caller has gone (a closed view) still resumes when the database or the
    // worker pool answers, and goes on in the service that made it: those answers are delivered
    // while every service stands. A resumed call may queue one more step or release another call
    // waiting its turn, so this goes on until a round delivers nothing (bounded, should something
    // keep asking; pool work is waited for at most a moment in all, as a long derivation may run).
    if (!QCoreApplication::instance()) {
        return;
    }
    FutureAnswerCounter answers;
    QElapsedTimer poolWait;
    poolWait.start();
    constexpr int kMaxRounds = 64;
    constexpr qint64 kPoolWaitMs = 2000;
    for (int round = 0; round < kMaxRounds; ++round) {
        // A request to the account service still in flight (a sign-in's follow-up work) fails now,
        // while the services waiting for it stand: once its network access goes it never answers.
        const int cancelled = m_entries->api ? m_entries->api->cancelAll() : 0;
        try {
            m_database.settled().waitForFinished();
        } catch (const std::exception&) {
            // Closed: nothing more comes from the database, but answers already given still go out.
        }
        QThreadPool::globalInstance()->waitForDone(
            int(std::max<qint64>(0, kPoolWaitMs - poolWait.elapsed())));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::FutureCallOut);
        if (answers.take() == 0 && cancelled == 0) {
            return;
        }
    }
}

ServiceRegistry* ServiceRegistry::of(const QObject* view)
{
    for (const QObject* o = view; o; o = o->parent()) {
        const QVariant value = o->property(kRegistryProperty);
        if (value.isValid()) {
            return static_cast<ServiceRegistry*>(value.value<QObject*>());
        }
    }
    return nullptr;
}

void ServiceRegistry::attachTo(QObject* scope)
{
    scope->setProperty(kRegistryProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

template <typename T, typename Make>
T& ServiceRegistry::entry(std::unique_ptr<T>& slot, const char* name, Make make, void (T::*dispose)())
{
    if (!slot) {
        // Inputs are made inside make(), so they are listed before this entry.
        std::unique_ptr<T> made = make();
        slot = std::move(made);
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

void ServiceRegistry::start()
{
    sessionKeepAlive();
    searchIndexUpgrade();
    itemBindingUpgrade();
    vaultFilesRepository();
    autoBackupManager();
    bridgeManager();
    localSyncManager();
    clipboardGuard();
    screenCaptureGuard();
    deviceLabels();
    sweepInterruptedExports();
}

void ServiceRegistry::sweepInterruptedExports()
{
    // An export a crash interrupted left the vault in the clear in the private staging folder.
    try {
        ExportStaging::sweep(secureFileStorage().exportStagingDir());
    } catch (const std::exception& e) {
        qCWarning(lcImportExport).noquote()
            << "ServiceRegistry: sweeping interrupted exports failed:" << e.what();
    }
}

CryptoService& ServiceRegistry::cryptoService()
{
    if (!m_entries->cryptoMade) {
        m_entries->cryptoMade = true;
        m_created << QStringLiteral("CryptoService");
    }
    return m_entries->crypto;
}

RsaKeyService& ServiceRegistry::rsaKeyService()
{
    if (!m_entries->rsaMade) {
        m_entries->rsaMade = true;
        m_created << QStringLiteral("RsaKeyService");
    }
    return m_entries->rsa;
}

AppUpdateService& ServiceRegistry::appUpdateService()
{
    return entry(m_entries->appUpdate, "AppUpdateService", [this] {
        return std::make_unique<AppUpdateService>(&settingsStore(), m_env.updateFeedUrl);
    });
}

AppMenuHost& ServiceRegistry::appMenuHost()
{
    return entry(m_entries->menuHost, "AppMenuHost", [] { return std::make_unique<AppMenuHost>(); });
}

SettingsStore& ServiceRegistry::settingsStore()
{
    return entry(m_entries->settingsStore, "SettingsStore", [this] {
        auto store = std::make_unique<SettingsStore>(m_database);
        store->startLoading();
        return store;
    });
}

SessionStateService& ServiceRegistry::sessionStateService()
{
    return entry(m_entries->sessionState, "SessionStateService", [this] {
        auto state = std::make_unique<SessionStateService>(&settingsStore());
        QPointer<SessionStateService> guard(state.get());
        m_tasks.start(
            [](QPointer<SessionStateService> s) -> QCoro::Task<> {
                if (!s || s->isInitialized()) {
                    co_return;
                }
                co_await s->loadFromSettings();
                if (s) {
                    s->markInitialized();
                }
            }(guard),
            "reading the session state");
        return state;
    });
}

AuthService& ServiceRegistry::authService()
{
    return entry(m_entries->auth, "AuthService", [this] {
        auto auth = std::make_unique<AuthService>(&settingsStore(), &cryptoService());
        auth->setSessionState(&sessionStateService());
        if (m_env.authEntryDelayMs) {
            auth->setEntryDelayMs(*m_env.authEntryDelayMs);
        }
        return auth;
    });
}

BiometricService& ServiceRegistry::biometricService()
{
    return entry(m_entries->biometric, "BiometricService", [this] {
        auto service = std::make_unique<BiometricService>(&settingsStore(), m_env.secureStore.get());
        m_tasks.start(service->initialize(), "starting biometrics");
        return service;
    });
}

TokenStorage& ServiceRegistry::tokenStorage()
{
    return entry(m_entries->tokens, "TokenStorage",
                 [this] { return std::make_unique<TokenStorage>(*m_env.secureStore); });
}

UpgradeRequiredNotifier& ServiceRegistry::upgradeRequiredNotifier()
{
    return entry(m_entries->upgradeRequired, "UpgradeRequiredNotifier",
                 [] { return std::make_unique<UpgradeRequiredNotifier>(); });
}

SessionEndedNotifier& ServiceRegistry::sessionEndedNotifier()
{
    return entry(m_entries->sessionEnded, "SessionEndedNotifier",
                 [] { return std::make_unique<SessionEndedNotifier>(); });
}

EmailVerificationPrompt& ServiceRegistry::emailVerificationPrompt()
{
    return entry(m_entries->emailPrompt, "EmailVerificationPrompt",
                 [] { return std::make_unique<EmailVerificationPrompt>(); });
}

DeviceInfoService& ServiceRegistry::deviceInfoService()
{
    return entry(m_entries->deviceInfo, "DeviceInfoService",
                 [this] { return std::make_unique<DeviceInfoService>(*m_env.secureStore); });
}

SrpClientService& ServiceRegistry::srpClientService()
{
    return entry(m_entries->srp, "SrpClientService", [] { return std::make_unique<SrpClientService>(); });
}

ApiClient& ServiceRegistry::apiClient()
{
    return entry(m_entries->api, "ApiClient", [this] {
        TokenStorage& tokens = tokenStorage();
        SessionEndedNotifier& ended = sessionEndedNotifier();
        QPointer<UpgradeRequiredNotifier> upgrade(&upgradeRequiredNotifier());
        ApiClientOptions options;
        if (m_env.accountServiceOrigin) {
            options.origin = *m_env.accountServiceOrigin;
        }
        auto client = std::make_unique<ApiClient>(
            ended, tokens,
            [upgrade](std::optional<QString> minVersion) {
                if (upgrade) {
                    upgrade->report(std::move(minVersion));
                }
            },
            options);
        m_tasks.start(client->init(), "starting the account client");
        return client;
    });
}

AuthApiService& ServiceRegistry::authApiService()
{
    return entry(m_entries->authApi, "AuthApiService",
                 [this] { return std::make_unique<AuthApiService>(apiClient()); });
}

SessionManager& ServiceRegistry::sessionManager()
{
    return entry(m_entries->session, "SessionManager", [this] {
        SessionManager::Collaborators c{
            tokenStorage(), apiClient(),     authApiService(), srpClientService(),     deviceInfoService(),
            authService(),  cryptoService(), rsaKeyService(),  sessionEndedNotifier(), *m_env.hostLookup};
        auto session = std::make_unique<SessionManager>(c);
        m_tasks.start(session->initialize(), "reading the stored session");
        // The host the connectivity check resolves is a setting; the built-in default stands
        // until (and unless) it has been read.
        m_tasks.start(
            [](QPointer<SessionManager> target, SettingsStore* settings) -> QCoro::Task<> {
                try {
                    co_await settings->ready();
                    const auto host = target ? settings->find(setting::connectivityCheckHost) : std::nullopt;
                    if (target && host && !host->trimmed().isEmpty()) {
                        target->setConnectivityHost(host->trimmed());
                    }
                } catch (const std::exception&) {
                }
            }(QPointer<SessionManager>(session.get()), &settingsStore()),
            "reading the connectivity host");
        return session;
    });
}

SecondFactorPrompt& ServiceRegistry::secondFactorPrompt()
{
    return entry(m_entries->secondFactor, "SecondFactorPrompt",
                 [this] { return makeSecondFactorPrompt(sessionManager()); });
}

SignInFlow& ServiceRegistry::signInFlow()
{
    return entry(m_entries->signInFlow, "SignInFlow", [this] {
        return std::make_unique<SignInFlow>(authService(), sessionManager(), secondFactorPrompt(),
                                            cryptoService());
    });
}

LocalDataWipe& ServiceRegistry::localDataWipe()
{
    return entry(m_entries->localDataWipe, "LocalDataWipe", [this] { return makeLocalDataWipe(*this); });
}

AccountSyncService& ServiceRegistry::accountSyncService()
{
    return entry(
        m_entries->accountSync, "AccountSyncService",
        [this] {
            SessionManager& session = sessionManager();
            AuthService& auth = authService();
            auto service = std::make_unique<AccountSyncService>(auth, session);
            // The check belongs to an open vault with an account session, as the keep-alive does:
            // it runs at once when one opens, then every 300 seconds, and stops at the lock, at
            // sign-out and when the session ends, so the sign-in and lock screens renew nothing.
            AccountSyncService* check = service.get();
            auto running = std::make_shared<bool>(false);
            const auto follow = [check, &session, &auth, running] {
                const bool wanted = session.hasRemoteSession() && auth.isAuthenticated() && !auth.isLocked();
                if (wanted && !*running) {
                    *running = true;
                    check->startPeriodicSync();
                } else if (!wanted && *running) {
                    *running = false;
                    check->stopPeriodicSync();
                }
            };
            connect(&auth, &AuthService::changed, check, follow);
            connect(&session, &SessionManager::changed, check, follow);
            follow();
            return service;
        },
        &AccountSyncService::dispose);
}

SessionKeepAlive& ServiceRegistry::sessionKeepAlive()
{
    return entry(
        m_entries->keepAlive, "SessionKeepAlive",
        [this] {
            auto keepAlive = std::make_unique<SessionKeepAlive>(sessionManager(), authService());
            return keepAlive;
        },
        &SessionKeepAlive::dispose);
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

BridgeManager& ServiceRegistry::bridgeManager()
{
    return entry(m_entries->bridge, "BridgeManager", [this] {
        // Made over these like the other platforms' bridge, which keeps none of them.
        authService();
        itemsRepository();
        settingsStore();
        auto bridge = std::make_unique<BridgeManager>();
        bridge->initialize();
        return bridge;
    });
}

SettingsViewModel& ServiceRegistry::settingsViewModel()
{
    return entry(
        m_entries->settingsViewModel, "SettingsViewModel",
        [this] {
            SettingsStore& settings = settingsStore();
            ItemsRepository& items = itemsRepository();
            AuthService& auth = authService();
            SessionManager& session = sessionManager();
            auto model = std::make_unique<SettingsViewModel>(settings, &items, &auth, &session);
            return model;
        },
        &SettingsViewModel::dispose);
}

DevicePrivacyPlatform& ServiceRegistry::devicePrivacyPlatform()
{
    return entry(m_entries->privacyPlatform, "DevicePrivacyPlatform",
                 [] { return std::make_unique<DevicePrivacyPlatform>(); });
}

PdfService& ServiceRegistry::pdfService()
{
    return entry(m_entries->pdf, "PdfService", [] { return std::make_unique<PdfService>(); });
}

ClipboardGuard& ServiceRegistry::clipboardGuard()
{
    return entry(m_entries->clipboard, "ClipboardGuard", [this] {
        SettingsStore& settings = settingsStore();
        DevicePrivacyPlatform& platform = devicePrivacyPlatform();
        AuthService& auth = authService();
        QPointer<AuthService> probe(&auth);
        ClipboardGuard::AuthProbe authProbe{[probe] { return probe && probe->isLocked(); },
                                            [probe] { return probe && probe->isAuthenticated(); }};
        auto guard = std::make_unique<ClipboardGuard>(settings, platform, authProbe);
        connect(&auth, &AuthService::changed, guard.get(), &ClipboardGuard::onAuthChanged);
        m_tasks.start(guard->load(), "reading the guard's setting");
        return guard;
    });
}

ScreenCaptureGuard& ServiceRegistry::screenCaptureGuard()
{
    return entry(m_entries->screenCapture, "ScreenCaptureGuard", [this] {
        SettingsStore& settings = settingsStore();
        auto guard = std::make_unique<ScreenCaptureGuard>(settings, devicePrivacyPlatform());
        m_tasks.start(guard->load(), "reading the guard's setting");
        return guard;
    });
}

AutoLockService& ServiceRegistry::autoLockService()
{
    return entry(
        m_entries->autoLock, "AutoLockService",
        [this] {
            AuthService& auth = authService();
            SettingsStore& settings = settingsStore();
            SessionManager& session = sessionManager();
            QPointer<SessionManager> s(&session);
            // Auto-lock waits while the account's e-mail address still has to be verified.
            AutoLockVerificationSource source{&session, [s] {
                                                  return s && !s->emailVerified() &&
                                                         (s->hasRemoteSession() ||
                                                          s->verificationDeadline().has_value());
                                              }};
            auto service = std::make_unique<AutoLockService>(&auth, &settings, source);
            return service;
        },
        &AutoLockService::dispose);
}

HomeViewModel& ServiceRegistry::homeViewModel()
{
    return entry(m_entries->home, "HomeViewModel", [this] {
        ItemsRepository& items = itemsRepository();
        AuthService& auth = authService();
        SearchIndexService& search = searchIndexService();
        SettingsStore& settings = settingsStore();
        LinkService& links = linkService();
        SharedItemsSource& sharing = sharingStoreSources();
        LocalSyncSource& sync = localSyncSource();
        return std::make_unique<HomeViewModel>(items, auth, search, settings, links, sharing, &sync);
    });
}

LocalSyncSource& ServiceRegistry::localSyncSource()
{
    return entry(m_entries->syncSource, "ManagerSyncSource",
                 [this] { return std::make_unique<ManagerSyncSource>(localSyncManager()); });
}

TasksViewModel& ServiceRegistry::tasksViewModel()
{
    return entry(
        m_entries->tasks, "TasksViewModel",
        [this] {
            ItemsRepository& items = itemsRepository();
            AuthService& auth = authService();
            SessionStateService& session = sessionStateService();
            TaskSharingSource& sharing = sharingStoreSources();
            return std::make_unique<TasksViewModel>(items, auth, session, sharing);
        },
        &TasksViewModel::dispose);
}

RemindersService& ServiceRegistry::remindersService()
{
    return entry(m_entries->reminders, "RemindersService", [this] {
        ItemsRepository& items = itemsRepository();
        return std::make_unique<RemindersService>(m_database, items);
    });
}

RemindersViewModel& ServiceRegistry::remindersViewModel()
{
    return entry(m_entries->remindersViewModel, "RemindersViewModel", [this] {
        RemindersService& service = remindersService();
        AuthService& auth = authService();
        SettingsViewModel& settings = settingsViewModel();
        return std::make_unique<RemindersViewModel>(service, auth, settings);
    });
}

NotesViewModel& ServiceRegistry::notesViewModel()
{
    return entry(m_entries->notesViewModel, "NotesViewModel", [this] {
        ItemsRepository& items = itemsRepository();
        AuthService& auth = authService();
        SettingsStore& settings = settingsStore();
        SessionStateService& session = sessionStateService();
        SharedItemsSource& sharing = sharingStoreSources();
        return std::make_unique<NotesViewModel>(items, auth, settings, session, sharing);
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

FilePickerService& ServiceRegistry::filePickerService()
{
    return entry(m_entries->filePicker, "FilePickerService",
                 [this] { return std::make_unique<FilePickerService>(fileDialogs()); });
}

SettingsRequestHolder& ServiceRegistry::settingsRequests()
{
    return entry(m_entries->settingsRequests, "SettingsRequestHolder",
                 [] { return std::make_unique<SettingsRequestHolder>(); });
}

OtpViewModel& ServiceRegistry::otpViewModel()
{
    return entry(m_entries->otp, "OtpViewModel", [this] {
        ItemsRepository& items = itemsRepository();
        AuthService& auth = authService();
        SettingsStore& settings = settingsStore();
        SessionStateService& session = sessionStateService();
        return std::make_unique<OtpViewModel>(items, auth, settings, session);
    });
}

SharingStoreSources& ServiceRegistry::sharingStoreSources()
{
    return entry(m_entries->sharingSources, "SharingStoreSources", [this] {
        return std::make_unique<SharingStoreSources>(sharingServices().repository(), itemChangePush());
    });
}

SharingViewModel& ServiceRegistry::sharingViewModel()
{
    return entry(m_entries->sharingViewModel, "SharingViewModel", [this] {
        auto services = SharingViewModelServices::from(sharingServices(), deviceInfoService());
        return std::make_unique<SharingViewModel>(std::move(services));
    });
}

LocalSyncUi& ServiceRegistry::localSyncUi()
{
    return entry(m_entries->localSyncUi, "LocalSyncUi", [this] {
        sync::LocalSyncManager& manager = localSyncManager();
        sharing::SharingServices& sharing = sharingServices();
        SharingViewModel& people = sharingViewModel();
        return std::make_unique<LocalSyncUi>(manager, people, sharing.contactSync());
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

DatabaseAnalyticsService& ServiceRegistry::databaseAnalyticsService()
{
    return entry(m_entries->analytics, "DatabaseAnalyticsService", [this] {
        return std::make_unique<DatabaseAnalyticsService>(m_database, itemsRepository());
    });
}

BackupLocationSource& ServiceRegistry::backupLocationSource()
{
    return entry(m_entries->backupLocation, "BackupLocationSource",
                 [this] { return makeBackupLocationSource(autoBackupManager(), fileDialogs()); });
}

ItemChangePush& ServiceRegistry::itemChangePush()
{
    return entry(m_entries->itemChangePush, "ItemChangePush", [this] {
        sharing::SharingSender& sender = sharingServices().sender();
        sync::LocalSyncManager& sync = localSyncManager();
        return std::make_unique<ItemChangePush>(sender, sync);
    });
}

} // namespace quorvan
