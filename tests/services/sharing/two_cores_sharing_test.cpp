#include "database/models/item_store_error.h"
#include "services/sharing/sharing_core.h"
#include "services/sharing/sharing_fixture.h"
#include "support/test_env.h"

#include <QTest>

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

class TwoCoresSharing : public ::testing::Test {
  protected:
    void SetUp() override
    {
        alice = std::make_unique<SharingCore>(net, quorvan::test::freshDir("alice"), "alice-laptop",
                                              "alice@example.org", testKeys().a, 41301);
        bob = std::make_unique<SharingCore>(net, quorvan::test::freshDir("bob"), "bob-phone",
                                            "Bob@Example.org", testKeys().b, 41302);
        alice->pairWith(*bob);
        bob->pairWith(*alice);
        itemId = alice->createItem("Bank", "{\"user\":\"alice\"}");
    }
    void TearDown() override
    {
        bob.reset();
        alice.reset();
    }

    SharedItem shareToBob(const QString& access, std::optional<qint64> expiry = std::nullopt)
    {
        const auto made = alice->shareWith(*bob, {itemId}, access, expiry);
        EXPECT_EQ(made.size(), 1);
        return made.front();
    }
    ShareSendOutcome sendToBob(const SharedItem& share)
    {
        return run(alice->sender->sendSharedItemDetailed(bob->asContact(), share, true));
    }

    LoopbackNetwork net;
    std::unique_ptr<SharingCore> alice;
    std::unique_ptr<SharingCore> bob;
    QString itemId;
};

TEST_F(TwoCoresSharing, ReadOnlyShareArrivesAndEditsCannotFlowBack)
{
    const auto share = shareToBob("read");
    EXPECT_EQ(sendToBob(share), ShareSendOutcome::delivered);
    ASSERT_TRUE(bob->item(itemId));
    EXPECT_EQ(bob->item(itemId)->itemName, QStringLiteral("Bank"));
    EXPECT_EQ(bob->payloadOf(itemId), "{\"user\":\"alice\"}");
    const auto received = run(bob->shares->getShare(share.shareId));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->ownerContactId, QStringLiteral("alice-laptop"));
    EXPECT_EQ(received->ownerUserIdHash, alice->hash());
    EXPECT_EQ(run(bob->shares->getReadOnlyReceivedItemIds()), QSet<QString>{itemId});
    EXPECT_TRUE(run(alice->shares->getShare(share.shareId))->lastSyncedAt);

    // Bob's store refuses changes to his copy, nothing goes back, and a crafted update is
    // refused by Alice.
    EXPECT_THROW(run(bob->items->updateItem(itemId, bob->key, "Bank", "{\"user\":\"bob\"}")),
                 ReceivedReadOnlyItemError);
    EXPECT_EQ(run(bob->sender->pushReceivedItemEditDetailed(*received)), ShareSendOutcome::localError);
    ShareTerms terms{share.shareId, "edit", {}, share.sharedAt, {}, {}, {}, {}, alice->hash()};
    const auto outcome = run(bob->engine->updateSharedItemDetailed(
        alice->asContact(), {"127.0.0.1", 41301}, terms, *bob->item(itemId), bob->key, {}, true));
    EXPECT_EQ(outcome, ShareSendOutcome::delivered); // acknowledged, then ignored
    EXPECT_EQ(alice->payloadOf(itemId), "{\"user\":\"alice\"}");
}

TEST_F(TwoCoresSharing, EditableSharePushesBackAndOnward)
{
    const auto share = shareToBob("edit");
    ASSERT_EQ(sendToBob(share), ShareSendOutcome::delivered);
    quorvan::test::waitForNextMillisecond(); // the edit is newer than what was sent
    run(bob->items->updateItem(itemId, bob->key, "Bank", "{\"user\":\"bob\"}"));
    const auto pushed = run(bob->sender->pushUpdatesForItem(itemId));
    EXPECT_EQ(pushed, (ItemPushResult{1, 1, ShareSendOutcome::delivered}));
    EXPECT_EQ(alice->payloadOf(itemId), "{\"user\":\"bob\"}");
    // A recipient's edit never changes the owner's terms.
    EXPECT_EQ(run(alice->shares->getShare(share.shareId))->accessLevel, "edit");
    EXPECT_EQ(run(bob->shares->getShare(share.shareId))->lastUpdatedByDeviceId, QStringLiteral("bob-phone"));
}

TEST_F(TwoCoresSharing, NewerLocalEditIsKeptAndSentBack)
{
    const auto share = shareToBob("edit");
    ASSERT_EQ(sendToBob(share), ShareSendOutcome::delivered);
    const qint64 sentAt = alice->item(itemId)->lastModified;
    quorvan::test::waitForNextMillisecond(); // the edit is newer than what was sent
    run(bob->items->updateItem(itemId, bob->key, "Bank", "{\"user\":\"bob-newer\"}"));
    // An older copy from Alice arrives (her item as it was): Bob keeps his and pushes it back.
    auto old = *alice->item(itemId);
    old.lastModified = sentAt;
    const auto outcome = run(alice->engine->updateSharedItemDetailed(
        bob->asContact(), {"127.0.0.1", 41302},
        ShareTerms{share.shareId, "edit", {}, share.sharedAt, {}, {}, {}, alice->email, alice->hash()}, old,
        alice->key, {}, false));
    EXPECT_EQ(outcome, ShareSendOutcome::delivered);
    EXPECT_EQ(bob->payloadOf(itemId), "{\"user\":\"bob-newer\"}");
    EXPECT_EQ(alice->payloadOf(itemId), "{\"user\":\"bob-newer\"}");
}

TEST_F(TwoCoresSharing, OwnerUpdateChangesTermsAndContent)
{
    const auto share = shareToBob("read");
    ASSERT_EQ(sendToBob(share), ShareSendOutcome::delivered);
    quorvan::test::waitForNextMillisecond(); // the edit is newer than what was sent
    run(alice->items->updateItem(itemId, alice->key, "Bank", "{\"user\":\"alice2\"}"));
    run(alice->shares->updateAccessLevel(share.shareId, "edit"));
    const auto renewed = *run(alice->shares->getShare(share.shareId));
    EXPECT_EQ(run(alice->sender->pushSharedItemUpdateDetailed(renewed)), ShareSendOutcome::delivered);
    EXPECT_EQ(bob->payloadOf(itemId), "{\"user\":\"alice2\"}");
    EXPECT_EQ(run(bob->shares->getShare(share.shareId))->accessLevel, "edit");
}

TEST_F(TwoCoresSharing, ShareWhileLockedIsRefusedAndDeliveredLater)
{
    shareToBob("read");
    bob->locked = true;
    auto result = run(alice->sync->pushActiveSharesToContact("bob-phone"));
    EXPECT_EQ(result, (ShareSyncResult{0, 1}));
    EXPECT_TRUE(run(bob->shares->getSharedWithMe()).isEmpty());
    bob->locked = false;
    result = run(alice->sync->pushActiveSharesToContact("bob-phone"));
    EXPECT_EQ(result, (ShareSyncResult{1, 1}));
    EXPECT_TRUE(bob->item(itemId));
    // Delivered once: the next run has nothing due.
    EXPECT_EQ(run(alice->sync->pushActiveSharesToContact("bob-phone")), (ShareSyncResult{0, 0}));
}

TEST_F(TwoCoresSharing, OfflineRevokeIsFlushedLater)
{
    const auto share = shareToBob("read");
    ASSERT_EQ(sendToBob(share), ShareSendOutcome::delivered);
    run(alice->shares->revokeShare(share.shareId));
    net.offline.insert("bob-phone");
    run(alice->sync->flushPendingRevokesToContact("bob-phone"));
    EXPECT_TRUE(run(alice->shares->getShare(share.shareId))); // still owed
    net.offline.clear();
    run(alice->sync->flushPendingRevokesToContact("bob-phone"));
    EXPECT_FALSE(run(alice->shares->getShare(share.shareId)));
    EXPECT_FALSE(run(bob->shares->getShare(share.shareId)));
    EXPECT_TRUE(bob->item(itemId)); // the copy stays with Bob
}

TEST_F(TwoCoresSharing, ExpiredShareIsNoLongerLiveForTheRecipient)
{
    // Long enough for the delivery on a loaded machine; the sender reads the wall clock.
    const qint64 expiresAt = QDateTime::currentMSecsSinceEpoch() + 1500;
    const auto share = shareToBob("edit", expiresAt);
    ASSERT_EQ(sendToBob(share), ShareSendOutcome::delivered);
    EXPECT_EQ(run(bob->shares->getSharedItemIds()), QSet<QString>{itemId});
    ASSERT_TRUE(quorvan::test::waitUntil([&] { return QDateTime::currentMSecsSinceEpoch() > expiresAt; }));
    EXPECT_TRUE(run(bob->shares->getSharedItemIds()).isEmpty());
    // Edits on an expired share no longer flow back.
    EXPECT_EQ(run(bob->sender->pushUpdatesForItem(itemId)),
              (ItemPushResult{0, 0, ShareSendOutcome::delivered}));
}

TEST_F(TwoCoresSharing, DeclineAndRevokeComeOnlyFromTheSharesPeople)
{
    SharingCore mallory(net, quorvan::test::freshDir("mallory"), "mallory-pc", "mallory@example.org",
                        testKeys().foreign, 41303);
    bob->pairWith(mallory);
    alice->pairWith(mallory);
    mallory.pairWith(*bob);
    mallory.pairWith(*alice);
    const auto share = shareToBob("edit");
    ASSERT_EQ(sendToBob(share), ShareSendOutcome::delivered);

    // Mallory forges a revoke towards Bob and a decline towards Alice, naming Alice and Bob in the body.
    RevokeRequest forged{.shareId = share.shareId, .itemId = itemId, .ownerUserIdHash = alice->hash()};
    EXPECT_TRUE(run(mallory.engine->revokeSharedItem(bob->asContact(), {"127.0.0.1", 41302}, forged)));
    EXPECT_TRUE(run(bob->shares->getShare(share.shareId)));
    RevokeRequest decline{.shareId = share.shareId, .action = "declined"};
    EXPECT_TRUE(run(mallory.engine->revokeSharedItem(alice->asContact(), {"127.0.0.1", 41301}, decline)));
    EXPECT_TRUE(run(alice->shares->getShare(share.shareId)));
    // Mallory's "update" of Alice's item is refused too.
    auto theirs = *alice->item(itemId);
    ShareTerms terms{share.shareId, "edit", {}, 1, {}, {}, {}, {}, alice->hash()};
    run(mallory.engine->updateSharedItemDetailed(bob->asContact(), {"127.0.0.1", 41302}, terms, theirs,
                                                 alice->key, {}, true));
    EXPECT_EQ(bob->payloadOf(itemId), "{\"user\":\"alice\"}");

    // Bob's own decline is taken.
    EXPECT_TRUE(run(bob->engine->revokeSharedItem(alice->asContact(), {"127.0.0.1", 41301}, decline)));
    EXPECT_FALSE(run(alice->shares->getShare(share.shareId)));
}

// Bob deleted the item Alice shares with him; his decline has not begun when pushes Alice made
// before hearing of it arrive, as the share and as an update. Neither brings the item back, and
// the decline that follows ends the share on both sides.
TEST_F(TwoCoresSharing, APushArrivingBeforeTheDeclineOfADeletedItemDoesNotBringItBack)
{
    const auto share = shareToBob("read");
    ASSERT_EQ(sendToBob(share), ShareSendOutcome::delivered);
    run(bob->items->deleteItem(itemId));
    EXPECT_EQ(sendToBob(share), ShareSendOutcome::delivered);
    EXPECT_EQ(run(alice->sender->pushSharedItemUpdateDetailed(share, true)), ShareSendOutcome::delivered);
    EXPECT_TRUE(bob->item(itemId)->tombstone) << "the push brought the item back";

    run(bob->revocation->revokeSharesForDeletedItem(itemId));
    EXPECT_FALSE(run(bob->shares->getShare(share.shareId)));
    EXPECT_FALSE(run(alice->shares->getShare(share.shareId)));
    EXPECT_TRUE(bob->item(itemId)->tombstone);
}

// A push that passed its first check before Bob's decline was taken is written only after it:
// the write itself keeps it out, as a share first heard of and as an update.
TEST_F(TwoCoresSharing, APushWrittenAfterTheDeclineWasTakenDoesNotBringItBack)
{
    const auto share = shareToBob("read");
    ASSERT_EQ(sendToBob(share), ShareSendOutcome::delivered);
    run(bob->items->deleteItem(itemId));
    run(bob->revocation->revokeSharesForDeletedItem(itemId));
    ASSERT_FALSE(run(alice->shares->getShare(share.shareId))) << "Alice did not take the decline";
    const nlohmann::json push{{"shareId", share.shareId.toStdString()},
                              {"itemId", itemId.toStdString()},
                              {"itemType", "login"},
                              {"itemName", "Bank"},
                              {"itemData", QByteArray("{\"user\":\"alice\"}").toBase64().toStdString()},
                              {"lastModified", QDateTime::currentMSecsSinceEpoch()},
                              {"accessLevel", "read"},
                              {"sharedAt", share.sharedAt},
                              {"sharingSetupUpdatedAt", *share.sharingSetupUpdatedAt},
                              {"ownerUserIdHash", alice->hash().toStdString()},
                              {"senderDeviceId", "alice-laptop"}};
    for (const bool update : {false, true}) {
        EXPECT_FALSE(run(bob->manager->receiveSharedItemIntoVault(push, update)));
        EXPECT_TRUE(bob->item(itemId)->tombstone) << (update ? "update" : "share");
    }
}

TEST_F(TwoCoresSharing, ClaimedOwnerHashIsKeptOnlyWhenItIsTheSenders)
{
    // Bob knows Alice's device without her hash or address (an old pairing).
    finish(bob->database->execute("UPDATE sharing_contacts SET user_id_hash = '', contact_email = NULL"));
    auto share = shareToBob("read");
    // Alice's device claims somebody else's identity as owner.
    ShareTerms terms{share.shareId,           "read", {}, share.sharedAt, {}, {}, {}, std::nullopt,
                     QStringLiteral("hash-x")};
    ASSERT_EQ(finish(alice->engine->updateSharedItemDetailed(bob->asContact(), {"127.0.0.1", 41302}, terms,
                                                             *alice->item(itemId), alice->key, {}, true)),
              ShareSendOutcome::delivered);
    const auto stored = finish(bob->shares->getShare(share.shareId));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->ownerUserIdHash);
}

TEST_F(TwoCoresSharing, ShareToAnOfflineContactIsUnreachable)
{
    const auto share = shareToBob("read");
    net.offline.insert("bob-phone");
    EXPECT_EQ(sendToBob(share), ShareSendOutcome::unreachable);
    EXPECT_FALSE(run(alice->shares->getShare(share.shareId))->lastSyncedAt);
}

} // namespace
