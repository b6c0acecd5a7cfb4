#include "foundation/runtime/signal_wait.h"
#include "support/await_task.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace quorvan {
namespace {

// A wait on a sender that ends before it signals must still end: a suspended wait would keep
// its coroutine frame, and everything the frame holds, for the life of the process.
TEST(SignalWait, ResumesOnTheSignalOrWhenTheSenderIsDestroyed)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "sender destroyed" : "signal");
        auto sender = std::make_unique<QTimer>();
        sender->setSingleShot(true);
        sender->start(1);
        QTimer* raw = sender.get();
        QCoro::Task<bool> wait = signalOrDestroyed(raw, &QTimer::timeout);
        if (destroy) {
            sender.reset();
        }
        EXPECT_EQ(test::awaitTask(std::move(wait), std::chrono::seconds(5)), !destroy);
    }
}

// A timed wait ends by its time even with a sender that never signals, and ends at once when
// that sender goes, long before its time.
TEST(SignalWait, ATimedWaitEndsByItsTimeOrWhenTheSenderIsDestroyed)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "sender destroyed" : "time passed");
        auto sender = std::make_unique<QTimer>();
        QCoro::Task<bool> wait =
            signalOrDestroyed(sender.get(), &QTimer::timeout,
                              destroy ? std::chrono::minutes(10) : std::chrono::milliseconds(20));
        if (destroy) {
            sender.reset();
        }
        EXPECT_FALSE(test::awaitTask(std::move(wait), std::chrono::seconds(5)));
    }
}

TEST(SignalWait, NoSenderEndsAtOnce)
{
    EXPECT_FALSE(test::awaitTask(signalOrDestroyed(static_cast<QTimer*>(nullptr), &QTimer::timeout)));
}

} // namespace
} // namespace quorvan
