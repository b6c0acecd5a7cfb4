#include "services/sync/server/sync_body_budget.h"

#include <gtest/gtest.h>

using namespace quorvan::sync;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

QString address(int n)
{
    return QStringLiteral("127.0.%1.%2").arg(n / 250).arg(2 + n % 250);
}

// A stranger's body larger than a stranger may send, as the endpoint counts it.
SyncBodyBudget::Share forged(qint64 bytes = 16 * kMiB)
{
    return {bytes, bytes, bytes};
}

class SyncBodyBudgetTest : public ::testing::Test {
  protected:
    SyncBodyLimits limits;
    qint64 clock = 1'000'000;
    SyncBodyBudget budget{limits, [this] { return clock; }};
};

// Forged large bodies from as many fresh addresses as an attacker likes: how many are admitted at
// once and over a window does not grow with the number of addresses, and each address's entry
// goes with its body.
TEST_F(SyncBodyBudgetTest, FreshAddressesBuyNoMoreLargeBodies)
{
    int admitted = 0;
    QList<int> holding;
    // 420 heads over 60 s, each answered (given back) as soon as the next one comes.
    for (int n = 0; n < 420; ++n) {
        clock += 60'000 / 420;
        for (const int a : holding) {
            budget.give(address(a), forged());
        }
        holding.clear();
        if (budget.take(address(n), forged())) {
            ++admitted;
            holding.append(n);
        }
    }
    for (const int a : holding) {
        budget.give(address(a), forged());
    }
    const qint64 windows = (60'000 + limits.unprovenLargeWindowMs - 1) / limits.unprovenLargeWindowMs;
    EXPECT_GT(admitted, 0);
    EXPECT_LE(admitted, windows * (limits.maxUnprovenLargeBytesPerWindow / (16 * kMiB)));
    EXPECT_EQ(budget.bytesHeld(), 0);
    EXPECT_EQ(budget.unprovenLargeBodies(), 0);
    EXPECT_EQ(budget.addressesHeld(), 0);
}

// Held at once (a forger that never finishes its bodies): the count and the bytes of all addresses
// together are capped, a stranger's small body and a proven peer's full body still fit.
TEST_F(SyncBodyBudgetTest, LargeUnprovenBodiesAreCappedTogetherAtOnce)
{
    limits.maxUnprovenLargeBytesPerWindow = 1024 * kMiB; // only what is held counts here
    int admitted = 0;
    for (int n = 0; n < 50; ++n) {
        admitted += budget.take(address(n), forged(4 * kMiB)) ? 1 : 0;
    }
    EXPECT_EQ(admitted, limits.maxUnprovenLargeBodies);
    EXPECT_TRUE(budget.take(address(60), {60'000, 60'000, 0}));
    EXPECT_TRUE(budget.take(QStringLiteral("127.0.0.1"), {16 * kMiB, 0, 0}));
    EXPECT_EQ(budget.addressesHeld(), admitted + 2);
    // One given back makes room for one.
    budget.give(address(0), forged(4 * kMiB));
    EXPECT_TRUE(budget.take(address(70), forged(4 * kMiB)));
    EXPECT_FALSE(budget.take(address(71), forged(4 * kMiB)));
}

// The window slides: what was admitted long enough ago no longer counts.
TEST_F(SyncBodyBudgetTest, TheWindowSlides)
{
    const qint64 perWindow = limits.maxUnprovenLargeBytesPerWindow / (16 * kMiB);
    for (qint64 n = 0; n < perWindow; ++n) {
        ASSERT_TRUE(budget.take(address(int(n)), forged()));
        budget.give(address(int(n)), forged());
    }
    EXPECT_FALSE(budget.take(address(100), forged()));
    clock += limits.unprovenLargeWindowMs - 1;
    EXPECT_FALSE(budget.take(address(101), forged()));
    clock += 1;
    EXPECT_TRUE(budget.take(address(102), forged()));
}

} // namespace
