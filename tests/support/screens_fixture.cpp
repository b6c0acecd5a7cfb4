/*
 * Assembles whole installations around a local account service, so that screens can be tested with
 * real vaults, sessions and requests. SetUp starts the service, makeDevice points a device at its
 * origin, and services() hands the device's parts to a screen as plain pointers, so the device has
 * to outlive the screens using them. registerAccount and followVerificationLink bring an account
 * to the state a test starts from.
 */
#include "screens_fixture.h"

#include "foundation/crypto/rsa_key_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "services/app/registration_orchestrator.h"
#include "support/picture_checks.h"
#include "support/stored_settings.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace quorvan::test {

// The counter goes up before the comparison, so failed attempts count too: with failingClears at
// 2, the first and second calls throw and the third clears the tables.
QCoro::Task<> CountedWipe::clearDatabase()
{
    if (++clears <= failingClears) {
        throw QuorvanError(QStringLiteral("disk busy"));
    }
    co_await m_database.clearAllTables();
}

Device::Device(const QString& name, const QUrl& origin, std::chrono::milliseconds receiveTimeout)
{
    // The vault side as the registry builds it; the account side with the timeouts of the test.
    vault = TestVault::build().named(name).open();
    database = &vault->database();
    settings = &vault->settings();
    auth = &vault->auth();
    // From here each part is made from earlier ones: the token storage feeds the client, the
    // client the API service, and all three the session. Moving a line up would dereference a
    // pointer that is still empty.
    tokens = std::make_unique<TokenStorage>(store);
    ApiClientOptions options;
    options.origin = origin;
    // One argument limits both phases, so a test passing 500 ms gets that limit for connecting and
    // again for receiving.
    options.connectTimeout = receiveTimeout;
    options.receiveTimeout = receiveTimeout;
    client = std::make_unique<ApiClient>(
        sessionEnded, *tokens, [](std::optional<QString>) {}, options);
    api = std::make_unique<AuthApiService>(*client);
    deviceInfo = std::make_unique<DeviceInfoService>(store);
    biometrics = std::make_unique<BiometricService>(settings, &store);
    awaitTask(biometrics->initialize());
    SessionManager::Collaborators c{*tokens,
                                    *client,
                                    *api,
                                    srp,
                                    *deviceInfo,
                                    *auth,
                                    vault->registry().cryptoService(),
                                    vault->registry().rsaKeyService(),
                                    sessionEnded,
                                    hosts};
    session = std::make_unique<SessionManager>(c);
    signInFlow =
        std::make_unique<SignInFlow>(*auth, *session, secondFactor, vault->registry().cryptoService());
    wipe = std::make_unique<CountedWipe>(*database, *tokens);
    orchestrator = std::make_unique<RegistrationOrchestrator>(
        *session, vault->registry().cryptoService(), auth->recoveryKeys(), vault->registry().rsaKeyService());
}

// The parts built from the vault's services go before the vault. Left to member order, the vault
// would go last, after the client, token storage and secure store; here it goes ahead of them.
Device::~Device()
{
    orchestrator.reset();
    wipe.reset();
    signInFlow.reset();
    session.reset();
    biometrics.reset();
    vault.reset();
}

SignInServices Device::services()
{
    SignInServices s;
    s.auth = auth;
    s.session = session.get();
    s.settings = settings;
    s.biometrics = biometrics.get();
    s.signInFlow = signInFlow.get();
    s.secondFactor = &secondFactor;
    s.api = api.get();
    s.wipe = wipe.get();
    s.pdf = &pdf;
    s.crypto = &vault->registry().cryptoService();
    s.rsa = &vault->registry().rsaKeyService();
    // Stands in for the save dialog: every call writes into a new folder, so saving the same name
    // twice never collides. A failed open or a short write gives nullopt.
    s.saveFile = [](QWidget*, QString, QString name, QByteArray bytes) -> std::optional<QString> {
        const QString path = freshDir(QStringLiteral("kit")) + QLatin1Char('/') + name;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            return std::nullopt;
        }
        return path;
    };
    return s;
}

// Flushes the store before reading the table, so the answer is what reached the database and not a
// value still waiting to be written.
std::optional<QString> Device::setting(const QString& key)
{
    return test::storedSetting(*settings, *database, key);
}

TestWindow::TestWindow() : window(std::make_unique<QWidget>())
{
    window->resize(1000, 800);
    nav = new Navigator(window.get());
    window->show();
}

TestWindow::~TestWindow() = default;

void TestWindow::show(QWidget* page)
{
    nav->push(page);
}

void ScreensTest::SetUp()
{
    // Set before any device exists, so that vaults made by the test derive their keys at these
    // costs; TearDown puts the default-constructed value back.
    setKdfCostsForTesting({1000, 64, 1});
    service = std::make_unique<LocalAccountService>(serviceOptions);
    ASSERT_NE(service->listen(), 0);
}

void ScreensTest::TearDown()
{
    service.reset();
    setKdfCostsForTesting({});
}

// The limit of 60 seconds applies to each device in turn, so three busy ones can take 180. A
// timeout is recorded as a failure and the next device is still waited for.
void ScreensTest::waitForFollowUps(std::initializer_list<Device*> devices)
{
    for (Device* device : devices) {
        if (device && device->session) {
            EXPECT_TRUE(waitUntil([device] { return !device->session->hasRunningWork(); }, 60'000));
        }
    }
}

std::unique_ptr<Device> ScreensTest::makeDevice(const QString& name, std::chrono::milliseconds receiveTimeout)
{
    return std::make_unique<Device>(name, service->origin(), receiveTimeout);
}

// The vault comes first because the data key sent to the service is read from it. The orchestrator
// is a local one, so the device's own keeps no credentials from this. A failed ASSERT leaves only
// this helper, not the calling test.
void ScreensTest::registerAccount(Device& device, const QString& password, bool verified)
{
    ASSERT_TRUE(awaitTask(device.auth->registerVault(kEmail, password, false)));
    RegistrationOrchestrator orchestrator(*device.session, device.vault->registry().cryptoService(),
                                          device.auth->recoveryKeys(),
                                          device.vault->registry().rsaKeyService());
    orchestrator.setCredentials(kEmail, password);
    awaitTask(orchestrator.setDataKeyFromAuth(device.auth->dataKey(),
                                              *awaitTask(device.auth->getEncryptedDataKeyBase64())));
    ASSERT_TRUE(awaitTask(orchestrator.registerWithApi({})));
    if (verified) {
        service->markEmailVerified(kEmail);
    }
}

void ScreensTest::followVerificationLink(const QString& email)
{
    const auto code = service->lastMailCode(email, QStringLiteral("verify-email"));
    ASSERT_TRUE(code);
    QUrl url = service->origin();
    url.setPath(QStringLiteral("/api/v1/auth/verify-email"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("email"), email);
    query.addQueryItem(QStringLiteral("code"), *code);
    url.setQuery(query);
    QNetworkAccessManager manager;
    // The request needs a running event loop, which waitUntil provides. The code comes from the
    // latest verification mail, so one must have been sent to this address before.
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    ASSERT_TRUE(waitUntil([reply] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    reply->deleteLater();
}

void saveScreenshot(QWidget* view, const QString& name)
{
    // Relative to the test binary: one in build/tests writes to build/test-output.
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../test-output");
    QDir().mkpath(dir);
    // Let pending layouts settle first.
    ASSERT_TRUE(runPendingEvents());
    const QImage picture = view->grab().toImage();
    expectDrawnInTheme(*view, picture);
    EXPECT_TRUE(picture.save(dir + QLatin1Char('/') + name));
}

} // namespace quorvan::test
