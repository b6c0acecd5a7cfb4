/*
 * Brings up an in-process account service, a real vault and the client objects between them, then
 * takes them down in a fixed order. Requests run from the session manager through the API service
 * and client to the service, which records them for later counting. The service, token storage and
 * session manager all read the one test clock, so moving it ages tokens on both sides at once.
 * Account registration and second-factor set-up are built on top of that stack and need it
 * complete.
 */
#include "session_fixture.h"

#include "services/app/registration_orchestrator.h"

namespace quorvan::test {

void SessionTest::SetUp()
{
    LocalAccountService::Options options;
    options.recordRequests = true;
    options.clock = [this] { return clockNow; };
    service = std::make_unique<LocalAccountService>(options);
    // Listening comes before the client options below, which take their origin from the running
    // service. A failed assertion here skips the test body, but TearDown still runs.
    ASSERT_NE(service->listen(), 0);

    // The vault side as the registry builds it; the account side below runs on the test's clock,
    // which the registry does not take.
    vault = TestVault::build().named(QStringLiteral("session")).open();
    database = &vault->database();
    settings = &vault->settings();
    auth = &vault->auth();

    tokens = std::make_unique<TokenStorage>(store, [this] { return clockNow; });
    ApiClientOptions clientOptions;
    clientOptions.origin = service->origin();
    clientOptions.connectTimeout = std::chrono::seconds(5);
    clientOptions.receiveTimeout = std::chrono::seconds(5);
    client = std::make_unique<ApiClient>(
        sessionEnded, *tokens, [this](std::optional<QString> v) { upgradeReports << v; }, clientOptions);
    api = std::make_unique<AuthApiService>(*client);
    device = std::make_unique<DeviceInfoService>(store);
    session = makeSessionManager();
}

void SessionTest::TearDown()
{
    // The manager was built on the vault's auth service and on the client, so it goes before both;
    // the service goes last.
    session.reset();
    vault.reset();
    client.reset();
    service.reset();
}

SessionManager::Collaborators SessionTest::collaborators()
{
    return {*tokens,
            *client,
            *api,
            srp,
            *device,
            *auth,
            vault->registry().cryptoService(),
            vault->registry().rsaKeyService(),
            sessionEnded,
            hosts};
}

std::unique_ptr<SessionManager> SessionTest::makeSessionManager()
{
    return std::make_unique<SessionManager>(collaborators(), clock);
}

void SessionTest::registerAccount(bool kdfV2, const QString& password)
{
    // The local vault comes first because the orchestrator takes its data key and wrapped key from
    // it. A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(run(auth->registerVault(kEmail, password, kdfV2)));
    RegistrationOrchestrator orchestrator(*session, vault->registry().cryptoService(), auth->recoveryKeys(),
                                          vault->registry().rsaKeyService());
    orchestrator.setCredentials(kEmail, password);
    run(orchestrator.setDataKeyFromAuth(auth->dataKey(), *run(auth->getEncryptedDataKeyBase64())));
    ASSERT_TRUE(run(orchestrator.registerWithApi({})))
        << orchestrator.error().value_or(QString()).toStdString();
    ASSERT_TRUE(session->hasRemoteSession());
}

QByteArray SessionTest::enableSecondFactor()
{
    const auto stepUpToken = run(session->stepUp(QStringLiteral("two_fa_setup"), kPassword));
    run(api->setup2FA(stepUpToken));
    const auto secret = service->totpSecret(kEmail);
    EXPECT_TRUE(secret);
    const auto reply = run(api->verify2FA({totpNow(*secret), std::nullopt}));
    // Switching the factor on yields a new session token, which the manager must take over to stay
    // signed in.
    run(session->adoptReplacementSession(reply.sessionToken));
    return *secret;
}

QString SessionTest::totpNow(const QByteArray& secret) const
{
    return LocalAccountService::totpCode(secret, clockNow.toSecsSinceEpoch());
}

int SessionTest::requestCount(const QString& pathSuffix) const
{
    int count = 0;
    for (const auto& request : service->requests()) {
        count += request.path.endsWith(pathSuffix) ? 1 : 0;
    }
    return count;
}

std::optional<QString> SessionTest::setting(const QString& key)
{
    return storedSetting(*settings, *database, key);
}

} // namespace quorvan::test
