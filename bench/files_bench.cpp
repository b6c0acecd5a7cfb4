// Attachments: adding and reading a 25 MiB file through the repository next to the bare file
// container in the same run, peak memory of each, and the thumbnail of a 12 MP JPEG.

#include "bench_support.h"

#include "database/db/app_database.h"
#include "foundation/crypto/file_blob_format.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "store/files/secure_file_storage.h"
#include "store/files/thumbnail_generator.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/repositories/vault_files_repository.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>

using namespace quorvan;

namespace {

constexpr qint64 kFileSize = 26214400;

QString g_root;

// Peak resident memory since the last reset, in bytes (Linux: VmHWM, reset through clear_refs).
void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) {
        refs.write("5");
    }
}
qint64 statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
        }
    }
    return 0;
}
double peakAboveStartMiB(qint64 startKb)
{
    return double(statusKb("VmHWM:") - startKb) / 1024.0;
}

QString sourceFile()
{
    const QString path = g_root + QStringLiteral("/source.bin");
    if (!QFile::exists(path)) {
        QByteArray bytes(kFileSize, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    return path;
}

struct Store {
    Store()
        : database(g_root + QStringLiteral("/db.sqlite")),
          device(QStringLiteral("bench"), QStringLiteral("Bench")), changeLog(database, crypto, device),
          storage(g_root + QStringLiteral("/support"), g_root + QStringLiteral("/tmp")),
          files(database, crypto, storage, changeLog), key(SecretKey::fromBytes(CryptoService::generateKey()))
    {
        bench::runTask(warm());
        bench::runTask(exec(
            QStringLiteral("INSERT OR IGNORE INTO items (id, type, encrypted_blob, version, last_modified) "
                           "VALUES ('bench-item', 'note', x'00', 1, 0)")));
    }
    QCoro::Task<void> warm() { co_await database.warmUp(); }
    QCoro::Task<void> exec(QString sql)
    {
        QFuture<int> done = database.execute(sql);
        co_await done;
    }

    // The store's own crypto worker; it goes after its users.
    WorkerService worker;
    CryptoService crypto{worker};
    db::AppDatabase database;
    StaticDeviceIdentity device;
    ChangeLogService changeLog;
    SecureFileStorage storage;
    VaultFilesRepository files;
    SecretKeyPtr key;
};

std::unique_ptr<Store> g_store;

Store& store()
{
    if (!g_store) {
        g_store = std::make_unique<Store>();
    }
    return *g_store;
}

void BM_BareContainerEncrypt(benchmark::State& state)
{
    const QString source = sourceFile();
    const QByteArray key = CryptoService::generateKey();
    const QString target = g_root + QStringLiteral("/bare.enc");
    const qint64 start = statusKb("VmRSS:");
    resetPeak();
    for (auto _ : state) {
        FileBlobFormat::encryptFile(target, key, source);
        // Removed outside the timing, as the repository run deletes its attachment.
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = peakAboveStartMiB(start);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_BareContainerEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_RepositoryAddFile(benchmark::State& state)
{
    const QString source = sourceFile();
    Store& s = store();
    const qint64 start = statusKb("VmRSS:");
    resetPeak();
    for (auto _ : state) {
        const VaultFile added = bench::runTask(s.files.addFile(QStringLiteral("bench-item"),
                                                               QStringLiteral("application/octet-stream"),
                                                               QStringLiteral("source.bin"), source, s.key));
        state.PauseTiming();
        bench::runTask(s.files.deleteFile(added.id));
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = peakAboveStartMiB(start);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_RepositoryAddFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_BareContainerDecrypt(benchmark::State& state)
{
    const QByteArray key = CryptoService::generateKey();
    const QString target = g_root + QStringLiteral("/bare-read.enc");
    FileBlobFormat::encryptFile(target, key, sourceFile());
    const qint64 start = statusKb("VmRSS:");
    resetPeak();
    for (auto _ : state) {
        benchmark::DoNotOptimize(FileBlobFormat::decryptFile(std::nullopt, key, target));
    }
    state.counters["peak_MiB"] = peakAboveStartMiB(start);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_BareContainerDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_RepositoryReadFileBytes(benchmark::State& state)
{
    Store& s = store();
    const VaultFile added = bench::runTask(
        s.files.addFile(QStringLiteral("bench-item"), QStringLiteral("application/octet-stream"),
                        QStringLiteral("source.bin"), sourceFile(), s.key));
    const qint64 start = statusKb("VmRSS:");
    resetPeak();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::runTask(s.files.readFileBytes(added.id, s.key)));
    }
    state.counters["peak_MiB"] = peakAboveStartMiB(start);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_RepositoryReadFileBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

QByteArray twelveMegapixelJpeg()
{
    QImage image(4000, 3000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            line[x] = qRgb(x % 256, y % 256, (x ^ y) % 256);
        }
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.write(image);
    return out;
}

void BM_Thumbnail12MpJpeg(benchmark::State& state)
{
    const QByteArray jpeg = twelveMegapixelJpeg();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ThumbnailGenerator::resize(jpeg));
    }
    state.counters["source_MiB"] = double(jpeg.size()) / 1048576.0;
}
BENCHMARK(BM_Thumbnail12MpJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Large buffers always come from (and go back to) mmap, so resident memory follows what is
    // alive instead of what the allocator keeps for later.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    QGuiApplication app(argc, argv);
    QTemporaryDir root;
    g_root = root.path();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_store.reset();
    return 0;
}
