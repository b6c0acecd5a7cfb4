// CSV import and vault export at 10k rows: reading and mapping a file, importing the items into
// a real vault (encrypted, indexed, logged), and writing the export archive; with peak memory.

#include "bench_support.h"
#include "plain_model.h"

#include "foundation/crypto/kdf.h"
#include "services/import_export/csv_format_detector.h"
#include "services/import_export/generic_csv_converter.h"
#include "services/import_export/vault_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroFuture>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace quorvan;

namespace {

const int kRows = quorvan::bench::size(10000, 300);
QTemporaryDir* g_dir = nullptr;

// Reads the process's high-water mark of resident memory from Linux's procfs, in kB. A line such
// as "VmHWM:   51200 kB" loses its six-character label, is trimmed to "51200 kB" and yields 51200.
// The result is 0 when the file cannot be opened or has no such line, so 0 means unknown.
long peakKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return 0;
}

// A browser-style export and a file in no known layout, both 10k rows.
QByteArray csvFile(bool known)
{
    QByteArray out =
        known ? "name,url,username,password,note\n" : "Title;Address;Email;Secret;Since;Comment\n";
    for (int i = 0; i < kRows; ++i) {
        if (known) {
            // The quoted note holds a comma, so a reader that ignored the quotes would see six
            // columns in place of five. Row 2 gets the password "pw-15838".
            out += QStringLiteral(
                       "Site %1,https://s%1.example.com/login,user%1@example.com,pw-%2,\"note, %1\"\n")
                       .arg(i)
                       .arg(i * 7919)
                       .toUtf8();
        } else {
            // The day stays within 1 to 28: row 27 gives 28/01/2024 and row 28 starts again at
            // 1/01/2024.
            out += QStringLiteral("Site %1;s%1.example.com;user%1@example.com;pw-%2;%3/01/2024;line %1\n")
                       .arg(i)
                       .arg(i * 7919)
                       .arg(1 + i % 28)
                       .toUtf8();
        }
    }
    return out;
}

// A fresh vault per run, in its own folder of the benchmark's temporary directory.
std::unique_ptr<test::ExportVault> freshVault()
{
    static int count = 0;
    return std::make_unique<test::ExportVault>(g_dir->filePath(QStringLiteral("vault%1").arg(++count)));
}

QList<ParsedItem> parseAndMap(const QByteArray& bytes)
{
    // Both layouts go in under the same file name, so only the bytes can tell them apart.
    const CsvDetection detection = CsvFormatDetector::detect(bytes, QStringLiteral("Chrome Passwords.csv"));
    CsvImportChoice choice = GenericCsvConverter::choiceFor(detection, std::nullopt);
    choice.options.fallbackName = QStringLiteral("Untitled");
    return GenericCsvConverter::convertDetection(detection, choice).items;
}

void BM_ParseAndMap(benchmark::State& state)
{
    const bool known = state.range(0) == 1;
    // Built once, ahead of the loop, so that generating the text is not part of the measured time.
    const QByteArray bytes = csvFile(known);
    for (auto _ : state) {
        bench::StepTimer timer{known ? "parse+map known layout" : "parse+map unknown layout"};
        const auto items = parseAndMap(bytes);
        if (items.size() != kRows) {
            state.SkipWithError("wrong item count");
        }
    }
}

// The vault filled by the import benchmark, kept here because the export benchmark reads it.
// main() has to release it before the application object and the temporary directory go.
std::unique_ptr<test::ExportVault> g_vault;
double g_plainMillis = 0;

void BM_ImportIntoVault(benchmark::State& state)
{
    const QList<ParsedItem> items = parseAndMap(csvFile(true));
    for (auto _ : state) {
        // Made before the timer starts, so "import into vault" leaves out the creation of the
        // vault.
        g_vault = freshVault();
        bench::StepTimer timer{"import into vault"};
        const ImportResult result =
            bench::runTask(g_vault->importer->importItems(items, {}, {}, {}, ImportOptions{}));
        if (result.imported != kRows) {
            state.SkipWithError("import incomplete");
        }
    }
    // The plain model is built from the database file, so the pending work has to settle before
    // that file is read.
    bench::runTask(bench::awaited(g_vault->database->settled()));
    const bench::PlainModel plain(g_vault->database->filePath());
    g_plainMillis = plain.writeInto(g_dir->filePath(QStringLiteral("plain.sqlite")));
    state.counters["plain_ms"] = g_plainMillis;
}

void BM_ExportVault(benchmark::State& state)
{
    if (!g_vault) {
        state.SkipWithError("no vault");
        return;
    }
    const QString path = g_dir->filePath(QStringLiteral("export.zip"));
    // The longest stretch the event loop did not turn during an export: how long a window would
    // stand still.
    QElapsedTimer clock;
    // Both values are in milliseconds: lastTurn is the clock reading at the latest tick of the
    // current export, longestGap the maximum over all iterations. They are declared before the
    // timer, whose callback refers to them, and so outlive it.
    qint64 lastTurn = 0;
    qint64 longestGap = 0;
    QTimer turn;
    turn.setInterval(2);
    // Ticks at 2, 4 and 19 ms give gaps of 2, 2 and 15, so 15 is kept. The timer's own interval is
    // part of each gap.
    QObject::connect(&turn, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - lastTurn);
        lastTurn = clock.elapsed();
    });
    for (auto _ : state) {
        clock.start();
        lastTurn = 0;
        turn.start();
        {
            bench::StepTimer timer{"export vault"};
            bench::runTask(g_vault->exporter->exportVaultToFile(path));
        }
        turn.stop();
        // Counts the stretch from the last tick to the end of the export. Without it, an export
        // that blocked until it finished would show no gap for that time.
        longestGap = std::max(longestGap, clock.elapsed() - lastTurn);
    }
    state.counters["archive_kb"] = double(QFileInfo(path).size()) / 1024.0;
    state.counters["longest_loop_gap_ms"] = double(longestGap);
}

BENCHMARK(BM_ParseAndMap)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(quorvan::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);
// Has to stay registered before the export benchmark, which skips with an error when g_vault is
// empty.
BENCHMARK(BM_ImportIntoVault)->Iterations(quorvan::bench::iterations(1))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportVault)->Iterations(quorvan::bench::iterations(3))->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    // Set before the benchmarks run, since the vaults are created inside them.
    setKdfCostsForTesting({1000, 64, 1});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nImport and export at %d rows (best iteration, ms)\n", kRows);
    for (const auto& [step, ms] : bench::bestMillis()) {
        std::printf("%-32s %10.1f\n", step.c_str(), ms);
    }
    // The mark covers the whole process up to here, the plain model included, and not one single
    // step.
    std::printf("peak memory: %ld KiB\n", peakKb());
    bench::PlainModel::print("CSV import 10k", bench::bestMillis()["import into vault"], g_plainMillis);
    // The import is held to the plain model of the same rows in the same run, not to a time: on a
    // loaded machine the model alone takes longer than any fixed time would allow.
    std::printf("targets: parse and map < 300 ms, export < 1000 ms, import into vault within 2x of the plain "
                "model\n");
    // Stays 0 when the import benchmark was filtered out on the command line; the check avoids
    // dividing by it.
    if (g_plainMillis > 0) {
        bench::ratioTarget("import into vault / plain model",
                           bench::bestMillis()["import into vault"] / g_plainMillis, 2.0);
    }
    // A global would otherwise be destroyed after main() returns, when the application object and
    // the vault's folder are already gone.
    g_vault.reset();
    quorvan::bench::endProgram();
    return bench::exitStatus();
}
