// Local sync manager: time from an edit on one device until the two other paired devices hold
// it (three instances over HTTP on 127.0.0.1, 10,000 items, 1 % changed per run), and the CPU a
// running, idle manager uses.

#include "local_sync_bench_support.h"
#include "services/local_sync/local_sync_networks.h"
#include "services/local_sync/local_sync_stack.h"
#include "support/port_lease.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

QTemporaryDir* g_dir = nullptr;

// The stack is declared after the network, discovery and timers it is built on, so it is destroyed
// before them. m() may be called only once the stack is set.
struct Instance {
    HttpLocalSyncNetwork network{QHostAddress(QHostAddress::LocalHost)};
    NoDiscoveryBackend discovery;
    QtSyncTimers timers;
    std::unique_ptr<LocalSyncStack> stack;
    QString id;
    LocalSyncManager& m() { return *stack->manager; }
};

// Gives back a device whose server already runs, which pair() needs. The id also names the
// directory, so two devices of one run must not share one.
std::unique_ptr<Instance> makeInstance(const QString& id)
{
    // Another checkout's run of this benchmark on the same machine waits for this one's ports.
    static quorvan::test::PortLease ports(21170, 21189);
    auto i = std::make_unique<Instance>();
    i->id = id;
    LocalSyncStackOptions options;
    options.directory = g_dir->filePath(id);
    options.deviceName = id;
    // The same range as the lease above; change both together. All devices of the run share these
    // 20 ports.
    options.firstPort = 21170;
    options.lastPort = 21189;
    i->stack = std::make_unique<LocalSyncStack>(options, i->network, i->discovery, i->timers);
    // Each device starts from the same 32 bytes as its data key.
    QByteArray key(32, 'b');
    i->stack->dataKey = SecretKey::wipeAndTake(key);
    bench::runTask(i->stack->start(id));
    bench::runTask(i->m().enableLocalSync());
    bench::runTask(i->m().ensureRunning());
    return i;
}

// Takes the address of b straight from its running server, as no discovery takes place. The code
// that a gets is confirmed on b, the step a user would do by hand, and only after the request has
// arrived there.
void pair(Instance& a, Instance& b)
{
    DiscoveredDevice target;
    target.deviceId = b.id;
    target.host = QStringLiteral("127.0.0.1");
    target.port = *b.m().serverPort();
    const QString code = bench::runTask(a.m().initiatePairing(target, false, QStringLiteral("sync")));
    bench::runUntil([&] { return b.m().incomingPairRequest().has_value(); });
    bench::runTask(b.m().confirmIncomingPairing(code));
}

// Gives the first column of the first row as text, or an empty string without rows, so an item
// that has not arrived yet simply compares unequal.
QString cell(Instance& i, const QString& sql, const db::SqlArgs& args = {})
{
    // The lambda takes its values as parameters instead of capturing them: a coroutine keeps
    // copies of its parameters, but not the captures of its lambda.
    const auto rows =
        bench::runTask([](db::AppDatabase& d, QString q, db::SqlArgs a) -> QCoro::Task<db::ResultSet> {
            co_return co_await d.query(q, a);
        }(i.stack->database, sql, args));
    return rows.empty() ? QString() : rows.front().at(0).toText();
}

void BM_EditToArrival3Devices10kItems(benchmark::State& state)
{
    auto a = makeInstance("bench-a");
    auto b = makeInstance("bench-b");
    auto c = makeInstance("bench-c");
    pair(*a, *b);
    pair(*a, *c);
    pair(*b, *c);
    QList<NewItem> batch;
    const int items = bench::size(10'000, 300);
    for (int n = 0; n < items; ++n) {
        batch.append(NewItem{QStringLiteral("item %1").arg(n),
                             QByteArray("{\"n\":") + QByteArray::number(n) + "}", QStringLiteral("login")});
    }
    const QStringList ids = bench::runTask(a->stack->items.createItems(a->stack->dataKey, batch));
    // The first full copy must have arrived everywhere, or the first round would time it too.
    bench::runUntil([&] {
        return cell(*b, "SELECT count(*) FROM items") == QString::number(items) &&
               cell(*c, "SELECT count(*) FROM items") == QString::number(items);
    });
    int round = 0;
    for (auto _ : state) {
        ++round;
        const QString marker = QStringLiteral("round %1").arg(round);
        bench::StepTimer timer{"edit to arrival on two devices"};
        for (int n = 0; n < 100; ++n) {
            // Each round edits the next 100 items: round 1 takes 100 to 199, and with 10,000 items
            // round 100 starts again at 0.
            bench::runTask(
                a->stack->items.updateItem(ids[(round * 100 + n) % ids.size()], a->stack->dataKey, marker,
                                           QByteArray("{\"round\":") + QByteArray::number(round) + "}"));
        }
        // Arrival is judged by the last item edited, number 199 in round 1: both devices must show
        // the time stamp it has on the first.
        const QString last = ids[(round * 100 + 99) % ids.size()];
        const QString stamp = cell(*a, "SELECT last_modified FROM items WHERE id = ?", {last});
        bench::runUntil([&] {
            return cell(*b, "SELECT last_modified FROM items WHERE id = ?", {last}) == stamp &&
                   cell(*c, "SELECT last_modified FROM items WHERE id = ?", {last}) == stamp;
        });
    }
    // All three go in one call, which stops every manager before it closes the first database.
    bench::shutDownStacks({a->stack.get(), b->stack.get(), c->stack.get()});
}

// User and system time of the whole process, so every thread and every device in it counts.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdleCpuOfRunningManager(benchmark::State& state)
{
    auto a = makeInstance("idle-a");
    auto b = makeInstance("idle-b");
    pair(*a, *b);
    // Let the start-up bursts and the first syncs end.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(bench::size(16, 2));
    bench::runUntil([&] { return std::chrono::steady_clock::now() > settle; });
    for (auto _ : state) {
        const double cpu0 = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        // A plain event loop: the benchmark itself must not spin while it measures.
        QEventLoop idle;
        QTimer::singleShot(bench::size(20'000, 2'000), &idle, &QEventLoop::quit);
        idle.exec();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Covers both managers together, as a share of one core: 0.1 s of CPU time in 20 s gives
        // 0.5.
        state.counters["cpu_percent"] = 100.0 * (cpuSeconds() - cpu0) / wall;
    }
    bench::shutDownStacks({a->stack.get(), b->stack.get()});
}

} // namespace

// Real time, because much of a round is spent waiting, which the CPU time of this thread would not
// show.
BENCHMARK(BM_EditToArrival3Devices10kItems)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(5))
    ->UseRealTime();
BENCHMARK(BM_IdleCpuOfRunningManager)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(1))
    ->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    // A failed start ends the program before the summary is printed.
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }
    bench::printBestMillis();
    std::printf("targets: edit to arrival < 2,000 ms; idle CPU of a running manager < 1 %%\n");
    quorvan::bench::endProgram();
    return 0;
}
