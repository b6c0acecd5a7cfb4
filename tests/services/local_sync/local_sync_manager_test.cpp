#include "foundation/runtime/vault_change_notifier.h"
#include "services/local_sync/local_sync_networks.h"
#include "services/local_sync/manager_fixture.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSignalSpy>

namespace quorvan::sync::test {
namespace {

// How `from` sees `to` among the devices it may pair with (empty when it does not).
DiscoveredDevice nearby(ManagerStacksTest::Node& from, const ManagerStacksTest::Node& to)
{
    for (const auto& d : from.m().unpairedNearbyDevices()) {
        if (d.deviceId == to.id) {
            return d;
        }
    }
    return DiscoveredDevice{};
}

// Three devices that see one another; a has asked b to pair (b holds the request once it came).
struct ThreeDevices {
    ManagerStacksTest::Node& a;
    ManagerStacksTest::Node& b;
    ManagerStacksTest::Node& c;
};
ThreeDevices threeWithAAskingB(ManagerStacksTest& t)
{
    ThreeDevices d{t.addNode("device-a"), t.addNode("device-b"), t.addNode("device-c")};
    t.enableAll();
    EXPECT_TRUE(t.waitFor([&] { return d.a.m().unpairedNearbyDevices().size() == 2; }));
    EXPECT_TRUE(t.waitFor([&] { return d.c.m().unpairedNearbyDevices().size() == 2; }));
    t.drive(d.a.m().initiatePairing(nearby(d.a, d.b), false, QStringLiteral("sync")));
    EXPECT_TRUE(t.waitFor([&] { return d.b.m().incomingPairRequest().has_value(); }));
    return d;
}

TEST_F(ManagerStacksTest, ThreeDevicesPairByCodeAndConvergeThroughEditsDeletesAndAPartition)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    Node& c = addNode("device-c");
    enableAll();
    pair(a, b);
    pair(a, c);
    pair(b, c);
    EXPECT_EQ(a.m().pairedDevices().size(), 2);
    EXPECT_EQ(a.m().lastPairedPeer()->deviceId, c.id);
    // What the others write reaches A's views through its vault's feed.
    QObject heard;
    int itemNoticesOnA = 0;
    QObject::connect(&a.stack->database.changes(), &VaultChangeNotifier::changed, &heard,
                     [&](const VaultChange& change) {
                         itemNoticesOnA += change.kinds.testFlag(VaultChangeKind::items) ? 1 : 0;
                     });

    // Concurrent edits and deletes on all three.
    QStringList ids;
    for (Node* n : {&a, &b, &c}) {
        for (int i = 0; i < 3; ++i) {
            ids << createItem(*n, n->id + QStringLiteral(" item %1").arg(i));
        }
    }
    ASSERT_TRUE(waitFor([&] { return converged(); })) << canonicalDump(a).toStdString();
    updateItem(a, ids[3], "a edits b's item");
    updateItem(b, ids[3], "b edits its own item");
    deleteItem(c, ids[0]);
    updateItem(b, ids[6], "b edits c's item");
    deleteItem(a, ids[7]);
    ASSERT_TRUE(waitFor([&] { return converged(); })) << canonicalDump(a).toStdString();
    EXPECT_EQ(sql(a, "SELECT tombstone FROM items WHERE id = ?", {ids[0]}), "1");
    EXPECT_EQ(sql(b, "SELECT tombstone FROM items WHERE id = ?", {ids[7]}), "1");

    // A and C cannot see each other; both edit; B carries nothing between them until the heal
    // or through its own syncs.
    partition(a, c, true);
    const QString fromA = createItem(a, "made during the partition on a");
    const QString fromC = createItem(c, "made during the partition on c");
    updateItem(c, ids[4], "c during partition");
    ASSERT_TRUE(waitFor([&] {
        return sql(b, "SELECT count(*) FROM items WHERE id IN (?, ?)", {fromA, fromC}) == "2";
    }));
    partition(a, c, false);
    ASSERT_TRUE(waitFor([&] { return converged(); })) << canonicalDump(a).toStdString() << "\n\n"
                                                      << canonicalDump(c).toStdString();
    EXPECT_EQ(sql(a, "SELECT count(*) FROM items WHERE tombstone = 0"), "9");
    EXPECT_TRUE(waitFor([&] { return a.m().syncStatus() == SyncStatus::idle && !a.m().isAnySyncing(); }));
    EXPECT_GT(itemNoticesOnA, 0);
}

// Something in B's place takes every request and never finishes its answer: A's runs with B never
// end, and every edit on A still reaches C, the next ones as well as the first.
TEST_F(ManagerStacksTest, APeerThatNeverAnswersHoldsUpNoRunWithAnother)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    Node& c = addNode("device-c");
    enableAll();
    pair(a, b);
    pair(a, c);
    lan.setStalled(b.host, true);
    for (int i = 0; i < 3; ++i) {
        const QString id = createItem(a, QStringLiteral("edit %1 on a").arg(i));
        ASSERT_TRUE(waitFor([&] { return sql(c, "SELECT count(*) FROM items WHERE id = ?", {id}) == "1"; }))
            << "edit " << i;
    }
    lan.setStalled(b.host, false);
    EXPECT_TRUE(waitFor([&] { return !a.m().isAnySyncing(); }));
}

TEST_F(ManagerStacksTest, WrongCodeKeepsTheRequestAndTheRightOneThenPairs)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    ASSERT_TRUE(waitFor([&] { return !a.m().unpairedNearbyDevices().isEmpty(); }));
    const DiscoveredDevice target = a.m().unpairedNearbyDevices().front();
    EXPECT_EQ(target.deviceName, "Device device-b");
    const QString code = drive(a.m().initiatePairing(target, false, QStringLiteral("sync")));
    EXPECT_EQ(a.m().activePairingCode(), code);
    ASSERT_TRUE(waitFor([&] { return b.m().incomingPairRequest().has_value(); }));
    const QString wrong = code == "000000" ? "111111" : "000000";
    try {
        drive(b.m().confirmIncomingPairing(wrong));
        FAIL() << "a wrong code was taken";
    } catch (const PairingException& e) {
        EXPECT_EQ(e.reason(), PairingFailureReason::invalidCode);
    }
    ASSERT_TRUE(b.m().incomingPairRequest().has_value());
    EXPECT_TRUE(drive(b.m().confirmIncomingPairing(code)));
    ASSERT_TRUE(waitFor([&] { return !a.m().activePairingCode() && a.m().pairedDevices().size() == 1; }));
    EXPECT_EQ(b.m().pairedDevices().front().deviceId, a.id);
}

TEST_F(ManagerStacksTest, ADeviceWhoseFirstProbeWentUnansweredIsOfferedOnceItAnswers)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    // Discovery shows b, but b does not answer a yet, as a device still starting or under load.
    lan.setLinkDown(a.host, b.host, true);
    enableAll();
    ASSERT_TRUE(waitFor([&] { return !a.m().nearbyDevices().isEmpty(); }));
    ASSERT_FALSE(waitFor([&] { return !a.m().unpairedNearbyDevices().isEmpty(); }, 3'000));
    lan.setLinkDown(a.host, b.host, false);
    // Nothing changes in discovery: only a later probe can find b ready.
    ASSERT_TRUE(waitFor([&] { return !a.m().unpairedNearbyDevices().isEmpty(); }, 60'000));
    EXPECT_EQ(a.m().unpairedNearbyDevices().front().deviceId, b.id);
}

TEST_F(ManagerStacksTest, PairingWithItselfFailsWithoutARequest)
{
    Node& a = addNode("device-a");
    enableAll();
    DiscoveredDevice self;
    self.deviceId = "someone";
    self.host = "127.0.0.1";
    self.port = *a.m().serverPort();
    const int before = lan.delivered();
    try {
        drive(a.m().initiatePairing(self, false, QStringLiteral("sync")));
        FAIL();
    } catch (const PairingException& e) {
        EXPECT_EQ(e.reason(), PairingFailureReason::selfDevice);
    }
    EXPECT_EQ(lan.delivered(), before);
}

TEST_F(ManagerStacksTest, RejectFromAnotherDeviceChangesNothing)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    Node& c = addNode("device-c", QByteArray(32, 'o'));
    enableAll();
    ASSERT_TRUE(waitFor([&] { return !a.m().unpairedNearbyDevices().isEmpty(); }));
    // c holds another vault: its label does not open here, so it is never offered.
    for (const auto& d : a.m().unpairedNearbyDevices()) {
        EXPECT_NE(d.deviceId, c.id);
    }
    drive(a.m().initiatePairing(a.m().unpairedNearbyDevices().front(), false, QStringLiteral("sync")));
    ASSERT_TRUE(waitFor([&] { return b.m().incomingPairRequest().has_value(); }));
    // Under its own id, and forged under the target's (advertised) id from another address.
    QSignalSpy refusals(a.m().syncServer(), &SyncServer::pairRejected);
    for (const QString& claimed : {c.id, b.id}) {
        SyncRequest reject;
        reject.route = "/pair/reject";
        reject.setHeader("X-Device-Id", claimed.toUtf8());
        drive(c.network->send(SyncEndpoint{a.host, *a.m().serverPort()}, "POST", reject, 3000));
    }
    // The manager weighs each refusal as the server hands it on.
    ASSERT_TRUE(waitFor([&] { return refusals.count() == 2; }));
    EXPECT_TRUE(a.m().activePairingCode().has_value());
    EXPECT_FALSE(a.m().pairingRejected());
    driveVoid(b.m().rejectIncomingPairing());
    ASSERT_TRUE(waitFor([&] { return a.m().pairingRejected(); }));
    EXPECT_FALSE(a.m().activePairingCode().has_value());
}

// The device asked to pair has not seen the asking device's advert (that device's DNS-SD went
// away after it found this one): it finds the asker at the address the request came from.
TEST_F(ManagerStacksTest, PairingCompletesWhenTheAskedDeviceHasNotSeenTheAsker)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    DiscoveredDevice target;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& d : a.m().unpairedNearbyDevices()) {
            if (d.deviceId == b.id) {
                target = d;
            }
        }
        return !target.deviceId.isEmpty();
    }));
    a.discovery->setDaemonRunning(false);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& d : b.m().unpairedNearbyDevices()) {
            if (d.deviceId == a.id) {
                return false;
            }
        }
        return true;
    }));
    const QString code = drive(a.m().initiatePairing(target, false, QStringLiteral("sync")));
    ASSERT_TRUE(waitFor([&] { return b.m().incomingPairRequest().has_value(); }));
    EXPECT_TRUE(drive(b.m().confirmIncomingPairing(code)));
    EXPECT_TRUE(waitFor([&] { return a.m().isDeviceOnline(b.id) && b.m().isDeviceOnline(a.id); }));
}

// A pairing the device asks for in the background, and how it ended.
struct Asking {
    std::optional<QString> code;
    std::optional<PairingFailureReason> failure;
    QCoro::Task<void> task;

    bool ended() const { return code || failure; }
};

std::unique_ptr<Asking> askInBackground(LocalSyncManager& m, DiscoveredDevice target)
{
    auto asking = std::make_unique<Asking>();
    asking->task = [](LocalSyncManager& m, DiscoveredDevice target, Asking& out) -> QCoro::Task<void> {
        try {
            out.code = co_await m.initiatePairing(target, false, QStringLiteral("sync"));
        } catch (const PairingException& e) {
            out.failure = e.reason();
        }
    }(m, std::move(target), *asking);
    return asking;
}

// While another device's request is pending, the asking device keeps asking by itself and
// takes the slot as soon as the other withdraws; a slot that stays taken for longer than a user
// waits with the screen open ends in "busy".
TEST_F(ManagerStacksTest, ADeviceAskingWhileARequestIsPendingAsksAgainUntilTheSlotFrees)
{
    const ThreeDevices d = threeWithAAskingB(*this);
    const auto asking = askInBackground(d.c.m(), nearby(d.c, d.b));
    EXPECT_FALSE(waitFor([&] { return asking->ended(); }, 20'000));
    EXPECT_EQ(d.b.m().incomingPairRequest()->deviceId, d.a.id);
    driveVoid(d.a.m().cancelPairing(nearby(d.a, d.b)));
    ASSERT_TRUE(waitFor([&] { return asking->ended(); }, 10'000));
    ASSERT_TRUE(asking->code);
    EXPECT_EQ(d.c.m().activePairingCode(), asking->code);
    ASSERT_TRUE(waitFor([&] {
        const auto request = d.b.m().incomingPairRequest();
        return request && request->deviceId == d.c.id;
    }));
}

TEST_F(ManagerStacksTest, ASecondDeviceAskingWhileARequestIsPendingIsToldTheOtherIsBusy)
{
    const ThreeDevices d = threeWithAAskingB(*this);
    ASSERT_TRUE(d.b.m().incomingPairRequest().has_value());
    // On B's screen, A's request holds the slot for longer than C waits.
    d.b.m().noteIncomingPairingShown(true);
    const auto asking = askInBackground(d.c.m(), nearby(d.c, d.b));
    ASSERT_TRUE(waitFor([&] { return asking->ended(); }, 180'000, 250));
    EXPECT_EQ(asking->failure, PairingFailureReason::pairingBusy);
    EXPECT_FALSE(d.c.m().activePairingCode().has_value());
    EXPECT_EQ(d.b.m().incomingPairRequest()->deviceId, d.a.id);
    d.b.m().noteIncomingPairingShown(false);
}

// A device that asked and then stops (locked, local sync off, quitting) withdraws its request on
// the way: the asked device takes the next one at once instead of holding the slot for it.
TEST_F(ManagerStacksTest, ARequestWhoseAskerStopsFreesTheSlotAtOnce)
{
    const ThreeDevices three = threeWithAAskingB(*this);
    Node& a = three.a;
    Node& b = three.b;
    Node& c = three.c;
    ASSERT_TRUE(b.m().incomingPairRequest().has_value());
    const DiscoveredDevice bFromC = nearby(c, b);
    a.stack->setOpen(false);
    ASSERT_TRUE(waitFor([&] { return !a.m().isServerRunning(); }));
    // Well inside the time an unattended request holds the slot.
    EXPECT_TRUE(waitFor([&] { return !b.m().incomingPairRequest().has_value(); }, 5'000, 1));
    drive(c.m().initiatePairing(bFromC, false, QStringLiteral("sync")));
    ASSERT_TRUE(waitFor([&] { return b.m().incomingPairRequest().has_value(); }, 5'000, 1));
    EXPECT_EQ(b.m().incomingPairRequest()->deviceId, c.id);
}

// The bridges query is signed: a paired device asking before it pairs again learns that the
// other holds a connection to the same person, and the pairing is refused before any code.
TEST_F(ManagerStacksTest, PairingAgainAsksTheBridgesBySignedRequest)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    for (Node* n : {&a, &b}) {
        sql(*n,
            "INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, "
            "contact_email, paired_at, is_active, is_gateway) "
            "VALUES (?, 'Ann', 'key', 'hash-ann', 'ann@example.com', 1, 1, 1)",
            {QString(QStringLiteral("ann-") + n->id)});
    }
    DiscoveredDevice target;
    for (const auto& d : a.m().onlineDevices()) {
        if (d.deviceId == b.id) {
            target = d;
        }
    }
    ASSERT_FALSE(target.deviceId.isEmpty());
    try {
        drive(a.m().initiatePairing(target, false, QStringLiteral("sync")));
        FAIL() << "paired although both hold a connection to the same person";
    } catch (const PairingException& e) {
        EXPECT_EQ(e.reason(), PairingFailureReason::wouldDoubleBridge);
        EXPECT_EQ(e.existingDeviceName(), QStringLiteral("ann@example.com"));
    }
    EXPECT_FALSE(b.m().incomingPairRequest().has_value());
}

TEST_F(ManagerStacksTest, PresenceFollowsGoodbyeHealthChecksAndVanishingAdverts)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    // Gone from DNS-SD without a goodbye: stays online until a health check fails.
    bus.setVisible(a.host, b.host, false);
    ASSERT_TRUE(quorvan::test::runPendingEvents()); // the bus's news has reached a
    EXPECT_TRUE(a.m().isDeviceOnline(b.id));
    lan.setLinkDown(a.host, b.host, true);
    ASSERT_TRUE(waitFor([&] { return !a.m().isDeviceOnline(b.id); }, 2 * LocalSyncManager::kHealthCheckMs));
    lan.setLinkDown(a.host, b.host, false);
    bus.setVisible(a.host, b.host, true);
    ASSERT_TRUE(waitFor([&] { return a.m().isDeviceOnline(b.id); }, 2 * LocalSyncManager::kHealthCheckMs));
    // Locking b says goodbye: a marks it offline at once.
    b.stack->setOpen(false);
    ASSERT_TRUE(waitFor([&] { return !b.m().isServerRunning(); }));
    // Long before a health check could have run: five seconds of the virtual clock, in steps of
    // one virtual millisecond, so that a loaded machine still gets ten seconds of real time to
    // sign and deliver the goodbye.
    EXPECT_TRUE(waitFor([&] { return !a.m().isDeviceOnline(b.id); }, 5'000, 1));
    b.stack->setOpen(true);
    ASSERT_TRUE(waitFor([&] { return b.m().isServerRunning(); }));
    ASSERT_TRUE(waitFor([&] { return a.m().isDeviceOnline(b.id); }, 2 * LocalSyncManager::kHealthCheckMs));
}

TEST_F(ManagerStacksTest, QuittingSaysGoodbyeBeforeReturning)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    ASSERT_TRUE(waitFor([&] { return b.m().isDeviceOnline(a.id) && a.m().isDeviceOnline(b.id); }));
    // The event loop ends right after the call: the goodbye must be answered while a waits.
    // a keeps running here, so its later traffic may bring it back online at b: what counts is
    // that b took it offline on the goodbye.
    bool bSawGoodbye = false;
    QObject watching;
    QObject::connect(&b.m(), &LocalSyncManager::changed, &watching,
                     [&] { bSawGoodbye = bSawGoodbye || !b.m().isDeviceOnline(a.id); });
    const int before = lan.delivered();
    a.m().onApplicationQuitting();
    EXPECT_GT(lan.delivered(), before);
    // b's server hands the notice on once its reply is out; the virtual clock stays put meanwhile.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bSawGoodbye; }, 10'000));
    EXPECT_TRUE(a.m().isServerRunning());
}

TEST_F(ManagerStacksTest, EverySyncEventOpensWithTheSharingCleanUp)
{
    Node& a = addNode("device-a", std::nullopt, true);
    enableAll();
    const QString item = createItem(a, "received from a person");
    sharing::SharingRepository& shares = a.stack->sharing->repository();
    driveVoid(shares.receiveSharedItem({.shareId = "expired",
                                        .itemId = item,
                                        .ownerContactId = "someone",
                                        .accessLevel = "read",
                                        .expiresAt = QDateTime::currentMSecsSinceEpoch() - 60'000,
                                        .sharedAt = 5,
                                        .originDeviceId = a.id}));
    ASSERT_TRUE(drive(shares.getShare("expired")).has_value());
    // A local change queues an event even with no device to sync with.
    createItem(a, "a later edit");
    // The share's row goes before its item, so the item is what to wait for.
    ASSERT_TRUE(waitFor(
        [&] { return sql(a, "SELECT count(*) FROM items WHERE id = ? AND tombstone = 0", {item}) == "0"; }));
    EXPECT_FALSE(drive(shares.getShare("expired")).has_value());
}

// The firewall advice is for a device the network lists but that gives no answer; a device that
// is gone from the network (closed) never raises it.
TEST_F(ManagerStacksTest, ADeviceSeenButSilentRaisesNetworkLikelyBlockedUntilTrafficReturns)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    lan.setLinkDown(a.host, b.host, true); // still listed, but nothing gets through
    ASSERT_TRUE(
        waitFor([&] { return !a.m().isDeviceOnline(b.id); }, 2 * LocalSyncManager::kHealthCheckMs, 100));
    EXPECT_FALSE(a.m().networkLikelyBlocked()) << "one silent health check is not yet a pattern";
    ASSERT_TRUE(
        waitFor([&] { return a.m().networkLikelyBlocked(); }, 3 * LocalSyncManager::kHealthCheckMs, 100));
    lan.setLinkDown(a.host, b.host, false);
    ASSERT_TRUE(
        waitFor([&] { return !a.m().networkLikelyBlocked(); }, 2 * LocalSyncManager::kHealthCheckMs, 100));
}

TEST_F(ManagerStacksTest, ADeviceGoneFromTheNetworkIsNotBlamedOnIt)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    partition(a, b, true); // neither listed nor reachable, as when it is closed
    ASSERT_TRUE(
        waitFor([&] { return !a.m().isDeviceOnline(b.id); }, 2 * LocalSyncManager::kHealthCheckMs, 100));
    // Four health checks' time on the virtual clock, and the advice never comes.
    EXPECT_FALSE(
        waitFor([&] { return a.m().networkLikelyBlocked(); }, 4 * LocalSyncManager::kHealthCheckMs, 100));
}

TEST_F(ManagerStacksTest, RemovalEverywhereOfAnOfflineDeviceIsOwedUntilItIsSeenAgain)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    partition(a, b, true);
    ASSERT_TRUE(waitFor([&] { return !a.m().isDeviceOnline(b.id); }, 2 * LocalSyncManager::kHealthCheckMs));
    driveVoid(a.m().removeDevice(b.id, true));
    EXPECT_TRUE(a.m().pairedDevices().isEmpty());
    EXPECT_EQ(a.stack->settings.get(setting::syncPendingDisconnects), "[\"device-b\"]");
    EXPECT_EQ(a.stack->settings.get(setting::syncPendingRemovedEverywhere), "[\"device-b\"]");
    // Disconnecting again while unreachable switches the owed notice back to the plain one.
    driveVoid(a.m().removeDevice(b.id, false));
    EXPECT_EQ(a.stack->settings.get(setting::syncPendingRemovedEverywhere), "[]");
    driveVoid(a.m().removeDevice(b.id, true));
    partition(a, b, false);
    ASSERT_TRUE(waitFor([&] { return b.m().pairedDevices().isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return a.stack->settings.get(setting::syncPendingDisconnects) == "[]"; }));
}

TEST_F(ManagerStacksTest, FailedEnableDoesNotPoisonTheChain)
{
    Node& a = addNode("device-a");
    a.stack->secureStore.setFailing(true);
    EXPECT_THROW(driveVoid(a.m().enableLocalSync()), SecureStoreError);
    EXPECT_FALSE(a.m().isEnabled());
    a.stack->secureStore.setFailing(false);
    driveVoid(a.m().enableLocalSync());
    EXPECT_TRUE(a.m().isEnabled());
    EXPECT_TRUE(drive(a.m().ensureRunning()));
    driveVoid(a.m().disableLocalSync());
    EXPECT_FALSE(a.m().isServerRunning());
    EXPECT_EQ(a.stack->settings.find(setting::localSyncKeyGenerated), false);
    EXPECT_FALSE(drive(a.m().ensureRunning()));
}

TEST_F(ManagerStacksTest, WorkWaitingOnTheEnableChainEndsWhenTheManagerGoesFirst)
{
    Node& a = addNode("device-a");
    bool enableEnded = false;
    bool waitEnded = false;
    // Notes that a call ended, cancelled or failed as it may.
    const auto noteEnd = []<typename T>(QCoro::Task<T> call, bool& ended) -> QCoro::Task<void> {
        try {
            co_await std::move(call);
        } catch (...) {
        }
        ended = true;
    };
    auto enabling = noteEnd(a.m().enableLocalSync(), enableEnded);
    auto waiting = noteEnd(a.m().ensureRunning(), waitEnded);
    EXPECT_FALSE(waitEnded) << "the second caller waits for the enable holding the chain";
    a.stack->manager->dispose();
    a.stack->manager.reset();
    EXPECT_TRUE(waitFor([&] { return enableEnded && waitEnded; }));
}

TEST_F(ManagerStacksTest, LockedVaultDoesNotRunAndStopServerHoldsForGood)
{
    Node& a = addNode("device-a");
    a.stack->setOpen(false);
    driveVoid(a.m().enableLocalSync());
    EXPECT_FALSE(drive(a.m().ensureRunning()));
    a.stack->setOpen(true);
    ASSERT_TRUE(waitFor([&] { return a.m().isServerRunning(); }));
    driveVoid(a.m().stopServer());
    a.stack->setOpen(false);
    a.stack->setOpen(true);
    EXPECT_FALSE(drive(a.m().ensureRunning()));
}

TEST_F(ManagerStacksTest, WipeGivesANewDeviceIdAndEmptiesSyncState)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    createItem(a, "kept");
    driveVoid(a.m().wipeAllLocalData());
    EXPECT_FALSE(a.m().isEnabled());
    EXPECT_TRUE(a.m().pairedDevices().isEmpty());
    EXPECT_NE(drive(a.stack->deviceInfo.getDeviceId()), a.id);
    EXPECT_EQ(sql(a, "SELECT count(*) FROM change_log"), "0");
    EXPECT_EQ(sql(a, "SELECT count(*) FROM items"), "1");
    createItem(a, "after the wipe");
    EXPECT_EQ(sql(a, "SELECT count(DISTINCT device_id) FROM change_log"), "1");
    EXPECT_NE(sql(a, "SELECT device_id FROM change_log"), a.id);
}

TEST_F(ManagerStacksTest, InterruptedSyncIsResetAtStartAndOrphanedItemsGetAnOperation)
{
    Node& a = addNode("device-a");
    sql(a, "INSERT INTO sync_metadata (device_id, last_sync_at, status) VALUES ('x', 1, 'syncing')");
    sql(a, "INSERT INTO items (id, type, encrypted_name, encrypted_blob, version, last_modified, tombstone, "
           "size, "
           "file_count) VALUES ('orphan', 'login', x'6e', x'62', 1, 1, 0, 1, 0), ('gone', 'login', x'6e', "
           "x'62', 1, 1, "
           "1, 1, 0)");
    // A second manager over the same files, as after a restart.
    a.stack->manager->dispose();
    LocalSyncVault vault{[] { return true; }, [&] { return a.stack->dataKey; },
                         [] { return std::optional<QString>("owner@example.com"); },
                         [] { return std::nullopt; }};
    LocalSyncManager again(LocalSyncInputs{a.stack->database, a.stack->crypto, a.stack->rsa,
                                           a.stack->deviceInfo, a.stack->secureStore, a.stack->settings,
                                           a.stack->changeLog, a.stack->items, a.stack->storage, vault,
                                           *a.network, *a.discovery, clock});
    driveVoid(again.initialize());
    EXPECT_EQ(sql(a, "SELECT item_id FROM change_log ORDER BY item_id"), "orphan");
    driveVoid(again.enableLocalSync());
    ASSERT_TRUE(waitFor([&] { return again.isServerRunning(); }));
    EXPECT_EQ(sql(a, "SELECT status FROM sync_metadata WHERE device_id = 'x'"), "idle");
    again.dispose();
}

TEST_F(ManagerStacksTest, ItemChangeWithoutANewAuthoredOperationSyncsNothing)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    // Past the start-up bursts first: an item change merged into a waiting reconnect sync runs as
    // that sync, past the gate, and the gate would still let the next item change through.
    waitFor([] { return false; }, 20'000);
    const QString id = createItem(a, "travels once");
    ASSERT_TRUE(waitFor([&] { return sql(b, "SELECT count(*) FROM items WHERE id = ?", {id}) == "1"; }));
    ASSERT_TRUE(waitFor([&] { return !a.m().isAnySyncing() && !b.m().isAnySyncing(); }));
    // Presence traffic (hello, health checks) goes on whatever happens; a sync run does not. The
    // receipt of the run above is sent after that run has ended and may land late on a busy
    // machine: it belongs to that run, not to a new one.
    auto syncRequests = [&] {
        return lan.delivered() - lan.delivered(QStringLiteral("/sync/hello")) -
               lan.delivered(QStringLiteral("/sync/health")) - lan.delivered(QStringLiteral("/sync/ack"));
    };
    const int before = syncRequests();
    const QHash<QString, int> routesBefore = lan.deliveredByRoute();
    Q_EMIT a.stack->changeLog.localChanges();
    Q_EMIT a.stack->changeLog.localChanges();
    // Watched at the pace of real time: on a busy machine a faster clock lets presence checks
    // time out before their answers come, and the reconnect that follows is a sync of its own.
    waitFor([] { return false; }, 3'000, 2);
    QStringList sent;
    for (auto it = lan.deliveredByRoute().cbegin(); it != lan.deliveredByRoute().cend(); ++it) {
        if (it.value() != routesBefore.value(it.key())) {
            sent << QStringLiteral("%1 x%2").arg(it.key()).arg(it.value() - routesBefore.value(it.key()));
        }
    }
    EXPECT_EQ(syncRequests(), before) << sent.join(QStringLiteral(", ")).toStdString();
    // A new operation goes out again.
    updateItem(a, id, "changed");
    EXPECT_TRUE(waitFor([&] { return syncRequests() > before; }, 3'000));
}

// Signing in again starts the sync with the known peer on the spot: the clock does not move
// while the test waits, so no presence timer, burst or safety net can be what brings the item.
TEST_F(ManagerStacksTest, SigningInAgainSyncsWithTheKnownPeerAtOnce)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    // Past the start-up bursts, so none of their timers is left to fire.
    static_cast<void>(waitFor([] { return false; }, 20'000));
    a.stack->setOpen(false);
    ASSERT_TRUE(waitFor([&] { return !a.m().isServerRunning() && !b.m().isDeviceOnline(a.id); }));
    const QString meanwhile = createItem(b, "made while signed out");
    ASSERT_TRUE(waitFor([&] { return !b.m().isAnySyncing(); }));
    a.stack->setOpen(true);
    EXPECT_TRUE(quorvan::test::waitUntil(
        [&] { return sql(a, "SELECT count(*) FROM items WHERE id = ?", {meanwhile}) == "1"; }, 30'000));
}

// Without discovery between them, two paired devices find each other again only by the health
// checks of the addresses they last saw, which failed runs over the cut link keep: the check
// that finds the other one back starts the sync of what was made meanwhile, long before the
// safety net's.
TEST_F(ManagerStacksTest, APeerFoundBackByAHealthCheckIsSyncedAtOnce)
{
    Node& a = addNode("device-a");
    Node& b = addNode("device-b");
    enableAll();
    pair(a, b);
    const QString before = createItem(b, "before the cut");
    ASSERT_TRUE(waitFor([&] { return sql(a, "SELECT count(*) FROM items WHERE id = ?", {before}) == "1"; }));
    bus.setVisible(a.host, b.host, false);
    lan.setLinkDown(a.host, b.host, true);
    ASSERT_TRUE(waitFor([&] { return !a.m().isDeviceOnline(b.id) && !b.m().isDeviceOnline(a.id); },
                        3 * LocalSyncManager::kHealthCheckMs));
    const QString meanwhile = createItem(b, "made while apart");
    // Past the retries of the sync that item asked for: only presence can bring it now.
    static_cast<void>(waitFor([] { return false; }, 3 * LocalSyncManager::kHealthCheckMs, 200));
    lan.setLinkDown(a.host, b.host, false);
    ASSERT_TRUE(waitFor([&] { return a.m().isDeviceOnline(b.id) || b.m().isDeviceOnline(a.id); },
                        2 * LocalSyncManager::kHealthCheckMs));
    EXPECT_TRUE(waitFor([&] { return sql(a, "SELECT count(*) FROM items WHERE id = ?", {meanwhile}) == "1"; },
                        LocalSyncManager::kHealthCheckMs / 6));
}

// A share recorded by sharing's bookkeeping (share records announce no item change) reaches the
// other own device with the next item-change sync, well before the next health check.
TEST_F(ManagerStacksTest, ASharingChangeSyncsTheOwnDevicesAtOnce)
{
    Node& a = addNode("device-a", std::nullopt, true);
    Node& b = addNode("device-b", std::nullopt, true);
    enableAll();
    pair(a, b);
    const QString item = createItem(a, "shared with a person");
    ASSERT_TRUE(waitFor([&] { return sql(b, "SELECT count(*) FROM items WHERE id = ?", {item}) == "1"; }));
    // The runs that item started (and the pulls they prompt) end first.
    static_cast<void>(waitFor([] { return false; }, 5'000));

    const auto made = drive(a.stack->sharing->repository().shareItems(sharing::ShareItemsRequest{
        {item}, "pats-phone", "read", std::nullopt, a.id, "pat@example.org", "pat", std::nullopt}));
    ASSERT_EQ(made.size(), 1);
    driveVoid(a.stack->sharing->bookkeeping().recordShareChange(made.first(), sharing::kShareUpsert));
    EXPECT_TRUE(
        waitFor([&] { return !awaitTask(b.stack->sharing->repository().getSharesForItem(item)).isEmpty(); },
                LocalSyncManager::kHealthCheckMs / 6));
}

} // namespace
} // namespace quorvan::sync::test
