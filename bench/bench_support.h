#pragma once

// Helpers every benchmark program shares: the best time of each named step, and running a
// task or a condition to its end on the event loop.

#include <QCoreApplication>
#include <QEventLoop>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include "support/await_task.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quorvan::bench {

// Best (shortest) time in milliseconds of each named step over all iterations.
inline std::map<std::string, double>& bestMillis()
{
    static std::map<std::string, double> best;
    return best;
}

// Times its own lifetime and keeps the best of the step it names.
struct StepTimer {
    std::string name;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~StepTimer()
    {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        auto [it, fresh] = bestMillis().emplace(name, ms);
        if (!fresh && ms < it->second) {
            it->second = ms;
        }
    }
};

// Runs the benchmarks the command line names; false when it holds an argument no benchmark knows.
inline bool runBenchmarks(int& argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

// The best time of each step, a name column of nameWidth and a figure column of figureWidth.
inline void printBestMillis(int nameWidth = 34, int figureWidth = 10)
{
    std::printf("\nbest times (ms)\n");
    for (const auto& [name, ms] : bestMillis()) {
        std::printf("  %-*s %*.2f\n", nameWidth, name.c_str(), figureWidth, ms);
    }
}

// Runs the event loop until the task ends; gives its value or rethrows its exception. The loop
// sleeps while nothing happens: the tests' helper polls instead, and a core spent polling is a
// core the measured work does not get.
template <typename T> T runTask(QCoro::Task<T> task)
{
    auto loop = std::make_shared<QEventLoop>();
    const auto outcome = test::startTask(std::move(task), [loop] { loop->quit(); });
    if (!outcome->done) {
        loop->exec();
    }
    return outcome->take();
}

// A task that ends with the future, for runTask.
template <class T> QCoro::Task<T> awaited(QFuture<T> future)
{
    co_return co_await future;
}

inline QCoro::Task<> awaited(QFuture<void> future)
{
    co_await future;
}

// Runs the event loop until `condition` holds.
inline void runUntil(const std::function<bool()>& condition)
{
    while (!condition()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 2);
    }
}

} // namespace quorvan::bench
