#include "services/sync/server/pairing_desk.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

using namespace quorvan::sync;

namespace {

class PairingDeskTest : public ::testing::Test {
  protected:
    qint64 clock = 1'000'000'000;
    QStringList lapsed;
    PairingDesk desk{[this] { return clock; }, [this](QString id) { lapsed.append(id); }};

    // A request of this device from this address, as the server hands it on once it checked it.
    bool ask(const QString& device, const QString& address)
    {
        if (desk.refusesAsk(address, clock) || desk.slotBusy(device, address, clock)) {
            return false;
        }
        PairRequest request;
        request.deviceId = device;
        request.remoteAddress = address;
        desk.hold(request, clock);
        return true;
    }
};

TEST_F(PairingDeskTest, TheLineTakesTurnsAtTheFreedSlot)
{
    ASSERT_TRUE(ask("first", "127.0.0.2"));
    EXPECT_FALSE(ask("second", "127.0.0.3"));
    EXPECT_FALSE(ask("third", "127.0.0.4"));
    desk.clear();
    // The first in line has the turn; the one behind it waits.
    EXPECT_FALSE(ask("third", "127.0.0.4"));
    // A turn left unused passes to the next.
    clock += PairingDesk::kPairTurnMs;
    EXPECT_TRUE(ask("third", "127.0.0.4"));
    EXPECT_EQ(desk.pending()->deviceId, "third");
}

TEST_F(PairingDeskTest, ARenewalKeepsItsFirstArrivalAndOnlyItsDeviceFromItsAddressRenews)
{
    const qint64 start = clock;
    ASSERT_TRUE(ask("phone", "127.0.0.2"));
    clock += 1000;
    EXPECT_FALSE(ask("phone", "127.0.0.9"));
    EXPECT_FALSE(ask("other", "127.0.0.2"));
    EXPECT_TRUE(ask("phone", "127.0.0.2"));
    EXPECT_EQ(desk.pending()->receivedAt, start);
    EXPECT_FALSE(desk.cancel("phone", "127.0.0.9"));
    EXPECT_TRUE(desk.cancel("phone", "127.0.0.2"));
    EXPECT_FALSE(desk.pending());
}

// Off screen a request lapses after the short hold even when nobody asks again: the watch sees
// the wall clock pass it and tells the listener once.
TEST_F(PairingDeskTest, AnUnattendedRequestLapsesOnItsOwn)
{
    ASSERT_TRUE(ask("phone", "127.0.0.2"));
    desk.setShown(true);
    clock += PairingDesk::kUnattendedRequestHoldMs + 1000;
    EXPECT_TRUE(desk.pending());
    desk.setShown(false);
    clock += PairingDesk::kUnattendedRequestHoldMs;
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return !lapsed.isEmpty(); }));
    EXPECT_EQ(lapsed, QStringList{"phone"});
    EXPECT_FALSE(desk.pending());
    // Its address waits the short hold again before it may hold anew; another may at once.
    EXPECT_FALSE(ask("phone", "127.0.0.2"));
    EXPECT_TRUE(ask("laptop", "127.0.0.3"));
}

TEST_F(PairingDeskTest, AFloodingAddressLosesItsUnattendedHold)
{
    ASSERT_TRUE(ask("phone", "127.0.0.2"));
    for (int i = 1; i < PairingDesk::kMaxPairAsksPerWindow; ++i) {
        desk.refusesAsk("127.0.0.2", clock);
    }
    EXPECT_TRUE(desk.pending());
    EXPECT_TRUE(desk.refusesAsk("127.0.0.2", clock));
    EXPECT_FALSE(desk.pending());
    EXPECT_EQ(lapsed, QStringList{"phone"});
}

TEST_F(PairingDeskTest, ARefusedAddressWaitsLongerThanALapsedOne)
{
    ASSERT_TRUE(ask("intruder", "127.0.0.6"));
    desk.reject();
    EXPECT_FALSE(desk.pending());
    EXPECT_TRUE(lapsed.isEmpty());
    clock += PairingDesk::kUnattendedRequestHoldMs * 2;
    EXPECT_FALSE(ask("intruder", "127.0.0.6"));
    clock += PairingDesk::kRejectedPairAddressMs;
    EXPECT_TRUE(ask("intruder", "127.0.0.6"));
}

TEST(RequestRateLogTest, CountsEachAddressWithinTheWindow)
{
    RequestRateLog log;
    const qint64 start = 1'000'000;
    EXPECT_FALSE(log.full("127.0.0.2", 2, start));
    EXPECT_FALSE(log.note("127.0.0.2", 2, start));
    EXPECT_FALSE(log.note("127.0.0.2", 2, start + 1));
    EXPECT_TRUE(log.full("127.0.0.2", 2, start + 2));
    EXPECT_TRUE(log.note("127.0.0.2", 2, start + 2));
    EXPECT_FALSE(log.full("127.0.0.3", 2, start + 2));
    // Requests older than the window no longer count.
    EXPECT_FALSE(log.full("127.0.0.2", 2, start + RequestRateLog::kWindowMs + 2));
}

} // namespace
