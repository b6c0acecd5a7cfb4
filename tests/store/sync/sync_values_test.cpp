/*
 * Checks the parts of sync that work on plain values and need no database: version vectors,
 * reading a change from JSON, the conflict rule, and the hashing and titles of a vault's identity.
 * Most tests call the function under test directly and compare its result with a literal. The
 * conflict rule is driven by a table instead: each row holds both sides of a conflict and the
 * expected verdict, and one parameterised test passes it to the resolver.
 */
#include "store/sync/sync_change.h"
#include "store/sync/sync_conflict_resolver.h"
#include "store/sync/sync_data_error.h"
#include "store/sync/vault_identity.h"
#include "store/sync/version_vector.h"

#include "support/case_name.h"

#include <gtest/gtest.h>

using namespace quorvan::sync;

// A run held only above a gap leaves the end below the gap: the numbers under it are still owed.
TEST(VersionVectorValue, ContiguousEndRunsFromTheFirstNumber)
{
    EXPECT_EQ(VersionVector::contiguousEnd({}), 0);
    // The repeated 2 neither breaks the run nor counts twice. The missing 4 ends it at 3, although
    // 5 is held.
    EXPECT_EQ(VersionVector::contiguousEnd({1, 2, 2, 3, 5}), 3);
    EXPECT_EQ(VersionVector::contiguousEnd({1}), 1);
    EXPECT_EQ(VersionVector::contiguousEnd({4, 5, 6}), 0);
    EXPECT_EQ(VersionVector::contiguousEnd({8}), 0);
    EXPECT_EQ(VersionVector::contiguousEnd({5, 6, 7, 9}), 0);
}

// A vector is before another when no device is ahead in it and at least one is behind: a and b
// agree on x, and y is 1 against 2. Between b and c each side leads once, c with x at 4 over 3 and
// b with y at 2 over nothing, so neither contains the other.
TEST(VersionVectorValue, CompareAndMerge)
{
    const VersionVector a({{"x", 3}, {"y", 1}});
    const VersionVector b({{"x", 3}, {"y", 2}});
    const VersionVector c({{"x", 4}});
    EXPECT_EQ(a.compare(a), VersionVector::Order::equal);
    EXPECT_EQ(a.compare(b), VersionVector::Order::before);
    EXPECT_EQ(b.compare(a), VersionVector::Order::after);
    EXPECT_EQ(b.compare(c), VersionVector::Order::concurrent);
    // A device listed with 0 counts the same as a device not listed.
    EXPECT_EQ(VersionVector().compare(VersionVector({{"x", 0}})), VersionVector::Order::equal);
    // Merging takes the greater number per device: x is 4 from c, and y stays 2 because c has
    // none.
    EXPECT_EQ(b.merged(c), VersionVector({{"x", 4}, {"y", 2}}));
}

TEST(VersionVectorValue, TextForm)
{
    EXPECT_EQ(VersionVector().toText(), "{}");
    // Keys are written in sorted order, so the order of insertion does not show in the text.
    EXPECT_EQ(VersionVector({{"b", 2}, {"a", 1}}).toText(), R"({"a":1,"b":2})");
    // Empty text and well-formed JSON that is not an object read as an empty vector. Text that
    // does not parse throws, as the lone brace below does.
    EXPECT_TRUE(VersionVector::fromText(QString()).isEmpty());
    EXPECT_TRUE(VersionVector::fromText("[]").isEmpty());
    EXPECT_TRUE(VersionVector::fromText(R"("a")").isEmpty());
    // Entries are judged one by one: 3.9 is cut to 3, the string is dropped, and 7 is kept.
    EXPECT_EQ(VersionVector::fromText(R"({"a":3.9,"b":"x","c":7})"), VersionVector({{"a", 3}, {"c", 7}}));
    // 1e300 does not fit a 64-bit integer, and converting it would be undefined, so the entry is
    // dropped.
    EXPECT_TRUE(VersionVector::fromText(R"({"a":1e300})").isEmpty());
    EXPECT_THROW(VersionVector::fromText("{"), SyncDataError);
}

TEST(SyncChangeJson, ReadsDefaultsAndRefusesTypes)
{
    const Json base =
        Json::parse(R"({"opId":"o","itemId":"i","opType":"update","timestamp":5,"sourceDeviceId":"d"})");
    const SyncChange c = SyncChange::fromJson(base);
    EXPECT_EQ(c.sequence, 0);
    EXPECT_FALSE(c.item);
    // Each pair puts one value of a wrong type on an otherwise good change. The string "5" for the
    // timestamp shows that numbers in text are not converted, and the array holding 1 that the
    // elements of links are checked too.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{{"timestamp", "5"},
                                                                              {"opId", 1},
                                                                              {"item", Json::array()},
                                                                              {"links", Json::array({1})},
                                                                              {"sequence", "x"},
                                                                              {"file", "f"}}) {
        // A fresh copy each round keeps it to one fault, so the key printed on failure is the one
        // that was let through.
        Json bad = base;
        bad[key] = value;
        EXPECT_THROW(SyncChange::fromJson(bad), SyncDataError) << key;
    }
    Json withLinks = base;
    withLinks["links"] = Json::array();
    withLinks["item"] = Json::object();
    // An empty item and an empty links array are still written out, and the sequence missing from
    // the input appears as its default 0. Comparing the whole text also fixes the order of the
    // keys.
    EXPECT_EQ(SyncChange::fromJson(withLinks).toJson().dump(),
              R"({"opId":"o","itemId":"i","opType":"update","timestamp":5,"sourceDeviceId":"d","sequence":0,)"
              R"("item":{},"links":[]})");
    EXPECT_TRUE(SyncChange::fromJson(base).isItemOp());
    Json file = base;
    file["opType"] = "file_delete";
    EXPECT_TRUE(SyncChange::fromJson(file).isFileOp());
}

struct RuleCase {
    const char* name;
    QString localId;
    qint64 localTime;
    bool localDeleted;
    QString remoteId;
    qint64 remoteTime;
    bool remoteDeleted;
    // With no stamp on either side the rule goes on to the times and ids.
    std::optional<qint64> localStamp, remoteStamp;
    SyncResolution expected;
    // When true, a deletion by the row's last editor wins even with the older time, 5 against 10.
    // Two rows of the table set it to false.
    bool remoteFollowsLocal = true;
};

class ConflictRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ConflictRule, Decides)
{
    const RuleCase& c = GetParam();
    EXPECT_EQ(SyncConflictResolver::resolve(c.localId, c.localTime, c.localDeleted, c.remoteId, c.remoteTime,
                                            c.remoteDeleted, c.localStamp, c.remoteStamp,
                                            c.remoteFollowsLocal),
              c.expected);
}

constexpr auto keep = SyncResolution::keepLocal;
constexpr auto take = SyncResolution::acceptRemote;
// The number in a name is the step that decides. Both deleted (1): the later time wins, 9 over 1,
// even where the stamps point the other way; then the greater stamp, then the greater id. Both
// live (2): the greater stamp wins over the time, so 200 beats 100 although the local time is 10
// against 5. After that come the last editor's own deletion (3), the later time (4), a deletion
// over an edit at the same time (5), and the greater id (6), where equal ids take the remote side.
INSTANTIATE_TEST_SUITE_P(
    Table, ConflictRule,
    ::testing::Values(
        RuleCase{"1_later_remote_deletion_taken", "a", 1, true, "b", 9, true, 9, 1, take},
        RuleCase{"1_earlier_remote_deletion_kept", "b", 9, true, "a", 1, true, 1, 9, keep},
        RuleCase{"1_same_time_greater_remote_stamp", "a", 5, true, "b", 5, true, 1, 2, take},
        RuleCase{"1_same_time_smaller_remote_stamp", "b", 5, true, "a", 5, true, 2, 1, keep},
        RuleCase{"1_same_time_no_stamps_local_id_greater", "b", 5, true, "a", 5, true, {}, {}, keep},
        RuleCase{"1_same_time_no_stamps_local_id_smaller", "a", 5, true, "b", 5, true, {}, {}, take},
        RuleCase{"1_same_time_same_stamp_local_id_greater", "b", 5, true, "a", 5, true, 3, 3, keep},
        RuleCase{"1_same_time_same_stamp_local_id_smaller", "a", 5, true, "b", 5, true, 3, 3, take},
        RuleCase{"2_remote_stamp_greater", "a", 10, false, "b", 5, false, 100, 200, take},
        RuleCase{"2_local_stamp_greater", "a", 5, false, "b", 10, false, 300, 200, keep},
        RuleCase{"2_equal_stamps_fall_through", "a", 5, false, "b", 10, false, 200, 200, take},
        RuleCase{"3_delete_by_last_editor", "a", 10, false, "a", 5, true, {}, {}, take},
        // The editor made the deletion before the state here: the times decide.
        RuleCase{"3_earlier_delete_by_last_editor_older", "a", 10, false, "a", 5, true, 10, {}, keep, false},
        RuleCase{"3_earlier_delete_by_last_editor_newer", "a", 5, false, "a", 10, true, 5, {}, take, false},
        RuleCase{"4_remote_older", "a", 10, false, "b", 5, false, {}, {}, keep},
        RuleCase{"4_remote_newer", "a", 5, false, "b", 10, false, {}, {}, take},
        RuleCase{"5_remote_delete_same_time", "b", 5, false, "a", 5, true, {}, {}, take},
        RuleCase{"5_local_delete_same_time", "a", 5, true, "b", 5, false, {}, {}, keep},
        RuleCase{"6_local_id_greater", "b", 5, false, "a", 5, false, {}, {}, keep},
        RuleCase{"6_local_id_smaller", "a", 5, false, "b", 5, false, {}, {}, take},
        RuleCase{"6_equal_ids", "a", 5, false, "a", 5, false, {}, {}, take}),
    [](const auto& info) { return quorvan::test::caseName(info.param.name); });

// Three devices holding the same row (last edited by "c") judge a tied change from "a" alike,
// because the rule compares the origin with the row's last editor, not with each device's own id.
TEST(ConflictRuleMended, ThreeDevicesResolveATieAlike)
{
    for (const QString& self : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("z")}) {
        Q_UNUSED(self);
        // Both times are 5 and neither side is deleted, so the ids decide: "c" is greater than "a"
        // and the local row stays.
        EXPECT_EQ(SyncConflictResolver::resolve("c", 5, false, "a", 5, false), keep);
    }
}

// A change without an item and an item whose stamp is null both give no stamp, not 0, which would
// take part in the comparison as a real value. A fraction is cut, 12.9 to 12.
TEST(ConflictRuleStamp, ContentStampOfAChange)
{
    SyncChange c;
    EXPECT_FALSE(SyncConflictResolver::contentStampOf(c));
    c.item = Json::parse(R"({"contentModifiedAt":null})");
    EXPECT_FALSE(SyncConflictResolver::contentStampOf(c));
    c.item = Json::parse(R"({"contentModifiedAt":12.9})");
    EXPECT_EQ(SyncConflictResolver::contentStampOf(c), 12);
}

TEST(VaultIdentity, HashAndTitleBounds)
{
    // Outer spaces and letter case are removed before hashing, so both spellings name the same
    // user.
    EXPECT_EQ(hashUserId("  Alice@Example.COM "), hashUserId("alice@example.com"));
    // The literal pins the hash itself. Comparing two calls of the same function would not notice
    // a change that affects both.
    EXPECT_EQ(hashUserId("alice@example.com"),
              "ff8d9819fc0e12bf0d24892e45987e249a28dce836a85cad60e28eaaa8c6d976");
    EXPECT_EQ(boundedVaultTitle(Json("  Home  ")), "Home");
    // The limit is 50 characters: of 51 the last is cut.
    EXPECT_EQ(boundedVaultTitle(Json(QString(51, 'x').toStdString())), QString(50, 'x'));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // Each emoji takes two QString units, so 60 of them are 120 units. The result keeps 50 emoji,
    // or 100 units: the limit counts whole characters and cannot split a pair.
    EXPECT_EQ(boundedVaultTitle(Json(emoji.repeated(60).toStdString())), emoji.repeated(50));
    EXPECT_FALSE(boundedVaultTitle(Json(5)));
    EXPECT_FALSE(boundedVaultTitle(Json("   ")));
    // "My Vault" counts as no title of the user's own, just like a blank one.
    EXPECT_FALSE(customVaultTitle(QStringLiteral("My Vault")));
    EXPECT_FALSE(customVaultTitle(QStringLiteral("   ")));
    EXPECT_EQ(customVaultTitle(QStringLiteral(" Work ")), "Work");
}
