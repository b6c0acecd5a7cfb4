// The install steps of the foundation, the unlock and the account (ServiceRegistry::start).
#include "shell/service_registry_entries.h"

#include <QPointer>

namespace quorvan {

// The crypto worker and the settings, which every later step reads; the settings store starts
// reading as the database opens.
void ServiceRegistry::installFoundation()
{
    // Calling the accessors for their side effect makes the entries, and the returned references
    // are dropped. The order matters twice: later steps find these entries already made, and
    // disposal runs backwards through it.
    cryptoService();
    rsaKeyService();
    settingsStore();
    deviceInfoService();
}

// What holds the vault's key: the session state, the unlock and the biometric unlock over it.
void ServiceRegistry::installUnlock()
{
    // The session state comes before AuthService, which is handed a pointer to it while it is
    // being made.
    sessionStateService();
    authService();
    biometricService();
}

// The account service's client, the session over it and the sign-in.
void ServiceRegistry::installAccount()
{
    // The token storage and both notifiers precede the client that takes them, and the client
    // precedes the session built over it. A new entry belongs below everything its make function
    // reads.
    tokenStorage();
    sessionEndedNotifier();
    upgradeRequiredNotifier();
    emailVerificationPrompt();
    apiClient();
    authApiService();
    srpClientService();
    sessionManager();
    sessionKeepAlive();
    secondFactorPrompt();
    signInFlow();
    pdfService();
}

CryptoService& ServiceRegistry::cryptoService()
{
    // This service sits directly in Entries instead of going through entry(), so the flag serves
    // only to add its name to the creation order once, at the first read. No dispose function is
    // registered for it here.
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

SettingsStore& ServiceRegistry::settingsStore()
{
    return entry(m_entries->settingsStore, "SettingsStore", [this] {
        auto store = std::make_unique<SettingsStore>(m_database);
        // Reading starts inside the make function, so it is already under way when the first
        // caller gets the store. Code that needs loaded values still has to await ready(), as the
        // connectivity host task below does.
        store->startLoading();
        return store;
    });
}

DeviceInfoService& ServiceRegistry::deviceInfoService()
{
    // The registry's constructor puts an in-memory store in place of a missing one, so this
    // dereference has an object even with an empty environment.
    return entry(m_entries->deviceInfo, "DeviceInfoService",
                 [this] { return std::make_unique<DeviceInfoService>(*m_env.secureStore); });
}

SessionStateService& ServiceRegistry::sessionStateService()
{
    return entry(m_entries->sessionState, "SessionStateService", [this] {
        auto state = std::make_unique<SessionStateService>(&settingsStore());
        // The load may finish after the state has gone, so the task holds a guarded pointer. It is
        // passed as a parameter because a coroutine keeps its parameters in its own frame, while
        // captures would die with the temporary lambda.
        QPointer<SessionStateService> guard(state.get());
        m_tasks.start(
            [](QPointer<SessionStateService> s) -> QCoro::Task<> {
                if (!s || s->isInitialized()) {
                    co_return;
                }
                co_await s->loadFromSettings();
                // The state can be destroyed during the await, so the pointer is tested again
                // before it is used.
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
        // The test is for presence, not for a nonzero value: an override of 0 is passed on as 0,
        // while no override leaves the service's own delay.
        if (m_env.authEntryDelayMs) {
            auth->setEntryDelayMs(*m_env.authEntryDelayMs);
        }
        return auth;
    });
}

BiometricService& ServiceRegistry::biometricService()
{
    return entry(m_entries->biometric, "BiometricService", [this] {
        // The service gets a plain pointer to the secure store, which the environment keeps
        // owning. The prompt may be null, as the constructor fills in no default for it.
        auto service = std::make_unique<BiometricService>(&settingsStore(), m_env.secureStore.get(),
                                                          m_env.biometricPrompt);
        // Nobody waits for this task here, so callers can receive the service before it has
        // finished. The registry's destructor cancels m_tasks before it runs the disposers.
        m_tasks.start(service->initialize(), "starting biometrics");
        return service;
    });
}

TokenStorage& ServiceRegistry::tokenStorage()
{
    return entry(m_entries->tokens, "TokenStorage",
                 [this] { return std::make_unique<TokenStorage>(*m_env.secureStore); });
}

SessionEndedNotifier& ServiceRegistry::sessionEndedNotifier()
{
    return entry(m_entries->sessionEnded, "SessionEndedNotifier",
                 [] { return std::make_unique<SessionEndedNotifier>(); });
}

UpgradeRequiredNotifier& ServiceRegistry::upgradeRequiredNotifier()
{
    return entry(m_entries->upgradeRequired, "UpgradeRequiredNotifier",
                 [] { return std::make_unique<UpgradeRequiredNotifier>(); });
}

EmailVerificationPrompt& ServiceRegistry::emailVerificationPrompt()
{
    return entry(m_entries->emailPrompt, "EmailVerificationPrompt",
                 [] { return std::make_unique<EmailVerificationPrompt>(); });
}

ApiClient& ServiceRegistry::apiClient()
{
    return entry(m_entries->api, "ApiClient", [this] {
        TokenStorage& tokens = tokenStorage();
        SessionEndedNotifier& ended = sessionEndedNotifier();
        // The callback below holds this guarded pointer, so a demand for an upgrade that arrives
        // once the notifier has gone is dropped.
        QPointer<UpgradeRequiredNotifier> upgrade(&upgradeRequiredNotifier());
        ApiClientOptions options;
        // Without an override the options keep their default origin.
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

SrpClientService& ServiceRegistry::srpClientService()
{
    return entry(m_entries->srp, "SrpClientService", [] { return std::make_unique<SrpClientService>(); });
}

SessionManager& ServiceRegistry::sessionManager()
{
    return entry(m_entries->session, "SessionManager", [this] {
        // Braces evaluate their elements from left to right, so a registry that was not started
        // makes missing collaborators in the order written here, each with its own inputs first.
        SessionManager::Collaborators c{
            tokenStorage(), apiClient(),     authApiService(), srpClientService(),     deviceInfoService(),
            authService(),  cryptoService(), rsaKeyService(),  sessionEndedNotifier(), *m_env.hostLookup};
        auto session = std::make_unique<SessionManager>(c);
        m_tasks.start(session->initialize(), "reading the stored session");
        // The host the connectivity check resolves is a setting; the built-in default stands
        // until (and unless) it has been read.
        m_tasks.start(
            [](QPointer<SessionManager> target, SettingsStore* settings) -> QCoro::Task<> {
                // A failed settings read ends here quietly and leaves the host as it was, since
                // the session can work without this setting.
                try {
                    co_await settings->ready();
                    // The session may have gone during the await; host then stays empty and
                    // nothing is set. A stored value of only spaces is ignored too, and one with
                    // spaces around it is applied without them.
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

SessionKeepAlive& ServiceRegistry::sessionKeepAlive()
{
    // SessionKeepAlive needs its dispose() run when the registry goes. Being made after the
    // session and AuthService, it is disposed before them.
    return entry(
        m_entries->keepAlive, "SessionKeepAlive",
        [this] {
            auto keepAlive = std::make_unique<SessionKeepAlive>(sessionManager(), authService());
            return keepAlive;
        },
        &SessionKeepAlive::dispose);
}

SecondFactorPrompt& ServiceRegistry::secondFactorPrompt()
{
    return entry(m_entries->secondFactor, "SecondFactorPrompt",
                 [this] { return makeSecondFactorPrompt(sessionManager()); });
}

SignInFlow& ServiceRegistry::signInFlow()
{
    return entry(m_entries->signInFlow, "SignInFlow", [this] {
        // Unlike the braces above, function arguments have no fixed evaluation order, so without
        // start() these inputs may be made in varying order.
        return std::make_unique<SignInFlow>(authService(), sessionManager(), secondFactorPrompt(),
                                            cryptoService());
    });
}

PdfService& ServiceRegistry::pdfService()
{
    return entry(m_entries->pdf, "PdfService", [] { return std::make_unique<PdfService>(); });
}

// Made on first use, by the main interface, which asks for the new master password when the check
// finds it changed on another device; the sign-in and lock screens ask the account service nothing
// of their own.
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
            // Each connection below stores its own copy of the lambda, so the flag is shared. With
            // a plain bool per copy, a start through one signal would be unknown to the other,
            // which could start the check again or fail to stop it.
            auto running = std::make_shared<bool>(false);
            const auto follow = [check, &session, &auth, running] {
                const bool wanted = session.hasRemoteSession() && auth.isAuthenticated() && !auth.isLocked();
                // Only a change of the wanted state acts: a second signal with the vault still
                // open finds true and true and does nothing. The flag is set before the call, so a
                // signal raised during it cannot start the check twice.
                if (wanted && !*running) {
                    *running = true;
                    check->startPeriodicSync();
                } else if (!wanted && *running) {
                    *running = false;
                    check->stopPeriodicSync();
                }
            };
            // With the service as context object, Qt drops both connections when it is destroyed,
            // so the lambda never runs with a dangling check pointer.
            connect(&auth, &AuthService::changed, check, follow);
            connect(&session, &SessionManager::changed, check, follow);
            // The vault may already be open when this entry is first used, with its signals long
            // past. Without this call the check would wait for the next change.
            follow();
            return service;
        },
        &AccountSyncService::dispose);
}

} // namespace quorvan
