#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quorvan::test {

// Thrown by awaitTask when the task has not ended by its deadline.
class AwaitDeadlinePassed : public std::runtime_error {
  public:
    AwaitDeadlinePassed() : std::runtime_error("awaitTask: the task did not end before its deadline") {}
};

// Runs the event loop until the task ends and returns its value, or rethrows its exception.
// This is the one way tests wait for a task: QCoro::waitFor never returns when the awaited
// task throws, and a task that never ends fails here at its deadline instead of hanging.
template <typename T>
T awaitTask(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(120))
{
    // Shared, because a task left behind at the deadline may still end later.
    struct Outcome {
        std::exception_ptr error;
        bool done = false;
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    };
    auto outcome = std::make_shared<Outcome>();
    [](QCoro::Task<T> t, std::shared_ptr<Outcome> out) -> QCoro::Task<> {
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
    }(std::move(task), outcome);
    const QDeadlineTimer timer(deadline);
    while (!outcome->done) {
        if (timer.hasExpired()) {
            throw AwaitDeadlinePassed();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome->value);
    }
}

} // namespace quorvan::test
