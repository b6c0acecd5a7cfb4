#include "foundation/runtime/attempt.h"
#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"
#include "support/await_task.h"

#include <QTimer>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvan {
namespace {

class NotFound : public QuorvanError {
  public:
    NotFound() : QuorvanError(QStringLiteral("no such record")) {}
};

// Waits on the event loop first, so that the outcome comes back after a real suspension.
QCoro::Task<int> answerLater(int value)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    co_return value;
}

QCoro::Task<int> failLater()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    throw NotFound();
}

QCoro::Task<> failAtOnce()
{
    throw std::logic_error("refused before the first wait");
    co_return;
}

QCoro::Task<> cancelled()
{
    throw TaskCancelled{};
    co_return;
}

TEST(AttemptTest, KeepsTheValueOfATaskThatReturns)
{
    const Attempt<int> outcome = test::awaitTask(attempt(answerLater(7)));
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.value, 7);
}

// The failure comes out as a value and can be looked at by its type, a base type included;
// another type gives nothing.
TEST(AttemptTest, KeepsTheFailureToBeLookedAtByType)
{
    const Attempt<int> outcome = test::awaitTask(attempt(failLater()));
    ASSERT_TRUE(outcome.failure);
    EXPECT_FALSE(outcome.value);
    EXPECT_TRUE(failureIs<NotFound>(outcome.failure));
    const auto base = failureAs<QuorvanError>(outcome.failure);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->message(), QStringLiteral("no such record"));
    EXPECT_FALSE(failureAs<std::logic_error>(outcome.failure));
    EXPECT_FALSE(failureIs<std::logic_error>(outcome.failure));
    EXPECT_FALSE(failureAs<NotFound>(std::exception_ptr()));
    EXPECT_FALSE(failureIs<NotFound>(std::exception_ptr()));
}

// A void task that throws before its first wait, or ends cancelled, is kept too: the caller's
// own checkpoint decides what a cancellation means for it.
TEST(AttemptTest, KeepsFailuresOfVoidTasksCancellationIncluded)
{
    const Attempt<void> refused = test::awaitTask(attempt(failAtOnce()));
    EXPECT_TRUE(failureIs<std::logic_error>(refused.failure));
    const Attempt<void> stopped = test::awaitTask(attempt(cancelled()));
    EXPECT_TRUE(failureIs<TaskCancelled>(stopped.failure));
    EXPECT_FALSE(failureIs<std::exception>(stopped.failure));
}

} // namespace
} // namespace quorvan
