// Sharing 1,000 items with one contact and delivering them: the share rows made in the store,
// then every share sealed, sent, opened, checked and written into the contact's vault, with the
// contact's signed reply verified (two vaults in one process, requests handed over in memory).
// Target: share and deliver 1,000 items in under 5 s.

#include "bench_support.h"

#include "services/sharing/sharing_core.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace quorvan;
using namespace quorvan::sharing;
using namespace quorvan::sharing::test;

namespace {

const int kShared = quorvan::bench::size(1000, 50);

QTemporaryDir* g_dir = nullptr;
int g_round = 0;

void BM_ShareThousandItemsWithOneContact(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        ++g_round;
        LoopbackNetwork net;
        const QString folder = g_dir->filePath(QStringLiteral("round%1").arg(g_round));
        QDir().mkpath(folder + QStringLiteral("/a"));
        QDir().mkpath(folder + QStringLiteral("/b"));
        SharingCore alice(net, folder + QStringLiteral("/a"), "alice-laptop", "alice@example.org",
                          testKeys().a, 41301);
        SharingCore bob(net, folder + QStringLiteral("/b"), "bob-phone", "bob@example.org", testKeys().b,
                        41302);
        alice.pairWith(bob);
        bob.pairWith(alice);
        QList<NewItem> items;
        for (int i = 0; i < kShared; ++i) {
            items.append(NewItem{QStringLiteral("Item %1").arg(i),
                                 QStringLiteral("{\"n\":%1,\"note\":\"some text\"}").arg(i).toUtf8(),
                                 QStringLiteral("login")});
        }
        const QStringList ids = bench::runTask(alice.items->createItems(alice.key, items));
        state.ResumeTiming();

        ShareSyncResult result;
        {
            bench::StepTimer t{"share + deliver 1,000"};
            {
                bench::StepTimer s{"share rows 1,000"};
                alice.shareWith(bob, ids, QStringLiteral("edit"));
            }
            result =
                bench::runTask(alice.sync->pushActiveSharesToContact(QStringLiteral("bob-phone"), false));
        }
        if (result.delivered != kShared) {
            state.SkipWithError("not every share was delivered");
        }
    }
}

} // namespace

BENCHMARK(BM_ShareThousandItemsWithOneContact)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(2));

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    testKeys(); // key pairs are made before any timing
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nbest times (ms)\n");
    for (const auto& [name, ms] : bench::bestMillis()) {
        std::printf("  %-34s %8.2f\n", name.c_str(), ms);
    }
    std::printf("target: share + deliver 1,000 < 5000 ms\n");
    quorvan::bench::endProgram();
    return 0;
}
