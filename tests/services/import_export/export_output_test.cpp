// The archive of a fixed vault, member by member, against a recorded copy: a faster export must
// write exactly the same text. Only what changes from run to run (an attachment's id and times,
// the export's own date) is replaced by placeholders before the comparison. Also the pieces the
// export writes with: the CSV writer's quoting and joining, and a member compressed in pieces.

#include "database/models/vault_item.h"
#include "services/import_export/csv_writer.h"
#include "services/import_export/zip_reader.h"
#include "services/import_export/zip_writer.h"
#include "store/repositories/items_repository_internal.h"
#include "support/test_env.h"
#include "vault_fixture.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

namespace quorvan {
namespace {

using test::awaitTask;
using test::ExportVault;

// Pads the number to twelve digits, so 7 gives an id ending in 000000000007. The ids appear in the
// recorded archive and so must not change between runs.
QString fixedId(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// The default payload is an empty field list, enough to create the row; sealInto replaces it where
// an item needs special content.
ImportedItem item(int n, std::optional<QString> name, const char* type, const QByteArray& payload = "[]")
{
    ImportedItem out;
    out.id = fixedId(n);
    out.name = std::move(name);
    out.type = QString::fromLatin1(type);
    out.payload = payload;
    return out;
}

// Payloads the writer would refuse (they still arrive from older versions and other devices)
// are sealed into their rows directly.
void sealInto(ExportVault& v, const QString& id, const QByteArray& payload)
{
    // The row is looked up because its modification time, id and type go into the sealing along
    // with the key. It must already exist in the vault.
    for (const VaultItem& row : awaitTask(v.items->getAllItems(v.key()))) {
        if (row.id == id) {
            const QByteArray box = items_internal::sealPayload(payload, v.key()->bytes(),
                                                               *row.contentModifiedAt, id, row.itemType);
            v.exec(QStringLiteral("UPDATE items SET encrypted_blob = ? WHERE id = ?"), {box, id});
            return;
        }
    }
    // FAIL returns from this function only, so the caller goes on after the failure is recorded.
    FAIL() << "no item " << id.toStdString();
}

// Every shape of payload and value the export meets, many plain items (so the items table is
// written in more than one piece), links, task rows, an attachment and a title.
struct FixedVault {
    explicit FixedVault(const QString& dir) : v(dir)
    {
        QList<ImportedItem> rows;
        rows.append(item(1, QStringLiteral("Mail, \"work\""), "password"));
        rows.append(item(2, std::nullopt, "note"));
        rows.append(item(3, QStringLiteral(" Bank "), "bankAccount"));
        rows.append(item(4, QStringLiteral("Odd fields"), "password"));
        // Items 5 to 12 get the payloads that cannot be read as usual, or none: 11 receives the
        // sealed bytes of item 1 and 12 is deleted.
        for (int n = 5; n <= 12; ++n) {
            rows.append(item(n, QStringLiteral("Broken %1").arg(n), "note"));
        }
        rows.append(item(13, QStringLiteral("Chores"), kTaskListType));
        rows.append(item(14, QStringLiteral("Sweep"), kTaskType));
        rows.append(item(15, QStringLiteral("Ünïcødé ✓ 𝄞"), "note"));
        rows.append(item(16, QStringLiteral("Broken after a byte-order mark"), "note"));
        // Every third password needs quoting: 102 gives p,102"x, while 100 gives pw-791900.
        for (int n = 100; n < 400; ++n) {
            nlohmann::ordered_json fields = nlohmann::ordered_json::array();
            fields.push_back({{"key", "username"},
                              {"label", "Username"},
                              {"value", QStringLiteral("user%1@example.com").arg(n).toStdString()},
                              {"type", "text"},
                              {"order", 0}});
            fields.push_back({{"key", "password"},
                              {"label", "Password"},
                              {"value", n % 3 == 0 ? QStringLiteral("p,%1\"x").arg(n).toStdString()
                                                   : QStringLiteral("pw-%1").arg(n * 7919).toStdString()},
                              {"type", "password"},
                              {"order", 1}});
            rows.append(item(n, QStringLiteral("Site %1").arg(n), "password",
                             QByteArray::fromStdString(fields.dump())));
        }
        // 16 numbered items and 300 plain ones make 316 rows. They go in with payloads the store
        // accepts; sealing the odd ones comes after, since it only updates existing rows.
        awaitTask(v.items->importNewItems(v.key(), rows));

        sealInto(v, fixedId(1), R"([
            {"key":"username","label":"User name","value":"=cmd|' /C calc'!A0, \"quoted\"\r\nline ","type":"text","order":0},
            {"key":"password","label":"Password","value":" lead","type":"password","order":1},
            {"key":"website","label":"Web, site","value":"trail ","type":"url","order":2},
            {"key":"empty","label":"","value":"","type":"text","order":3},
            {"key":"cr","label":"\"","value":"\r","type":"text","order":4},
            {"key":"nul","label":"N","value":"a\u0000b ü ✓ 😀","type":"text","order":5}])");
        // The fields sit under "fields", beside keys such as statuses and description that are not
        // fields of their own.
        sealInto(
            v, fixedId(2),
            R"({"statuses":["todo","done"],"fields":[{"key":"notes","label":"Notes","value":"line 1\nline 2","type":"notes","order":0}],"description":"left out"})");
        // A plain object without a field list, so labels and types have to be derived from the
        // keys. The keys vary in spelling, and the values include null, numbers, a boolean, a
        // nested object and blanks.
        sealInto(v, fixedId(3),
                 R"({"username":"u","pin":"1","expirationDate":"2024-05-01","URL":"https://x.example",
                     "serviceHistory":null,"count":3,"ratio":2.5,"flag":false,"nested":{"b":[1,"ü"]},
                     "snake_case_key":" pad ","accountNumberInfo":"  "})");
        // Entries with parts missing or of the wrong kind: an order given as text, null or a
        // fraction, a label that is an object, and a number too large for 32 bits.
        sealInto(v, fixedId(4), R"([{"value":"only a value"},{"key":"k","type":null,"order":null},
            {"key":"o","order":"7"},{"key":"f","order":2.5},{"key":"big","value":12345678901234},
            {"key":"b","value":true},{"key":"nv","value":null},{"key":"obj","value":{"x":[1,2],"y":"z"}},
            {"key":"t","type":"otp","order":-1,"label":{"l":1}}])");
        // Valid JSON whose second element is not an object.
        sealInto(v, fixedId(5), R"([{"key":"a","value":"1"},5])");
        // An ordinary string literal, because the raw byte 0xFF has to reach the payload; it makes
        // the text invalid UTF-8.
        sealInto(v, fixedId(6), "[{\"key\":\"a\",\"value\":\"\xff\"}]");
        sealInto(v, fixedId(7), "{oops");
        // Parses as JSON but is neither an object nor an array, unlike the broken text of item 7.
        sealInto(v, fixedId(8), "42");
        sealInto(v, fixedId(9), "[]");
        // A byte-order mark before valid JSON. Item 16 has the same mark before broken JSON, so
        // both outcomes are recorded.
        sealInto(v, fixedId(10), "\xEF\xBB\xBF[{\"key\":\"bom\",\"value\":\"after a byte-order mark\"}]");
        // A payload sealed for another row does not open here.
        v.exec(QStringLiteral(
                   "UPDATE items SET encrypted_blob = (SELECT encrypted_blob FROM items WHERE id = ?) "
                   "WHERE id = ?"),
               {fixedId(1), fixedId(11)});
        sealInto(v, fixedId(13), R"({"statuses":["a","b"],"fields":[{"key":"description","value":"List"}]})");
        sealInto(v, fixedId(14), R"([{"key":"notes","label":"Notes","value":"n","type":"notes","order":0}])");
        sealInto(v, fixedId(15),
                 R"({"content":"ünïcødé ✓ 𝄞","dob":"1990-01-01","cvv":"123","totpSecret":"ABC"})");
        sealInto(v, fixedId(16), "\xEF\xBB\xBF{\"key\": oops}");
        // Deleted before link-3 and the last task row are written, so the export meets references
        // to an item that is gone.
        awaitTask(v.items->deleteItem(fixedId(12)));

        // Inserted by SQL because the id and creation time of a link appear in the archive, and
        // addLink accepts neither.
        const auto link = [this](const char* id, int from, int to, const char* role, qint64 at) {
            v.exec(QStringLiteral("INSERT INTO links (id, from_id, to_id, role, created_at, size) "
                                  "VALUES (?, ?, ?, ?, ?, 0)"),
                   {QString::fromLatin1(id), fixedId(from), fixedId(to), QString::fromLatin1(role), at});
        };
        link("link-1", 1, 2, "related_to", 1714564800120LL);
        link("link-2", 14, 1, "blocks", 1714564801000LL);
        link("link-3", 3, 12, "related_to", 1714564802000LL);
        // The comma makes the role need quoting in links.csv.
        link("link-4", 101, 15, "parent, of", 1714564803000LL);

        // The three task rows cover a completed task in a list with all its times, a row for a
        // single field without list or times, and a row for the deleted item 12.
        awaitTask(v.items->importTaskIndices(fixedId(14), std::nullopt, fixedId(13), true, 1714564800120LL,
                                             1714561200000LL, 1714568400000LL, 1714564800000LL));
        awaitTask(v.items->importTaskIndices(fixedId(2), QStringLiteral("notes"), std::nullopt, false,
                                             std::nullopt, std::nullopt, std::nullopt, 1714564805000LL));
        awaitTask(v.items->importTaskIndices(fixedId(12), std::nullopt, std::nullopt, false, std::nullopt,
                                             std::nullopt, std::nullopt, 1714564806000LL));

        // The name has outer spaces, a slash and a colon. The result is kept because its id and
        // times differ between runs and are needed to find them in the archive.
        file = v.attach(fixedId(1), QStringLiteral(" a/b:c.txt "), "attached bytes\r\n");
        v.settingsStore->setText(QStringLiteral("vault_title"), QStringLiteral("Family \"Vault\" ✓"));
        // The export must not start before the title has been stored.
        awaitTask(v.settingsStore->flush());

        // Writes above stamp rows with the current time; the archive is compared with fixed ones.
        v.exec(QStringLiteral("UPDATE items SET last_modified = 1714564800120 + rowid * 1001, "
                              "version = 1 + rowid % 5"));
        v.exec(QStringLiteral("UPDATE task_indices SET last_modified = 1714564800000 + id * 1000"));
    }

    ExportVault v;
    VaultFile file;
};

// Writes UTC with three millisecond digits and a Z; 1500 ends in 00:00:01.500Z. It has to match
// the archive's own notation, otherwise the replacement finds nothing and the run's times stay in
// the text.
QString isoMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// Every member as a heading and its bytes, with the run's own values replaced.
QByteArray archiveText(const QByteArray& archive, const VaultFile& file)
{
    const QList<std::pair<QByteArray, QByteArray>> replace{
        {file.id.toUtf8(), "<file id>"},
        {isoMs(file.createdAt).toUtf8(), "<file time>"},
        {isoMs(file.lastModified).toUtf8(), "<file time>"},
    };
    // Stops at the closing quote, so the rest of the metadata is still compared.
    static const QRegularExpression date(QStringLiteral("\"export_date\": \"[^\"]*\""));
    ImportZipReader zip(archive);
    QByteArray out;
    for (const ImportZipReader::Entry& entry : zip.entries()) {
        QByteArray name = entry.name.toUtf8();
        QByteArray bytes = zip.read(entry.index, 64 << 20);
        // Member names are treated like the contents, since an attachment's id may occur in
        // either.
        for (const auto& [from, to] : replace) {
            name.replace(from, to);
            bytes.replace(from, to);
        }
        if (entry.name == QLatin1String("metadata.json")) {
            bytes =
                QString::fromUtf8(bytes).replace(date, QStringLiteral("\"export_date\": \"<now>\"")).toUtf8();
        }
        // The size is taken after the replacement, so it belongs to the text shown. Members keep
        // their archive order, which makes that order part of the comparison.
        out += "=== " + name + " (" + QByteArray::number(bytes.size()) + " bytes)\n" + bytes + "\n";
    }
    return out;
}

TEST(ExportGolden, FixedVaultGivesTheRecordedArchive)
{
    FixedVault fixed(test::freshDir(QStringLiteral("golden")));
    const QString target = test::freshDir(QStringLiteral("out")) + QStringLiteral("/golden.zip");
    // Progress must count up by one for each item, to 315: the 316 created less the deleted one.
    // Items whose payload cannot be read still count.
    int calls = 0;
    awaitTask(fixed.v.exporter->exportVaultToFile(target, std::nullopt, [&calls](int done, int total) {
        EXPECT_EQ(done, ++calls);
        EXPECT_EQ(total, 315);
    }));
    EXPECT_EQ(calls, 315);
    const QByteArray text = archiveText(test::readAll(target), fixed.file);

    const QString goldenPath = QStringLiteral(QUORVAN_TEST_DATA_DIR "/export/fixed_vault_archive.txt");
    // With this variable set the current output becomes the recording, and the comparison below
    // then passes by construction. The file object closes at the end of the block, before the file
    // is read again.
    if (qEnvironmentVariableIsSet("QUORVAN_RECORD_GOLDEN")) {
        QFile out(goldenPath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(text);
    }
    const QByteArray golden = test::readAll(goldenPath);
    // An empty recording means there is nothing to compare against, and must not pass.
    ASSERT_FALSE(golden.isEmpty());
    if (text != golden) {
        qsizetype at = 0;
        // Finds the first differing byte. If one text is the beginning of the other, it stops at
        // the end of the shorter. The message then shows up to 80 bytes before that place and 80
        // from it.
        while (at < text.size() && at < golden.size() && text[at] == golden[at]) {
            ++at;
        }
        ADD_FAILURE() << "archive differs at byte " << at << ": ..."
                      << text.mid(qMax<qsizetype>(0, at - 80), 160).toStdString() << "... expected ..."
                      << golden.mid(qMax<qsizetype>(0, at - 80), 160).toStdString() << "...";
    }
}

TEST(ExportCsvWriter, QuotesOnlyWhatNeedsQuotes)
{
    // Quotes are needed for a comma, a quote, CR, LF and a leading or trailing space, and inner
    // quotes are doubled. An inner space, a leading equals sign and a no-break space at either end
    // need none.
    const QList<std::pair<QString, QByteArray>> cases{
        {QString(), ""},
        {QStringLiteral("plain"), "plain"},
        {QStringLiteral("in side"), "in side"},
        {QStringLiteral("=cmd|' /C calc'!A0"), "=cmd|' /C calc'!A0"},
        {QStringLiteral("ü ✓ 𝄞"), "ü ✓ 𝄞"},
        {QStringLiteral("a,b"), "\"a,b\""},
        {QStringLiteral("say \"hi\""), "\"say \"\"hi\"\"\""},
        {QStringLiteral("\""), "\"\"\"\""},
        {QStringLiteral("line\nnext"), "\"line\nnext\""},
        {QStringLiteral("cr\r"), "\"cr\r\""},
        {QStringLiteral(" lead"), "\" lead\""},
        {QStringLiteral("trail "), "\"trail \""},
        {QStringLiteral(" "), "\" \""},
        {QStringLiteral("\u00a0nbsp\u00a0"), "\u00a0nbsp\u00a0"},
    };
    for (const auto& [value, expected] : cases) {
        CsvWriter fromText({QStringLiteral("h")});
        fromText.addRecord({value});
        CsvWriter fromBytes({QStringLiteral("h")});
        // The view points into a temporary that lives only until the end of this statement. Both
        // ways of adding a record have to give the same bytes.
        fromBytes.addUtf8Record({QByteArrayView(value.toUtf8())});
        EXPECT_EQ(fromText.text(), "h\r\n" + expected) << value.toStdString();
        EXPECT_EQ(fromBytes.text(), fromText.text()) << value.toStdString();
    }
}

TEST(ExportCsvWriter, ContinuationsJoinAsOneTable)
{
    const CsvWriter header({QStringLiteral("a"), QStringLiteral("b")});
    // The header ends without a line break and is not counted as a record.
    EXPECT_EQ(header.text(), "a,b");
    EXPECT_EQ(header.recordCount(), 0);
    // A continuation has no header and puts the line break before each record, so its text is
    // \r\n1,2\r\n3,"x,y". Pieces built apart can then simply be appended.
    CsvWriter first = CsvWriter::continuation();
    first.addUtf8Record({"1", "2"});
    first.addUtf8Record({"3", "x,y"});
    const CsvWriter empty = CsvWriter::continuation();
    CsvWriter blank = CsvWriter::continuation();
    // One empty field gives just a line break, yet counts as a record; a continuation with no
    // records gives no text at all.
    blank.addRecord({QString()});
    EXPECT_EQ(first.recordCount(), 2);
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(blank.recordCount(), 1);

    CsvWriter whole({QStringLiteral("a"), QStringLiteral("b")});
    for (const QStringList& row : {QStringList{"1", "2"}, QStringList{"3", "x,y"}, QStringList{""},
                                   QStringList{"1", "2"}, QStringList{"3", "x,y"}}) {
        whole.addRecord(row);
    }
    // The first piece is appended twice, so joining also works after a blank record. The one-field
    // row stays a bare line break and is not padded to two columns.
    EXPECT_EQ(header.text() + first.text() + empty.text() + blank.text() + first.text(), whole.text());
    EXPECT_EQ(whole.text(), "a,b\r\n1,2\r\n3,\"x,y\"\r\n\r\n1,2\r\n3,\"x,y\"");
}

// zlib's own one-go compression at the same level, without its two-byte header and four-byte
// checksum: the raw stream a ZIP member holds.
QByteArray deflatedInOneGo(const QByteArray& text)
{
    uLongf size = compressBound(uLong(text.size()));
    QByteArray wrapped(qsizetype(size), Qt::Uninitialized);
    // The size goes in as the buffer's capacity and comes back as the bytes used; 100 bytes used
    // leave 94 of raw stream. A failure returns nothing, which cannot match real output, since
    // even empty text deflates to a few bytes.
    if (compress2(reinterpret_cast<Bytef*>(wrapped.data()), &size,
                  reinterpret_cast<const Bytef*>(text.constData()), uLong(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        return {};
    }
    return wrapped.mid(2, qsizetype(size) - 6);
}

TEST(ExportZip, TextCompressedInPiecesEqualsOneGoAndReadsBack)
{
    QByteArray large;
    // At least 560,000 bytes, so pieces of 777 make over 700 calls. The product stays below 317
    // million and does not overflow an int.
    for (int i = 0; i < 40000; ++i) {
        large += "row " + QByteArray::number(i) + ",value " + QByteArray::number(i * 7919 % 1013) + "\r\n";
    }
    const QString path = test::freshDir(QStringLiteral("deflate")) + QStringLiteral("/a.zip");
    ExportZipWriter zip(path);
    // Pieces of a size, or 0 for all at once.
    const QList<std::pair<QByteArray, qsizetype>> cases{
        {QByteArray(), 0}, {"a", 0}, {large, 0}, {large, 777}, {large, 65539}};
    for (const auto& [text, size] : cases) {
        // A size of 0 takes the whole text in one step. The minimum of 1 keeps the step above zero
        // for an empty text.
        const qsizetype piece = size > 0 ? size : std::max<qsizetype>(text.size(), 1);
        DeflatedText deflated;
        // Empty pieces, here and before each real one, must leave the stream unchanged.
        deflated.add(QByteArrayView());
        for (qsizetype at = 0; at < text.size(); at += piece) {
            deflated.add(QByteArray());
            deflated.add(QByteArrayView(text).sliced(at, std::min(piece, text.size() - at)));
        }
        deflated.finish();
        // Can only be equal if the pieces share one compression state and nothing is flushed
        // between them. The finish call above is needed first to write the end of the stream.
        EXPECT_EQ(deflated.packed(), deflatedInOneGo(text)) << text.size() << " in pieces of " << size;
        EXPECT_EQ(deflated.size(), text.size());
        EXPECT_EQ(deflated.crc(),
                  quint32(crc32(0, reinterpret_cast<const Bytef*>(text.constData()), uInt(text.size()))));
        // Text size and piece size both go into the name, so the three members made from the large
        // text stay distinct.
        zip.addDeflated(QStringLiteral("m%1-%2").arg(text.size()).arg(size), deflated);
    }
    zip.close();
    ImportZipReader reader(test::readAll(path));
    ASSERT_EQ(reader.entries().size(), cases.size());
    for (qsizetype i = 0; i < cases.size(); ++i) {
        // Relies on the reader listing members in the order they were added.
        EXPECT_EQ(reader.read(reader.entries()[i].index, 1 << 24), cases[i].first);
    }
}

} // namespace
} // namespace quorvan
