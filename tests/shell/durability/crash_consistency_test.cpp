#include "shell/durability/durability_fixture.h"

#include "foundation/crypto/kdf.h"
#include "services/backup/backup_destination.h"
#include "services/backup/backup_format.h"
#include "services/backup/backup_service.h"
#include "services/import_export/zip_reader.h"
#include "store/files/secure_file_storage.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan::test {
namespace {

// What the writers acknowledged, and what they had begun when they were killed (which may or may
// not have reached the disk, but never half).
struct Acknowledged {
    QHash<QString, QSet<QString>> names; // item -> the names it may have
    QSet<QString> pendingNames;          // creations begun, not acknowledged
    // Items a later writer found in the vault and began to rename before any rename of them was
    // acknowledged, their creation never acknowledged either: a killed rename leaves such an item
    // with the name it was created with, one of the pending ones.
    QSet<QString> createdUnacknowledged;
    QSet<QString> deleted;
    QSet<QString> maybeDeleted;
    QHash<QString, QString> fileSha; // attachment -> SHA-256 of its bytes
    QHash<QString, QString> fileItem;
    QSet<QString> detached;
    QSet<QString> maybeDetached;
    QStringList backups;
    QStringList exports;
    int acks = 0;

    void take(const QString& line)
    {
        const QStringList w = line.split(u' ');
        if (w.size() < 2) {
            return;
        }
        const QString& event = w[0];
        const QString& kind = w[1];
        if (event == QLatin1String("ack")) {
            ++acks;
        }
        if (kind == QLatin1String("create") && event == QLatin1String("begin") && w.size() == 3) {
            pendingNames.insert(w[2]);
        } else if (kind == QLatin1String("create") && event == QLatin1String("ack") && w.size() == 4) {
            names[w[2]] = {w[3]};
            pendingNames.remove(w[3]);
        } else if (kind == QLatin1String("update") && w.size() == 4) {
            if (event == QLatin1String("begin")) {
                if (!names.contains(w[2])) {
                    createdUnacknowledged.insert(w[2]);
                }
                names[w[2]].insert(w[3]);
            } else if (event == QLatin1String("ack")) {
                names[w[2]] = {w[3]};
                createdUnacknowledged.remove(w[2]);
            }
        } else if (kind == QLatin1String("attach") && event == QLatin1String("ack") && w.size() == 5) {
            fileItem[w[3]] = w[2];
            fileSha[w[3]] = w[4];
        } else if (kind == QLatin1String("detach") && w.size() == 3) {
            (event == QLatin1String("begin") ? maybeDetached : detached).insert(w[2]);
        } else if (kind == QLatin1String("delete") && w.size() == 3) {
            (event == QLatin1String("begin") ? maybeDeleted : deleted).insert(w[2]);
        } else if (kind == QLatin1String("backup") && event == QLatin1String("ack") && w.size() == 3) {
            backups.append(w[2]);
        } else if (kind == QLatin1String("export") && event == QLatin1String("ack") && w.size() == 3) {
            exports.append(w[2]);
        }
    }
};

bool isZipWith(const QString& path, const QString& member)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    try {
        ImportZipReader reader(file.readAll());
        return reader.find(member) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

// Every name in the export folder is a finished export: nothing hidden, no partial archive.
QStringList strayExportEntries(const QString& folder)
{
    QStringList stray;
    for (const QFileInfo& entry :
         QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!entry.isFile() || !entry.fileName().startsWith(QLatin1String("export-")) ||
            !isZipWith(entry.absoluteFilePath(), QStringLiteral("metadata.json"))) {
            stray.append(entry.fileName());
        }
    }
    return stray;
}

QStringList entriesBelow(const QString& folder)
{
    QStringList out;
    QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        out.append(name);
    }
    return out;
}

// Kills a process the moment a file whose name starts with `prefix` is created in `folder`: from
// a thread of its own, so the kill lands while the process is still writing that file.
class KillOnCreate {
  public:
    KillOnCreate(const QString& folder, QByteArray prefix, qint64 pid)
        : m_prefix(std::move(prefix)), m_pid(pid)
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_CREATE), 0);
        m_thread = std::thread([this] { watch(); });
    }
    ~KillOnCreate()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool fired() const { return m_fired; }

  private:
    void watch()
    {
        alignas(inotify_event) char buffer[4096];
        while (!m_stop && !m_fired) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && QByteArray(event->name).startsWith(m_prefix)) {
                    ::kill(pid_t(m_pid), SIGKILL);
                    m_fired = true;
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    QByteArray m_prefix;
    qint64 m_pid;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

QStringList hiddenCopiesIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral(".quorvan-export-*.part")}, QDir::Files | QDir::Hidden);
}

class CrashConsistencyTest : public VaultFolderTest {
  protected:
    CrashConsistencyTest() : VaultFolderTest("crash") {}

    QString stagingRoot() const { return SecureFileStorage().exportStagingDir(); }
    QString copyNotesDir() const { return SecureFileStorage().copyNotesDir(); }

    // Runs one writer to its end (no kill); gives its lines.
    QStringList runToEnd(quint32 seed, int operations, const QString& onlyKind = QString())
    {
        WriterProcess writer(*layout, folder, seed, operations, onlyKind);
        EXPECT_TRUE(waitUntil([&] { return writer.finished(); }, 120000));
        for (const QString& line : writer.lines()) {
            acknowledged.take(line);
        }
        EXPECT_TRUE(writer.saw(QStringLiteral("done"))) << writer.lines().join(u'\n').toStdString();
        return writer.lines();
    }

    // Opens the vault as a start does (its sweeps run) and checks it against what was acknowledged.
    void checkReopenedVault()
    {
        OpenVault vault(*layout);
        vault.signIn();
        const SecretKeyPtr key = vault.key();
        ItemsRepository& items = vault.registry().itemsRepository();
        VaultFilesRepository& files = vault.registry().vaultFilesRepository();

        EXPECT_EQ(vault.query(QStringLiteral("PRAGMA integrity_check")).at(0).at(0).toText(),
                  QStringLiteral("ok"));

        QHash<QString, VaultItem> stored;
        for (const VaultItem& item : awaitTask(items.getAllItems(key))) {
            stored.insert(item.id, item);
        }
        const auto isGone = [&](const QString& id) {
            return !stored.contains(id) ||
                   vault.scalar(QStringLiteral("SELECT tombstone FROM items WHERE id = ?"), {id}) != 0;
        };
        for (auto it = acknowledged.names.cbegin(); it != acknowledged.names.cend(); ++it) {
            const QString& id = it.key();
            if (acknowledged.deleted.contains(id)) {
                EXPECT_TRUE(isGone(id)) << "acknowledged delete undone: " << id.toStdString();
            } else if (acknowledged.maybeDeleted.contains(id) && isGone(id)) {
                continue;
            } else {
                ASSERT_FALSE(isGone(id)) << "acknowledged item lost: " << id.toStdString();
                const QString name = stored[id].itemName.value_or(QString());
                EXPECT_TRUE(it->contains(name) || (acknowledged.createdUnacknowledged.contains(id) &&
                                                   acknowledged.pendingNames.contains(name)))
                    << id.toStdString() << " has an unacknowledged name " << name.toStdString();
            }
        }
        // Items nobody acknowledged were begun: their creation reached the disk whole.
        for (const VaultItem& item : stored) {
            if (!acknowledged.names.contains(item.id)) {
                EXPECT_TRUE(acknowledged.pendingNames.contains(item.itemName.value_or(QString())))
                    << "an item nobody wrote: " << item.id.toStdString();
            }
        }
        // No delete is left half done: a deleted item has no live attachment, and its newest item
        // operation is its "delete".
        EXPECT_EQ(
            vault.scalar(QStringLiteral("SELECT COUNT(*) FROM vault_files f JOIN items i ON i.id = f.item_id "
                                        "WHERE i.tombstone = 1 AND f.tombstone = 0")),
            0);
        EXPECT_EQ(
            vault.scalar(QStringLiteral(
                "SELECT COUNT(*) FROM items i WHERE i.tombstone = 1 AND COALESCE((SELECT c.op_type FROM "
                "change_log c WHERE c.item_id = i.id AND c.op_type IN ('create', 'update', 'delete') "
                "ORDER BY c.rowid DESC LIMIT 1), '') <> 'delete'")),
            0);

        for (auto it = acknowledged.fileSha.cbegin(); it != acknowledged.fileSha.cend(); ++it) {
            const QString& fileId = it.key();
            const bool live = vault.scalar(QStringLiteral("SELECT COUNT(*) FROM vault_files WHERE id = ? AND "
                                                          "tombstone = 0"),
                                           {fileId}) > 0;
            if (acknowledged.detached.contains(fileId) || isGone(acknowledged.fileItem[fileId])) {
                EXPECT_FALSE(live) << "acknowledged removal undone: " << fileId.toStdString();
                continue;
            }
            if (!live && acknowledged.maybeDetached.contains(fileId)) {
                continue;
            }
            ASSERT_TRUE(live) << "acknowledged attachment lost: " << fileId.toStdString();
            const QByteArray bytes = awaitTask(files.readFileBytes(fileId, key));
            EXPECT_EQ(
                QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()), *it)
                << fileId.toStdString();
        }
        // After the start-up sweep every blob belongs to a live attachment and the reverse.
        QSet<QString> liveIds;
        for (const auto& row :
             vault.query(QStringLiteral("SELECT id FROM vault_files WHERE tombstone = 0"))) {
            liveIds.insert(row.at(0).toText());
        }
        EXPECT_EQ(vault.registry().secureFileStorage().listBlobIds(), liveIds);

        DirectoryBackupDestination backups(layout->backupParent(), vault_writer::backupSetNames());
        QSet<QString> listed;
        for (const backup::BackupInfo& info : awaitTask(backups.list(vault.registry().backupService()))) {
            listed.insert(info.filePath);
        }
        for (const QString& path : acknowledged.backups) {
            EXPECT_TRUE(listed.contains(path)) << "acknowledged backup lost: " << path.toStdString();
        }
        awaitTask(backups.prune(vault.registry().backupService(), [](const QList<backup::BackupInfo>&) {
            return QList<backup::BackupInfo>();
        }));
        for (const QString& dir :
             QStringList{layout->backupSet(), layout->backupSet() + QStringLiteral("/blobs")}) {
            for (const QString& name : entriesBelow(dir)) {
                EXPECT_FALSE(backup::isPartialName(name)) << "leftover of a backup: " << name.toStdString();
            }
        }

        for (const QString& path : acknowledged.exports) {
            EXPECT_TRUE(isZipWith(path, QStringLiteral("items.csv")))
                << "acknowledged export lost: " << path.toStdString();
        }
        EXPECT_EQ(strayExportEntries(layout->exports()), QStringList());
        EXPECT_EQ(entriesBelow(stagingRoot()), QStringList()) << "staging folders outlived the start";
    }

    Acknowledged acknowledged;
};

// A writer killed at random points a few dozen times, each right after it began an operation of a
// kind drawn at random; the vault reopened after every kill holds everything acknowledged, and
// nothing half written.
TEST_F(CrashConsistencyTest, KilledWritersLoseNothingAcknowledgedAndLeaveNothingHalfDone)
{
    QElapsedTimer clock;
    clock.start();
    runToEnd(1, 12, QStringLiteral("create"));
    runToEnd(2, 8, QStringLiteral("attach"));
    QRandomGenerator random(20261217);
    static const QStringList targets{QStringLiteral("delete"), QStringLiteral("delete"),
                                     QStringLiteral("export"), QStringLiteral("backup"),
                                     QStringLiteral("attach"), QStringLiteral("detach"),
                                     QStringLiteral("create"), QStringLiteral("update")};
    const int kKills = 30;
    const int kEnoughKills = 10;
    int killed = 0;
    // Bounded in count and in time: the loop stops early rather than run long on a slow machine,
    // but not before enough writers were killed mid-way, however long a busy machine takes for them.
    for (int run = 0; run < kKills && (clock.elapsed() < 50000 || killed < kEnoughKills); ++run) {
        const QString target = targets.at(int(random.bounded(quint32(targets.size()))));
        // Exports and backups are rarer among the writer's operations: the first one is the target.
        const bool rare = target == QLatin1String("export") || target == QLatin1String("backup");
        const int skip = rare ? 0 : int(random.bounded(2u));
        const int delayMs = int(random.bounded(
            target == QLatin1String("create") || target == QLatin1String("update") ? 4u : 25u));
        WriterProcess writer(*layout, folder, quint32(100 + run), 40);
        int seen = 0;
        bool fired = false;
        writer.onLine = [&](const QString& line) {
            if (!fired && line.startsWith(QStringLiteral("begin ") + target) && seen++ == skip) {
                fired = true;
                QTimer::singleShot(delayMs, [&writer] { writer.kill(); });
            }
        };
        EXPECT_TRUE(waitUntil([&] { return writer.finished(); }, 30000));
        writer.kill();
        for (const QString& line : writer.lines()) {
            acknowledged.take(line);
        }
        killed += fired ? 1 : 0;
        // What the user chose as the export folder never holds a partial archive, even between the
        // crash and the next start.
        EXPECT_EQ(strayExportEntries(layout->exports()), QStringList()) << "after run " << run;
    }
    EXPECT_GE(killed, kEnoughKills);
    EXPECT_GT(acknowledged.acks, 20);
    checkReopenedVault();
}

// The export's archive holds the vault in the clear: killed while it is being written, nothing of
// it may stay in the chosen folder, and the private copy goes at the next start.
TEST_F(CrashConsistencyTest, AnExportKilledMidWayLeavesNothingInTheChosenFolder)
{
    runToEnd(1, 6, QStringLiteral("create"));
    runToEnd(2, 12, QStringLiteral("attach"));
    const QString root = stagingRoot();
    const auto partialArchive = [&]() {
        // The archive being written, wherever the export keeps it.
        for (const QString& dir : {root, layout->exports()}) {
            QDirIterator it(dir, {QStringLiteral("*.part")}, QDir::Files | QDir::Hidden,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                if (QFileInfo(it.next()).size() > 0) {
                    return true;
                }
            }
        }
        return false;
    };
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        WriterProcess writer(*layout, folder, quint32(200 + attempt), 3, QStringLiteral("export"));
        caught = waitUntil([&] { return partialArchive() || writer.finished(); }, 30000) && partialArchive();
        writer.kill();
        for (const QString& line : writer.lines()) {
            acknowledged.take(line);
        }
    }
    ASSERT_TRUE(caught) << "no export was caught while it was written";
    EXPECT_EQ(strayExportEntries(layout->exports()), QStringList());
    checkReopenedVault();
}

// An export to a folder on another file system ends in a copy under a hidden name there. Killed
// during that copy, the hidden copy stays beside the target; a start while that folder is out of
// reach (the drive unplugged, or its mount point standing empty on this disk) keeps the note of it,
// and the first start with the folder back removes it.
TEST_F(CrashConsistencyTest, AnExportKilledInItsCopyToAnotherDiskIsRemovedOnceThatDiskIsBack)
{
    // /dev/shm is a file system of its own on Linux.
    QTemporaryDir otherDisk(QStringLiteral("/dev/shm/quorvan-crash-test-XXXXXX"));
    ASSERT_TRUE(otherDisk.isValid());
    struct stat here {};
    struct stat there {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &here), 0);
    ASSERT_EQ(::stat(QFile::encodeName(otherDisk.path()).constData(), &there), 0);
    if (here.st_dev == there.st_dev) {
        GTEST_SKIP() << "/dev/shm is on the same file system here";
    }
    runToEnd(1, 4, QStringLiteral("create"));
    runToEnd(2, 12, QStringLiteral("attach"));
    // The export folder is a link to the other disk: unplugging it is removing the link's target.
    const QString mounted = otherDisk.path() + QStringLiteral("/exports");
    ASSERT_TRUE(QDir().mkpath(mounted));
    ASSERT_TRUE(QFile::link(mounted, layout->exports()));

    bool caught = false;
    for (int attempt = 0; attempt < 8 && !caught; ++attempt) {
        WriterProcess writer(*layout, folder, quint32(300 + attempt), 1, QStringLiteral("export"));
        ASSERT_TRUE(waitUntil([&] { return writer.pid() > 0 || writer.finished(); }, 10000));
        {
            KillOnCreate killer(mounted, ".quorvan-export-", writer.pid());
            EXPECT_TRUE(waitUntil([&] { return writer.finished(); }, 60000));
        }
        writer.kill();
        caught = !hiddenCopiesIn(mounted).isEmpty();
        for (const QString& name : QDir(mounted).entryList(QDir::Files)) {
            QFile::remove(mounted + u'/' + name); // an export the kill came too late for
        }
    }
    if (!caught) {
        // Where the copy has no name until it is whole, the name shows only as the copy is put in
        // place: a kill then mostly comes once the export is done, and never leaves a part behind.
        EXPECT_EQ(hiddenCopiesIn(mounted), QStringList());
        return;
    }
    const QStringList left = hiddenCopiesIn(mounted);
    ASSERT_EQ(left.size(), 1);

    // The notes of the copies kept for a later start; no staging folder outlives a start.
    const auto notesKept = [&] {
        EXPECT_EQ(entriesBelow(stagingRoot()), QStringList()) << "the archive outlived the start";
        return entriesBelow(copyNotesDir());
    };
    // Unplugged: the link leads nowhere.
    const QString unplugged = otherDisk.path() + QStringLiteral("/unplugged");
    ASSERT_TRUE(QDir().rename(mounted, unplugged));
    {
        OpenVault vault(*layout);
        vault.signIn();
    }
    const QStringList afterUnplugged = notesKept();
    ASSERT_EQ(afterUnplugged.size(), 1);

    // The mount point stands empty on this disk: not the folder the copy went to.
    ASSERT_TRUE(QFile::remove(layout->exports()));
    ASSERT_TRUE(QDir().mkpath(layout->exports()));
    {
        OpenVault vault(*layout);
        vault.signIn();
    }
    EXPECT_EQ(notesKept(), afterUnplugged);
    ASSERT_TRUE(QDir(layout->exports()).removeRecursively());

    // Plugged in again: the copy goes, and its note with it.
    ASSERT_TRUE(QDir().rename(unplugged, mounted));
    ASSERT_TRUE(QFile::link(mounted, layout->exports()));
    EXPECT_EQ(hiddenCopiesIn(mounted), left);
    checkReopenedVault();
    EXPECT_EQ(hiddenCopiesIn(mounted), QStringList());
}

} // namespace
} // namespace quorvan::test
