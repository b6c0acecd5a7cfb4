/*
 * Checks the list of devices still owed a disconnect notice, and the subset marked as removed
 * everywhere, which PendingDisconnects keeps through a SettingsStore over a vault database. The
 * calls are coroutines, and awaitTask runs each to its end before the next begins.
 */
#include "database/db/app_database.h"
#include "services/local_sync/device_removal.h"
#include "store/repositories/settings_store.h"
#include "support/await_task.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

namespace quorvan::sync::test {
namespace {

using quorvan::test::awaitTask;

class PendingDisconnectsTest : public ::testing::Test {
  protected:
    void TearDown() override
    {
        awaitTask([](db::AppDatabase& d) -> QCoro::Task<void> { co_await d.close(); }(database));
    }

    // Each member is built from the one before it, so this declaration order must stay.
    QString dir = quorvan::test::freshDir(QStringLiteral("pending-disconnects"));
    db::AppDatabase database{dir + QStringLiteral("/vault.sqlite")};
    SettingsStore settings{database};
    PendingDisconnects pending{settings};
};

TEST_F(PendingDisconnectsTest, OwedNoticesSurviveANewStoreOverTheSameVault)
{
    awaitTask(pending.add(QStringLiteral("a"), false));
    awaitTask(pending.add(QStringLiteral("b"), true));
    // Adding a again neither repeats it nor moves it behind b.
    awaitTask(pending.add(QStringLiteral("a"), false));

    SettingsStore reopened(database);
    PendingDisconnects again(reopened);
    EXPECT_EQ(awaitTask(again.devices()), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(awaitTask(again.removedEverywhere()), QSet<QString>{QStringLiteral("b")});
}

TEST_F(PendingDisconnectsTest, ALaterRemovalFromThisDeviceOnlyIsNoLongerOwedEverywhere)
{
    awaitTask(pending.add(QStringLiteral("a"), true));
    // The later call wins: a stays listed but loses its everywhere mark.
    awaitTask(pending.add(QStringLiteral("a"), false));
    EXPECT_EQ(awaitTask(pending.devices()), QStringList{QStringLiteral("a")});
    EXPECT_TRUE(awaitTask(pending.removedEverywhere()).isEmpty());
}

TEST_F(PendingDisconnectsTest, KeepingSomeKeepsOnlyTheirEverywhereMarks)
{
    awaitTask(pending.add(QStringLiteral("a"), true));
    awaitTask(pending.add(QStringLiteral("b"), true));
    awaitTask(pending.add(QStringLiteral("c"), false));
    // The inner await finishes first and gives the marks a and b. Since a is not kept, its mark
    // goes too, and c is kept without gaining one, which leaves only b marked.
    awaitTask(
        pending.keepOnly({QStringLiteral("b"), QStringLiteral("c")}, awaitTask(pending.removedEverywhere())));
    EXPECT_EQ(awaitTask(pending.devices()), (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(awaitTask(pending.removedEverywhere()), QSet<QString>{QStringLiteral("b")});
}

} // namespace
} // namespace quorvan::sync::test
