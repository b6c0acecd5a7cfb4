// The item store over generated vaults of 10k and 100k items with realistic field counts:
// create in batches, list all (decrypting names), a two-word search, a save of an existing item,
// the re-index of a sync page, the notes and tasks views, and the cost of looking up one token in
// the search index; create is also held to the same rows written by plain SQLite in the same run.

#include "bench_support.h"
#include "plain_model.h"

#include "database/db/app_database.h"
#include "foundation/worker/background_threads.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

using namespace quorvan;
using Json = nlohmann::ordered_json;

namespace {

// Items per createItems call. It also caps Vault::ids, which keeps the ids of the first batch.
constexpr int kBatch = 1000;
QTemporaryDir* g_dir = nullptr;

template <class T> T run(QCoro::Task<T> task)
{
    return bench::runTask(std::move(task));
}

// Builds one field object of an item's payload. The key doubles as the label, and ordered_json
// keeps the members in the order they are set here.
Json field(const QString& key, const char* type, const QString& value)
{
    Json f = Json::object();
    f["key"] = key.toStdString();
    f["label"] = key.toStdString();
    f["value"] = value.toStdString();
    f["type"] = type;
    return f;
}

// Indexed by remainders of the item number, so the same number gives the same item in every run.
// The remainders must match the array lengths: 8 services, 4 tags, 8 words.
const char* const kServices[] = {"GitHub", "Mail", "Bank", "Shop", "Cloud", "Chat", "Travel", "News"};
const char* const kTags[] = {"work", "home", "personal", "shared"};
const char* const kWords[] = {"meeting", "garden", "invoice", "holiday", "recipe", "doctor", "school", "car"};

// 70% logins (4 fields, one in five with notes), 15% rich-text notes, 15% task lists of 3 tasks.
NewItem generate(int i)
{
    // Out of every 20 items, kinds 0 to 13 are logins, 14 to 16 notes and 17 to 19 task lists.
    // Other benchmarks count on this: a multiple of 20 is a login.
    const int kind = i % 20;
    const QString service = QString::fromLatin1(kServices[i % 8]);
    Json fields = Json::array();
    if (kind < 14) {
        fields.push_back(field("username", "text", QStringLiteral("user%1@example.com").arg(i)));
        // The product fits an int up to item 271,181, well above the largest vault of 100,000
        // items.
        fields.push_back(field("password", "password", QStringLiteral("pw-%1-secret").arg(i * 7919)));
        fields.push_back(
            field("url", "text", QStringLiteral("https://%1.example.com/login").arg(service.toLower())));
        // Among the login kinds this holds for 0, 5 and 10.
        if (i % 5 == 0) {
            fields.push_back(
                field("notes", "multiline", QStringLiteral("Recovery codes are in the safe at home")));
        }
        // The tag moves on once per eight items, so service and tag together repeat every 32. Item
        // 9 is "Mail home": 9 % 8 = 1 and (9 / 8) % 4 = 1.
        return NewItem{service + QLatin1Char(' ') + QString::fromLatin1(kTags[(i / 8) % 4]),
                       QByteArray::fromStdString(fields.dump()), QStringLiteral("password")};
    }
    if (kind < 17) {
        // Item 14 reads "Notes about the school and the garden for week 14": 14 % 8 = 6 and 14 / 8
        // = 1.
        const QString text =
            QStringLiteral("Notes about the %1 and the %2 for week %3")
                .arg(QString::fromLatin1(kWords[i % 8]), QString::fromLatin1(kWords[(i / 8) % 8]))
                .arg(i % 52);
        Json delta = Json::array({Json{{"insert", QString(text + QStringLiteral("\n")).toStdString()}}});
        // The delta is dumped to text and stored as a string value, so it is JSON inside JSON and
        // a reader has to parse twice. Task values below are stored the same way.
        fields.push_back(field("body", "notes", QString::fromStdString(delta.dump())));
        return NewItem{QStringLiteral("Note %1").arg(i), QByteArray::fromStdString(fields.dump()),
                       QStringLiteral("note")};
    }
    for (int t = 0; t < 3; ++t) {
        Json value{
            {"text",
             QStringLiteral("Task %1 %2").arg(t).arg(QString::fromLatin1(kWords[(i + t) % 8])).toStdString()},
            {"status", t == 0 ? "done" : "todo"},
            {"dueDate", 1767225600000LL + qint64(i % 90) * 86400000LL}};
        fields.push_back(
            field(QStringLiteral("task%1").arg(t), "task", QString::fromStdString(value.dump())));
    }
    // A task list's payload is an object with statuses and fields, unlike logins and notes, whose
    // payload is the bare array of fields.
    Json payload{{"statuses", Json::array()}, {"fields", fields}};
    return NewItem{QStringLiteral("List %1").arg(i), QByteArray::fromStdString(payload.dump()),
                   QStringLiteral("task_list")};
}

// One open vault with the services that work on it. Members are destroyed in reverse order, so the
// repository, the search index and the change log go before the database and the crypto service
// they were given by reference. Keep that order when adding a member.
struct Vault {
    // The vault's own crypto worker; it goes after its users.
    WorkerService worker;
    CryptoService crypto{worker};
    std::unique_ptr<db::AppDatabase> database;
    std::unique_ptr<StaticDeviceIdentity> device;
    std::unique_ptr<ChangeLogService> changeLog;
    std::unique_ptr<SearchIndexService> search;
    std::unique_ptr<ItemsRepository> items;
    SecretKeyPtr key;
    // Stays 0 until the create benchmark has counted the rows.
    qint64 searchRows = 0;
    // The save and re-index benchmarks take their items from here, and the create benchmark alone
    // fills it.
    QStringList ids;        // of the first batch
    double plainMillis = 0; // the same rows written by the plain model
};

// Keyed by item count, so all benchmarks of one size share a vault, and the summary goes from the
// smaller to the larger. The pointers keep each Vault at a fixed address, which its services'
// references depend on.
std::map<int, std::unique_ptr<Vault>> g_vaults;

// Returns the vault for this size, opening an empty one on the first call. It adds no items
// itself; that is left to BM_CreateInBatches.
Vault& vault(int n)
{
    auto& slot = g_vaults[n];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<Vault>();
    Vault& v = *slot;
    v.database = std::make_unique<db::AppDatabase>(g_dir->filePath(QStringLiteral("vault_%1.sqlite").arg(n)));
    // The database goes in as a parameter, which a coroutine copies into its frame, while captures
    // would stay in the lambda object. The returned true carries no meaning.
    run([](db::AppDatabase* d) -> QCoro::Task<bool> {
        co_await d->warmUp();
        co_return true;
    }(v.database.get()));
    v.key = SecretKey::fromBytes(CryptoService::generateKey());
    v.device =
        std::make_unique<StaticDeviceIdentity>(QStringLiteral("bench-device"), QStringLiteral("Bench"));
    v.changeLog = std::make_unique<ChangeLogService>(*v.database, v.crypto, *v.device);
    // The search service keeps the callback, so the callback holds its own copy of the key pointer
    // and not a reference to this function's local.
    SecretKeyPtr key = v.key;
    v.search = std::make_unique<SearchIndexService>(*v.database, v.worker, [key] { return key; });
    v.items = std::make_unique<ItemsRepository>(*v.database, v.crypto, *v.search, *v.changeLog);
    return v;
}

// Runs a query and returns the first column of its first row as an integer. The query must yield a
// row, as the COUNT(*) queries here do even when nothing matches.
qint64 scalar(Vault& v, const QString& sql)
{
    return run([](db::AppDatabase* d, QString q) -> QCoro::Task<qint64> {
        auto pending = d->query(q);
        const db::ResultSet rows = co_await pending;
        co_return rows.at(0).at(0).toInt();
    }(v.database.get(), sql));
}

void BM_CreateInBatches(benchmark::State& state)
{
    const int n = int(state.range(0));
    // Must stay at one iteration: vault(n) would return the same vault again, and a second pass
    // would leave 2n items, which the listing check rejects.
    for (auto _ : state) {
        Vault& v = vault(n);
        // Starts after the vault is open, so setup is left out of "create/n". Generating the items
        // is inside the timed part.
        bench::StepTimer t{"create/" + std::to_string(n)};
        for (int start = 0; start < n; start += kBatch) {
            QList<NewItem> batch;
            // The last batch may be short: with n = 200 there is one batch, of 200 items.
            for (int i = start; i < std::min(n, start + kBatch); ++i) {
                batch.append(generate(i));
            }
            const QStringList ids = run(v.items->createItems(v.key, batch));
            // Keeps the first batch only. Saving pairs position i here with generate(i), so the
            // ids have to come back in the order of the batch.
            if (v.ids.isEmpty()) {
                v.ids = ids;
            }
        }
    }
    Vault& v = vault(n);
    v.searchRows = scalar(v, QStringLiteral("SELECT COUNT(*) FROM search_index"));
    // The settled file holds every row the create wrote; the plain model writes them again.
    bench::runTask(bench::awaited(v.database->settled()));
    {
        const bench::PlainModel plain(v.database->filePath());
        v.plainMillis = plain.writeInto(g_dir->filePath(QStringLiteral("plain_%1.sqlite").arg(n)));
    }
    state.counters["items"] = n;
    state.counters["plain_ms"] = v.plainMillis;
    state.counters["search_rows"] = double(v.searchRows);
}

void BM_ListAll(benchmark::State& state)
{
    const int n = int(state.range(0));
    Vault& v = vault(n);
    for (auto _ : state) {
        bench::StepTimer t{"list/" + std::to_string(n)};
        const QList<VaultItem> all = run(v.items->getAllItems(v.key));
        benchmark::DoNotOptimize(all.size());
        // The size is compared first, so first() is not reached on an empty list. The name check
        // makes sure that the listing delivered names and not just rows.
        if (all.size() != n || !all.first().itemName) {
            state.SkipWithError("listing incomplete");
        }
    }
}

void BM_SearchTwoWords(benchmark::State& state)
{
    const int n = int(state.range(0));
    Vault& v = vault(n);
    qsizetype hits = 0;
    for (auto _ : state) {
        bench::StepTimer t{"search/" + std::to_string(n)};
        // Of the 10,000 generated names, 251 contain both words: the item number must be a
        // multiple of 32 and also a login, which holds for 4 in every 160 items. The counter shows
        // the last iteration's result.
        hits = run(v.search->search(QStringLiteral("github work"))).size();
    }
    state.counters["hits"] = double(hits);
}

// One lookup of one token: what every query token costs.
void BM_SearchIndexFullScan(benchmark::State& state)
{
    const int n = int(state.range(0));
    Vault& v = vault(n);
    for (auto _ : state) {
        bench::StepTimer t{"scan/" + std::to_string(n)};
        // The measured time covers the whole trip through scalar(), coroutine included, and not
        // just the lookup inside SQLite.
        benchmark::DoNotOptimize(scalar(
            v,
            QStringLiteral(
                "SELECT COUNT(*) FROM search_index WHERE token_hash = '00000000000000000000000000000000'")));
    }
}

void BM_NotesView(benchmark::State& state)
{
    const int n = int(state.range(0));
    Vault& v = vault(n);
    for (auto _ : state) {
        bench::StepTimer t{"notes/" + std::to_string(n)};
        benchmark::DoNotOptimize(run(v.items->getNoteEntries(v.key, QString())).size());
    }
}

void BM_TasksView(benchmark::State& state)
{
    const int n = int(state.range(0));
    Vault& v = vault(n);
    for (auto _ : state) {
        // One time covers all three queries of the view together. At 10,000 items the generator
        // makes 1,500 lists with 4,500 tasks.
        bench::StepTimer t{"tasks/" + std::to_string(n)};
        benchmark::DoNotOptimize(run(v.items->getTasks(v.key)).size());
        benchmark::DoNotOptimize(run(v.items->getTaskLists(v.key)).size());
        benchmark::DoNotOptimize(run(v.items->getTaskListStats()).size());
    }
}

// Saving an edit of an existing login: seal, replace its search, note and task rows, log it.
void BM_SaveExisting(benchmark::State& state)
{
    const int n = int(state.range(0));
    Vault& v = vault(n);
    int round = 0;
    for (auto _ : state) {
        // With 1,000 ids the rounds pick items 0, 20, 40 and so on, and wrap after 50 rounds.
        const QString id = v.ids.at(round * 20 % v.ids.size()); // logins: i % 20 < 14
        // Generates the same content the item was created with, so only the name differs. In round
        // 1, item 20 becomes "Cloud personal edited 1". The increment of round comes last, after
        // both uses of it, and the timer starts after the edit is ready.
        NewItem edited = generate(round * 20);
        edited.name = *edited.name + QStringLiteral(" edited %1").arg(round++);
        bench::StepTimer t{"save/" + std::to_string(n)};
        run([](ItemsRepository* items, QString itemId, SecretKeyPtr key, NewItem item) -> QCoro::Task<bool> {
            co_await items->updateItem(itemId, key, item.name, item.payload);
            co_return true;
        }(v.items.get(), id, v.key, edited));
    }
}

// Re-indexing a page of a sync (200 items), as a device does after each page it pulls.
void BM_ReindexSyncPage(benchmark::State& state)
{
    const int n = int(state.range(0));
    Vault& v = vault(n);
    // Every iteration re-indexes the same items. mid() returns fewer than 200 when the list is
    // shorter.
    const QStringList page = v.ids.mid(0, 200);
    for (auto _ : state) {
        bench::StepTimer t{"reindex/" + std::to_string(n)};
        run([](ItemsRepository* items, QStringList ids, SecretKeyPtr key) -> QCoro::Task<bool> {
            co_await items->reindexItems(ids, key);
            co_return true;
        }(v.items.get(), page, v.key));
    }
}

// Begins with Arg and not with an arrow, because it is written after "->" in each registration.
// Both sizes of a benchmark run before the next benchmark starts, so both vaults are open at once.
#define SIZES                                                                                                \
    Arg(quorvan::bench::size(10000, 200))                                                                    \
        ->Arg(quorvan::bench::size(100000, 1000))                                                            \
        ->Unit(benchmark::kMillisecond)
// Has to stay first: the benchmarks below read the items it creates.
BENCHMARK(BM_CreateInBatches)->SIZES->Iterations(quorvan::bench::iterations(1));
BENCHMARK(BM_ListAll)->SIZES->Iterations(quorvan::bench::iterations(3));
BENCHMARK(BM_SearchTwoWords)->SIZES->Iterations(quorvan::bench::iterations(5));
BENCHMARK(BM_SearchIndexFullScan)->SIZES->Iterations(quorvan::bench::iterations(3));
BENCHMARK(BM_NotesView)->SIZES->Iterations(quorvan::bench::iterations(3));
BENCHMARK(BM_TasksView)->SIZES->Iterations(quorvan::bench::iterations(3));
BENCHMARK(BM_SaveExisting)->SIZES->Iterations(quorvan::bench::iterations(5));
BENCHMARK(BM_ReindexSyncPage)->SIZES->Iterations(quorvan::bench::iterations(5));

void printSummary()
{
    std::printf("\nItem store (best iteration, ms)        10k        100k   growth\n");
    for (const char* step : {"create", "list", "search", "save", "reindex", "scan", "notes", "tasks"}) {
        // These keys must match the names given to the step timers, which are the step, a slash
        // and the item count. A change of the full sizes in SIZES has to be repeated here.
        const double small = bench::bestMillis()[std::string(step) + "/10000"];
        const double large = bench::bestMillis()[std::string(step) + "/100000"];
        // Growth is the large time over the small one: 5 ms and 60 ms print 12.0x. A step with no
        // 10k time prints 0.0x and avoids a division by zero.
        std::printf("%-32s %10.1f %11.1f %7.1fx\n", step, small, large, small > 0 ? large / small : 0.0);
    }
    for (const auto& [n, v] : g_vaults) {
        std::printf("search_index rows at %d items: %lld\n", n, static_cast<long long>(v->searchRows));
    }
    for (const auto& [n, v] : g_vaults) {
        // Zero means the create benchmark did not run for this size, so there is nothing to
        // compare. The same check guards the division for the ratio target further down.
        if (v->plainMillis > 0) {
            const std::string step = "create " + std::to_string(n / 1000) + "k";
            bench::PlainModel::print(step.c_str(), bench::bestMillis()["create/" + std::to_string(n)],
                                     v->plainMillis);
        }
    }
    // Creating is held to the plain model of the same rows in the same run, not to a time: on a
    // loaded machine the model alone takes longer than any fixed time would allow.
    std::printf("targets: list 100k < 1000 ms, search 100k < 50 ms, save 100k < 10 ms, create within 2x of "
                "the plain model\n");
    for (const auto& [n, v] : g_vaults) {
        if (v->plainMillis > 0) {
            const std::string what = "create " + std::to_string(n) + " / plain model";
            bench::ratioTarget(what.c_str(),
                               bench::bestMillis()["create/" + std::to_string(n)] / v->plainMillis, 2.0);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Reads g_vaults, so it has to come before they are cleared.
    printSummary();
    for (auto& [n, v] : g_vaults) {
        // The services hold references to the database, so they go before it is closed. Closing is
        // a coroutine that is waited for here, while the application object still exists.
        v->items.reset();
        v->search.reset();
        v->changeLog.reset();
        run([](db::AppDatabase* d) -> QCoro::Task<bool> {
            co_await d->close();
            co_return true;
        }(v->database.get()));
    }
    // Before the application object goes: the vaults' workers and databases are Qt objects.
    g_vaults.clear();
    // The pooled threads end while OpenSSL is still set up, so each frees its own random state.
    stopBackgroundThreads();
    // Taken after printSummary() has handed over the ratio targets.
    return bench::exitStatus();
}
