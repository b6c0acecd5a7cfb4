#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace quorvan::test {

// Runs the event loop until the task ends and returns its value, or rethrows its exception.
// QCoro::waitFor never returns when the awaited task throws, so tests use this instead.
template <typename T>
T awaitTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        auto runner = [](QCoro::Task<T> t, std::exception_ptr* err, bool* finished) -> QCoro::Task<> {
            try {
                co_await t;
            } catch (...) {
                *err = std::current_exception();
            }
            *finished = true;
        }(std::move(task), &error, &done);
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        }
        if (error) {
            std::rethrow_exception(error);
        }
    } else {
        std::optional<T> result;
        auto runner = [](QCoro::Task<T> t, std::optional<T>* out, std::exception_ptr* err,
                         bool* finished) -> QCoro::Task<> {
            try {
                out->emplace(co_await t);
            } catch (...) {
                *err = std::current_exception();
            }
            *finished = true;
        }(std::move(task), &result, &error, &done);
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        }
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*result);
    }
}

} // namespace quorvan::test
