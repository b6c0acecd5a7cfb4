/*
 * Feeds a PeerBook hand-made devices and failures and checks what it reports afterwards. The
 * fixture's book calls back into a counter, so a test can check how many notices a change gives as
 * well as the resulting state. The address table builds a separate book for each row, with a
 * callback that does nothing. Call order matters within a test, because several answers depend on
 * earlier health checks, sharing reports or goodbyes.
 */
#include "services/local_sync/peer_book.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

namespace quorvan::sync::test {
namespace {

DiscoveredDevice device(const QString& id, const QString& host, int port)
{
    DiscoveredDevice d;
    d.deviceId = id;
    d.deviceName = QStringLiteral("Device ") + id;
    d.host = host;
    d.port = port;
    return d;
}

db::AllowedDevice paired(const QString& id)
{
    db::AllowedDevice d;
    d.deviceId = id;
    d.deviceName = QStringLiteral("Device ") + id;
    d.isActive = true;
    return d;
}

class PeerBookTest : public ::testing::Test {
  protected:
    // Declared before the book so that the counter is initialised by the time the book, whose
    // callback increments it, is built.
    int notices = 0;
    PeerBook book{[this] { ++notices; }};
};

TEST_F(PeerBookTest, ADeviceThatAnswersIsOnlineOnceAndItsFailureIsForgotten)
{
    book.noteReadyUnpaired(QStringLiteral("a"));
    book.recordFailure(
        SyncFailure{QStringLiteral("a"), QStringLiteral("Device a"), SyncFailureReason::other, 1});
    // Drops the notices of the set-up calls above, so the counts below cover only the online and
    // offline changes.
    notices = 0;

    book.markOnline(device(QStringLiteral("a"), QStringLiteral("10.0.0.1"), 18440));
    // Same id on another port: the entry is replaced, so the list still holds one device, now at
    // 18441, and a second notice is given.
    book.markOnline(device(QStringLiteral("a"), QStringLiteral("10.0.0.1"), 18441));

    ASSERT_EQ(book.online().size(), 1);
    EXPECT_EQ(book.online().first().port, 18441);
    EXPECT_FALSE(book.isReadyUnpaired(QStringLiteral("a")));
    EXPECT_TRUE(book.failures().isEmpty());
    EXPECT_EQ(notices, 2);

    book.markOffline(QStringLiteral("a"));
    book.markOffline(QStringLiteral("a"));
    EXPECT_TRUE(book.online().isEmpty());
    EXPECT_EQ(notices, 3) << "going offline twice is one change";
}

TEST_F(PeerBookTest, AFailureReplacesTheDevicesEarlierOneInItsPlace)
{
    book.recordFailure(SyncFailure{QStringLiteral("a"), QString(), SyncFailureReason::other, 1});
    book.recordFailure(SyncFailure{QStringLiteral("b"), QString(), SyncFailureReason::unreachable, 2});
    // The second failure of a overwrites its entry at index 0 instead of moving behind b, so the
    // list stays a, b with the new reason for a.
    book.recordFailure(SyncFailure{QStringLiteral("a"), QString(), SyncFailureReason::rePairNeeded, 3});

    ASSERT_EQ(book.failures().size(), 2);
    EXPECT_EQ(book.failures().at(0).deviceId, QStringLiteral("a"));
    EXPECT_EQ(book.failures().at(0).reason, SyncFailureReason::rePairNeeded);
    EXPECT_EQ(book.failures().at(1).deviceId, QStringLiteral("b"));
}

// Which address each lookup takes when a device is known in several ways.
struct AddressCase {
    const char* name;
    bool online;
    bool nearby;
    bool lastKnown;
    // The expected values are ports, and each source gets its own: 1 online, 2 nearby, 3 last
    // known. The number thus shows which source answered, and an empty value means the lookup
    // finds no address.
    std::optional<int> reachable;
    std::optional<int> best;
    std::optional<int> advertised;
};

class PeerBookAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PeerBookAddresses, EachLookupTakesItsSourcesInOrder)
{
    const AddressCase& c = GetParam();
    PeerBook book{[] {}};
    const QString id = QStringLiteral("a");
    if (c.online) {
        book.markOnline(device(id, QStringLiteral("10.0.0.1"), 1));
    }
    if (c.nearby) {
        book.setNearby({device(id, QStringLiteral("10.0.0.1"), 2)});
    }
    if (c.lastKnown) {
        book.rememberAddress(id, SyncEndpoint{QStringLiteral("10.0.0.1"), 3});
    }
    const auto port = [](const std::optional<SyncEndpoint>& at) {
        return at ? std::optional<int>(at->port) : std::nullopt;
    };
    // reachableAt takes online, then last known, and a nearby entry alone gives it nothing.
    // bestAddress puts nearby between those two. advertisedAt takes nearby, then last known, and
    // ignores online. With nearby and last known both set, the three give 3, 2 and 2.
    EXPECT_EQ(port(book.reachableAt(id)), c.reachable);
    EXPECT_EQ(port(book.bestAddress(id)), c.best);
    EXPECT_EQ(port(book.advertisedAt(id)), c.advertised);
}

INSTANTIATE_TEST_SUITE_P(Table, PeerBookAddresses,
                         ::testing::Values(AddressCase{"nowhere", false, false, false, {}, {}, {}},
                                           AddressCase{"everywhere", true, true, true, 1, 1, 2},
                                           AddressCase{"onlineOnly", true, false, false, 1, 1, {}},
                                           AddressCase{"nearbyOnly", false, true, false, {}, 2, 2},
                                           AddressCase{"lastKnownOnly", false, false, true, 3, 3, 3},
                                           AddressCase{"nearbyAndLastKnown", false, true, true, 3, 2, 2}),
                         [](const auto& info) { return quorvan::test::caseName(info.param.name); });

// Only a paired device the network lists but that answers nothing raises the suspicion; a health
// check without one (the device closed, or locked and answering) clears it.
TEST_F(PeerBookTest, TheNetworkLooksBlockedAfterTwoChecksOfASeenButSilentDevice)
{
    book.setPaired({paired(QStringLiteral("a"))});
    // True reports a listed but silent device. The first such check leaves the suspicion down; the
    // second in a row raises it.
    book.noteHealthCheck(true);
    EXPECT_FALSE(book.networkLikelyBlocked());
    book.noteHealthCheck(true);
    EXPECT_TRUE(book.networkLikelyBlocked());
    const int before = notices;

    book.noteTraffic();
    EXPECT_FALSE(book.networkLikelyBlocked());
    EXPECT_EQ(notices, before + 1);
    book.noteHealthCheck(true);
    EXPECT_FALSE(book.networkLikelyBlocked()) << "the count starts again after traffic";
    book.noteHealthCheck(true);
    ASSERT_TRUE(book.networkLikelyBlocked());
    book.noteHealthCheck(false);
    EXPECT_FALSE(book.networkLikelyBlocked()) << "nothing listed and silent: closed, not blocked";
    book.noteHealthCheck(false);
    book.noteHealthCheck(false);
    EXPECT_FALSE(book.networkLikelyBlocked());
}

// Each report is compared with the one just before it, not with all earlier ones: after p, then p
// and r, then an empty report, p counts as new again.
TEST_F(PeerBookTest, OnlySharingDevicesNotSeenInTheLastReportAreNew)
{
    const auto p = device(QStringLiteral("p"), QStringLiteral("10.0.0.9"), 18440);
    const auto r = device(QStringLiteral("r"), QStringLiteral("10.0.0.8"), 18441);
    EXPECT_EQ(book.noteSharingDevices({p}), QSet<QString>{QStringLiteral("p")});
    EXPECT_EQ(book.noteSharingDevices({p, r}), QSet<QString>{QStringLiteral("r")});
    EXPECT_EQ(book.noteSharingDevices({}), QSet<QString>{});
    EXPECT_EQ(book.noteSharingDevices({p}), QSet<QString>{QStringLiteral("p")});
    // r was last reported two calls ago, yet its address is still found. The assertion guards the
    // dereference on the next line.
    ASSERT_TRUE(book.sharingAddress(QStringLiteral("r")));
    EXPECT_EQ(book.sharingAddress(QStringLiteral("r"))->port, 18441) << "addresses outlive the report";
}

TEST_F(PeerBookTest, PeersWithoutAKnownProtocolCountAsCurrent)
{
    auto old = device(QStringLiteral("old"), QStringLiteral("10.0.0.2"), 18440);
    old.protocol = 2;
    auto current = device(QStringLiteral("new"), QStringLiteral("10.0.0.3"), 18440);
    current.protocol = 3;
    // Protocol 2 counts as legacy and 3 does not; an id that was never noted is not legacy either.
    book.noteProtocols({old, current});
    EXPECT_TRUE(book.isLegacyPeer(QStringLiteral("old")));
    EXPECT_FALSE(book.isLegacyPeer(QStringLiteral("new")));
    EXPECT_FALSE(book.isLegacyPeer(QStringLiteral("unknown")));
}

TEST_F(PeerBookTest, DevicesSilentAfterAGoodbyeLeaveTheOnlineListWhenNoLongerDiscovered)
{
    book.markOnline(device(QStringLiteral("a"), QStringLiteral("10.0.0.1"), 18440));
    book.markOnline(device(QStringLiteral("b"), QStringLiteral("10.0.0.2"), 18440));
    book.noteGoodbye(QStringLiteral("a"));
    book.noteGoodbye(QStringLiteral("b"));
    // The set names the ids still discovered. Both devices said goodbye, but b is in the set and
    // stays online, while a is dropped.
    book.dropSilentGoodbyes({QStringLiteral("b")});
    ASSERT_EQ(book.online().size(), 1);
    EXPECT_EQ(book.online().first().deviceId, QStringLiteral("b"));
}

} // namespace
} // namespace quorvan::sync::test
