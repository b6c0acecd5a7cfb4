// Catching up after a partition: two paired devices over HTTP on loopback (each on an address
// of its own, found through an in-process DNS-SD bus) lose sight of each other, each creates
// half of N items, and the link heals. Timed: from the heal until both hold all N items, as
// items a second. Next to it, in the same run, the same numbers of items brought by the first
// sync of two devices that pair (the reference: a full sync, started at once; not a floor, as a
// catch-up may well take less).
// Target: a catch-up as fast as the reference (items a second within 1.5x of it).

#include "fakes/in_memory_discovery_bus.h"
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

#include <cstdio>
#include <memory>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

QTemporaryDir* g_dir = nullptr;
int g_instances = 0;

// The application's HTTP network with a switch that cuts this host off from every other: no
// request leaves while it is set, as when a link is down.
class CuttableNetwork : public LocalSyncNetwork {
  public:
    explicit CuttableNetwork(const QString& host) : m_http(QHostAddress(host)) {}

    int listen(SyncServer& server) override { return m_http.listen(server); }
    void close(SyncServer& server) override { m_http.close(server); }
    SyncTransport& transport() override { return m_transport; }
    QCoro::Task<SyncReply> send(SyncEndpoint endpoint, QByteArray method, SyncRequest request,
                                int timeoutMs) override
    {
        if (cut) {
            throw SyncTransportError(QStringLiteral("link down to ") + endpoint.baseAddress());
        }
        co_return co_await m_http.send(std::move(endpoint), std::move(method), std::move(request), timeoutMs);
    }

    bool cut = false;

  private:
    class Transport : public SyncTransport {
      public:
        explicit Transport(CuttableNetwork& owner) : m_owner(owner) {}
        QCoro::Task<SyncReply> post(SyncEndpoint endpoint, SyncRequest request) override
        {
            if (m_owner.cut) {
                throw SyncTransportError(QStringLiteral("link down to ") + endpoint.baseAddress());
            }
            co_return co_await m_owner.m_http.transport().post(std::move(endpoint), std::move(request));
        }

      private:
        CuttableNetwork& m_owner;
    };
    HttpLocalSyncNetwork m_http;
    Transport m_transport{*this};
};

struct Instance {
    Instance(InMemoryDiscoveryBus& bus, const QString& host) : network(host), discovery(bus.backend(host)) {}
    CuttableNetwork network;
    std::unique_ptr<InMemoryDiscoveryBackend> discovery;
    QtSyncTimers timers;
    std::unique_ptr<LocalSyncStack> stack;
    QString id;
    QString host;
    LocalSyncManager& m() { return *stack->manager; }
};

std::unique_ptr<Instance> makeInstance(InMemoryDiscoveryBus& bus, const QString& host)
{
    auto i = std::make_unique<Instance>(bus, host);
    const int n = ++g_instances;
    i->id = QStringLiteral("catchup-%1").arg(n);
    i->host = host;
    LocalSyncStackOptions options;
    options.directory = g_dir->filePath(i->id);
    options.deviceName = i->id;
    // A range of its own: every loopback address counts as this machine. Another checkout's run of
    // this benchmark on the same machine waits for this one's ports.
    static quorvan::test::PortLease ports(21200, 21399);
    options.firstPort = 21200 + 10 * (n % 20);
    options.lastPort = options.firstPort + 9;
    i->stack = std::make_unique<LocalSyncStack>(options, i->network, *i->discovery, i->timers);
    QByteArray key(32, 'c');
    i->stack->dataKey = SecretKey::wipeAndTake(key);
    bench::runTask(i->stack->start(i->id));
    bench::runTask(i->m().enableLocalSync());
    bench::runTask(i->m().ensureRunning());
    return i;
}

DiscoveredDevice target(Instance& i)
{
    DiscoveredDevice device;
    device.deviceId = i.id;
    device.host = i.host;
    device.port = *i.m().serverPort();
    return device;
}

void pair(Instance& a, Instance& b)
{
    const QString code = bench::runTask(a.m().initiatePairing(target(b), false, QStringLiteral("sync")));
    bench::runUntil([&] { return b.m().incomingPairRequest().has_value(); });
    bench::runTask(b.m().confirmIncomingPairing(code));
    bench::runUntil([&] { return a.m().pairedDevices().size() == 1 && b.m().pairedDevices().size() == 1; });
}

qint64 itemCount(Instance& i)
{
    const auto rows = bench::runTask([](db::AppDatabase& d) -> QCoro::Task<db::ResultSet> {
        co_return co_await d.query(QStringLiteral("SELECT count(*) FROM items"));
    }(i.stack->database));
    return rows.empty() ? 0 : rows.front().at(0).toInt();
}

void createItems(Instance& i, int count, const QString& prefix)
{
    QList<NewItem> batch;
    for (int n = 0; n < count; ++n) {
        batch.append(NewItem{prefix + QString::number(n), QByteArray("{\"n\":") + QByteArray::number(n) + "}",
                             QStringLiteral("login")});
    }
    bench::runTask(i.stack->items.createItems(i.stack->dataKey, batch));
}

// Polls the item counts every 20 ms, so the waiting costs the devices little. CATCHUP_TRACE=1
// prints the counts as they change: where the time goes between pages.
void waitForCounts(Instance& a, Instance& b, qint64 expected)
{
    const auto t0 = std::chrono::steady_clock::now();
    qint64 lastA = -1;
    qint64 lastB = -1;
    for (;;) {
        const qint64 ca = itemCount(a), cb = itemCount(b);
        if (qEnvironmentVariableIsSet("CATCHUP_TRACE") && (ca != lastA || cb != lastB)) {
            std::fprintf(
                stderr, "TRACE %6.0f ms a=%lld b=%lld\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), ca,
                cb);
            lastA = ca;
            lastB = cb;
        }
        if (ca == expected && cb == expected) {
            return;
        }
        QEventLoop pause;
        QTimer::singleShot(20, &pause, &QEventLoop::quit);
        pause.exec();
    }
}

void setPartition(InMemoryDiscoveryBus& bus, Instance& a, Instance& b, bool cut)
{
    a.network.cut = cut;
    b.network.cut = cut;
    bus.setVisible(a.host, b.host, !cut);
}

constexpr const char* kCatchUpStep = "catch-up after heal";
const int kCatchUpItems = quorvan::bench::size(2400, 150);
constexpr const char* kRestartStep = "restart to caught up";
constexpr const char* kReferenceStep = "reference: first sync after pairing";

void BM_CatchUpAfterPartition(benchmark::State& state)
{
    const int n = int(state.range(0));
    InMemoryDiscoveryBus bus;
    auto a = makeInstance(bus, QStringLiteral("127.0.0.2"));
    auto b = makeInstance(bus, QStringLiteral("127.0.0.3"));
    pair(*a, *b);
    qint64 expected = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        setPartition(bus, *a, *b, true);
        createItems(*a, n / 2, QStringLiteral("a%1 ").arg(round));
        createItems(*b, n - n / 2, QStringLiteral("b%1 ").arg(round));
        expected += n;
        {
            bench::StepTimer timer{kCatchUpStep};
            setPartition(bus, *a, *b, false);
            waitForCounts(*a, *b, expected);
        }
    }
    state.counters["items_per_s"] =
        benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
    bench::shutDownStacks({a->stack.get(), b->stack.get()});
}

// The reference: the same numbers of items on two devices that pair for the first time, brought by
// the first (full) sync that the pairing starts at once. Timed from the confirmation on.
void BM_FirstSyncReference(benchmark::State& state)
{
    const int n = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        InMemoryDiscoveryBus bus;
        auto a = makeInstance(bus, QStringLiteral("127.0.0.4"));
        auto b = makeInstance(bus, QStringLiteral("127.0.0.5"));
        createItems(*a, n / 2, QStringLiteral("a "));
        createItems(*b, n - n / 2, QStringLiteral("b "));
        const QString code =
            bench::runTask(a->m().initiatePairing(target(*b), false, QStringLiteral("sync")));
        bench::runUntil([&] { return b->m().incomingPairRequest().has_value(); });
        state.ResumeTiming();
        {
            bench::StepTimer timer{kReferenceStep};
            bench::runTask(b->m().confirmIncomingPairing(code));
            waitForCounts(*a, *b, n);
        }
        state.PauseTiming();
        bench::shutDownStacks({a->stack.get(), b->stack.get()});
        state.ResumeTiming();
    }
}

// A device that quit comes back: the other one made items meanwhile. Timed: from the new
// manager's start (the application's start with the vault open) until it holds them all.
void BM_RestartToCaughtUp(benchmark::State& state)
{
    const int n = int(state.range(0));
    InMemoryDiscoveryBus bus;
    auto a = makeInstance(bus, QStringLiteral("127.0.0.6"));
    auto b = makeInstance(bus, QStringLiteral("127.0.0.7"));
    pair(*a, *b);
    qint64 expected = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        LocalSyncStack& s = *a->stack;
        s.manager->onApplicationQuitting();
        s.manager->dispose();
        s.manager.reset();
        createItems(*b, n, QStringLiteral("while away %1 ").arg(round));
        expected += n;
        bench::runUntil([&] { return itemCount(*b) == expected; });
        {
            bench::StepTimer timer{kRestartStep};
            LocalSyncVault vault{[&s] { return s.open; }, [&s] { return s.dataKey; },
                                 [&s]() -> std::optional<QString> { return s.options.email; },
                                 []() -> std::optional<QString> { return std::nullopt; }};
            s.manager = std::make_unique<LocalSyncManager>(
                LocalSyncInputs{s.database, s.crypto, s.rsa, s.deviceInfo, s.secureStore, s.settings,
                                s.changeLog, s.items, s.storage, vault, a->network, *a->discovery, a->timers,
                                nullptr, s.options.firstPort, s.options.lastPort});
            bench::runTask(s.manager->initialize());
            waitForCounts(*a, *b, expected);
        }
    }
    bench::shutDownStacks({a->stack.get(), b->stack.get()});
}

} // namespace

BENCHMARK(BM_FirstSyncReference)
    ->Arg(kCatchUpItems)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(2))
    ->UseRealTime();
BENCHMARK(BM_CatchUpAfterPartition)
    ->Arg(kCatchUpItems)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3))
    ->UseRealTime();
BENCHMARK(BM_RestartToCaughtUp)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(2))
    ->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }
    bench::printBestMillis();
    const auto& best = bench::bestMillis();
    const auto catchUp = best.find(kCatchUpStep);
    const auto reference = best.find(kReferenceStep);
    if (catchUp != best.end() && reference != best.end()) {
        std::printf(
            "catch-up of %d items: %.0f items/s, full sync %.0f items/s, %.2fx the reference's time\n",
            kCatchUpItems, kCatchUpItems / catchUp->second * 1e3, kCatchUpItems / reference->second * 1e3,
            catchUp->second / reference->second);
    }
    std::printf("target: a catch-up within 1.5x of the reference's time\n");
    if (catchUp != best.end() && reference != best.end()) {
        bench::ratioTarget("catch-up / reference", catchUp->second / reference->second, 1.5);
    }
    quorvan::bench::endProgram();
    return bench::exitStatus();
}
