// The password sign-in as one flow over the real session stack and the local account service:
// the key derivations one sign-in runs, and its second factor.
#include "session_fixture.h"

#include "services/app/second_factor_prompt.h"
#include "services/app/sign_in_flow.h"

#include <QCoro/QCoroFuture>

#include <functional>

namespace quorvan::test {
namespace {

// The crypto service's password derivations, counted.
class CountingKdf : public PasswordKdf {
  public:
    QFuture<SecretKeyPtr> deriveKey(const QString& password, const QByteArray& salt) const override
    {
        ++v1;
        return crypto->deriveKey(password, salt);
    }
    QFuture<KdfV2Keys> deriveV2Keys(const QString& password, const QString& email,
                                    const QByteArray& salt) const override
    {
        ++v2;
        return crypto->deriveV2Keys(password, email, salt);
    }
    CryptoService* crypto = nullptr;
    mutable int v1 = 0;
    mutable int v2 = 0;
};

// The user at the second-factor prompt: types `code` (a refused code leaves the prompt open,
// as the dialog does, so the user gives up), or gives up at once without one.
class TypedSecondFactor : public SecondFactorPrompt {
  public:
    QCoro::Task<bool> verify(QObject*, QString preAuthToken) override
    {
        ++asked;
        if (!code) {
            co_return false;
        }
        try {
            const LoginResponse reply = co_await session->verify2FALogin(*code, preAuthToken);
            co_return reply.sessionToken.has_value();
        } catch (const ApiException&) {
            co_return false;
        }
    }
    SessionManager* session = nullptr;
    std::optional<QString> code;
    int asked = 0;
};

class PasswordSignInTest : public SessionTest {
  protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        prompt.session = session.get();
        kdf.crypto = &vault->registry().cryptoService();
        flow = std::make_unique<SignInFlow>(*auth, *session, prompt, kdf);
    }
    void TearDown() override
    {
        flow.reset();
        SessionTest::TearDown();
    }
    // Signed out everywhere on this device, the vault kept (as at the next start).
    void signOut()
    {
        run(session->logoutRemote());
        run(auth->logout());
    }
    // Nothing of the account left on this device (another computer).
    void forgetDevice()
    {
        signOut();
        run(auth->clearAllAuthData());
    }

    CountingKdf kdf;
    TypedSecondFactor prompt;
    std::unique_ptr<SignInFlow> flow;
};

// The proof for the account service and the opening of the vault use one salt: whichever way
// the user signs in, Argon2id runs once.
TEST_F(PasswordSignInTest, EachWayOfSigningInDerivesThePasswordKeysOnce)
{
    ASSERT_NO_FATAL_FAILURE(registerAccount(true));
    struct Way {
        const char* name;
        std::function<void()> prepare;
        std::function<QCoro::Task<SignInResult>()> signIn;
    };
    const std::vector<Way> ways{
        {"login form, this device's vault", [&] { signOut(); },
         [&] {
             return flow->signIn({kEmail, kPassword, nullptr});
         }},
        {"biometric sign-in", [&] { signOut(); }, [&] { return flow->signInWithStoredPassword(kPassword); }},
        {"remote login on a new device", [&] { forgetDevice(); },
         [&] {
             return flow->signInOnNewDevice({kEmail, kPassword, nullptr});
         }},
        {"login form on a device without a vault", [&] { forgetDevice(); },
         [&] {
             return flow->signIn({kEmail, kPassword, nullptr});
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.prepare();
        kdf.v1 = kdf.v2 = 0;
        const SignInResult result = run(way.signIn());
        EXPECT_EQ(result.outcome, SignInOutcome::signedIn);
        EXPECT_TRUE(result.remoteSignedIn);
        EXPECT_TRUE(auth->isAuthenticated());
        EXPECT_EQ(kdf.v2, 1);
        EXPECT_EQ(kdf.v1, 0);
    }
}

// A version 1 account on a new device opens the fetched key once to check it and keeps that
// derivation for the vault.
TEST_F(PasswordSignInTest, RemoteLoginOfAVersion1AccountRunsPbkdf2Once)
{
    ASSERT_NO_FATAL_FAILURE(registerAccount(false));
    forgetDevice();
    const SignInResult result = run(flow->signInOnNewDevice({kEmail, kPassword, nullptr}));
    EXPECT_EQ(result.outcome, SignInOutcome::signedIn);
    EXPECT_EQ(kdf.v1, 1);
}

TEST_F(PasswordSignInTest, SecondFactorIsAskedOnceAndEndsTheSignInWhenLeft)
{
    ASSERT_NO_FATAL_FAILURE(registerAccount(true));
    service->markEmailVerified(kEmail);
    const QByteArray secret = enableSecondFactor();
    const QString right = totpNow(secret);
    const QString wrong = QStringLiteral("%1").arg((right.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
    struct Case {
        const char* name;
        std::optional<QString> code;
        SignInOutcome outcome;
    };
    for (const Case& c : {Case{"declined", std::nullopt, SignInOutcome::secondFactorDeclined},
                          Case{"wrong code", wrong, SignInOutcome::secondFactorDeclined},
                          Case{"right code", right, SignInOutcome::signedIn}}) {
        SCOPED_TRACE(c.name);
        signOut();
        prompt.asked = 0;
        prompt.code = c.code;
        kdf.v2 = 0;
        const SignInResult result = run(flow->signIn({kEmail, kPassword, nullptr}));
        EXPECT_EQ(prompt.asked, 1);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(auth->isAuthenticated(), c.outcome == SignInOutcome::signedIn);
        EXPECT_EQ(session->hasRemoteSession(), c.outcome == SignInOutcome::signedIn);
        EXPECT_EQ(kdf.v2, 1);
    }
}

// Connecting the open vault to its account (the settings' account tile) checks the password
// against the vault and proves it to the service with one derivation; a password that does not
// open the vault never reaches the service.
TEST_F(PasswordSignInTest, ConnectingTheOpenVaultDerivesThePasswordOnce)
{
    ASSERT_NO_FATAL_FAILURE(registerAccount(true));
    run(session->logoutRemote());
    ASSERT_TRUE(auth->isAuthenticated());
    ASSERT_FALSE(session->hasRemoteSession());

    kdf.v1 = kdf.v2 = 0;
    const auto reply = run(flow->connectVault(kEmail, kPassword));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->sessionToken.has_value());
    EXPECT_TRUE(session->hasRemoteSession());
    EXPECT_EQ(kdf.v2, 1);
    EXPECT_EQ(kdf.v1, 0);

    run(session->logoutRemote());
    service->clearRequests();
    EXPECT_FALSE(run(flow->connectVault(kEmail, QStringLiteral("not the password"))).has_value());
    EXPECT_TRUE(service->requests().isEmpty());
    EXPECT_FALSE(session->hasRemoteSession());
}

} // namespace
} // namespace quorvan::test
