// The sync core's hot paths: applying one 200-operation batch, selecting a page from a change log
// of 100,000 rows, and sealing and opening a 4 MiB page next to its floor (AES-256-GCM over the
// same bytes plus one RSA operation), measured in the same run.
// Targets: batch under 100 ms; page under 20 ms; seal and open each within 2x of the floor with the
// page's own text (its JSON written and the Base64 of its box), which no page can beat.

#include "bench_support.h"

#include "database/db/app_database.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/background_threads.h"
#include "foundation/worker/crypto_service.h"
#include "services/sync/sync_crypto_service.h"
#include "store/sync/changelog_selector.h"
#include "store/sync/remote_change_applier.h"
#include "support/device_crypto.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <QCoro/QCoroFuture>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace quorvan;
using namespace quorvan::sync;

namespace {

QTemporaryDir* g_dir = nullptr;
int g_dbCount = 0;

template <class T> QCoro::Task<T> awaited(QFuture<T> f)
{
    co_return co_await f;
}

std::unique_ptr<db::AppDatabase> freshDatabase()
{
    auto database =
        std::make_unique<db::AppDatabase>(g_dir->filePath(QStringLiteral("db%1.sqlite").arg(++g_dbCount)));
    bench::runTask(awaited(database->warmUp()));
    return database;
}

QList<SyncChange> batch(int round)
{
    QList<SyncChange> changes;
    for (int i = 0; i < 200; ++i) {
        SyncChange c;
        c.opId = QStringLiteral("op-%1-%2").arg(round).arg(i);
        c.itemId = QStringLiteral("item-%1").arg(i % 150);
        c.opType = op::update;
        c.timestamp = 1000 + round * 1000 + i;
        c.sourceDeviceId = QStringLiteral("peer");
        c.sequence = round * 200 + i + 1;
        c.item = Json{{"id", c.itemId.toStdString()},
                      {"type", "note"},
                      {"encryptedName", "bmFtZQ=="},
                      {"encryptedBlob", QByteArray(600, 'b').toBase64().toStdString()},
                      {"version", 1},
                      {"lastModified", c.timestamp},
                      {"tombstone", false},
                      {"size", 600},
                      {"lastEditedByDeviceId", "peer"},
                      {"lastEditedByLabel", nullptr},
                      {"contentModifiedAt", c.timestamp}};
        c.links = QList<Json>();
        c.taskIndex =
            Json{{"itemId", c.itemId.toStdString()}, {"isCompleted", false}, {"lastModified", c.timestamp}};
        changes.append(c);
    }
    return changes;
}

void BM_ApplyBatch200(benchmark::State& state)
{
    auto database = freshDatabase();
    RemoteChangeApplier applier(*database);
    int round = 0;
    for (auto _ : state) {
        const QList<SyncChange> changes = batch(round++);
        bench::StepTimer t{"apply 200-op batch"};
        benchmark::DoNotOptimize(bench::runTask(applier.applyBatch(changes, QStringLiteral("own"))));
    }
}

void BM_SelectPageOf100k(benchmark::State& state)
{
    auto database = freshDatabase();
    bench::runTask(awaited(database->transaction([](db::Connection& c) {
        for (int i = 0; i < 1000; ++i) {
            c.execute(QStringLiteral(
                          "INSERT INTO items (id, type, encrypted_blob, version, last_modified, tombstone, "
                          "size, file_count) VALUES (?, 'note', ?, 1, 1, 0, 0, 0)"),
                      {QStringLiteral("item-%1").arg(i), QByteArray(400, 'x')});
        }
        for (int i = 0; i < quorvan::bench::size(100'000, 5'000); ++i) {
            c.execute(QStringLiteral(
                          "INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, device_id, "
                          "sequence) VALUES (?, ?, 'update', ?, 1, ?, ?)"),
                      {QStringLiteral("op-%1").arg(i), QStringLiteral("item-%1").arg(i % 1000),
                       QByteArray(300, 'p'), QStringLiteral("origin-%1").arg(i % 4), qint64(i / 4 + 1)});
        }
    })));
    ChangelogSelector selector(*database);
    // A peer halfway through every origin: the page starts in the middle of the log.
    const VersionVector peer(
        {{"origin-0", 12'500}, {"origin-1", 12'500}, {"origin-2", 12'500}, {"origin-3", 12'500}});
    for (auto _ : state) {
        bench::StepTimer t{"select page (200) of 100k"};
        benchmark::DoNotOptimize(bench::runTask(selector.select(peer, 200)));
    }
}

void BM_SealOpen4MiB(benchmark::State& state)
{
    const quorvan::test::DeviceCrypto device;
    const RsaKeyService& rsa = device.rsa;
    static const RsaKeyPair sender = rsa.generateKeyPair();
    static const RsaKeyPair recipient = rsa.generateKeyPair();
    const SyncCryptoService& service = device.packages;
    Json payload = Json::object();
    payload["changes"] = QByteArray(quorvan::bench::size(3 * 1024 * 1024, 256 * 1024), 'c')
                             .toBase64()
                             .toStdString(); // ~4 MiB of JSON
    const QString purpose = PackagePurpose::request(QStringLiteral("/sync/push"));
    const QByteArray plain = QByteArray::fromStdString(payload.dump());
    const QByteArray key = CryptoService::generateKey();
    for (auto _ : state) {
        QByteArray box;
        {
            bench::StepTimer t{"floor: seal (GCM + RSA sign)"};
            box = sealed_box::seal(plain, key);
            benchmark::DoNotOptimize(rsa.signPss(plain, sender.privateKey));
        }
        {
            bench::StepTimer t{"floor: open (GCM + RSA decrypt)"};
            benchmark::DoNotOptimize(sealed_box::open(box, key));
            benchmark::DoNotOptimize(
                rsa.decrypt(rsa.encrypt(QStringLiteral("k"), recipient.publicKey), recipient.privateKey));
        }
        // A page cannot cost less than its own text next to the crypto floor: the JSON written and
        // the Base64 of its box when sealed, the Base64 read when opened.
        QByteArray text;
        {
            bench::StepTimer t{"floor: seal with the page's text"};
            const QByteArray written = QByteArray::fromStdString(payload.dump());
            const QByteArray sealed = sealed_box::seal(written, key);
            text = sealed.toBase64();
            benchmark::DoNotOptimize(rsa.signPss(text, sender.privateKey));
        }
        {
            bench::StepTimer t{"floor: open with the page's text"};
            benchmark::DoNotOptimize(sealed_box::open(QByteArray::fromBase64(text), key));
            benchmark::DoNotOptimize(
                rsa.decrypt(rsa.encrypt(QStringLiteral("k"), recipient.publicKey), recipient.privateKey));
        }
        SyncPackage package;
        {
            bench::StepTimer t{"seal 4 MiB page"};
            package = bench::runTask(
                service.encryptForDevice(payload, purpose, "b", recipient.publicKey, "a", sender.privateKey));
        }
        {
            bench::StepTimer t{"open 4 MiB page"};
            benchmark::DoNotOptimize(bench::runTask(service.openPackage(
                "b", std::nullopt, "a", package, purpose, sender.publicKey, recipient.privateKey)));
        }
    }
}

} // namespace

BENCHMARK(BM_ApplyBatch200)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(10));
BENCHMARK(BM_SelectPageOf100k)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(20));
BENCHMARK(BM_SealOpen4MiB)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(5));

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }
    bench::printBestMillis(34, 8);
    std::printf("targets: apply < 100 ms; select < 20 ms; seal and open each < 2x the floor with the page's "
                "text\n");
    // The pooled threads end while OpenSSL is still set up, so each frees its own random state.
    stopBackgroundThreads();
    auto& best = bench::bestMillis();
    if (best.count("seal 4 MiB page") && best.count("open 4 MiB page")) {
        bench::ratioTarget("seal / floor with the page's text",
                           best["seal 4 MiB page"] / best["floor: seal with the page's text"], 2.0);
        bench::ratioTarget("open / floor with the page's text",
                           best["open 4 MiB page"] / best["floor: open with the page's text"], 2.0);
    }
    return bench::exitStatus();
}
