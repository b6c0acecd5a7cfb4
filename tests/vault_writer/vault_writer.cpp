// A test-only writer: opens the vault in a folder through the application's own root (as main()
// builds it), signs in, waits for the start-up sweep, then writes at random until it is killed
// or has done its count. The crash tests kill it at random points and check the vault after.
//
//   vault_writer <folder> <seed> <operations> [kind]   (kind: only operations of that kind)
//   vault_writer <folder> <seed> 1 restore [step]      (restores the newest backup of the set;
//                                                      killed by itself at the named step)
//
// Standard output, one line per event, flushed at once:
//   ready
//   begin <kind> <what>      before an operation starts
//   ack <kind> <what>        after it finished: its result is on the disk
//   fail <kind> <message>    it failed (the writer goes on)
// Kinds: create <name> -> ack create <id> <name>; update <id> <name>; attach <item> <sha256>
// -> ack attach <item> <file id> <sha256>; detach <file id>; delete <item>; backup -> ack backup
// <archive>; export <path>; restore <archive> (only when asked for), which says "at <step>" just
// before it kills itself at that step: before-transaction, in-transaction, committed,
// moved-aside, put-in-place, old-removed.

#include "database/db/app_database.h"
#include "foundation/crypto/kdf.h"
#include "foundation/runtime/task_scope.h"
#include "foundation/worker/background_threads.h"
#include "services/app/auth_service.h"
#include "services/backup/backup_destination.h"
#include "services/backup/backup_service.h"
#include "services/import_export/export_service.h"
#include "shell/service_registry.h"
#include "store/repositories/file_cache.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"
#include "vault_writer/file_secure_store.h"
#include "vault_writer/vault_writer_layout.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>

using namespace quorvan;

namespace {

// std::endl flushes each line. Output still in the buffer would be lost with SIGKILL, and the
// reader could no longer tell which operation had begun or been acknowledged.
void say(const QString& line)
{
    std::cout << line.toStdString() << std::endl;
}

// The writer's own picture of the vault, filled by learn() and then changed only after the
// matching repository call has returned, so a failed operation leaves it as it was. An item
// without attachments may have no entry in filesOfItem, or an empty list once its last file is
// detached.
struct Known {
    QStringList items;                       // live items
    QHash<QString, QStringList> filesOfItem; // live attachments per item
};

// Holds the database and the registry on top of it, and awaits each operation before starting the
// next. So at most one "begin" line is without its "ack" or "fail" when the process dies.
class Writer {
  public:
    Writer(const QString& folder, quint32 seed, int operations, QString onlyKind, const QString& stopAt)
        : m_layout(folder), m_random(seed), m_operations(operations), m_seed(seed),
          m_onlyKind(std::move(onlyKind)), m_database(m_layout.database()),
          m_registry(m_database, environment()), m_stopAt(stopAt)
    {
    }

    // The result becomes the exit status: 0 after the full count, 1 when the login is refused. A
    // failed operation does not change it, since step() reports that as a line.
    QCoro::Task<int> run()
    {
        m_registry.start();
        if (!m_stopAt.isEmpty()) {
            // SIGKILL cannot be caught, so no destructor or exit handler tidies up and the folder
            // stays as the step left it. The "at" line has to go out before the signal.
            m_registry.backupService().setRestoreStepHookForTesting([stopAt = m_stopAt](RestoreStep step) {
                if (stopAt == restoreStepName(step)) {
                    say(QStringLiteral("at ") + stopAt);
                    ::raise(SIGKILL);
                }
            });
        }
        AuthService& auth = m_registry.authService();
        bool swept = false;
        // Connected before the login is awaited: a signal sent while the login is suspended would
        // otherwise be missed, and the loop below would wait for good.
        QObject::connect(&m_registry.fileCache(), &FileCache::startupSweepFinished,
                         [&swept] { swept = true; });
        if (!co_await auth.login(vault_writer::kPassword)) {
            say(QStringLiteral("fail login"));
            co_return 1;
        }
        // Suspending hands control back to the event loop between looks at the flag; a blocking
        // sleep would stall whatever needs that loop to finish the sweep.
        while (!swept) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        }
        // Needs the data key, so it follows the login. It also comes before "ready", so from that
        // line on the operations can draw on what the vault already held.
        co_await learn();
        say(QStringLiteral("ready"));
        for (int n = 0; n < m_operations; ++n) {
            co_await step(n);
        }
        say(QStringLiteral("done"));
        co_return 0;
    }

  private:
    // Called from the constructor's initialiser list while m_registry is still being built, so it
    // may use only members declared before that one, such as m_layout.
    RegistryEnvironment environment() const
    {
        RegistryEnvironment env;
        env.secureStore = std::make_shared<test::FileSecureStore>(m_layout.secureStore());
        // Nothing listens there: account requests fail at once.
        env.accountServiceOrigin = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.authEntryDelayMs = 0;
        return env;
    }

    // Rebuilds m_known from the vault, so a run on a folder used before can also update, detach or
    // delete what earlier runs left. Tombstones are skipped because they stand for deleted items.
    QCoro::Task<void> learn()
    {
        const SecretKeyPtr key = m_registry.authService().dataKey();
        for (const VaultItem& item : co_await m_registry.itemsRepository().getAllItems(key)) {
            if (item.tombstone) {
                continue;
            }
            m_known.items.append(item.id);
            for (const VaultFile& file :
                 co_await m_registry.vaultFilesRepository().getFilesForItem(item.id, key)) {
                // The first file creates the item's entry; an item without files gets none.
                m_known.filesOfItem[item.id].append(file.id);
            }
        }
    }

    // These names are matched against the step given on the command line. The empty result after
    // the switch can never match, since the hook is installed only when m_stopAt is not empty.
    static QString restoreStepName(RestoreStep step)
    {
        switch (step) {
        case RestoreStep::beforeTransaction:
            return QStringLiteral("before-transaction");
        case RestoreStep::inTransaction:
            return QStringLiteral("in-transaction");
        case RestoreStep::committed:
            return QStringLiteral("committed");
        case RestoreStep::storeMovedAside:
            return QStringLiteral("moved-aside");
        case RestoreStep::storePutInPlace:
            return QStringLiteral("put-in-place");
        case RestoreStep::oldStoreRemoved:
            return QStringLiteral("old-removed");
        }
        return {};
    }

    // The list must not be empty: bounded(n) gives 0 to n - 1, so there is no valid index for n =
    // 0. step() changes the kind beforehand where a list could be empty.
    QString pick(const QStringList& from) { return from.at(int(m_random.bounded(quint32(from.size())))); }

    // Does one operation and reports it. m_known is brought up to date between the awaited call
    // and the "ack" line, and a std::exception is turned into a "fail" line so that run() goes on
    // with the next operation.
    QCoro::Task<void> step(int n)
    {
        // Weights: create 3, update 2, attach 2, detach 1, delete 2, backup 1, export 1.
        static const char* const kinds[] = {"create", "create", "create", "update", "update", "attach",
                                            "attach", "detach", "delete", "delete", "backup", "export"};
        QString kind = m_onlyKind.isEmpty()
                           ? QString::fromLatin1(kinds[m_random.bounded(quint32(std::size(kinds)))])
                           : m_onlyKind;
        // Items whose last attachment was detached keep an empty list in the hash, so the lists
        // are checked and not just the keys.
        QStringList withFiles;
        for (auto it = m_known.filesOfItem.cbegin(); it != m_known.filesOfItem.cend(); ++it) {
            if (!it->isEmpty()) {
                withFiles.append(it.key());
            }
        }
        // Update, attach, detach and delete would have nothing to pick from. This also holds for a
        // kind fixed on the command line: an update-only run on an empty vault starts with a
        // create.
        if (m_known.items.isEmpty() && kind != QLatin1String("backup") && kind != QLatin1String("export")) {
            kind = QStringLiteral("create");
        }
        // Comes after the check above, so there is at least one item to attach to.
        if (kind == QLatin1String("detach") && withFiles.isEmpty()) {
            kind = QStringLiteral("attach");
        }
        const SecretKeyPtr key = m_registry.authService().dataKey();
        ItemsRepository& items = m_registry.itemsRepository();
        VaultFilesRepository& files = m_registry.vaultFilesRepository();
        try {
            if (kind == QLatin1String("create")) {
                // Seed and operation number make the name: the first operation with seed 7 gives
                // "item-7-0". Runs with different seeds therefore do not reuse each other's names.
                const QString name = QStringLiteral("item-%1-%2").arg(m_seed).arg(n);
                say(QStringLiteral("begin create ") + name);
                const QString id =
                    co_await items.createItem(key, name, payload(name), QStringLiteral("login"));
                m_known.items.append(id);
                // The id is known only after the call, so a create cut short leaves just its name
                // in the output.
                say(QStringLiteral("ack create %1 %2").arg(id, name));
            } else if (kind == QLatin1String("update")) {
                const QString id = pick(m_known.items);
                const QString name = QStringLiteral("renamed-%1-%2").arg(m_seed).arg(n);
                say(QStringLiteral("begin update %1 %2").arg(id, name));
                co_await items.updateItem(id, key, name, payload(name));
                say(QStringLiteral("ack update %1 %2").arg(id, name));
            } else if (kind == QLatin1String("attach")) {
                const QString itemId = pick(m_known.items);
                // Sizes run from 32,768 to 524,287 bytes, as bounded() leaves out its upper limit.
                // fillRange() counts 32-bit words, hence the division by 4.
                QByteArray bytes(int(32 * 1024 + m_random.bounded(480u * 1024u)), Qt::Uninitialized);
                m_random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
                const QString sha =
                    QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
                const QString source = m_layout.sources() + QStringLiteral("/%1-%2.bin").arg(m_seed).arg(n);
                QDir().mkpath(m_layout.sources());
                QFile out(source);
                // A short write would leave a file that does not match the announced hash. Thrown
                // before "begin", it shows up as a "fail" line alone.
                if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
                    throw std::runtime_error("cannot write the source file");
                }
                // QFile buffers its writes. addFile() is given only the path, so the bytes must
                // have left the buffer before it reads the file.
                out.close();
                say(QStringLiteral("begin attach %1 %2").arg(itemId, sha));
                const VaultFile added =
                    co_await files.addFile(itemId, QStringLiteral("application/octet-stream"),
                                           QStringLiteral("scan-%1.bin").arg(n), source, key);
                m_known.filesOfItem[itemId].append(added.id);
                say(QStringLiteral("ack attach %1 %2 %3").arg(itemId, added.id, sha));
                // Reached only on success; after a failure or a kill the source file stays in the
                // sources folder.
                QFile::remove(source);
            } else if (kind == QLatin1String("detach")) {
                const QString itemId = pick(withFiles);
                const QString fileId = pick(m_known.filesOfItem.value(itemId));
                say(QStringLiteral("begin detach ") + fileId);
                co_await files.deleteFile(fileId);
                m_known.filesOfItem[itemId].removeAll(fileId);
                say(QStringLiteral("ack detach ") + fileId);
            } else if (kind == QLatin1String("delete")) {
                // Items with attachments are the ones a crash can catch half way.
                const QString id = withFiles.isEmpty() ? pick(m_known.items) : pick(withFiles);
                say(QStringLiteral("begin delete ") + id);
                co_await items.deleteItem(id);
                // Both removals are needed: an id left in filesOfItem would turn up in withFiles
                // again and be picked for a later detach or delete.
                m_known.items.removeAll(id);
                m_known.filesOfItem.remove(id);
                say(QStringLiteral("ack delete ") + id);
            } else if (kind == QLatin1String("backup")) {
                say(QStringLiteral("begin backup"));
                DirectoryBackupDestination destination(m_layout.backupParent(),
                                                       vault_writer::backupSetNames());
                const backup::BackupInfo info = co_await destination.write(m_registry.backupService());
                // As the automatic backups do after each write: leftovers of earlier runs go.
                co_await destination.prune(m_registry.backupService(), [](const QList<backup::BackupInfo>&) {
                    return QList<backup::BackupInfo>();
                });
                // The line waits for prune() as well, so an exception there gives "fail" although
                // write() has already returned its archive.
                say(QStringLiteral("ack backup ") + info.filePath);
            } else if (kind == QLatin1String("restore")) {
                DirectoryBackupDestination destination(m_layout.backupParent(),
                                                       vault_writer::backupSetNames());
                const QList<backup::BackupInfo> found = co_await destination.list(m_registry.backupService());
                if (found.isEmpty()) {
                    throw std::runtime_error("no backup to restore");
                }
                // Relies on list() putting the newest backup first.
                const QString archive = found.front().filePath;
                say(QStringLiteral("begin restore ") + archive);
                co_await m_registry.backupService().restoreBackup(archive);
                // m_known still describes the vault from before the restore. The count of 1 in the
                // usage above keeps those ids from being picked afterwards.
                say(QStringLiteral("ack restore ") + archive);
            } else {
                const QString path =
                    m_layout.exports() + QStringLiteral("/export-%1-%2.zip").arg(m_seed).arg(n);
                QDir().mkpath(m_layout.exports());
                say(QStringLiteral("begin export ") + path);
                co_await m_registry.exportService().exportVaultToFile(path);
                say(QStringLiteral("ack export ") + path);
            }
        } catch (const std::exception& e) {
            // simplified() turns line breaks and runs of spaces into single spaces, which keeps
            // the message on one line of output. kind is the operation really tried, after the
            // replacements above.
            say(QStringLiteral("fail %1 %2").arg(kind, QString::fromUtf8(e.what()).simplified()));
        }
    }

    // The value repeats the name, so a reader of the item can tell whether both come from the same
    // write. The name goes into the JSON unescaped, which works because the names made in step()
    // hold only letters, digits and hyphens.
    static QByteArray payload(const QString& name)
    {
        return QStringLiteral(R"([{"key":"password","value":"secret of %1","type":"password"}])")
            .arg(name)
            .toUtf8();
    }

    // Members are built in this order and destroyed in reverse. m_layout must come before
    // m_database and m_registry, which take their paths from it, and m_database before m_registry,
    // which is built on it.
    vault_writer::Layout m_layout;
    QRandomGenerator m_random;
    int m_operations;
    quint32 m_seed;
    QString m_onlyKind;
    db::AppDatabase m_database;
    ServiceRegistry m_registry;
    QString m_stopAt;
    Known m_known;
};

} // namespace

int main(int argc, char** argv)
{
    // Has to be set before QApplication is constructed, as that is when Qt picks its platform
    // plugin. With "offscreen" the writer runs without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvan"));
    QCoreApplication::setApplicationName(QStringLiteral("Quorvan"));
    const QStringList args = QCoreApplication::arguments();
    // The program's own name counts too, so 4 to 6 entries mean three to five arguments. Status 2
    // keeps wrong usage apart from a refused login, which gives 1.
    if (args.size() < 4 || args.size() > 6) {
        std::fprintf(stderr, "usage: vault_writer <folder> <seed> <operations> [kind [step]]\n");
        return 2;
    }
    // Set before the writer exists, so that its login already runs with these costs.
    setKdfCostsForTesting(vault_writer::kKdfCosts);
    // Stays 1 unless run() finishes and stores its own result.
    int status = 1;
    {
        // value() gives an empty string for a missing argument, which stands for random kinds and
        // no stopping step. A count that is not a number becomes 0, so the writer would say
        // "ready" and then "done".
        Writer writer(args[1], args[2].toUInt(), args[3].toInt(), args.value(4), args.value(5));
        // Declared after the writer, so it is destroyed first, while the writer its task points to
        // still exists.
        TaskScope tasks{QStringLiteral("VaultWriter")};
        // The pointers are passed as parameters because a coroutine copies those into its frame.
        // Captures would live in the temporary lambda, which is gone by the time the coroutine
        // resumes.
        tasks.start(
            [](Writer* w, int* out) -> QCoro::Task<void> {
                *out = co_await w->run();
                QCoreApplication::quit();
            }(&writer, &status),
            "run");
        app.exec();
    }
    // Called after the block above has destroyed the registry and the database, so the background
    // threads are still there while those two shut down.
    stopBackgroundThreads();
    return status;
}
