/*
 * Checks the layout and upkeep of the file store on a real disk. Blobs and thumbnails lie in one
 * folder under names built from a checked id; new content is first written to a part file in a tmp
 * folder and then committed over the final name. Copies for opening, sharing and capture go to
 * scratch folders, which have to be real directories of the current user with mode 0700. The
 * sweeps compare the disk with the ids still in use, or empty the scratch folders, without
 * following links.
 */
#include "store/files/file_store_error.h"
#include "store/files/secure_file_storage.h"

#include "support/case_name.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvan {
namespace {

// The QFile closes when the helper returns, so the content is on the disk before the storage looks
// at it.
void touchFile(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Both folders are declared before the storage, which is built from them. They are kept as strings
// so that the tests can spell out the paths they expect.
class SecureFileStorageTest : public ::testing::Test {
  protected:
    QString support = test::freshDir(QStringLiteral("support"));
    QString temp = test::freshDir(QStringLiteral("temp"));
    SecureFileStorage storage{support, temp};
};

struct IdCase {
    const char* id;
    bool valid;
};

class FileIdTest : public ::testing::TestWithParam<IdCase> {};

// An id becomes part of a file name, so the path builders throw on a bad one before a path exists.
// Deletion takes the same id without throwing.
TEST_P(FileIdTest, OnlySafeIdsBuildPaths)
{
    SecureFileStorage storage(test::freshDir(QStringLiteral("ids")), test::freshDir(QStringLiteral("idt")));
    const QString id = QString::fromUtf8(GetParam().id);
    EXPECT_EQ(SecureFileStorage::isValidFileId(id), GetParam().valid);
    if (GetParam().valid) {
        EXPECT_TRUE(
            storage.blobPath(id).endsWith(QStringLiteral("/vault_files/") + id + QStringLiteral(".enc")));
    } else {
        EXPECT_THROW(storage.blobPath(id), InvalidFileIdError);
        EXPECT_THROW(storage.thumbPath(id), InvalidFileIdError);
        EXPECT_THROW(storage.partPath(id), InvalidFileIdError);
        EXPECT_NO_THROW(storage.deleteFile(id));
    }
}

// Letters, digits, hyphen and underscore pass, up to a length that the longer run of a's exceeds.
// Separators, dots, blanks and letters outside ASCII are refused. The row ending in a line break
// matters because a pattern closed with $ would also match just before a final newline.
INSTANTIATE_TEST_SUITE_P(
    Ids, FileIdTest,
    ::testing::Values(IdCase{"3f2b8c1e-9d4a-4f6b-8e2d-1a2b3c4d5e6f", true}, IdCase{"a_b-C9", true},
                      IdCase{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
                      IdCase{"", false},
                      IdCase{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
                      IdCase{"../../etc/passwd", false}, IdCase{"a.b", false}, IdCase{"a/b", false},
                      IdCase{"a\\b", false}, IdCase{" a", false}, IdCase{"caf\xc3\xa9", false},
                      IdCase{"..", false}, IdCase{"abc\n", false}),
    [](const auto& info) { return quorvan::test::caseName(info.param.id, info.index); });

TEST_F(SecureFileStorageTest, PathsAndCommit)
{
    const QString id = QStringLiteral("file-1");
    EXPECT_EQ(storage.thumbPath(id), support + QStringLiteral("/vault_files/file-1.thumb.enc"));
    // The second argument becomes the middle of the name, so the part files of a blob and of its
    // thumbnail do not collide under one id.
    const QString part = storage.partPath(id, QStringLiteral("thumb.enc"));
    EXPECT_EQ(part, support + QStringLiteral("/vault_files/tmp/file-1.thumb.enc.part"));
    try {
        storage.commitPart(part, storage.thumbPath(id));
        // FAIL returns from the test, so the checks below run only if the commit threw.
        FAIL() << "commit without part file";
    } catch (const FileStoreError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("no part file to commit")))
            << e.message().toStdString();
    }
    // A commit replaces what is already under the final name: "old" gives way to "blob", and the
    // part file is gone because it became the blob.
    touchFile(storage.partPath(id), "blob");
    touchFile(storage.blobPath(id), "old");
    storage.commitPart(storage.partPath(id), storage.blobPath(id));
    EXPECT_TRUE(storage.blobExists(id));
    EXPECT_FALSE(QFileInfo::exists(storage.partPath(id)));
    QFile blob(storage.blobPath(id));
    ASSERT_TRUE(blob.open(QIODevice::ReadOnly));
    EXPECT_EQ(blob.readAll(), QByteArray("blob"));
}

struct NameCase {
    const char* name;
    const char* expected; // extension for open paths, file name for share paths
};

// The fixture already derives from the gtest base class, so just the parameter interface is added.
// TestWithParam would bring in that base a second time.
class OpenPathTest : public SecureFileStorageTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(OpenPathTest, KeepsTheExtensionInItsOwnCase)
{
    const QString path = storage.allocateOpenPath(QString::fromUtf8(GetParam().name));
    const QString name = QFileInfo(path).fileName();
    EXPECT_EQ(QFileInfo(path).absolutePath(), temp + QStringLiteral("/quorvan_open"));
    // The name is 18 hex digits followed by the extension alone, so Report.PDF keeps .PDF and
    // loses Report.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{18}$")).match(name.left(18)).hasMatch());
    EXPECT_EQ(name.mid(18), QString::fromUtf8(GetParam().expected));
}

// The last dot of the file name counts. One at its start gives no extension, and neither does the
// dot in the folder part of dir.d/README.
INSTANTIATE_TEST_SUITE_P(Names, OpenPathTest,
                         ::testing::Values(NameCase{"Report.PDF", ".PDF"}, NameCase{"archive.tar.gz", ".gz"},
                                           NameCase{".bashrc", ""}, NameCase{"README", ""},
                                           NameCase{"dir.d/README", ""}),
                         [](const auto& info) { return quorvan::test::caseName(info.param.name); });

class SharePathTest : public SecureFileStorageTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SharePathTest, CleansTheName)
{
    const QString path = storage.allocateSharePath(QString::fromUtf8(GetParam().name));
    EXPECT_EQ(QFileInfo(path).fileName(), QString::fromUtf8(GetParam().expected));
    // The folder is made by the call and the file is not: writing it is left to the caller.
    EXPECT_TRUE(QFileInfo(QFileInfo(path).absolutePath()).isDir());
    EXPECT_FALSE(QFileInfo::exists(path));
}

// Backslashes separate folders just as slashes do, so a Windows path is cut to its last part on
// this system too. Blanks around the name go, and a name with nothing usable left becomes "file".
INSTANTIATE_TEST_SUITE_P(Names, SharePathTest,
                         ::testing::Values(NameCase{"C:\\Users\\me\\a.txt", "a.txt"}, NameCase{"", "file"},
                                           NameCase{"   ", "file"}, NameCase{".", "file"},
                                           NameCase{"..", "file"}, NameCase{"///", "file"},
                                           NameCase{" notes.md ", "notes.md"},
                                           NameCase{"../../x.txt", "x.txt"}),
                         [](const auto& info) {
                             // gtest wants unique names made of letters, digits and underscores.
                             // Rows such as "." and ".." have none of these, so the index is
                             // passed along.
                             return quorvan::test::caseName(info.param.name, info.index);
                         });

TEST_F(SecureFileStorageTest, SharePathsAreFreshDirectories)
{
    // The same name twice gives two folders, so a second share does not overwrite the first.
    EXPECT_NE(QFileInfo(storage.allocateSharePath(QStringLiteral("a.txt"))).absolutePath(),
              QFileInfo(storage.allocateSharePath(QStringLiteral("a.txt"))).absolutePath());
}

TEST_F(SecureFileStorageTest, AdoptCaptureLowerCasesTheExtensionAndMovesThePhoto)
{
    const QString photo = test::freshDir(QStringLiteral("camera")) + QStringLiteral("/DSC_0001.JPG");
    touchFile(photo, "jpeg");
    // The photo is moved, not copied: the source is gone afterwards. The extension is lower-cased
    // here, while open paths keep its case.
    const QString adopted = storage.adoptCapture(photo);
    EXPECT_TRUE(adopted.startsWith(temp + QStringLiteral("/quorvan_capture/")));
    EXPECT_TRUE(adopted.endsWith(QStringLiteral(".jpg")));
    EXPECT_FALSE(QFileInfo::exists(photo));
    EXPECT_TRUE(QFileInfo::exists(adopted));

    const QString outside = test::freshDir(QStringLiteral("keep")) + QStringLiteral("/keep.jpg");
    touchFile(outside);
    // The list may name files from elsewhere. Those inside the capture folder are deleted, the
    // others stay.
    storage.discardCaptures({adopted, outside});
    EXPECT_FALSE(QFileInfo::exists(adopted));
    EXPECT_TRUE(QFileInfo::exists(outside));
}

TEST_F(SecureFileStorageTest, ScratchDirectoriesAreOwnerOnly)
{
    const QString pre = temp + QStringLiteral("/quorvan_capture");
    // The capture folder exists beforehand and is open to everyone, so the storage has to tighten
    // it and not merely create it well. The mode is set separately because the umask limits what
    // mkpath gives.
    QDir().mkpath(pre);
    ::chmod(QFile::encodeName(pre).constData(), 0777);
    for (const QString& dir : {storage.openDir(), storage.captureDir()}) {
        // The word struct is needed because stat is also the name of a function. lstat looks at
        // the entry itself, so a link would not pass for its target.
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir.toStdString();
    }
}

TEST_F(SecureFileStorageTest, RefusesAScratchDirectoryReachedThroughALink)
{
    const QString elsewhere = test::freshDir(QStringLiteral("attacker"));
    // The link has to be there before the storage first uses the folder. Asking for a path then
    // throws, while the sweep reports 0 and leaves the target alone.
    ASSERT_TRUE(QFile::link(elsewhere, temp + QStringLiteral("/quorvan_open")));
    EXPECT_THROW(storage.openDir(), FileStoreError);
    EXPECT_THROW(storage.allocateOpenPath(QStringLiteral("a.pdf")), FileStoreError);
    EXPECT_EQ(storage.sweepOpenDir(), 0);
}

TEST_F(SecureFileStorageTest, RefusesAScratchDirectoryOfAnotherUser)
{
    // Giving a directory to another user normally takes root, so other users skip the test.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs to be able to give a directory away";
    }
    const QString dir = temp + QStringLiteral("/quorvan_capture");
    QDir().mkpath(dir);
    ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
    EXPECT_THROW(storage.captureDir(), FileStoreError);
    // Start-up cleaning must be able to go on, so a refused folder counts as nothing swept instead
    // of raising the error.
    EXPECT_EQ(storage.sweepCaptureDir(), 0);
}

TEST_F(SecureFileStorageTest, SweepsScratchDirectoriesWithoutFollowingLinks)
{
    const QString open = storage.openDir();
    touchFile(open + QStringLiteral("/a.pdf"));
    const QString share = storage.allocateSharePath(QStringLiteral("b.txt"));
    touchFile(share);
    const QString outside = test::freshDir(QStringLiteral("outside")) + QStringLiteral("/keep.txt");
    touchFile(outside);
    // The link lies inside the swept folder and its target outside. Following it would delete a
    // file that is not the storage's own.
    ASSERT_TRUE(QFile::link(outside, open + QStringLiteral("/link")));
    EXPECT_EQ(storage.sweepOpenDir(), 2);
    EXPECT_TRUE(QFileInfo::exists(outside));

    const QString capture = storage.captureDir();
    touchFile(capture + QStringLiteral("/p.jpg"));
    QDir().mkpath(capture + QStringLiteral("/sub"));
    // The capture sweep takes the file and leaves the subfolder, which is why the count is 1.
    EXPECT_EQ(storage.sweepCaptureDir(), 1);
    EXPECT_TRUE(QFileInfo(capture + QStringLiteral("/sub")).isDir());
}

TEST_F(SecureFileStorageTest, ListsBlobsAndSweepsOrphans)
{
    for (const char* id : {"live", "orphan"}) {
        touchFile(storage.blobPath(QString::fromLatin1(id)));
        touchFile(storage.thumbPath(QString::fromLatin1(id)));
    }
    touchFile(storage.thumbPath(QStringLiteral("thumbonly")));
    // Built from the root because blobPath would throw on an id with dots.
    touchFile(storage.root() + QStringLiteral("/not.an.id.enc"));
    touchFile(storage.partPath(QStringLiteral("abandoned")));
    touchFile(storage.partPath(QStringLiteral("x"), QStringLiteral("thumb.enc")) + QStringLiteral(".plain"));
    QDir().mkpath(storage.root() + QStringLiteral("/dir.enc"));
    ASSERT_TRUE(
        QFile::link(storage.blobPath(QStringLiteral("live")), storage.root() + QStringLiteral("/link.enc")));

    // A blob is a regular file with the plain .enc ending: thumbnails, part files, the directory
    // and the link are left out. The name with dots is listed although it is no valid id, which
    // lets the sweep remove it.
    EXPECT_EQ(storage.listBlobIds(),
              (QSet<QString>{QStringLiteral("live"), QStringLiteral("orphan"), QStringLiteral("not.an.id")}));
    // Listed but not live are orphan and not.an.id, hence 2 deleted; live but not listed is gone.
    // The thumbnail removed with orphan does not add to the count.
    const OrphanSweepResult result = storage.sweepOrphans({QStringLiteral("live"), QStringLiteral("gone")});
    EXPECT_EQ(result.deleted, 2);
    EXPECT_EQ(result.missing, QSet<QString>{QStringLiteral("gone")});
    EXPECT_FALSE(QFileInfo::exists(storage.root() + QStringLiteral("/not.an.id.enc")));
    EXPECT_TRUE(storage.blobExists(QStringLiteral("live")));
    EXPECT_FALSE(storage.blobExists(QStringLiteral("orphan")));
    EXPECT_FALSE(storage.thumbExists(QStringLiteral("orphan")));
    // A thumbnail without a blob is not listed, so the sweep does not reach it. The tmp folder is
    // emptied whatever the names in it.
    EXPECT_TRUE(storage.thumbExists(QStringLiteral("thumbonly")));
    EXPECT_TRUE(QDir(storage.root() + QStringLiteral("/tmp")).isEmpty());
}

TEST_F(SecureFileStorageTest, ABlobWrittenAfterTheListingIsNoOrphan)
{
    // The listing is taken before the blob is written and handed to the sweep. A blob that is in
    // neither the live ids nor the listing is treated as new and kept, so an add that is still
    // under way does not lose its file.
    const QSet<QString> listed = storage.listBlobIds();
    touchFile(storage.blobPath(QStringLiteral("arriving")));
    const OrphanSweepResult result = storage.sweepOrphans({}, listed);
    EXPECT_EQ(result.deleted, 0);
    EXPECT_TRUE(storage.blobExists(QStringLiteral("arriving")));
}

TEST_F(SecureFileStorageTest, DeleteAllEmptiesTheStore)
{
    touchFile(storage.blobPath(QStringLiteral("a")));
    // Deleting an id that has no files is no error.
    storage.deleteFile(QStringLiteral("nothing-here"));
    storage.deleteAll();
    EXPECT_FALSE(storage.blobExists(QStringLiteral("a")));
    // The root itself stays, so the store can be written to again at once.
    EXPECT_TRUE(QFileInfo(storage.root()).isDir());
}

} // namespace
} // namespace quorvan
