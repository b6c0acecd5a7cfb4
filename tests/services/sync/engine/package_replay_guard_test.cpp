#include "services/sync/package_replay_guard.h"

#include <gtest/gtest.h>

using namespace quorvan::sync;

namespace {

SyncPackage package(const QString& sender, const QString& requestId, qint64 timestamp)
{
    SyncPackage p;
    p.senderDeviceId = sender;
    p.requestId = requestId;
    p.timestamp = timestamp;
    return p;
}

TEST(PackageReplayGuard, FreshnessBoundsPassExactlyAtTheirEdges)
{
    qint64 now = 10'000'000;
    PackageReplayGuard guard([&] { return now; });
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("a", "1", now - 300'000)), std::nullopt);
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("a", "2", now - 300'001)), PackageReplayGuard::expired);
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("a", "3", now + 60'000)), std::nullopt);
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("a", "4", now + 60'001)), PackageReplayGuard::expired);
    EXPECT_EQ(guard.size(), 2); // expired packages are not remembered
}

TEST(PackageReplayGuard, SameSenderAndRequestIsReplayed)
{
    qint64 now = 10'000'000;
    PackageReplayGuard guard([&] { return now; });
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("a", "r", now)), std::nullopt);
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("a", "r", now)), PackageReplayGuard::replayed);
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("b", "r", now)), std::nullopt);
    // Joined texts would meet here ("a|b" + "c" and "a" + "b|c"); the pairs do not.
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("x|y", "z", now)), std::nullopt);
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("x", "y|z", now)), std::nullopt);
}

TEST(PackageReplayGuard, ExpiredEntriesArePrunedOnlyAboveTheBound)
{
    qint64 now = 10'000'000;
    PackageReplayGuard guard([&] { return now; });
    for (int i = 0; i <= PackageReplayGuard::kPruneAbove; ++i) {
        ASSERT_EQ(guard.refuseStaleOrReplayed(package("a", QString::number(i), now - 300'000)), std::nullopt);
    }
    EXPECT_EQ(guard.size(), PackageReplayGuard::kPruneAbove + 1);
    now += 1; // every entry has now expired
    EXPECT_EQ(guard.refuseStaleOrReplayed(package("a", "fresh", now)), std::nullopt);
    EXPECT_EQ(guard.size(), 1);
}

} // namespace
