#include "session_fixture.h"

#include "services/app/session_keep_alive.h"
#include "services/sync/account_sync_service.h"

#include <QSignalSpy>

#include <QThread>

#include <atomic>
#include <cstring>
#include <latch>
#include <new>

using namespace quorvan;
using namespace quorvan::test;

namespace {

class KeepAliveTest : public SessionTest {
  protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        auto owned = std::make_unique<ManualTimer>();
        timer = owned.get();
        keepAlive = std::make_unique<SessionKeepAlive>(*session, *auth, std::move(owned), false,
                                                       [this] { return steadyNow; });
    }
    void TearDown() override
    {
        keepAlive.reset();
        SessionTest::TearDown();
    }
    void tickAndSettle()
    {
        timer->tick();
        waitUntil([this] { return !keepAlive->isChecking(); });
    }
    void resumeAndSettle()
    {
        keepAlive->handleApplicationStateChanged(Qt::ApplicationInactive);
        keepAlive->handleApplicationStateChanged(Qt::ApplicationActive);
        waitUntil([this] { return !keepAlive->isChecking(); });
    }
    void pass(qint64 seconds)
    {
        advance(seconds);
        steadyNow += std::chrono::seconds(seconds);
    }

    std::chrono::steady_clock::time_point steadyNow{};
    ManualTimer* timer = nullptr;
    std::unique_ptr<SessionKeepAlive> keepAlive;
};

TEST_F(KeepAliveTest, TicksRenewOnlyNearTheEndAndOnlyWhileUnlocked)
{
    EXPECT_EQ(timer->interval, std::chrono::seconds(300));
    registerAccount(false);
    service->clearRequests();

    tickAndSettle(); // fresh token: no renewal, one look at the account
    EXPECT_EQ(requestCount(QStringLiteral("/auth/refresh")), 0);
    EXPECT_EQ(requestCount(QStringLiteral("/auth/user/details")), 1);
    service->clearRequests();

    advance(3600 - 300);
    auth->lock();
    tickAndSettle();
    keepAlive->handleApplicationStateChanged(Qt::ApplicationInactive);
    keepAlive->handleApplicationStateChanged(Qt::ApplicationActive);
    waitUntil([this] { return !keepAlive->isChecking(); });
    EXPECT_TRUE(service->requests().isEmpty());

    ASSERT_TRUE(run(auth->unlockWithPassword(kPassword)));
    timer->tick();
    EXPECT_TRUE(keepAlive->isChecking());
    // A resume while the check runs does not start a second one.
    keepAlive->handleApplicationStateChanged(Qt::ApplicationInactive);
    keepAlive->handleApplicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(waitUntil([this] { return !keepAlive->isChecking(); }));
    EXPECT_EQ(requestCount(QStringLiteral("/auth/refresh")), 1);
    EXPECT_TRUE(session->hasRemoteSession());

    // Long past the renewed token's end: the session ends without a request.
    advance(3 * 3600);
    service->clearRequests();
    tickAndSettle();
    EXPECT_FALSE(session->hasRemoteSession());
    EXPECT_TRUE(service->requests().isEmpty());
}

// Every tick asks; coming back to the window asks only when the last question is 300 seconds old.
TEST_F(KeepAliveTest, ReturnsToTheForegroundAskAtMostOncePerInterval)
{
    registerAccount(false);
    const auto asked = [this] { return requestCount(QStringLiteral("/auth/user/details")); };
    service->clearRequests();
    resumeAndSettle();
    EXPECT_EQ(asked(), 1) << "the first return asks";
    resumeAndSettle();
    pass(299);
    resumeAndSettle();
    EXPECT_EQ(asked(), 1) << "returns within the interval ask nothing";
    pass(1);
    resumeAndSettle();
    resumeAndSettle();
    EXPECT_EQ(asked(), 2) << "one return once the interval is over";
    tickAndSettle();
    tickAndSettle();
    EXPECT_EQ(asked(), 4) << "each tick asks";
    pass(200);
    resumeAndSettle();
    EXPECT_EQ(asked(), 4) << "a tick counts as the last question";
}

TEST_F(KeepAliveTest, AccountCheckNotifiesAroundEachCheck)
{
    ManualTimer* syncTimer = nullptr;
    AccountSyncService accountCheck(*auth, *session, [&syncTimer] {
        auto owned = std::make_unique<ManualTimer>();
        syncTimer = owned.get();
        return owned;
    });
    QSignalSpy changed(&accountCheck, &AccountSyncService::changed);
    run(accountCheck.syncNow());
    EXPECT_EQ(changed.count(), 0); // no remote session: nothing happens

    registerAccount(false);
    accountCheck.startPeriodicSync();
    ASSERT_TRUE(syncTimer);
    EXPECT_EQ(syncTimer->interval, std::chrono::seconds(300));
    ASSERT_TRUE(waitUntil([&] { return !accountCheck.isSyncing(); }));
    EXPECT_GE(changed.count(), 2);

    // A change time at the service that this device has not caught up with is announced.
    session->setLocalPasswordChangedAt(QStringLiteral("2000-01-01T00:00:00Z"));
    run(auth->savePasswordChangedAt(QStringLiteral("2000-01-01T00:00:00Z")));
    run(session->refreshAccountDetails());
    ASSERT_TRUE(session->passwordChangedRemotely());
    changed.clear();
    syncTimer->tick();
    ASSERT_TRUE(waitUntil([&] { return !accountCheck.isSyncing() && changed.count() >= 3; }));
    accountCheck.stopPeriodicSync();
}

TEST_F(KeepAliveTest, AccountCheckGoneDuringItsCheckTouchesNothing)
{
    registerAccount(false);
    run(auth->savePasswordChangedAt(QStringLiteral("2000-01-01T00:00:00Z")));
    // A key holder whose settings are not read yet, as right after a start: its first read waits
    // on the database.
    SettingsStore unread(*database);
    AuthService starting(&unread, &vault->registry().cryptoService());
    // The check's memory is scribbled over once it is destroyed, so any later use of it fails.
    alignas(AccountSyncService) unsigned char storage[sizeof(AccountSyncService)];
    auto* accountCheck = new (storage) AccountSyncService(starting, *session);
    // The database answers only once the check is gone.
    std::latch open{1};
    auto gate = database->run([&open](db::Connection&) {
        open.wait();
        return 0;
    });
    auto pending = accountCheck->syncNow();
    const bool waiting = accountCheck->isSyncing();
    accountCheck->~AccountSyncService();
    std::memset(storage, 0xA5, sizeof storage);
    open.count_down();
    run(std::move(pending));
    EXPECT_TRUE(waiting);
}

} // namespace
