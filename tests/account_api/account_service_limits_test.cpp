#include "api_test_support.h"

#include <functional>

using namespace quorvan;
using namespace quorvan::test;

namespace {

const QString kEmail = QStringLiteral("ann@example.org");
const QString kPassword = QStringLiteral("correct horse");

// The local service with its clock in the test's hand and small allowances, so that every loop
// below stays a handful of requests.
class AccountServiceLimitsTest : public AccountServiceTest {
  protected:
    void SetUp() override
    {
        LocalAccountService::Options options;
        options.clock = [this] { return now; };
        options.signInStartsPerAccount = 3;
        options.signInStartsPerAddress = 5;
        options.codeMailsPerAccount = 2;
        options.codeMailsPerAddress = 4;
        startStack(options, {});
    }

    QDateTime now = QDateTime::currentDateTimeUtc();
};

TEST_F(AccountServiceLimitsTest, SignInsStartedBeforeTheLockOutAreRefusedDuringIt)
{
    LocalAccountService::Options options;
    options.clock = [this] { return now; };
    startStack(options, {});
    registerAndSignIn(kEmail, kPassword);
    client->sessionToken.reset();
    // Every exchange is opened first, as a client racing the lock-out would: the lock-out's
    // allowance of wrong proofs, three more, and one with the right password.
    const int wrong = options.maxFailedSignIns + 3;
    struct Started {
        TestSrpClient srp;
        SrpSessionResponse start;
    };
    std::vector<Started> exchanges(size_t(wrong + 1));
    for (Started& x : exchanges) {
        x.start = run(api->loginStart({kEmail, x.srp.start(), QStringLiteral("d"), QStringLiteral("n")}));
    }
    QList<int> statuses;
    for (int i = 0; i < wrong; ++i) {
        Started& x = exchanges[size_t(i)];
        const QString m1 = x.srp.prove(kEmail, QStringLiteral("wrong"), x.start.salt, x.start.b);
        statuses.append(
            failure(api->loginVerify({kEmail, m1, x.start.loginSessionId}))->statusCode().value_or(0));
    }
    QList<int> expected(options.maxFailedSignIns, 401);
    expected.append(QList<int>(3, 429));
    EXPECT_EQ(statuses, expected);

    Started& right = exchanges.back();
    const QString m1 = right.srp.prove(kEmail, kPassword, right.start.salt, right.start.b);
    const auto refused = failure(api->loginVerify({kEmail, m1, right.start.loginSessionId}));
    ASSERT_TRUE(refused) << "the right password signed in during the lock-out";
    EXPECT_TRUE(refused->isRateLimited());
    EXPECT_EQ(refused->retryAfter(), options.signInLockout);

    now = now.addSecs(options.signInLockout.count());
    EXPECT_TRUE(signIn(kEmail, kPassword).sessionToken);
}

TEST_F(AccountServiceLimitsTest, VerificationCodeStopsWorkingAfterFiveWrongTries)
{
    registerAndSignIn(kEmail, kPassword);
    const QString code = *service->lastMailCode(kEmail, QStringLiteral("verify-email"));
    const QString wrong =
        code == QLatin1String("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(openVerificationLink(kEmail, wrong), 400);
    }
    EXPECT_EQ(openVerificationLink(kEmail, code), 410);
    EXPECT_FALSE(run(api->getUserDetails()).emailVerified);

    // A fresh code has its own tries.
    run(api->resendVerificationEmail(kEmail));
    const QString fresh = *service->lastMailCode(kEmail, QStringLiteral("verify-email"));
    EXPECT_EQ(openVerificationLink(kEmail, fresh == wrong ? code : wrong), 400);
    EXPECT_EQ(openVerificationLink(kEmail, fresh), 200);
    EXPECT_TRUE(run(api->getUserDetails()).emailVerified);
}

// One metered request kind: a call for an address, and the allowances the fixture gave it.
struct MeteredCase {
    const char* name;
    std::function<QCoro::Task<void>(AuthApiService&, QString)> call;
    int perAccount;
    int perAddress;
    std::chrono::seconds window;
};

class AccountServiceMeteringTest : public AccountServiceLimitsTest,
                                   public ::testing::WithParamInterface<MeteredCase> {};

TEST_P(AccountServiceMeteringTest, AnswersTooManyRequestsPerAccountAndPerAddressUntilTheWindowPasses)
{
    const MeteredCase& c = GetParam();
    registerAndSignIn(kEmail, kPassword);
    client->sessionToken.reset();
    // The fixture's own sign-in counts against the account's and the address's sign-in starts.
    const int used = QLatin1String(c.name) == QLatin1String("signInStart") ? 1 : 0;
    for (int i = used; i < c.perAccount; ++i) {
        run(c.call(*api, kEmail));
    }
    auto refused = failure(c.call(*api, kEmail));
    ASSERT_TRUE(refused) << "no limit per account";
    EXPECT_EQ(refused->statusCode(), 429);
    ASSERT_TRUE(refused->retryAfter());
    EXPECT_GT(refused->retryAfter()->count(), 0);
    EXPECT_LE(*refused->retryAfter(), c.window);

    // Other addresses, the unknown ones too, share the client address's allowance.
    for (int i = c.perAccount; i < c.perAddress; ++i) {
        run(c.call(*api, QStringLiteral("other%1@example.org").arg(i)));
    }
    refused = failure(c.call(*api, QStringLiteral("fresh@example.org")));
    ASSERT_TRUE(refused) << "no limit per client address";
    EXPECT_TRUE(refused->isRateLimited());

    now = now.addSecs(c.window.count());
    run(c.call(*api, kEmail));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccountServiceMeteringTest,
    ::testing::Values(
        MeteredCase{
            "signInStart",
            [](AuthApiService& api, QString email) -> QCoro::Task<void> {
                TestSrpClient srp;
                co_await api.loginStart({email, srp.start(), QStringLiteral("d"), QStringLiteral("n")});
            },
            3, 5, std::chrono::seconds(60)},
        MeteredCase{"recoveryStart",
                    [](AuthApiService& api, QString email) -> QCoro::Task<void> {
                        co_await api.recoveryStart({email, QStringLiteral("d"), QStringLiteral("n")});
                    },
                    2, 4, std::chrono::seconds(15 * 60)},
        MeteredCase{"verificationResend",
                    [](AuthApiService& api, QString email) -> QCoro::Task<void> {
                        co_await api.resendVerificationEmail(email);
                    },
                    2, 4, std::chrono::seconds(15 * 60)}),
    [](const auto& info) { return std::string(info.param.name); });

// A body that no request comes near is refused whole, by its length before any parse: an array of
// thirty million elements, four times over, and sign-ins still go on after them. Within the length,
// more members than any request holds are refused before the body is taken for a request.
TEST_F(AccountServiceLimitsTest, BodiesPastWhatARequestHoldsAreRefused)
{
    QByteArray huge(60'000'000, ',');
    huge[0] = '[';
    for (qsizetype i = 1; i < huge.size(); i += 2) {
        huge[i] = '0';
    }
    huge[huge.size() - 1] = ']';
    for (int i = 0; i < 4; ++i) {
        const auto [status, answer] = postRaw(QStringLiteral("/auth/srp/login/start"), huge);
        EXPECT_EQ(status, 413);
        EXPECT_TRUE(answer.contains("PAYLOAD_TOO_LARGE")) << answer.toStdString();
    }
    huge.clear();

    QByteArray wide = "{\"email\":\"ann@example.org\"";
    for (int i = 0; i < 2'000; ++i) {
        wide += ",\"m" + QByteArray::number(i) + "\":0";
    }
    wide += '}';
    ASSERT_LT(wide.size(), 64 * 1024);
    const auto [status, answer] = postRaw(QStringLiteral("/auth/srp/login/start"), wide);
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(answer.contains("Body is not a JSON object")) << answer.toStdString();

    EXPECT_TRUE(registerAndSignIn(kEmail, kPassword).sessionToken);
}

} // namespace
