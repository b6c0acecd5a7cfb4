// The one JSON reader over wide objects, as a stranger sends them: 10^5 and 10^6 members of a few
// bytes, read into `ordered_json` (members kept in order) and plain `json`, next to the library's
// own parser into plain `json` (a sorted map, n log n) as the floor. The library's parser into
// `ordered_json` searches its members for every new one and does not finish 10^6 in minutes, so it
// is timed only at a width it finishes. The ratio targets: the reader into `ordered_json` costs at
// most twice the floor, and ten times the width costs at most twenty times the time.

#include "bench_support.h"

#include "foundation/utils/json_input.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace quorvan;

namespace {

std::string wideObject(int members)
{
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
        text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    }
    return text + "}";
}

const int kWide = bench::size(1'000'000, 20'000);
const int kNarrow = kWide / 10;

template <class Json> void readWide(benchmark::State& state, const char* step, int width)
{
    const std::string text = wideObject(width);
    const JsonLimits limits(kJsonMaxBytes, std::size_t(width));
    for (auto _ : state) {
        bench::StepTimer timer{step};
        const Json value = parseJsonInput<Json>(text, limits);
        if (value.size() != std::size_t(width)) {
            state.SkipWithError("not read");
        }
    }
}

void BM_ReaderOrderedWide(benchmark::State& state)
{
    readWide<nlohmann::ordered_json>(state, "reader ordered_json wide", kWide);
}
void BM_ReaderOrderedNarrow(benchmark::State& state)
{
    readWide<nlohmann::ordered_json>(state, "reader ordered_json narrow", kNarrow);
}
void BM_ReaderPlainWide(benchmark::State& state)
{
    readWide<nlohmann::json>(state, "reader json wide", kWide);
}

void BM_LibraryPlainWide(benchmark::State& state)
{
    const std::string text = wideObject(kWide);
    for (auto _ : state) {
        bench::StepTimer timer{"library json wide"};
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    }
}

// The library's own parser into ordered_json at a width it finishes.
void BM_LibraryOrderedNarrow(benchmark::State& state)
{
    const std::string text = wideObject(bench::size(20'000, 2'000));
    for (auto _ : state) {
        bench::StepTimer timer{"library ordered_json 2*10^4 (or smoke size)"};
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
    }
}

BENCHMARK(BM_ReaderOrderedWide)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));
BENCHMARK(BM_ReaderOrderedNarrow)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));
BENCHMARK(BM_ReaderPlainWide)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));
BENCHMARK(BM_LibraryPlainWide)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(3));
BENCHMARK(BM_LibraryOrderedNarrow)->Unit(benchmark::kMillisecond)->Iterations(bench::iterations(1));

} // namespace

int main(int argc, char** argv)
{
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }
    bench::printBestMillis(44);
    const auto& best = bench::bestMillis();
    bench::ratioTarget("reader ordered_json / library json at the wide width",
                       best.at("reader ordered_json wide") / best.at("library json wide"), 2.0);
    bench::ratioTarget("reader ordered_json wide / narrow (ten times the members)",
                       best.at("reader ordered_json wide") / best.at("reader ordered_json narrow"), 20.0);
    quorvan::bench::endProgram();
    return bench::exitStatus();
}
