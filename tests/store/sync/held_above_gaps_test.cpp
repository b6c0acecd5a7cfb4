#include "store/sync/held_above_gaps.h"

#include "store/sync/sync_db_fixture.h"

#include <functional>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

// One database plays both sides: it describes what it holds as the puller, is changed into the
// peer, and answers as the peer.
class HeldAboveGapsTest : public SyncDbTest {
  public:
    std::optional<Json> describe(const VersionVector& after)
    {
        return awaitFuture(
            database->run([after](db::Connection& c) { return HeldAboveGaps::describe(c, after); }));
    }
    VersionVector startAfter(const VersionVector& after, const Json& described)
    {
        return awaitFuture(database->run([after, described](db::Connection& c) {
            return HeldAboveGaps::startAfter(c, after, described);
        }));
    }
    static VersionVector entry(qint64 o, qint64 q = 0)
    {
        VersionVector v({{QStringLiteral("o"), o}});
        if (q > 0) {
            v.set(QStringLiteral("q"), q);
        }
        return v;
    }
    void SetUp() override
    {
        SyncDbTest::SetUp();
        // The run of o breaks at 3; q is unbroken.
        for (const qint64 sequence : {1, 2, 4, 5}) {
            addLog(QStringLiteral("o-%1").arg(sequence), QStringLiteral("o"), sequence);
        }
        addLog(QStringLiteral("q-1"), QStringLiteral("q"), 1);
    }
};

} // namespace

// Only an origin held beyond its entry is described, up to its highest number; a device whose
// runs are unbroken says nothing, and its pull reads as before.
TEST_F(HeldAboveGapsTest, DescribesOnlyWhatIsHeldBeyondAnEntry)
{
    const std::optional<Json> held = describe(entry(2, 1));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->size(), 1U);
    EXPECT_EQ(held->at("o").at("upTo").get<qint64>(), 5);
    EXPECT_EQ(held->at("o").at("digest").get<std::string>().size(), 64U);
    EXPECT_FALSE(describe(entry(5, 1)).has_value());
    // Without an entry for q, its one operation counts as held beyond it.
    EXPECT_EQ(describe(entry(5))->at("q").at("upTo").get<qint64>(), 1);
}

// A peer holding exactly what the puller holds above the entry starts after it: the puller's
// operations above the gap are not sent to it again.
TEST_F(HeldAboveGapsTest, APeerHoldingTheSameStartsAfterIt)
{
    const Json held = *describe(entry(2, 1));
    EXPECT_EQ(startAfter(entry(2, 1), held), entry(5, 1));
    // A new operation above is sent as always.
    addLog(QStringLiteral("o-6"), QStringLiteral("o"), 6);
    EXPECT_EQ(startAfter(entry(2, 1), held), entry(5, 1));
}

struct PeerCase {
    const char* name;
    // Turns the puller's operations into the peer's.
    std::function<void(HeldAboveGapsTest&)> peerDiffers;
};

class HeldAboveGapsDiffer : public HeldAboveGapsTest, public ::testing::WithParamInterface<PeerCase> {};

// Whatever the peer holds above the entry that the puller does not hold as it does, the peer
// answers from the entry, so the puller gets all it lacks there.
TEST_P(HeldAboveGapsDiffer, APeerHoldingOtherwiseAnswersFromTheEntry)
{
    const Json held = *describe(entry(2, 1));
    GetParam().peerDiffers(*this);
    EXPECT_EQ(startAfter(entry(2, 1), held), entry(2, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldAboveGapsDiffer,
    ::testing::Values(
        PeerCase{"holds_the_missing_number",
                 [](HeldAboveGapsTest& f) { f.addLog(QStringLiteral("o-3"), QStringLiteral("o"), 3); }},
        PeerCase{"holds_a_number_under_another_id",
                 [](HeldAboveGapsTest& f) {
                     f.exec(QStringLiteral("DELETE FROM change_log WHERE op_id = 'o-4'"));
                     f.addLog(QStringLiteral("other-4"), QStringLiteral("o"), 4);
                 }},
        PeerCase{"holds_a_number_as_another_type",
                 [](HeldAboveGapsTest& f) {
                     f.exec(QStringLiteral("UPDATE change_log SET op_type = 'vacant' WHERE op_id = 'o-5'"));
                 }},
        PeerCase{"holds_less",
                 [](HeldAboveGapsTest& f) {
                     f.exec(QStringLiteral("DELETE FROM change_log WHERE op_id = 'o-5'"));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// What does not read as a description, or describes nothing above the entry, leaves the vector.
TEST_F(HeldAboveGapsTest, AnUnreadableDescriptionLeavesTheVector)
{
    const Json held = *describe(entry(2, 1));
    const std::string digest = held.at("o").at("digest").get<std::string>();
    for (const Json& described :
         {Json(), Json::array(), Json{{"o", "5"}}, Json{{"o", {{"upTo", "5"}, {"digest", digest}}}},
          Json{{"o", {{"upTo", 5}}}}, Json{{"o", {{"upTo", 5.5}, {"digest", digest}}}},
          Json{{"o", {{"upTo", 2}, {"digest", digest}}}}}) {
        EXPECT_EQ(startAfter(entry(2, 1), described), entry(2, 1)) << described.dump();
    }
}
