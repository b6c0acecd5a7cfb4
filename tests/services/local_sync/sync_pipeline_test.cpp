/*
 * Checks how sync events are merged, delayed and handed to a processor one at a time, along with
 * the gate, retry counts and clocks around that. The pipeline cases run on a virtual clock: a test
 * enqueues an event, moves time by hand, then reads which calls the processor noted and at what
 * offset. Drains are posted to the Qt event loop, so an enqueue shows no call until advance has
 * run that loop, even if by zero milliseconds.
 */
#include "services/local_sync/sync_pipeline.h"
#include "services/local_sync/sync_timers.h"
#include "support/case_name.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace quorvan::sync::test {
namespace {

// Leaving out devices gives nullopt, which stands for all devices; an empty set is a different
// value and means no device is named.
SyncEvent event(SyncReason reason, std::optional<QSet<QString>> devices = std::nullopt,
                QSet<QString> contacts = {})
{
    return SyncEvent{reason, std::move(devices), std::move(contacts)};
}

struct MergeCase {
    const char* name;
    SyncEvent pending;
    SyncEvent newer;
    SyncEvent merged;
};

class SyncEventMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(SyncEventMerge, KeepsTheLaterReasonAndJoinsTheSets)
{
    const MergeCase& c = GetParam();
    EXPECT_EQ(c.pending.mergeWith(c.newer), c.merged);
}

// The newer event's reason does not simply win: reconnect stays over a newer retry, manualFull
// stays in either order, and itemChange gives way to reconnect. Device sets are joined, {a} and
// {b} giving {a, b}, unless one side is nullopt, which absorbs the other's {d}.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncEventMerge,
    ::testing::Values(MergeCase{"ReconnectAndRetry", event(SyncReason::reconnect, QSet<QString>{"a"}),
                                event(SyncReason::retry, QSet<QString>{"b"}),
                                event(SyncReason::reconnect, QSet<QString>{"a", "b"})},
                      MergeCase{"ManualThenFull", event(SyncReason::manual), event(SyncReason::manualFull),
                                event(SyncReason::manualFull)},
                      MergeCase{"FullThenManual", event(SyncReason::manualFull), event(SyncReason::manual),
                                event(SyncReason::manualFull)},
                      MergeCase{"AllDevicesWins", event(SyncReason::itemChange),
                                event(SyncReason::reconnect, QSet<QString>{"d"}),
                                event(SyncReason::reconnect)},
                      MergeCase{"ContactsJoin", event(SyncReason::retry, QSet<QString>{}, {"x"}),
                                event(SyncReason::retry, QSet<QString>{}, {"y"}),
                                event(SyncReason::retry, QSet<QString>{}, {"x", "y"})}),
    [](const auto& info) { return std::string(info.param.name); });

// Members are built in the order declared, so start reads a finished clock. The pipeline comes
// last and is therefore destroyed first, while the clock and flags its processor uses still exist.
class SyncPipelineTest : public ::testing::Test {
  protected:
    SyncPipelineTest()
        : pipeline(clock, [this](SyncEvent e) -> QCoro::Task<void> {
              // Noted before the hold and the throw, so a run that is suspended or fails still
              // counts.
              calls.append({clock.now() - start, e});
              if (holdProcessor) {
                  co_await clock.sleep(1000);
              }
              if (throwOnce) {
                  // Cleared before the throw, so one run fails and the next goes through.
                  throwOnce = false;
                  throw std::runtime_error("processor failed");
              }
          })
    {
    }
    // Lets scheduled drains (posted to the event loop) run, then moves the clock.
    void advance(qint64 ms)
    {
        // Without this first pass, a timer set by a posted drain would count from the later time
        // instead of from the enqueue.
        QCoreApplication::processEvents();
        clock.advance(ms);
        QCoreApplication::processEvents();
    }

    VirtualSyncTimers clock;
    qint64 start = clock.now();
    QList<std::pair<qint64, SyncEvent>> calls;
    bool holdProcessor = false;
    bool throwOnce = false;
    SyncPipeline pipeline;
};

TEST_F(SyncPipelineTest, BurstOfItemChangesGivesOneCallAfterTheLast)
{
    // Events are queued at 0, 100 and 200 ms, and the loop leaves the clock at 300. Each one
    // restarts an 800 ms wait, so the call is due at 200 + 800 = 1000: 699 more reaches 999, and 2
    // more passes it.
    for (int i = 0; i < 3; ++i) {
        pipeline.enqueue(event(SyncReason::itemChange));
        advance(100);
    }
    advance(699);
    EXPECT_TRUE(calls.isEmpty());
    advance(2);
    ASSERT_EQ(calls.size(), 1);
    // The clock now stands at 1001, yet the call saw 1000: the virtual clock stops at each due
    // time on its way.
    EXPECT_EQ(calls[0].first, 1000);
    EXPECT_EQ(calls[0].second.reason, SyncReason::itemChange);
}

TEST_F(SyncPipelineTest, OtherEventDrainsAtOnceAndCarriesWaitingItemChange)
{
    pipeline.enqueue(event(SyncReason::itemChange));
    advance(100);
    pipeline.enqueue(event(SyncReason::reconnect, QSet<QString>{"d"}));
    advance(0);
    ASSERT_EQ(calls.size(), 1);
    // The item change named no devices, so the joined event covers all of them rather than just
    // "d".
    EXPECT_EQ(calls[0].second, event(SyncReason::reconnect));
    // Runs past the item change's own due time of 800 ms, to show that it brings no second call.
    advance(2000);
    EXPECT_EQ(calls.size(), 1);
}

TEST_F(SyncPipelineTest, EventQueuedWhileProcessingRunsAfterwardsNotBeside)
{
    holdProcessor = true;
    pipeline.enqueue(event(SyncReason::login));
    advance(0);
    ASSERT_EQ(calls.size(), 1);
    // The login run sleeps until 1000, so this event has to wait although its reason needs no
    // delay.
    pipeline.enqueue(event(SyncReason::retry, QSet<QString>{"a"}));
    advance(0);
    EXPECT_EQ(calls.size(), 1);
    EXPECT_TRUE(pipeline.isDraining());
    advance(1000);
    advance(0);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[1].first, 1000);
    EXPECT_EQ(calls[1].second.reason, SyncReason::retry);
    // The second run sleeps too; let it end rather than leave it suspended.
    advance(1000);
}

TEST_F(SyncPipelineTest, ProcessorFailureIsLoggedAndNextEventStillRuns)
{
    throwOnce = true;
    pipeline.enqueue(event(SyncReason::login));
    advance(0);
    pipeline.enqueue(event(SyncReason::safetyNet));
    advance(0);
    // Two calls also show that the failed login is not run again.
    EXPECT_EQ(calls.size(), 2);
}

TEST_F(SyncPipelineTest, DisposedPipelineStartsNothing)
{
    pipeline.dispose();
    pipeline.enqueue(event(SyncReason::itemChange));
    pipeline.enqueue(event(SyncReason::login));
    // An item change would otherwise set a timer for its wait; after dispose not even that is left
    // on the clock.
    EXPECT_EQ(clock.pending(), 0);
    advance(2000);
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(SyncPipelineTest, ClearDropsWaitingEvent)
{
    pipeline.enqueue(event(SyncReason::itemChange));
    pipeline.clear();
    advance(2000);
    EXPECT_TRUE(calls.isEmpty());
}

// Success with 5 raises the settled sequence to 5, which then refuses 5 itself. The failures of 6
// and 7 leave it at 5, and reset forgets it, so that 1 passes again.
TEST(AuthoredOpsGate, LetsOnlyNewerAuthoredOperationsThrough)
{
    AuthoredOpsGate gate;
    EXPECT_TRUE(gate.begin(5));
    gate.settle(true);
    EXPECT_FALSE(gate.begin(5));
    EXPECT_TRUE(gate.begin(6));
    gate.settle(false);
    EXPECT_EQ(gate.settledSequence(), 5);
    EXPECT_TRUE(gate.begin(7));
    gate.settle(false);
    EXPECT_EQ(gate.settledSequence(), 5);
    gate.reset();
    EXPECT_TRUE(gate.begin(1));
}

TEST(VirtualSyncTimers, FiresInOrderAndNotAfterCancel)
{
    VirtualSyncTimers clock(0);
    QStringList fired;
    auto a = clock.after(300, [&] { fired << "a"; });
    auto b = clock.after(100, [&] { fired << "b"; });
    auto c = clock.after(200, [&] { fired << "c"; });
    // Resetting the handle cancels c before its time at 200; the other handles are held through
    // the advance.
    c.reset();
    auto every = clock.every(150, [&] { fired << QString::number(clock.now()); });
    clock.advance(310);
    // Both a and the repeating timer are due at 300, and a goes first, having been set up earlier.
    EXPECT_EQ(fired, QStringList({"b", "150", "a", "300"}));
    EXPECT_EQ(clock.now(), 310);
}

// A sleep whose clock goes first ends as the clock goes, for either clock: left suspended, its
// coroutine frame and all it holds would never be freed. A sleep that ran out ends on its own.
TEST(SyncTimersSleep, EndsWhenItsClockGoesFirst)
{
    for (const bool virtualClock : {false, true}) {
        SCOPED_TRACE(virtualClock ? "virtual clock" : "Qt clock");
        std::unique_ptr<SyncTimers> clock;
        if (virtualClock) {
            clock = std::make_unique<VirtualSyncTimers>(0);
        } else {
            clock = std::make_unique<QtSyncTimers>();
        }
        int woken = 0;
        auto sleeper = [](SyncTimers& timers, qint64 ms, int& count) -> QCoro::Task<> {
            // When the clock's end wakes this coroutine, timers must not be used any more, so only
            // count is touched afterwards.
            co_await timers.sleep(ms);
            ++count;
        };
        QCoro::Task<> shortSleep = sleeper(*clock, 1, woken);
        // One hour, so within the test only the clock's destruction can wake this sleep.
        QCoro::Task<> longSleep = sleeper(*clock, 3'600'000, woken);
        if (auto* v = dynamic_cast<VirtualSyncTimers*>(clock.get())) {
            v->advance(1);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return woken == 1; }, 5000));
        }
        EXPECT_EQ(woken, 1);
        clock.reset();
        EXPECT_EQ(woken, 2) << "the long sleep ends with its clock";
    }
}

TEST(SyncRetryCounts, ATransientFailureGoesRoundThreeTimesThenIsGivenUp)
{
    SyncRetryCounts counts(3);
    const QSet<QString> both{QStringLiteral("dev"), QStringLiteral("other")};
    // The first failure and three retries that fail again.
    for (int failure = 1; failure <= 3; ++failure) {
        // The returned ids are the ones to try again.
        EXPECT_EQ(counts.takeFailures({QStringLiteral("dev")}), QSet<QString>{QStringLiteral("dev")});
        EXPECT_EQ(counts.count(QStringLiteral("dev")), failure);
    }
    EXPECT_TRUE(counts.takeFailures({QStringLiteral("dev")}).isEmpty()) << "the fourth failure is given up";
    EXPECT_EQ(counts.count(QStringLiteral("dev")), 0);
    // Given up, it starts again at one; ids are counted apart.
    EXPECT_EQ(counts.takeFailures(both), both);
    EXPECT_EQ(counts.count(QStringLiteral("dev")), 1);
    counts.succeeded(QStringLiteral("dev"));
    EXPECT_EQ(counts.count(QStringLiteral("dev")), 0);
    EXPECT_EQ(counts.count(QStringLiteral("other")), 1);
}

} // namespace
} // namespace quorvan::sync::test
