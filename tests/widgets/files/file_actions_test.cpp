#include "files_fixture.h"

#include "store/files/secure_file_storage.h"
#include "widgets/kit/snack_bar.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

namespace quorvan::test {
namespace {

using FileActionsTest = FilesUiTest;

TEST_F(FileActionsTest, RenameDeleteAndSavePlainCopy)
{
    const QByteArray bytes = pngBytes(50, 40);
    const VaultFile file = add(QStringLiteral("photo.png"), bytes, QStringLiteral("image/png"));

    // Save a plain copy and compare bytes.
    dialogs.saveTo = vault->dir + QStringLiteral("/saved.png");
    awaitTask(FileActions::downloadFile(context(), services(), file));
    EXPECT_EQ(dialogs.suggestedNames, QStringList{QStringLiteral("photo.png")});
    QFile saved(*dialogs.saveTo);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), bytes);
    EXPECT_EQ(snackText(), QStringLiteral("File saved"));

    // Rename: the same name after trimming changes nothing; a new one is stored.
    auto rename = [&](const QString& typed) {
        QCoro::Task<bool> task = FileActions::renameFile(context(), services(), file);
        auto* field = waitFor<QLineEdit>(QStringLiteral("renameField"));
        EXPECT_NE(field, nullptr);
        field->setText(typed);
        QTest::keyClick(field, Qt::Key_Return);
        return awaitTask(std::move(task));
    };
    EXPECT_FALSE(rename(QStringLiteral("photo.png ")));
    EXPECT_TRUE(rename(QStringLiteral("  holiday.png ")));
    EXPECT_EQ(awaitTask(vault->files->getFile(file.id, vault->key))->name, QStringLiteral("holiday.png"));

    // Delete: refused dialog keeps it, a confirmed one removes it and its cache entries.
    cache->put(QStringLiteral("file:") + file.id, bytes);
    QCoro::Task<bool> refused = FileActions::deleteFile(context(), services(), file);
    waitFor<QPushButton>(QStringLiteral("cancelButton"))->click();
    EXPECT_FALSE(awaitTask(std::move(refused)));
    QCoro::Task<bool> confirmed = FileActions::deleteFile(context(), services(), file);
    waitFor<QPushButton>(QStringLiteral("confirmButton"))->click();
    EXPECT_TRUE(awaitTask(std::move(confirmed)));
    EXPECT_FALSE(cache->get(QStringLiteral("file:") + file.id));
    EXPECT_TRUE(awaitTask(vault->files->getFilesForItem(itemId, vault->key)).isEmpty());
    EXPECT_EQ(awaitTask(FileActions::deleteFiles(context(), services(), {})), 0);
}

TEST_F(FileActionsTest, OneByteOverTheLimitIsRefusedWithItsMessage)
{
    const QString path = vault->writeSource(QStringLiteral("big.bin"), QByteArray("small on disk"));
    PickedFile big = *FilePickerService::describe(path, QStringLiteral("big.bin"));
    big.sizeBytes = FileActions::kMaxFileBytes + 1;
    EXPECT_TRUE(awaitTask(FileActions::attachPicked(context(), services(), itemId, {big})).isEmpty());
    EXPECT_EQ(snackText(), QStringLiteral("Files must be smaller than 25.0 MB."));
    EXPECT_EQ(vault->fileCount(itemId), 0);

    // Several files: the progress dialog counts, the big one is skipped.
    nav->snackBars()->closeCurrent();
    PickedFile ok = *FilePickerService::describe(vault->writeSource(QStringLiteral("ok.txt"), "fine"),
                                                 QStringLiteral("ok.txt"));
    PickedFile exact = ok;
    exact.sizeBytes = FileActions::kMaxFileBytes;
    const QList<VaultFile> added =
        awaitTask(FileActions::attachPicked(context(), services(), itemId, {ok, big, exact}));
    EXPECT_EQ(added.size(), 2);
    EXPECT_EQ(snackText(), QStringLiteral("1 file was skipped. Files must be smaller than 25.0 MB."));

    // Locked: nothing added, captures removed, other files left alone.
    locked = true;
    const QString capture = vault->storage->captureDir() + QStringLiteral("/shot.jpg");
    QFile(capture).open(QIODevice::WriteOnly);
    PickedFile photo = *FilePickerService::describe(capture, QStringLiteral("IMG.jpg"));
    EXPECT_TRUE(awaitTask(FileActions::attachPicked(context(), services(), itemId, {photo, ok})).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(capture));
    EXPECT_TRUE(QFileInfo::exists(ok.path));
}

TEST_F(FileActionsTest, OpenExternallyUsesAPrivateCopyAndTheOpenerChain)
{
    const VaultFile pdf = add(QStringLiteral("Scan.PDF"), pdfBytes(1), QStringLiteral("application/pdf"));
    const QString openDir = vault->storage->openDir();

    // Neither the launcher nor a command: notice, no copy left.
    awaitTask(FileActions::openExternally(context(), services(), pdf));
    EXPECT_EQ(ran.size(), 2);
    EXPECT_EQ(snackText(), QStringLiteral("Could not open this file."));
    EXPECT_TRUE(QDir(openDir).entryList(QDir::Files).isEmpty());

    // xdg-open missing, gio works: the copy stays, owner-only, not executable.
    ran.clear();
    processAnswer = [](const QString& program) {
        return program == QLatin1String("gio") ? ProcessOutcome{}
                                               : ProcessOutcome{false, 0, {}, QStringLiteral("no")};
    };
    awaitTask(FileActions::openExternally(context(), services(), pdf));
    ASSERT_EQ(ran.size(), 2);
    EXPECT_EQ(ran[1].program, QStringLiteral("gio"));
    const QString copy = ran[1].arguments.at(1);
    EXPECT_TRUE(copy.startsWith(openDir));
    EXPECT_TRUE(copy.endsWith(QStringLiteral(".pdf")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    struct stat dir {};
    ASSERT_EQ(::stat(QFile::encodeName(openDir).constData(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);

    // A launcher type never reaches the opener.
    ran.clear();
    launched.clear();
    const VaultFile entry = add(QStringLiteral("invoice.desktop"), "[Desktop Entry]\nExec=sh\n",
                                QStringLiteral("application/x-desktop"));
    awaitTask(FileActions::openExternally(context(), services(), entry));
    EXPECT_TRUE(ran.isEmpty());
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(FileActionsTest, SendsCopiesAndLeavesMissingFilesOut)
{
    const VaultFile a = add(QStringLiteral("a.txt"), "alpha", QStringLiteral("text/plain"));
    VaultFile gone = add(QStringLiteral("b.txt"), "beta", QStringLiteral("text/plain"));
    gone.blobAvailable = false;
    awaitTask(FileActions::sendFiles(context(), services(), {a, gone}));
    ASSERT_EQ(shared.size(), 1);
    ASSERT_EQ(shared[0].files.size(), 1);
    EXPECT_TRUE(shared[0].files[0].path.endsWith(QStringLiteral("/a.txt")));
    EXPECT_EQ(snackText(), QStringLiteral("1 file is not on this device yet and was left out"));

    locked = true;
    awaitTask(FileActions::sendItem(context(), services(), {}, QStringLiteral("Bank\nuser"),
                                    QStringLiteral("Bank")));
    ASSERT_EQ(shared.size(), 2);
    EXPECT_EQ(shared[1].text, QStringLiteral("Bank\nuser"));
    EXPECT_EQ(shared[1].subject, QStringLiteral("Bank"));
}

// Every copy of one send lies in one owner-only folder, so the desktop shows them all; two
// attachments with one name both arrive.
TEST_F(FileActionsTest, OneSendPutsEveryCopyInOnePrivateFolder)
{
    const VaultFile a = add(QStringLiteral("scan.pdf"), "first", QStringLiteral("application/pdf"));
    const VaultFile b = add(QStringLiteral("scan.pdf"), "second", QStringLiteral("application/pdf"));
    const VaultFile c = add(QStringLiteral("notes.txt"), "third", QStringLiteral("text/plain"));
    const auto folderOf = [](const ShareRequest& request) {
        QSet<QString> folders;
        for (const ShareRequest::Entry& entry : request.files) {
            folders.insert(QFileInfo(entry.path).absolutePath());
        }
        EXPECT_EQ(folders.size(), 1);
        return folders.isEmpty() ? QString() : *folders.begin();
    };
    const auto contents = [](const ShareRequest& request) {
        QStringList out;
        for (const ShareRequest::Entry& entry : request.files) {
            QFile copy(entry.path);
            EXPECT_TRUE(copy.open(QIODevice::ReadOnly));
            out << QFileInfo(entry.path).fileName() + QLatin1Char('=') + QString::fromUtf8(copy.readAll());
        }
        return out;
    };

    awaitTask(FileActions::sendFiles(context(), services(), {a, b, c}));
    ASSERT_EQ(shared.size(), 1);
    const QString folder = folderOf(shared[0]);
    EXPECT_EQ(contents(shared[0]),
              (QStringList{QStringLiteral("scan.pdf=first"), QStringLiteral("scan (2).pdf=second"),
                           QStringLiteral("notes.txt=third")}));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);
    EXPECT_EQ(QFileInfo(folder).absolutePath(), vault->storage->openDir());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(shared[0].files[1].path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An item: its text first, then its files, in one folder of its own.
    awaitTask(FileActions::sendItem(context(), services(), {a, c}, QStringLiteral("Bank\nuser"),
                                    QStringLiteral("Bank")));
    ASSERT_EQ(shared.size(), 2);
    EXPECT_NE(folderOf(shared[1]), folder);
    EXPECT_EQ(contents(shared[1]),
              (QStringList{QStringLiteral("Bank.txt=Bank\nuser"), QStringLiteral("scan.pdf=first"),
                           QStringLiteral("notes.txt=third")}));

    // The copies stay for the program that took them until the vault locks.
    EXPECT_GT(vault->storage->sweepOpenDir(), 0);
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// No program on this desktop takes a file to send: the user is told so at once, the plain copy made
// for it goes, and the notice's Download saves a copy where the user chooses instead.
TEST_F(FileActionsTest, SendingAFileNothingTakesOffersToSaveACopy)
{
    const VaultFile file = add(QStringLiteral("scan.pdf"), "first", QStringLiteral("application/pdf"));
    shareTaken = false;
    awaitTask(FileActions::sendFile(context(), services(), file));
    ASSERT_EQ(shared.size(), 1);
    EXPECT_FALSE(QFileInfo::exists(shared[0].files[0].path)) << "the plain copy stayed";
    EXPECT_EQ(snackText(), QStringLiteral("Could not send this file."));
    QPushButton* download = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        QWidget* bar = nav->snackBars()->current();
        for (QPushButton* b : bar ? bar->findChildren<QPushButton*>() : QList<QPushButton*>()) {
            if (b->text() == QStringLiteral("Download")) {
                download = b;
            }
        }
        return download != nullptr;
    }));
    dialogs.saveTo = vault->dir + QStringLiteral("/scan copy.pdf");
    QTest::mouseClick(download, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(*dialogs.saveTo); }));
    QFile saved(*dialogs.saveTo);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("first"));
}

// That notice holds back nothing: the next one takes its place at once ("File saved" from a
// save made instead), and left alone it goes after its time like any other.
TEST_F(FileActionsTest, TheSendFailureNoticeHoldsBackNoOther)
{
    const VaultFile file = add(QStringLiteral("scan.pdf"), "first", QStringLiteral("application/pdf"));
    shareTaken = false;
    awaitTask(FileActions::sendFile(context(), services(), file));
    ASSERT_EQ(snackText(), QStringLiteral("Could not send this file."));
    AppSnackBar::show(context(), QStringLiteral("File saved"));
    EXPECT_EQ(snackText(), QStringLiteral("File saved"));
    EXPECT_EQ(nav->snackBars()->pendingCount(), 0);

    nav->snackBars()->closeCurrent();
    nav->snackBars()->setTimeScale(0.01);
    // At this pace the notice may have come and gone before the send returns on a busy machine, so
    // it is read as it shows.
    QStringList shown;
    const QMetaObject::Connection watching = QObject::connect(
        nav->snackBars(), &SnackBarHost::shown, [&shown](QWidget* bar) { shown << textOf(bar); });
    awaitTask(FileActions::sendFile(context(), services(), file));
    QObject::disconnect(watching);
    ASSERT_EQ(shown, QStringList{QStringLiteral("Could not send this file.")});
    EXPECT_TRUE(waitUntil([&] { return nav->snackBars()->current() == nullptr; }));
}

} // namespace
} // namespace quorvan::test
