#pragma once

#include "support/await_task.h"

// The account client headers take ApiJson by value; they need the full JSON type first.
#include <nlohmann/json.hpp>

#include "account_api/services/api_client.h"
#include "account_api/services/api_exception.h"
#include "account_api/services/auth_api_service.h"
#include "account_api/services/session_ended_notifier.h"
#include "account_api/services/token_storage.h"
#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/srp_client_service.h"
#include "foundation/runtime/periodic_timer.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/recovery_key_service.h"
#include "local_account_service.h"
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/app/host_lookup.h"
#include "services/app/session_manager.h"
#include "services/app/session_state_service.h"
#include "store/repositories/settings_store.h"
#include "support/stored_settings.h"
#include "support/test_env.h"
#include "support/test_vault.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quorvan::test {

template <typename T> T run(QCoro::Task<T>&& task)
{
    return awaitTask(std::move(task));
}
inline void run(QCoro::Task<>&& task)
{
    awaitTask(std::move(task));
}

template <typename T> std::optional<ApiException> apiFailure(QCoro::Task<T>&& task)
{
    try {
        run(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    return std::nullopt;
}

// A name resolver that answers from a list, or fails like a machine without network.
class FakeHostLookup : public HostLookup {
  public:
    QCoro::Task<QStringList> lookup(QString hostName) override
    {
        asked << hostName;
        if (offline) {
            throw HostLookupError(QStringLiteral("Host not found"), true);
        }
        // A copy: QCoro 0.8 moves from a non-const lvalue named in co_return.
        co_return QStringList(addresses);
    }
    QStringList addresses{QStringLiteral("8.8.8.8")};
    bool offline = false;
    QStringList asked;
};

// A periodic timer that ticks only when told to.
class ManualTimer : public PeriodicTimer {
  public:
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override
    {
        this->interval = interval;
        tickFn = std::move(onTick);
    }
    void stop() override { tickFn = nullptr; }
    bool isActive() const override { return static_cast<bool>(tickFn); }
    void tick()
    {
        if (tickFn) {
            tickFn();
        }
    }
    std::chrono::milliseconds interval{0};
    std::function<void()> tickFn;
};

// The whole client stack over a real vault file and an in-process account service on
// loopback, all on one adjustable clock.
class SessionTest : public ::testing::Test {
  protected:
    static inline const QString kEmail = QStringLiteral("Ann@Example.org");
    static inline const QString kIdentity = QStringLiteral("ann@example.org");
    static inline const QString kPassword = QStringLiteral("correct horse");

    void SetUp() override;
    void TearDown() override;

    // A new SessionManager over the same storage (as after a restart).
    std::unique_ptr<SessionManager> makeSessionManager();
    SessionManager::Collaborators collaborators();
    // Local vault plus account at the service, signed in.
    void registerAccount(bool kdfV2, const QString& password = kPassword);
    // Switches the second factor on at the service; gives its secret.
    QByteArray enableSecondFactor();
    QString totpNow(const QByteArray& secret) const;
    int requestCount(const QString& pathSuffix) const;
    std::optional<QString> setting(const QString& key);
    void advance(qint64 seconds) { clockNow = clockNow.addSecs(seconds); }

    QDateTime clockNow = QDateTime::currentDateTimeUtc();
    SessionManager::Clock clock = [this] { return clockNow; };

    std::unique_ptr<LocalAccountService> service;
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
    std::unique_ptr<DeviceInfoService> device;
    FakeHostLookup hosts;
    QList<std::optional<QString>> upgradeReports;
    std::unique_ptr<SessionManager> session;
};

} // namespace quorvan::test
