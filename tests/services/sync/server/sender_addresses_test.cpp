/*
 * Checks how SenderAddresses ties senders to network addresses: a proven sender counts from one
 * address for a time, and a failed package holds its address back for a time. The fixture
 * registers laptop as a known device and friend as a known contact, and supplies a clock that
 * tests advance by hand. Each test notes events, then asks again once the clock has passed the
 * limit.
 */
#include "services/sync/server/known_sync_senders.h"
#include "services/sync/server/sender_addresses.h"
#include "store/sync/sync_db_fixture.h"

#include <gtest/gtest.h>

using namespace quorvan;
using namespace quorvan::sync;

namespace {

class SenderAddressesTest : public sync::test::SyncDbTest {
  protected:
    void SetUp() override
    {
        SyncDbTest::SetUp();
        known = std::make_unique<KnownSyncSenders>(*database);
        known->noteDevice(QStringLiteral("laptop"));
        known->noteContact(QStringLiteral("friend"));
        // The lambda reads the member at each call, so a test moves time by adding to clock.
        addresses = std::make_unique<SenderAddresses>(*known, [this] { return clock; });
    }
    void TearDown() override
    {
        // Reverse order of SetUp: addresses was built on *known, and known on *database.
        addresses.reset();
        known.reset();
        SyncDbTest::TearDown();
    }

    qint64 clock = 1'000'000'000;
    std::unique_ptr<KnownSyncSenders> known;
    std::unique_ptr<SenderAddresses> addresses;
};

// A verified package vouches only for its sender, from its address, for a while, and only while
// that sender is still a paired device or contact.
TEST_F(SenderAddressesTest, AProvenSenderCountsFromItsAddressForAWhile)
{
    addresses->noteProven(QStringLiteral("127.0.0.2"), QStringLiteral("laptop"));
    // stranger was never noted in known, so this proof must not count.
    addresses->noteProven(QStringLiteral("127.0.0.2"), QStringLiteral("stranger"));
    // friend is a known contact, so only the empty address can void this proof.
    addresses->noteProven(QString(), QStringLiteral("friend"));
    EXPECT_TRUE(addresses->isProven(QStringLiteral("127.0.0.2"), QStringLiteral("laptop")));
    EXPECT_FALSE(addresses->isProven(QStringLiteral("127.0.0.3"), QStringLiteral("laptop")));
    EXPECT_FALSE(addresses->isProven(QStringLiteral("127.0.0.2"), QStringLiteral("friend")));
    EXPECT_FALSE(addresses->isProven(QStringLiteral("127.0.0.2"), QStringLiteral("stranger")));
    EXPECT_FALSE(addresses->isProven(QString(), QStringLiteral("friend")));
    // The limit is inclusive: a proof exactly kProvenSenderMs old still counts, one millisecond
    // more ends it.
    clock += SenderAddresses::kProvenSenderMs;
    EXPECT_TRUE(addresses->isProven(QStringLiteral("127.0.0.2"), QStringLiteral("laptop")));
    clock += 1;
    EXPECT_FALSE(addresses->isProven(QStringLiteral("127.0.0.2"), QStringLiteral("laptop")));
}

// A failed package holds its address back for a while, except for a sender proven from there.
TEST_F(SenderAddressesTest, AFailedPackageHoldsItsAddressBackButNotAProvenSender)
{
    const QString forger = QStringLiteral("127.0.0.6");
    EXPECT_FALSE(addresses->heldBack(forger, QStringLiteral("laptop")));
    addresses->noteFailed(forger);
    // A failure without an address must not hold back other senders that come without one.
    addresses->noteFailed(QString());
    EXPECT_TRUE(addresses->heldBack(forger, QStringLiteral("laptop")));
    EXPECT_FALSE(addresses->heldBack(QStringLiteral("127.0.0.7"), QStringLiteral("laptop")));
    EXPECT_FALSE(addresses->heldBack(QString(), QStringLiteral("laptop")));
    // The proof exempts friend alone; laptop stays held back at the same address.
    addresses->noteProven(forger, QStringLiteral("friend"));
    EXPECT_FALSE(addresses->heldBack(forger, QStringLiteral("friend")));
    EXPECT_TRUE(addresses->heldBack(forger, QStringLiteral("laptop")));
    clock += SenderAddresses::kFailedPackageAddressMs + 1;
    EXPECT_FALSE(addresses->heldBack(forger, QStringLiteral("laptop")));
}

} // namespace
