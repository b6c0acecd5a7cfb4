// The OTP section over a vault of 10,000 items of which 1,000 hold an otp field: time until the
// first codes are listed, time until a reload after one item changed (the cache), and time per
// search keystroke.

#include "bench_vault.h"

#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "services/app/auth_service.h"
#include "services/app/session_state_service.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/otp_view_model.h"
#include "widgets/kit/navigation.h"
#include "widgets/otp/otp_screen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvan;

namespace {

constexpr int kItems = 10000;
// One item in ten holds a code: 10,000 / 10 = 1,000.
constexpr int kOtpEvery = 10;

// Each item has a single field, either an otp field or a short text. The otp value is JSON inside
// a JSON string: in the raw string the `\"` sequences stay as they are, and parsing the payload
// turns them into the quotes of the inner object.
struct Vault : bench::BenchVault {
    QString firstOtpId;

    Vault()
    {
        const QStringList ids = addItems(kItems, [](int n) {
            // True for 0, 10, 20 and so on, so the code labels run "Code 0", "Code 10", "Code 20".
            const bool otp = n % kOtpEvery == 0;
            const QString field =
                otp ? QStringLiteral(
                          R"({"key":"totp","label":"Code %1","value":"{\"secret\":\"JBSWY3DPEHPK3PXP\"}","type":"otp"})")
                          .arg(n)
                    : QStringLiteral(R"({"key":"notes","label":"","value":"entry %1 body","type":"text"})")
                          .arg(n);
            return NewItem{QStringLiteral("Item %1").arg(n, 5, 10, QLatin1Char('0')),
                           (QStringLiteral("[") + field + QStringLiteral("]")).toUtf8(),
                           otp ? QStringLiteral("otp") : QStringLiteral("note")};
        });
        // Relies on the first id belonging to number 0, which is an otp item because 0 % 10 is 0.
        // If the numbering or the rule changes, BM_OtpReloadAfterChange would rewrite an item of
        // the other kind.
        firstOtpId = ids.first();
    }
};

// One vault serves all four benchmarks. BM_OtpReloadAfterChange leaves its renamed item behind for
// those that run after it.
Vault& vault()
{
    static Vault& v = bench::keep<Vault>();
    return v;
}

// From a fresh view model to the section showing its codes.
void BM_OtpFirstCodes(benchmark::State& state)
{
    Vault& v = vault();
    int entries = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Session, view model and window are new in each round, so nothing held by an earlier view
        // model shortens the load. They are destroyed in reverse order, which takes the window
        // with its screen away before the view model it points to.
        SessionStateService session(v.settingsStore.get());
        OtpViewModel vm(*v.items, *v.auth, *v.settingsStore, session);
        QWidget window;
        auto* nav = new Navigator(&window);
        OtpScreenServices s;
        s.viewModel = &vm;
        auto* screen = new OtpScreen(s, true);
        nav->push(screen);
        window.resize(1440, 900);
        window.show();
        // The section counts as shown once a first load has completed and no other is running.
        bench::runUntil([&] { return vm.hasLoaded() && !vm.isLoading(); });
        QCoreApplication::processEvents();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // Read after the time has been taken. The counter keeps the last round's value and shows
        // whether the expected number of codes was listed.
        entries = screen->shownEntries();
    }
    state.counters["entries"] = entries;
}
BENCHMARK(BM_OtpFirstCodes)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));

// The view model alone: every payload opened and searched for otp fields.
void BM_OtpViewModelLoad(benchmark::State& state)
{
    // Takes the same steps as BM_OtpFirstCodes but without window and screen, so the difference
    // between the two is the cost of the interface.
    Vault& v = vault();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        SessionStateService session(v.settingsStore.get());
        OtpViewModel vm(*v.items, *v.auth, *v.settingsStore, session);
        bench::runUntil([&] { return vm.hasLoaded() && !vm.isLoading(); });
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}
BENCHMARK(BM_OtpViewModelLoad)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(3));

// A reload after one item changed: the other payloads come from the cache.
void BM_OtpReloadAfterChange(benchmark::State& state)
{
    Vault& v = vault();
    SessionStateService session(v.settingsStore.get());
    // Lives outside the loop on purpose: a new view model in each round would start with nothing
    // cached and measure a full load again.
    OtpViewModel vm(*v.items, *v.auth, *v.settingsStore, session);
    // The first full load fills the cache before any round is timed.
    bench::runUntil([&] { return vm.hasLoaded() && !vm.isLoading(); });
    int round = 0;
    for (auto _ : state) {
        // Pausing stops the library's own clock. The reported figure comes from the manual timer,
        // which starts only after the update.
        state.PauseTiming();
        // The label carries the round number, so each update stores a payload that differs from
        // the one before.
        const QByteArray payload =
            QStringLiteral(
                R"([{"key":"totp","label":"Code %1","value":"{\"secret\":\"JBSWY3DPEHPK3PXP\"}","type":"otp"}])")
                .arg(round++)
                .toUtf8();
        bench::runTask(
            v.items->updateItem(v.firstOtpId, v.auth->dataKey(), QStringLiteral("Changed"), payload));
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        bench::runTask(vm.loadOtpEntries());
        // The reload the change itself started may have taken over.
        bench::runUntil([&] { return !vm.isLoading(); });
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
    // Taken from the view model after the last round; it tells how many payloads were opened, as
    // opposed to coming from the cache.
    state.counters["payloads_opened"] = vm.payloadsOpened();
}
BENCHMARK(BM_OtpReloadAfterChange)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(5));

// One keystroke in the search field until the section shows the narrowed list.
void BM_OtpSearchKeystroke(benchmark::State& state)
{
    Vault& v = vault();
    SessionStateService session(v.settingsStore.get());
    OtpViewModel vm(*v.items, *v.auth, *v.settingsStore, session);
    QWidget window;
    auto* nav = new Navigator(&window);
    OtpScreenServices s;
    s.viewModel = &vm;
    auto* screen = new OtpScreen(s, true);
    nav->push(screen);
    window.resize(1440, 900);
    window.show();
    // The search runs on a fully loaded list, so no load overlaps with the first keystroke.
    bench::runUntil([&] { return vm.hasLoaded() && !vm.isLoading(); });
    // A query typed one character at a time. The last one matches an existing label, since 1230 is
    // a multiple of 10.
    const QStringList keystrokes{"c",      "co",      "cod",      "code",     "code ",
                                 "code 1", "code 12", "code 123", "code 1230"};
    int i = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // The modulo starts the query over when there are more rounds than entries; nine rounds go
        // through the list exactly once.
        vm.search(keystrokes[i++ % keystrokes.size()]);
        QCoreApplication::processEvents();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
    // Belongs to whichever keystroke came last, so it changes if the number of iterations does.
    state.counters["shown"] = screen->shownEntries();
}
BENCHMARK(BM_OtpSearchKeystroke)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(9));

} // namespace

// The offscreen platform is set before the application object exists, and that object outlives the
// benchmarks and endProgram, as the widgets need it.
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
