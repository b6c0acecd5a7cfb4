// Backups of a vault of 10,000 items with 200 MiB of attachments: writing with external blobs
// (a fresh set, so every blob is copied) and with embedded blobs, verifying, and restoring;
// attachment throughput and peak resident memory next to the archive size.

#include "bench_vault.h"

#include "foundation/crypto/sealed_box.h"
#include "foundation/worker/item_cipher.h"
#include "services/backup/backup_service.h"
#include "store/files/secure_file_storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>

using namespace quorvan;

namespace {

// Measures creating, verifying and restoring backups of one vault that the first benchmark to run
// builds and the others share. The two creating benchmarks leave the path of their last archive in
// g_embedded and g_external; verifying reads the first and restoring the second, so each needs its
// creating benchmark earlier in the same run, which the order of registration gives. Peak memory
// comes from the kernel's per-process high-water mark, reset before the measured work and read
// after it. main sets the root folder before a benchmark runs and drops the vault while the
// application object still exists.
const int kItems = quorvan::bench::size(10000, 300);
const int kFiles = quorvan::bench::size(200, 10);
constexpr qint64 kFileBytes = 1 << 20;

QString g_root;

// Writing 5 to clear_refs makes the kernel lower the high-water mark to the present resident size.
// Where the file can't be opened nothing changes, and the next peak still includes whatever ran
// before.
void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) {
        refs.write("5");
    }
}
// The line reads like "VmHWM:   524288 kB": cutting the 6 characters of the label and trimming
// leaves the figure as the first field, and 524288 / 1024 gives 512 MiB. The result is 0 when the
// file can't be read or has no such line.
double peakMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return 0;
}

struct Vault : bench::BenchVault {
    Vault() : bench::BenchVault(g_root + QStringLiteral("/vault"))
    {
        addAccount();
        const QByteArray key = auth->dataKey()->bytes();
        storage = std::make_unique<SecureFileStorage>(root + QStringLiteral("/support"),
                                                      root + QStringLiteral("/tmp"));
        backups = std::make_unique<BackupService>(*database, *auth, *storage, device, rsa);

        // Items sealed as the item store seals them, written in one transaction.
        std::vector<db::SqlArgs> rows;
        for (int i = 0; i < kItems; ++i) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // One millisecond apart for each item. The same stamp goes into the associated data of
            // both seals and into the row's two time columns, so a change to one has to be made to
            // the others.
            const qint64 stamp = 1700000000000 + i;
            const QByteArray payload =
                QStringLiteral(
                    R"([{"key":"notes","label":"Notes","value":"entry %1 about the garden and travel plans","type":"text"}])")
                    .arg(i)
                    .toUtf8();
            rows.push_back(
                {id, QStringLiteral("note"),
                 sealed_box::seal(QStringLiteral("Item %1").arg(i).toUtf8(), key,
                                  ItemCipher::aad(stamp, ItemField::name, id, QStringLiteral("note"))),
                 sealed_box::seal(payload, key,
                                  ItemCipher::aad(stamp, ItemField::payload, id, QStringLiteral("note"))),
                 stamp});
            itemIds << id;
        }
        QStringList fileIds;
        for (int i = 0; i < kFiles; ++i) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // Left uninitialized because the fill covers it whole: 1048576 / 4 = 262144 words,
            // which needs kFileBytes to be a multiple of 4. Random bytes don't compress, so the
            // attachments keep their full weight in an archive.
            QByteArray blob(kFileBytes, Qt::Uninitialized);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(blob.data()),
                                                  int(kFileBytes / 4));
            QFile f(storage->blobPath(id));
            f.open(QIODevice::WriteOnly);
            f.write(blob);
            fileIds << id;
        }
        // The transaction's lambda captures copies, so it doesn't reach into this object. runTask
        // waits for the commit, and the vault is complete when the constructor returns.
        const QStringList ids = itemIds;
        bench::runTask(bench::awaited(database->transaction([rows, fileIds, ids](db::Connection& c) {
            auto insert = c.prepare(
                QStringLiteral("INSERT INTO items (id, type, encrypted_name, encrypted_blob, version, "
                               "last_modified, content_modified_at) VALUES (?, ?, ?, ?, 1, ?, ?)"));
            for (const auto& r : rows) {
                // r[4], the stamp, is bound twice: for last_modified and for content_modified_at.
                insert->run({r[0], r[1], r[2], r[3], r[4], r[4]});
            }
            // File i belongs to item i, so kFiles must not exceed kItems (200 of 10000, or 10 of
            // 300 in the smoke run). Both sizes are the blob's length, as it was written to disk
            // unchanged.
            for (int i = 0; i < fileIds.size(); ++i) {
                c.execute(QStringLiteral(
                              "INSERT INTO vault_files (id, item_id, encrypted_name, encrypted_mime_type, "
                              "size_bytes, cipher_size, checksum, dek_wrapped, created_at, last_modified) "
                              "VALUES (?, ?, x'00', x'00', ?, ?, 'c', x'00', 1, 1)"),
                          {fileIds[i], ids[i], kFileBytes, kFileBytes});
            }
        })));
    }
    // Runs before the members and the base are destroyed, so the backup service is gone before its
    // storage and before the base closes the database.
    ~Vault() { backups.reset(); }
    std::unique_ptr<SecureFileStorage> storage;
    std::unique_ptr<BackupService> backups;
    QStringList itemIds;
};

std::unique_ptr<Vault> g_vault;
// Each benchmark calls this ahead of its loop, which keeps the costly set-up out of the timings.
Vault& vault()
{
    if (!g_vault) {
        g_vault = std::make_unique<Vault>();
    }
    return *g_vault;
}
QString g_external;
QString g_embedded;

// bytes is the amount of one iteration; kIsRate divides the total by the elapsed time. Two
// iterations over 200 files of 1 MiB make 419.4 MB, so 4 seconds give about 105 MB/s. The rate
// counts in units of 10^6 bytes, the peak in MiB.
void report(benchmark::State& state, qint64 bytes)
{
    state.counters["attachments_MBps"] =
        benchmark::Counter(double(bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_MiB"] = peakMiB();
}

void BM_BackupExternalBlobs(benchmark::State& state)
{
    Vault& v = vault();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString dir = g_root + QStringLiteral("/set%1").arg(++n);
        // Reset on every pass with the clock stopped, so the peak reported after the loop is that
        // of the last backup alone.
        resetPeak();
        state.ResumeTiming();
        BackupService::CreateOptions options;
        options.externalBlobs = true;
        g_external = bench::runTask(v.backups->createBackup(dir, options)).filePath;
    }
    report(state, kFiles * kFileBytes);
    state.counters["archive_MiB"] = double(QFileInfo(g_external).size()) / 1048576.0;
}
BENCHMARK(BM_BackupExternalBlobs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorvan::bench::iterations(2));

void BM_BackupEmbeddedBlobs(benchmark::State& state)
{
    Vault& v = vault();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString dir = g_root + QStringLiteral("/embedded%1").arg(++n);
        resetPeak();
        state.ResumeTiming();
        g_embedded = bench::runTask(v.backups->createBackup(dir)).filePath;
    }
    report(state, kFiles * kFileBytes);
    state.counters["archive_MiB"] = double(QFileInfo(g_embedded).size()) / 1048576.0;
}
BENCHMARK(BM_BackupEmbeddedBlobs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorvan::bench::iterations(2));

void BM_VerifyEmbedded(benchmark::State& state)
{
    Vault& v = vault();
    resetPeak();
    for (auto _ : state) {
        bench::runTask(v.backups->verifyBackup(g_embedded));
    }
    // The rate here is taken over the size of the whole archive, items included, not over the
    // attachments alone.
    report(state, QFileInfo(g_embedded).size());
}
BENCHMARK(BM_VerifyEmbedded)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorvan::bench::iterations(2));

// Restores into the same vault the archive was made from. The callback adds up over all
// iterations, hence the division below; it may hold the counter by reference because runTask
// returns only once the restore has ended.
void BM_Restore10kItems(benchmark::State& state)
{
    Vault& v = vault();
    resetPeak();
    int reports = 0;
    for (auto _ : state) {
        bench::runTask(v.backups->restoreBackup(g_external, [&](double, const QString&) { ++reports; }));
    }
    state.counters["progress_reports"] = reports / double(state.iterations());
    state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_Restore10kItems)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorvan::bench::iterations(2));

} // namespace

int main(int argc, char** argv)
{
    // A fixed threshold turns off glibc's habit of raising it as large blocks are freed. Blocks
    // from 1 MiB up then get mappings of their own and return to the system when freed, instead of
    // staying resident and lifting the measured peak.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    g_root = root.path();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // keep() didn't make the vault, so endProgram() wouldn't drop it. It has to go here, while the
    // event loop can still run its closing tasks and before root deletes the folder under it.
    g_vault.reset();
    quorvan::bench::endProgram();
    return 0;
}
