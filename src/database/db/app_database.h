#pragma once

// AppDatabase: the vault's one SQLite file ("db.sqlite" in the application data folder, or an
// explicit path), reached through a connection that lives on the object's own worker thread.
//
//   AppDatabase db;                                   // nothing touches the disk yet
//   co_await db.warmUp();                             // opens, creates or migrates; throws on failure
//   auto items = co_await db.items().select("tombstone = 0", {}, "last_modified DESC");
//   co_await db.items().insert(ItemsCompanion::insert(id, "note", blob, 1, now));
//   int n = co_await db.transaction([&](Connection& c) {          // BEGIN IMMEDIATE ... COMMIT
//       db.links().removeOfItem(c, id);               // table methods taking Connection& run here
//       return db.items().touchEdited(c, id, now, deviceId);
//   });                                               // an exception rolls back and reaches the awaiter
//
// - run(fn) / transaction(fn) run `fn(Connection&)` on the worker, one job at a time in the order
//   issued; the result (or exception) comes back as a QFuture, awaitable with QCoro. A transaction
//   holds the connection until it ends. Never block on these futures from the worker itself.
// - The functions given to run/transaction must not touch main-thread objects. Capture copies,
//   or references only to what outlives the awaited future (the table objects of this database do).
// - Table getters (items(), changeLog(), ...) give table objects: schema, row mapping, integrity
//   check, generic statements (Table<Row, Companion> in table.h) and the table's own queries
//   (tables.h). Rows and Companions are plain values.
// - After a job that wrote tables has committed, tableChanged(name) is emitted once per table
//   and tablesChanged(names) once, on the main thread, before the job's future resolves.
//   Only writes through this object are announced. watch() re-runs a query-like callback on them.
// - changes() is this vault's feed of committed changes for the screens (VaultChangeNotifier): its
//   writers announce there what they changed; it lives on the thread that made this object.
// - Failures are DatabaseException (InvalidDataException for a refused Companion). A failed
//   opening is final for the object: every later job fails with the same error.
// - Several objects may open the same file (each with its own worker); writes wait up to 5 s for
//   another connection's lock.

#include "database/db/database_exception.h"
#include "database/db/sqlite_connection.h"
#include "database/db/tables.h"

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace quorvan {
class VaultChangeNotifier;
} // namespace quorvan

namespace quorvan::db {

class AppDatabase : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isUpgrading READ isUpgrading NOTIFY isUpgradingChanged)

  public:
    static constexpr int schemaVersion = 27;
    static constexpr const char* fileName = "db.sqlite";

    // "db.sqlite" in the application's data folder (appDataFolder()).
    static QString defaultPath();
    // Test seam: how long one group of commits may run before its results are handed back; tests that check
    // the grouping itself lift it so a loaded machine cannot split their group. The application uses 20 ms.
    static void setMaxGroupMsForTesting(qint64 ms) { s_maxGroupMs = ms; }
    static inline std::atomic<qint64> s_maxGroupMs{20};

    explicit AppDatabase(QObject* parent = nullptr);
    explicit AppDatabase(const QString& filePath, QObject* parent = nullptr);
    // Closes the connection and joins the worker; queued jobs fail with "closed".
    ~AppDatabase() override;

    const QString& filePath() const { return m_path; }
    // The feed of this vault's changes, made with the database: views follow the vault they show.
    VaultChangeNotifier& changes() { return *m_changes; }
    // True exactly while upgrade steps run.
    bool isUpgrading() const { return m_upgrading.load(); }

    // Runs `fn(Connection&)` on the worker, opening the database first if needed.
    template <class Fn> auto run(Fn fn) -> QFuture<std::decay_t<std::invoke_result_t<Fn&, Connection&>>>
    {
        return submit<std::decay_t<std::invoke_result_t<Fn&, Connection&>>>(std::move(fn), false);
    }
    // Like run, inside BEGIN IMMEDIATE ... COMMIT; an exception rolls back and is rethrown to the awaiter.
    template <class Fn>
    auto transaction(Fn fn) -> QFuture<std::decay_t<std::invoke_result_t<Fn&, Connection&>>>
    {
        return submit<std::decay_t<std::invoke_result_t<Fn&, Connection&>>>(std::move(fn), true);
    }

    // One statement with bound parameters; gives the number of rows changed.
    QFuture<int> execute(const QString& sql, const SqlArgs& args = {});
    QFuture<ResultSet> query(const QString& sql, const SqlArgs& args = {});
    // Statements that commit together or not at all.
    QFuture<void> batch(const std::vector<std::pair<QString, SqlArgs>>& statements);

    // Runs "SELECT 1;": completes when the database is open, created or migrated.
    QFuture<void> warmUp();
    // Empties every table but version_vectors, peer_knowledge and sync_snapshots, in one transaction.
    QFuture<void> clearAllTables();
    // The tables clearAllTables empties, in its order.
    static const QStringList& clearedTables();
    // Closes the connection and ends the worker; later jobs fail.
    QFuture<void> close();
    // Completes once every job queued before it is answered; opens nothing, and completes at once
    // (with the closed error) after close.
    QFuture<void> settled();

    // Calls `onChange` on the main thread after each commit through this object that wrote any of
    // `tables`, for as long as `context` lives (a watched query re-reads in it).
    QMetaObject::Connection watch(const QStringList& tables, QObject* context,
                                  std::function<void()> onChange);

    // Schema entities in creation order: the eighteen tables, then the three indices.
    struct SchemaEntity {
        QString type; // "table" or "index"
        QString name;
        QString createSql;
    };
    static const std::vector<SchemaEntity>& allSchemaEntities();
    static const SchemaIndex& idxChangelogDeviceSequence() { return allSchemaIndices()[0]; }
    static const SchemaIndex& idxVaultFilesItem() { return allSchemaIndices()[1]; }
    static const SchemaIndex& idxVaultFilesChecksum() { return allSchemaIndices()[2]; }

    const ItemsTable& items() const { return m_tables->items; }
    const LinksTable& links() const { return m_tables->links; }
    const SearchIndexTable& searchIndex() const { return m_tables->searchIndex; }
    const ChangeLogTable& changeLog() const { return m_tables->changeLog; }
    const AppSettingsTable& appSettings() const { return m_tables->appSettings; }
    const NoteIndicesTable& noteIndices() const { return m_tables->noteIndices; }
    const TaskIndicesTable& taskIndices() const { return m_tables->taskIndices; }
    const AllowedDevicesTable& allowedDevices() const { return m_tables->allowedDevices; }
    const SyncMetadataTable& syncMetadata() const { return m_tables->syncMetadata; }
    const SharingContactsTable& sharingContacts() const { return m_tables->sharingContacts; }
    const SharedItemsTable& sharedItems() const { return m_tables->sharedItems; }
    const VersionVectorsTable& versionVectors() const { return m_tables->versionVectors; }
    const PeerKnowledgeTable& peerKnowledge() const { return m_tables->peerKnowledge; }
    const SyncSnapshotsTable& syncSnapshots() const { return m_tables->syncSnapshots; }
    const RetiredDevicesTable& retiredDevices() const { return m_tables->retiredDevices; }
    const PairedExtensionsTable& pairedExtensions() const { return m_tables->pairedExtensions; }
    const VaultFilesTable& vaultFiles() const { return m_tables->vaultFiles; }
    const FileTransfersTable& fileTransfers() const { return m_tables->fileTransfers; }

  Q_SIGNALS:
    void isUpgradingChanged(bool upgrading);
    void tableChanged(const QString& table);
    void tablesChanged(const QStringList& tables);

  public:
    // A queued unit of work; public only for the worker.
    struct Job {
        virtual ~Job() = default;
        virtual void run(Connection& c) = 0;
        virtual void finish(std::exception_ptr error) = 0;
        bool transactional = false;
        bool closes = false;
        bool marksSettled = false;
    };

  private:
    template <class T, class Fn> struct FnJob final : Job {
        explicit FnJob(Fn f) : fn(std::move(f)) {}
        void run(Connection& c) override
        {
            if constexpr (std::is_void_v<T>) {
                fn(c);
            } else {
                result.emplace(fn(c));
            }
        }
        void finish(std::exception_ptr error) override
        {
            if (error) {
                promise.setException(error);
            } else if constexpr (!std::is_void_v<T>) {
                promise.addResult(std::move(*result));
            }
            promise.finish();
        }
        Fn fn;
        QPromise<T> promise;
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    };

    template <class T, class Fn> QFuture<T> submit(Fn fn, bool transactional)
    {
        auto job = std::make_unique<FnJob<T, Fn>>(std::move(fn));
        job->transactional = transactional;
        job->promise.start();
        QFuture<T> future = job->promise.future();
        enqueue(std::move(job));
        return future;
    }

    void enqueue(std::unique_ptr<Job> job);
    // A job that runs nothing and carries one of the worker's markers (close, settled).
    QFuture<void> enqueueMarker(bool Job::*marker);
    void setUpgrading(bool upgrading);        // from the worker
    void announce(const QStringList& tables); // from the worker

    struct Tables {
        explicit Tables(AppDatabase* db);
        ItemsTable items;
        LinksTable links;
        SearchIndexTable searchIndex;
        ChangeLogTable changeLog;
        AppSettingsTable appSettings;
        NoteIndicesTable noteIndices;
        TaskIndicesTable taskIndices;
        AllowedDevicesTable allowedDevices;
        SyncMetadataTable syncMetadata;
        SharingContactsTable sharingContacts;
        SharedItemsTable sharedItems;
        VersionVectorsTable versionVectors;
        PeerKnowledgeTable peerKnowledge;
        SyncSnapshotsTable syncSnapshots;
        RetiredDevicesTable retiredDevices;
        PairedExtensionsTable pairedExtensions;
        VaultFilesTable vaultFiles;
        FileTransfersTable fileTransfers;
    };

    class Worker;
    QString m_path;
    std::unique_ptr<VaultChangeNotifier> m_changes;
    std::atomic<bool> m_upgrading{false};
    std::unique_ptr<Tables> m_tables;
    std::unique_ptr<Worker> m_worker;
};

} // namespace quorvan::db
