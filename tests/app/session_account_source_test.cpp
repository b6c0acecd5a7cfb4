/*
 * Checks that the account source over a session manager tells whether someone is signed in and
 * whether their email is verified, and that the home screen's email banner follows it. The fixture
 * signs in by writing to the registry's token storage and initializing the session manager again.
 * It then shows a home screen fed by the source under test. The tests cover a source made before
 * the sign-in, one made after it, and one still alive when the registry is gone.
 */
#include "account_api/services/token_storage.h"
#include "database/db/app_database.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/session_manager.h"
#include "shell/catalogue_setup.h"
#include "shell/service_registry.h"
#include "shell/session_account_source.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "widgets/home/home_screen.h"
#include "widgets/kit/navigation.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using test::awaitTask;

// The registry over a fresh database; the account service is unreachable.
class SessionAccountSourceTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        useCatalogue(QStringLiteral("en"));
        database = std::make_unique<db::AppDatabase>(test::freshDir(QStringLiteral("session-source")) +
                                                     QStringLiteral("/db.sqlite"));
        RegistryEnvironment env;
        env.secureStore = std::make_shared<InMemorySecureStore>();
        env.accountServiceOrigin = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.authEntryDelayMs = 0;
        registry = std::make_unique<ServiceRegistry>(*database, env);
    }

    // The home screen holds plain pointers into the registry, and the registry was built over the
    // database, so they go in that order. Waiting on close() lets the database finish before the
    // fixture drops it.
    void TearDown() override
    {
        window.reset();
        registry.reset();
        database->close().waitForFinished();
    }

    // A stored session as a sign-in leaves it, then read back as at start-up.
    void signIn(std::optional<bool> verified)
    {
        TokenStorage& tokens = registry->tokenStorage();
        awaitTask(tokens.saveSession(QStringLiteral("token"), QStringLiteral("user-1"),
                                     QDateTime::currentDateTimeUtc().addDays(1)));
        // With no value the account details are never written, which is a different state from a
        // stored false.
        if (verified) {
            awaitTask(tokens.saveAccountDetails(*verified));
        }
        awaitTask(registry->sessionManager().initialize());
    }

    // Returns null when the home screen has no such button, so callers assert first. The window
    // owns the banner, and a second call would replace both.
    QPushButton* showBanner(AccountSessionSource& source)
    {
        window = std::make_unique<QWidget>();
        auto* nav = new Navigator(window.get());
        HomeScreenServices services{&registry->homeViewModel(),
                                    &registry->itemsRepository(),
                                    &registry->authService(),
                                    &registry->settingsStore(),
                                    nullptr,
                                    &source};
        HomeScreenHooks hooks;
        hooks.onShowEmailVerification = [this] { ++verificationsShown; };
        auto* home = new HomeScreen(services, registry->actionTargets(), hooks);
        nav->push(home);
        window->resize(1000, 700);
        window->show();
        return home->findChild<QPushButton*>(QStringLiteral("emailBanner"));
    }

    std::unique_ptr<db::AppDatabase> database;
    std::unique_ptr<ServiceRegistry> registry;
    std::unique_ptr<QWidget> window;
    int verificationsShown = 0;
};

TEST_F(SessionAccountSourceTest, BannerShowsForASignedInUnverifiedAccount)
{
    SessionAccountSource source(registry->sessionManager());
    QPushButton* banner = showBanner(source);
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isHidden()) << "nobody signed in";
    EXPECT_FALSE(source.emailVerified().has_value());

    int changes = 0;
    QObject::connect(&source, &AccountSessionSource::changed, [&] { ++changes; });
    signIn(false);
    EXPECT_GE(changes, 1);
    EXPECT_TRUE(source.hasRemoteSession());
    // An empty optional does not equal false, so this passes only when the account is known to be
    // unverified.
    EXPECT_EQ(source.emailVerified(), false);
    EXPECT_FALSE(banner->isHidden());
    banner->click();
    EXPECT_EQ(verificationsShown, 1);

    awaitTask(registry->sessionManager().clear());
    EXPECT_FALSE(source.hasRemoteSession());
    EXPECT_TRUE(banner->isHidden()) << "signed out";
}

TEST_F(SessionAccountSourceTest, BannerStaysHiddenForAVerifiedAccount)
{
    // Signed in before the source exists, so the source has to pick up the present state without
    // having seen a change.
    signIn(true);
    SessionAccountSource source(registry->sessionManager());
    EXPECT_EQ(source.emailVerified(), true);
    QPushButton* banner = showBanner(source);
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->isHidden());
}

TEST_F(SessionAccountSourceTest, OutlivesItsSessionManager)
{
    SessionAccountSource source(registry->sessionManager());
    signIn(false);
    window.reset();
    // TearDown resets the window and registry again, which does nothing on empty pointers.
    registry.reset();
    EXPECT_FALSE(source.hasRemoteSession());
    EXPECT_FALSE(source.emailVerified().has_value());
}

} // namespace
} // namespace quorvan
