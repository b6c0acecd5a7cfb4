// Bulk insert and read of item rows through AppDatabase, next to the same work written directly
// against the sqlite3 C API, on files with the same schema and pragmas.

#include "bench_support.h"

#include "database/db/app_database.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>

using namespace quorvan::db;

namespace {

// Both sides write this many rows, and each read pass checks its result against it.
const int kRows = quorvan::bench::size(100000, 3000);

// Points at the QTemporaryDir that lives in main() and owns the folder. It is set before the
// benchmarks run, because each of them opens its database file inside that folder.
QTemporaryDir* g_dir = nullptr;

// The same values for both sides: what a repository would hand over.
struct Source {
    QString id;
    QByteArray name;
    QByteArray blob;
};

// Built once, on the first call, and shared by all the benchmarks. The insert benchmarks call it
// before their loop, so that building the rows is not counted as insert time.
const std::vector<Source>& sources()
{
    static const std::vector<Source> rows = [] {
        std::vector<Source> out;
        out.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            // The number is padded to the 12 digits of a UUID's last group, so ids are unique and
            // of equal length. Row 300 gets an id ending in 000000000300, a name of 44 times 'o'
            // (300 % 26 = 14) and a blob of 240 bytes of value 49 (300 % 251).
            out.push_back({QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0')),
                           QByteArray(44, char('a' + i % 26)), QByteArray(240, char(i % 251))});
        }
        return out;
    }();
    return rows;
}

// Carries the same constants that rawInsertAll() binds by hand; a value changed here must be
// changed there too, or the two sides no longer store the same rows. It is called inside the timed
// transaction, so building the holder counts as part of the layer's cost.
ItemsCompanion holderFor(const Source& s)
{
    ItemsCompanion c = ItemsCompanion::insert(s.id, QStringLiteral("password"), s.blob, 1, 1700000000000);
    c.encryptedName = s.name;
    c.size = qint64(s.blob.size());
    c.lastEditedByDeviceId = QStringLiteral("device-1");
    c.contentModifiedAt = qint64(1700000000000);
    return c;
}

// ---- raw sqlite3 ----

sqlite3* openRaw(const QString& path)
{
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX drops the connection's own lock, so only one thread may use the handle
    // at a time. The caller owns it and closes it.
    sqlite3_open_v2(path.toUtf8().constData(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA secure_delete = ON; PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
    // The tables come from AppDatabase's own schema statements, so a schema change reaches the raw
    // side without an edit here.
    for (const auto& entity : AppDatabase::allSchemaEntities()) {
        sqlite3_exec(db, entity.createSql.toUtf8().constData(), nullptr, nullptr, nullptr);
    }
    return db;
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, which is needed because utf8 is
// gone when this function returns. The length is in UTF-8 bytes, not in characters, and the index
// i counts from 1.
void bindText(sqlite3_stmt* st, int i, const QString& s)
{
    const QByteArray utf8 = s.toUtf8();
    sqlite3_bind_text(st, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// Inserts every row in one transaction with one prepared statement. Without the BEGIN each row
// would be a transaction of its own, and the commits would outweigh the inserts being measured.
void rawInsertAll(sqlite3* db)
{
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // The columns not named here (tombstone, last_edited_by_label, file_count) take the defaults
    // of the schema.
    sqlite3_prepare_v2(
        db,
        "INSERT INTO \"items\" (\"id\", \"type\", \"encrypted_name\", \"encrypted_blob\", \"version\", "
        "\"last_modified\", \"size\", \"last_edited_by_device_id\", \"content_modified_at\") "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        -1, &st, nullptr);
    for (const Source& s : sources()) {
        bindText(st, 1, s.id);
        bindText(st, 2, QStringLiteral("password"));
        sqlite3_bind_blob(st, 3, s.name.constData(), int(s.name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 4, s.blob.constData(), int(s.blob.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 5, 1);
        sqlite3_bind_int64(st, 6, 1700000000000);
        sqlite3_bind_int64(st, 7, s.blob.size());
        bindText(st, 8, QStringLiteral("device-1"));
        sqlite3_bind_int64(st, 9, 1700000000000);
        // An INSERT that succeeds ends in SQLITE_DONE. A failure is printed before the reset,
        // while the connection still holds its message, and the loop goes on with the next row.
        if (sqlite3_step(st) != SQLITE_DONE) {
            std::fprintf(stderr, "raw insert failed: %s\n", sqlite3_errmsg(db));
        }
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Copies the text out, since SQLite's pointer is valid only until the statement moves on. Column
// indexes count from 0, unlike those of the bind calls.
QString columnText(sqlite3_stmt* st, int i)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                             sqlite3_column_bytes(st, i));
}

QByteArray columnBytes(sqlite3_stmt* st, int i)
{
    return QByteArray(static_cast<const char*>(sqlite3_column_blob(st, i)), sqlite3_column_bytes(st, i));
}

// Fills the same Item type that the layer returns, so both reads pay for building equal results.
// The indexes below follow the order of the SELECT list, and the two must change together.
QList<Item> rawReadAll(sqlite3* db)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT id, type, encrypted_name, encrypted_blob, version, last_modified, tombstone, size, "
        "last_edited_by_device_id, last_edited_by_label, file_count, content_modified_at FROM items",
        -1, &st, nullptr);
    QList<Item> out;
    auto optText = [&](int i) {
        return sqlite3_column_type(st, i) == SQLITE_NULL ? Nullable<QString>() : columnText(st, i);
    };
    auto optInt = [&](int i) {
        return sqlite3_column_type(st, i) == SQLITE_NULL ? Nullable<qint64>() : sqlite3_column_int64(st, i);
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
        Item& r = out.emplace_back();
        r.id = columnText(st, 0);
        r.type = columnText(st, 1);
        r.encryptedName =
            sqlite3_column_type(st, 2) == SQLITE_NULL ? Nullable<QByteArray>() : columnBytes(st, 2);
        r.encryptedBlob = columnBytes(st, 3);
        r.version = sqlite3_column_int64(st, 4);
        r.lastModified = sqlite3_column_int64(st, 5);
        r.tombstone = sqlite3_column_int64(st, 6) != 0;
        r.size = sqlite3_column_int64(st, 7);
        r.lastEditedByDeviceId = optText(8);
        r.lastEditedByLabel = optText(9);
        r.fileCount = sqlite3_column_int64(st, 10);
        r.contentModifiedAt = optInt(11);
    }
    sqlite3_finalize(st);
    return out;
}

// ---- benchmarks ----

void BM_InsertRaw(benchmark::State& state)
{
    sources();
    sqlite3* db = openRaw(g_dir->filePath("raw-insert.sqlite"));
    for (auto _ : state) {
        // Emptying the table keeps the ids of the previous pass from colliding with this one. The
        // step timer is created only afterwards, so the delete is outside both clocks.
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM items", nullptr, nullptr, nullptr);
        state.ResumeTiming();
        quorvan::bench::StepTimer t{"insert raw"};
        rawInsertAll(db);
    }
    sqlite3_close_v2(db);
}

void BM_InsertAppDatabase(benchmark::State& state)
{
    sources();
    AppDatabase db(g_dir->filePath("layer-insert.sqlite"));
    db.warmUp().waitForFinished();
    for (auto _ : state) {
        state.PauseTiming();
        db.execute(QStringLiteral("DELETE FROM items")).waitForFinished();
        // waitForFinished() blocks without running the event loop, so events queued for this
        // thread are handled here, while the clock is stopped.
        QCoreApplication::processEvents();
        state.ResumeTiming();
        quorvan::bench::StepTimer t{"insert AppDatabase"};
        // One transaction holds all the rows, as on the raw side. The lambda refers to the local
        // db, and the wait keeps that alive until the work is done.
        db.transaction([&db](Connection& c) {
              const ItemsTable& items = db.items();
              for (const Source& s : sources()) {
                  items.insert(c, holderFor(s));
              }
          }).waitForFinished();
    }
}

void BM_ReadRaw(benchmark::State& state)
{
    sqlite3* db = openRaw(g_dir->filePath("raw-read.sqlite"));
    rawInsertAll(db);
    for (auto _ : state) {
        quorvan::bench::StepTimer t{"read raw"};
        // Declared after the timer and so destroyed before it: freeing the rows counts as read
        // time, here and in BM_ReadAppDatabase.
        QList<Item> rows = rawReadAll(db);
        if (rows.size() != kRows) {
            state.SkipWithError("row count");
        }
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_close_v2(db);
}

void BM_ReadAppDatabase(benchmark::State& state)
{
    AppDatabase db(g_dir->filePath("layer-read.sqlite"));
    // The rows are in place before the loop starts, so that only reading is timed.
    db.transaction([&db](Connection& c) {
          for (const Source& s : sources()) {
              db.items().insert(c, holderFor(s));
          }
      }).waitForFinished();
    for (auto _ : state) {
        quorvan::bench::StepTimer t{"read AppDatabase"};
        QList<Item> rows = db.items().select().result();
        if (rows.size() != kRows) {
            state.SkipWithError("row count");
        }
        benchmark::DoNotOptimize(rows);
    }
}

BENCHMARK(BM_InsertRaw)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(5));
BENCHMARK(BM_InsertAppDatabase)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(5));
BENCHMARK(BM_ReadRaw)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(5));
BENCHMARK(BM_ReadAppDatabase)->Unit(benchmark::kMillisecond)->Iterations(quorvan::bench::iterations(5));

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%d item rows, best of 5:\n", kRows);
    for (const char* what : {"insert", "read"}) {
        // The keys are those given to the step timers, such as "insert AppDatabase". A raw step
        // that did not run leaves 0, which the check below turns into no line instead of a
        // division by zero. With 300 ms against 200 ms the ratio is 1.50x.
        const double layer = quorvan::bench::bestMillis()[std::string(what) + " AppDatabase"];
        const double raw = quorvan::bench::bestMillis()[std::string(what) + " raw"];
        if (raw > 0) {
            std::printf("  %-6s AppDatabase %8.1f ms   raw sqlite3 %8.1f ms   ratio %.2fx\n", what, layer,
                        raw, layer / raw);
        }
    }
    quorvan::bench::endProgram();
    return 0;
}
