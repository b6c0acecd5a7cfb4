// The main interface over a vault of 10,000 items: time until the list is shown, time until a
// search result is shown, and how many payloads the first screen opened (only visible rows).

#include "bench_support.h"

#include "core/crypto/crypto_service.h"
#include "core/crypto/kdf.h"
#include "core/services/auth_service.h"
#include "core/worker/worker_service.h"
#include "data/db/app_database.h"
#include "data/repositories/items_repository.h"
#include "data/repositories/settings_repository.h"
#include "data/repositories/settings_store.h"
#include "domain/logic/change_log_service.h"
#include "domain/logic/device_identity.h"
#include "domain/logic/link_service.h"
#include "domain/logic/search_index_service.h"
#include "ui/common/navigation.h"
#include "ui/screens/home_screen.h"
#include "ui/viewmodels/home_view_model.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvan;

namespace {

constexpr int kItems = 10000;

template <typename T> T wait(QCoro::Task<T> task)
{
    return bench::runTask(std::move(task));
}

void waitUntil(const std::function<bool()>& pred)
{
    bench::runUntil(pred);
}

struct Vault {
    QTemporaryDir dir;
    std::unique_ptr<db::AppDatabase> database;
    std::unique_ptr<SettingsRepository> settings;
    std::unique_ptr<SettingsStore> settingsStore;
    std::unique_ptr<AuthService> auth;
    StaticDeviceIdentity device{QStringLiteral("4a1c7a0e-1111-4222-8333-444455556666"), QStringLiteral("Bench")};
    std::unique_ptr<SearchIndexService> search;
    std::unique_ptr<ChangeLogService> changeLog;
    std::unique_ptr<LinkService> links;
    std::unique_ptr<ItemsRepository> items;

    Vault()
    {
        setKdfCostsForTesting({1000, 64, 1});
        database = std::make_unique<db::AppDatabase>(dir.path() + QStringLiteral("/db.sqlite"));
        settings = std::make_unique<SettingsRepository>(*database);
        settingsStore = std::make_unique<SettingsStore>(*database);
        auth = std::make_unique<AuthService>(settings.get(), &CryptoService::instance());
        auth->setEntryDelayMs(0);
        wait(auth->registerVault(QStringLiteral("bench@example.com"), QStringLiteral("bench password")));
        AuthService* a = auth.get();
        search = std::make_unique<SearchIndexService>(*database, WorkerService::instance(), [a] { return a->dataKey(); });
        changeLog = std::make_unique<ChangeLogService>(*database, CryptoService::instance(), device);
        links = std::make_unique<LinkService>(*database, *changeLog);
        items = std::make_unique<ItemsRepository>(*database, CryptoService::instance(), *search, *changeLog);
        static const char* types[] = {"password", "note", "creditCard", "bankAccount", "car", "contact"};
        for (int batch = 0; batch < kItems / 500; ++batch) {
            QList<NewItem> list;
            for (int i = 0; i < 500; ++i) {
                const int n = batch * 500 + i;
                const QByteArray payload =
                    QStringLiteral(R"([{"key":"notes","label":"","value":"entry %1 body","type":"text"}])")
                        .arg(n)
                        .toUtf8();
                list.append(NewItem{QStringLiteral("Item %1").arg(n, 5, 10, QLatin1Char('0')), payload,
                                    QString::fromLatin1(types[n % 6])});
            }
            wait(items->createItems(auth->dataKey(), list));
        }
    }
};

Vault& vault()
{
    static Vault v;
    return v;
}

void BM_HomeListShown(benchmark::State& state)
{
    Vault& v = vault();
    int opened = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        HomeViewModel vm(*v.items, *v.auth, *v.search, *v.settingsStore, *v.links);
        QWidget window;
        auto* nav = new Navigator(&window);
        HomeScreenHooks hooks;
        auto* home = new HomeScreen({&vm, v.items.get(), v.auth.get(), v.settings.get()}, hooks);
        nav->push(home);
        window.resize(1440, 900);
        window.show();
        waitUntil([&] { return vm.hasLoaded() && home->itemsPane()->body() == ItemsPane::Body::list; });
        QCoreApplication::processEvents();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        waitUntil([&] { return home->itemsPane()->model()->payloadsOpened() > 0; });
        opened = home->itemsPane()->model()->payloadsOpened();
    }
    state.counters["payloads_opened"] = opened;
}
BENCHMARK(BM_HomeListShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HomeSearchShown(benchmark::State& state)
{
    Vault& v = vault();
    HomeViewModel vm(*v.items, *v.auth, *v.search, *v.settingsStore, *v.links);
    QWidget window;
    auto* nav = new Navigator(&window);
    auto* home = new HomeScreen({&vm, v.items.get(), v.auth.get(), v.settings.get()}, HomeScreenHooks{});
    nav->push(home);
    window.resize(1440, 900);
    window.show();
    waitUntil([&] { return vm.hasLoaded() && !vm.isLoading(); });
    int query = 0;
    for (auto _ : state) {
        const QString text = QStringLiteral("entry %1").arg(1000 + 37 * query++);
        QElapsedTimer timer;
        timer.start();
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
BENCHMARK(BM_HomeSearchShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
