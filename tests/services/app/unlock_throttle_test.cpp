/*
 * Checks how failed unlocks lead to a growing wait, first as a plain table, then through settings
 * that hold the failure count and the time of the last failure as text. The throttle reads its
 * time through a callback from a number in the fixture, so a test moves the clock by changing it.
 * The wait is worked out from what was stored.
 */
#include "custody_fixture.h"

#include "services/app/unlock_throttle.h"

using namespace quorvan;
using namespace std::chrono_literals;

namespace {

class UnlockThrottleTest : public test::CustodyFixture {
  protected:
    qint64 now = 1'000'000;
    UnlockThrottle throttle()
    {
        return UnlockThrottle(settings, [this] { return now; });
    }
};

TEST(UnlockThrottleDelay, Table)
{
    // Four failures cost nothing, the fifth costs 30 s, and each further one doubles that; the
    // tenth would give 960 s but is held at 900 s.
    const std::vector<std::pair<qint64, std::chrono::seconds>> cases{
        {0, 0s}, {4, 0s}, {5, 30s}, {6, 60s}, {7, 120s}, {8, 240s}, {9, 480s}, {10, 900s}, {1000, 900s}};
    for (const auto& [failures, delay] : cases) {
        EXPECT_EQ(UnlockThrottle::delayFor(failures), std::chrono::microseconds(delay)) << failures;
    }
}

TEST_F(UnlockThrottleTest, BackOffGrowsAndSurvivesAClockSetBack)
{
    auto t = throttle();
    for (int i = 0; i < 4; ++i) {
        test::awaitTask(t.recordFailure());
    }
    EXPECT_EQ(test::awaitTask(t.remaining()), 0us);
    test::awaitTask(t.recordFailure());
    EXPECT_EQ(test::awaitTask(t.remaining()), 30s);
    EXPECT_THROW(test::awaitTask(t.check()), UnlockThrottledException);

    now += 10'000;
    EXPECT_EQ(test::awaitTask(t.remaining()), 20s);
    now += 20'000;
    EXPECT_NO_THROW(test::awaitTask(t.check()));

    test::awaitTask(t.recordFailure());
    EXPECT_EQ(test::awaitTask(t.remaining()), 60s);

    now -= 3'600'000; // clock set back an hour
    // Counted from the old stamp the wait would last over an hour; instead the full 60 s starts
    // anew and the stamp moves to the new time.
    EXPECT_EQ(test::awaitTask(t.remaining()), 60s);
    EXPECT_EQ(setting(QStringLiteral("unlock_last_failure_at")), QString::number(now));

    test::awaitTask(t.recordSuccess());
    EXPECT_FALSE(setting(QStringLiteral("unlock_failed_attempts")));
    EXPECT_FALSE(setting(QStringLiteral("unlock_last_failure_at")));
}

TEST_F(UnlockThrottleTest, UnreadableValuesMeanNoBackOff)
{
    auto t = throttle();
    setSetting(QStringLiteral("unlock_failed_attempts"), QStringLiteral("many"));
    EXPECT_EQ(test::awaitTask(t.failures()), 0);
    setSetting(QStringLiteral("unlock_failed_attempts"), QStringLiteral("7"));
    setSetting(QStringLiteral("unlock_last_failure_at"), QStringLiteral("yesterday"));
    EXPECT_EQ(test::awaitTask(t.remaining()), 0us);
}

TEST_F(UnlockThrottleTest, SuccessWithoutFailuresWritesNothing)
{
    auto t = throttle();
    // A stamp without a failure count: it would be gone if recordSuccess cleared the settings
    // regardless.
    setSetting(QStringLiteral("unlock_last_failure_at"), QStringLiteral("5"));
    test::awaitTask(t.recordSuccess());
    EXPECT_EQ(setting(QStringLiteral("unlock_last_failure_at")), QStringLiteral("5"));
}

} // namespace
