/*
 * Checks the share and contact records by themselves, with no database or network: how they become
 * JSON, how a contact is read back, and when a share counts as expired, live or equal to another.
 * The share tests vary the one record that ownShare builds. The refusal cases mostly take a valid
 * contact object, spoil one key of it and expect SharingError, so that a failure points at that
 * key.
 */
#include "services/sharing/sharing_records.h"

#include <gtest/gtest.h>

using namespace quorvan::sharing;
using Json = nlohmann::json;

namespace {

SharedItem ownShare()
{
    SharedItem s;
    s.shareId = QStringLiteral("s1");
    s.itemId = QStringLiteral("i1");
    s.recipientContactId = QStringLiteral("bob-phone");
    s.accessLevel = QStringLiteral("edit");
    s.sharedAt = 100;
    s.originDeviceId = QStringLiteral("me");
    return s;
}

// Takes ordered_json because the plain json type sorts its keys, which would hide the order that
// toJson wrote them in.
QStringList keysOf(const nlohmann::ordered_json& object)
{
    QStringList keys;
    for (const auto& [key, value] : object.items()) {
        keys << QString::fromStdString(key);
    }
    return keys;
}

} // namespace

// The keys are compared as one joined string, so a key that is added, dropped, renamed or moved
// fails the test. Optional fields without a value must appear as null instead of being left out.
TEST(SharedItemRecord, JsonHasEveryKeyInOrderWithNulls)
{
    const auto json = ownShare().toJson();
    EXPECT_EQ(keysOf(json).join(','),
              "shareId,itemId,ownerContactId,recipientContactId,accessLevel,expiresAt,sharedAt,lastSyncedAt,"
              "isRevoked,originDeviceId,ownerEmail,recipientEmail,recipientUserIdHash,ownerUserIdHash,"
              "sharingSetupUpdatedAt,lastUpdatedByDeviceId,lastUpdatedAt,gatewayOwnDeviceId");
    for (const char* key : {"ownerContactId", "ownerEmail", "ownerUserIdHash", "lastSyncedAt", "expiresAt"}) {
        EXPECT_TRUE(json.at(key).is_null()) << key;
    }
    EXPECT_EQ(json.at("isRevoked"), false);
    EXPECT_EQ(json.at("sharedAt"), 100);
}

TEST(SharedItemRecord, ExpiresAtItsExpiry)
{
    SharedItem s = ownShare();
    s.expiresAt = 5000;
    EXPECT_FALSE(s.isExpiredAt(4999));
    EXPECT_TRUE(s.isExpiredAt(5000));
    EXPECT_TRUE(s.isExpiredAt(5001));
    // Live ends at the expiry itself: a share expiring now is over.
    EXPECT_FALSE(s.isLiveAt(5000));
    EXPECT_TRUE(s.isLiveAt(4999));
    // With no expiry even the largest timestamp does not expire the share, so the revocation alone
    // is what makes isLiveAt(0) false.
    s.expiresAt.reset();
    s.isRevoked = true;
    EXPECT_FALSE(s.isExpiredAt(std::numeric_limits<qint64>::max()));
    EXPECT_FALSE(s.isLiveAt(0));
}

TEST(SharedItemRecord, EqualByShareIdOnly)
{
    SharedItem a = ownShare();
    SharedItem b = ownShare();
    b.accessLevel = QStringLiteral("read");
    // Equality looks at the id only, so comparing two whole records says nothing about their other
    // fields. A test that cares about those has to compare them one by one.
    EXPECT_EQ(a, b);
    b.shareId = QStringLiteral("s2");
    EXPECT_NE(a, b);
}

TEST(SharingContactRecord, JsonAndSiblingForms)
{
    SharingContact c;
    c.contactId = QStringLiteral("c1");
    c.contactName = QStringLiteral("Phone");
    c.publicKey = QStringLiteral("key");
    c.userIdHash = QStringLiteral("h");
    c.pairedAt = 7;
    EXPECT_EQ(keysOf(c.toJson()).size(), 11);
    EXPECT_EQ(c.toJsonForSiblings(QStringLiteral("me")).at("heldByDeviceId"), "me");

    // A contact without a public key is not held by this device, so the sibling form must not name
    // "me" as its holder, as it does for the keyed contact above.
    SharingContact shadow = c;
    shadow.publicKey.clear();
    EXPECT_FALSE(shadow.toJsonForSiblings(QStringLiteral("me")).contains("heldByDeviceId"));
    // A holder that is already recorded is passed on unchanged; the device id given as argument
    // does not replace it.
    shadow.heldByDeviceId = QStringLiteral("sibling");
    EXPECT_EQ(shadow.toJsonForSiblings(QStringLiteral("me")).at("heldByDeviceId"), "sibling");
    EXPECT_EQ(c.copyWith(QStringLiteral("c1")).gatewayDeviceId, QStringLiteral("c1"));
}

// Missing isActive and isGateway read as true. An autoSync of false in the input is not taken
// over: the record still reads true.
TEST(SharingContactRecord, FromJsonDefaultsFlagsAndAlwaysSyncs)
{
    const auto c = SharingContact::fromJson(Json{{"contactId", "c1"},
                                                 {"contactName", "Phone"},
                                                 {"publicKey", ""},
                                                 {"userIdHash", ""},
                                                 {"pairedAt", 3},
                                                 {"autoSync", false},
                                                 {"removedAt", 9}});
    EXPECT_TRUE(c.isActive);
    EXPECT_TRUE(c.isGateway);
    EXPECT_TRUE(c.autoSync);
    EXPECT_EQ(c.pairedAt, 3);
}

struct BadContactCase {
    const char* name;
    Json json;
};

class SharingContactFromJsonRefuses : public ::testing::TestWithParam<BadContactCase> {};

TEST_P(SharingContactFromJsonRefuses, WithATypeError)
{
    EXPECT_THROW(SharingContact::fromJson(GetParam().json), SharingError);
}

namespace {
Json base()
{
    return Json{
        {"contactId", "c1"}, {"contactName", "n"}, {"publicKey", ""}, {"userIdHash", ""}, {"pairedAt", 1}};
}
// Replaces a key that base() has, such as contactName, or adds one that it lacks, such as
// isActive.
Json with(const char* key, Json value)
{
    Json j = base();
    j[key] = std::move(value);
    return j;
}
Json without(const char* key)
{
    Json j = base();
    j.erase(key);
    return j;
}
} // namespace

// Covers required keys that are missing or null, and optional ones of the wrong type: isActive may
// be absent, but the text "yes" is refused. The lambda turns each case name into the test name, so
// names must be unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SharingContactFromJsonRefuses,
                         ::testing::Values(BadContactCase{"MissingId", without("contactId")},
                                           BadContactCase{"NullName", with("contactName", nullptr)},
                                           BadContactCase{"MissingPairedAt", without("pairedAt")},
                                           BadContactCase{"PairedAtText", with("pairedAt", "1")},
                                           BadContactCase{"ActiveText", with("isActive", "yes")},
                                           BadContactCase{"EmailNumber", with("contactEmail", 5)},
                                           BadContactCase{"LastSeenText", with("lastSeenAt", "x")},
                                           BadContactCase{"NotObject", Json(3)}),
                         [](const auto& info) { return std::string(info.param.name); });
