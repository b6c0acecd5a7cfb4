#pragma once

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <type_traits>
#include <utility>

namespace quorvan {

// Where the process's own work runs, and the one rule that keeps it from freezing: no work on a
// pool waits for other work of that pool, and the main thread waits for none of it.
//
// - Qt's global pool is left to Qt: its raster painter splits image drawing there and the
//   painting thread waits for the parts, so anything of ours queued there stalls the window.
// - `jobPool()` runs background jobs (`offThread`). A job may wait for a fan-out map, the
//   database's worker and the crypto worker, never for another job: a job that `offThread`
//   would queue on the pool its caller is a job of runs at once on the caller's thread.
// - `fanOutPool()` runs only the items of a map (`mappedInParallel`, `mapInParallel`,
//   `mappedOnFanOut`), which wait for nothing. A job waiting for its map therefore always has
//   threads to run it, even with one thread in each pool. A map asked for from an item of a
//   map, or from the main thread, runs on that thread instead of waiting.
//
// Each pool has as many threads as the process may use CPUs, so one CPU gives one thread each,
// and both are ended with the process's other background threads.
QThreadPool& jobPool();
QThreadPool& fanOutPool();

namespace pool_detail {

// The calling thread runs a job of `pool` (started by offThread), or an item of a fan-out map.
bool runsJobOf(const QThreadPool& pool);
bool inFanOutItem();
// A blocking wait for a fan-out map is safe here: not the main thread, not a map's item.
bool mayWaitForFanOut();

// Marks the current thread for the lifetime of one job or one map item.
class JobMark {
  public:
    explicit JobMark(const QThreadPool& pool);
    ~JobMark();
    JobMark(const JobMark&) = delete;
    JobMark& operator=(const JobMark&) = delete;

  private:
    const QThreadPool* m_outer;
};
class FanOutMark {
  public:
    FanOutMark();
    ~FanOutMark();
    FanOutMark(const FanOutMark&) = delete;
    FanOutMark& operator=(const FanOutMark&) = delete;

  private:
    bool m_outer;
};

} // namespace pool_detail

// `fn` applied to each element of `input` in parallel on the fan-out pool, results in input
// order; the caller (a job, or a dedicated worker thread) waits for them. `fn` must not wait
// for anything itself.
template <class Out, class In, class Fn> Out mappedInParallel(const In& input, Fn fn)
{
    using Element = typename In::value_type;
    if (!pool_detail::mayWaitForFanOut() || input.size() < 2) {
        Out out;
        out.reserve(input.size());
        for (const Element& element : input) {
            out.push_back(fn(element));
        }
        return out;
    }
    return QtConcurrent::blockingMapped<Out>(&fanOutPool(), input, [&fn](const Element& element) {
        const pool_detail::FanOutMark mark;
        return fn(element);
    });
}

// `fn` applied to each element of `inout` in place, in parallel on the fan-out pool; the same
// rules as mappedInParallel.
template <class InOut, class Fn> void mapInParallel(InOut& inout, Fn fn)
{
    using Element = typename InOut::value_type;
    if (!pool_detail::mayWaitForFanOut() || inout.size() < 2) {
        for (Element& element : inout) {
            fn(element);
        }
        return;
    }
    QtConcurrent::blockingMap(&fanOutPool(), inout, [&fn](Element& element) {
        const pool_detail::FanOutMark mark;
        fn(element);
    });
}

// `fn` applied to each element of `input` on the fan-out pool, for a coroutine to await (nobody
// blocks). `fn` is copied to the map and must own what it reads.
template <class In, class Fn> auto mappedOnFanOut(In input, Fn fn)
{
    using Element = typename In::value_type;
    return QtConcurrent::mapped(&fanOutPool(), std::move(input),
                                [fn = std::move(fn)](const Element& element) {
                                    const pool_detail::FanOutMark mark;
                                    return fn(element);
                                });
}

} // namespace quorvan
