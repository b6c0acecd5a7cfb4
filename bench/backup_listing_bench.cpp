// Listing the automatic backups of an account: 100 archives spread over 5 backup sets (this
// device's and four others), first with nothing known (every archive opened), then with the
// infos of the previous listing handed back, as the backups screen does on each refresh.

#include "bench_vault.h"

#include "services/backup/auto_backup_manager.h"
#include "services/backup/backup_service.h"
#include "store/files/secure_file_storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace quorvan;

namespace {

// Times the listing of a prepared folder of archives through the backup manager, without and with
// infos from an earlier listing. A fixture built on first use makes one real archive and copies it
// into every set, so the archives differ in path and not in content. Both benchmarks share that
// fixture and only read from it. Each reports how many archives its last listing found, 100 when
// all 5 x 20 are seen, which shows whether the time covers the full folder.
constexpr int kSets = 5;
constexpr int kPerSet = 20;

QString g_root;

struct Fixture : bench::BenchVault {
    Fixture() : bench::BenchVault(g_root + QStringLiteral("/vault"))
    {
        addAccount();
        storage = std::make_unique<SecureFileStorage>(root + QStringLiteral("/support"),
                                                      root + QStringLiteral("/tmp"));
        backups = std::make_unique<BackupService>(*database, *auth, *storage, device, rsa);
        // Set before the manager exists, so that its work and the account folder below stay under
        // the temporary root.
        backups->setLocalBackupsDirForTesting(g_root + QStringLiteral("/Documents/Quorvan/backups"));
        manager = std::make_unique<AutoBackupManager>(*auth, *backups, *database, *settingsStore);
        // Awaited before config() is read below, where setId is dereferenced and must hold a
        // value.
        bench::runTask(manager->ready());

        // One archive, copied under distinct names into five sets of the account folder.
        const QString staging = g_root + QStringLiteral("/staging");
        // Made in a folder outside the account's, so the original isn't counted among the 100
        // copies.
        const backup::BackupInfo one = bench::runTask(backups->createBackup(staging));
        const QString account =
            backups->localBackupsDir() + QStringLiteral("/Quorvan Backup/bench@example.com");
        QStringList sets{*manager->config().setId};
        for (int s = 1; s < kSets; ++s) {
            // Pads the number to 16 digits: s = 1 gives "0000000000000001". Set 0 is the manager's
            // own.
            sets << QStringLiteral("%1").arg(s, 16, 10, QLatin1Char('0'));
        }
        for (int s = 0; s < kSets; ++s) {
            QDir().mkpath(account + QLatin1Char('/') + sets[s]);
            for (int i = 0; i < kPerSet; ++i) {
                // The set picks the day and the copy the last time field: s = 2, i = 7 gives
                // "2026-01-12_10-00-07". No two copies share a name, even across sets.
                const QString name =
                    QStringLiteral("Quorvan_backup_bench@example.com_2026-01-%1_10-00-%2.quorvan.zip")
                        .arg(s + 10)
                        .arg(i, 2, 10, QLatin1Char('0'));
                QFile::copy(one.filePath, account + QLatin1Char('/') + sets[s] + QLatin1Char('/') + name);
            }
        }
    }
    ~Fixture()
    {
        // The manager was built over the backup service and goes first; both are gone before the
        // base destructor closes the database.
        manager.reset();
        backups.reset();
    }
    std::unique_ptr<SecureFileStorage> storage;
    std::unique_ptr<BackupService> backups;
    std::unique_ptr<AutoBackupManager> manager;
};

std::unique_ptr<Fixture> g_fixture;
Fixture& fixture()
{
    if (!g_fixture) {
        g_fixture = std::make_unique<Fixture>();
    }
    return *g_fixture;
}

// Cold means that no infos are handed in; the system may well hold the files in its cache. A
// listing without a value counts as 0 archives.
void BM_ListBackupsCold(benchmark::State& state)
{
    Fixture& f = fixture();
    qsizetype found = 0;
    for (auto _ : state) {
        found = bench::runTask(f.manager->listBackups()).value_or(QList<backup::BackupInfo>{}).size();
    }
    state.counters["archives"] = double(found);
}
BENCHMARK(BM_ListBackupsCold)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorvan::bench::iterations(3));

void BM_ListBackupsCached(benchmark::State& state)
{
    Fixture& f = fixture();
    QHash<QString, backup::BackupInfo> known;
    for (const backup::BackupInfo& info :
         bench::runTask(f.manager->listBackups()).value_or(QList<backup::BackupInfo>{})) {
        // Keyed by file path, from one listing made before the clock starts. The loop passes the
        // same map each time and never updates it.
        known.insert(info.filePath, info);
    }
    qsizetype found = 0;
    for (auto _ : state) {
        found = bench::runTask(f.manager->listBackups(known)).value_or(QList<backup::BackupInfo>{}).size();
    }
    state.counters["archives"] = double(found);
}
BENCHMARK(BM_ListBackupsCached)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(quorvan::bench::iterations(10));

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    g_root = root.path();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must come before app and root go: closing the vault runs tasks on the event loop, and its
    // database lies in the temporary folder.
    g_fixture.reset();
    quorvan::bench::endProgram();
    return 0;
}
