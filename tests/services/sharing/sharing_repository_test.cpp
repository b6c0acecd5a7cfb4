/*
 * Runs the share repository against a test database and a clock that the tests move by hand. Rows
 * are planted with addShare or made through the repository itself, then read back to see which row
 * survived and with which terms. Much of it is about identity: a person may have several devices,
 * and the user id hash joins their rows where a contact id alone cannot. The rest fixes which rows
 * count as live, pending, editable or read-only.
 */
#include "services/sharing/sharing_fixture.h"

#include "store/sync/vault_identity.h"

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

class SharingRepositoryTest : public SharingDbTest {
  protected:
    // Builds the request the way a caller on device-a would. A null hash stands for a recipient
    // whose identity is unknown, which changes how an existing row is found; a missing expiry
    // means that the share does not end.
    QList<SharedItem> share(const QStringList& items, const QString& recipient, std::optional<QString> hash,
                            const QString& access = QStringLiteral("edit"), std::optional<qint64> expiry = {})
    {
        ShareItemsRequest r;
        r.itemIds = items;
        r.recipientContactId = recipient;
        r.accessLevel = access;
        r.expiresAt = expiry;
        r.deviceId = QStringLiteral("device-a");
        r.recipientUserIdHash = std::move(hash);
        r.recipientEmail = QStringLiteral("bob@example.org");
        return run(shares->shareItems(r));
    }
};

// Sharing an item again with the same person reuses the row even after a revocation. Here a read
// share ending at kNow + 50 is revoked and renewed 1000 ms later: id and sharedAt stay, the
// revocation and the expiry go, access becomes edit, and sharingSetupUpdatedAt moves to kNow +
// 1000.
TEST_F(SharingRepositoryTest, RenewingKeepsIdAndDateAndReplacesTerms)
{
    const auto first = share({"i1"}, "bob-phone", QStringLiteral("hb"), "read", kNow + 50);
    ASSERT_EQ(first.size(), 1);
    run(shares->revokeShare(first[0].shareId));
    // Planted directly, so that the check below can tell a kept value from one that was never set.
    exec("UPDATE shared_items SET last_synced_at = 77");
    now += 1000;
    const auto second = share({"i1"}, "bob-phone", QStringLiteral("hb"), "edit");
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second[0].shareId, first[0].shareId);
    EXPECT_EQ(second[0].sharedAt, kNow);
    const auto stored = run(shares->getShare(first[0].shareId));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->isRevoked);
    EXPECT_EQ(stored->accessLevel, "edit");
    EXPECT_FALSE(stored->expiresAt);
    EXPECT_EQ(stored->sharingSetupUpdatedAt, now);
    EXPECT_EQ(stored->lastSyncedAt, 77); // kept by a renewal
    EXPECT_EQ(stored->recipientEmail, QStringLiteral("bob@example.org"));
}

// The received row blocks i1 although it is revoked, so a request for two items yields one share.
// Callers cannot assume one result for each item asked for.
TEST_F(SharingRepositoryTest, SkipsItemsReceivedFromSomebodyElse)
{
    addShare({.shareId = "r1", .itemId = "i1", .owner = "carol-phone", .revoked = true});
    const auto made = share({"i1", "i2"}, "bob-phone", QStringLiteral("hb"));
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(made[0].itemId, "i2");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM shared_items WHERE item_id = 'i1'"), 1);
}

// Neither row was addressed to bob-phone, but both carry the hash hb and so belong to one person.
// The row shared at 20 beats the one from 10, is readdressed to bob-phone and keeps its id and
// date; the older row is deleted.
TEST_F(SharingRepositoryTest, WithHashNewestRowWinsAndOthersGo)
{
    addShare({.shareId = "old", .recipient = "bob-laptop", .sharedAt = 10, .recipientHash = "hb"});
    addShare({.shareId = "new", .recipient = "bob-tablet", .sharedAt = 20, .recipientHash = "hb"});
    const auto made = share({"i1"}, "bob-phone", QStringLiteral("hb"));
    EXPECT_EQ(made[0].shareId, "new");
    EXPECT_EQ(made[0].sharedAt, 20);
    EXPECT_EQ(shareIds(), QStringList{"new"});
    EXPECT_EQ(run(shares->getShare("new"))->recipientContactId, QStringLiteral("bob-phone"));
}

// Without a hash nothing shows that bob-laptop and bob-phone might be one person, so only the
// exact contact id matches and the other row must survive.
TEST_F(SharingRepositoryTest, WithoutHashFindsByContactAndDeletesNothing)
{
    addShare({.shareId = "other", .recipient = "bob-laptop", .sharedAt = 10});
    addShare({.shareId = "mine", .recipient = "bob-phone", .sharedAt = 20});
    const auto made = share({"i1"}, "bob-phone", std::nullopt);
    EXPECT_EQ(made[0].shareId, "mine");
    EXPECT_EQ(shareIds(), (QStringList{"mine", "other"}));
}

// One outgoing and one incoming read-only row end exactly at kNow, so that each of the five reads
// has a row it could wrongly return.
TEST_F(SharingRepositoryTest, ExpiryEqualToNowIsNotLive)
{
    addShare({.shareId = "a", .itemId = "i1", .recipient = "b", .expiresAt = kNow, .origin = "d1"});
    addShare(
        {.shareId = "b", .itemId = "i2", .owner = "c", .access = "read", .expiresAt = kNow, .origin = "d1"});
    EXPECT_TRUE(run(shares->getSharedItemIds()).isEmpty());
    EXPECT_TRUE(run(shares->getSharedItemDirections()).isEmpty());
    EXPECT_TRUE(run(shares->getSharedItemOrigins()).isEmpty());
    EXPECT_TRUE(run(shares->getActiveSharesForReconcile()).isEmpty());
    EXPECT_TRUE(run(shares->getReadOnlyReceivedItemIds()).isEmpty());
    // One millisecond earlier both rows are back, which proves that the expiry alone had hidden
    // them.
    now = kNow - 1;
    EXPECT_EQ(run(shares->getSharedItemIds()).size(), 2);
}

// Item "both" has a live share each way and takes its origin d2 from the row shared later. Item
// "in" has a revoked outgoing row that no longer counts, so it is incoming only. Item "twoOwners"
// is read-only from c but editable from d, and one edit share is enough to keep it out of the
// read-only set.
TEST_F(SharingRepositoryTest, DirectionsOriginsAndReadOnlySet)
{
    addShare({.shareId = "o1", .itemId = "both", .recipient = "b", .sharedAt = 1, .origin = "d1"});
    addShare({.shareId = "r1", .itemId = "both", .owner = "c", .sharedAt = 2, .origin = "d2"});
    addShare({.shareId = "o2", .itemId = "in", .recipient = "b", .revoked = true});
    addShare({.shareId = "r2", .itemId = "in", .owner = "c", .access = "read"});
    addShare({.shareId = "r3", .itemId = "twoOwners", .owner = "c", .access = "read"});
    addShare({.shareId = "r4", .itemId = "twoOwners", .owner = "d", .access = "edit"});
    const auto directions = run(shares->getSharedItemDirections());
    EXPECT_EQ(directions.value("both"), ShareDirection::both);
    EXPECT_EQ(directions.value("in"), ShareDirection::incoming);
    EXPECT_EQ(run(shares->getSharedItemOrigins()).value("both"), "d2");
    EXPECT_EQ(run(shares->getReadOnlyReceivedItemIds()), QSet<QString>{"in"});
}

// The email is stored exactly as the contact has it, spaces and capitals included, while the hash
// equals that of the trimmed lower-case address. With no setup time given, sharedAt (5) is used.
TEST_F(SharingRepositoryTest, ReceivedShareDerivesOwnerHashFromContactEmail)
{
    addContact(contact("alice-phone", QString(), "pk", QStringLiteral("  Alice@Example.ORG ")));
    run(shares->receiveSharedItem({.shareId = "s1",
                                   .itemId = "i1",
                                   .ownerContactId = "alice-phone",
                                   .accessLevel = "read",
                                   .sharedAt = 5,
                                   .originDeviceId = "device-a"}));
    const auto stored = run(shares->getShare("s1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->ownerEmail, QStringLiteral("  Alice@Example.ORG "));
    EXPECT_EQ(stored->ownerUserIdHash, sync::hashUserId(QStringLiteral("alice@example.org")));
    EXPECT_EQ(stored->sharingSetupUpdatedAt, 5);
    EXPECT_FALSE(stored->recipientContactId);
}

// The owner's hash decides what is replaced: "old" came from another device but has the same hash
// ha, so "new" takes its place. Carol's share of the same item has the hash hc and stays.
TEST_F(SharingRepositoryTest, ReceivedShareReplacesSameOwnerIdentityOnly)
{
    addShare({.shareId = "old", .owner = "alice-laptop", .ownerHash = "ha"});
    addShare({.shareId = "carol", .owner = "carol-phone", .ownerHash = "hc"});
    run(shares->receiveSharedItem({.shareId = "new",
                                   .itemId = "i1",
                                   .ownerContactId = "alice-phone",
                                   .accessLevel = "edit",
                                   .expiresAt = 9,
                                   .sharedAt = 5,
                                   .originDeviceId = "device-a",
                                   .ownerUserIdHash = "ha"}));
    EXPECT_EQ(shareIds(), (QStringList{"carol", "new"}));
    // A second arrival without expiry removes the stored one.
    run(shares->receiveSharedItem({.shareId = "new",
                                   .itemId = "i1",
                                   .ownerContactId = "alice-phone",
                                   .accessLevel = "edit",
                                   .sharedAt = 5,
                                   .originDeviceId = "device-a",
                                   .ownerUserIdHash = "ha"}));
    EXPECT_FALSE(run(shares->getShare("new"))->expiresAt);
}

// Four rows for two people: p is revoked and q live, both to hb; r is read-only and s an expired
// edit share, both from ha. Contact "x" matches no row, so whatever is found for it comes through
// the hash, and an empty hash finds nothing.
TEST_F(SharingRepositoryTest, PendingRevocationsAndIdentityReads)
{
    addShare({.shareId = "p", .recipient = "b", .revoked = true, .recipientHash = "hb"});
    addShare({.shareId = "q", .recipient = "b2", .recipientHash = "hb"});
    addShare({.shareId = "r", .owner = "a", .access = "read", .ownerHash = "ha"});
    addShare({.shareId = "s", .owner = "a2", .expiresAt = 1, .ownerHash = "ha"});
    EXPECT_TRUE(run(shares->getPendingRevokedSharesForUser(QString())).isEmpty());
    EXPECT_EQ(run(shares->getPendingRevokedSharesForUser("hb")).size(), 1);
    EXPECT_EQ(run(shares->getPendingRevokedSharesForContact("b")).size(), 1);
    EXPECT_EQ(run(shares->getActiveSharesForRecipientIdentity("b", QStringLiteral("hb"))).size(), 1);
    EXPECT_EQ(run(shares->getActiveSharesForRecipientIdentity("nobody", QString())).size(), 0);
    EXPECT_EQ(run(shares->getReceivedSharesForOwnerIdentity("x", "ha")).size(), 2);
    const auto editable = run(shares->getReceivedEditableSharesForOwnerIdentity("x", "ha"));
    ASSERT_EQ(editable.size(), 1); // expired rows count, read-only ones do not
    EXPECT_EQ(editable[0].shareId, "s");
    EXPECT_TRUE(run(shares->getReceivedSharesForOwnerIdentity("x", QString())).isEmpty());
}

// The caller passes the older row (10), but the newest row of the same person (30) is the one that
// gets the new level and is returned. The older one is deleted, so callers must go on with the
// result and not with what they passed in.
TEST_F(SharingRepositoryTest, OwnerAccessLevelKeepsNewestCandidate)
{
    addShare({.shareId = "a", .recipient = "b1", .access = "read", .sharedAt = 10, .recipientHash = "hb"});
    addShare({.shareId = "b", .recipient = "b2", .access = "read", .sharedAt = 30, .recipientHash = "hb"});
    SharedItem given = *run(shares->getShare("a"));
    const SharedItem result = run(shares->applyOwnerAccessLevel(given, "edit"));
    EXPECT_EQ(result.shareId, "b");
    EXPECT_EQ(result.accessLevel, "edit");
    EXPECT_EQ(result.sharingSetupUpdatedAt, kNow);
    EXPECT_EQ(shareIds(), QStringList{"b"});

    // An id that is not stored, with no hash to search by, gives the share back as it came: still
    // "read", although "edit" was asked for.
    SharedItem gone = result;
    gone.shareId = "gone";
    gone.recipientUserIdHash.reset();
    gone.accessLevel = "read";
    EXPECT_EQ(run(shares->applyOwnerAccessLevel(gone, "edit")).accessLevel, "read");
}

// Updates and deletes that name no stored row must end quietly. A null expiry is a real value
// here: it removes the stored 50 and does not mean "leave as is".
TEST_F(SharingRepositoryTest, EverydayUpdatesOfMissingIdsAreNoErrors)
{
    run(shares->updateLastSynced("none", 5));
    run(shares->setLastUpdated("none", 5, "d"));
    run(shares->updateExpiry("none", std::nullopt));
    run(shares->deleteShare("none"));
    addShare({.shareId = "a", .recipient = "b", .expiresAt = 50});
    run(shares->updateExpiry("a", std::nullopt));
    run(shares->setLastUpdated("a", 6, "dev"));
    const auto a = run(shares->getShare("a"));
    EXPECT_FALSE(a->expiresAt);
    EXPECT_EQ(a->lastUpdatedByDeviceId, QStringLiteral("dev"));
    run(shares->clearAllShares());
    EXPECT_TRUE(shareIds().isEmpty());
}

} // namespace
