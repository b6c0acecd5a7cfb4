// The main interface over a vault of 10,000 items: time until the list is shown, time until a
// search result is shown, how many payloads the first screen opened (only visible rows), and an
// unlock until the list shows with the key derivation timed apart.

#include "bench_vault.h"

#include "foundation/crypto/kdf.h"

#include "viewmodels/home_view_model.h"
#include "widgets/home/home_screen.h"
#include "widgets/kit/navigation.h"
#include "widgets/menus/app_actions.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvan;

namespace {

// Size of the vault; the search benchmark picks its numbers from below it.
constexpr int kItems = 10000;

template <typename T> T wait(QCoro::Task<T> task)
{
    return bench::runTask(std::move(task));
}

// Takes a std::function so that the benchmarks can pass lambdas that look at their local view
// models and screens.
void waitUntil(const std::function<bool()>& pred)
{
    bench::runUntil(pred);
}

// Fills the vault with small one-field items of six types in turn. Number 42 becomes "Item 00042"
// with the body "entry 42 body" and type 42 % 6 = 0, a password. The number in the body is what
// the search benchmark looks for.
struct Vault : bench::BenchVault {
    Vault()
    {
        // Static, so the lambda below can use the array without capturing it.
        static const char* types[] = {"password", "note", "creditCard", "bankAccount", "car", "contact"};
        addItems(kItems, [](int n) {
            const QByteArray payload =
                QStringLiteral(R"([{"key":"notes","label":"","value":"entry %1 body","type":"text"}])")
                    .arg(n)
                    .toUtf8();
            return NewItem{QStringLiteral("Item %1").arg(n, 5, 10, QLatin1Char('0')), payload,
                           QString::fromLatin1(types[n % 6])};
        });
    }
};

// Built on the first call, which the benchmarks make before their loops, so filling it with items
// is not part of a measured time.
Vault& vault()
{
    static Vault& v = bench::keep<Vault>();
    return v;
}

// The home screen in a shown desktop-sized window.
struct HomeWindow {
    // The screen keeps working with `vm` and the vault's services, so the caller must declare the
    // view model before this window and thereby destroy it after.
    HomeWindow(Vault& v, HomeViewModel& vm)
    {
        auto* nav = new Navigator(&window);
        home =
            new HomeScreen({&vm, v.items.get(), v.auth.get(), v.settings.get()}, targets, HomeScreenHooks{});
        nav->push(home);
        window.resize(1440, 900);
        window.show();
    }
    // The window's action targets, none installed; they outlive the window.
    const AppActionTargets targets;
    QWidget window;
    HomeScreen* home = nullptr;
};

void BM_HomeListShown(benchmark::State& state)
{
    Vault& v = vault();
    int opened = 0;
    for (auto _ : state) {
        // The timer starts before the view model exists, so the figure covers loading the items as
        // well as building and showing the window.
        QElapsedTimer timer;
        timer.start();
        HomeViewModel vm(*v.items, *v.auth, *v.search, *v.settingsStore, *v.links, v.nothingShared);
        const AppActionTargets targets; // outlives the window
        QWidget window;
        auto* nav = new Navigator(&window);
        HomeScreenHooks hooks;
        auto* home = new HomeScreen({&vm, v.items.get(), v.auth.get(), v.settings.get()}, targets, hooks);
        nav->push(home);
        window.resize(1440, 900);
        window.show();
        // Both conditions matter: the view model may have its data before the pane has switched
        // over to the list.
        waitUntil([&] { return vm.hasLoaded() && home->itemsPane()->body() == ItemsPane::Body::list; });
        // Handles the events still queued, such as pending paints, before the time is read.
        QCoreApplication::processEvents();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // Rows may open their payloads after the list appears, so this wait follows the time
        // reading and does not add to it. The counter ends up with the last round's number.
        waitUntil([&] { return home->itemsPane()->model()->payloadsOpened() > 0; });
        opened = home->itemsPane()->model()->payloadsOpened();
    }
    state.counters["payloads_opened"] = opened;
}
BENCHMARK(BM_HomeListShown)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));

// View model and window are set up once and reused, so a round covers the search and the update of
// the visible list, not the first load.
void BM_HomeSearchShown(benchmark::State& state)
{
    Vault& v = vault();
    HomeViewModel vm(*v.items, *v.auth, *v.search, *v.settingsStore, *v.links, v.nothingShared);
    HomeWindow shown(v, vm);
    waitUntil([&] { return vm.hasLoaded() && !vm.isLoading(); });
    int query = 0;
    for (auto _ : state) {
        // Each round asks for another entry: 1000, 1037, 1074 and so on, up to 1333 in the tenth.
        // No other number below 10,000 begins with one of these four-digit numbers, which is what
        // lets the check below insist on a single hit.
        const QString text = QStringLiteral("entry %1").arg(1000 + 37 * query++);
        QElapsedTimer timer;
        timer.start();
        // Wraps the search in a task that wait can run. View model and text are passed as
        // parameters because a coroutine copies those into its own frame, while captures would
        // stay in the temporary lambda.
        wait([](HomeViewModel* m, QString q) -> QCoro::Task<bool> {
            co_await m->search(q);
            co_return true;
        }(&vm, text));
        QCoreApplication::processEvents();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        if (vm.filteredItems().size() != 1) {
            state.SkipWithError("search did not find exactly one item");
        }
    }
}
BENCHMARK(BM_HomeSearchShown)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(10));

// A locked vault unlocked with its password until the home list shows. The key derivation runs
// alone first with the same costs and salt length, so the figure is what unlock adds on top of it.
void BM_UnlockUntilListShown(benchmark::State& state)
{
    Vault& v = vault();
    double kdfMs = 0;
    for (auto _ : state) {
        // Each round ends with the vault unlocked, so it is locked again before anything is
        // measured.
        v.auth->lock();
        QElapsedTimer kdf;
        kdf.start();
        // The derived key is not used; DoNotOptimize keeps the compiler from dropping the call.
        benchmark::DoNotOptimize(KdfV1::derive(QStringLiteral("bench password"), QByteArray(16, 'x')));
        const qint64 kdfNs = kdf.nsecsElapsed();
        kdfMs = kdfNs / 1e6;
        QElapsedTimer timer;
        timer.start();
        if (!wait(v.auth->unlockWithPassword(QStringLiteral("bench password")))) {
            state.SkipWithError("unlock failed");
            // Leaves the loop at once, since the list wait further down depends on an unlocked
            // vault.
            break;
        }
        HomeViewModel vm(*v.items, *v.auth, *v.search, *v.settingsStore, *v.links, v.nothingShared);
        HomeWindow shown(v, vm);
        waitUntil([&] { return vm.hasLoaded() && shown.home->itemsPane()->body() == ItemsPane::Body::list; });
        QCoreApplication::processEvents();
        // Takes the separately measured derivation off the total: 900 ms with a 600 ms derivation
        // gives 0.3 s. The two derivations never take exactly the same time, so the difference is
        // held at zero instead of going negative. The explicit qint64 is needed because the
        // literal 0 is an int.
        state.SetIterationTime(std::max<qint64>(timer.nsecsElapsed() - kdfNs, 0) / 1e9);
    }
    state.counters["kdf_ms"] = kdfMs;
}
BENCHMARK(BM_UnlockUntilListShown)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));

} // namespace

// The platform variable is set before QApplication reads it. `app` lives until main returns, so it
// still exists when endProgram runs.
int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    quorvan::bench::endProgram();
    return 0;
}
