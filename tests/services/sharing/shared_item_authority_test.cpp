/*
 * Checks two decisions about a shared item: whether an incoming change from a contact is accepted,
 * and whether a contact may exchange the item's files. A table drives classifyIncomingSharedItem
 * with in-memory contacts and shares built by sender, own and received, with no database involved.
 * The file rules of SharedFileAccess are tested first on such records at the fixed time kNow, then
 * through mayServe, which looks up shares and files in the test database.
 */
#include "services/sharing/shared_item_authority.h"
#include "services/sharing/sharing_fixture.h"

#include <QDateTime>

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

// The hashes are opaque strings compared for equality; kMe is handed to the classifier as this
// user's own identity. The contacts further down are built from these constants, so keep them
// above.
const QString kMe = QStringLiteral("hash-me");
const QString kAlice = QStringLiteral("hash-alice");
const QString kMallory = QStringLiteral("hash-mallory");

// The id doubles as the contact name. The hash is assigned as given, without the change from empty
// to nullopt that own and received make for their rows.
SharingContact sender(const QString& id, const QString& hash)
{
    SharingContact c;
    c.contactId = id;
    c.contactName = id;
    c.publicKey = QStringLiteral("pk");
    c.userIdHash = hash;
    return c;
}

// A share this user gave out: only the recipient side is filled, which is what marks its
// direction. Without an expiry the grant does not run out.
SharedItem own(const QString& recipient, const QString& hash, const QString& access, bool revoked = false,
               std::optional<qint64> expiry = std::nullopt)
{
    SharedItem s;
    s.shareId = QStringLiteral("own-") + recipient;
    s.itemId = QStringLiteral("i1");
    s.recipientContactId = recipient;
    // An empty hash becomes nullopt, leaving the contact id as the only way to match the row to a
    // person.
    s.recipientUserIdHash = hash.isEmpty() ? std::nullopt : std::optional<QString>(hash);
    s.accessLevel = access;
    s.isRevoked = revoked;
    s.expiresAt = expiry;
    return s;
}

// The opposite direction, with only the owner side filled. Access is always "edit" here, so
// refusals in cases using this row come from identity or revocation, not from the access level.
SharedItem received(const QString& owner, const QString& hash, bool revoked = false)
{
    SharedItem s;
    s.shareId = QStringLiteral("recv-") + owner;
    s.itemId = QStringLiteral("i1");
    s.ownerContactId = owner;
    s.ownerUserIdHash = hash.isEmpty() ? std::nullopt : std::optional<QString>(hash);
    s.accessLevel = QStringLiteral("edit");
    s.isRevoked = revoked;
    return s;
}

// Inputs of one decision: claimedOwner is the owner hash that comes with the change, nullopt if
// there is none, and itemLive says whether this device currently holds the item. The shares are
// the rows known for that item, in either direction.
struct AuthorityCase {
    const char* name;
    std::optional<QString> claimedOwner;
    bool itemLive;
    SharingContact from;
    QList<SharedItem> shares;
    SharedItemAuthority expected;
};

class SenderAuthority : public ::testing::TestWithParam<AuthorityCase> {};

TEST_P(SenderAuthority, DecidesWhoMayChangeTheItem)
{
    const auto& p = GetParam();
    // The current time is passed in, which lets the table test an expiry at exactly kNow.
    EXPECT_EQ(classifyIncomingSharedItem(p.claimedOwner, p.itemLive, kMe, p.from, p.shares, kNow),
              p.expected);
}

// Contacts stand for devices and hashes for people: alicePhone and aliceTablet differ in contact
// id but are one person. The contact named hashless can be matched by contact id only.
const auto bobPhone = sender("bob-phone", "hash-bob");
const auto alicePhone = sender("alice-phone", kAlice);
const auto aliceTablet = sender("alice-tablet", kAlice);
const auto mallory = sender("mallory", kMallory);
const auto hashless = sender("old-device", QString());

// An own share with live "edit" access gives recipientEdit, also from another device with the same
// hash; an expiry equal to kNow already counts as expired. For a held item the sender must match
// the owner of an unrevoked received share, by hash or, when neither has one, by contact id. An
// item not held and without shares is accepted unless the claimed hash is kMe or contradicts the
// sender's hash. Revoked rows still matter there: mallory claiming its own hash is refused because
// an own share shows the item is this user's.
INSTANTIATE_TEST_SUITE_P(
    Table, SenderAuthority,
    ::testing::Values(
        // Edits of this user's own items.
        AuthorityCase{"OwnItemReadOnlyRecipientRefused",
                      kMe,
                      true,
                      bobPhone,
                      {own("bob-phone", "hash-bob", "read")},
                      SharedItemAuthority::reject},
        AuthorityCase{"OwnItemEditableRecipientEdits",
                      kMe,
                      true,
                      bobPhone,
                      {own("bob-phone", "hash-bob", "edit")},
                      SharedItemAuthority::recipientEdit},
        AuthorityCase{"OwnItemOtherDeviceOfRecipientEdits",
                      kMe,
                      true,
                      sender("bob-laptop", "hash-bob"),
                      {own("bob-phone", "hash-bob", "edit")},
                      SharedItemAuthority::recipientEdit},
        AuthorityCase{"OwnItemRevokedGrantRefused",
                      kMe,
                      true,
                      bobPhone,
                      {own("bob-phone", "hash-bob", "edit", true)},
                      SharedItemAuthority::reject},
        AuthorityCase{"OwnItemExpiredGrantRefused",
                      kMe,
                      true,
                      bobPhone,
                      {own("bob-phone", "hash-bob", "edit", false, kNow)},
                      SharedItemAuthority::reject},
        // Forged senders.
        AuthorityCase{"ForgedOwnerClaimOnOwnItem",
                      std::nullopt,
                      true,
                      mallory,
                      {own("bob-phone", "hash-bob", "edit")},
                      SharedItemAuthority::reject},
        AuthorityCase{"ForgedOwnerOfRevokedOwnShare",
                      kMallory,
                      false,
                      mallory,
                      {own("bob-phone", "hash-bob", "edit", true)},
                      SharedItemAuthority::reject},
        AuthorityCase{"OwnerHashNotTheSender",
                      kAlice,
                      true,
                      mallory,
                      {received("alice-phone", kAlice)},
                      SharedItemAuthority::reject},
        AuthorityCase{
            "OwnerHashNotTheSenderNewItem", kAlice, false, mallory, {}, SharedItemAuthority::reject},
        AuthorityCase{"NoOwnerHashForeignSenderOnHeldItem",
                      std::nullopt,
                      true,
                      mallory,
                      {received("alice-phone", kAlice)},
                      SharedItemAuthority::reject},
        AuthorityCase{"SenderOwnHashOnItemReceivedFromOther",
                      kMallory,
                      true,
                      mallory,
                      {received("alice-phone", kAlice)},
                      SharedItemAuthority::reject},
        AuthorityCase{"HashlessSenderClaimsHeldItem",
                      kAlice,
                      true,
                      hashless,
                      {received("alice-phone", kAlice)},
                      SharedItemAuthority::reject},
        AuthorityCase{"HeldItemWithoutAnyShareRefused",
                      std::nullopt,
                      true,
                      alicePhone,
                      {},
                      SharedItemAuthority::reject},
        AuthorityCase{"HeldItemOnlyRevokedShareFromSender",
                      kAlice,
                      true,
                      alicePhone,
                      {received("alice-phone", kAlice, true)},
                      SharedItemAuthority::reject},
        AuthorityCase{"ClaimsToBeMe", kMe, false, mallory, {}, SharedItemAuthority::reject},
        // Genuine owners.
        AuthorityCase{"OwnerUpdatesHeldItem",
                      kAlice,
                      true,
                      alicePhone,
                      {received("alice-phone", kAlice)},
                      SharedItemAuthority::ownerUpdate},
        AuthorityCase{"OwnersOtherDeviceUpdatesHeldItem",
                      kAlice,
                      true,
                      aliceTablet,
                      {received("alice-phone", kAlice)},
                      SharedItemAuthority::ownerUpdate},
        AuthorityCase{"OwnerWithoutHashByContactId",
                      std::nullopt,
                      true,
                      hashless,
                      {received("old-device", "")},
                      SharedItemAuthority::ownerUpdate},
        AuthorityCase{"NewItemFromOwner", kAlice, false, alicePhone, {}, SharedItemAuthority::ownerUpdate},
        AuthorityCase{
            "NewItemWithoutOwnerHash", std::nullopt, false, alicePhone, {}, SharedItemAuthority::ownerUpdate},
        AuthorityCase{
            "NewItemFromHashlessSender", kAlice, false, hashless, {}, SharedItemAuthority::ownerUpdate}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SharedFileAccessRules, PersonMatchAndGrants)
{
    const SharingContact bob = sender("bob-phone", "hash-bob");
    // Equal hashes are enough although the contact ids differ.
    EXPECT_TRUE(SharedFileAccess::isPerson(QStringLiteral("hash-bob"), QStringLiteral("other"), bob));
    EXPECT_FALSE(SharedFileAccess::isPerson(QStringLiteral("hash-bob"), QStringLiteral("x"), hashless));
    // An empty hash on the row counts as no hash, so the contact id decides. With neither value
    // present, as in the next check, nobody matches.
    EXPECT_TRUE(SharedFileAccess::isPerson(QString(), QStringLiteral("bob-phone"), bob));
    EXPECT_FALSE(SharedFileAccess::isPerson(std::nullopt, std::nullopt, bob));

    // Read access lets bob receive files but not send changes to them back.
    EXPECT_FALSE(SharedFileAccess::mayApplyFilesFrom({own("bob-phone", "hash-bob", "read")}, bob, kNow));
    // The first Grant field is the sharedAt of the share, here the default 0; the second is false
    // for a share given out and true for a received one.
    EXPECT_EQ(SharedFileAccess::liveGrantFrom({own("bob-phone", "hash-bob", "edit")}, bob, kNow),
              (SharedFileAccess::Grant{0, false}));
    SharedItem newer = received("bob-phone", "hash-bob");
    newer.sharedAt = 9;
    // With live shares in both directions the later one supplies the grant: sharedAt 9 beats 0, so
    // the result is the received share.
    EXPECT_EQ(SharedFileAccess::liveGrantFrom({own("bob-phone", "hash-bob", "edit"), newer}, bob, kNow),
              (SharedFileAccess::Grant{9, true}));
}

class MayServeTest : public SharingDbTest {};

TEST_F(MayServeTest, OnlyLiveSharesWithThePersonServeAPresentFile)
{
    addItem("i1", 1000);
    // The row is written directly in SQL, with single zero bytes in the encrypted columns. What
    // matters here is item_id 'i1', blob_available 1 and tombstone 0, which make it a present file
    // of the shared item.
    exec(
        "INSERT INTO vault_files (id, item_id, encrypted_name, encrypted_mime_type, size_bytes, cipher_size, "
        "checksum, dek_wrapped, blob_format, has_thumbnail, blob_available, sort_order, created_at, "
        "last_modified, "
        "tombstone) VALUES ('f1', 'i1', x'00', x'00', 1, 1, 'c', x'00', 1, 0, 1, 0, 1, 1, 0)");
    // Unlike the rules above, mayServe takes no time argument, so the test works from the real
    // clock. The 60'000 ms margin keeps the share live while the first checks run.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    addShare({.shareId = "s",
              .recipient = "bob-phone",
              .access = "read",
              .expiresAt = now + 60'000,
              .recipientHash = "hash-bob"});
    // Asks from bob-laptop while the share names bob-phone, so access has to come from the shared
    // hash.
    const SharingContact bob = sender("bob-laptop", "hash-bob");
    EXPECT_TRUE(run(SharedFileAccess::mayServe(*database, bob, "f1")));
    EXPECT_FALSE(run(SharedFileAccess::mayServe(*database, mallory, "f1")));
    EXPECT_FALSE(run(SharedFileAccess::mayServe(*database, bob, "missing")));
    // One millisecond before the captured time is in the past whenever the check runs.
    exec("UPDATE shared_items SET expires_at = ?", {now - 1});
    EXPECT_FALSE(run(SharedFileAccess::mayServe(*database, bob, "f1")));
    // Removing the expiry makes the share live again, so the last refusal can only come from the
    // missing blob. Without this step it would pass for the wrong reason.
    exec("UPDATE shared_items SET expires_at = NULL");
    exec("UPDATE vault_files SET blob_available = 0");
    EXPECT_FALSE(run(SharedFileAccess::mayServe(*database, bob, "f1")));
}

} // namespace
