/*
 * Checks the file helpers that need no window: size texts, safe names, the choice of what may be
 * opened by another program, text and CSV parsing, Markdown filtering, text zoom and the PDF
 * password memo. Most tests feed literal input to a function and compare the whole result, so the
 * literals are the specification of edge cases. The zoom and memo tests instead walk one object
 * through a sequence, where each expectation depends on the calls before it.
 */
#include "support/case_name.h"

#include "widgets/files/file_actions.h"
#include "widgets/files/pdf_viewer.h"
#include "widgets/files/text_viewers.h"

#include <gtest/gtest.h>

namespace quorvan::test {
namespace {

struct TextCase {
    const char* name;
    qint64 bytes;
    const char* expected;
};

// The unit is chosen before rounding: 1048575 bytes are still below 1024 * 1024, so they count as
// KB and 1023.999 rounds up to "1024 KB", while one byte more gives "1.0 MB". KB are whole numbers
// (2047 / 1024 gives 2), MB have one decimal, and there is no larger unit.
TEST(FileActionsText, FormatSize)
{
    const QList<TextCase> cases{{"b", 512, "512 B"},
                                {"edge", 1023, "1023 B"},
                                {"kb", 1024, "1 KB"},
                                {"round", 2047, "2 KB"},
                                {"maxKb", 1048575, "1024 KB"},
                                {"mb", 1048576, "1.0 MB"},
                                {"limit", 26214400, "25.0 MB"},
                                {"gb", 1073741824, "1024.0 MB"}};
    for (const TextCase& c : cases) {
        EXPECT_EQ(FileActions::formatSize(c.bytes), QString::fromUtf8(c.expected)) << c.name;
    }
}

TEST(FileActionsText, SafeNames)
{
    EXPECT_EQ(FileActions::downloadFileName(QStringLiteral("a\\b/report.pdf")), QStringLiteral("report.pdf"));
    // A name with nothing usable after its last separator falls back to "file", so a saved copy is
    // never named by a directory step or by blanks.
    for (const QString& odd :
         {QStringLiteral(".."), QStringLiteral("   "), QStringLiteral("dir/"), QString()}) {
        EXPECT_EQ(FileActions::downloadFileName(odd), QStringLiteral("file")) << odd.toStdString();
    }
    EXPECT_EQ(FileActions::itemTextFileName(QStringLiteral("Bank / Main: 2024")),
              QStringLiteral("Bank - Main- 2024.txt"));
    EXPECT_EQ(FileActions::itemTextFileName(QString()), QStringLiteral("item.txt"));
    // The slash turns into a hyphen and the blanks around it are trimmed. What is left is not
    // empty, so the "item" fallback does not apply.
    EXPECT_EQ(FileActions::itemTextFileName(QStringLiteral(" / ")), QStringLiteral("-.txt"));
    const QList<OpenCommand> commands = FileActions::linuxOpenCommands(QStringLiteral("/p"));
    ASSERT_EQ(commands.size(), 2);
    EXPECT_EQ(commands[0], (OpenCommand{QStringLiteral("xdg-open"), {QStringLiteral("/p")}}));
    EXPECT_EQ(commands[1],
              (OpenCommand{QStringLiteral("gio"), {QStringLiteral("open"), QStringLiteral("/p")}}));
}

// The two results are independent: a refused file still reports its extension, and an allowed one
// may have it dropped.
struct OpenCase {
    const char* name;
    const char* fileName;
    const char* mime;
    bool allowed;
    const char* extension;
};

class OpenExternallyChecks : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenExternallyChecks, LaunchersNeverReachTheOpener)
{
    const OpenCase& c = GetParam();
    EXPECT_EQ(FileActions::mayOpenExternally(QString::fromUtf8(c.fileName), QString::fromUtf8(c.mime)),
              c.allowed);
    EXPECT_EQ(FileActions::safeOpenExtension(QString::fromUtf8(c.fileName)), QString::fromUtf8(c.extension));
}

// Either the last extension, in any letter case, or the MIME type is enough to refuse a file:
// invoice.pdf fails by its type and run.SH by its name. Only the last extension counts, so
// notes.sh.txt passes. Extensions that are too long (17 letters here) or hold characters such as $
// or é are dropped, but the file may still be opened.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenExternallyChecks,
    ::testing::Values(OpenCase{"pdf", "Scan.PDF", "application/pdf", true, ".pdf"},
                      OpenCase{"photo", "IMG_1.jpeg", "image/jpeg", true, ".jpeg"},
                      OpenCase{"noExtension", "README", "text/plain", true, ""},
                      OpenCase{"longExtension", "a.abcdefghijklmnopq", "application/octet-stream", true, ""},
                      OpenCase{"oddCharacters", "a.p$f", "application/octet-stream", true, ""},
                      OpenCase{"unicodeExtension", "a.pdé", "application/octet-stream", true, ""},
                      OpenCase{"pathInName", "../../x.txt", "text/plain", true, ".txt"},
                      OpenCase{"desktopEntry", "invoice.desktop", "application/octet-stream", false,
                               ".desktop"},
                      OpenCase{"shellScript", "run.SH", "text/plain", false, ".sh"},
                      OpenCase{"appImage", "tool.AppImage", "application/octet-stream", false, ".appimage"},
                      OpenCase{"jar", "app.jar", "application/zip", false, ".jar"},
                      OpenCase{"desktopByType", "invoice.pdf", "application/x-desktop", false, ".pdf"},
                      OpenCase{"scriptByType", "notes.txt", "application/x-shellscript", false, ".txt"},
                      OpenCase{"executableByType", "data", "application/x-executable", false, ""},
                      OpenCase{"scriptThenText", "notes.sh.txt", "text/plain", true, ".txt"}),
    [](const auto& info) { return caseName(info.param.name); });

TEST(TextViewerLogic, DecodingAndLines)
{
    // The byte order mark is removed, and an empty text still has one empty line. A final line
    // break ends the last line and does not start another, so "\n" is one line too.
    EXPECT_EQ(textFileLines(decodeTextFileBytes(QByteArray("\xEF\xBB\xBF"))), QStringList{QString()});
    EXPECT_EQ(textFileLines(decodeTextFileBytes("a\n")), QStringList{QStringLiteral("a")});
    EXPECT_EQ(textFileLines(decodeTextFileBytes("\n")), QStringList{QString()});
    EXPECT_EQ(
        textFileLines(decodeTextFileBytes("a\r\nb\rc\nd")),
        (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}));
    // The tab becomes four spaces even though it stands at column 1, so it is not aligned to a tab
    // stop.
    EXPECT_EQ(textFileLines(decodeTextFileBytes("x\ty")), QStringList{QStringLiteral("x    y")});
    // The literal is split because \xFFb would be read as one hex escape. The lone 0xFF is not
    // valid UTF-8 and becomes the replacement character.
    EXPECT_EQ(decodeTextFileBytes(QByteArray("a\xFF"
                                             "b")),
              QStringLiteral("a\uFFFDb"));
}

TEST(TextViewerLogic, ScaleSteps)
{
    TextScaleController scale;
    QList<double> seen;
    for (int i = 0; i < 6; ++i) {
        scale.zoomIn();
        seen << scale.scale();
    }
    // Each step multiplies by 1.25. The fifth would give 3.0517578125 and is held at 3.0, where
    // the sixth stays.
    EXPECT_EQ(seen, (QList<double>{1.25, 1.5625, 1.953125, 2.44140625, 3.0, 3.0}));
    for (int i = 0; i < 4; ++i) {
        scale.zoomOut();
    }
    EXPECT_DOUBLE_EQ(scale.scale(), 1.2288);
    // 1.2288 / 1.25 is 0.98304, which must land on exactly 1.0 so that the default can be reached
    // again from the upper limit.
    scale.zoomOut();
    EXPECT_EQ(scale.scale(), 1.0);
    EXPECT_TRUE(scale.isDefault());
    for (int i = 0; i < 5; ++i) {
        scale.zoomOut();
    }
    EXPECT_EQ(scale.scale(), 0.5);
    scale.zoomIn();
    scale.zoomIn();
    scale.zoomIn();
    // Coming up from 0.5, the third step gives 0.9765625 and is not pulled to 1.0, and the next
    // one passes over it.
    EXPECT_DOUBLE_EQ(scale.scale(), 0.9765625);
    scale.zoomIn();
    EXPECT_DOUBLE_EQ(scale.scale(), 1.220703125);
    // Connected only after the zoom steps, so the count covers the wrap toggle alone.
    int notified = 0;
    QObject::connect(&scale, &TextScaleController::changed, [&] { ++notified; });
    scale.toggleWrap();
    EXPECT_FALSE(scale.wrap());
    EXPECT_EQ(notified, 1);
}

TEST(TextViewerLogic, CsvDelimitersAndWidths)
{
    const auto rows = [](const char* text, bool tsv = false) {
        return parseCsvRows(QString::fromUtf8(text), tsv);
    };
    EXPECT_TRUE(rows("\n\n  \n").size() <= 1);
    EXPECT_TRUE(rows("").isEmpty());
    EXPECT_EQ(rows("a,b\tc\nd,e\tf", true)[0], (QStringList{QStringLiteral("a,b"), QStringLiteral("c")}));
    // Two semicolons outweigh one comma in the first line, so the comma stays inside its cell.
    EXPECT_EQ(rows("a;b;c,d\ne;f;g,h")[0],
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c,d")}));
    const QList<QStringList> sep = rows("sep=;\nx;y\n1;2");
    ASSERT_EQ(sep.size(), 2);
    EXPECT_EQ(sep[0], (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    EXPECT_EQ(rows("\"a,\"\"q\"\"\",b\n\"multi\nline\",c")[0],
              (QStringList{QStringLiteral("a,\"q\""), QStringLiteral("b")}));
    EXPECT_EQ(rows("\"a,\"\"q\"\"\",b\n\"multi\nline\",c")[1][0], QStringLiteral("multi\nline"));
    // A row of nothing but empty cells is left out, so the first row is the one after it.
    EXPECT_EQ(rows(",,\na,b")[0], (QStringList{QStringLiteral("a"), QStringLiteral("b")}));

    QList<QStringList> table{{QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("h3")},
                             {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                              QStringLiteral("4"), QStringLiteral("5")}};
    for (int i = 0; i < 250; ++i) {
        table << QStringList{QStringLiteral("x")};
    }
    table[10][0] = QString(60, QLatin1Char('w'));
    table[201] = QStringList{QStringLiteral("x"), QString(60, QLatin1Char('z'))};
    const QList<int> widths = csvColumnChars(table);
    // The widest row sets the number of columns. The 60 characters in row 10 are capped at 40, and
    // short cells get at least 3. The long cell in row 201 does not widen column two, because rows
    // that far down are not measured.
    EXPECT_EQ(widths, (QList<int>{40, 3, 3, 3, 3}));
}

TEST(MarkdownViewerLogic, ForeignImagesAndLinks)
{
    const QString md = MarkdownFileViewer::blockForeignImages(QStringLiteral(
        "![logo](https://example.com/x.png) ![](file:///etc/passwd) ![ok](data:image/png;base64,AA==)"));
    EXPECT_FALSE(md.contains(QStringLiteral("https://example.com")));
    EXPECT_FALSE(md.contains(QStringLiteral("file:///")));
    EXPECT_TRUE(md.contains(QStringLiteral("Image not loaded: logo")));
    EXPECT_TRUE(md.contains(QStringLiteral("data:image/png;base64,AA==")));
    for (const char* url : {"https://a.example", "http://a.example/x"}) {
        EXPECT_TRUE(MarkdownFileViewer::isOpenableLink(QUrl(QString::fromUtf8(url)))) << url;
    }
    // Only http and https links may be opened; a relative or empty address has no scheme and is
    // refused as well.
    for (const char* url :
         {"mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)", "relative/path", ""}) {
        EXPECT_FALSE(MarkdownFileViewer::isOpenableLink(QUrl(QString::fromUtf8(url)))) << url;
    }
}

TEST(PdfPasswordMemoTest, ConfirmsOnlyAfterSuccess)
{
    PdfPasswordMemo memo;
    const QString a = QStringLiteral("vault-file:a");
    EXPECT_EQ(memo.offer(a, QStringLiteral("wrong")), QStringLiteral("wrong"));
    memo.loaded(a, false);
    EXPECT_FALSE(memo.passwordFor(a));
    memo.offer(a, QStringLiteral("right"));
    memo.loaded(a, true);
    EXPECT_EQ(memo.passwordFor(a), QStringLiteral("right"));
    EXPECT_FALSE(memo.passwordFor(QStringLiteral("vault-file:b")));
    // Nothing was offered for this file, so its successful load confirms nothing and the count
    // stays at one.
    memo.loaded(QStringLiteral("vault-file:b"), true);
    EXPECT_EQ(memo.confirmedCount(), 1);
    memo.clear();
    EXPECT_TRUE(memo.isEmpty());
}

} // namespace
} // namespace quorvan::test
