#include "services/sharing/sharing_core.h"
#include "services/sharing/sharing_fixture.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

class SharingReachTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        alice = std::make_unique<SharingCore>(net, quorvan::test::freshDir("alice"), "alice-laptop",
                                              "alice@example.org", testKeys().a, 41311);
        bob = std::make_unique<SharingCore>(net, quorvan::test::freshDir("bob"), "bob-phone",
                                            "bob@example.org", testKeys().b, 41312);
        alice->pairWith(*bob);
        bob->pairWith(*alice);
    }

    LoopbackNetwork net;
    std::unique_ptr<SharingCore> alice;
    std::unique_ptr<SharingCore> bob;
};

TEST_F(SharingReachTest, SyncingMarkShowsAtLeastTheMinimumAndEndsByWatchdog)
{
    SharingReach& reach = *alice->reach;
    constexpr int kMinimumMs = 200;
    constexpr int kWatchdogMs = 600;
    // Coarse timers may fire up to a twentieth early (a tenth leaves room for rounding); a loaded
    // machine only makes them late.
    const auto atLeast = [](int ms) { return ms * 9 / 10; };
    reach.setMarkTimes(kMinimumMs, kWatchdogMs);
    QElapsedTimer shown;
    shown.start();
    reach.markContactSyncing("bob-phone", true);
    reach.markContactSyncing("bob-phone", false);
    EXPECT_TRUE(reach.isContactSyncing("bob-phone"));
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return !reach.isContactSyncing("bob-phone"); }));
    EXPECT_GE(shown.elapsed(), atLeast(kMinimumMs)) << "cleared before its minimum";

    // Never cleared: the watchdog, not the minimum, ends it.
    shown.restart();
    reach.markContactSyncing("bob-phone", true);
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return !reach.isContactSyncing("bob-phone"); }));
    EXPECT_GE(shown.elapsed(), atLeast(kWatchdogMs));
}

TEST_F(SharingReachTest, KeyMismatchMarkFollowsOnlyDeliveredAndMismatch)
{
    SharingReach& reach = *alice->reach;
    QSignalSpy changed(&reach, &SharingReach::changed);
    reach.noteSharingOutcome("bob-phone", ShareSendOutcome::keyMismatch);
    EXPECT_TRUE(reach.sharingContactNeedsRePair("bob-phone"));
    reach.noteSharingOutcome("bob-phone", ShareSendOutcome::rejected);
    reach.noteSharingOutcome("bob-phone", ShareSendOutcome::unreachable);
    reach.noteSharingOutcome("bob-phone", ShareSendOutcome::keyMismatch);
    EXPECT_TRUE(reach.sharingContactNeedsRePair("bob-phone"));
    EXPECT_EQ(changed.count(), 1);
    reach.noteSharingOutcome("bob-phone", ShareSendOutcome::delivered);
    EXPECT_FALSE(reach.sharingContactNeedsRePair("bob-phone"));
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(SharingReachTest, FingerprintsAreKeptPerShareAndContact)
{
    const QString itemId = alice->createItem("Bank", "{}");
    const auto share = alice->shareWith(*bob, {itemId}, "edit").front();
    const qint64 modified = alice->item(itemId)->lastModified;
    const auto print = finish(alice->reach->shareContentToPush(share, "bob-phone"));
    ASSERT_TRUE(print);
    EXPECT_EQ(*print, QString::number(modified) + "|edit|null");
    alice->reach->rememberPushed(share.shareId, "bob-phone", *print);
    EXPECT_FALSE(finish(alice->reach->shareContentToPush(share, "bob-phone")));
    // The same share moved to Bob's new device is still due there.
    EXPECT_TRUE(finish(alice->reach->shareContentToPush(share, "bob-tablet")));
    alice->reach->onSyncTurnedOff();
    EXPECT_TRUE(finish(alice->reach->shareContentToPush(share, "bob-phone")));
    alice->locked = true;
    EXPECT_FALSE(finish(alice->reach->shareContentToPush(share, "bob-phone")));
}

TEST_F(SharingReachTest, ShareMovedToANewDeviceOfThePersonReachesIt)
{
    const QString itemId = alice->createItem("Bank", "{}");
    alice->shareWith(*bob, {itemId}, "read");
    EXPECT_EQ(finish(alice->sync->pushActiveSharesToContact("bob-phone")), (ShareSyncResult{1, 1}));
    // Bob pairs a new device that takes over his connection; the old one goes away.
    SharingCore tablet(net, quorvan::test::freshDir("tablet"), "bob-tablet", "bob@example.org",
                       testKeys().foreign, 41313);
    tablet.pairWith(*alice);
    alice->pairWith(tablet);
    finish(alice->shares->migrateContactShares("bob-phone", "bob-tablet"));
    EXPECT_EQ(finish(alice->sync->pushActiveSharesToContact("bob-tablet")), (ShareSyncResult{1, 1}));
    EXPECT_TRUE(tablet.item(itemId));
}

// A device whose discovery entry points at the wrong port answers on another one of the range.
class MisroutedTransport : public SharingRequestTransport {
  public:
    int rightPort = 18445;
    QList<int> probed;
    QCoro::Task<SharingHttpReply> post(SharingTarget, QString, HttpHeaders, QByteArray) override
    {
        co_return SharingHttpReply{};
    }
    QCoro::Task<SharingHttpReply> get(SharingTarget target, QString, int) override
    {
        probed << target.port;
        co_return SharingHttpReply{
            200, target.port == rightPort ? "{\"match\":true}" : "{\"match\":false}", {}};
    }
};

class FixedPresence : public SharingPresence {
  public:
    QList<NearbySharingDevice> devices;
    int own = 18441;
    QList<NearbySharingDevice> currentSharingDevices() const override { return devices; }
    int ownServerPort() const override { return own; }
    bool isLegacyPeer(const QString&) const override { return false; }
};

TEST_F(SharingReachTest, PortScanFindsAMisroutedDeviceAndRemembersIt)
{
    MisroutedTransport transport;
    FixedPresence presence;
    SharingContext ctx{*alice->database,
                       *alice->shares,
                       *alice->contacts,
                       *alice->books,
                       *alice->engine,
                       transport,
                       *alice->items,
                       *alice->identity,
                       presence,
                       [] { return SecretKeyPtr(); },
                       [] { return std::optional<QString>(); }};
    SharingReach reach(ctx);
    EXPECT_FALSE(finish(reach.resolveVerifiedSharingTarget("bob-phone")));
    EXPECT_TRUE(transport.probed.isEmpty()); // not discovered: nothing probed

    presence.devices = {{"bob-phone", "127.0.0.1", 18440}};
    const auto found = finish(reach.resolveVerifiedSharingTarget("bob-phone"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, 18445);
    // 18440 once as discovered, then the scan without it and without this device's own port.
    EXPECT_EQ(transport.probed, (QList<int>{18440, 18442, 18443, 18444, 18445}));
    transport.probed.clear();
    EXPECT_EQ(finish(reach.resolveVerifiedSharingTarget("bob-phone"))->port, 18445);
    EXPECT_EQ(transport.probed, (QList<int>{18440, 18445}));

    presence.devices.clear();
    EXPECT_FALSE(
        finish(reach.resolveVerifiedSharingTarget("bob-phone"))); // a remembered hit alone is not enough
}

TEST_F(SharingReachTest, BurstOfFileChangesGivesOnePush)
{
    const QString itemId = alice->createItem("Bank", "{}");
    const auto share = alice->shareWith(*bob, {itemId}, "edit").front();
    ASSERT_EQ(finish(alice->sender->sendSharedItemDetailed(bob->asContact(), share)),
              ShareSendOutcome::delivered);
    alice->sender->setFileChangeDelay(300);
    const int before = net.requests;
    for (int i = 0; i < 3; ++i) {
        alice->sender->onLocalFileChange(itemId);
        QCoreApplication::processEvents();
    }
    QTRY_VERIFY_WITH_TIMEOUT(net.requests > before, 30'000);
    // The burst left one timer, and it has fired: nothing else can be on its way.
    QTRY_COMPARE_WITH_TIMEOUT(alice->sender->pendingFileChangePushes(), 0, 30'000);
    // The push is counted as it leaves; the receiving core may still be answering it.
    QTRY_COMPARE_WITH_TIMEOUT(net.inFlight, 0, 30'000);
    EXPECT_EQ(net.requests - before, 1);
}

// One change sets off two automatic pushes at once (the local sync run and the screen that wrote
// it): the version goes to the contact once, so no second copy of it arrives after the recipient
// acted on the first.
TEST_F(SharingReachTest, AChangePushedAutomaticallyTwiceAtOnceGoesOnce)
{
    const QString itemId = alice->createItem("Bank", "{}");
    const auto share = alice->shareWith(*bob, {itemId}, "read").front();
    ASSERT_EQ(finish(alice->sender->sendSharedItemDetailed(bob->asContact(), share)),
              ShareSendOutcome::delivered);
    quorvan::test::waitForNextMillisecond(); // the change is newer than what was sent
    finish(alice->items->updateItem(itemId, alice->key, "Bank", "{\"user\":\"alice2\"}"));
    const int before = net.requests;
    const auto screen = quorvan::test::startTask(alice->sender->pushSharedItemUpdateDetailed(share));
    const auto syncRun = quorvan::test::startTask(alice->sync->pushActiveSharesToContact("bob-phone"));
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return screen->done && syncRun->done; }, 30'000));
    EXPECT_EQ(screen->take(), ShareSendOutcome::delivered);
    syncRun->take();
    EXPECT_EQ(net.requests - before, 1);
    EXPECT_EQ(bob->payloadOf(itemId), "{\"user\":\"alice2\"}");
    // Delivered: neither way sends it again.
    EXPECT_EQ(finish(alice->sync->pushActiveSharesToContact("bob-phone")), (ShareSyncResult{0, 0}));
    EXPECT_EQ(finish(alice->sender->pushSharedItemUpdateDetailed(share)), ShareSendOutcome::delivered);
    EXPECT_EQ(net.requests - before, 1);
    // Asked for by the user, it goes whatever went before.
    EXPECT_EQ(finish(alice->sender->pushSharedItemUpdateDetailed(share, true)), ShareSendOutcome::delivered);
    EXPECT_EQ(net.requests - before, 2);
}

// The user shares an item and a run comes after the delivery (a device found again, the safety
// net): the version is with the contact already, and a second copy of it would come after the
// recipient acted on the first. A newer version still goes.
TEST_F(SharingReachTest, AShareTheUserSentGoesOnceWhateverRunsAfterIt)
{
    const QString itemId = alice->createItem("Bank", "{}");
    const auto share = alice->shareWith(*bob, {itemId}, "read").front();
    const int before = net.requests;
    ASSERT_EQ(finish(alice->sender->sendSharedItemDetailed(bob->asContact(), share)),
              ShareSendOutcome::delivered);
    EXPECT_EQ(finish(alice->sync->pushActiveSharesToContact("bob-phone")), (ShareSyncResult{0, 0}));
    finish(alice->sync->automaticShareSync("bob-phone"));
    EXPECT_EQ(net.requests - before, 1);

    quorvan::test::waitForNextMillisecond(); // the change is newer than what was sent
    finish(alice->items->updateItem(itemId, alice->key, "Bank", "{\"user\":\"alice2\"}"));
    EXPECT_EQ(finish(alice->sync->pushActiveSharesToContact("bob-phone")), (ShareSyncResult{1, 1}));
    EXPECT_EQ(bob->payloadOf(itemId), "{\"user\":\"alice2\"}");
}

TEST_F(SharingReachTest, AutomaticPushHonoursTheContactsSwitch)
{
    const QString itemId = alice->createItem("Bank", "{}");
    const auto share = alice->shareWith(*bob, {itemId}, "edit").front();
    finish(alice->database->execute("UPDATE sharing_contacts SET auto_sync = 0"));
    const int before = net.requests;
    EXPECT_EQ(finish(alice->sender->pushSharedItemUpdateDetailed(share)), ShareSendOutcome::noLocalRoute);
    EXPECT_FALSE(finish(alice->shares->getShare(share.shareId))->gatewayOwnDeviceId);
    EXPECT_EQ(finish(alice->sync->pushActiveSharesToContact("bob-phone")), (ShareSyncResult{0, 0}));
    EXPECT_EQ(net.requests, before);
    EXPECT_EQ(finish(alice->sender->pushSharedItemUpdateDetailed(share, true)), ShareSendOutcome::delivered);
    EXPECT_EQ(finish(alice->shares->getShare(share.shareId))->gatewayOwnDeviceId,
              QStringLiteral("alice-laptop"));
    EXPECT_EQ(finish(alice->sync->syncWithContact("bob-phone")), (ShareSyncResult{1, 1}));
}

} // namespace
