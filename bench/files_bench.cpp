// Attachments: adding and reading a 25 MiB file through the repository next to the bare file
// container in the same run, peak memory of each, and the thumbnail of a 12 MP JPEG. Sealing is
// also printed as a share of the disk's own rate: the same number of bytes written and synced
// in the same folder, through a temporary file and a rename as the container is.
// Target: sealing at 80 % or more of the disk's rate.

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

#include <cstdio>
#include <malloc.h>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace quorvan;

namespace {

// The first size is 25 MiB (25 * 1048576). Both sizes are multiples of 4, which sourceFile() needs
// to fill its buffer with whole 32-bit words.
const qint64 kFileSize = quorvan::bench::size(26214400, 8 * 1024 * 1024);

// Path of the temporary folder that main() owns. It must be set before sourceFile() or store() is
// first called, as both build their paths from it.
QString g_root;

// Peak resident memory since the last reset, in bytes (Linux: VmHWM, reset through clear_refs).
void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // If the file cannot be opened, the peak is not reset, and the figure then still holds
    // whatever earlier benchmarks reached.
    if (refs.open(QIODevice::WriteOnly)) {
        refs.write("5");
    }
}
// Gives the number of the first line that starts with the field, or 0 if there is none or the file
// cannot be read. The field includes its colon: from "VmRSS:   51200 kB" the text after it is
// trimmed to "51200 kB" and cut at the space, which gives 51200.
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
// The start is the resident size taken just before the peak was reset, so what the process already
// held is left out. A start of 51200 kB and a peak of 153600 kB give 100 MiB.
double peakAboveStartMiB(qint64 startKb)
{
    return double(statusKb("VmHWM:") - startKb) / 1024.0;
}

// Written on the first call and reused by later ones. Callers fetch the path before they take
// their memory baseline, so the buffer used here does not enter their peak.
QString sourceFile()
{
    const QString path = g_root + QStringLiteral("/source.bin");
    if (!QFile::exists(path)) {
        QByteArray bytes(kFileSize, Qt::Uninitialized);
        // fillRange() counts 32-bit words, not bytes, hence the division by 4.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    return path;
}

// Members are built in the order of their declaration and destroyed in reverse. Each service is
// constructed from ones declared above it, so moving a member can hand a constructor something
// that does not exist yet.
struct Store {
    Store()
        : database(g_root + QStringLiteral("/db.sqlite")),
          device(QStringLiteral("bench"), QStringLiteral("Bench")), changeLog(database, crypto, device),
          storage(g_root + QStringLiteral("/support"), g_root + QStringLiteral("/tmp")),
          files(database, crypto, storage, changeLog), key(SecretKey::fromBytes(CryptoService::generateKey()))
    {
        bench::runTask(warm());
        // The repository benchmarks attach their files to this item id. OR IGNORE leaves an
        // existing row as it is.
        bench::runTask(exec(
            QStringLiteral("INSERT OR IGNORE INTO items (id, type, encrypted_blob, version, last_modified) "
                           "VALUES ('bench-item', 'note', x'00', 1, 0)")));
    }
    QCoro::Task<void> warm() { co_await database.warmUp(); }
    // The statement is taken by value, so the coroutine keeps its own copy while it is suspended.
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

// Released by main() while the application object and the temporary folder still exist; left to
// static destruction, it would outlive both.
std::unique_ptr<Store> g_store;

// Built on first use, so a run limited to the bare container benchmarks never opens a database.
// The benchmarks call it before their loop, which keeps the setup out of the timing.
Store& store()
{
    if (!g_store) {
        g_store = std::make_unique<Store>();
    }
    return *g_store;
}

// These names are keys as well as labels: the timers record under them and main() looks the times
// up by them.
constexpr const char* kDiskStep = "disk: write + fsync 25 MiB";
constexpr const char* kSealStep = "seal 25 MiB (bare container)";
constexpr const char* kAddStep = "add 25 MiB (repository)";

// The container's length: what the disk is asked to take for one sealing.
qint64 containerSize()
{
    return qint64(*FileBlobFormat::expectedLength(quint64(kFileSize), FileBlobFormat::kChunkSize));
}

// write() may take fewer bytes than asked, so the loop carries on from where it stopped. A result
// of 0 also ends the program, since it would otherwise repeat forever, and a file cut short would
// give a false rate.
void writeOrDie(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0) {
            std::perror("disk bench write");
            std::abort();
        }
        data += n;
        length -= std::size_t(n);
    }
}

// The disk's own rate for one container: written in the sealing's 1 MiB pieces to a temporary
// file in the same folder, each handed to the disk at once, synced, renamed into place. The bytes
// are ready beforehand.
void BM_DiskWriteSync(benchmark::State& state)
{
    // Sized as the container and not as the source, so that the disk's work matches that of one
    // sealing.
    QByteArray bytes(containerSize(), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    const QByteArray part = QFile::encodeName(g_root + QStringLiteral("/disk.part"));
    const QByteArray target = QFile::encodeName(g_root + QStringLiteral("/disk.bin"));
    for (auto _ : state) {
        {
            // The inner block ends the timer before the clean-up below, which therefore counts in
            // neither clock.
            bench::StepTimer timer{kDiskStep};
            const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                std::perror("disk bench open");
                std::abort();
            }
            for (qint64 at = 0; at < bytes.size(); at += FileBlobFormat::kChunkSize) {
                // The last piece may be shorter: a length of 2.5 chunks is written as 1, 1 and
                // 0.5.
                const qint64 n = std::min<qint64>(FileBlobFormat::kChunkSize, bytes.size() - at);
                writeOrDie(fd, bytes.constData() + at, std::size_t(n));
                // Handed to the disk at once, as the container writer does.
                ::sync_file_range(fd, at, n, SYNC_FILE_RANGE_WRITE);
            }
            // The order matters: sync_file_range() only starts the writing, while fsync() waits
            // until the data is on the disk, and only then does the file get its final name. The
            // first call that fails stops the chain.
            if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(part.constData(), target.constData()) != 0) {
                std::perror("disk bench sync");
                std::abort();
            }
        }
        state.PauseTiming();
        ::unlink(target.constData());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
// Wall time is what counts here, because waiting for the disk uses hardly any processor time.
BENCHMARK(BM_DiskWriteSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_BareContainerEncrypt(benchmark::State& state)
{
    const QString source = sourceFile();
    const QByteArray key = CryptoService::generateKey();
    const QString target = g_root + QStringLiteral("/bare.enc");
    // The baseline is read and the peak reset only after the source file and key exist, so neither
    // adds to the result.
    const qint64 start = statusKb("VmRSS:");
    resetPeak();
    for (auto _ : state) {
        {
            bench::StepTimer timer{kSealStep};
            FileBlobFormat::encryptFile(target, key, source);
        }
        // Removed outside the timing, as the repository run deletes its attachment.
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    // Read once after the loop, so it is the highest point of all the passes together.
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
        // Declared outside the timed block because the deletion below needs its id.
        VaultFile added;
        {
            bench::StepTimer timer{kAddStep};
            added = bench::runTask(s.files.addFile(QStringLiteral("bench-item"),
                                                   QStringLiteral("application/octet-stream"),
                                                   QStringLiteral("source.bin"), source, s.key));
        }
        // Each pass removes its attachment untimed, so that the next one starts from a store of
        // the same size.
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
    // Sealed once before the loop with the same key that the passes use to open it.
    FileBlobFormat::encryptFile(target, key, sourceFile());
    const qint64 start = statusKb("VmRSS:");
    resetPeak();
    for (auto _ : state) {
        // With no target path the content comes back in memory. The result is a temporary that is
        // freed within each pass, so passes do not add up in the peak.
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
            // Gives a pattern that is the same on every run. At x = 300, y = 5 the pixel is red 44
            // (300 % 256), green 5 and blue 41 (300 ^ 5 = 297, 297 % 256).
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
        // The input is the encoded JPEG, so decoding its 12 million pixels is part of the measured
        // time; making the image is not.
        benchmark::DoNotOptimize(ThumbnailGenerator::resize(jpeg));
    }
    state.counters["source_MiB"] = double(jpeg.size()) / 1048576.0;
}
BENCHMARK(BM_Thumbnail12MpJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Must be set before QGuiApplication is constructed, which is when Qt picks its platform
    // plugin. The offscreen one needs no display.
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
    // Closes the store before root, declared above, deletes the folder that holds its database.
    g_store.reset();
    // Best of each, in MB/s (10^6 bytes) of the container written.
    const auto rate = [](const char* step) -> double {
        // Bytes / 1000 / ms equals MB/s: 26,000,000 bytes in 50 ms give 520. A step that did not
        // run gives 0, which the checks below use to leave out its line. All steps are credited
        // with the same container length, so their shares compare times alone.
        const auto it = bench::bestMillis().find(step);
        return it == bench::bestMillis().end() ? 0.0 : double(containerSize()) / 1e3 / it->second;
    };
    std::printf("\nbest times (ms)\n");
    for (const auto& [name, ms] : bench::bestMillis()) {
        std::printf("  %-34s %8.2f\n", name.c_str(), ms);
    }
    const double disk = rate(kDiskStep);
    if (disk > 0) {
        for (const char* step : {kSealStep, kAddStep}) {
            if (rate(step) > 0) {
                std::printf("%s: %.0f MB/s, disk %.0f MB/s, %.0f %%\n", step, rate(step), disk,
                            100.0 * rate(step) / disk);
            }
        }
    }
    std::printf("target: sealing at 80 %% or more of the disk's rate\n");
    // Checked only when both steps ran. Sealing at 450 MB/s on a disk of 500 MB/s gives 0.90,
    // above the 0.8 asked for.
    if (disk > 0 && rate(kSealStep) > 0) {
        bench::ratioTarget("sealing / the disk's rate", rate(kSealStep) / disk, 0.8, false);
    }
    quorvan::bench::endProgram();
    return bench::exitStatus();
}
