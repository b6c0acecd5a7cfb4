#include "backup_fixture.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/backup/backup_copy_files.h"
#include "services/backup/backup_errors.h"
#include "viewmodels/error_messages.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan::test {
namespace {

using backup::BackupInfo;
using backup::CopyNotes;

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class BackupCopyFiles : public BackupTest {
  protected:
    // Runs `hold` (which takes notes) and leaves its notes behind as a process killed meanwhile
    // would: the notes stay, their locks go.
    template <class Hold> void killedWhile(Hold hold)
    {
        const QString notes = a->storage->copyNotesDir();
        QHash<QString, QByteArray> kept;
        {
            const auto held = hold();
            for (const QString& name : entriesOf(notes)) {
                QFile note(notes + u'/' + name);
                ASSERT_TRUE(note.open(QIODevice::ReadOnly));
                kept.insert(name, note.readAll());
            }
        }
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            writeFile(notes + u'/' + it.key(), it.value());
        }
    }
};

// What killed copies and downloads left goes at the next start; what running copies write, what a
// note cannot reach yet, and the user's own files stay.
TEST_F(BackupCopyFiles, TheNextStartRemovesWhatKilledCopiesLeft)
{
    const QString chosen = a->dir + QStringLiteral("/chosen");
    const QString target = chosen + QStringLiteral("/copy.quorvan.zip");
    writeFile(target, "the user's earlier file");
    writeFile(chosen + QStringLiteral("/notes.partial"), "the user's own file");
    const CopyNotes notes(a->storage->copyNotesDir());

    // A standalone copy killed while the archive library wrote, and a saved download killed in
    // its copy.
    killedWhile([&] {
        writeFile(target + QStringLiteral(".partial"), "working file");
        writeFile(target + QStringLiteral(".partial.aB3dE9"), "the library's temporary copy");
        return notes.noteCopy(target);
    });
    // A download killed while it prepared its private folder's copy.
    QString downloadFolder;
    killedWhile([&] {
        auto folder = a->backups->makeDownloadFolder(a->dir + QStringLiteral("/tmp"));
        downloadFolder = folder->path();
        EXPECT_EQ(modeOf(downloadFolder), mode_t(0700));
        return folder;
    });
    writeFile(downloadFolder + QStringLiteral("/copy.quorvan.zip"), "standalone copy");
    // A copy to a drive that is not plugged in now.
    const QString away = a->dir + QStringLiteral("/unplugged/copy.quorvan.zip");
    killedWhile([&] { return notes.noteCopy(away); });
    // A copy still running in another window.
    const QString running = chosen + QStringLiteral("/running.quorvan.zip");
    const auto stillRunning = notes.noteCopy(running);
    writeFile(running + QStringLiteral(".partial"), "being written");

    EXPECT_EQ(a->backups->sweepInterruptedCopies(), 2);

    EXPECT_EQ(entriesOf(chosen),
              (QStringList{QStringLiteral("copy.quorvan.zip"), QStringLiteral("notes.partial"),
                           QStringLiteral("running.quorvan.zip.partial")}));
    EXPECT_FALSE(QFileInfo::exists(downloadFolder));
    EXPECT_EQ(entriesOf(a->storage->copyNotesDir()).size(), 2); // the running copy's and the unplugged one's

    // The drive is back: its copy's leftovers go.
    writeFile(away + QStringLiteral(".partial.Zz0Yy1"), "the library's temporary copy");
    EXPECT_EQ(a->backups->sweepInterruptedCopies(), 1);
    EXPECT_EQ(entriesOf(QFileInfo(away).path()), QStringList());
}

// Backups, their set folders, copies and downloads are the owner's alone whatever the umask.
TEST_F(BackupCopyFiles, EverythingABackupWritesIsTheOwnersAlone)
{
    fillVault(*a);
    const mode_t previous = ::umask(0);
    BackupService::CreateOptions options;
    options.externalBlobs = true;
    const QString set = a->dir + QStringLiteral("/chosen/Quorvan/set");
    const BackupInfo info = awaitTask(a->backups->createBackup(set, options));
    awaitTask(a->backups->setKeep(info.filePath, true));
    const QString copy = a->dir + QStringLiteral("/downloads/copy.quorvan.zip");
    QDir().mkpath(QFileInfo(copy).path());
    awaitTask(a->backups->writeStandaloneCopy(info.filePath, copy));
    const QString saved = a->dir + QStringLiteral("/downloads/saved.quorvan.zip");
    awaitTask(a->backups->saveArchiveCopy(copy, saved));
    ::umask(previous);

    for (const QString& folder :
         QStringList{a->dir + QStringLiteral("/chosen"), a->dir + QStringLiteral("/chosen/Quorvan"), set,
                     set + QStringLiteral("/blobs")}) {
        EXPECT_EQ(modeOf(folder), mode_t(0700)) << folder.toStdString();
    }
    QStringList files{info.filePath, copy, saved};
    for (const QString& name : entriesOf(set + QStringLiteral("/blobs"))) {
        files.append(set + QStringLiteral("/blobs/") + name);
    }
    for (const QString& name : entriesOf(set)) {
        if (QFileInfo(set + u'/' + name).isFile()) {
            files.append(set + u'/' + name);
        }
    }
    EXPECT_GT(files.size(), 5);
    for (const QString& file : files) {
        EXPECT_EQ(modeOf(file), mode_t(0600)) << file.toStdString();
    }
}

// A full disk reads as one on the standalone copy and on the saved download. Mounting the small
// disk needs root: the test skips elsewhere.
TEST_F(BackupCopyFiles, AFullDiskReadsAsFullOnTheCopyAndTheDownload)
{
    fillVault(*a);
    const BackupInfo info = awaitTask(a->backups->createBackup(a->dir + QStringLiteral("/set")));
    const QString small = a->dir + QStringLiteral("/small-disk");
    QDir().mkpath(small);
    if (::geteuid() != 0 ||
        ::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=8k,mode=0700") != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{small};
    ASSERT_GT(QFileInfo(info.filePath).size(), 8 * 1024);
    const AppLocalizations l = AppLocalizations::english();
    const auto readAs = [&](QCoro::Task<void> task) {
        try {
            awaitTask(std::move(task));
        } catch (const BackupDiskFullError& error) {
            return userMessage(error, l).toStdString();
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    EXPECT_EQ(
        readAs(a->backups->saveArchiveCopy(info.filePath, small + QStringLiteral("/saved.quorvan.zip"))),
        l.text(l10n::key::diskFull).toStdString());
    EXPECT_EQ(
        readAs(a->backups->writeStandaloneCopy(info.filePath, small + QStringLiteral("/copy.quorvan.zip"))),
        l.text(l10n::key::diskFull).toStdString());
    EXPECT_EQ(entriesOf(small), QStringList());
}

} // namespace
} // namespace quorvan::test
