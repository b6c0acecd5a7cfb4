/*
 * Turns the vault into a ZIP archive of CSV tables, decrypted attachments and JSON metadata.
 * exportVaultToFile obtains the data key and hands it to exportWithKey, which runs the whole
 * sequence as one coroutine. Items are decrypted in runs and compressed into a table of their own,
 * then links and tasks are gathered, and only after that is the staging folder made and the
 * archive filled. An unreadable item becomes an error record and a damaged attachment is left out,
 * while other failures end the export. The commit comes last, once the ZIP is closed.
 */
#include "services/import_export/export_service.h"

#include "database/models/vault_file.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/utils/iso8601.h"
#include "foundation/utils/json_input.h"
#include "foundation/utils/off_thread.h"
#include "services/app/auth_service.h"
#include "services/import_export/csv_writer.h"
#include "services/import_export/export_staging.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/import_export_log.h"
#include "services/import_export/zip_writer.h"
#include "store/files/secure_file_storage.h"
#include "store/records/link_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "store/repositories/vault_files_repository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>
#include <QUuid>

#include <QCoro/QCoroFuture>

#include <nlohmann/json.hpp>

#include <numeric>
#include <string>

namespace quorvan {

namespace {

// Items decrypted and written per step: enough to keep the workers busy, few enough that
// progress moves in small steps.
constexpr qsizetype kItemBatch = 256;

QString isoTime(qint64 ms)
{
    return toIsoUtcMs(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}
// An unset time gives an empty cell, unlike a time of 0, which is written as the start of 1970.
QString isoTime(const std::optional<qint64>& ms)
{
    return ms ? isoTime(*ms) : QString();
}

// A field member as the export writes it: empty for null, a string's own bytes, anything else as
// compact JSON. Strings of a parsed payload are valid UTF-8 (the text was checked before parsing
// and the parser refuses escapes of lone surrogates), so the bytes need no further conversion.
std::string jsonUtf8(const nlohmann::ordered_json& value)
{
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        // dump() would add quotes and escapes here, and the cell would no longer hold the plain
        // value.
        return value.get_ref<const std::string&>();
    }
    // Numbers, booleans, arrays and objects keep their JSON form: true gives true, [1, 2] gives
    // [1,2].
    return value.dump();
}

// The fields of a payload as the export lists them, as one JSON list. Every element is an object,
// checked before any of the item's records is written.
nlohmann::ordered_json payloadFields(const QByteArray& payload)
{
    // decode() returns a proxy that does its work when converted, so the QString has to be made
    // although it is thrown away: without it hasError() would have nothing to report.
    QStringDecoder decoder(QStringDecoder::Utf8);
    (void)QString(decoder.decode(payload));
    if (decoder.hasError()) {
        throw ImportExportError(QStringLiteral("payload is not valid UTF-8"));
    }
    // The decoder drops a leading byte-order mark; the parser's messages count from after it.
    QByteArrayView text(payload);
    if (text.startsWith("\xEF\xBB\xBF")) {
        text = text.sliced(3);
    }
    const std::string_view view(text.data(), std::size_t(text.size()));
    // Tested ahead of the parser, so text outside these limits never reaches it.
    if (!jsonInputReadable(view)) {
        throw ImportExportError(QStringLiteral("payload is too long, too deeply nested or holds a NUL byte"));
    }
    std::string failure;
    // A parse failure comes back as a discarded value with a message, not as an exception. Thrown
    // on below, that message ends up in the item's error record.
    auto json = parseJsonInput<nlohmann::ordered_json>(view, {}, &failure);
    if (json.is_discarded()) {
        throw ImportExportError(QString::fromStdString(failure));
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Three shapes are read: a bare list, an object with a "fields" list, and a flat object whose
    // members become the fields. An object whose "fields" is not a list counts as flat. Anything
    // else, such as a bare number, leaves the list empty, and the item gets the single record of
    // an item without fields.
    if (json.is_array()) {
        list = std::move(json);
    } else if (json.is_object() && json.contains("fields") && json["fields"].is_array()) {
        list = std::move(json["fields"]);
    } else if (json.is_object()) {
        // A flat object has no labels, types or order, so they come from each member's name and
        // position. {"username":"ann","pin":1234} gives "Username", text, order 0, then "Pin",
        // password, order 1. ordered_json keeps the members as the payload lists them, which is
        // what makes the numbering follow the text.
        int order = 0;
        for (const auto& [name, value] : json.items()) {
            const QString key = QString::fromStdString(name);
            nlohmann::ordered_json field = nlohmann::ordered_json::object();
            field["key"] = name;
            field["label"] = ExportService::formatLabel(key).toStdString();
            field["value"] = jsonUtf8(value);
            field["type"] = ExportService::inferFieldType(key).toStdString();
            field["order"] = order++;
            list.push_back(std::move(field));
        }
        // No element check is needed on this path, as each one was just built as an object.
        return list;
    }
    for (const auto& element : list) {
        if (!element.is_object()) {
            throw ImportExportError(QStringLiteral("a field is not an object"));
        }
    }
    return list;
}

// An item's decrypted payload, or why it did not open.
struct OpenedPayload {
    std::optional<QByteArray> plain;
    QString failure;
};

// Decrypts a run of items together on the workers. A payload that does not open (rare) is tried
// once more on its own, which gives the reason the export writes into its error record.
QCoro::Task<QList<OpenedPayload>> openPayloads(ItemsRepository* items, QList<VaultItem> batch,
                                               SecretKeyPtr key, TaskGuard alive)
{
    QList<std::optional<QByteArray>> plain;
    try {
        // If this throws, the list stays empty, value(i) below gives an empty optional for every
        // index, and the whole run is opened item by item.
        plain = co_await items->decryptPayloads(batch, key);
    } catch (const std::exception&) {
        // Each item is tried on its own below and gets the reason in its error record.
    }
    QList<OpenedPayload> out;
    out.reserve(batch.size());
    for (qsizetype i = 0; i < batch.size(); ++i) {
        OpenedPayload opened;
        if (plain.value(i)) {
            opened.plain = plain[i];
        } else {
            // Outside the try, so that what the guard throws ends the run instead of being
            // recorded as an item's failure. It has to come before the next use of items, which
            // may be gone after a wait.
            alive.check();
            try {
                opened.plain = co_await items->decryptPayload(batch[i], key);
            } catch (const std::exception& e) {
                opened.failure = QString::fromUtf8(e.what());
            }
        }
        out.append(std::move(opened));
    }
    co_return out;
}

// The records of one item: one per field of its payload, or, after the records written before a
// failure, one error record when the payload does not open or read. False after a failure.
bool addItemRecords(CsvWriter& out, const VaultItem& item, const OpenedPayload& opened)
{
    // These cells are the same in every record of the item, so they are converted once. They must
    // outlive the calls below, which take views of them.
    const QByteArray id = item.id.toUtf8();
    const QByteArray name = item.itemName.value_or(QString()).toUtf8();
    const QByteArray type = item.itemType.toUtf8();
    const QByteArray version = QByteArray::number(item.version);
    const QByteArray modified = isoTime(item.lastModified).toUtf8();
    // Starts as the reason decryption gave, empty if the payload opened, and is replaced if
    // reading the payload throws.
    QString failure = opened.failure;
    if (opened.plain) {
        try {
            const nlohmann::ordered_json fields = payloadFields(*opened.plain);
            for (size_t i = 0; i < fields.size(); ++i) {
                const auto& f = fields[i];
                const auto member = [&f](const char* k) {
                    return f.contains(k) ? jsonUtf8(f[k]) : std::string();
                };
                // A null counts as missing here, so such a type or order gets its default and not
                // an empty cell: the third field without an order is written with 2.
                const auto present = [&f](const char* k) { return f.contains(k) && !f[k].is_null(); };
                // The strings made in this list live until the call is over, which is long enough
                // because appendField copies their bytes into the text.
                out.addUtf8Record({id, name, type, member("key"), member("label"), member("value"),
                                   present("type") ? jsonUtf8(f["type"]) : std::string("text"),
                                   present("order") ? jsonUtf8(f["order"]) : std::to_string(i), version,
                                   modified, "false"});
            }
            if (fields.empty()) {
                // An item without fields still needs a record, or importing the archive would
                // lose it: a record with no field key reads back as the item alone.
                out.addUtf8Record({id, name, type, "", "", "", "text", "0", version, modified, "false"});
            }
            return true;
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
    }
    // Reached when the payload did not open and when reading it threw. The reason travels in the
    // value cell of a field with the key "error".
    out.addUtf8Record({id, name, type, "error", "Error",
                       (QStringLiteral("Failed to decrypt: ") + failure).toUtf8(), "text", "0", version,
                       modified, "false"});
    return false;
}

// Writes the records of a run of items at the end of the items table, each item's records made
// in parallel; gives the ids of the items whose payload did not read.
QStringList writeItemRecords(DeflatedText& table, const QList<VaultItem>& items,
                             const QList<OpenedPayload>& opened)
{
    // What one worker makes for one item. Workers share no writer, so building the records needs
    // no lock.
    struct One {
        // The continuation form starts even its first record with a line break, which lets the
        // parts be joined behind the header as they are.
        CsvWriter rows = CsvWriter::continuation();
        bool read = true;
    };
    QList<qsizetype> indices(items.size());
    std::iota(indices.begin(), indices.end(), qsizetype(0));
    // The loop below relies on parts[i] being the result for items[i]; that pairing keeps the
    // table in item order and names the right unreadable ids.
    const QList<One> parts = mappedInParallel<QList<One>>(indices, [&](qsizetype i) {
        One one;
        one.read = addItemRecords(one.rows, items[i], opened[i]);
        return one;
    });
    QStringList unreadable;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // Only the making of records is spread over workers. Adding to the compressed table
        // happens here, on one thread and in order.
        table.add(parts[i].rows.text());
        if (!parts[i].read) {
            unreadable.append(items[i].id);
        }
    }
    return unreadable;
}

} // namespace

// Gives the member path from the id and a cleaned name: id 7 with "a/b:c.txt" becomes
// "files/7/a_b_c.txt". The id as folder keeps attachments of the same name apart.
QString ExportFilesLayout::entryFor(const QString& fileId, const QString& name)
{
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name) {
        const bool bad =
            c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20;
        safe.append(bad ? QLatin1Char('_') : c);
    }
    safe = safe.trimmed();
    // An empty name would leave the path without a file, and a dot name would stand for a folder.
    // Longer names that begin with dots pass: "../x" has already become ".._x".
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String("..")) {
        safe = QStringLiteral("file");
    }
    return QStringLiteral("files/") + fileId + QLatin1Char('/') + safe;
}

ExportService::ExportService(ItemsRepository& items, LinkService& links, AuthService& auth,
                             SettingsStore& settings, VaultFilesRepository& files, SecureFileStorage& storage,
                             QObject* parent)
    : QObject(parent), m_items(items), m_links(links), m_auth(auth), m_settings(settings), m_files(files),
      m_storage(storage)
{
}

// Hyphens stand in the time because some file systems refuse colons in names. Two calls within the
// same second give the same name.
QString ExportService::generateExportFilename(const QDateTime& now)
{
    return QStringLiteral("Quorvan_export_") + now.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
           QStringLiteral(".zip");
}

// Lowercases the key and returns at the first group with a part found anywhere in it, so the order
// of the tests decides keys that fit several: "totpSecret" gives password, as "secret" is tested
// before "totp", and "dateDetails" gives date. Moving a group changes the types an export writes.
QString ExportService::inferFieldType(const QString& fieldKey)
{
    const QString k = fieldKey.toLower();
    const auto any = [&k](std::initializer_list<const char*> parts) {
        return std::any_of(parts.begin(), parts.end(),
                           [&k](const char* p) { return k.contains(QLatin1String(p)); });
    };
    if (any({"password", "pin", "secret", "cvv"})) {
        return QStringLiteral("password");
    }
    if (any({"totp", "otp"})) {
        return QStringLiteral("otp");
    }
    if (any({"date", "dob"})) {
        return QStringLiteral("date");
    }
    // Compared whole, unlike the other groups: "paymentNotes" matches nothing and ends as text.
    if (k == QLatin1String("notes") || k == QLatin1String("content")) {
        return QStringLiteral("notes");
    }
    if (any({"description", "history", "details", "info", "string", "sshkey", "ownership", "coverage",
             "allergies"})) {
        return QStringLiteral("multiline");
    }
    return QStringLiteral("text");
}

// Puts a space before each ASCII capital, turns underscores into spaces, then capitalises each
// word: "cardNumber" becomes "card Number" and then "Card Number", and "expiry_date" becomes
// "Expiry Date". A run of capitals is split letter by letter, so "CVV" gives "C V V".
QString ExportService::formatLabel(const QString& fieldKey)
{
    QString spaced;
    for (const QChar c : fieldKey) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) {
            spaced.append(QLatin1Char(' '));
        }
        spaced.append(c == QLatin1Char('_') ? QLatin1Char(' ') : c);
    }
    QStringList parts;
    for (const QString& part : spaced.split(QLatin1Char(' '))) {
        parts.append(part.left(1).toUpper() + part.mid(1).toLower());
    }
    // A key that starts with a capital yields an empty first part, and the trim removes the space
    // it leaves in front.
    return parts.join(QLatin1Char(' ')).trimmed();
}

QString ExportService::metadataJson(int totalItems, int totalLinks, int totalTaskIndices, int totalFiles,
                                    int filesNotOnDevice, const QString& vaultTitle, const QDateTime& now)
{
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    meta["export_version"] = "1.2";
    // Written in the time zone that now carries, without an offset, whereas the times in the
    // tables are UTC.
    meta["export_date"] = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
    meta["total_items"] = totalItems;
    meta["total_links"] = totalLinks;
    meta["total_task_indices"] = totalTaskIndices;
    meta["total_files"] = totalFiles;
    meta["files_not_on_device"] = filesNotOnDevice;
    // Fixed by the archive format, whatever version wrote it.
    meta["app_version"] = "0.1.0";
    meta["vault_title"] = vaultTitle.toStdString();
    meta["export_format"] = "csv";
    return QString::fromStdString(meta.dump(2));
}

// The parameters are taken by value, so they live in this coroutine's frame while it waits. That
// is what lets the lambda capture them by reference.
QCoro::Task<void> ExportService::exportVaultToFile(QString path, std::optional<QStringList> itemIds,
                                                   ProgressCallback onProgress)
{
    co_await m_auth.withDataKey(
        [&](SecretKeyPtr key) { return exportWithKey(key, path, itemIds, onProgress); });
}

// The order of the steps matters: the chosen items fix which links, tasks and attachments go
// along, and the metadata needs the counts of all of them. The guard is checked after waits and
// before a store or a member is used again, since this object may be gone by then.
QCoro::Task<void> ExportService::exportWithKey(SecretKeyPtr key, QString path,
                                               std::optional<QStringList> itemIds,
                                               ProgressCallback onProgress)
{
    const auto alive = m_tasks.guard();
    QList<VaultItem> items = co_await m_items.getAllItems(key);
    // No list means the whole vault. An empty list leaves no items but still gives an archive,
    // with header rows and metadata; ids that match nothing are passed over.
    if (itemIds) {
        const QSet<QString> wanted(itemIds->begin(), itemIds->end());
        items.removeIf([&wanted](const VaultItem& item) { return !wanted.contains(item.id); });
    }
    // Applies to chosen items too, which is why the tombstone column can be written as a fixed
    // "false".
    items.removeIf([](const VaultItem& item) { return item.tombstone; });
    // The ids that really go out. Links and task rows are checked against them, so the tables do
    // not refer to items the archive lacks.
    QSet<QString> exported;
    for (const VaultItem& item : items) {
        exported.insert(item.id);
    }

    // The items table is compressed as it is written, before the archive exists. Items go in runs:
    // a run is decrypted on the workers while the run before has its records written and
    // compressed, also off this thread; progress moves item by item as each run is done.
    auto itemsCsv = std::make_shared<DeflatedText>();
    // The header has to go in before any run, as the runs begin with a line break. The closures
    // below copy the shared pointer, so the table stays alive for a worker even if this coroutine
    // ends early.
    itemsCsv->add(
        CsvWriter({QStringLiteral("item_id"), QStringLiteral("item_name"), QStringLiteral("item_type"),
                   QStringLiteral("field_key"), QStringLiteral("field_label"), QStringLiteral("field_value"),
                   QStringLiteral("field_type"), QStringLiteral("field_order"), QStringLiteral("version"),
                   QStringLiteral("last_modified"), QStringLiteral("tombstone")})
            .text());
    int done = 0;
    // Called when a run has been written. Unreadable items are logged and still count as done, so
    // progress reaches the total: 600 items go in runs of 256, 256 and 88, and the callback sees 1
    // to 600.
    const auto written = [&done, &onProgress, total = int(items.size())](const QStringList& unreadable,
                                                                         qsizetype count) {
        for (const QString& id : unreadable) {
            qCWarning(lcImportExport) << "Export: the payload of item" << id << "could not be read";
        }
        for (qsizetype i = 0; onProgress && i < count; ++i) {
            onProgress(++done, total);
        }
    };
    // Holds the one run being written. The table is a single growing text, so a run may start only
    // when the run before it is finished.
    std::optional<QFuture<QStringList>> writing;
    qsizetype writingCount = 0;
    for (qsizetype start = 0; start < items.size(); start += kItemBatch) {
        alive.check();
        QList<VaultItem> batch = items.mid(start, kItemBatch);
        // Decryption overlaps with the writing of the previous run, which is awaited only
        // afterwards. The loop thus holds the payloads of about two runs, however large the vault
        // is.
        QList<OpenedPayload> opened = co_await openPayloads(&m_items, batch, key, alive);
        if (writing) {
            written(co_await std::move(*writing), writingCount);
        }
        // Taken before the move below empties the batch. The closure then owns the items and
        // payloads it reads and needs nothing from this frame.
        writingCount = batch.size();
        writing = offThread([itemsCsv, batch = std::move(batch), opened = std::move(opened)] {
            return writeItemRecords(*itemsCsv, batch, opened);
        });
    }
    // The loop collects a run only when the next one is ready, so the last is still open here.
    // Without items there is none.
    if (writing) {
        written(co_await std::move(*writing), writingCount);
    }
    // Must follow the last run and come before the table is added to the archive.
    co_await offThread([itemsCsv] { itemsCsv->finish(); });
    alive.check();

    CsvWriter linksCsv({QStringLiteral("link_id"), QStringLiteral("from_item_id"),
                        QStringLiteral("to_item_id"), QStringLiteral("role"), QStringLiteral("created_at")});
    for (const Link& link : co_await m_links.getAllLinks()) {
        // Both ends must be exported: with A and B chosen, a link from A to C is left out, and it
        // is missing from total_links as well.
        if (exported.contains(link.fromId) && exported.contains(link.toId)) {
            linksCsv.addRecord({link.id, link.fromId, link.toId, link.role, isoTime(link.createdAt)});
        }
    }
    alive.check();

    CsvWriter tasksCsv({QStringLiteral("item_id"), QStringLiteral("field_key"), QStringLiteral("list_id"),
                        QStringLiteral("is_completed"), QStringLiteral("due_date"),
                        QStringLiteral("reminder_time"), QStringLiteral("completed_at"),
                        QStringLiteral("last_modified")});
    for (const TaskIndexRow& row : co_await m_items.getAllTaskIndices()) {
        if (exported.contains(row.itemId)) {
            tasksCsv.addRecord({row.itemId, row.fieldKey.value_or(QString()), row.listId.value_or(QString()),
                                row.isCompleted ? QStringLiteral("true") : QStringLiteral("false"),
                                isoTime(row.dueDate), isoTime(row.reminderTime), isoTime(row.completedAt),
                                isoTime(row.lastModified)});
        }
    }
    alive.check();

    // Clears the target's folder of copies left by interrupted exports. A hidden copy whose export
    // still runs is locked and stays.
    ExportStaging::sweepDestination(QFileInfo(path).absolutePath());
    // Its destructor removes the folder on every way out, exceptions included, so the decrypted
    // data below must stay inside it until the commit.
    ExportStaging staging(m_storage.exportStagingDir(), m_storage.copyNotesDir(), path);
    auto zip = std::make_shared<ExportZipWriter>(staging.file());
    // Name and bytes are copied into the closure because the work goes on after this function
    // returns. Callers await each addition before the next, so the one ZIP writer is used by one
    // thread at a time.
    const auto addText = [zip](QString name, QByteArray bytes) {
        return offThread([zip, name, bytes] { zip->addBytes(name, bytes); });
    };
    co_await offThread([zip, itemsCsv] { zip->addDeflated(QStringLiteral("items.csv"), *itemsCsv); });
    co_await addText(QStringLiteral("links.csv"), linksCsv.text());
    co_await addText(QStringLiteral("task_indices.csv"), tasksCsv.text());

    // Filled while the attachments are written and added after them, when it is known which of
    // them went in.
    CsvWriter manifest({QStringLiteral("file_id"), QStringLiteral("item_id"), QStringLiteral("name"),
                        QStringLiteral("mime_type"), QStringLiteral("size_bytes"),
                        QStringLiteral("created_at"), QStringLiteral("updated_at")});
    int filesNotOnDevice = 0;
    for (const VaultItem& item : items) {
        if (item.fileCount == 0) {
            continue;
        }
        alive.check();
        for (const VaultFile& file : co_await m_files.getFilesForItem(item.id, key)) {
            alive.check();
            // Attachments skipped here are counted in the metadata; one that fails its integrity
            // check below is only logged.
            if (!file.blobAvailable || file.tombstone) {
                ++filesNotOnDevice;
                continue;
            }
            // Decrypted inside the staging folder, so that a crash leaves it where the sweep looks.
            const QString staged = staging.scratchPath(file.name);
            try {
                co_await m_files.exportFileTo(file.id, staged, key);
                co_await offThread([zip, entry = ExportFilesLayout::entryFor(file.id, file.name), staged] {
                    zip->addFile(entry, staged);
                });
                // Recorded after the file is in the archive, so the manifest does not list a
                // member that was never added.
                manifest.addRecord({file.id, file.itemId, file.name, file.mimeType,
                                    QString::number(file.sizeBytes), isoTime(file.createdAt),
                                    isoTime(file.lastModified)});
            } catch (const FileIntegrityException&) {
                // The one attachment failure that does not end the export. The file gets no
                // manifest record, and its scratch copy is removed below as after a success.
                qCWarning(lcImportExport) << "Export: attachment" << file.id << "failed its integrity check";
            } catch (...) {
                // Removes the decrypted contents before the exception travels on.
                QFile::remove(staged);
                throw;
            }
            // Removed as soon as the archive has the bytes, so decrypted attachments do not pile
            // up on the disk.
            QFile::remove(staged);
        }
    }
    // The header is not counted, so 0 means that no attachment went in, and the archive then has
    // no manifest.
    if (manifest.recordCount() > 0) {
        co_await addText(QStringLiteral("files/manifest.csv"), manifest.text());
    }
    alive.check();
    // The title is read only after the settings report that they are ready.
    co_await m_settings.ready();
    alive.check();
    const QString title = m_settings.get(setting::vaultTitle);
    // Comes after the tables and attachments because the counts are those of records written, not
    // of records found.
    co_await addText(QStringLiteral("metadata.json"),
                     metadataJson(int(items.size()), linksCsv.recordCount(), tasksCsv.recordCount(),
                                  manifest.recordCount(), filesNotOnDevice, title,
                                  QDateTime::currentDateTime())
                         .toUtf8());
    // A ZIP's directory stands at its end and is needed to read it, so the archive must be closed
    // before commit() gives it the target's name.
    co_await offThread([zip] { zip->close(); });
    staging.commit();
}

} // namespace quorvan
