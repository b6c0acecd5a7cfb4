/*
 * Times text lookups through AppLocalizations. Three benchmarks create their localizations object
 * before the loop, so only the lookup or formatting counts; the last one asks for the language
 * inside the loop. Results go to DoNotOptimize, or the compiler could drop the calls.
 */
#include "foundation/l10n/app_localizations.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace quorvan;
namespace key = quorvan::l10n::key;

// Screens read dozens of texts per rebuild; these keep lookups in the sub-microsecond range.
static void BM_PlainText(benchmark::State& state)
{
    const AppLocalizations l = AppLocalizations::forLanguage(QStringLiteral("de"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.text(key::backupRestoreConfirmMessageAutomatic));
    }
}
BENCHMARK(BM_PlainText);

static void BM_PluralWithParameters(benchmark::State& state)
{
    const AppLocalizations l = AppLocalizations::english();
    qint64 n = 0;
    for (auto _ : state) {
        // The count runs 1, 2, 3, 4, 0 and round again, so singular, plural and zero all come up.
        benchmark::DoNotOptimize(l.format(key::stopSharingItemsConfirm, ++n % 5, QStringLiteral("Ana")));
    }
}
BENCHMARK(BM_PluralWithParameters);

static void BM_CompactCount(benchmark::State& state)
{
    const AppLocalizations l = AppLocalizations::english();
    for (auto _ : state) {
        // Both arguments stay fixed, so each iteration formats the same six-digit count.
        benchmark::DoNotOptimize(l.format(key::csvFileSummary, "data.csv", 123456));
    }
}
BENCHMARK(BM_CompactCount);

static void BM_CatalogueForLanguage(benchmark::State& state)
{
    const QString code = QStringLiteral("de");
    for (auto _ : state) {
        benchmark::DoNotOptimize(AppLocalizations::forLanguage(code).localeName());
    }
}
BENCHMARK(BM_CatalogueForLanguage);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
