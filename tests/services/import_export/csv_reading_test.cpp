/*
 * Covers reading a file up to the point where its rows can be mapped: text is split into records,
 * then the detector works out the delimiter, header and known source from raw bytes or from a CSV
 * inside a zip. The tokenizer is run both on whole text and piece by piece, since both ways must
 * agree. Detection cases compare the full layout, and failure cases compare the message shown for
 * it. The zip tests build real archives on disk and read them back as bytes.
 */
#include "services/import_export/csv_format_detector.h"
#include "services/import_export/csv_tokenizer.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/zip_writer.h"
#include "support/case_name.h"
#include "support/test_env.h"

#include <QFile>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using Records = QList<QStringList>;

// One text and the records it should split into. Rows keep their own lengths here, as padding to a
// common width happens in detection.
struct TokenCase {
    const char* name;
    QString text;
    QChar delimiter;
    Records expected;
};

class Tokenizer : public ::testing::TestWithParam<TokenCase> {};

// Single-character feeding splits pairs such as \r\n and doubled quotes across two calls, so the
// tokenizer has to carry its state from one feed to the next.
TEST_P(Tokenizer, ReadsRecords)
{
    const TokenCase& c = GetParam();
    EXPECT_EQ(CsvTokenizer::parse(c.text, c.delimiter), c.expected);
    // Fed one character at a time, the reader gives the same records.
    Records pieces;
    CsvTokenizer tokenizer(c.delimiter);
    const CsvTokenizer::RecordSink sink = [&pieces](QStringList&& r) { pieces.append(r); };
    for (qsizetype i = 0; i < c.text.size(); ++i) {
        tokenizer.feed(QStringView(c.text).mid(i, 1), sink);
    }
    // Ends the input. A last record without a line break, such as "b" in blank_lines_skipped, or
    // one with an open quote, has nothing else to complete it.
    tokenizer.finish(sink);
    EXPECT_EQ(pieces, c.expected);
}

// Quotes may open in the middle of a field: a"b""c",d reads a, opens, takes b, turns the doubled
// quote into one, takes c and closes, giving ab"c and d. A line holding just two quotes is a
// record with one empty field, while a truly blank line gives no record. A lone comma gives two
// empty fields.
INSTANTIATE_TEST_SUITE_P(
    Table, Tokenizer,
    ::testing::Values(
        TokenCase{"mixed_line_ends",
                  QStringLiteral("a,b\r\nc,d\re,f\n"),
                  QLatin1Char(','),
                  {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        TokenCase{"quote_inside_field", QStringLiteral("a\"b\"\"c\",d"), QLatin1Char(','), {{"ab\"c", "d"}}},
        TokenCase{"quote_opens_mid_field", QStringLiteral("ab\"c,d\"e"), QLatin1Char(','), {{"abc,de"}}},
        TokenCase{"quoted_line_breaks", QStringLiteral("\"x\r\ny\",z"), QLatin1Char(','), {{"x\r\ny", "z"}}},
        TokenCase{"two_quotes_line", QStringLiteral("\"\"\n"), QLatin1Char(','), {{""}}},
        TokenCase{"blank_lines_skipped", QStringLiteral("a\n\n\r\nb"), QLatin1Char(','), {{"a"}, {"b"}}},
        TokenCase{
            "unbalanced_quote_runs_to_end", QStringLiteral("a,\"b\nc"), QLatin1Char(','), {{"a", "b\nc"}}},
        TokenCase{"ragged_rows",
                  QStringLiteral("a,b,c\nd\n,"),
                  QLatin1Char(','),
                  {{"a", "b", "c"}, {"d"}, {"", ""}}},
        TokenCase{"spaces_kept", QStringLiteral(" a ; b "), QLatin1Char(';'), {{" a ", " b "}}},
        TokenCase{"empty", QString(), QLatin1Char(','), {}}),
    [](const auto& info) { return test::caseName(info.param.name); });

// A file's bytes and name with the layout expected from them. The name is part of the input
// because detection receives it too.
struct DetectCase {
    const char* name;
    QByteArray bytes;
    QString fileName;
    CsvSource source;
    QString delimiter;
    bool hasHeader;
    // Empty when no profile name is expected.
    QString profileName;
    QStringList headers;
    // Data rows only, so a recognised header line is not counted.
    int rows;
};

class Detection : public ::testing::TestWithParam<DetectCase> {};

// Besides the expected layout, this checks that each row is as wide as the headers, which lets
// later code index cells by column.
TEST_P(Detection, FindsLayout)
{
    const DetectCase& c = GetParam();
    const CsvDetection d = CsvFormatDetector::detect(c.bytes, c.fileName);
    EXPECT_EQ(d.source, c.source);
    EXPECT_EQ(d.delimiter, c.delimiter);
    EXPECT_EQ(d.hasHeader, c.hasHeader);
    EXPECT_EQ(d.profileName.value_or(QString()), c.profileName);
    EXPECT_EQ(d.headers, c.headers);
    EXPECT_EQ(d.rowCount(), c.rows);
    for (const QStringList& row : d.rows) {
        EXPECT_EQ(row.size(), d.headers.size());
    }
}

// In bom_ragged_padded the byte order mark must go, or the first header would not read "name". The
// short row A,b is padded to four cells, and the blank lines and the row of spaces are dropped,
// leaving one row. For unknown headers the values help: URLs below "Page" show that the first line
// is a header, whereas lines of similar words count as data and get generated column names. A file
// with no delimiter at all falls back to the comma.
INSTANTIATE_TEST_SUITE_P(
    Table, Detection,
    ::testing::Values(
        DetectCase{"bitwarden",
                   "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
                   "login_totp\n"
                   ",,login,Mail,,,0,https://mail.example,me@example.com,pw,\n",
                   "bitwarden.csv",
                   CsvSource::knownProfile,
                   ",",
                   true,
                   "Bitwarden",
                   {"folder", "favorite", "type", "name", "notes", "fields", "reprompt", "login_uri",
                    "login_username", "login_password", "login_totp"},
                   1},
        DetectCase{"lastpass",
                   "url,username,password,totp,extra,name,grouping,fav\nhttps://a.example,u,p,,,A,,0\n",
                   "lp.csv",
                   CsvSource::knownProfile,
                   ",",
                   true,
                   "LastPass",
                   {"url", "username", "password", "totp", "extra", "name", "grouping", "fav"},
                   1},
        DetectCase{"keepass",
                   "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"\n\"Root\",\"A\",\"u\","
                   "\"p\",\"\",\"\"\n",
                   "kp.csv",
                   CsvSource::knownProfile,
                   ",",
                   true,
                   "KeePass",
                   {"Group", "Title", "Username", "Password", "URL", "Notes"},
                   1},
        DetectCase{"onepassword",
                   "Title;Username;Password;OTPAuth\nBank;me;secret;\n",
                   "1p.csv",
                   CsvSource::knownProfile,
                   ";",
                   true,
                   "1Password",
                   {"Title", "Username", "Password", "OTPAuth"},
                   1},
        DetectCase{"firefox",
                   "\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\",\"guid\"\n"
                   "\"https://x.example\",\"u\",\"p\",,\"https://x.example\",\"{1}\"\n",
                   "logins.csv",
                   CsvSource::knownProfile,
                   ",",
                   true,
                   "Firefox",
                   {"url", "username", "password", "httpRealm", "formActionOrigin", "guid"},
                   1},
        DetectCase{"chrome",
                   "name,url,username,password,note\nA,https://a.example,u,p,\n",
                   "Chrome Passwords.csv",
                   CsvSource::knownProfile,
                   ",",
                   true,
                   "Chrome",
                   {"name", "url", "username", "password", "note"},
                   1},
        DetectCase{"own_export_as_plain_csv",
                   "item_id,item_name,item_type,field_key,field_value\nid1,A,password,username,u\n",
                   "items.csv",
                   CsvSource::quorvanExport,
                   ",",
                   true,
                   "",
                   {"item_id", "item_name", "item_type", "field_key", "field_value"},
                   1},
        DetectCase{"tab_unknown_header",
                   "Title\tLogin\tSecret\tComment\nA\tb\tc\td\n",
                   "x.tsv",
                   CsvSource::unknown,
                   "\t",
                   true,
                   "",
                   {"Title", "Login", "Secret", "Comment"},
                   1},
        DetectCase{"plain_words_no_header",
                   "alpha|beta|gamma\ndelta|eps|zeta\n",
                   "x.txt",
                   CsvSource::unknown,
                   "|",
                   false,
                   "",
                   {"Column 1", "Column 2", "Column 3"},
                   2},
        DetectCase{"column_votes_header",
                   "Page,Contact\nhttps://a.example,x\nhttps://b.example,y\n",
                   "x.csv",
                   CsvSource::unknown,
                   ",",
                   true,
                   "",
                   {"Page", "Contact"},
                   2},
        DetectCase{"bom_ragged_padded",
                   "\xEF\xBB\xBFname,url,username,password\nA,b\n\n , \n",
                   "passwords.csv",
                   CsvSource::knownProfile,
                   ",",
                   true,
                   "Browser",
                   {"name", "url", "username", "password"},
                   1},
        DetectCase{"one_column",
                   "just\none\ncolumn\n",
                   "x.csv",
                   CsvSource::unknown,
                   ",",
                   false,
                   "",
                   {"Column 1"},
                   3}),
    [](const auto& info) { return test::caseName(info.param.name); });

// The message is a prefix, because the zip error goes on with details that the test leaves open.
struct FailCase {
    const char* name;
    QByteArray bytes;
    QString message;
};

class DetectionFailure : public ::testing::TestWithParam<FailCase> {};

// A try block is used so that the message can be inspected, which EXPECT_THROW doesn't allow.
TEST_P(DetectionFailure, SaysWhy)
{
    try {
        CsvFormatDetector::detect(GetParam().bytes, QStringLiteral("f.csv"));
        // Reached only if no exception was thrown.
        FAIL() << "detected";
    } catch (const CsvDetectionException& e) {
        EXPECT_TRUE(e.message().startsWith(GetParam().message)) << e.message().toStdString();
    }
}

// The zero_byte case passes its length of 8, since a plain C string would end at the zero and lose
// the bytes the case is about. The pk_text case shows that starting with the letters PK is enough
// for a file to be treated as a zip, even when the rest is text.
INSTANTIATE_TEST_SUITE_P(Table, DetectionFailure,
                         ::testing::Values(FailCase{"empty", "", "The selected file is empty."},
                                           FailCase{"blank", "  \r\n \n\t", "The selected file is empty."},
                                           FailCase{"zero_byte", QByteArray("a,b\n\0c,d", 8),
                                                    "The selected file is not a text or CSV file."},
                                           FailCase{"pk_text", "PK,this is text\n1,2",
                                                    "Could not read the zip file: "},
                                           FailCase{"header_only", "name,url,username,password\n",
                                                    "The file has no data rows to import."}),
                         [](const auto& info) { return test::caseName(info.param.name); });

// Tests both sides of the limit, which lies at about a tenth of the inspected bytes.
TEST(BinaryTest, CountsControlBytesInTheFirst8192)
{
    QByteArray bytes(8192, 'a');
    // 819 control bytes at indexes 0, 10 and so on up to 8180, which is 9.998 percent of 8192 and
    // still passes as text.
    for (int i = 0; i < 819; ++i) {
        bytes[i * 10] = '\x01';
    }
    EXPECT_FALSE(CsvFormatDetector::looksBinary(bytes));
    // Index 8191 was still a letter, so this makes 820 control bytes, or 10.01 percent. It is also
    // the last byte inspected, which shows that the range reaches that far.
    bytes[8191] = '\x02';
    EXPECT_TRUE(CsvFormatDetector::looksBinary(bytes));
    // The zeros start at index 8192, just past the inspected part, and therefore have no effect.
    QByteArray later(8192, 'a');
    later.append(QByteArray(100, '\0'));
    EXPECT_FALSE(CsvFormatDetector::looksBinary(later));
}

TEST(Delimiter, PrefersMoreFieldsThenComma)
{
    // Semicolons split the first line into four fields and commas into two, so the comma's
    // preference doesn't matter.
    EXPECT_EQ(CsvFormatDetector::sniffDelimiter(QStringLiteral("a;b;c;d,e\nf;g;h;i,j")), QLatin1Char(';'));
    // Both delimiters give two fields on each line, and the tie goes to the comma.
    EXPECT_EQ(CsvFormatDetector::sniffDelimiter(QStringLiteral("a,b;c\nd,e;f")), QLatin1Char(','));
    EXPECT_EQ(CsvFormatDetector::sniffDelimiter(QStringLiteral("a,b,c;d\ne,f,g;h")), QLatin1Char(','));
}

// Builds a zip from name and content pairs and returns its bytes, going through a file because the
// writer takes a path.
QByteArray zipOf(const QList<std::pair<QString, QByteArray>>& members)
{
    const QString path = test::freshDir(QStringLiteral("zip")) + QStringLiteral("/a.zip");
    ExportZipWriter zip(path);
    for (const auto& [name, bytes] : members) {
        zip.addBytes(name, bytes);
    }
    // Must come before the read: a zip's directory is placed after its members, so an unfinished
    // file is not a readable archive.
    zip.close();
    QFile file(path);
    // EXPECT is used because ASSERT can't appear in a function that returns a value.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The first member has headers of a known browser layout, yet the export's own items.csv decides
// the source.
TEST(ZipDetection, OwnExportWinsOverOtherCsvMembers)
{
    const QByteArray zip = zipOf({{"other.csv", "name,url,username,password\nA,b,c,d\nE,f,g,h\n"},
                                  {"items.csv", "item_id,item_type,field_key,field_value\n1,password,a,b"}});
    const CsvDetection d = CsvFormatDetector::detect(zip, QStringLiteral("export.zip"));
    EXPECT_EQ(d.source, CsvSource::quorvanExport);
    EXPECT_TRUE(d.fromArchive);
    // The archive is only recognised here. Its rows are not loaded, although items.csv contains
    // one.
    EXPECT_TRUE(d.rows.isEmpty());
}

TEST(ZipDetection, ReadsTheLargestCsvMemberText)
{
    // The text file is the largest member but not a CSV, so the choice is between a.csv and the
    // longer dir/b.csv, which is found inside its folder.
    const QByteArray zip = zipOf({{"a.csv", "x,y\n1,2\n"},
                                  {"dir/b.csv", "name,url,username,password\nEdge,https://e.example,u,p\n"},
                                  {"c.txt", QByteArray(500, 'z')}});
    const CsvDetection d = CsvFormatDetector::detect(zip, QStringLiteral("edge.zip"));
    EXPECT_EQ(d.source, CsvSource::knownProfile);
    // The bom_ragged_padded case has the same four headers but is named "Browser", so the headers
    // alone don't settle this name.
    EXPECT_EQ(d.profileName, QStringLiteral("Microsoft Edge"));
    EXPECT_TRUE(d.fromArchive);
    // The kept text is the member's, so a re-read with another delimiter never sees ZIP bytes.
    EXPECT_TRUE(d.text.startsWith(QLatin1String("name,url")));
    EXPECT_EQ(d.rows, (QList<QStringList>{{"Edge", "https://e.example", "u", "p"}}));
}

// A valid zip with nothing to import is an error of the same type as an unreadable file, so
// callers need one handler for both.
TEST(ZipDetection, NoCsvMember)
{
    const QByteArray zip = zipOf({{"notes.txt", "hello"}});
    EXPECT_THROW(CsvFormatDetector::detect(zip, QStringLiteral("x.zip")), CsvDetectionException);
}

// A quoted field of 2 MiB must arrive whole, neither cut short nor split into more rows.
TEST(Detection, HugeFieldIsOneCell)
{
    QByteArray bytes = "name,url,username,password\nA,\"";
    bytes.append(QByteArray(2 * 1024 * 1024, 'x'));
    bytes.append("\",u,p\n");
    const CsvDetection d = CsvFormatDetector::detect(bytes, QStringLiteral("f.csv"));
    ASSERT_EQ(d.rowCount(), 1);
    EXPECT_EQ(d.rows[0][1].size(), 2 * 1024 * 1024);
}

// Covers a user overriding the detected layout, where the given delimiter and header choice must
// be obeyed.
TEST(Detection, ReparseWithChosenDelimiterAndHeader)
{
    // The text would suit a semicolon, but the comma is imposed and never occurs, so each line is
    // one cell. With the header turned off, the first line counts as data, giving two rows.
    const CsvDetection d = CsvFormatDetector::detectCsv(QStringLiteral("a;b\nc;d\n"), QLatin1Char(','),
                                                        QStringLiteral("f"), false);
    EXPECT_EQ(d.headers, QStringList{QStringLiteral("Column 1")});
    EXPECT_EQ(d.rowCount(), 2);
}

} // namespace
} // namespace quorvan
