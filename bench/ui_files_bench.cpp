// Attachment preview: first show of a 25 MiB PDF and of a 12 MP photo (decrypt, decode, draw),
// and paging to a neighbour already in the file cache.

#include "bench_support.h"

#include "database/db/app_database.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/worker_service.h"
#include "store/files/secure_file_storage.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/vault_files_repository.h"
#include "widgets/files/file_preview_screen.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <QCoro/QCoroFuture>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvan;

namespace {

// Directory for the database, the storage folders and the generated source files. main sets it
// before the first benchmark runs; if it were empty, the paths built from it would start at the
// file system root.
QString g_root;

// Random pixels hardly compress, which keeps the generated files large. The seed is fixed, so a
// given size and seed yield the same picture on each run.
QImage noise(int width, int height, quint32 seed = 7)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < height; ++y) {
        // Rows are addressed through scanLine because QImage may pad them; each RGB32 pixel is one
        // 32-bit value.
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Keeps 24 random colour bits and sets the top byte to FF, as RGB32 expects:
            // 0x12345678 becomes 0xFF345678.
            line[x] = 0xFF000000u | (rng.generate() & 0x00FFFFFFu);
        }
    }
    return image;
}

// Replaces a file of the same name. The QFile closes when the function returns, so the caller gets
// the path of a fully written file.
QString writeFile(const QString& name, const QByteArray& bytes)
{
    const QString path = g_root + QLatin1Char('/') + name;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

// A PDF just under the 25 MiB attachment limit: a different noise picture fills each page (the
// writer stores a 2850 x 2850 one as a JPEG of about 8.9 MB; the last is a little smaller).
QString bigPdf()
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    QPainter p(&writer);
    for (quint32 page = 0; page < 3; ++page) {
        // The painter already starts on a first page; calling newPage for it too would leave a
        // blank page in front.
        if (page > 0) {
            writer.newPage();
        }
        // The smaller last picture keeps the total under the limit: 8.9 + 8.9 + about 8.2 MB is
        // roughly 26.0 MB, and 25 MiB is 26.2 MB.
        const int side = page < 2 ? 2850 : 2730;
        p.drawImage(QRect(0, 0, writer.width(), writer.height()), noise(side, side, 7 + page));
    }
    // Ending the painter completes the document in `out`. Left to the destructor, that would
    // happen only after the bytes had been written to the file.
    p.end();
    return writeFile(QStringLiteral("big.pdf"), out);
}

// A 4000 x 3000 JPEG (12 MP).
QString photo(int seed)
{
    QImage image = noise(4000, 3000);
    QPainter p(&image);
    // The noise is the same for each photo, so this coloured quarter is what tells them apart:
    // seed 0 gives hue 0, seed 1 hue 60. Hues end at 359, so seeds up to 5 are valid.
    p.fillRect(0, 0, 2000, 1500, QColor::fromHsv(seed * 60, 200, 200));
    p.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return writeFile(QStringLiteral("photo%1.jpg").arg(seed), out);
}

// Members are initialised in the order they are declared, not in the order of the initialiser
// list, and destroyed in reverse. Each one must therefore stay below the members it is built from:
// `changeLog` after the database, crypto and device, `files` after the storage and change log,
// `cache` after the storage.
struct Store {
    Store()
        : database(g_root + QStringLiteral("/db.sqlite")),
          device(QStringLiteral("bench"), QStringLiteral("Bench")), changeLog(database, crypto, device),
          storage(g_root + QStringLiteral("/support"), g_root + QStringLiteral("/tmp")),
          files(database, crypto, storage, changeLog), cache(storage, false),
          key(SecretKey::fromBytes(CryptoService::generateKey()))
    {
        // Puts the item row in place before files are added under its id.
        bench::runTask(prepare());
        pdf = bench::runTask(files.addFile(QStringLiteral("bench-item"), QStringLiteral("application/pdf"),
                                           QStringLiteral("big.pdf"), bigPdf(), key));
        // Both photos carry the same name in the vault, but come from different source files,
        // photo0.jpg and photo1.jpg.
        for (int i = 0; i < 2; ++i) {
            photos << bench::runTask(files.addFile(QStringLiteral("bench-item"), QStringLiteral("image/jpeg"),
                                                   QStringLiteral("photo.jpg"), photo(i), key));
        }
    }
    QCoro::Task<void> prepare()
    {
        co_await database.warmUp();
        // OR IGNORE leaves a row that already has this id as it is. The one-byte blob only fills
        // the column; nothing here opens the item itself.
        QFuture<int> done = database.execute(
            QStringLiteral("INSERT OR IGNORE INTO items (id, type, encrypted_blob, version, last_modified) "
                           "VALUES ('bench-item', 'note', x'00', 1, 0)"));
        co_await done;
    }
    // Hands out pointers to this store's own members, so a screen using them must be gone before
    // the store is. The key callback captures its own copy of the key pointer and not `this`.
    FileViewServices services()
    {
        FileViewServices s;
        s.files = &files;
        s.cache = &cache;
        s.storage = &storage;
        SecretKeyPtr k = key;
        s.dataKey = [k] { return k; };
        return s;
    }

    // The store's own crypto worker; it goes after its users.
    WorkerService worker;
    CryptoService crypto{worker};
    db::AppDatabase database;
    StaticDeviceIdentity device;
    ChangeLogService changeLog;
    SecureFileStorage storage;
    VaultFilesRepository files;
    FileCache cache;
    SecretKeyPtr key;
    VaultFile pdf;
    QList<VaultFile> photos;
};

// Held by pointer so that main can destroy it at a chosen moment, before the application object
// and the temporary directory go.
std::unique_ptr<Store> g_store;

// Creates the store on first use, which needs `g_root` and a running application. The benchmarks
// call it ahead of their loops, so generating and adding the files is not timed.
Store& store()
{
    if (!g_store) {
        g_store = std::make_unique<Store>();
    }
    return *g_store;
}

// Opens the preview on `file` with an empty cache and waits until the page is drawn.
double firstShow(const VaultFile& file, const QList<VaultFile>& files)
{
    Store& s = store();
    // Clearing comes before the timer starts; without it, rounds after the first could be served
    // from the cache and skip the decryption.
    s.cache.clear();
    QElapsedTimer timer;
    timer.start();
    FilePreviewScreen screen(s.services(), file, files, false);
    screen.resize(1200, 900);
    screen.show();
    // Loading has to finish first. A PDF then also has to report that its viewer is ready, while a
    // file without a PDF viewer counts as shown straight away.
    bench::runUntil([&] {
        if (screen.isLoading()) {
            return false;
        }
        PdfFileViewer* pdf = screen.pdfViewer();
        return !pdf || pdf->isReady();
    });
    // grab() renders the screen into a pixmap before it returns, so drawing is part of the time.
    // The screen is destroyed after the time has been read.
    screen.grab();
    return double(timer.nsecsElapsed()) / 1e9;
}

void BM_PreviewFirstShowPdf25MiB(benchmark::State& state)
{
    Store& s = store();
    state.counters["pdfBytes"] = double(s.pdf.sizeBytes);
    for (auto _ : state) {
        // The list holds just the PDF, so there is no neighbour to page to.
        state.SetIterationTime(firstShow(s.pdf, {s.pdf}));
    }
}
BENCHMARK(BM_PreviewFirstShowPdf25MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(quorvan::bench::iterations(5));

void BM_PreviewFirstShowPhoto12MP(benchmark::State& state)
{
    Store& s = store();
    state.counters["photoBytes"] = double(s.photos[0].sizeBytes);
    for (auto _ : state) {
        state.SetIterationTime(firstShow(s.photos[0], s.photos));
    }
}
BENCHMARK(BM_PreviewFirstShowPhoto12MP)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(quorvan::bench::iterations(5));

// Paging to a neighbour the preview prefetched (read and decoded ahead): show and draw.
void BM_PreviewPageToCachedPhoto(benchmark::State& state)
{
    Store& s = store();
    FilePreviewScreen screen(s.services(), s.photos[0], s.photos, false);
    screen.resize(1200, 900);
    screen.show();
    // The preview reads and decodes its neighbours ahead; paging starts once it has.
    bench::runUntil([&] { return !screen.isLoading() && screen.hasDecodedPicture(s.photos[1].id); });
    // The screen opens on page 0, so the first move goes to page 1 and then the target alternates
    // 0, 1, 0. Each round is thus a real page change.
    int target = 1;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        screen.showPage(target);
        bench::runUntil([&] { return !screen.isLoading(); });
        screen.grab();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        target = 1 - target;
    }
}
BENCHMARK(BM_PreviewPageToCachedPhoto)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(quorvan::bench::iterations(10));

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    // Must come before the benchmarks run, because the store and the generated files take their
    // paths from it.
    g_root = dir.path();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Destroys the store while `app` and `dir` still exist. As a global it would otherwise outlive
    // both, with its database open in a directory already removed.
    g_store.reset();
    quorvan::bench::endProgram();
    return 0;
}
