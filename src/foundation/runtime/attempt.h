#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvan {

// How a task ended, as a value: what it returned, or what it threw. A coroutine cannot co_await
// inside a catch block, so a flow that answers a failure with more waits (a dialog, a retry, a
// step-up) takes the failure out first and answers it after.
template <class T> struct Attempt {
    std::optional<T> value;
    std::exception_ptr failure;
};

template <> struct Attempt<void> {
    std::exception_ptr failure;
};

// Awaits `task` and keeps whatever it throws, TaskCancelled included: the caller's own
// checkpoint after the wait decides whether it goes on, as it did with a catch-all. The task
// must be a coroutine, so that a failure before its first wait is kept as well.
template <class T> QCoro::Task<Attempt<T>> attempt(QCoro::Task<T> task)
{
    Attempt<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

// A copy of the failure when it is an E, else none: the typed look at a failure taken out,
// without a rethrow block of its own at every site.
template <class E> std::optional<E> failureAs(const std::exception_ptr& failure)
{
    if (!failure) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

template <class E> bool failureIs(const std::exception_ptr& failure)
{
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace quorvan
