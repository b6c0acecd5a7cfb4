#pragma once

#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace quorvan {

// Runs `job` on the thread pool and resumes the awaiting coroutine with its result. Any
// exception of the job is rethrown to the awaiter as it was thrown (QFuture alone would
// only carry QException types).
template <class F> auto offThread(F job) -> QCoro::Task<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        std::exception_ptr error = co_await QtConcurrent::run([job = std::move(job)]() mutable {
            try {
                job();
            } catch (...) {
                return std::current_exception();
            }
            return std::exception_ptr();
        });
        if (error) {
            std::rethrow_exception(error);
        }
    } else {
        struct Outcome {
            std::optional<R> value;
            std::exception_ptr error;
        };
        Outcome outcome = co_await QtConcurrent::run([job = std::move(job)]() mutable {
            Outcome o;
            try {
                o.value.emplace(job());
            } catch (...) {
                o.error = std::current_exception();
            }
            return o;
        });
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
        co_return std::move(*outcome.value);
    }
}

} // namespace quorvan
