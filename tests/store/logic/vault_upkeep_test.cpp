/*
 * Checks two upkeep jobs that start by themselves when the vault is opened: a sweep over item
 * bindings and a rebuild of the search index. The fixture sets up an AuthService on a fresh
 * database, and the tests drive it through sign-in, lock, unlock and logout. The actual work is a
 * callback that counts its runs. Nothing calls the jobs directly, so the tests wait for their
 * state to change before they look at the counts.
 */
#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/auth_service.h"
#include "services/vault_upkeep/vault_upkeep.h"
#include "store/records/search_index_service.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace quorvan;

namespace {

class VaultUpkeepTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Low costs keep the password steps quick. They are set before the first password is used
        // and hold beyond this object, so TearDown resets them.
        setKdfCostsForTesting({1000, 64, 1});
        database = std::make_unique<db::AppDatabase>(test::freshDir(QStringLiteral("upkeep")) +
                                                     QStringLiteral("/db.sqlite"));
        settings = std::make_unique<SettingsStore>(*database);
        auth = std::make_unique<AuthService>(settings.get(), &crypto);
        auth->setEntryDelayMs(0);
        // The key is asked for at each use, so the service follows a lock or a new sign-in and
        // does not hold on to an old key.
        search = std::make_unique<SearchIndexService>(*database, worker, [this] { return auth->dataKey(); });
    }
    void TearDown() override
    {
        // The reverse of the order in SetUp, because each of these objects still refers to ones
        // made before it.
        search.reset();
        auth.reset();
        settings.reset();
        database.reset();
        setKdfCostsForTesting({});
    }

    // Registering also signs the user in, which the tests count on.
    void signIn()
    {
        ASSERT_TRUE(test::awaitTask(auth->registerVault(QStringLiteral("a@b.c"), QStringLiteral("pw"))));
    }
    void relock()
    {
        auth->lock();
        // The key must be gone before the unlock, or the two steps could not be told from staying
        // unlocked.
        ASSERT_TRUE(test::waitUntil([&] { return !auth->dataKey(); }));
        ASSERT_TRUE(test::awaitTask(auth->unlockWithPassword(QStringLiteral("pw"))));
    }

    // Crypto of its own, as it tests the upkeep alone; it goes after everything that uses it.
    WorkerService worker;
    // Must stay below the worker it uses: members are built in this order and destroyed in
    // reverse.
    CryptoService crypto{worker};
    std::unique_ptr<db::AppDatabase> database;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<SearchIndexService> search;
};

TEST_F(VaultUpkeepTest, BindingSweepRunsOncePerSignInAndRetriesAfterAFailure)
{
    // The callback holds references to these two, so they are declared before the upgrade and
    // outlive it.
    int runs = 0;
    bool fail = true;
    ItemBindingUpgrade upgrade(*auth, [&](SecretKeyPtr key) -> QCoro::Task<int> {
        ++runs;
        EXPECT_TRUE(key && !key->isDestroyed());
        if (fail) {
            throw std::runtime_error("disk full");
        }
        co_return 3;
    });
    EXPECT_EQ(runs, 0) << "nothing to do while signed out";

    signIn();
    // The count rises as soon as the sweep begins; waiting for isRunning() as well makes sure that
    // the failure has been dealt with.
    ASSERT_TRUE(test::waitUntil([&] { return runs == 1 && !upgrade.isRunning(); }));
    EXPECT_FALSE(upgrade.isDone());

    fail = false;
    // The failed sweep was not marked done, so the next unlock tries again without a new sign-in.
    relock();
    ASSERT_TRUE(test::waitUntil([&] { return upgrade.isDone(); }));
    EXPECT_EQ(runs, 2);

    relock();
    // Gives a sweep started by mistake the chance to run before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 2) << "a lock and unlock within one sign-in repeated a finished sweep";

    test::awaitTask(auth->logout());
    // Logging out clears the done mark, so the login that follows causes the third run.
    EXPECT_FALSE(upgrade.isDone());
    ASSERT_TRUE(test::awaitTask(auth->login(QStringLiteral("pw"))));
    ASSERT_TRUE(test::waitUntil([&] { return runs == 3 && upgrade.isDone(); }));
}

TEST_F(VaultUpkeepTest, SearchRebuildRunsOnlyWhenFlaggedAndClearsTheFlag)
{
    int rebuilds = 0;
    // The callback leaves the flag alone, so the check at the end shows that clearing it is not
    // the callback's task.
    SearchIndexUpgrade upgrade(*auth, *search, [&](SecretKeyPtr) -> QCoro::Task<void> {
        ++rebuilds;
        co_return;
    });
    signIn();
    // Completion is also reported when there was nothing to rebuild, so it can be waited for in
    // both halves of the test.
    ASSERT_TRUE(test::waitUntil([&] { return upgrade.isCompleted(); }));
    EXPECT_EQ(rebuilds, 0) << "rebuilt without the flag";

    test::awaitTask(auth->logout());
    // Written while signed out and waited for, so that the flag is in the database before the next
    // login looks for it.
    database->appSettings()
        .save(QStringLiteral("search_index_rebuild_pending"), QStringLiteral("1"))
        .waitForFinished();
    ASSERT_TRUE(test::awaitTask(auth->login(QStringLiteral("pw"))));
    ASSERT_TRUE(test::waitUntil([&] { return upgrade.isCompleted(); }));
    EXPECT_EQ(rebuilds, 1);
    EXPECT_FALSE(test::awaitTask(search->isRebuildPending()));
}

} // namespace
