/*
 * Checks how session data is kept in a secure store and what is read back from it. Most cases
 * share one fixture, where values go in through `tokens` and are checked through its getters or as
 * raw text in `store`, with `now` as the clock. The lifetime case uses a store that holds back its
 * answers, so that the storage can be destroyed in the middle of a call. The last case covers the
 * notifier for ended sessions, which uses no store.
 */
#include "api_test_support.h"

#include "support/device_label_doubles.h"

#include <QDateTime>

#include <functional>

using namespace quorvan;
using quorvan::test::run;

namespace {

// Builds a token of three dot-separated parts in which only the payload varies. The payload is
// base64url without padding, as JWTs carry it; the last part is plain text and no real signature,
// so these tokens suit only code that reads the expiry without verifying.
QString jwtWithPayload(const QByteArray& payload)
{
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
           QString::fromLatin1(
               payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
           QStringLiteral(".sig");
}

class TokenStorageTest : public ::testing::Test {
  protected:
    InMemorySecureStore store;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    // The lambda reads `now` whenever it is called, so a test moves the clock by assigning that
    // member. `store` has to stay declared above, because members are built in declaration order
    // and this one is given the store.
    TokenStorage tokens{store, [this] { return now; }};

    // Goes round the getters to show the exact stored text; an absent key gives an empty string.
    QString stored(const char* key) { return store.snapshot().value(QString::fromLatin1(key)); }
};

TEST_F(TokenStorageTest, DecodesIntegerExpiryOnly)
{
    EXPECT_EQ(TokenStorage::decodeJwtExpiry(jwtWithPayload(R"({"exp":1700000600})")),
              QDateTime::fromSecsSinceEpoch(1'700'000'600));
    // In order: an expiry that is text, one with a fraction, a payload that is no object, one that
    // is no JSON, one without the member, then too few and too many parts. The five characters of
    // `bbbbb` cannot be base64, since the one left over after a group of four carries 6 bits, less
    // than a byte.
    const QString bad[] = {
        jwtWithPayload(R"({"exp":"1700000600"})"),
        jwtWithPayload(R"({"exp":1.5})"),
        jwtWithPayload("[1]"),
        jwtWithPayload("not json"),
        jwtWithPayload("{}"),
        QStringLiteral("a.b"),
        QStringLiteral("a.b.c.d"),
        QStringLiteral("a.bbbbb.c"),
        QString(),
    };
    for (const auto& token : bad) {
        SCOPED_TRACE(token.toStdString());
        EXPECT_FALSE(TokenStorage::decodeJwtExpiry(token).has_value());
    }
}

TEST_F(TokenStorageTest, SaveSessionStoresExpiryFromTokenOrArgument)
{
    run(tokens.saveSession(jwtWithPayload(R"({"exp":1700000600})"), QStringLiteral("u1")));
    // Stored in milliseconds: 1700000600 s * 1000.
    EXPECT_EQ(stored(TokenStorage::kTokenExpiry), QStringLiteral("1700000600000"));
    EXPECT_EQ(run(tokens.getUserId()), QStringLiteral("u1"));

    const auto explicitExpiry = QDateTime::fromMSecsSinceEpoch(1'700'000'123'456);
    // The argument wins over the token's own expiry, which here is one second after the epoch. Its
    // odd 456 ms must survive the round trip.
    run(tokens.saveSession(jwtWithPayload(R"({"exp":1})"), QStringLiteral("u1"), explicitExpiry));
    EXPECT_EQ(run(tokens.getTokenExpiry()), explicitExpiry);

    // A token without a readable expiry keeps the previous one.
    run(tokens.saveSession(QStringLiteral("opaque"), QString()));
    EXPECT_EQ(run(tokens.getTokenExpiry()), explicitExpiry);
    // Unlike the expiry, the user id is not carried over: the empty argument replaces `u1`.
    EXPECT_EQ(run(tokens.getUserId()), QString());
}

TEST_F(TokenStorageTest, ValidityAndExpiringSoonBoundaries)
{
    EXPECT_FALSE(run(tokens.hasValidToken()));
    // With no expiry known, a token counts as valid and not as expiring soon.
    run(tokens.saveSession(QStringLiteral("opaque"), QStringLiteral("u")));
    EXPECT_TRUE(run(tokens.hasValidToken()));
    EXPECT_FALSE(run(tokens.isTokenExpiringSoon()));

    run(tokens.saveSession(jwtWithPayload(R"({"exp":1700001000})"), QStringLiteral("u")));
    now = QDateTime::fromSecsSinceEpoch(1'700'000'400); // exactly 600 s before
    EXPECT_FALSE(run(tokens.isTokenExpiringSoon()));
    // Now 599.999 s remain, so the limit of 600 s is itself still outside "soon".
    now = now.addMSecs(1);
    EXPECT_TRUE(run(tokens.isTokenExpiringSoon()));
    EXPECT_TRUE(run(tokens.hasValidToken()));
    // At the very instant of expiry the token is already invalid.
    now = QDateTime::fromSecsSinceEpoch(1'700'001'000);
    EXPECT_FALSE(run(tokens.hasValidToken()));
}

TEST_F(TokenStorageTest, AccountDetailsFlagsAndDeadline)
{
    run(tokens.saveAccountDetails(true, false, now, QStringLiteral("2026-01-01T00:00:00Z")));
    // Leaving out the later arguments must keep the stored refresh time and password date, while
    // the first flag goes from true to false.
    run(tokens.saveAccountDetails(false));
    EXPECT_EQ(run(tokens.getEmailVerified()), false);
    EXPECT_EQ(run(tokens.getTwoFaEnabled()), false);
    EXPECT_EQ(run(tokens.getLastRefresh()), now);
    EXPECT_EQ(run(tokens.getPasswordChangedAt()), QStringLiteral("2026-01-01T00:00:00Z"));

    // The match is case-sensitive, so this text does not read as true.
    run(store.write(QString::fromLatin1(TokenStorage::kTwoFaEnabled), QStringLiteral("TRUE")));
    EXPECT_EQ(run(tokens.getTwoFaEnabled()), false);

    run(tokens.saveVerificationDeadline(now));
    EXPECT_EQ(run(tokens.getVerificationDeadline()), now);
    // Trailing characters spoil the whole value; it is not read as 12.
    run(store.write(QString::fromLatin1(TokenStorage::kVerificationDeadline), QStringLiteral("12x")));
    EXPECT_FALSE(run(tokens.getVerificationDeadline()).has_value());
    run(tokens.saveVerificationDeadline(std::nullopt));
    EXPECT_FALSE(store.snapshot().contains(QString::fromLatin1(TokenStorage::kVerificationDeadline)));
}

TEST_F(TokenStorageTest, ClearSessionKeepsPasswordUpdateDemandClearAllDropsIt)
{
    run(tokens.saveSession(QStringLiteral("t"), QStringLiteral("u")));
    run(tokens.saveAccountDetails(true, true));
    run(tokens.savePasswordUpdateNeeded(true));
    run(tokens.clearSession());
    // Comparing the full key list also catches any other key that clearSession() would leave
    // behind.
    EXPECT_EQ(store.snapshot().keys(), QStringList{QString::fromLatin1(TokenStorage::kPasswordUpdateNeeded)});
    EXPECT_TRUE(run(tokens.getPasswordUpdateNeeded()));
    run(tokens.clearAll());
    EXPECT_FALSE(run(tokens.getPasswordUpdateNeeded()));
    EXPECT_TRUE(store.snapshot().isEmpty());
}

TEST_F(TokenStorageTest, StoreFailuresReachTheCaller)
{
    store.setFailing(true);
    // A failing store must not look like a missing token, which would pass for being signed out.
    EXPECT_THROW(run(tokens.getSessionToken()), SecureStoreError);
    EXPECT_THROW(run(tokens.saveSession(QStringLiteral("t"), QStringLiteral("u"))), SecureStoreError);
}

// The keyring, answering only when the test lets it, counting what it is asked.
class CountingHeldStore : public test::HeldSecureStore {
  public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // Counted as soon as the method is called, so a request still waiting for its answer is
        // already included.
        ++calls;
        return HeldSecureStore::read(std::move(key));
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        ++calls;
        return HeldSecureStore::write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override
    {
        ++calls;
        return HeldSecureStore::remove(std::move(key));
    }
    int calls = 0;
};

// A call of several keyring steps whose storage goes before the first answer (the application
// ends while the keyring is slow) stops there: it asks nothing more through the storage that is
// gone.
TEST(TokenStorageLifetime, AStepwiseCallStopsWhenTheStorageWentBeforeTheKeyringAnswered)
{
    // The first two calls return a value, so a coroutine wraps them into a plain task. It does not
    // touch `t` after its co_await, because the storage is gone by then.
    const std::vector<std::pair<const char*, std::function<QCoro::Task<>(TokenStorage&)>>> calls{
        {"hasValidToken", [](TokenStorage& t) -> QCoro::Task<> { co_await t.hasValidToken(); }},
        {"isTokenExpiringSoon", [](TokenStorage& t) -> QCoro::Task<> { co_await t.isTokenExpiringSoon(); }},
        {"saveSession",
         [](TokenStorage& t) { return t.saveSession(QStringLiteral("t"), QStringLiteral("u")); }},
        {"saveAccountDetails", [](TokenStorage& t) { return t.saveAccountDetails(true, true); }},
        {"clearSession", [](TokenStorage& t) { return t.clearSession(); }},
        {"clearAll", [](TokenStorage& t) { return t.clearAll(); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        CountingHeldStore store;
        // Without a token, a call might end by itself after its first read, and the count of 1
        // would prove nothing.
        store.preset(QString::fromLatin1(TokenStorage::kSessionToken), QStringLiteral("opaque"));
        auto tokens = std::make_unique<TokenStorage>(store);
        // QCoro tasks start at once, so the call is already waiting on its first store request
        // here.
        QCoro::Task<> running = call(*tokens);
        ASSERT_EQ(store.calls, 1);
        // The storage has to go before the release; otherwise the call would resume with it alive
        // and carry on.
        tokens.reset();
        store.release();
        EXPECT_THROW(run(std::move(running)), TaskCancelled);
        EXPECT_EQ(store.calls, 1);
    }
}

TEST(SessionEndedNotifier, ReportsOnlyWithHandler)
{
    SessionEndedNotifier notifier;
    run(notifier.report(QStringLiteral("SESSION_REVOKED"), QStringLiteral("t")));
    int calls = 0;
    notifier.setHandler([&](QString, QString) -> QCoro::Task<> {
        ++calls;
        co_return;
    });
    run(notifier.report(QStringLiteral("SESSION_REVOKED"), QStringLiteral("t")));
    run(notifier.report(QStringLiteral("SESSION_REVOKED"), QStringLiteral("t")));
    // Two and not three: the report made before the handler was set is not delivered later.
    // Repeating the same code and token still calls the handler each time.
    EXPECT_EQ(calls, 2);
}

} // namespace
