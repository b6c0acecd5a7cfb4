// Sync runs between two cores in one process (the in-process transport: sealed requests and
// replies as over the network, without sockets): a full sync of 20,000 items and 100,000
// change-log rows into an empty core, an incremental run of 200 changes, and a 100 MB attachment
// pulled in 256 KiB chunks. Also reports the RSA work per request (one seal and one open on each
// side).
// Targets: full sync at least 5,000 ops/s; incremental under 1 s; attachment at least 50 MB/s.

#include "bench_support.h"

#include "store/sync_engine/sync_test_peer.h"
#include "support/device_crypto.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

// The sync and attachment benchmarks build their cores with makeCore, which attaches them to the
// one shared g_transport, and pair them before anything is transferred. Rows go into the databases
// by plain SQL, and the engine of the receiving core then pulls from the other. StepTimer blocks
// take the times that main prints, while PauseTiming keeps the work between rounds out of the
// framework's own figure. main has to set g_dir before a benchmark runs, as every core's folder
// lies in it.
QTemporaryDir* g_dir = nullptr;
// Counts on through all benchmarks and is not reset, so no two cores share a folder or a start
// number: the third core gets folder core3 and 41153.
int g_cores = 0;
InProcessSyncTransport g_transport;

template <class T> T wait(QFuture<T> f)
{
    return bench::runTask(awaitedFuture(std::move(f)));
}

// Returns a core that is already started and attached. The transport is handed the address of the
// core's routes, so a benchmark that runs to its end detaches the endpoint while the core still
// exists. Two cores that are to be paired get different key indexes.
std::unique_ptr<SyncTestCore> makeCore(const QString& id, int keyIndex)
{
    const int n = ++g_cores;
    auto core = std::make_unique<SyncTestCore>(g_dir->filePath(QStringLiteral("core%1").arg(n)), id, keyIndex,
                                               g_transport);
    bench::runTask(core->start(41150 + n));
    g_transport.attach(core->endpoint, &core->routes);
    return core;
}

void pair(SyncTestCore& a, SyncTestCore& b)
{
    bench::runTask(SyncTestCore::pair(a, b));
}

// `items` items, each written `opsPerItem` times by `core`, in one transaction.
void seed(SyncTestCore& core, int items, int opsPerItem, qint64 firstSequence = 1,
          const QString& prefix = "item")
{
    // Copied here so that the lambda, which captures by value, has its own id for the rows and the
    // op ids.
    const QString id = core.id;
    wait(core.database.transaction([=](db::Connection& c) {
        const QByteArray blob(600, 'b');
        qint64 sequence = firstSequence;
        // The rounds are the outer loop, so an item's operations lie `items` sequences apart. With
        // 20,000 items and 5 rounds, item0 is written at sequences 1, 20001, 40001, 60001 and
        // 80001, and the log ends at 100,000 rows.
        for (int round = 0; round < opsPerItem; ++round) {
            for (int i = 0; i < items; ++i) {
                const QString itemId = prefix + QString::number(i);
                // The time rises with the sequence, so a later round always leaves the newer time
                // on the item: item0 above ends at 1,080,001.
                const qint64 at = 1'000'000 + sequence;
                // The first round inserts the item; a later one meets the conflict and moves only
                // its two times, so the table keeps one row per item however many operations are
                // logged.
                c.execute(
                    QStringLiteral(
                        "INSERT INTO items (id, type, encrypted_name, encrypted_blob, version, "
                        "last_modified, "
                        "tombstone, size, content_modified_at, last_edited_by_device_id, file_count) "
                        "VALUES (?, 'login', x'6e', ?, 1, ?, 0, 600, ?, ?, 0) ON CONFLICT(id) DO UPDATE SET "
                        "last_modified = excluded.last_modified, content_modified_at = "
                        "excluded.last_modified"),
                    {itemId, blob, at, at, id});
                // The op id is the device id and the sequence, so a second call for the same core
                // has to start past the sequences already used, or op ids would repeat. Round 0 is
                // logged as a create, which is why such a call also needs a prefix of its own.
                c.execute(
                    QStringLiteral("INSERT INTO change_log (op_id, item_id, op_type, payload, timestamp, "
                                   "device_id, sequence) VALUES (?, ?, ?, NULL, ?, ?, ?)"),
                    {QString(id + QStringLiteral("-") + QString::number(sequence)), itemId,
                     round == 0 ? QStringLiteral("create") : QStringLiteral("update"), at, id, sequence});
                ++sequence;
            }
        }
    }));
    // The log rows were inserted directly, so the core's version vector is brought up to date from
    // them here, once the transaction has finished.
    bench::runTask(VersionVectorService(core.database).recomputeContiguous(id));
}

void BM_FullSync20kItems100kOps(benchmark::State& state)
{
    auto source = makeCore(QStringLiteral("bench-source"), 0);
    seed(*source, quorvan::bench::size(20'000, 400), 5);
    for (auto _ : state) {
        state.PauseTiming();
        // A new core for each round, since one that has synced would have nothing left to pull.
        // The source is seeded once and serves them all.
        auto empty = makeCore(QStringLiteral("bench-empty-%1").arg(g_cores), 1);
        pair(*source, *empty);
        state.ResumeTiming();
        SyncResult result;
        {
            bench::StepTimer timer{"full sync 100k ops"};
            result = bench::runTask(empty->engine.sync(source->asAllowed(), source->endpoint));
        }
        if (!result.success) {
            state.SkipWithError(result.errors.join(u';').toStdString().c_str());
            return;
        }
        // The value is assigned, not added up, and kIsRate divides it by the time of the whole
        // run, so it is the true rate for the single iteration registered below.
        state.counters["ops_per_s"] =
            benchmark::Counter(quorvan::bench::size(100'000, 2'000), benchmark::Counter::kIsRate);
        state.counters["pulled_items"] = result.pulled;
        state.PauseTiming();
        g_transport.detach(empty->endpoint);
        wait(empty->database.close());
        state.ResumeTiming();
    }
    g_transport.detach(source->endpoint);
    wait(source->database.close());
}

void BM_Incremental200Changes(benchmark::State& state)
{
    auto a = makeCore(QStringLiteral("inc-a"), 0);
    auto b = makeCore(QStringLiteral("inc-b"), 1);
    pair(*a, *b);
    seed(*a, 2'000, 1);
    // Brings b level with a's first 2,000 items before the loop, so that a timed run has only the
    // new changes to fetch.
    bench::runTask(b->engine.sync(a->asAllowed(), a->endpoint));
    qint64 next = 2'001;
    for (auto _ : state) {
        state.PauseTiming();
        // Round one writes sequences 2001 to 2200 under the prefix "inc-2001-", round two 2201 to
        // 2400 under "inc-2201-". The new names make 200 separate items each time, which the check
        // for exactly 200 pulled relies on.
        seed(*a, 200, 1, next, QStringLiteral("inc-%1-").arg(next));
        next += 200;
        state.ResumeTiming();
        SyncResult result;
        {
            bench::StepTimer timer{"incremental 200 changes"};
            result = bench::runTask(b->engine.sync(a->asAllowed(), a->endpoint));
        }
        if (!result.success || result.pulled != 200) {
            state.SkipWithError("incremental run did not pull 200 items");
            return;
        }
    }
    for (auto* core : {a.get(), b.get()}) {
        g_transport.detach(core->endpoint);
        wait(core->database.close());
    }
}

void BM_Attachment100MB(benchmark::State& state)
{
    const qint64 kSize = quorvan::bench::size(100 * 1000 * 1000, 4 * 1000 * 1000);
    auto a = makeCore(QStringLiteral("blob-a"), 0);
    auto b = makeCore(QStringLiteral("blob-b"), 1);
    pair(*a, *b);
    QByteArray blob(kSize, Qt::Uninitialized);
    for (qint64 i = 0; i < kSize; ++i) {
        // Computed from the index, so the content varies along the file yet is the same in every
        // run. Byte 1, for example, is 2654435761 >> 13 = 324027, of which the low eight bits,
        // 187, are kept.
        blob[i] = char((i * 2654435761ULL) >> 13);
    }
    const QString checksum =
        QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toHex());
    {
        // The block ends the QFile's life, which flushes and closes it before the other core asks
        // for the content.
        QFile file(a->storage.blobPath(QStringLiteral("big")));
        file.open(QIODevice::WriteOnly);
        file.write(blob);
    }
    // Frees the copy in memory; from here on only the file and its checksum are needed.
    blob.clear();
    const QString insert = QStringLiteral("INSERT INTO vault_files (id, item_id, encrypted_name, "
                                          "encrypted_mime_type, size_bytes, cipher_size, checksum, "
                                          "dek_wrapped, blob_available, created_at, last_modified) VALUES "
                                          "('big', 'item', x'6e', x'6d', ?, ?, ?, x'6b', "
                                          "?, 1, 1)");
    // Both cores know the file by the same id and checksum, but only a has its content: the last
    // value bound is blob_available, true on a and false on b.
    wait(a->database.execute(insert, {kSize, kSize, checksum, true}));
    wait(b->database.execute(insert, {kSize, kSize, checksum, false}));
    for (auto _ : state) {
        bool done = false;
        {
            bench::StepTimer timer{"attachment 100 MB"};
            done = bench::runTask(
                b->engine.fetchFileBlob(checksum, QStringLiteral("big"), a->asAllowed(), a->endpoint));
        }
        if (!done) {
            state.SkipWithError("the blob did not arrive");
            return;
        }
        // Per iteration: a plain rate would divide one transfer's 100 MB by the time of all of them.
        state.counters["MB_per_s"] = benchmark::Counter(100, benchmark::Counter::kIsIterationInvariantRate);
        state.PauseTiming();
        // Puts b back to a row without content, on disk and in the database, so that the next
        // round transfers the whole file again.
        QFile::remove(b->storage.blobPath(QStringLiteral("big")));
        wait(b->database.execute(QStringLiteral("UPDATE vault_files SET blob_available = 0")));
        state.ResumeTiming();
    }
    for (auto* core : {a.get(), b.get()}) {
        g_transport.detach(core->endpoint);
        wait(core->database.close());
    }
}

// The RSA share of one request: seal (OAEP encrypt + PSS sign) and open (PSS verify + OAEP decrypt).
void BM_RsaPerRequest(benchmark::State& state)
{
    // The keys and the device's services are set up before the loop, so making them is not part of
    // the step's time.
    const RsaKeyPair& sender = pooledKeyPair(0);
    const RsaKeyPair& recipient = pooledKeyPair(1);
    const Payload payload{{"afterVector", "{}"}, {"limit", 200}};
    const quorvan::test::DeviceCrypto device;
    for (auto _ : state) {
        bench::StepTimer timer{"seal and open one request"};
        const SyncPackage p = bench::runTask(
            device.packages.encryptForDevice(payload, PackagePurpose::request("/sync/pull"), "r",
                                             recipient.publicKey, "s", sender.privateKey));
        // Opening takes the same purpose and device ids as sealing, with the keys' roles swapped:
        // the sender's public key checks the signature and the recipient's private key unwraps the
        // session key.
        bench::runTask(device.packages.openPackage("r", p.requestId, "s", p,
                                                   PackagePurpose::request("/sync/pull"), sender.publicKey,
                                                   recipient.privateKey));
    }
}

} // namespace

// Real time, because the default is the CPU time of the calling thread, which would miss work done
// on other threads; the rate counters divide by the same time.
BENCHMARK(BM_FullSync20kItems100kOps)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(1))
    ->UseRealTime();
BENCHMARK(BM_Incremental200Changes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(5))
    ->UseRealTime();
BENCHMARK(BM_Attachment100MB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(quorvan::bench::iterations(2))
    ->UseRealTime();
BENCHMARK(BM_RsaPerRequest)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(50));

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    if (!bench::runBenchmarks(argc, argv)) {
        return 1;
    }
    bench::printBestMillis();
    // The targets are printed for the reader; main does not compare the times with them, and its
    // exit code does not depend on them.
    std::printf("targets: full sync >= 5,000 ops/s (100k ops < 20,000 ms); incremental < 1,000 ms; "
                "100 MB attachment >= 50 MB/s (< 2,000 ms)\n");
    quorvan::bench::endProgram();
    return 0;
}
