/*
 * Turns an import file into parsed records and hands them to an ImportRun. A file is opened either
 * as a zip archive or as raw bytes, and format detection picks its path from which of the two is
 * set. The tables become items, links, task index rows and files; parsed files keep a share of the
 * archive, since their bytes are read only while the import runs. The parse entry points that
 * return a task do this work off the calling thread. Importing is a separate, later call, which
 * first obtains the data key from the auth service.
 */
#include "services/import_export/import_service.h"

#include "foundation/utils/iso8601.h"
#include "foundation/utils/off_thread.h"
#include "services/app/auth_service.h"
#include "services/import_export/csv_tokenizer.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/import_run.h"
#include "services/import_export/zip_reader.h"
#include "store/records/link_service.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include <QCoro/QCoroFuture>

#include <nlohmann/json.hpp>

namespace quorvan {

namespace {

// The error flag is looked at after decoding, so a table the decoder objects to is refused by name
// instead of being imported with replacement characters in its values.
QString strictUtf8(const QByteArray& bytes, const QString& member)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw ImportFormatError(member + QStringLiteral(" is not valid UTF-8"));
    }
    return text;
}

// One CSV table with cells looked up by header name.
class Table {
  public:
    explicit Table(const QString& text) : m_records(CsvTokenizer::parse(text)) {}

    bool isEmpty() const { return m_records.isEmpty(); }
    // The first record is the header: three records make two rows. An empty table gives 0, not -1,
    // so loops over its rows never reach cell(), which needs a header.
    qsizetype rowCount() const { return m_records.isEmpty() ? 0 : m_records.size() - 1; }
    bool hasColumn(const QString& name) const
    {
        return !m_records.isEmpty() && m_records.first().contains(name);
    }
    // None when the column is missing or the record too short.
    std::optional<QString> cell(qsizetype row, const QString& name) const
    {
        // The row must be below rowCount(). If a header name occurs twice, its first column is
        // used.
        const qsizetype column = m_records.first().indexOf(name);
        const QStringList& record = m_records[row + 1];
        if (column < 0 || column >= record.size()) {
            return std::nullopt;
        }
        return record[column];
    }
    // Makes a missing cell look like an empty one; callers that must tell them apart use cell().
    QString text(qsizetype row, const QString& name) const { return cell(row, name).value_or(QString()); }

  private:
    QList<QStringList> m_records;
};

// Milliseconds since the epoch; text that cannot be parsed counts as modified now.
qint64 parseTimestamp(const QString& text)
{
    return parseIso8601Ms(text).value_or(QDateTime::currentMSecsSinceEpoch());
}

std::optional<qint64> optionalTimestamp(const std::optional<QString>& text)
{
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    return parseTimestamp(*text);
}

// Absent text leaves ok false and so gives the fallback, as does text that is not a whole number:
// "12" gives 12, "1.5" the fallback.
int intOr(const std::optional<QString>& text, int fallback)
{
    bool ok = false;
    const int value = text ? text->toInt(&ok) : 0;
    return ok ? value : fallback;
}

// Works in two passes: the rows are first grouped by item_id, then each group becomes one item. A
// missing required column or item_id cell throws and ends the whole parse, while an unknown item
// type is only counted for the caller.
void parseItems(const QString& text, const ItemTypeResolver& typeResolver, VaultParseResult& out)
{
    const Table table(text);
    if (table.isEmpty()) {
        throw ImportFormatError(QStringLiteral("items.csv is empty"));
    }
    for (const char* required : {"item_id", "item_type", "field_key", "field_value"}) {
        if (!table.hasColumn(QString::fromLatin1(required))) {
            throw ImportFormatError(QStringLiteral("Missing required column: ") +
                                    QString::fromLatin1(required));
        }
    }
    // Maps an id to its place in groups, which keeps the items in order of first appearance even
    // when their rows are not adjacent: ids a, b, a give the row groups [0, 2] and [1].
    QHash<QString, qsizetype> groupOf;
    QList<QList<qsizetype>> groups;
    for (qsizetype r = 0; r < table.rowCount(); ++r) {
        const auto id = table.cell(r, QStringLiteral("item_id"));
        if (!id) {
            // Rows count from 0 and the header is record 1, so row 0 is reported as record 2.
            throw ImportFormatError(QStringLiteral("items.csv: record %1 has no item_id cell").arg(r + 2));
        }
        auto it = groupOf.constFind(*id);
        if (it == groupOf.constEnd()) {
            it = groupOf.insert(*id, groups.size());
            groups.append(QList<qsizetype>());
        }
        groups[*it].append(r);
    }
    QHash<QString, qsizetype> unresolvedIndex;
    for (const QList<qsizetype>& group : groups) {
        // Type, version, time and name are taken from the item's first row; later rows add only
        // fields.
        const qsizetype first = group.first();
        ParsedItem item;
        item.id = table.text(first, QStringLiteral("item_id"));
        const QString typeText = table.text(first, QStringLiteral("item_type")).trimmed();
        // Stays in place when the type cell is empty or the resolver does not know the type, so
        // such an item is still returned.
        item.type = QStringLiteral("password");
        if (!typeText.isEmpty()) {
            // Without a resolver the text itself is taken as the type; with one, no answer means
            // unresolved.
            if (const auto resolved =
                    typeResolver ? typeResolver(typeText) : std::optional<QString>(typeText)) {
                item.type = canonicalItemType(*resolved);
            } else {
                auto it = unresolvedIndex.constFind(typeText);
                if (it == unresolvedIndex.constEnd()) {
                    it = unresolvedIndex.insert(typeText, out.unresolvedTypes.size());
                    out.unresolvedTypes.append({typeText, 0});
                }
                // Counts items, not rows: two items of the same unknown type, with five fields
                // each, give a count of 2.
                ++out.unresolvedTypes[*it].second;
            }
        }
        item.version = intOr(table.cell(first, QStringLiteral("version")).value_or(QStringLiteral("1")), 1);
        item.lastModified = parseTimestamp(table.text(first, QStringLiteral("last_modified")));
        const QString name = table.text(first, QStringLiteral("item_name"));
        // An empty name stays unset, so that ImportRun can name the item by its id when reporting
        // a failure.
        if (!name.isEmpty()) {
            item.name = name;
        }
        for (qsizetype r : group) {
            const QString key = table.text(r, QStringLiteral("field_key"));
            // Only the field is dropped; an item left with no fields is still added.
            if (key.isEmpty() || key == QLatin1String("error")) {
                continue;
            }
            nlohmann::ordered_json field = nlohmann::ordered_json::object();
            field["key"] = key.toStdString();
            // The key stands in only when the label cell is missing; a label that is present but
            // empty stays empty.
            field["label"] = table.cell(r, QStringLiteral("field_label")).value_or(key).toStdString();
            field["value"] = table.text(r, QStringLiteral("field_value")).toStdString();
            field["type"] =
                table.cell(r, QStringLiteral("field_type")).value_or(QStringLiteral("text")).toStdString();
            field["order"] =
                intOr(table.cell(r, QStringLiteral("field_order")).value_or(QStringLiteral("0")), 0);
            item.fields.append(std::move(field));
        }
        // Stable, because rows without a readable field_order all get 0 and must keep their order
        // in the file: orders 2, 0, 0 come out as the second, third and first row. The get<int>()
        // calls rely on the order having been stored as an int above.
        std::stable_sort(item.fields.begin(), item.fields.end(), [](const auto& a, const auto& b) {
            return a["order"].template get<int>() < b["order"].template get<int>();
        });
        out.items.append(std::move(item));
    }
}

// A row lacking its own id or either end is left out without an error. Whether the ends exist is
// not checked here; ImportRun does that once the items are in.
QList<ParsedLink> parseLinks(const QString& text)
{
    const Table table(text);
    QList<ParsedLink> out;
    for (qsizetype r = 0; r < table.rowCount(); ++r) {
        ParsedLink link{table.text(r, QStringLiteral("link_id")),
                        table.text(r, QStringLiteral("from_item_id")),
                        table.text(r, QStringLiteral("to_item_id")),
                        table.cell(r, QStringLiteral("role")).value_or(QString::fromLatin1(kRelatedToRole))};
        if (!link.id.isEmpty() && !link.fromId.isEmpty() && !link.toId.isEmpty()) {
            out.append(std::move(link));
        }
    }
    return out;
}

QList<ParsedTaskIndex> parseTaskIndices(const QString& text)
{
    const Table table(text);
    QList<ParsedTaskIndex> out;
    // Treats an empty cell as absent. This matters for list_id: ImportRun accepts a row without a
    // list, but passes over one whose list is not present.
    const auto optionalText = [&table](qsizetype r, const char* column) -> std::optional<QString> {
        const auto cell = table.cell(r, QString::fromLatin1(column));
        return cell && !cell->isEmpty() ? cell : std::nullopt;
    };
    for (qsizetype r = 0; r < table.rowCount(); ++r) {
        ParsedTaskIndex row;
        row.itemId = table.text(r, QStringLiteral("item_id"));
        if (row.itemId.isEmpty()) {
            continue;
        }
        row.fieldKey = optionalText(r, "field_key");
        row.listId = optionalText(r, "list_id");
        // Exact match: "TRUE" or "1" counts as not completed.
        row.isCompleted = table.text(r, QStringLiteral("is_completed")) == QLatin1String("true");
        row.dueDate = optionalTimestamp(optionalText(r, "due_date"));
        row.reminderTime = optionalTimestamp(optionalText(r, "reminder_time"));
        row.completedAt = optionalTimestamp(optionalText(r, "completed_at"));
        row.lastModified =
            optionalTimestamp(optionalText(r, "last_modified")).value_or(QDateTime::currentMSecsSinceEpoch());
        out.append(std::move(row));
    }
    return out;
}

// Joins the manifest's rows to archive members by file id. A row with an unusable id, no item or
// no member is passed over, and so is a member the manifest does not list.
QList<ParsedFile> parseFiles(const std::shared_ptr<ImportZipReader>& zip, const QString& manifestText)
{
    // Points at the reader's entries, so it is used only within this call; the parsed files keep
    // the member's index instead.
    QHash<QString, const ImportZipReader::Entry*> members;
    for (const ImportZipReader::Entry& entry : zip->entries()) {
        // files/ab1/photo.jpg has three parts and is filed under ab1, while files/manifest.csv has
        // two and is left out. When an id has several members, the first one wins.
        const QStringList parts = entry.name.split(QLatin1Char('/'));
        if (!entry.isDirectory && parts.size() == 3 && parts[0] == QLatin1String("files") &&
            !members.contains(parts[1])) {
            members.insert(parts[1], &entry);
        }
    }
    static const QRegularExpression validId(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    const Table table(manifestText);
    QList<ParsedFile> out;
    for (qsizetype r = 0; r < table.rowCount(); ++r) {
        ParsedFile file;
        file.fileId = table.text(r, QStringLiteral("file_id"));
        file.itemId = table.text(r, QStringLiteral("item_id"));
        // Null for an id without a member, which the check below relies on.
        const ImportZipReader::Entry* member = members.value(file.fileId);
        if (!validId.match(file.fileId).hasMatch() || file.itemId.isEmpty() || member == nullptr) {
            continue;
        }
        file.name = table.text(r, QStringLiteral("name")).trimmed();
        if (file.name.isEmpty()) {
            file.name = member->name.split(QLatin1Char('/')).last();
        }
        file.mimeType = table.text(r, QStringLiteral("mime_type")).trimmed();
        if (file.mimeType.isEmpty()) {
            file.mimeType = QStringLiteral("application/octet-stream");
        }
        // The size the archive states, not one from the manifest. ImportRun uses it to spot files
        // already attached and to turn down large ones before reading them.
        file.size = member->size;
        // Shared ownership keeps the reader alive until ImportRun reads the bytes, after this
        // parse has returned.
        file.archive = zip;
        file.entry = member->index;
        out.append(std::move(file));
    }
    return out;
}

} // namespace

ImportService::ImportService(db::AppDatabase& database, ItemsRepository& items, LinkService& links,
                             AuthService& auth, VaultFilesRepository& files, SecureFileStorage& storage,
                             QObject* parent)
    : QObject(parent), m_database(database), m_items(items), m_links(links), m_auth(auth), m_files(files),
      m_storage(storage)
{
}

// Sets either the archive or the bytes, never both; detect() tells the two cases apart by the
// archive pointer.
ImportFile ImportService::openImportFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ImportFileReadError(QStringLiteral("Could not open the selected file: ") + file.errorString());
    }
    // Peeking leaves the position at the start, so the read below still gets these two bytes. A
    // file shorter than that cannot match and is treated as text.
    const QByteArray head = file.peek(2);
    ImportFile out;
    if (head == "PK") {
        file.close();
        try {
            out.archive = ImportZipReader::fromFile(path);
        } catch (const ImportExportError& e) {
            // Gives an unreadable archive the same exception type as an oversized text file, with
            // a reason the caller can branch on.
            throw CsvDetectionException(CsvDetectionException::Reason::zipUnreadable,
                                        QStringLiteral("Could not read the zip file: ") + e.message());
        }
        return out;
    }
    if (file.size() > CsvFormatDetector::kMaxFileBytes) {
        throw CsvDetectionException(CsvDetectionException::Reason::tooLarge,
                                    QStringLiteral("The selected file is too large to import."));
    }
    // The cap holds even if the file has grown since the size check; the extra byte leaves such a
    // file visibly over the limit rather than cut to fit it.
    out.bytes = file.read(CsvFormatDetector::kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        throw ImportFileReadError(QStringLiteral("Could not read the selected file: ") + file.errorString());
    }
    return out;
}

CsvDetection ImportService::detect(const ImportFile& file, const QString& fileName)
{
    return file.archive ? CsvFormatDetector::detectArchive(*file.archive, fileName)
                        : CsvFormatDetector::detect(file.bytes, fileName);
}

// The reader is made shared because the parsed files hold on to it.
VaultParseResult ImportService::parseVaultNow(const QByteArray& bytes, const ItemTypeResolver& typeResolver)
{
    return parseVaultNow(std::make_shared<ImportZipReader>(bytes), typeResolver);
}

// Only items.csv is required; an absent optional table leaves its list empty. A table that is
// present but cannot be read or decoded throws, so no partial result is returned.
VaultParseResult ImportService::parseVaultNow(const std::shared_ptr<ImportZipReader>& zip,
                                              const ItemTypeResolver& typeResolver)
{
    const auto member = [&zip](const char* name) -> std::optional<QString> {
        const ImportZipReader::Entry* entry = zip->find(QString::fromLatin1(name));
        if (entry == nullptr || entry->isDirectory) {
            return std::nullopt;
        }
        // The limit applies to each table as it is read, whatever size the archive states for it.
        return strictUtf8(zip->read(entry->index, kMaxTableBytes), QString::fromLatin1(name));
    };
    const auto items = member("items.csv");
    if (!items) {
        throw ImportFormatError(QStringLiteral("items.csv not found in archive"));
    }
    VaultParseResult out;
    parseItems(*items, typeResolver, out);
    if (const auto links = member("links.csv")) {
        out.links = parseLinks(*links);
    }
    if (const auto tasks = member("task_indices.csv")) {
        out.taskIndices = parseTaskIndices(*tasks);
    }
    if (const auto manifest = member("files/manifest.csv")) {
        out.files = parseFiles(zip, *manifest);
    }
    return out;
}

// A lone CSV holds items only, so links, task index rows and files stay empty.
VaultParseResult ImportService::parseExportCsvNow(const QString& text, const ItemTypeResolver& typeResolver)
{
    VaultParseResult out;
    parseItems(text, typeResolver, out);
    return out;
}

// The arguments are taken by value and moved into the closure, so the worker does not depend on
// the caller's objects. The resolver runs on the worker too and must not rely on the caller's
// thread.
QCoro::Task<VaultParseResult> ImportService::parseVault(QByteArray bytes, ItemTypeResolver typeResolver)
{
    co_return co_await offThread([bytes = std::move(bytes), typeResolver = std::move(typeResolver)] {
        return parseVaultNow(bytes, typeResolver);
    });
}

QCoro::Task<VaultParseResult> ImportService::parseVault(std::shared_ptr<ImportZipReader> archive,
                                                        ItemTypeResolver typeResolver)
{
    co_return co_await offThread([archive = std::move(archive), typeResolver = std::move(typeResolver)] {
        return parseVaultNow(archive, typeResolver);
    });
}

QCoro::Task<VaultParseResult> ImportService::parseExportCsv(QString text, ItemTypeResolver typeResolver)
{
    co_return co_await offThread([text = std::move(text), typeResolver = std::move(typeResolver)] {
        return parseExportCsvNow(text, typeResolver);
    });
}

CsvDetection ImportService::detect(const QByteArray& bytes, const QString& fileName)
{
    return CsvFormatDetector::detect(bytes, fileName);
}

// Starts from text that is already decoded, with the delimiter given by the caller instead of a
// detected one.
CsvDetection ImportService::reparse(const QString& text, QChar delimiter, const QString& label,
                                    std::optional<bool> forceHasHeader)
{
    return CsvFormatDetector::detectCsv(text, delimiter, label, forceHasHeader);
}

QCoro::Task<ImportResult> ImportService::importItems(QList<ParsedItem> items, QList<ParsedLink> links,
                                                     QList<ParsedTaskIndex> taskIndices,
                                                     QList<ParsedFile> files, ImportOptions options)
{
    // Capturing by reference works because this coroutine, which owns the lists, stays suspended
    // until the import ends. The lists are moved out, so the callback can serve one call only; a
    // second would import empty lists.
    co_return co_await m_auth.withDataKey([&](SecretKeyPtr key) {
        return importWithKey(key, std::move(items), std::move(links), std::move(taskIndices),
                             std::move(files), std::move(options));
    });
}

QCoro::Task<ImportResult> ImportService::importWithKey(SecretKeyPtr key, QList<ParsedItem> items,
                                                       QList<ParsedLink> links,
                                                       QList<ParsedTaskIndex> taskIndices,
                                                       QList<ParsedFile> files, ImportOptions options)
{
    // The run lives in this coroutine's frame, since its steps use its members across suspensions.
    // Returning its task without awaiting it here would destroy the run while it is still working.
    // The guard makes the run stop at its next use of the stores once this service has ended.
    ImportRun run({m_database, m_items, m_links, m_files, m_storage}, m_tasks.guard(), std::move(key),
                  std::move(items), std::move(links), std::move(taskIndices), std::move(files),
                  std::move(options));
    co_return co_await run.run();
}

} // namespace quorvan
