#pragma once

// Helpers every benchmark program shares: the best time of each named step, and running a
// task or a condition to its end on the event loop.

#include <QCoreApplication>
#include <QEventLoop>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include "foundation/worker/background_threads.h"
#include "support/await_task.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvan::bench {

// The smoke run of CI (QUORVAN_BENCH_SMOKE=1): every program once at a small size, so that none
// can rot; its figures say nothing of the targets' sizes.
inline bool smoke()
{
    static const bool on = qEnvironmentVariableIntValue("QUORVAN_BENCH_SMOKE") != 0;
    return on;
}

// `full`, or `small` in the smoke run.
inline int size(int full, int small)
{
    return smoke() ? small : full;
}

// The iterations of a benchmark: two in the smoke run (a best of two for the ratio targets).
inline int iterations(int full)
{
    return smoke() ? std::min(full, 2) : full;
}

// The ratio targets a program checks; a missed one makes it end with status 1.
inline int& missedTargets()
{
    static int missed = 0;
    return missed;
}

// Prints a ratio target with its figure, "met" or "MISSED". The smoke run's small sizes give
// timings of a few milliseconds on whatever else the machine runs, so there a ratio is printed and
// not judged: only a full run says whether a target is met.
inline void ratioTarget(const char* what, double ratio, double limit, bool atMost = true)
{
    if (smoke()) {
        std::printf("ratio target: %s %.2f (%s %.2f) judged in full runs\n", what, ratio,
                    atMost ? "at most" : "at least", limit);
        return;
    }
    const bool met = atMost ? ratio <= limit : ratio >= limit;
    std::printf("ratio target: %s %.2f (%s %.2f) %s\n", what, ratio, atMost ? "at most" : "at least", limit,
                met ? "met" : "MISSED");
    if (!met) {
        ++missedTargets();
    }
}

// The floors a measured path came in under, and those that could not be computed.
inline int& beatenFloors()
{
    static int beaten = 0;
    return beaten;
}

// A floor is the least its path can cost: the work of each step the path cannot do without, each
// done by the fastest means in the build. A path measured below its floor shows a floor with a
// step the path does without (or a slower means than the path's), so the floor is wrong: the
// line says "BEATEN" and a full run fails. `noise` is the share by which the floor's own repeated
// measurements of this run differed: a path within it is not under the floor, as the floor itself
// came out that much higher on another pass. A floor that could not be computed fails at every
// size, the smoke run's included; the smoke run prints the others without judging them.
inline void floorCheck(const char* what, double measuredMs, double floorMs, double noise = 0.0)
{
    if (floorMs <= 0) {
        std::printf("floor check: %s NOT COMPUTED\n", what);
        ++beatenFloors();
        return;
    }
    const double ratio = measuredMs / floorMs;
    if (smoke()) {
        std::printf("floor check: %s %.2fx its floor judged in full runs\n", what, ratio);
        return;
    }
    const bool holds = ratio >= 1.0 - noise;
    if (noise > 0) {
        std::printf("floor check: %s %.2fx its floor (noise %.1f%%) %s\n", what, ratio, 100 * noise,
                    holds ? "holds" : "BEATEN");
    } else {
        std::printf("floor check: %s %.2fx its floor %s\n", what, ratio, holds ? "holds" : "BEATEN");
    }
    if (!holds) {
        ++beatenFloors();
    }
}

// The exit status of a program: 1 when a ratio target was missed or a floor beaten or not computed.
inline int exitStatus()
{
    return missedTargets() > 0 || beatenFloors() > 0 ? 1 : 0;
}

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

// The floor made of the best times of the steps named `prefix` + part, printed with its parts as
// "floor of <what>: a 1.20 + b 3.40 = 4.60 ms"; none (0) while a part was not measured.
inline double printFloor(const char* what, const std::string& prefix, const std::vector<std::string>& parts)
{
    double sum = 0;
    std::string line;
    for (const std::string& part : parts) {
        const auto it = bestMillis().find(prefix + part);
        if (it == bestMillis().end()) {
            return 0;
        }
        sum += it->second;
        char figure[32];
        std::snprintf(figure, sizeof figure, " %.2f", it->second);
        line += (line.empty() ? " " : " + ") + part + figure;
    }
    std::printf("floor of %s:%s = %.2f ms\n", what, line.c_str(), sum);
    return sum;
}

// What a program builds once for several benchmarks (a vault over thousands of items), made on
// first use and dropped by endProgram(). A function-local static instead would be destroyed after
// main returns, when the application object, the event loop its close needs and OpenSSL's
// exit-time cleanup may all be gone before it, and its threads still ending.
inline std::vector<std::shared_ptr<void>>& keptObjects()
{
    static std::vector<std::shared_ptr<void>> kept;
    return kept;
}

template <typename T, typename... Args> T& keep(Args&&... args)
{
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    keptObjects().push_back(made);
    return *made;
}

// The end of a program, called before main returns while the application object is still there:
// what keep() made goes first (the newest first), then the process's pooled threads, so that every
// thread is gone before OpenSSL's exit-time cleanup frees what it keeps per thread.
inline void endProgram()
{
    while (!keptObjects().empty()) {
        keptObjects().pop_back();
    }
    stopBackgroundThreads();
}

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
