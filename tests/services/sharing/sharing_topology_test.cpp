/*
 * Tests how connections and shares between people are set up, moved and ended. The first part
 * works on the contact registry of a single database. The middle part runs two complete cores,
 * Alice and Bob, over a loopback network whose offline set cuts devices off, so that revocations,
 * declines and removal notices can be delivered, missed and retried. The last part checks which
 * device of a person acts as gateway and how shares follow when that changes. Work that a peer
 * starts after answering is polled for, since it may outlast the call that caused it.
 */
#include "services/sharing/connection_removal.h"
#include "services/sharing/late_connection_removal.h"
#include "services/sharing/share_cleanup.h"
#include "services/sharing/share_revocation.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_core.h"
#include "services/sharing/sharing_fixture.h"
#include "services/sharing/sharing_gateways.h"
#include "store/repositories/settings_store.h"
#include "support/test_env.h"

#include <functional>

#include <latch>

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

// Present and not deleted.
bool holds(SharingCore& core, const QString& itemId)
{
    const auto item = core.item(itemId);
    return item && !item->tombstone;
}

// Takes the database as an argument because the flow tests prepare rows on either of two devices.
// It waits for the statement, so the next line already sees the change.
void exec(db::AppDatabase& database, const char* sql, const db::SqlArgs& args = {})
{
    finish(database.execute(QString::fromUtf8(sql), args));
}

// ---------------------------------------------------------------- contact store

class ContactStore : public SharingDbTest {};

// The stored contact itself has an empty hash, so a plain comparison would find it. An empty hash
// means that the person is unknown, and must not join unrelated contacts into one person.
TEST_F(ContactStore, EmptyHashSelectsNothing)
{
    addContact(contact("c1", QString()));
    EXPECT_TRUE(run(contacts->getActiveContactsForUserId(QString())).isEmpty());
    EXPECT_TRUE(run(contacts->getOtherActiveContactsForUser("x", QString())).isEmpty());
    EXPECT_FALSE(run(contacts->getActiveGatewayForUser(QString())));
    run(contacts->removeShadowsForUser(QString(), "x"));
    EXPECT_TRUE(run(contacts->getContact("c1")));
}

// Five contacts of one person: "shadow" has no key, "gone" was seen last (99) but is removed, so
// "recent" (20) wins over "old" (10).
TEST_F(ContactStore, GatewayIsTheKeyedActiveOneSeenLast)
{
    auto keyless = contact("shadow", "u1", QString());
    auto old = contact("old", "u1");
    old.lastSeenAt = 10;
    auto recent = contact("recent", "u1");
    recent.lastSeenAt = 20;
    auto never = contact("never", "u1");
    auto gone = contact("gone", "u1");
    gone.lastSeenAt = 99;
    for (const auto& c : {keyless, old, recent, never, gone}) {
        addContact(c);
    }
    run(contacts->removeContact("gone", "test"));
    EXPECT_EQ(run(contacts->getActiveGatewayForUser("u1"))->contactId, QStringLiteral("recent"));
    // With the flag taken from "recent" and "old", only "never" is left. A contact without a
    // last-seen time ranks behind the others but can still be the gateway.
    run(contacts->setGateway("recent", "old", false));
    run(contacts->setGateway("old", "old", false));
    EXPECT_EQ(run(contacts->getActiveGatewayForUser("u1"))->contactId, QStringLiteral("never"));
    const auto removed = run(contacts->getContact("gone"));
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->isActive); // the row stays
}

// A contact without a key is no rival, so u1 needs a second keyed one before a conflict is listed.
// The result maps the person's hash to the contacts involved.
TEST_F(ContactStore, ConflictsNeedTwoKeyedGateways)
{
    addContact(contact("keyed", "u1"));
    addContact(contact("shadow", "u1", QString()));
    EXPECT_TRUE(run(contacts->getGatewayConflicts()).isEmpty());
    addContact(contact("second", "u1"));
    const auto conflicts = run(contacts->getGatewayConflicts());
    ASSERT_EQ(conflicts.size(), 1);
    EXPECT_EQ(conflicts.value("u1").size(), 2);
}

// "Real" means having a key, so u2, known only through a keyless contact, is in neither set. The
// first set still contains the empty hash of "b", which a caller has to expect; the bridge set
// leaves it out.
TEST_F(ContactStore, RealHashesAndBridges)
{
    addContact(contact("a", "u1"));
    addContact(contact("b", QString()));
    addContact(contact("s", "u2", QString()));
    EXPECT_EQ(run(contacts->getRealContactUserHashes()), (QSet<QString>{"u1", QString()}));
    EXPECT_EQ(run(contacts->getRealBridgeUserHashes()), QSet<QString>{"u1"});
    EXPECT_EQ(run(contacts->getShadowContacts()).size(), 1);
}

// Adding an id that exists updates its row: the contact becomes active again and takes the new
// key, while held_by_device_id, planted here by SQL, is left as it was.
TEST_F(ContactStore, AddingAgainRevivesAndKeepsTheHolder)
{
    auto shadow = contact("c1", "u1", QString());
    addContact(shadow);
    exec(QStringLiteral("UPDATE sharing_contacts SET held_by_device_id = 'sibling', is_active = 0"));
    addContact(contact("c1", "u1", "key"));
    const auto back = run(contacts->getContact("c1"));
    EXPECT_TRUE(back->isActive);
    EXPECT_EQ(back->publicKey, QStringLiteral("key"));
    EXPECT_EQ(back->heldByDeviceId, QStringLiteral("sibling"));
}

TEST_F(ContactStore, ShadowRemovalKeepsKeyedRowsAndTheOneToKeep)
{
    addContact(contact("keyed", "u1"));
    addContact(contact("s1", "u1", QString()));
    addContact(contact("s2", "u1", QString()));
    // "s2" is the shadow to keep and "keyed" is no shadow at all, so "s1" is the only row this may
    // delete.
    run(contacts->removeShadowsForUser("u1", "s2"));
    EXPECT_TRUE(run(contacts->getContact("keyed")));
    EXPECT_FALSE(run(contacts->getContact("s1")));
    EXPECT_TRUE(run(contacts->getContact("s2")));
    run(contacts->deleteContacts({"keyed", "s2"}));
    // An empty list has to be a valid call, so callers need not check for it first.
    run(contacts->deleteContacts({}));
    EXPECT_TRUE(run(contacts->getActiveContacts()).isEmpty());
}

// A window closing or a restore replacing the registry while a removal still reads the contact:
// the removal ends at its next wait, without reaching the freed registry or marking the contact.
TEST_F(ContactStore, RemovalInFlightWhenTheRegistryGoesEndsWithoutWriting)
{
    addContact(contact("c1", "u1"));
    std::latch release{1};
    // This job holds the database until the latch opens, so the removal started next is still
    // waiting for its read when the registry is destroyed. If the latch opened before reset(), the
    // removal could finish first and the test would prove nothing.
    auto gate = database->run([&release](db::Connection&) { release.wait(); });
    const auto outcome = quorvan::test::startTask(contacts->removeContact("c1", "test"));
    contacts.reset();
    release.count_down();
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return outcome->done; }));
    EXPECT_THROW(outcome->take(), TaskCancelled);
    // The blocking job refers to the latch on this stack, so it has to be finished before the test
    // returns.
    finish(std::move(gate));
    // The old registry is gone, so a new one on the same database reads the row and shows that the
    // cancelled removal wrote nothing.
    SharingContactsRegistry fresh(*database);
    EXPECT_TRUE(run(fresh.getContact("c1"))->isActive);
}

// The moment of removal itself belongs to the time before it. A pairing at 500 counts as later
// than a removal at 499 but not than one at 500, and a share made at 500 is still withdrawn while
// one from 501 is kept.
TEST(LateConnectionRemoval, RepairedAfterAndSharedBefore)
{
    SharingContact c;
    c.pairedAt = 500;
    EXPECT_TRUE(repairedSinceRemoval({c}, 499));
    EXPECT_FALSE(repairedSinceRemoval({c}, 500));
    SharedItem before;
    before.shareId = "b";
    before.sharedAt = 500;
    SharedItem after;
    after.shareId = "a";
    after.sharedAt = 501;
    EXPECT_EQ(sharesFromBeforeRemoval({before, after}, 500), QList<SharedItem>{before});
}

// ---------------------------------------------------------------- flows on cores

// One person's device with the flows that end shares and connections.
struct EndingFlows {
    // The two handlers registered here capture this object, so it must stay at its address and
    // must not be gone while its core can still receive messages.
    explicit EndingFlows(SharingCore& core)
        : settings(*core.database), revocation(contextOf(core), *core.reach),
          removal(contextOf(core), *core.reach, revocation, settings),
          cleanup(contextOf(core), *core.reach, &settings)
    {
        finish(settings.load());
        core.manager->setReceivedShareDropper([this](SharedItem share) -> QCoro::Task<void> {
            co_await revocation.dropReceivedShareRetainingItem(std::move(share));
        });
        // Only starts the teardown and does not wait for it. The removal may therefore still be
        // running on this device after the peer has its answer, which is why tests poll for its
        // result.
        core.manager->setConnectionRemovedHandler(
            [this](const QString& sender, std::optional<qint64> removedAt, bool repaired) {
                removal.startHandlingConnectionRemoved(sender, removedAt, repaired);
            });
    }
    // The context refers to the core's own parts, so the core has to outlive the flows. The key
    // and the email come from lambdas that look at each call: once the core is locked, the same
    // context yields a null key.
    static SharingContext contextOf(SharingCore& c)
    {
        return SharingContext{*c.database,
                              *c.shares,
                              *c.contacts,
                              *c.books,
                              *c.engine,
                              *c.transport,
                              *c.items,
                              *c.identity,
                              *c.presence,
                              [&c] { return c.locked ? SecretKeyPtr() : c.key; },
                              [&c] { return std::optional<QString>(c.email); }};
    }
    // The order of these members matters: the later ones are built with references to the earlier
    // ones, so settings and revocation must be constructed first and destroyed last.
    SettingsStore settings;
    ShareRevocation revocation;
    ConnectionRemoval removal;
    ShareCleanup cleanup;
};

class EndingShares : public ::testing::Test {
  protected:
    void SetUp() override
    {
        alice = std::make_unique<SharingCore>(net, quorvan::test::freshDir("alice"), "alice-laptop",
                                              "alice@example.org", testKeys().a, 41311);
        bob = std::make_unique<SharingCore>(net, quorvan::test::freshDir("bob"), "bob-phone",
                                            "bob@example.org", testKeys().b, 41312);
        alice->pairWith(*bob);
        bob->pairWith(*alice);
        aliceFlows = std::make_unique<EndingFlows>(*alice);
        bobFlows = std::make_unique<EndingFlows>(*bob);
        itemId = alice->createItem("Bank", "{\"user\":\"alice\"}");
    }
    // The flows hold references into the cores, so they go first. The cores in turn use the
    // network, which as a plain member lives until after this method.
    void TearDown() override
    {
        bobFlows.reset();
        aliceFlows.reset();
        bob.reset();
        alice.reset();
    }
    // Returns the row as Alice made it, without Bob's view of it. ASSERT cannot be used in a
    // function that returns a value, so a failed delivery is recorded but the test runs on; some
    // tests therefore check the arrival themselves.
    SharedItem shareToBob(std::optional<qint64> expiry = std::nullopt)
    {
        const auto share = alice->shareWith(*bob, {itemId}, "read", expiry).front();
        EXPECT_EQ(run(alice->sender->sendSharedItemDetailed(bob->asContact(), share, true)),
                  ShareSendOutcome::delivered);
        return share;
    }
    // The queue as stored text, not parsed, so that a test can tell an emptied queue, "{}", from
    // text that merely reads as empty.
    QString queueText() { return aliceFlows->settings.get(setting::sharingPendingConnectionRemovals); }

    LoopbackNetwork net;
    std::unique_ptr<SharingCore> alice;
    std::unique_ptr<SharingCore> bob;
    std::unique_ptr<EndingFlows> aliceFlows;
    std::unique_ptr<EndingFlows> bobFlows;
    QString itemId;
};

TEST_F(EndingShares, StoppedWhileOfflineStaysPendingUntilTheRecipientIsBack)
{
    const auto share = shareToBob();
    net.offline.insert("bob-phone");
    // False means that the recipient was not told. The row then stays, marked revoked, because it
    // is the only record that a later flush can work from; it is deleted once the recipient has
    // been reached.
    EXPECT_FALSE(run(aliceFlows->revocation.removeShare(share)));
    const auto pending = run(alice->shares->getShare(share.shareId));
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->isRevoked);
    EXPECT_TRUE(holds(*bob, itemId)); // not told yet

    net.offline.clear();
    run(aliceFlows->revocation.flushPendingRevokesToOnlineContacts());
    EXPECT_FALSE(run(alice->shares->getShare(share.shareId)));
    EXPECT_FALSE(run(bob->shares->getShare(share.shareId)));
    EXPECT_FALSE(holds(*bob, itemId)); // nothing else kept it
}

// A received share of a deleted item goes too: kept, it would bring the item back with the
// owner's next edit.
TEST_F(EndingShares, DeletingAnItemRevokesItsOwnSharesAndDeclinesReceivedOnes)
{
    // Alice's item now has a share in each direction: the one she gave to Bob, and a planted row
    // that names Bob as its owner.
    const auto share = shareToBob();
    exec(
        *alice->database,
        "INSERT INTO shared_items (share_id, item_id, owner_contact_id, access_level, shared_at, is_revoked) "
        "VALUES ('received', ?, 'bob-phone', 'edit', 1, 0)",
        {itemId});
    net.offline.insert("bob-phone");
    run(aliceFlows->revocation.revokeSharesForDeletedItem(itemId));
    EXPECT_TRUE(run(alice->shares->getShare(share.shareId))->isRevoked); // pending: Bob is away
    EXPECT_FALSE(run(alice->shares->getShare("received")));
    net.offline.clear();
    // Only the flush for this one contact is used here; it has to deliver what was owed to Bob
    // just as the flush to all online contacts does.
    run(aliceFlows->revocation.flushPendingRevokesToContact("bob-phone"));
    EXPECT_FALSE(run(alice->shares->getShare(share.shareId)));
    EXPECT_FALSE(holds(*bob, itemId));
}

// Deleting a received item declines its share on the item store's notice, whichever way it was
// deleted; a screen learns afterwards whether the owner heard of it.
TEST_F(EndingShares, DeletingAReceivedItemDeclinesItsShareOnTheStoresNotice)
{
    // The test makes this connection itself, so deleteItem reaches the revocation flow only
    // through the store's signal and not by a direct call.
    QObject::connect(
        bob->items, &ItemsRepository::itemDeleted, &bobFlows->revocation,
        [this](const QString& id) { bobFlows->revocation.startRevokingSharesForDeletedItem(id); });
    for (const bool ownerAway : {false, true}) {
        SCOPED_TRACE(ownerAway ? "the owner is away" : "the owner is there");
        // Each round needs a new item, since Bob deleted the one from the round before.
        itemId = alice->createItem("Bank", "{\"user\":\"alice\"}");
        const auto share = shareToBob();
        ASSERT_TRUE(holds(*bob, itemId)) << "the share did not arrive";
        if (ownerAway) {
            net.offline.insert("alice-laptop");
        }
        run(bob->items->deleteItem(itemId));
        // The decline was started by the signal and nobody has waited for it yet. This call gives
        // its outcome: true when the owner was reached, false when the decline is still owed.
        EXPECT_EQ(run(bobFlows->revocation.ownersToldOfDeletedItem(itemId)), !ownerAway);
        const auto row = run(bob->shares->getShare(share.shareId));
        EXPECT_EQ(row.has_value(), ownerAway) << "a told decline keeps its row, or an owed one not";
        EXPECT_TRUE(!row || row->isDeclined());
        EXPECT_EQ(run(alice->shares->getShare(share.shareId)).has_value(), ownerAway);
        net.offline.clear();
    }
}

TEST_F(EndingShares, NoRecipientLeftStaysPending)
{
    auto share = alice->shareWith(*bob, {itemId}, "read").front();
    // Both the stored row and the copy passed in lose the contact id and the hash, so that neither
    // leads back to Bob. With nobody to tell, the revocation counts as undelivered and the row
    // must not be deleted.
    exec(*alice->database,
         "UPDATE shared_items SET recipient_contact_id = 'nobody', recipient_user_id_hash = NULL");
    share.recipientContactId = QStringLiteral("nobody");
    share.recipientUserIdHash.reset();
    EXPECT_FALSE(run(aliceFlows->revocation.removeShare(share)));
    EXPECT_TRUE(run(alice->shares->getShare(share.shareId))->isRevoked);
}

// The sweep drops an expired received share; the item goes only when it is not the user's own.
TEST_F(EndingShares, ExpirySweepNeverDeletesAnOwnItem)
{
    const auto share = shareToBob();
    // A stray "received" row on Alice's device that points at her own item and expired.
    exec(
        *alice->database,
        "INSERT INTO shared_items (share_id, item_id, owner_contact_id, access_level, expires_at, shared_at, "
        "is_revoked, owner_user_id_hash) VALUES ('stray', ?, 'bob-phone', 'edit', 1000, 1, 0, ?)",
        {itemId, alice->hash()});
    // At 5000 the stray row, which ended at 1000, is expired. The share to Bob has no expiry, so
    // no clock value can end it. The stray row carries Alice's own hash as owner, which marks the
    // item as hers.
    aliceFlows->revocation.setClock([] { return qint64(5000); });
    run(aliceFlows->revocation.sweepExpiredShares());
    EXPECT_FALSE(run(alice->shares->getShare("stray")));
    EXPECT_TRUE(holds(*alice, itemId));
    EXPECT_TRUE(run(alice->shares->getShare(share.shareId))); // live, untouched
}

// A share whose expiry is this very millisecond is over on both sides.
TEST_F(EndingShares, ExpiryEqualToNowIsExpired)
{
    // The expiry lies an hour ahead so that the share is live while it is delivered; only then are
    // both clocks set to exactly that value.
    const qint64 expiry = nowMs() + 3'600'000;
    const auto share = shareToBob(expiry);
    aliceFlows->revocation.setClock([expiry] { return expiry; });
    bobFlows->revocation.setClock([expiry] { return expiry; });
    // Taking the devices off the network makes each side decide by its own clock. Bob can drop his
    // row and the item at once, while Alice has to keep hers as revoked because Bob has not been
    // told.
    net.offline.insert("alice-laptop");
    run(bobFlows->revocation.sweepExpiredShares());
    EXPECT_FALSE(run(bob->shares->getShare(share.shareId)));
    EXPECT_FALSE(holds(*bob, itemId));
    net.offline.insert("bob-phone");
    run(aliceFlows->revocation.sweepExpiredShares());
    EXPECT_TRUE(run(alice->shares->getShare(share.shareId))->isRevoked);
}

TEST_F(EndingShares, ExpiredReceivedShareKeptItemWhileAnotherLiveShareHoldsIt)
{
    const auto share = shareToBob(nowMs() + 3'600'000);
    // A second received row for the same item, with no expiry. The sweep must look for such a row
    // before it deletes the item.
    exec(
        *bob->database,
        "INSERT INTO shared_items (share_id, item_id, owner_contact_id, access_level, shared_at, is_revoked) "
        "VALUES ('other', ?, 'alice-laptop', 'read', 1, 0)",
        {itemId});
    // Two hours ahead, past the one-hour expiry of the first share, so only that one is over.
    bobFlows->revocation.setClock([] { return nowMs() + 7'200'000; });
    run(bobFlows->revocation.sweepExpiredShares());
    EXPECT_FALSE(run(bob->shares->getShare(share.shareId)));
    EXPECT_TRUE(holds(*bob, itemId));
}

// A share given up while its owner is away stays declined here, so that nothing the owner sends
// of it brings the item back; each way the owner is back ends with the owner told and holding no
// share to the person, and the record gone. A share the owner makes afterwards is a new offer.
TEST_F(EndingShares, ADeclineTheOwnerMissedIsToldWhenTheOwnerIsBack)
{
    const struct {
        const char* name;
        std::function<void(const SharedItem&)> ownerBack;
    } rows[] = {
        {"the owner's edit",
         [&](const SharedItem&) {
             run(alice->items->updateItem(itemId, alice->key, "Bank", "{\"user\":\"alice2\"}"));
             run(alice->sender->pushUpdatesForItem(itemId));
         }},
        {"the owner's push of the same share",
         [&](const SharedItem& share) {
             run(alice->sender->sendSharedItemDetailed(bob->asContact(), share, true));
         }},
        {"the person's retry",
         [&](const SharedItem&) { run(bobFlows->revocation.flushPendingRevokesToOnlineContacts()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto share = shareToBob();
        ASSERT_TRUE(holds(*bob, itemId)) << "the share did not arrive";
        net.offline.insert("alice-laptop");
        // Passes Bob's own stored row, in which Alice is the owner. The copy from shareToBob is
        // Alice's view, and ending that one would be a revocation, not a decline. The result is
        // false because Alice is offline.
        EXPECT_FALSE(run(bobFlows->revocation.removeShare(*run(bob->shares->getShare(share.shareId)))));
        EXPECT_FALSE(holds(*bob, itemId));
        const auto owed = run(bob->shares->getShare(share.shareId));
        ASSERT_TRUE(owed);
        EXPECT_TRUE(owed->isDeclined());

        net.offline.clear();
        row.ownerBack(share);
        EXPECT_FALSE(holds(*bob, itemId)) << "the item came back";
        EXPECT_FALSE(run(bob->shares->getShare(share.shareId))) << "the decline is still owed";
        EXPECT_FALSE(run(alice->shares->getShare(share.shareId))) << "the owner still shares it";
        // Late copies of the ended share from the owner's side change nothing.
        run(alice->sender->sendSharedItemDetailed(bob->asContact(), share, true));
        EXPECT_FALSE(holds(*bob, itemId));
    }
    // All earlier rows are gone by now on both sides, so this is a new offer, and the three
    // declines before it must not block it.
    const auto again = shareToBob();
    EXPECT_TRUE(holds(*bob, itemId)) << "the new share was not taken";
    EXPECT_TRUE(run(bob->shares->getShare(again.shareId)));
}

// ---------------------------------------------------------------- connection removal

TEST_F(EndingShares, RemovingAConnectionTellsThePeerWhoTearsDownWithoutAnswering)
{
    const auto share = shareToBob();
    // Alice's own side is finished when this returns and can be checked directly. Her contact row
    // stays, marked inactive, while the share row is deleted.
    run(aliceFlows->removal.removeSharingContactCascade("bob-phone"));
    EXPECT_FALSE(run(alice->shares->getShare(share.shareId)));
    EXPECT_FALSE(run(alice->contacts->getContact("bob-phone"))->isActive);
    // Bob's side ran the cascade on the notice: his contact of Alice is removed, the item gone.
    EXPECT_TRUE(
        quorvan::test::waitUntil([&] { return !run(bob->contacts->getContact("alice-laptop"))->isActive; }));
    EXPECT_FALSE(holds(*bob, itemId));
    // Bob was reachable, so the notice went out at once and nothing is left to retry.
    EXPECT_EQ(aliceFlows->removal.readPendingConnectionRemovals().size(), 0u);
}

TEST_F(EndingShares, OfflineNoticeWaitsInTheQueueAndGoesOutWhenSeen)
{
    qint64 clock = 1'000'000;
    aliceFlows->removal.setClock([&clock] { return clock; });
    net.offline.insert("bob-phone");
    run(aliceFlows->removal.removeSharingContactCascade("bob-phone"));
    const auto queued = aliceFlows->removal.readPendingConnectionRemovals();
    ASSERT_EQ(queued.size(), 1u);
    // The entry is filed under the contact id and keeps the time of the removal, not of the
    // delivery. The peer needs that time to tell shares and pairings from before the removal from
    // later ones.
    EXPECT_EQ(queued.at("bob-phone").at("removedAt"), 1'000'000);
    EXPECT_EQ(queued.at("bob-phone").at("contactId"), "bob-phone");
    EXPECT_FALSE(aliceFlows->removal.retryDueAt()); // not on the network: no retry armed

    // Not discovered: a flush does not try it.
    run(aliceFlows->removal.flushPendingConnectionRemovals());
    EXPECT_EQ(aliceFlows->removal.readPendingConnectionRemovals().size(), 1u);

    net.offline.clear();
    run(aliceFlows->removal.flushPendingConnectionRemovals());
    // An emptied queue is saved as "{}"; other tests wait for exactly this text to know that a
    // flush is done.
    EXPECT_EQ(queueText(), QStringLiteral("{}"));
    EXPECT_TRUE(
        quorvan::test::waitUntil([&] { return !run(bob->contacts->getContact("alice-laptop"))->isActive; }));
}

// Time is a plain variable, so nothing here waits for the real delay. A plain request at 0 is due
// at 30000 and one after pairing at 3000. The earlier time wins: it replaces a later one but is
// not pushed back by it.
TEST_F(EndingShares, RetryTimerOnAFakeClock)
{
    qint64 clock = 0;
    auto& removal = aliceFlows->removal;
    removal.setClock([&clock] { return clock; });
    removal.scheduleConnectionRemovalRetry();
    EXPECT_EQ(removal.retryDueAt(), 30'000);
    removal.scheduleConnectionRemovalRetry(ConnectionRemoval::kRetryAfterPairingMs);
    EXPECT_EQ(removal.retryDueAt(), 3'000);
    removal.scheduleConnectionRemovalRetry();
    EXPECT_EQ(removal.retryDueAt(), 3'000); // a 30-second request leaves the short one alone

    // A device that answers but refuses keeps its member; the due retry flushes again.
    removal.enqueuePendingConnectionRemoval(bob->asContact(), 10);
    net.offline.insert("bob-phone");
    // One millisecond before the due time the call must do nothing and keep the retry armed.
    clock = 2'999;
    removal.runDueRetry();
    EXPECT_EQ(removal.retryDueAt(), 3'000); // not due yet
    clock = 3'000;
    net.offline.clear();
    // The due time is cleared as the retry begins, while the flush goes on in the background; its
    // end shows only in the stored queue.
    removal.runDueRetry();
    EXPECT_FALSE(removal.retryDueAt());
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return queueText() == QStringLiteral("{}"); }));
    // Bob tears his side down after answering; the test ends only once he has.
    EXPECT_TRUE(
        quorvan::test::waitUntil([&] { return !run(bob->contacts->getContact("alice-laptop"))->isActive; }));
}

// Only one flow reads and writes the queue at a time: a removal queued while a flush waits on
// the network survives the flush's save.
TEST_F(EndingShares, QueueChangesDuringAFlushAreKept)
{
    auto& removal = aliceFlows->removal;
    SharingContact carol = bob->asContact();
    carol.contactId = QStringLiteral("carol-tab");
    carol.userIdHash = QStringLiteral("carol");
    removal.enqueuePendingConnectionRemoval(bob->asContact(), 10);
    // A QCoro task starts at once and runs to its first wait, so the flush has already begun when
    // Carol is added on the next line. If it saved the queue as it had first read it, Carol's
    // entry would be lost; only Bob's may go.
    auto flush = removal.flushPendingConnectionRemovals();
    removal.enqueuePendingConnectionRemoval(carol, 20); // while the flush waits for Bob's answer
    run(std::move(flush));
    const auto queue = removal.readPendingConnectionRemovals();
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.contains("carol-tab"));
    // Bob tears his side down after answering; the test ends only once he has.
    EXPECT_TRUE(
        quorvan::test::waitUntil([&] { return !run(bob->contacts->getContact("alice-laptop"))->isActive; }));
}

// Two of these texts are valid JSON but not an object. They must read as empty just like text that
// cannot be parsed, since the queue is a map from contact id to entry.
TEST_F(EndingShares, UnreadableQueueReadsEmpty)
{
    for (const char* text : {"", "[1,2]", "not json", "\"text\""}) {
        aliceFlows->settings.set(setting::sharingPendingConnectionRemovals, QString::fromLatin1(text));
        EXPECT_TRUE(aliceFlows->removal.readPendingConnectionRemovals().empty()) << text;
    }
}

TEST_F(EndingShares, LateNoticeAfterRePairingWithdrawsOnlyEarlierShares)
{
    const auto early = shareToBob();
    const auto second = alice->createItem("Later", "{}");
    const auto late = alice->shareWith(*bob, {second}, "read").front();
    run(alice->sender->sendSharedItemDetailed(bob->asContact(), late, true));
    // The dates are set by hand on Bob's side because both shares were made moments apart. With
    // the removal at 200, the share from 100 is withdrawn and the one from 300 stays.
    exec(*bob->database, "UPDATE shared_items SET shared_at = 100 WHERE share_id = ?", {early.shareId});
    exec(*bob->database, "UPDATE shared_items SET shared_at = 300 WHERE share_id = ?", {late.shareId});
    // The last argument says that the two have paired again since, so the contact itself has to
    // stay active.
    run(bobFlows->removal.handleConnectionRemoved("alice-laptop", 200, true));
    EXPECT_FALSE(run(bob->shares->getShare(early.shareId)));
    EXPECT_TRUE(run(bob->shares->getShare(late.shareId)));
    EXPECT_TRUE(run(bob->contacts->getContact("alice-laptop"))->isActive);
}

// ---------------------------------------------------------------- clean-up

TEST_F(EndingShares, StrandedReceivedShareMovesToTheOwnersGateway)
{
    const auto share = shareToBob();
    // A second device of Alice, with the same hash as her laptop. The next steps make it her
    // gateway and point the laptop at it.
    auto laptop2 = alice->asContact();
    laptop2.contactId = QStringLiteral("alice-desk");
    laptop2.lastSeenAt = 50;
    finish(bob->contacts->addContact(laptop2));
    finish(bob->contacts->setGateway("alice-laptop", "alice-desk", false));
    // With the owner's hash gone, the person can only be found through the contact row of
    // alice-laptop, which still has it. The healing must fill in the hash and then move the share
    // to alice-desk. The row "lost" names a contact that does not exist, so there is nothing to go
    // by.
    exec(*bob->database, "UPDATE shared_items SET owner_user_id_hash = NULL");
    exec(
        *bob->database,
        "INSERT INTO shared_items (share_id, item_id, owner_contact_id, access_level, shared_at, is_revoked) "
        "VALUES ('lost', 'x', 'nobody', 'read', 1, 0)");
    run(bobFlows->cleanup.healStrandedReceivedShares());
    const auto healed = run(bob->shares->getShare(share.shareId));
    EXPECT_EQ(healed->ownerContactId, QStringLiteral("alice-desk"));
    EXPECT_EQ(healed->ownerUserIdHash, alice->hash());
    EXPECT_EQ(run(bob->shares->getShare("lost"))->ownerContactId, QStringLiteral("nobody")); // left alone
}

TEST_F(EndingShares, ReceivedShareOfTheGatewayIsLeftAlone)
{
    const auto share = shareToBob();
    // Here the owner contact is already the gateway, so only the missing hash may change.
    exec(*bob->database, "UPDATE shared_items SET owner_user_id_hash = NULL");
    run(bobFlows->cleanup.healStrandedReceivedShares());
    const auto kept = run(bob->shares->getShare(share.shareId));
    EXPECT_EQ(kept->ownerContactId, QStringLiteral("alice-laptop"));
    EXPECT_EQ(kept->ownerUserIdHash, alice->hash()); // filled in on the way
}

TEST_F(EndingShares, SelfOwnedReceivedRowsArePurgedNotTheItem)
{
    // The row names bob-phone as its owner contact, but the owner hash is Alice's own, and the
    // hash decides. Such a row is removed without the usual deletion of the received item, because
    // the item is her own.
    exec(
        *alice->database,
        "INSERT INTO shared_items (share_id, item_id, owner_contact_id, access_level, shared_at, is_revoked, "
        "owner_user_id_hash) VALUES ('self', ?, 'bob-phone', 'edit', 1, 0, ?)",
        {itemId, alice->hash()});
    run(aliceFlows->cleanup.purgeSelfOwnedReceivedShares());
    EXPECT_FALSE(run(alice->shares->getShare("self")));
    EXPECT_TRUE(holds(*alice, itemId));
}

TEST_F(EndingShares, AloneDeviceDropsPeopleKnownOnlyThroughOwnDevices)
{
    const auto share = shareToBob();
    Q_UNUSED(share)
    // Bob also knows Carol only through one of his own devices, and Alice through his phone too.
    auto carol = alice->asContact();
    carol.contactId = QStringLiteral("carol-tab");
    carol.userIdHash = QStringLiteral("carol");
    // Without a key Carol is no direct connection of Bob; he can know her only through another
    // device of his.
    carol.publicKey.clear();
    finish(bob->contacts->addContact(carol));
    auto aliceShadow = alice->asContact();
    aliceShadow.contactId = QStringLiteral("alice-other");
    aliceShadow.publicKey.clear();
    finish(bob->contacts->addContact(aliceShadow));
    const QString carolsItem = bob->createItem("From Carol", "{}");
    exec(
        *bob->database,
        "INSERT INTO shared_items (share_id, item_id, owner_contact_id, access_level, shared_at, is_revoked, "
        "owner_user_id_hash) VALUES ('fromCarol', ?, 'carol-tab', 'read', 1, 0, 'carol')",
        {carolsItem});
    // As long as one own device is active, the people known through it must stay, so the first run
    // may not drop anybody.
    exec(*bob->database,
         "INSERT INTO allowed_devices (device_id, device_name, public_key, paired_at, auto_sync, is_active) "
         "VALUES ('bob-laptop', 'Laptop', 'k', 1, 1, 1)");
    run(bobFlows->cleanup.dropMeshOnlySharingIfAlone());
    EXPECT_TRUE(run(bob->contacts->getContact("carol-tab"))); // an own device remains

    // The device becomes inactive but its row stays, and its id is what the full-sync setting
    // names at the end.
    exec(*bob->database, "UPDATE allowed_devices SET is_active = 0");
    run(bobFlows->cleanup.dropMeshOnlySharingIfAlone());
    EXPECT_FALSE(run(bob->contacts->getContact("carol-tab")));
    EXPECT_FALSE(run(bob->shares->getShare("fromCarol")));
    EXPECT_FALSE(holds(*bob, carolsItem));
    EXPECT_TRUE(run(bob->contacts->getContact("alice-other"))); // Alice is also connected directly
    EXPECT_TRUE(holds(*bob, itemId));
    // The own device that may come back is owed a full sync.
    EXPECT_EQ(bobFlows->settings.get(setting::syncFullSyncOwedTo), QStringLiteral("[\"bob-laptop\"]"));
}

// ---------------------------------------------------------------- gateways

class Gateways : public SharingDbTest {
  protected:
    // The base class creates the database and the repositories that the two objects here refer to,
    // so it goes first. TearDown runs in the opposite order.
    void SetUp() override
    {
        SharingDbTest::SetUp();
        books = std::make_unique<SharingBookkeeping>(*database, *changeLog, *device, *contacts,
                                                     SharingSyncHooks{});
        gateways = std::make_unique<SharingGateways>(*database, *shares, *contacts, *books, *device, nullptr);
    }
    void TearDown() override
    {
        gateways.reset();
        books.reset();
        SharingDbTest::TearDown();
    }
    // Dereferences without a check, so the contact must exist. Where a test expects a deleted
    // contact, it asks the registry directly.
    SharingContact stored(const QString& id) { return *run(contacts->getContact(id)); }
    // Counts the entries of one kind in the change log, which shows what a step recorded and not
    // only what it changed in the tables.
    qint64 ops(const QString& opType)
    {
        return integer(QStringLiteral("SELECT COUNT(*) FROM change_log WHERE op_type = ?"), {opType});
    }

    std::unique_ptr<SharingBookkeeping> books;
    std::unique_ptr<SharingGateways> gateways;
};

// Bob has a gateway, a keyless shadow and a newly paired second device. The new device becomes the
// gateway, the old one stays active but points to it, and the shadow is deleted because a keyed
// contact now stands for him. One upsert is recorded for all of it.
TEST_F(Gateways, PairingWithASecondDeviceSettlesIt)
{
    auto first = contact("bob-1", "u1");
    addContact(first);
    run(contacts->setGateway("bob-1", "bob-1", true));
    addContact(contact("bob-shadow", "u1", QString()));
    addContact(contact("carol", "u2"));
    run(contacts->setGateway("carol", "carol", true));
    addContact(contact("bob-2", "u1"));

    run(gateways->reconcileSharingContact(stored("bob-2")));
    EXPECT_TRUE(stored("bob-2").isGateway);
    EXPECT_EQ(stored("bob-2").gatewayDeviceId, QStringLiteral("bob-2"));
    EXPECT_FALSE(stored("bob-1").isGateway);
    EXPECT_TRUE(stored("bob-1").isActive);
    EXPECT_EQ(stored("bob-1").gatewayDeviceId, QStringLiteral("bob-2"));
    EXPECT_FALSE(run(contacts->getContact("bob-shadow")));
    EXPECT_TRUE(stored("carol").isGateway); // another person is left alone
    EXPECT_EQ(ops(kContactUpsert), 1);
}

// Without a hash nothing tells which other contacts belong to the same person, so the contact is
// not made a gateway and nothing is logged.
TEST_F(Gateways, PairingWithoutAHashChangesNothing)
{
    addContact(contact("x", QString()));
    run(contacts->setGateway("x", std::nullopt, false));
    run(gateways->reconcileSharingContact(stored("x")));
    EXPECT_FALSE(stored("x").isGateway);
    EXPECT_EQ(ops(kContactUpsert), 0);
}

// Two people without a gateway. For u1 the contact seen at 9 beats the one seen at 5; for u2
// neither has a time, so the order in the store decides. Filling such a gap is not counted as a
// conflict, hence the 0.
TEST_F(Gateways, MissingGatewayGoesToTheOneSeenLastOrFirstInStore)
{
    auto a = contact("a", "u1");
    a.isGateway = false;
    a.lastSeenAt = 5;
    auto b = contact("b", "u1");
    b.isGateway = false;
    b.lastSeenAt = 9;
    auto c = contact("c", "u2");
    c.isGateway = false;
    auto d = contact("d", "u2");
    d.isGateway = false;
    for (const auto& x : {a, b, c, d}) {
        addContact(x);
    }
    EXPECT_EQ(run(gateways->detectGatewayConflicts()), 0);
    EXPECT_TRUE(stored("b").isGateway);
    EXPECT_FALSE(stored("a").isGateway);
    EXPECT_TRUE(stored("c").isGateway); // equal times: the first in the store
    EXPECT_FALSE(stored("d").isGateway);
}

TEST_F(Gateways, ConflictIsReportedUntilResolved)
{
    addContact(contact("a", "u1"));
    addContact(contact("b", "u1"));
    addShare({.shareId = "s1", .recipient = "b", .recipientHash = "u1"});
    QList<QList<SharingContact>> reported;
    QObject::connect(gateways.get(), &SharingGateways::gatewayConflict,
                     [&](const QList<SharingContact>& list) { reported.append(list); });
    // Each run returns the number of people in conflict and sends one signal with the contacts
    // concerned. It changes nothing by itself, so the same conflict comes up again until someone
    // chooses.
    EXPECT_EQ(run(gateways->detectGatewayConflicts()), 1);
    ASSERT_EQ(reported.size(), 1);
    EXPECT_EQ(reported.front().size(), 2);
    EXPECT_EQ(run(gateways->detectGatewayConflicts()), 1); // again after the next sync

    // The chosen contact keeps the flag and the other now points to it. The share addressed to "b"
    // must move along, or it would go on to a device that is no longer the gateway.
    run(gateways->resolveGatewayConflict("a"));
    EXPECT_TRUE(stored("a").isGateway);
    EXPECT_FALSE(stored("b").isGateway);
    EXPECT_EQ(stored("b").gatewayDeviceId, QStringLiteral("a"));
    EXPECT_EQ(run(shares->getShare("s1"))->recipientContactId, QStringLiteral("a"));
    EXPECT_EQ(run(gateways->detectGatewayConflicts()), 0);
    run(gateways->resolveGatewayConflict("deleted")); // nothing happens
}

TEST_F(Gateways, KeylessGatewayIsNoConflict)
{
    addContact(contact("a", "u1"));
    addContact(contact("s", "u1", QString()));
    EXPECT_EQ(run(gateways->detectGatewayConflicts()), 0);
}

// The initiator took a connection over from a sibling: its shares now go through this device.
TEST_F(Gateways, BridgeMoveTakesTheConnectionOver)
{
    // The share starts out going through the sibling. Taking the connection over sets its gateway
    // to device-a, this device, and records one share upsert and one contact demotion.
    addContact(contact("bob", "u1"));
    addShare({.shareId = "s1", .recipient = "bob", .recipientHash = "u1"});
    exec(QStringLiteral("UPDATE shared_items SET gateway_own_device_id = 'sibling'"));
    run(gateways->takeOverConnectionLocally("bob", "u1"));
    EXPECT_EQ(run(shares->getShare("s1"))->gatewayOwnDeviceId, QStringLiteral("device-a"));
    EXPECT_TRUE(stored("bob").isGateway);
    EXPECT_EQ(ops(kShareUpsert), 1);
    EXPECT_EQ(ops(kContactDemote), 1);
}

// The other person moved the connection to another of their devices.
TEST_F(Gateways, SwitchedConnectionMovesSharesToTheNewDevice)
{
    addContact(contact("bob-old", "u1"));
    addContact(contact("bob-new", "u1"));
    // One share in each direction: for the outgoing one the recipient has to change, for the
    // received one the owner. The old contact then becomes inactive, which is recorded as one
    // revocation.
    addShare({.shareId = "own", .recipient = "bob-old", .recipientHash = "u1"});
    addShare({.shareId = "in", .itemId = "i2", .owner = "bob-old", .ownerHash = "u1"});
    run(gateways->adoptSwitchedConnection("bob-new", "u1"));
    EXPECT_EQ(run(shares->getShare("own"))->recipientContactId, QStringLiteral("bob-new"));
    EXPECT_EQ(run(shares->getShare("in"))->ownerContactId, QStringLiteral("bob-new"));
    EXPECT_FALSE(stored("bob-old").isActive);
    EXPECT_TRUE(stored("bob-new").isGateway);
    EXPECT_EQ(ops(kContactRevoke), 1);
}

} // namespace
