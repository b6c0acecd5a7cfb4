#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>

#include <exception>
#include <memory>
#include <type_traits>

namespace quorvan {

// Runs `job` on `pool`; its result, or the exception it threw exactly as thrown, arrives
// through the future (QtConcurrent::run would wrap foreign exceptions). `job` is moved out at
// once (see db_access.h on temporaries of co_await expressions).
template <class F>
auto offThread(QThreadPool& pool, F&& jobArg) -> QFuture<std::invoke_result_t<std::decay_t<F>&>>
{
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::decay_t<F> job(std::move(jobArg));
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    pool.start([promise, job = std::move(job)]() mutable {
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
    });
    return future;
}

// The same on the global thread pool.
template <class F> auto offThread(F&& jobArg) -> QFuture<std::invoke_result_t<std::decay_t<F>&>>
{
    return offThread(*QThreadPool::globalInstance(), std::forward<F>(jobArg));
}

} // namespace quorvan
