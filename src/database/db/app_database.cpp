#include "database/db/app_database.h"

#include "database/db/schema_migrator.h"
#include "foundation/runtime/data_folder.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/worker/background_threads.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDatabase, "quorvan.db")

namespace quorvan::db {

namespace {

// Takes the group's and others' bits off a file or folder of this user; links are left alone.
void narrowMode(const QByteArray& path, mode_t allowed)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) {
        return;
    }
    const mode_t mode = st.st_mode & 07777;
    if ((mode & ~allowed) != 0 && ::chmod(path.constData(), mode & allowed) != 0) {
        qCWarning(lcDatabase, "AppDatabase: cannot narrow the mode of a vault file: %s",
                  std::strerror(errno));
    }
}

// The vault file holds the data key wrapped under the master password, the account's address and
// the contacts': its folder is the owner's alone (0700) and so are the database files (0600),
// whatever the umask. Files an earlier version made with the umask's modes are narrowed here.
void keepVaultPrivate(const QString& path)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    const QByteArray dir = QFile::encodeName(folder);
    bool made = ::mkdir(dir.constData(), 0700) == 0;
    if (!made && errno == ENOENT) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        made = ::mkdir(dir.constData(), 0700) == 0;
    }
    // Only a folder that is the vault's own is narrowed: made here, empty, or already holding
    // the vault; never one others share (the sticky /tmp), the home folder or the root.
    struct stat st {};
    const bool own =
        made || info.exists() ||
        QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (own && ::stat(dir.constData(), &st) == 0 && (st.st_mode & S_ISVTX) == 0 &&
        folder != QDir::homePath() && folder != QDir::rootPath()) {
        narrowMode(dir, 0700);
    }
    // Made here before SQLite opens it: SQLite gives its WAL and shared-memory files the mode of
    // the database file.
    const QByteArray file = QFile::encodeName(info.absoluteFilePath());
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        narrowMode(file + suffix, 0600);
    }
}

} // namespace

// Owns the connection: opens it on the first job, runs jobs one at a time in order, and ends
// when the database closes.
class AppDatabase::Worker : public QThread {
  public:
    explicit Worker(AppDatabase* owner) : m_owner(owner) { setObjectName(QStringLiteral("AppDatabase")); }

    ~Worker() override { stop(); }

    void push(std::unique_ptr<Job> job)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_stopping && !m_closeQueued) {
                m_closeQueued = job->closes;
                m_jobs.push_back(std::move(job));
                m_wake.notify_one();
                if (m_checkpointing != nullptr) {
                    sqlite3_interrupt(m_checkpointing);
                }
                if (!isRunning() && !m_started) {
                    m_started = true;
                    start();
                }
                return;
            }
        }
        job->finish(std::make_exception_ptr(closedError()));
    }

    // Lets the queued jobs run, closes the connection and joins the thread.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_wake.notify_one();
        }
        wait();
        waitUntilThreadGone(m_kernelId.exchange(0));
    }

  protected:
    void run() override
    {
        m_kernelId.store(noteOwnedThread());
        for (;;) {
            std::unique_ptr<Job> job;
            {
                std::unique_lock lock(m_mutex);
                if (m_jobs.empty() && !m_done.empty()) {
                    // When the last group was shared by several callers, the next of them is
                    // usually a moment away: give it that moment to join this group's sync.
                    if (!m_groupWaited && m_lastGroupSize > 1 && !m_stopping) {
                        m_groupWaited = true;
                        m_wake.wait_for(lock, kGroupWait, [&] { return !m_jobs.empty() || m_stopping; });
                        continue;
                    }
                    // Nothing more queued: make the group's commits durable and hand back results.
                    lock.unlock();
                    finishGroup();
                    continue;
                }
                if (m_jobs.empty() && !m_stopping && m_walFrames >= kIdleCheckpointFrames) {
                    // The copy waits for a quiet moment: the job that closely follows another
                    // (a search typed after a save) then finds the queue free, and a run of
                    // jobs does not start and give up a copy in every gap between them.
                    if (m_wake.wait_for(lock, kCheckpointQuiet,
                                        [&] { return !m_jobs.empty() || m_stopping; })) {
                        continue;
                    }
                    m_checkpointing = m_connection ? m_connection->handle() : nullptr;
                    lock.unlock();
                    checkpointWhileIdle();
                    continue;
                }
                m_wake.wait(lock, [&] { return !m_jobs.empty() || m_stopping; });
                if (m_jobs.empty()) {
                    break;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            if (job->closes) {
                finishGroup();
                m_connection.reset();
                job->finish(nullptr);
                break;
            }
            if (job->marksSettled) {
                finishGroup();
                job->finish(nullptr);
                continue;
            }
            execute(std::move(job));
            if (m_done.size() >= kMaxGroupJobs ||
                m_groupTimer.elapsed() >= AppDatabase::s_maxGroupMs.load()) {
                finishGroup();
            }
        }
        finishGroup();
        m_connection.reset();
    }

  private:
    static DatabaseException closedError()
    {
        return DatabaseException(QStringLiteral("The database is closed"));
    }

    Connection& connection()
    {
        if (m_connection) {
            return *m_connection;
        }
        if (m_openError) {
            std::rethrow_exception(m_openError);
        }
        try {
            if (m_owner->m_path.isEmpty()) {
                throw DatabaseException(
                    QStringLiteral("Cannot open the database: no application data folder"));
            }
            keepVaultPrivate(m_owner->m_path);
            auto connection = Connection::open(m_owner->m_path);
            SchemaMigrator::open(*connection, [this](bool upgrading) { m_owner->setUpgrading(upgrading); });
            m_connection = std::move(connection);
            enableGroupCommit(*m_connection);
        } catch (const std::exception& e) {
            qCWarning(lcDatabase, "AppDatabase: opening failed: %s", e.what());
            m_openError = std::current_exception();
            throw;
        }
        return *m_connection;
    }

    void execute(std::unique_ptr<Job> job)
    {
        std::exception_ptr error;
        try {
            Connection& c = connection();
            if (job->transactional) {
                Transaction transaction(c, Transaction::Mode::Immediate);
                job->run(c);
                transaction.commit();
            } else {
                job->run(c);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (m_connection && !m_connection->inTransaction()) {
            const QStringList written = m_connection->takeWrittenTables();
            if (!written.isEmpty()) {
                m_owner->announce(written);
            }
        }
        if (!m_groupCommit) {
            job->finish(error);
            return;
        }
        if (m_done.empty()) {
            m_groupTimer.start();
        }
        m_done.emplace_back(std::move(job), error);
    }

    // Group commit. In WAL mode commits run with synchronous=NORMAL (no sync of their own) and
    // the jobs that ran back to back are answered together after one sync of the WAL file, the
    // sync a FULL commit makes: no caller hears of a commit before it is on the disk, but a
    // queue of small writes pays for one sync instead of one each.
    void enableGroupCommit(Connection& c)
    {
        const auto mode = c.queryValue(QStringLiteral("PRAGMA journal_mode;"));
        if (!mode || mode->toText().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
            return;
        }
        c.executeScript(QStringLiteral("PRAGMA synchronous = NORMAL;"));
        m_groupCommit = true;
        m_syncedVersion = dataVersion();
        // Replaces SQLite's own checkpoint after the commit that fills the log, which made the
        // writer that happened to commit then wait while the log was copied into the file.
        sqlite3_wal_hook(c.handle(), &Worker::walCommitted, this);
    }

    // Called on this thread after each commit with the pages the log now holds. Past the
    // ceiling the log is copied back at once, so a queue that never runs dry (a long import)
    // does not grow it without end.
    static int walCommitted(void* self, sqlite3* db, const char* schema, int frames)
    {
        auto* worker = static_cast<Worker*>(self);
        worker->m_walFrames = frames;
        if (frames >= kWalCeilingFrames) {
            sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            worker->m_walFrames = 0;
        }
        return SQLITE_OK;
    }

    // Copies the log back into the database file while no job waits. A passive checkpoint takes
    // no lock other connections would wait on and stops at pages a reader still needs; what it
    // leaves is tried again after the next commit. A job queued meanwhile interrupts it (push):
    // copying a large log took longer than a search or a save, which then waited for all of it.
    // SQLite counts an interrupted copy as not done, so the next idle moment copies it again.
    void checkpointWhileIdle()
    {
        int rc = SQLITE_OK;
        if (m_connection && !m_connection->inTransaction()) {
            rc = sqlite3_wal_checkpoint_v2(m_connection->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                           nullptr);
        }
        {
            // An interrupt that lands after the checkpoint is spent on nothing: SQLite clears the
            // flag when the next statement starts with none running.
            std::lock_guard lock(m_mutex);
            m_checkpointing = nullptr;
        }
        if (rc == SQLITE_INTERRUPT) {
            return;
        }
        m_walFrames = 0;
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
            qCWarning(lcDatabase, "AppDatabase: checkpoint failed: %s", sqlite3_errstr(rc));
        }
    }

    unsigned dataVersion() const
    {
        unsigned version = 0;
        if (m_connection) {
            sqlite3_file_control(m_connection->handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version);
        }
        return version;
    }

    // Syncs the WAL file when anything was committed since the last sync; an error when it fails.
    std::exception_ptr syncWal()
    {
        if (!m_connection || m_connection->inTransaction()) {
            return nullptr;
        }
        const unsigned version = dataVersion();
        if (version == m_syncedVersion) {
            return nullptr;
        }
        sqlite3_file* wal = nullptr;
        int rc = sqlite3_file_control(m_connection->handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal);
        errno = 0;
        if (rc == SQLITE_OK && wal && wal->pMethods) {
            rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
        }
        if (rc != SQLITE_OK) {
            // The file's own sync reports its failure in errno only.
            const int systemError = errno;
            return std::make_exception_ptr(
                DatabaseException(QStringLiteral("Could not write the vault to the disk"), rc, systemError));
        }
        m_syncedVersion = version;
        return nullptr;
    }

    void finishGroup()
    {
        if (m_done.empty()) {
            return;
        }
        const std::exception_ptr syncError = syncWal();
        std::vector<std::pair<std::unique_ptr<Job>, std::exception_ptr>> done;
        done.swap(m_done);
        m_lastGroupSize = done.size();
        m_groupWaited = false;
        for (auto& [job, error] : done) {
            job->finish(error ? error : syncError);
        }
    }

    static constexpr size_t kMaxGroupJobs = 64;
    // SQLite's own checkpoint threshold, now reached while the queue is idle; and the most the
    // log may hold while jobs keep coming (64 MiB of 4 KiB pages).
    static constexpr int kIdleCheckpointFrames = 1000;
    static constexpr int kWalCeilingFrames = 16384;
    static constexpr std::chrono::microseconds kGroupWait{1000};
    static constexpr std::chrono::milliseconds kCheckpointQuiet{50};

    AppDatabase* m_owner;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::unique_ptr<Job>> m_jobs;
    bool m_stopping = false;
    bool m_started = false;
    std::atomic<pid_t> m_kernelId{0};
    bool m_closeQueued = false;
    std::unique_ptr<Connection> m_connection;
    std::exception_ptr m_openError;
    bool m_groupCommit = false;
    unsigned m_syncedVersion = 0;
    // Jobs run since the last sync, answered once it is done.
    std::vector<std::pair<std::unique_ptr<Job>, std::exception_ptr>> m_done;
    QElapsedTimer m_groupTimer;
    size_t m_lastGroupSize = 0;
    bool m_groupWaited = false;
    // Pages in the write-ahead log since it was last copied back (as of the last commit).
    int m_walFrames = 0;
    // The connection while its idle checkpoint runs (under m_mutex), for push to interrupt.
    sqlite3* m_checkpointing = nullptr;
};

AppDatabase::Tables::Tables(AppDatabase* db)
    : items(db), links(db), searchIndex(db), changeLog(db), appSettings(db), noteIndices(db), taskIndices(db),
      allowedDevices(db), syncMetadata(db), sharingContacts(db), sharedItems(db), versionVectors(db),
      peerKnowledge(db), syncSnapshots(db), retiredDevices(db), pairedExtensions(db), vaultFiles(db),
      fileTransfers(db)
{
}

QString AppDatabase::defaultPath()
{
    const QString dir = appDataFolder();
    return dir.isEmpty() ? QString() : dir + u'/' + QLatin1String(fileName);
}

AppDatabase::AppDatabase(QObject* parent) : AppDatabase(defaultPath(), parent) {}

AppDatabase::AppDatabase(const QString& filePath, QObject* parent)
    : QObject(parent), m_path(filePath), m_changes(std::make_unique<VaultChangeNotifier>()),
      m_tables(std::make_unique<Tables>(this)), m_worker(std::make_unique<Worker>(this))
{
}

AppDatabase::~AppDatabase()
{
    m_worker->stop();
}

void AppDatabase::enqueue(std::unique_ptr<Job> job)
{
    m_worker->push(std::move(job));
}

void AppDatabase::setUpgrading(bool upgrading)
{
    m_upgrading.store(upgrading);
    QMetaObject::invokeMethod(
        this, [this, upgrading] { Q_EMIT isUpgradingChanged(upgrading); }, Qt::QueuedConnection);
}

void AppDatabase::announce(const QStringList& tables)
{
    QMetaObject::invokeMethod(
        this,
        [this, tables] {
            for (const QString& t : tables) {
                Q_EMIT tableChanged(t);
            }
            Q_EMIT tablesChanged(tables);
        },
        Qt::QueuedConnection);
}

QFuture<int> AppDatabase::execute(const QString& sql, const SqlArgs& args)
{
    return run([sql, args](Connection& c) { return c.execute(sql, args); });
}

QFuture<ResultSet> AppDatabase::query(const QString& sql, const SqlArgs& args)
{
    return run([sql, args](Connection& c) { return c.query(sql, args); });
}

QFuture<void> AppDatabase::batch(const std::vector<std::pair<QString, SqlArgs>>& statements)
{
    return transaction([statements](Connection& c) {
        for (const auto& [sql, args] : statements) {
            c.execute(sql, args);
        }
    });
}

QFuture<void> AppDatabase::warmUp()
{
    return run([](Connection& c) { c.queryValue(QStringLiteral("SELECT 1;")); });
}

const QStringList& AppDatabase::clearedTables()
{
    static const QStringList tables = {
        QStringLiteral("shared_items"),    QStringLiteral("sharing_contacts"),
        QStringLiteral("sync_metadata"),   QStringLiteral("allowed_devices"),
        QStringLiteral("search_index"),    QStringLiteral("note_indices"),
        QStringLiteral("task_indices"),    QStringLiteral("change_log"),
        QStringLiteral("retired_devices"), QStringLiteral("paired_extensions"),
        QStringLiteral("file_transfers"),  QStringLiteral("vault_files"),
        QStringLiteral("links"),           QStringLiteral("items"),
        QStringLiteral("app_settings"),
    };
    return tables;
}

QFuture<void> AppDatabase::clearAllTables()
{
    return run([](Connection& c) { emptyTables(c, clearedTables()); });
}

QFuture<void> AppDatabase::close()
{
    // Runs after every job queued before it; the worker then ends without opening anything.
    return enqueueMarker(&Job::closes);
}

QFuture<void> AppDatabase::settled()
{
    return enqueueMarker(&Job::marksSettled);
}

QFuture<void> AppDatabase::enqueueMarker(bool Job::*marker)
{
    auto job = std::make_unique<FnJob<void, void (*)(Connection&)>>([](Connection&) {});
    (*job).*marker = true;
    job->promise.start();
    QFuture<void> future = job->promise.future();
    enqueue(std::move(job));
    return future;
}

QMetaObject::Connection AppDatabase::watch(const QStringList& tables, QObject* context,
                                           std::function<void()> onChange)
{
    return connect(this, &AppDatabase::tablesChanged, context,
                   [tables, onChange = std::move(onChange)](const QStringList& written) {
                       for (const QString& t : written) {
                           if (tables.contains(t)) {
                               onChange();
                               return;
                           }
                       }
                   });
}

const std::vector<AppDatabase::SchemaEntity>& AppDatabase::allSchemaEntities()
{
    static const std::vector<SchemaEntity> entities = [] {
        std::vector<SchemaEntity> all;
        for (const TableSchema* t : allTableSchemas()) {
            all.push_back({QStringLiteral("table"), t->name, t->createSql()});
        }
        for (const SchemaIndex& i : allSchemaIndices()) {
            all.push_back({QStringLiteral("index"), i.name, i.createSql});
        }
        return all;
    }();
    return entities;
}

} // namespace quorvan::db
