/*
 * Pins how a file is classified and how it is picked. Tables of cases map MIME types, extensions,
 * names and leading bytes to the expected kinds, with a named test for each row. The picking tests
 * write small files into fresh folders and give the picker dialogs with scripted answers, so that
 * no window opens and the result depends on the files alone.
 */
#include "database/models/file_kind.h"
#include "database/models/vault_file.h"
#include "store/files/file_picker_service.h"
#include "support/await_task.h"

#include "support/case_name.h"
#include "support/test_env.h"

#include <QFile>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// One row of the viewer table. Either text may be empty, which stands for a file that has no such
// information.
struct ViewerCase {
    const char* mime;
    const char* extension;
    FileViewerKind expected;
};

class ViewerKindTest : public ::testing::TestWithParam<ViewerCase> {};

TEST_P(ViewerKindTest, Resolves)
{
    EXPECT_EQ(
        resolveFileViewerKind(QString::fromUtf8(GetParam().mime), QString::fromUtf8(GetParam().extension)),
        GetParam().expected);
}

// Case and outer blanks of the MIME type do not matter, as "TEXT/Markdown " shows. Neither input
// simply wins: image/png with .pdf stays an image, while text/csv with .md becomes markdown. An
// image needs its MIME type, since .png under a general type gives none, whereas .pdf, .yaml and
// .tsv are enough by themselves. RTF is kept out of the text viewer although its type begins with
// text/.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewerKindTest,
    ::testing::Values(ViewerCase{"TEXT/Markdown ", "", FileViewerKind::markdown},
                      ViewerCase{"application/octet-stream", ".PDF", FileViewerKind::pdf},
                      ViewerCase{"text/rtf", "", FileViewerKind::none},
                      ViewerCase{"application/octet-stream", ".rtf", FileViewerKind::none},
                      ViewerCase{"text/html", "", FileViewerKind::text},
                      ViewerCase{"application/octet-stream", ".yaml", FileViewerKind::text},
                      ViewerCase{"image/svg+xml", "", FileViewerKind::image},
                      ViewerCase{"application/octet-stream", ".png", FileViewerKind::none},
                      ViewerCase{"text/tab-separated-values", "", FileViewerKind::csv},
                      ViewerCase{"", ".tsv", FileViewerKind::csv},
                      ViewerCase{"", ".markdown", FileViewerKind::markdown},
                      ViewerCase{"application/json", "", FileViewerKind::text},
                      ViewerCase{"image/png", ".pdf", FileViewerKind::image},
                      ViewerCase{"text/csv", ".md", FileViewerKind::markdown}),
    [](const auto& info) { return quorvan::test::caseName(info.param.mime, info.param.extension); });

TEST(FileKindTest, FromMimeTypeAndTextForms)
{
    EXPECT_EQ(fileKindFromMimeType(QStringLiteral("application/PDF")), FileKind::pdf);
    // The file kind is coarser than the viewer kind: plain text has a viewer but counts as other
    // here.
    EXPECT_EQ(fileKindFromMimeType(QStringLiteral("text/plain")), FileKind::other);
    EXPECT_EQ(fileKindFromMimeType(QStringLiteral(" image/jpeg")), FileKind::image);
    EXPECT_EQ(toString(FileViewerKind::markdown), QStringLiteral("FileViewerKind.markdown"));
    EXPECT_EQ(toString(FileKind::other), QStringLiteral("FileKind.other"));
    EXPECT_EQ(toString(FileSource::filePicker), QStringLiteral("FileSource.filePicker"));
    // Reading back needs the full form with the type's name in front. The bare "pdf" below gives
    // no value instead of a guess.
    EXPECT_EQ(fileViewerKindFromString(QStringLiteral("FileViewerKind.csv")), FileViewerKind::csv);
    EXPECT_EQ(fileKindFromString(QStringLiteral("FileKind.pdf")), FileKind::pdf);
    EXPECT_EQ(fileKindFromString(QStringLiteral("pdf")), std::nullopt);
}

struct ExtensionCase {
    const char* name;
    const char* extension;
};

class ExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionTest, OfTheView)
{
    VaultFile file;
    file.name = QString::fromUtf8(GetParam().name);
    EXPECT_EQ(file.extension(), QString::fromUtf8(GetParam().extension));
}

// The extension starts at the last dot, so a.b.c gives .c, and it is lower-cased. A dot that opens
// the name, as in .env, or one with nothing after it, as in "name.", gives an empty extension.
INSTANTIATE_TEST_SUITE_P(Table, ExtensionTest,
                         ::testing::Values(ExtensionCase{".env", ""}, ExtensionCase{"name.", ""},
                                           ExtensionCase{"Photo.JPG", ".jpg"}, ExtensionCase{"a.b.c", ".c"},
                                           ExtensionCase{"plain", ""}),
                         [](const auto& info) { return quorvan::test::caseName(info.param.name); });

TEST(VaultFileTest, DerivesKindsFromNameAndMimeType)
{
    VaultFile file;
    // The two answers differ for one file on purpose of the rule: the viewer falls back on the
    // name when the MIME type is general, the kind looks at the MIME type alone.
    file.name = QStringLiteral("Scan.PDF");
    file.mimeType = QStringLiteral("application/octet-stream");
    EXPECT_EQ(file.viewerKind(), FileViewerKind::pdf);
    EXPECT_EQ(file.kind(), FileKind::other);
}

TEST(FilePickerTest, CaptureNames)
{
    // Month, day and time are padded to two digits, so 9:05:07 becomes 090507 and names sort by
    // time. The given extension is lower-cased, and an empty one becomes .jpg.
    EXPECT_EQ(
        FilePickerService::captureName(QDateTime(QDate(2025, 3, 3), QTime(9, 5, 7)), QStringLiteral(".JPEG")),
        QStringLiteral("IMG_20250303_090507.jpeg"));
    EXPECT_EQ(FilePickerService::captureName(QDateTime(QDate(2026, 1, 1), QTime(0, 0, 1)), QString()),
              QStringLiteral("IMG_20260101_000001.jpg"));
    // QList compares by position, so the order of the sources is checked as well.
    EXPECT_EQ(FilePickerService::availableSources(),
              (QList<FileSource>{FileSource::gallery, FileSource::filePicker}));
}

// The content is a QByteArray because it may hold zero bytes. It carries its own length, where a
// plain C string would end at the first zero.
struct DescribeCase {
    const char* name;
    QByteArray content;
    const char* mime;
};

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTest, MagicNumbersBeforeTheExtension)
{
    const QString path =
        test::freshDir(QStringLiteral("pick")) + QStringLiteral("/") + QString::fromUtf8(GetParam().name);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(GetParam().content);
    // Writes the buffered bytes out. Without it describe could find an empty file, with neither
    // the right size nor any content to judge by.
    file.close();
    // The path has a name of its own, so "fallback" must not show up in the result.
    const auto picked = FilePickerService::describe(path, QStringLiteral("fallback"));
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->mimeType, QString::fromUtf8(GetParam().mime));
    EXPECT_EQ(picked->sizeBytes, GetParam().content.size());
    EXPECT_EQ(picked->name, QString::fromUtf8(GetParam().name));
}

// The content decides first: image.txt is an image in spite of its name, and doc is a PDF without
// an extension. The bytes of blob match nothing and its name gives no hint, so it ends as the
// general type.
INSTANTIATE_TEST_SUITE_P(
    Table, DescribeTest,
    ::testing::Values(DescribeCase{"image.txt", QByteArray::fromHex("89504e470d0a1a0a0000000d"), "image/png"},
                      DescribeCase{"notes.txt", "hello world", "text/plain"},
                      DescribeCase{"blob", QByteArray::fromHex("00010203040506070809"),
                                   "application/octet-stream"},
                      DescribeCase{"doc", "%PDF-1.7\n%abc", "application/pdf"}),
    [](const auto& info) { return quorvan::test::caseName(info.param.name); });

TEST(FilePickerTest, DescribeOfAMissingFileGivesNone)
{
    // A path with no file behind it gives an empty optional, not an exception.
    EXPECT_FALSE(
        FilePickerService::describe(test::freshDir(QStringLiteral("gone")) + QStringLiteral("/x"), {}));
}

} // namespace
} // namespace quorvan

namespace quorvan {
namespace {

// Dialogs that answer at once. openFiles returns the list set by the test and keeps the flag it
// was called with, saveFile puts a fixed folder before the suggested name, and the others give no
// choice, as after a cancel.
class ScriptedDialogs : public FileDialogs {
  public:
    QList<Chosen> chosen;
    bool lastImagesOnly = false;
    QCoro::Task<QList<Chosen>> openFiles(bool imagesOnly) override
    {
        lastImagesOnly = imagesOnly;
        co_return chosen;
    }
    QCoro::Task<std::optional<QString>> saveFile(QString, QString suggestedName) override
    {
        co_return QStringLiteral("/chosen/") + suggestedName;
    }
    QCoro::Task<std::optional<Chosen>> openFile(QString, QStringList) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> openFolder(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> capturePhoto() override { co_return std::nullopt; }
};

TEST(FilePickerTest, PickKeepsLocalFilesThatStillExist)
{
    const QString dir = test::freshDir(QStringLiteral("picked"));
    QFile file(dir + QStringLiteral("/photo.png"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromHex("89504e470d0a1a0a"));
    file.close();
    ScriptedDialogs dialogs;
    // Of the three choices just the first is local and still on the disk. The web address and the
    // file that is gone are dropped without failing the whole pick.
    dialogs.chosen = {{QUrl::fromLocalFile(file.fileName()), QStringLiteral("photo.png")},
                      {QUrl(QStringLiteral("https://example.invalid/x.png")), QStringLiteral("x.png")},
                      {QUrl::fromLocalFile(dir + QStringLiteral("/gone.txt")), QStringLiteral("gone.txt")}};
    FilePickerService picker(dialogs);
    const QList<PickedFile> picked = quorvan::test::awaitTask(picker.pick(FileSource::gallery));
    // Picking from the gallery has to ask the dialog for images only.
    EXPECT_TRUE(dialogs.lastImagesOnly);
    ASSERT_EQ(picked.size(), 1);
    // The MIME type comes from the content, and 8 is the size of the 16 hex digits written above.
    EXPECT_EQ(picked[0],
              (PickedFile{file.fileName(), QStringLiteral("photo.png"), QStringLiteral("image/png"), 8}));
    // The prefix shows that the suggested name reached the dialog and that its answer came back
    // unchanged.
    EXPECT_EQ(quorvan::test::awaitTask(picker.pickSavePath(QStringLiteral("Save"), QStringLiteral("a.pdf"))),
              QStringLiteral("/chosen/a.pdf"));
}

} // namespace
} // namespace quorvan
