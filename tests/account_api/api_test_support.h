#pragma once

#include "account_api/services/api_client.h"
#include "account_api/services/auth_api_service.h"
#include "account_api/services/session_ended_notifier.h"
#include "account_api/services/token_storage.h"
#include "foundation/runtime/secure_store.h"
#include "local_account_service.h"
#include "support/await_task.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

// Readable QString values in assertion messages.
inline void PrintTo(const QString& value, std::ostream* os)
{
    *os << '"' << value.toStdString() << '"';
}

namespace quorvan::test {

// Waits for the task and rethrows its failure.
template <typename T> T run(QCoro::Task<T>&& task)
{
    return awaitTask(std::move(task));
}

// Runs the task and gives the ApiException it fails with (none when it succeeds).
template <typename T> std::optional<ApiException> failure(QCoro::Task<T>&& task)
{
    try {
        run(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    return std::nullopt;
}

// The client side of an SRP-6a exchange, for driving the service in tests.
struct TestSrpClient {
    static std::pair<QString, QString> registration(const QString& email, const QString& password);
    // Starts an exchange; gives A as Base64.
    QString start();
    // M1 as Base64 for the service's salt and B; remembers the expected M2.
    QString prove(const QString& email, const QString& password, const QString& salt, const QString& b);
    QByteArray a;
    QByteArray A;
    QString expectedM2;
};

// An RSA key pair for the recovery proof.
struct TestRsaKey {
    TestRsaKey();
    ~TestRsaKey();
    QString publicPem() const;
    QString signPss(const QByteArray& message) const;
    QByteArray privatePem() const;
    // A self-signed certificate for this key, valid for an hour.
    QByteArray selfSignedCertificatePem(const QByteArray& commonName) const;
    void* key;
};

// A client stack over an in-process local account service on a free loopback port.
class AccountServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { startStack({}, {}); }

    void startStack(LocalAccountService::Options serviceOptions, ApiClientOptions clientOptions);
    ApiClientOptions clientOptions() const;

    // Registers and signs in; gives the login reply (session saved in the client and storage).
    LoginResponse registerAndSignIn(const QString& email = QStringLiteral("ann@example.org"),
                                    const QString& password = QStringLiteral("correct horse"));
    LoginResponse signIn(const QString& email, const QString& password);
    QString stepUp(const QString& action, const QString& password = QStringLiteral("correct horse"),
                   std::optional<QString> totp = std::nullopt);
    QString currentTotp(const QString& email = QStringLiteral("ann@example.org"));
    // Opens the mailed verification link with this code, as a browser would; gives the HTTP status.
    int openVerificationLink(const QString& email, const QString& code);
    // Posts this body as it is to a path under "/api/v1"; gives the HTTP status and the answer.
    std::pair<int, QByteArray> postRaw(const QString& path, const QByteArray& body);

    std::unique_ptr<LocalAccountService> service;
    InMemorySecureStore store;
    std::unique_ptr<TokenStorage> tokens;
    SessionEndedNotifier sessionEnded;
    std::unique_ptr<ApiClient> client;
    std::unique_ptr<AuthApiService> api;
    QList<std::optional<QString>> upgradeReports;
    QList<QPair<QString, QString>> endedReports;
};

} // namespace quorvan::test
