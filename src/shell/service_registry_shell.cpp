// The install steps of the platform's guards and the shell, and the views made on first use
// (ServiceRegistry::start).
#include "shell/service_registry_entries.h"

#include <QPointer>

namespace quorvan {

// What the desktop offers or lacks (clipboard and screen capture protection, the browser bridge)
// and the update feed.
void ServiceRegistry::installPlatform()
{
    devicePrivacyPlatform();
    clipboardGuard();
    screenCaptureGuard();
    bridgeManager();
    appUpdateService();
}

// What the shell's screens share; the root reads the settings view model as soon as it starts.
void ServiceRegistry::installShell()
{
    settingsViewModel();
    appMenuHost();
    filePickerService();
    settingsRequests();
    localDataWipe();
}

DevicePrivacyPlatform& ServiceRegistry::devicePrivacyPlatform()
{
    return entry(m_entries->privacyPlatform, "DevicePrivacyPlatform",
                 [] { return std::make_unique<DevicePrivacyPlatform>(); });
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

AppUpdateService& ServiceRegistry::appUpdateService()
{
    return entry(m_entries->appUpdate, "AppUpdateService", [this] {
        return std::make_unique<AppUpdateService>(&settingsStore(), m_env.updateFeedUrl);
    });
}

// Made on first use, by the window's root view stack: it measures idle time on the window's input
// and locks the vault when the time runs out, which a root without a window must never do.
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

AppMenuHost& ServiceRegistry::appMenuHost()
{
    return entry(m_entries->menuHost, "AppMenuHost", [] { return std::make_unique<AppMenuHost>(); });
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

LocalDataWipe& ServiceRegistry::localDataWipe()
{
    return entry(m_entries->localDataWipe, "LocalDataWipe", [this] { return makeLocalDataWipe(*this); });
}

// The views of the main interface's sections are made on first use, by the main interface after a
// sign-in: each one reads the vault (or its settings) as it is made and again at every unlock, and
// follows the vault's feed, work that waits until a window shows the section.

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

RemindersViewModel& ServiceRegistry::remindersViewModel()
{
    return entry(m_entries->remindersViewModel, "RemindersViewModel", [this] {
        RemindersService& service = remindersService();
        AuthService& auth = authService();
        SettingsViewModel& settings = settingsViewModel();
        return std::make_unique<RemindersViewModel>(service, auth, settings);
    });
}

} // namespace quorvan
