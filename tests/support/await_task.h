#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quorvan::test {

// The turns of the event loop of a test that waits. Each turn sleeps until an event comes
// instead of spinning (the timed processEvents returns at once when nothing is pending), then
// runs everything that is pending; a tick wakes it at least every few milliseconds for what no
// event announces (another thread's flag, a file a child process writes). A spinning wait takes
// a whole core from the threads, processes and peers it waits for, which a machine running the
// whole suite has none to spare.
class WaitTurns {
  public:
    WaitTurns() { m_tick.start(5); }
    void next()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

  private:
    QTimer m_tick;
};

// Thrown by awaitTask when the task has not ended by its deadline.
class AwaitDeadlinePassed : public std::runtime_error {
  public:
    AwaitDeadlinePassed() : std::runtime_error("awaitTask: the task did not end before its deadline") {}
};

// What a started task came to: its value or its exception once `done`.
template <typename T> struct TaskOutcome {
    std::exception_ptr error;
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};

    // The value, or the task's exception rethrown.
    T take()
    {
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*value);
        }
    }
};

// Starts the task; `onDone` runs when it has ended. Shared, because a task a caller stops
// waiting for may still end later.
template <typename T>
std::shared_ptr<TaskOutcome<T>> startTask(QCoro::Task<T> task, std::function<void()> onDone = {})
{
    auto outcome = std::make_shared<TaskOutcome<T>>();
    // Let go on purpose: the runner owns itself until the task ends and reports into `outcome`.
    static_cast<void>([](QCoro::Task<T> t, std::shared_ptr<TaskOutcome<T>> out,
                         std::function<void()> done) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
            } else {
                out->value.emplace(co_await std::move(t));
            }
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
        if (done) {
            done();
        }
    }(std::move(task), outcome, std::move(onDone)));
    return outcome;
}

// Runs the event loop until the task ends and returns its value, or rethrows its exception.
// This is the one way tests wait for a task: QCoro::waitFor never returns when the awaited
// task throws, and a task that never ends fails here at its deadline instead of hanging.
template <typename T>
T awaitTask(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(120))
{
    const auto outcome = startTask(std::move(task));
    const QDeadlineTimer timer(deadline);
    WaitTurns turns;
    while (!outcome->done) {
        if (timer.hasExpired()) {
            throw AwaitDeadlinePassed();
        }
        turns.next();
    }
    return outcome->take();
}

} // namespace quorvan::test
