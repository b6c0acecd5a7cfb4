#include "store/sync/pushed_beyond_gaps.h"

#include "store/sync/sync_db_fixture.h"
#include "support/case_name.h"

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

class PushedBeyondGapsTest : public SyncDbTest {
  public:
    VersionVector from(qint64 peerEntry)
    {
        return quorvan::test::awaitTask(marks->pushFrom(QStringLiteral("p"), peer(peerEntry)));
    }
    static VersionVector peer(qint64 entry) { return VersionVector({{QStringLiteral("o"), entry}}); }
    void SetUp() override
    {
        SyncDbTest::SetUp();
        marks = std::make_unique<PushedBeyondGaps>(*database);
        for (const qint64 sequence : {1, 2, 4, 5}) {
            addLog(QStringLiteral("o-%1").arg(sequence), QStringLiteral("o"), sequence);
        }
    }
    std::unique_ptr<PushedBeyondGaps> marks;
};

} // namespace

// The peer holds o up to 2 and cannot close the gap at 3. What a push gave it above the gap is not
// offered again while its entry stays and nothing of o up to there arrives here; an operation
// that arrives above it is offered as always.
TEST_F(PushedBeyondGapsTest, APushAboveAGapIsNotOfferedAgainWhileNothingChanges)
{
    EXPECT_EQ(from(2), peer(2));
    marks->pushed(QStringLiteral("p"), peer(2), peer(5));
    EXPECT_EQ(from(2), peer(5));
    addLog(QStringLiteral("o-6"), QStringLiteral("o"), 6);
    EXPECT_EQ(from(2), peer(5));
    marks->pushed(QStringLiteral("p"), peer(2), peer(6));
    EXPECT_EQ(from(2), peer(6));
    // Another peer has no mark.
    EXPECT_EQ(quorvan::test::awaitTask(marks->pushFrom(QStringLiteral("q"), peer(2))), peer(2));
}

struct MarkCase {
    const char* name;
    std::function<void(PushedBeyondGapsTest&)> meanwhile;
    qint64 peerEntryNext;
};

class PushedBeyondGapsDropped : public PushedBeyondGapsTest,
                                public ::testing::WithParamInterface<MarkCase> {};

// A mark no longer holds once the peer's entry moved (it closed the gap, or went back to a
// backup), once an operation of o at or below what the push reached arrived here since, or once
// a full sync forgot it: the next push offers everything above the peer's entry again, and
// keeps offering it until a push sets a mark again.
TEST_P(PushedBeyondGapsDropped, OffersEverythingAboveThePeersEntryAgain)
{
    const MarkCase& c = GetParam();
    marks->pushed(QStringLiteral("p"), peer(2), peer(5));
    c.meanwhile(*this);
    EXPECT_EQ(from(c.peerEntryNext), peer(c.peerEntryNext));
    EXPECT_EQ(from(2), peer(2));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PushedBeyondGapsDropped,
    ::testing::Values(
        MarkCase{"gap_closed_at_the_peer", [](PushedBeyondGapsTest&) {}, 5},
        MarkCase{"peer_went_back", [](PushedBeyondGapsTest&) {}, 1},
        MarkCase{"missing_operation_arrived_here",
                 [](PushedBeyondGapsTest& f) { f.addLog(QStringLiteral("o-3"), QStringLiteral("o"), 3); }, 2},
        MarkCase{"operation_taken_again_here",
                 [](PushedBeyondGapsTest& f) {
                     f.exec(QStringLiteral("DELETE FROM change_log WHERE op_id = 'o-4'"));
                     f.addLog(QStringLiteral("o-4"), QStringLiteral("o"), 4);
                 },
                 2},
        MarkCase{"forgotten", [](PushedBeyondGapsTest& f) { f.marks->forget(QStringLiteral("p")); }, 2}),
    [](const auto& info) { return quorvan::test::caseName(info.param.name); });
