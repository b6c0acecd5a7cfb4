#pragma once

// The account client headers take ApiJson by value; they need the full JSON type first.
#include <nlohmann/json.hpp>

#include "account_api/services/api_client.h"
#include "account_api/services/auth_api_service.h"
#include "account_api/services/session_ended_notifier.h"
#include "account_api/services/token_storage.h"
#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/srp_client_service.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/worker/crypto_service.h"
#include "local_account_service.h"
#include "services/app/auth_service.h"
#include "services/app/biometric_service.h"
#include "services/app/device_info_service.h"
#include "services/app/host_lookup.h"
#include "services/app/pdf_service.h"
#include "services/app/registration_orchestrator.h"
#include "services/app/second_factor_prompt.h"
#include "services/app/session_manager.h"
#include "services/app/sign_in_flow.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "support/test_vault.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/kit/navigation.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace quorvan::test {

class OnlineHostLookup : public HostLookup {
  public:
    QCoro::Task<QStringList> lookup(QString) override { co_return QStringList{QStringLiteral("8.8.8.8")}; }
};

// The second-factor step as the test answers it; without an answer the user leaves it.
class ScriptedSecondFactor : public SecondFactorPrompt {
  public:
    QCoro::Task<bool> verify(QObject* context, QString preAuthToken) override
    {
        if (!answer) {
            co_return false;
        }
        co_return co_await answer(qobject_cast<QWidget*>(context), std::move(preAuthToken));
    }
    std::function<QCoro::Task<bool>(QWidget*, QString)> answer;
};

// Wiping the device's account data as the application root does, counted; the database's
// clearing fails `failingClears` times first.
class CountedWipe : public LocalDataWipe {
  public:
    CountedWipe(db::AppDatabase& database, TokenStorage& tokens) : m_database(database), m_tokens(tokens) {}
    QCoro::Task<> endSharingConnections() override
    {
        ++connectionEnds;
        co_return;
    }
    QCoro::Task<> wipeSyncData() override { co_return; }
    QCoro::Task<> clearDatabase() override;
    QCoro::Task<> clearTokenStore() override { return m_tokens.clearAll(); }
    void clearViewModels() override {}
    void resetApp(QWidget*) override { ++resets; }

    int connectionEnds = 0;
    int clears = 0;
    int failingClears = 0;
    int resets = 0;

  private:
    db::AppDatabase& m_database;
    TokenStorage& m_tokens;
};

// One installation: its own vault file, settings, secure store, account client and session.
struct Device {
    Device(const QString& name, const QUrl& origin,
           std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~Device();
    SignInServices services();
    std::optional<QString> setting(const QString& key);

    std::unique_ptr<TestVault> vault;
    db::AppDatabase* database = nullptr;
    SettingsStore* settings = nullptr;
    AuthService* auth = nullptr;
    InMemorySecureStore store;
    std::unique_ptr<TokenStorage> tokens;
    SessionEndedNotifier sessionEnded;
    std::unique_ptr<ApiClient> client;
    std::unique_ptr<AuthApiService> api;
    SrpClientService srp;
    std::unique_ptr<DeviceInfoService> deviceInfo;
    OnlineHostLookup hosts;
    std::unique_ptr<BiometricService> biometrics;
    std::unique_ptr<SessionManager> session;
    ScriptedSecondFactor secondFactor;
    PdfService pdf;
    std::unique_ptr<SignInFlow> signInFlow;
    std::unique_ptr<CountedWipe> wipe;
    // Keeps the credentials of a sign-in for the steps after it, as the root screen's does.
    std::unique_ptr<RegistrationOrchestrator> orchestrator;
};

// A window with its navigator, as the application root makes one.
struct TestWindow {
    TestWindow();
    ~TestWindow();
    void show(QWidget* page);
    std::unique_ptr<QWidget> window;
    Navigator* nav;
};

class ScreensTest : public ::testing::Test {
  protected:
    static inline const QString kEmail = QStringLiteral("ann@example.org");
    static inline const QString kPassword = QStringLiteral("correct horse");

    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<Device> makeDevice(const QString& name,
                                       std::chrono::milliseconds receiveTimeout = std::chrono::seconds(20));
    // An account with vault, recovery kit and verified address, made on `device` without screens.
    void registerAccount(Device& device, const QString& password = kPassword, bool verified = true);
    // Opens the verification link the service mailed, as the user would.
    void followVerificationLink(const QString& email);
    // Waits until the sessions of `devices` (null ones skipped) run no follow-up work.
    static void waitForFollowUps(std::initializer_list<Device*> devices);

    // Read by SetUp: a test changes it in its constructor.
    LocalAccountServiceOptions serviceOptions = [] {
        LocalAccountServiceOptions options;
        options.recordRequests = true;
        return options;
    }();
    std::unique_ptr<LocalAccountService> service;
};

// Saves a picture of the view under build/test-output/.
void saveScreenshot(QWidget* view, const QString& name);

template <typename T> T* findNamed(QWidget* root, const QString& name)
{
    return root ? root->findChild<T*>(name) : nullptr;
}

} // namespace quorvan::test
