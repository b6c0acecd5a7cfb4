#include "backup_fixture.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "services/backup/backup_copy_files.h"
#include "services/backup/backup_errors.h"
#include "support/test_env.h"
#include "viewmodels/error_messages.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan::test {
namespace {

using backup::BackupInfo;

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
    // would: the notes stay, their locks go, and the folder `stays` (one the holder would remove)
    // stays as it is.
    template <class Hold> void killedWhile(Hold hold, const QString* stays = nullptr)
    {
        const QString notes = a->storage->copyNotesDir();
        QHash<QString, QByteArray> kept;
        QString folder;
        {
            const auto held = hold();
            for (const QString& name : entriesOf(notes)) {
                QFile note(notes + u'/' + name);
                ASSERT_TRUE(note.open(QIODevice::ReadOnly));
                kept.insert(name, note.readAll());
            }
            if (stays) {
                folder = *stays;
                ASSERT_TRUE(QDir().rename(folder, folder + u'~'));
            }
        }
        if (!folder.isEmpty()) {
            ASSERT_TRUE(QDir().rename(folder + u'~', folder));
        }
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            writeFile(notes + u'/' + it.key(), it.value());
        }
    }

    // A download into its private folder in `temp`, killed while it copied: the notes of the
    // folder and of the copy in it stay.
    void killedDownload(const QString& temp)
    {
        const QString notes = a->storage->copyNotesDir();
        QString folder;
        killedWhile(
            [&] {
                auto made = a->backups->makeDownloadFolder(temp);
                folder = made->path();
                const QString copy = folder + QStringLiteral("/copy.quorvan.zip");
                auto working = backup::makeNotedWorkingFile(copy + QStringLiteral(".partial"), copy, notes);
                writeFile(copy + QStringLiteral(".partial"), "standalone copy");
                return std::make_pair(std::move(made), std::move(working));
            },
            &folder);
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
    const QString notes = a->storage->copyNotesDir();

    // A standalone copy killed while the archive library wrote, and a saved download killed in
    // its copy.
    killedWhile([&] {
        auto held = backup::makeNotedWorkingFile(target + QStringLiteral(".partial"), target, notes);
        writeFile(target + QStringLiteral(".partial"), "working file");
        writeFile(target + QStringLiteral(".partial.aB3dE9"), "the library's temporary copy");
        return held;
    });
    // A download killed while it prepared its private folder's copy.
    QString downloadFolder;
    killedWhile(
        [&] {
            auto folder = a->backups->makeDownloadFolder(a->dir + QStringLiteral("/tmp"));
            downloadFolder = folder->path();
            EXPECT_EQ(modeOf(downloadFolder), mode_t(0700));
            return folder;
        },
        &downloadFolder);
    writeFile(downloadFolder + QStringLiteral("/copy.quorvan.zip"), "standalone copy");
    // A copy to a drive that is not plugged in now: nothing stands where it was mounted.
    const QString media = a->dir + QStringLiteral("/media");
    const QString drive = media + QStringLiteral("/drive");
    const QString away = drive + QStringLiteral("/copy.quorvan.zip");
    QDir().mkpath(drive);
    killedWhile([&] { return backup::makeNotedWorkingFile(away + QStringLiteral(".partial"), away, notes); });
    const QString unplugged = a->dir + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().rename(media, unplugged));
    // A copy still running in another window.
    const QString running = chosen + QStringLiteral("/running.quorvan.zip");
    const auto stillRunning =
        backup::makeNotedWorkingFile(running + QStringLiteral(".partial"), running, notes);

    EXPECT_EQ(CopyNotes(notes).sweep(), 2);

    EXPECT_EQ(entriesOf(chosen),
              (QStringList{QStringLiteral("copy.quorvan.zip"), QStringLiteral("notes.partial"),
                           QStringLiteral("running.quorvan.zip.partial")}));
    EXPECT_FALSE(QFileInfo::exists(downloadFolder));
    EXPECT_EQ(entriesOf(notes).size(), 2); // the running copy's and the unplugged one's

    // The drive is back: its copy's leftovers go.
    ASSERT_TRUE(QDir().rename(unplugged, media));
    writeFile(away + QStringLiteral(".partial.Zz0Yy1"), "the library's temporary copy");
    EXPECT_EQ(CopyNotes(notes).sweep(), 1);
    EXPECT_EQ(entriesOf(drive), QStringList());
}

// Killed downloads leave a note of their private folder and one of the copy in it; whichever the
// sweep reads first, both go, and nothing of the downloads stays.
TEST_F(BackupCopyFiles, KilledDownloadsLeaveNoNotesBehind)
{
    const QString notes = a->storage->copyNotesDir();
    const QString temp = a->dir + QStringLiteral("/tmp");
    for (int i = 0; i < 10; ++i) {
        killedDownload(temp);
    }
    ASSERT_EQ(entriesOf(notes).size(), 20);

    EXPECT_EQ(CopyNotes(notes).sweep(), 20);
    EXPECT_EQ(entriesOf(notes), QStringList());
    EXPECT_EQ(entriesOf(temp), QStringList());
}

// A saved download killed in its copy left its working file; by the next start its folder was
// renamed and a new one made under its name, or another folder of the disk was mounted at its
// path. The working file is found by its own identity and goes; the folder standing at its path
// loses nothing. Mounting needs root: that row is left out elsewhere.
TEST_F(BackupCopyFiles, ASavedDownloadsWorkingFileGoesWhereverItsFolderWent)
{
    enum class Then { RenamedAndMadeAnew, AnotherFolderMountedOver };
    for (const Then then : {Then::RenamedAndMadeAnew, Then::AnotherFolderMountedOver}) {
        SCOPED_TRACE(int(then));
        const QString notes = a->storage->copyNotesDir();
        const QString parent = freshDir(QStringLiteral("saved"));
        const QString chosen = parent + QStringLiteral("/Downloads");
        const QString target = chosen + QStringLiteral("/saved.quorvan.zip");
        const QString working = target + QStringLiteral(".partial");
        QDir().mkpath(chosen);
        killedWhile([&] {
            auto held = backup::makeNotedWorkingFile(working, target, notes);
            writeFile(working, "half a backup");
            return held;
        });
        const QString other = parent + QStringLiteral("/Other");
        writeFile(other + QStringLiteral("/saved.quorvan.zip.partial"), "the user's own file");
        QString old = parent + QStringLiteral("/Downloads (old)");
        bool mounted = false;
        if (then == Then::RenamedAndMadeAnew) {
            ASSERT_TRUE(QDir().rename(chosen, old));
            QDir().mkpath(chosen);
            writeFile(target, "a newer download");
        } else {
            if (::geteuid() != 0 ||
                ::mount(QFile::encodeName(other).constData(), QFile::encodeName(chosen).constData(), nullptr,
                        MS_BIND, nullptr) != 0) {
                continue; // mounting needs root
            }
            mounted = true;
            old = chosen;
            // Out of reach under the mount: the note stays for a later start.
            EXPECT_EQ(CopyNotes(notes).sweep(), 0);
            EXPECT_EQ(entriesOf(notes).size(), 1);
            ASSERT_EQ(::umount2(QFile::encodeName(chosen).constData(), MNT_DETACH), 0);
        }
        EXPECT_EQ(CopyNotes(notes).sweep(), 1);
        EXPECT_EQ(entriesOf(notes), QStringList());
        EXPECT_EQ(entriesOf(old), QStringList()) << "the working file stayed";
        EXPECT_EQ(entriesOf(other), QStringList{QStringLiteral("saved.quorvan.zip.partial")});
        if (!mounted) {
            EXPECT_EQ(entriesOf(chosen), QStringList{QStringLiteral("saved.quorvan.zip")});
        }
    }
}

// Copies and downloads killed in folders that are gone by the next start (the user deleted the
// target, the temporary folder went with a reboot) leave no note behind, however many there were;
// the notes of those out of reach (the parent missing, the drive not mounted) stay until it is
// back. Mounting needs root: those rows are left out elsewhere.
TEST_F(BackupCopyFiles, NotesOfFoldersGoneForGoodGoAndThoseOutOfReachStay)
{
    const QString notes = a->storage->copyNotesDir();
    const QString temp = freshDir(QStringLiteral("temp"));
    const QString chosen = freshDir(QStringLiteral("gone")) + QStringLiteral("/Exports");
    for (int i = 0; i < 10; ++i) {
        killedDownload(temp);
        QDir().mkpath(chosen);
        const QString target = chosen + QStringLiteral("/copy-%1.quorvan.zip").arg(i);
        killedWhile([&] {
            auto held = backup::makeNotedWorkingFile(target + QStringLiteral(".partial"), target, notes);
            writeFile(target + QStringLiteral(".partial"), "working file");
            return held;
        });
    }
    ASSERT_EQ(entriesOf(notes).size(), 30);
    // The reboot empties the temporary folder; the user deletes the folder chosen.
    for (const QString& name : entriesOf(temp)) {
        ASSERT_TRUE(QDir(temp + u'/' + name).removeRecursively());
    }
    ASSERT_TRUE(QDir(chosen).removeRecursively());
    EXPECT_EQ(CopyNotes(notes).sweep(), 30);
    EXPECT_EQ(entriesOf(notes), QStringList());

    // The parent of the folder is missing: out of reach, until it is back.
    const QString parent = freshDir(QStringLiteral("media"));
    const QString away = parent + QStringLiteral("/drive/copy.quorvan.zip");
    QDir().mkpath(QFileInfo(away).path());
    killedWhile([&] { return backup::makeNotedWorkingFile(away + QStringLiteral(".partial"), away, notes); });
    writeFile(away + QStringLiteral(".partial"), "working file");
    ASSERT_TRUE(QDir().rename(parent, parent + QStringLiteral("-away")));
    EXPECT_EQ(CopyNotes(notes).sweep(), 0);
    EXPECT_EQ(CopyNotes(notes).sweep(), 0);
    EXPECT_EQ(entriesOf(notes).size(), 1);
    ASSERT_TRUE(QDir().rename(parent + QStringLiteral("-away"), parent));
    EXPECT_EQ(CopyNotes(notes).sweep(), 1);
    EXPECT_EQ(entriesOf(QFileInfo(away).path()), QStringList());

    // A drive mounted below a folder that stays: while it is not mounted its copy's note stays;
    // a fresh memory file system at its place (a reboot) means what the copy made went with it.
    const QString mountPoint = parent + QStringLiteral("/stick");
    QDir().mkpath(mountPoint);
    const QByteArray where = QFile::encodeName(mountPoint);
    if (::geteuid() != 0 || ::mount("tmpfs", where.constData(), "tmpfs", 0, "mode=0700") != 0) {
        return; // mounting needs root
    }
    const QString onStick = mountPoint + QStringLiteral("/copy.quorvan.zip");
    killedWhile(
        [&] { return backup::makeNotedWorkingFile(onStick + QStringLiteral(".partial"), onStick, notes); });
    writeFile(onStick + QStringLiteral(".partial"), "working file");
    ASSERT_EQ(::umount2(where.constData(), MNT_DETACH), 0);
    EXPECT_EQ(CopyNotes(notes).sweep(), 0);
    EXPECT_EQ(entriesOf(notes).size(), 1);
    ASSERT_EQ(::mount("tmpfs", where.constData(), "tmpfs", 0, "mode=0700"), 0);
    EXPECT_EQ(CopyNotes(notes).sweep(), 1);
    EXPECT_EQ(entriesOf(notes), QStringList());
    EXPECT_EQ(entriesOf(mountPoint), QStringList());
    ASSERT_EQ(::umount2(where.constData(), MNT_DETACH), 0);
}

// Notes earlier versions wrote by name alone are read once: a download's folder goes, a copy's
// working file goes, and a copy whose download folder went before it leaves no note behind.
TEST_F(BackupCopyFiles, NotesByNameOfEarlierVersionsAreReadOnce)
{
    const QString notes = a->storage->copyNotesDir();
    const QString folder = a->dir + QStringLiteral("/tmp/backup_download-Ab12Cd");
    const QString target = a->dir + QStringLiteral("/chosen/copy.quorvan.zip");
    writeFile(folder + QStringLiteral("/copy.quorvan.zip"), "standalone copy");
    writeFile(target + QStringLiteral(".partial"), "working file");
    writeFile(notes + QStringLiteral("/a.note"), "folder\n" + QFile::encodeName(folder));
    writeFile(notes + QStringLiteral("/b.note"), "copy\n" + QFile::encodeName(target));
    writeFile(notes + QStringLiteral("/c.note"),
              "copy\n" +
                  QFile::encodeName(a->dir + QStringLiteral("/tmp/backup_download-Zz99Yy/copy.quorvan.zip")));

    EXPECT_EQ(CopyNotes(notes).sweep(), 3);
    EXPECT_EQ(entriesOf(notes), QStringList());
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_EQ(entriesOf(QFileInfo(target).path()), QStringList());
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
