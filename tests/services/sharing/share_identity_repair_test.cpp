/*
 * Seeds rows of shared items in a test database and checks the repository operations that remove
 * duplicates, re-key or repair them: collapsing duplicates, moving shares to another contact,
 * filling in a missing owner hash and dropping shares by person. Tests add rows with addShare,
 * drive each repository task to its end with run, then compare surviving ids from shareIds or read
 * a share back. Fields a row leaves out keep the defaults of Row, so rows without an itemId belong
 * to the same item. A share counts as given when its recipient is set and as received when its
 * owner is set.
 */
#include "services/sharing/sharing_fixture.h"

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

using Row = SharingDbTest::Row;

// One table entry: rows are inserted in list order, and kept holds the surviving share ids in the
// order shareIds returns them, because the lists are compared element by element. The name becomes
// part of the GoogleTest test name, so it must be unique and made of letters, digits or
// underscores.
struct CollapseCase {
    const char* name;
    QList<Row> rows;
    QStringList kept;
};

class CollapseDuplicates : public SharingDbTest, public ::testing::WithParamInterface<CollapseCase> {};

TEST_P(CollapseDuplicates, KeepsOneRowPerItemDirectionAndPerson)
{
    for (const auto& row : GetParam().rows) {
        addShare(row);
    }
    const int removed = run(shares->collapseDuplicateShares());
    EXPECT_EQ(shareIds(), GetParam().kept);
    // Checks the returned count apart from the survivors: the last table entry has three rows and
    // keeps two, so the call must report 1.
    EXPECT_EQ(removed, GetParam().rows.size() - GetParam().kept.size());
}

// Duplicates share the item, the direction and a hash or email; the contact id alone is no
// identity, so two rows for recipient "b" without either both stay. In the first case b wins
// because its sharedAt of 70 is above both times of a, 50 and 60. In the last, a and b have
// different owner contacts but one email and the same setupAt of 9, so sharedAt 2 beats 1, while c
// survives because it is for item i2.
INSTANTIATE_TEST_SUITE_P(
    Table, CollapseDuplicates,
    ::testing::Values(
        CollapseCase{"LaterSharedAtBeatsOlderSetupTime",
                     {{.shareId = "a", .recipient = "b", .sharedAt = 50, .recipientHash = "h", .setupAt = 60},
                      {.shareId = "b", .recipient = "b", .sharedAt = 70, .recipientHash = "h"}},
                     {"b"}},
        CollapseCase{"OwnAndReceivedOfSameHashBothStay",
                     {{.shareId = "a", .recipient = "b", .recipientHash = "h"},
                      {.shareId = "b", .owner = "b", .ownerHash = "h"}},
                     {"a", "b"}},
        CollapseCase{"HashAndEmailAreDifferentIdentities",
                     {{.shareId = "a", .recipient = "b", .recipientHash = "h"},
                      {.shareId = "b", .recipient = "b", .recipientEmail = "h"}},
                     {"a", "b"}},
        CollapseCase{"RowsWithoutIdentityAreNeverCollapsed",
                     {{.shareId = "a", .recipient = "b"},
                      {.shareId = "b", .recipient = "b"},
                      {.shareId = "c", .owner = "x"}},
                     {"a", "b", "c"}},
        CollapseCase{"SameSetupTimeNewestSharedAtStays",
                     {{.shareId = "a", .owner = "x", .sharedAt = 1, .ownerEmail = "e", .setupAt = 9},
                      {.shareId = "b", .owner = "y", .sharedAt = 2, .ownerEmail = "e", .setupAt = 9},
                      {.shareId = "c", .itemId = "i2", .owner = "y", .sharedAt = 2, .ownerEmail = "e"}},
                     {"b", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

class ShareIdentityRepairTest : public SharingDbTest {};

TEST_F(ShareIdentityRepairTest, MigrateDropsOlderCollisionAndMovesTheRest)
{
    // Both contacts hold a share of i1 with the same sharedAt, so this pair fixes the tie: the row
    // being moved stays and the one already under "new" goes. For i3 the times decide, 9 against
    // 3.
    addShare({.shareId = "old-i1", .itemId = "i1", .recipient = "old", .sharedAt = 5});
    addShare({.shareId = "new-i1", .itemId = "i1", .recipient = "new", .sharedAt = 5});
    addShare({.shareId = "old-i2", .itemId = "i2", .recipient = "old", .sharedAt = 5});
    addShare({.shareId = "recv-old", .itemId = "i3", .owner = "old", .sharedAt = 9});
    addShare({.shareId = "recv-new", .itemId = "i3", .owner = "new", .sharedAt = 3});
    run(shares->migrateContactShares("old", "new"));
    EXPECT_EQ(shareIds(), (QStringList{"old-i1", "old-i2", "recv-old"}));
    // The survivors must also have changed contact: old-i1 and old-i2 on the recipient side,
    // recv-old on the owner side.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM shared_items WHERE recipient_contact_id = 'new'"), 2);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM shared_items WHERE owner_contact_id = 'new'"), 1);
    // A source contact without shares must leave the rows of the target alone.
    run(shares->migrateContactShares("nobody", "new"));
    EXPECT_EQ(shareIds().size(), 3);
}

TEST_F(ShareIdentityRepairTest, HealMatchesContactOrExactEmailAndNeverOverwrites)
{
    addShare({.shareId = "byContact", .owner = "c1"});
    addShare({.shareId = "byEmail", .itemId = "i2", .owner = "c9", .ownerEmail = "Al@x.org"});
    addShare({.shareId = "caseDiffers", .itemId = "i3", .owner = "c9", .ownerEmail = "al@x.org"});
    addShare({.shareId = "hasHash", .itemId = "i4", .owner = "c1", .ownerHash = "keep"});
    // The blank email must match nothing, so only byContact is filled; hasHash has the same
    // contact but already carries a hash.
    EXPECT_EQ(run(shares->healNullOwnerUserIdHash("c1", QStringLiteral("   "), "h")), 1);
    // Again 1, since byContact now has its hash and is not counted twice. The email comparison is
    // case-sensitive, which leaves caseDiffers as the one row still missing an owner identity
    // below.
    EXPECT_EQ(run(shares->healNullOwnerUserIdHash("c1", QStringLiteral("Al@x.org"), "h")), 1);
    EXPECT_EQ(run(shares->getShare("caseDiffers"))->ownerUserIdHash, std::nullopt);
    EXPECT_EQ(run(shares->getShare("hasHash"))->ownerUserIdHash, QStringLiteral("keep"));
    EXPECT_EQ(run(shares->getReceivedSharesMissingOwnerIdentity()).size(), 1);
}

TEST_F(ShareIdentityRepairTest, DropSharesWithPeopleReturnsReceivedItemsOnly)
{
    addShare({.shareId = "own", .itemId = "mine", .recipient = "c1"});
    addShare({.shareId = "recv", .itemId = "theirs", .owner = "c1"});
    addShare({.shareId = "byHash", .itemId = "h-item", .recipient = "zz", .recipientHash = "h2"});
    addShare({.shareId = "other", .itemId = "x", .owner = "c7"});
    // Empty sets select nobody; all four rows must still be there for the next call.
    EXPECT_TRUE(run(shares->dropSharesWithPeopleLocally({}, {})).isEmpty());
    // Three rows go, two through contact c1 and one through hash h2 although its contact zz is not
    // listed. Only "theirs" is returned, because "mine" and "h-item" are items this user shared
    // out.
    EXPECT_EQ(run(shares->dropSharesWithPeopleLocally({"c1"}, {"h2"})), QSet<QString>{"theirs"});
    EXPECT_EQ(shareIds(), QStringList{"other"});
}

TEST_F(ShareIdentityRepairTest, DeleteReceivedOwnedByLeavesOwnShares)
{
    // Carries the same hash as the row below, but on the recipient side, so a delete that ignored
    // direction would remove both.
    addShare({.shareId = "own", .recipient = "c1", .recipientHash = "me"});
    addShare({.shareId = "recv", .itemId = "i2", .owner = "c1", .ownerHash = "me"});
    EXPECT_EQ(run(shares->deleteReceivedSharesOwnedBy("me")), 1);
    EXPECT_EQ(shareIds(), QStringList{"own"});
}

TEST_F(ShareIdentityRepairTest, RepointAndStampSingleShares)
{
    addShare({.shareId = "own", .recipient = "c1"});
    addShare({.shareId = "recv", .itemId = "i2", .owner = "c1"});
    // The two reassign calls take the new contact first and the share id second, the reverse of
    // the two update calls after them.
    run(shares->reassignOwnerShareRecipient("c2", "own"));
    run(shares->reassignReceivedShareOwner("c3", "recv"));
    run(shares->updateGatewayOwnDeviceId("own", QStringLiteral("device-a")));
    run(shares->updateOwnerUserIdHash("recv", QStringLiteral("h")));
    EXPECT_EQ(run(shares->getShare("own"))->recipientContactId, QStringLiteral("c2"));
    EXPECT_EQ(run(shares->getShare("own"))->gatewayOwnDeviceId, QStringLiteral("device-a"));
    EXPECT_EQ(run(shares->getShare("recv"))->ownerContactId, QStringLiteral("c3"));
    // Unlike healNullOwnerUserIdHash, this setter replaces an existing hash, and nullopt clears
    // it.
    run(shares->updateOwnerUserIdHash("recv", std::nullopt));
    EXPECT_FALSE(run(shares->getShare("recv"))->ownerUserIdHash);
}

} // namespace
