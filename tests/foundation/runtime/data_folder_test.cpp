/*
 * Checks the path of the data folder, the move that lifts the contents of a Quorvan folder nested
 * in another one level up, and the credential namespace derived from a folder's path. The move
 * tests lay out small files with write() below a folder from freshDir(), run
 * moveDoubledDataFolder() and compare contents through read(). The returned count is checked too,
 * since it tells a real move from a start that finds nothing to do.
 */
#include "foundation/runtime/data_folder.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

void write(const QString& path, const QByteArray& bytes)
{
    // QFile does not create missing parent folders, so nested paths such as files/ab need them
    // made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A missing file reads as empty, so a match with non-empty text also proves that the file exists.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(DataFolderTest, IsOneLevelBelowTheDataHome)
{
    // GenericDataLocation carries no organisation or application name, so the folder name appears
    // just once in the expected path.
    EXPECT_EQ(appDataFolder(), QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                   QStringLiteral("/Quorvan"));
}

TEST(DataFolderTest, DoubledFolderMovesUpOnceAndGoes)
{
    const QString folder = test::freshDir(QStringLiteral("data")) + QStringLiteral("/Quorvan");
    write(folder + QStringLiteral("/Quorvan/db.sqlite"), "vault");
    write(folder + QStringLiteral("/Quorvan/db.sqlite-wal"), "wal");
    write(folder + QStringLiteral("/Quorvan/files/ab/cd.bin"), "sealed");
    // Two database files plus files/ with its single sealed file make 3.
    EXPECT_EQ(moveDoubledDataFolder(folder), 3);
    EXPECT_EQ(read(folder + QStringLiteral("/db.sqlite")), "vault");
    EXPECT_EQ(read(folder + QStringLiteral("/db.sqlite-wal")), "wal");
    EXPECT_EQ(read(folder + QStringLiteral("/files/ab/cd.bin")), "sealed");
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/Quorvan")));
    // A second start finds nothing to move.
    EXPECT_EQ(moveDoubledDataFolder(folder), 0);
    EXPECT_EQ(read(folder + QStringLiteral("/db.sqlite")), "vault");
}

TEST(DataFolderTest, EntriesAlreadyAtTheNewPlaceAreNeverOverwritten)
{
    const QString folder = test::freshDir(QStringLiteral("both")) + QStringLiteral("/Quorvan");
    write(folder + QStringLiteral("/db.sqlite"), "newer");
    write(folder + QStringLiteral("/Quorvan/db.sqlite"), "older");
    write(folder + QStringLiteral("/Quorvan/files/x.bin"), "file");
    // db.sqlite exists at both places and stays put, so only what lies under files/ counts.
    EXPECT_EQ(moveDoubledDataFolder(folder), 1);
    EXPECT_EQ(read(folder + QStringLiteral("/db.sqlite")), "newer");
    EXPECT_EQ(read(folder + QStringLiteral("/files/x.bin")), "file");
    // The older vault stays where it was rather than being lost.
    EXPECT_EQ(read(folder + QStringLiteral("/Quorvan/db.sqlite")), "older");
}

TEST(DataFolderTest, NothingToMoveLeavesTheFolderAlone)
{
    const QString folder = test::freshDir(QStringLiteral("none")) + QStringLiteral("/Quorvan");
    EXPECT_EQ(moveDoubledDataFolder(folder), 0);
    EXPECT_EQ(moveDoubledDataFolder(QString()), 0);
    write(folder + QStringLiteral("/db.sqlite"), "vault");
    EXPECT_EQ(moveDoubledDataFolder(folder), 0);
    EXPECT_EQ(read(folder + QStringLiteral("/db.sqlite")), "vault");
}

TEST(DataFolderTest, EachProfileHasItsOwnCredentialNamespace)
{
    // The usual folder keeps the name earlier versions stored their entries under.
    EXPECT_EQ(secureStoreNamespace(QDir::homePath() + QStringLiteral("/.local/share/Quorvan")), "Quorvan");
    const QString first = secureStoreNamespace(QStringLiteral("/tmp/profile-one/Quorvan"));
    const QString second = secureStoreNamespace(QStringLiteral("/tmp/profile-two/Quorvan"));
    EXPECT_NE(first, "Quorvan");
    EXPECT_NE(first, second);
    // A trailing slash must not give the same profile a second namespace.
    EXPECT_EQ(first, secureStoreNamespace(QStringLiteral("/tmp/profile-one/Quorvan/")));
}

} // namespace
} // namespace quorvan
