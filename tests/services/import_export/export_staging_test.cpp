#include "foundation/runtime/copy_notes.h"
#include "services/import_export/export_staging.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/zip_writer.h"
#include "support/test_env.h"
#include "vault_fixture.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "viewmodels/error_messages.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan {
namespace {

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString hex32()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Holds the lock an export in progress holds on its folder or its copy.
struct HeldLock {
    explicit HeldLock(const QString& path, bool directory)
        : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | (directory ? O_DIRECTORY : 0)))
    {
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { ::close(fd); }
    int fd;
};

TEST(ExportStaging, TheArchiveGrowsInThePrivateFolderAndMovesIntoPlaceWhole)
{
    const QString root = test::freshDir(QStringLiteral("staging"));
    const QString chosen = test::freshDir(QStringLiteral("chosen"));
    {
        ExportStaging staging(root, test::freshDir(QStringLiteral("notes")),
                              chosen + QStringLiteral("/vault.zip"));
        EXPECT_TRUE(staging.file().startsWith(root + u'/'));
        writeFile(staging.file(), "archive bytes");
        writeFile(staging.scratchPath(QStringLiteral("../../escape.txt")), "plain attachment");
        EXPECT_EQ(entriesOf(chosen), QStringList());
        staging.commit();
        EXPECT_EQ(entriesOf(chosen), QStringList{QStringLiteral("vault.zip")});
        EXPECT_FALSE(QFileInfo(chosen + QStringLiteral("/vault.zip")).permissions() &
                     (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));
    }
    EXPECT_EQ(readFile(chosen + QStringLiteral("/vault.zip")), QByteArray("archive bytes"));
    EXPECT_EQ(entriesOf(root), QStringList());
}

// /dev/shm is a file system of its own on Linux: the move becomes a copy under a hidden name
// beside the target, renamed at the end.
TEST(ExportStaging, AcrossFileSystemsTheCopyIsRenamedAtTheEnd)
{
    const QString root = test::freshDir(QStringLiteral("staging"));
    QTemporaryDir other(QStringLiteral("/dev/shm/quorvan-export-test-XXXXXX"));
    struct stat a {};
    struct stat b {};
    if (!other.isValid() || ::stat(QFile::encodeName(root).constData(), &a) != 0 ||
        ::stat(QFile::encodeName(other.path()).constData(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system to export to";
    }
    const QByteArray bytes = QByteArray("0123456789abcdef").repeated(300000);
    {
        ExportStaging staging(root, test::freshDir(QStringLiteral("notes")),
                              other.path() + QStringLiteral("/vault.zip"));
        writeFile(staging.file(), bytes);
        staging.commit();
    }
    EXPECT_EQ(entriesOf(other.path()), QStringList{QStringLiteral("vault.zip")});
    EXPECT_EQ(readFile(other.path() + QStringLiteral("/vault.zip")), bytes);
    EXPECT_EQ(entriesOf(root), QStringList());
}

TEST(ExportStaging, TheSweepRemovesInterruptedExportsOnly)
{
    const QString root = test::freshDir(QStringLiteral("staging"));
    const QString chosen = test::freshDir(QStringLiteral("chosen"));
    const QString notes = test::freshDir(QStringLiteral("notes"));
    ExportStaging running(root, notes, chosen + QStringLiteral("/running.zip"));
    writeFile(running.file(), "still being written");

    // Killed during its copy to another file system: its folder notes the hidden copy.
    const QString deadCopy = chosen + QStringLiteral("/.quorvan-export-") + hex32() + QStringLiteral(".part");
    writeFile(deadCopy, "items.csv in the clear");
    const QString dead = root + u'/' + hex32();
    writeFile(dead + QStringLiteral("/export.zip.part"), "items.csv in the clear");
    writeFile(dead + QStringLiteral("/copy-target"), QFile::encodeName(deadCopy));
    // A note can only ever name a hidden copy: anything else it names stays.
    const QString precious = chosen + QStringLiteral("/precious.txt");
    writeFile(precious, "the user's own file");
    const QString forged = root + u'/' + hex32();
    writeFile(forged + QStringLiteral("/copy-target"), QFile::encodeName(precious));

    EXPECT_EQ(ExportStaging::sweep(root, notes), 2);

    EXPECT_TRUE(QFileInfo::exists(running.file()));
    EXPECT_FALSE(QFileInfo::exists(dead));
    EXPECT_FALSE(QFileInfo::exists(deadCopy));
    EXPECT_TRUE(QFileInfo::exists(precious));
}

// A copy killed on its way to another file system is known by its own identity, so another folder
// at its folder's path at the next start (the folder renamed away and made anew, or a file system
// mounted over it) neither hides it for good nor loses its note, nor does the drive it lay on
// being unmounted for a while. The note an earlier version kept
// in the staging folder goes to the copy notes, whose sweep removes the copy.
TEST(ExportStaging, AKilledCopyIsFoundByItsOwnIdentityWhereverItsFolderWent)
{
    enum class Then { RenamedAndMadeAnew, MountedOver, MovedOutOfReach };
    for (const Then then : {Then::RenamedAndMadeAnew, Then::MountedOver, Then::MovedOutOfReach}) {
        SCOPED_TRACE(int(then));
        const QString root = test::freshDir(QStringLiteral("staging"));
        const QString notes = test::freshDir(QStringLiteral("notes"));
        const auto sweep = [&] {
            ExportStaging::sweep(root, notes);
            return CopyNotes(notes).sweep();
        };
        const QString parent = test::freshDir(QStringLiteral("parent"));
        const QString chosen = parent + QStringLiteral("/chosen");
        QDir().mkpath(chosen);
        // What the killed export left: its staging folder with the note, the hidden copy.
        const QString copy = chosen + QStringLiteral("/.quorvan-export-") + hex32() + QStringLiteral(".part");
        writeFile(copy, "items.csv in the clear");
        struct stat file {};
        struct stat folder {};
        ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &file), 0);
        ASSERT_EQ(::stat(QFile::encodeName(chosen).constData(), &folder), 0);
        const QString dead = root + u'/' + hex32();
        writeFile(dead + QStringLiteral("/export.zip.part"), "items.csv in the clear");
        writeFile(dead + QStringLiteral("/copy-target"),
                  "file " + QByteArray::number(qulonglong(file.st_dev)) + ' ' +
                      QByteArray::number(qulonglong(file.st_ino)) + ' ' +
                      QByteArray::number(qulonglong(folder.st_ino)) + '\n' + QFile::encodeName(copy));

        QString now = chosen;
        bool mounted = false;
        if (then == Then::RenamedAndMadeAnew) {
            now = parent + QStringLiteral("/chosen (old)");
            ASSERT_TRUE(QDir().rename(chosen, now));
            QDir().mkpath(chosen);
            EXPECT_EQ(sweep(), 1);
            EXPECT_FALSE(QFileInfo::exists(dead));
            EXPECT_EQ(entriesOf(now), QStringList());
            EXPECT_EQ(entriesOf(notes), QStringList());
            continue;
        }
        if (then == Then::MountedOver) {
            if (::geteuid() != 0 ||
                ::mount("tmpfs", QFile::encodeName(chosen).constData(), "tmpfs", 0, "size=64k") != 0) {
                continue; // mounting needs root
            }
            mounted = true;
        } else {
            // The drive it lay on is not mounted: nothing stands at the folder's parent.
            ASSERT_TRUE(QDir().rename(parent, parent + QStringLiteral("-away")));
        }
        // Out of reach: only the note stays, for a later start; the archive goes.
        EXPECT_EQ(sweep(), 0);
        EXPECT_FALSE(QFileInfo::exists(dead));
        EXPECT_EQ(entriesOf(notes).size(), 1);
        if (mounted) {
            ::umount2(QFile::encodeName(chosen).constData(), MNT_DETACH);
        } else {
            ASSERT_TRUE(QDir().rename(parent + QStringLiteral("-away"), parent));
        }
        EXPECT_TRUE(QFileInfo::exists(copy));
        // Back in reach: the copy and the note go.
        EXPECT_EQ(sweep(), 1);
        EXPECT_FALSE(QFileInfo::exists(copy));
        EXPECT_EQ(entriesOf(notes), QStringList());
    }
}

TEST(ExportStaging, TheDestinationSweepTakesStaleLeftoversAndLeavesTheRest)
{
    const QString chosen = test::freshDir(QStringLiteral("chosen"));
    // What an interrupted export of an earlier version left beside its target.
    const QString oldStaging = chosen + QStringLiteral("/.quorvan-export-") + hex32();
    writeFile(oldStaging + QStringLiteral("/export.zip.part"), "items.csv in the clear");
    const QString staleCopy =
        chosen + QStringLiteral("/.quorvan-export-") + hex32() + QStringLiteral(".part");
    writeFile(staleCopy, "items.csv in the clear");
    const QString liveCopy = chosen + QStringLiteral("/.quorvan-export-") + hex32() + QStringLiteral(".part");
    writeFile(liveCopy, "being copied");
    writeFile(chosen + QStringLiteral("/.quorvan-export-notes.txt"), "the user's own file");
    writeFile(chosen + QStringLiteral("/Quorvan_export_2026-01-01_10-00-00.zip"), "an earlier export");
    HeldLock copying(liveCopy, false);

    EXPECT_EQ(ExportStaging::sweepDestination(chosen), 2);

    EXPECT_EQ(entriesOf(chosen),
              (QStringList{QFileInfo(liveCopy).fileName(), QStringLiteral(".quorvan-export-notes.txt"),
                           QStringLiteral("Quorvan_export_2026-01-01_10-00-00.zip")}));
}

TEST(ExportStaging, ExportsThroughTheServiceLeaveOnlyTheArchive)
{
    test::ExportVault v(test::freshDir(QStringLiteral("vault")));
    nlohmann::ordered_json field = nlohmann::ordered_json::object();
    field["key"] = "notes";
    field["value"] = "x";
    const QString id =
        v.addItem(QStringLiteral("A"), QStringLiteral("note"), nlohmann::ordered_json::array({field}));
    v.attach(id, QStringLiteral("scan.txt"), "attachment bytes");
    const QString chosen = test::freshDir(QStringLiteral("chosen"));
    test::awaitTask(v.exporter->exportVaultToFile(chosen + QStringLiteral("/vault.zip")));
    EXPECT_EQ(entriesOf(chosen), QStringList{QStringLiteral("vault.zip")});
    EXPECT_EQ(entriesOf(v.storage->exportStagingDir()), QStringList());
    EXPECT_EQ(entriesOf(v.storage->openDir()), QStringList());
}

// A full disk reads as one: the archive writer's failure is the area's disk-full error, and the
// user reads that the disk is full.
TEST(ExportDiskFull, AFullDiskIsReportedAsFull)
{
    if (!QFileInfo(QStringLiteral("/dev/full")).isWritable()) {
        GTEST_SKIP() << "no /dev/full";
    }
    ExportZipWriter zip(QStringLiteral("/dev/full"));
    try {
        zip.addBytes(QStringLiteral("items.csv"), QByteArray(1 << 20, 'x'));
        zip.close();
        FAIL() << "a write to a full disk succeeded";
    } catch (const ImportExportDiskFullError& e) {
        const AppLocalizations l = AppLocalizations::english();
        EXPECT_EQ(userMessage(e, l), l.text(l10n::key::diskFull));
        EXPECT_EQ(userMessage(e, l), QStringLiteral("The disk is full. Free up some space, then try again."));
        EXPECT_FALSE(QString::fromUtf8(e.what()).contains(QStringLiteral("Unknown error")));
    }
}

} // namespace
} // namespace quorvan
