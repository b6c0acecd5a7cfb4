/*
 * Runs the directory and document-tree backup destinations against a real temporary vault and
 * inspects the results with plain file calls, so that what a destination reports is checked
 * against what lies on disk. Apart from the last test, which covers the path checks of the local
 * channel and the tree, each test fills the vault, writes an archive and then lists, pins, prunes,
 * removes or restores it. Both destinations must give the same layout: archives in the set folder,
 * attachment contents in its blobs folder and a .keep marker beside a pinned archive.
 */
#include "backup_fixture.h"

#include "services/backup/backup_destination.h"
#include "services/backup/document_tree.h"

namespace quorvan::test {
namespace {

using backup::BackupInfo;

class BackupDestinationTest : public BackupTest {
  protected:
    QString chosen() { return a->dir + QStringLiteral("/Chosen"); }
    // The directory destination starts at a->dir, so Chosen has to come first here; the tree
    // destination gets Chosen as a URI and only the segments after it.
    QStringList names() { return QStringList{QStringLiteral("Chosen")} + backupSetSegments(kEmail, kSet); }
    static QStringList filesIn(const QString& dir)
    {
        // Hidden is needed for names that start with a dot, such as the ._ file below; sorting by
        // name keeps first() and the list comparisons stable.
        return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    static void touch(const QString& path)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
    }
    // Sixteen lowercase hex digits, the form by which setId() recognises a set folder.
    const QString kSet = QStringLiteral("0123456789abcdef");
};

TEST_F(BackupDestinationTest, FolderLayoutBlobReuseAndCleanUp)
{
    fillVault(*a);
    DirectoryBackupDestination dest(a->dir, names());
    EXPECT_TRUE(awaitTask(dest.list(*a->backups)).isEmpty());
    EXPECT_EQ(dest.size(), 0);
    // The + of kEmail becomes _ in the folder name.
    EXPECT_EQ(dest.setFolder(),
              chosen() + QStringLiteral("/Quorvan Backup/user_one@example.com/0123456789abcdef"));

    const BackupInfo first = awaitTask(dest.write(*a->backups));
    EXPECT_EQ(QFileInfo(first.filePath).path(), dest.setFolder());
    EXPECT_EQ(first.setId(), kSet);
    // fillVault attaches two files, and each has its own blob.
    EXPECT_EQ(filesIn(dest.setFolder() + QStringLiteral("/blobs")).size(), 2);
    // Dated a day back, so that a rewrite of the blob would show whenever it happened.
    const QString blob = dest.setFolder() + QStringLiteral("/blobs/") +
                         filesIn(dest.setFolder() + QStringLiteral("/blobs")).first();
    {
        QFile file(blob);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // setFileTime needs an open file; read-only mode leaves the content alone.
        ASSERT_TRUE(
            file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    }
    // Read back from disk, since a file system may store times less finely than the value set
    // above.
    const QDateTime blobTime = QFileInfo(blob).lastModified();
    const BackupInfo second = awaitTask(dest.write(*a->backups));
    EXPECT_EQ(QFileInfo(dest.setFolder() + QStringLiteral("/blobs/") +
                        filesIn(dest.setFolder() + QStringLiteral("/blobs")).first())
                  .lastModified(),
              blobTime);
    EXPECT_EQ(awaitTask(dest.list(*a->backups)).size(), 2);

    // Leftovers of interrupted writes count in the size and are removed by the next prune.
    touch(dest.setFolder() + QStringLiteral("/x.quorvan.zip.partial"));
    touch(dest.setFolder() + QStringLiteral("/x.quorvan.zip.partial.Zk29aQ"));
    touch(dest.setFolder() + QStringLiteral("/blobs/abc.enc.partial"));
    // A marker without its archive and a blob that no archive refers to are leftovers too; the ._
    // file is not, and the prune has to leave it.
    touch(dest.setFolder() + QStringLiteral("/gone.quorvan.zip.keep"));
    touch(dest.setFolder() + QStringLiteral("/blobs/orphan.enc"));
    touch(dest.setFolder() + QStringLiteral("/._Quorvan_backup_x_2024-01-01_00-00-00.quorvan.zip"));
    // None of the files just made may be listed as an archive, although the ._ one has the right
    // ending.
    EXPECT_EQ(awaitTask(dest.list(*a->backups)).size(), 2);

    dest.setKeep(first, true);
    EXPECT_TRUE(QFileInfo::exists(first.filePath + QStringLiteral(".keep")));
    // The selector asks for everything unpinned: only the second archive goes.
    const int deleted =
        awaitTask(dest.prune(*a->backups, [](const QList<BackupInfo>& unpinned) { return unpinned; }));
    // The result counts archives, not the leftovers cleared in the same run.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(filesIn(dest.setFolder()),
              QStringList({QStringLiteral("._Quorvan_backup_x_2024-01-01_00-00-00.quorvan.zip"),
                           first.fileName, first.fileName + QStringLiteral(".keep")}));
    EXPECT_EQ(filesIn(dest.setFolder() + QStringLiteral("/blobs")).size(), 2); // orphan and leftover gone

    // first is const and still describes the archive as written, so the refusal has to come from
    // the state setKeep left, not from the info passed in.
    EXPECT_EQ(failureText(dest.remove(*a->backups, first)),
              QStringLiteral("This backup is marked Do not delete."));
    dest.setKeep(first, false);
    awaitTask(dest.remove(*a->backups, first));
    // Removing the last archive keeps the folder; taking it away is a separate step, which must
    // work even though the prune left the ._ file there.
    EXPECT_TRUE(QFileInfo::exists(dest.setFolder()));
    dest.removeSetIfEmpty();
    EXPECT_FALSE(QFileInfo::exists(dest.setFolder())); // empty set removed
}

TEST_F(BackupDestinationTest, RestoresFromAFolderSet)
{
    fillVault(*a);
    const QStringList before = a->dump();
    DirectoryBackupDestination dest(a->dir, names());
    const BackupInfo info = awaitTask(dest.write(*a->backups));
    // Changes the vault after the backup; otherwise a restore that did nothing would pass the
    // comparison.
    awaitTask(a->items->deleteItem(login));
    const QString path = awaitTask(dest.prepareRestore(*a->backups, info));
    awaitTask(a->backups->restoreBackup(path));
    // Comes after restoreBackup, which still reads from the prepared path.
    dest.endRestore();
    EXPECT_EQ(a->dump(), before);
}

// A channel whose uploads come back with another digest.
class CorruptingChannel : public LocalFolderChannel {
  public:
    QVariant invoke(const QString& method, const QVariantMap& args) override
    {
        // The real write happens first, so the file is in the tree and only the reported digest is
        // wrong.
        QVariant answer = LocalFolderChannel::invoke(method, args);
        if (method == QStringLiteral("write") && corrupt) {
            QVariantMap m = answer.toMap();
            // Keeps the 64-digit length of a SHA-256 in hex, so the mismatch lies in the value and
            // not in the form.
            m[QStringLiteral("sha256")] = QString(64, QLatin1Char('0'));
            return m;
        }
        return answer;
    }
    // Off at first, so that one channel can make a good backup before the failing one.
    bool corrupt = false;
};

TEST_F(BackupDestinationTest, DocumentTreeMirrorsTheFolderLayout)
{
    fillVault(*a);
    const QStringList before = a->dump();
    QDir().mkpath(chosen());
    CorruptingChannel channel;
    const QString cache = a->dir + QStringLiteral("/cache/auto_backup/") + kSet;
    DocumentTreeBackupDestination dest(channel, LocalFolderChannel::uriOf(chosen()),
                                       backupSetSegments(kEmail, kSet), cache);
    EXPECT_TRUE(awaitTask(dest.list(*a->backups)).isEmpty());
    EXPECT_EQ(dest.size(), 0);
    // Listing and sizing must not create folders as a side effect.
    EXPECT_FALSE(QFileInfo::exists(chosen() + QStringLiteral("/Quorvan Backup")));

    const BackupInfo info = awaitTask(dest.write(*a->backups));
    const QString set = chosen() + QStringLiteral("/Quorvan Backup/user_one@example.com/") + kSet;
    EXPECT_EQ(filesIn(set), QStringList{info.fileName});
    EXPECT_EQ(filesIn(set + QStringLiteral("/blobs")).size(), 2);

    // A cached copy of another length is read again from the tree.
    QFile cached(cache + QLatin1Char('/') + info.fileName);
    // Four extra bytes make the cached length differ from the one in the tree; closing the file
    // flushes them before the listing looks.
    cached.open(QIODevice::Append);
    cached.write("junk");
    cached.close();
    dest.setKeep(info, true);
    const auto listed = awaitTask(dest.list(*a->backups));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_TRUE(listed[0].keep);
    EXPECT_EQ(QFileInfo(cached.fileName()).size(), QFileInfo(set + QLatin1Char('/') + info.fileName).size());

    awaitTask(a->items->deleteItem(note));
    const QString path = awaitTask(dest.prepareRestore(*a->backups, listed[0]));
    awaitTask(a->backups->restoreBackup(path));
    dest.endRestore();
    EXPECT_EQ(a->dump(), before);

    // An upload whose digest differs leaves nothing behind in the tree and no local archive.
    channel.corrupt = true;
    // New content needs a blob the tree does not have yet, so the failing write has something to
    // upload and clean up.
    a->attach(login, QStringLiteral("new.txt"), "new content");
    EXPECT_TRUE(failureText(dest.write(*a->backups)).contains(QStringLiteral("was corrupted")));
    EXPECT_EQ(filesIn(set), QStringList({info.fileName, info.fileName + QStringLiteral(".keep")}));
    EXPECT_EQ(filesIn(set + QStringLiteral("/blobs")).size(), 2);
    // The cached archive of the earlier backup must survive the failed write.
    EXPECT_EQ(filesIn(cache), QStringList{info.fileName});
}

TEST_F(BackupDestinationTest, LocalChannelRefusesPathsOutsideItsTree)
{
    LocalFolderChannel channel;
    // Refused with an exception: a path that climbs with .. segments, and a URI that does not
    // begin with the local tree's own authority.
    EXPECT_THROW(LocalFolderChannel::pathOf(QStringLiteral("content://local/a/../../etc")), BackupError);
    EXPECT_THROW(LocalFolderChannel::pathOf(QStringLiteral("content://other/x")), BackupError);
    QDir().mkpath(chosen());
    DocumentTree tree(channel);
    // The tree reports a refused or missing folder through an empty result, not an exception.
    EXPECT_FALSE(tree.ensureDir(LocalFolderChannel::uriOf(chosen()), {QStringLiteral("..")}));
    EXPECT_FALSE(tree.findDir(LocalFolderChannel::uriOf(chosen()), {QStringLiteral("missing")}));
}

} // namespace
} // namespace quorvan::test
