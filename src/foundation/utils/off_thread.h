#pragma once

#include "foundation/utils/thread_pools.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace quorvan {

// Runs `job` on `pool`; its result, or the exception it threw exactly as thrown, arrives
// through the future (QtConcurrent::run would wrap foreign exceptions). `job` is moved out at
// once (see db_access.h on temporaries of co_await expressions). Asked for by a job of the same
// pool, it runs at once on the caller's thread, so that no job waits for a thread its own wait
// holds (thread_pools.h).
template <class F>
auto offThread(QThreadPool& pool, F&& jobArg) -> QFuture<std::invoke_result_t<std::decay_t<F>&>>
{
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::decay_t<F> job(std::move(jobArg));
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    auto run = [&pool, promise, job = std::move(job)]() mutable {
        const pool_detail::JobMark mark(pool);
        try {
            if constexpr (std::is_void_v<R>) {
                job();
            } else {
                promise->addResult(job());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    };
    if (pool_detail::runsJobOf(pool)) {
        run();
    } else {
        pool.start(std::move(run));
    }
    return future;
}

// The same, awaited in a coroutine that gets the result moved rather than copied: awaiting a
// QFuture copies its result, which for a large one (a sync package's payload carrying a file
// chunk) is a deep copy on the awaiting thread. The result goes through its own slot, written
// before the future finishes; the future's own store is not emptied while the job's promise
// may still be live on the other thread.
template <class F> auto movedOffThread(QThreadPool& pool, F job) -> QCoro::Task<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await offThread(pool, std::move(job));
    } else {
        auto slot = std::make_shared<std::optional<R>>();
        co_await offThread(pool, [slot, job = std::move(job)]() mutable { slot->emplace(job()); });
        co_return std::move(**slot);
    }
}

// The same on the project's pool of background jobs (never Qt's global pool, see thread_pools.h).
template <class F> auto offThread(F&& jobArg) -> QFuture<std::invoke_result_t<std::decay_t<F>&>>
{
    return offThread(jobPool(), std::forward<F>(jobArg));
}

template <class F> auto movedOffThread(F job) -> QCoro::Task<std::invoke_result_t<F&>>
{
    return movedOffThread(jobPool(), std::move(job));
}

} // namespace quorvan
