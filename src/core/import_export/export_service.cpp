/*
 * Writes the vault, or a chosen set of its items, to a ZIP archive of CSV tables, decrypted
 * attachments and a metadata file. The three main tables are built in memory first; then the
 * archive grows in a private folder beside the target, attachments pass through temporary copies
 * one at a time, and the metadata goes in last because it holds the final counts. Only a closed
 * archive is renamed to the target, so a failure before that leaves an existing target as it was.
 * An unreadable payload becomes an error row and an attachment that fails its integrity check is
 * left out; other failures end the export.
 */
#include "core/import_export/export_service.h"

#include "core/crypto/crypto_error.h"
#include "core/files/secure_file_storage.h"
#include "core/import_export/csv_writer.h"
#include "core/import_export/import_export_error.h"
#include "core/import_export/import_export_log.h"
#include "core/import_export/zip_writer.h"
#include "core/services/auth_service.h"
#include "data/models/vault_file.h"
#include "data/repositories/items_repository.h"
#include "data/repositories/settings_store.h"
#include "data/repositories/vault_files_repository.h"
#include "data/store/link_service.h"
#include "utils/iso8601.h"
#include "utils/off_thread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>
#include <QUuid>

#include <QCoro/QCoroFuture>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan {

namespace {

QString isoTime(qint64 ms)
{
    return toIsoUtcMs(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}
QString isoTime(const std::optional<qint64>& ms)
{
    // An absent time becomes an empty cell, not the epoch.
    return ms ? isoTime(*ms) : QString();
}

// Strings come out raw, since dump would add quotes and escapes. Null becomes an empty text, and
// other values keep their JSON form, such as 5, true or a nested object.
QString jsonText(const nlohmann::ordered_json& value)
{
    if (value.is_null()) {
        return {};
    }
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

// The private folder the archive grows in; removed with whatever it holds unless committed.
class ExportStaging {
  public:
    explicit ExportStaging(const QString& target)
    {
        const QFileInfo info(target);
        // Placed beside the target so that both lie on the same file system, which the rename in
        // commit needs.
        m_dir = info.absoluteDir().filePath(QStringLiteral(".quorvan-export-") +
                                            QUuid::createUuid().toString(QUuid::Id128));
        // mkdir fails on a path that exists, so the folder is new and open to its owner alone from
        // the start.
        if (::mkdir(QFile::encodeName(m_dir).constData(), 0700) != 0) {
            throw ImportExportError(QStringLiteral("Could not create a folder beside the export target"));
        }
        m_file = m_dir + QStringLiteral("/export.zip.part");
        // The file is created empty with owner-only rights before any content is written; O_EXCL
        // refuses one that is already there.
        const int fd = ::open(QFile::encodeName(m_file).constData(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) {
            // An exception from a constructor means the destructor will not run, so the folder has
            // to be removed here.
            remove();
            throw ImportExportError(QStringLiteral("Could not create the export file"));
        }
        ::close(fd);
        m_target = info.absoluteFilePath();
    }
    ~ExportStaging() { remove(); }
    // A copy would have a second destructor remove the same folder while the first object still
    // uses it.
    ExportStaging(const ExportStaging&) = delete;
    ExportStaging& operator=(const ExportStaging&) = delete;

    const QString& file() const { return m_file; }

    void commit()
    {
        // Sets owner-only rights once more before the file gets its final name, whatever happened
        // to them during writing.
        QFile::setPermissions(m_file, QFile::ReadOwner | QFile::WriteOwner);
        // rename replaces an existing target in one step, so others see either the old file or the
        // complete new one. The emptied folder is left to the destructor.
        if (::rename(QFile::encodeName(m_file).constData(), QFile::encodeName(m_target).constData()) != 0) {
            throw ImportExportError(QStringLiteral("Could not move the export to ") + m_target);
        }
    }

  private:
    void remove()
    {
        // An empty path would mean the current folder to QDir, so the test and the clearing below
        // keep a second call from deleting that.
        if (!m_dir.isEmpty()) {
            QDir(m_dir).removeRecursively();
            m_dir.clear();
        }
    }

    QString m_dir;
    QString m_file;
    QString m_target;
};

// Removes the whole folder around the copy, not just the file, so the path must lie in a folder
// that holds nothing else worth keeping. A failure is only logged and does not end the export.
void deleteStaged(const QString& path)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (QFileInfo::exists(dir) && !QDir(dir).removeRecursively()) {
        qCWarning(lcImportExport) << "Could not remove a staged export copy";
    }
}

// The fields of a payload as the export lists them.
QList<nlohmann::ordered_json> payloadFields(const QByteArray& payload)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(payload);
    if (decoder.hasError()) {
        throw ImportExportError(QStringLiteral("payload is not valid UTF-8"));
    }
    const auto json = nlohmann::ordered_json::parse(text.toStdString());
    QList<nlohmann::ordered_json> out;
    // Points into json, which therefore has to outlive the loop at the end.
    const nlohmann::ordered_json* list = nullptr;
    if (json.is_array()) {
        list = &json;
    } else if (json.is_object() && json.contains("fields") && json["fields"].is_array()) {
        list = &json["fields"];
    } else if (json.is_object()) {
        // A plain object has no field list, so each member becomes a field, numbered in the order
        // of the JSON text: {"userName":"ann"} gives key userName, label "User Name", value ann,
        // type text and order 0.
        int order = 0;
        for (const auto& [name, value] : json.items()) {
            const QString key = QString::fromStdString(name);
            nlohmann::ordered_json field = nlohmann::ordered_json::object();
            field["key"] = name;
            field["label"] = ExportService::formatLabel(key).toStdString();
            field["value"] = jsonText(value).toStdString();
            field["type"] = ExportService::inferFieldType(key).toStdString();
            field["order"] = order++;
            out.append(std::move(field));
        }
        return out;
    } else {
        // A bare number, string or null yields no fields, and the item then adds no row to the
        // items table.
        return out;
    }
    for (const auto& element : *list) {
        // One bad element refuses the whole payload; the caller has added no row yet and writes a
        // single error row instead.
        if (!element.is_object()) {
            throw ImportExportError(QStringLiteral("a field is not an object"));
        }
        out.append(element);
    }
    return out;
}

} // namespace

// The id gets a folder of its own, so attachments with equal names do not collide: id 7 with the
// name "a/b:c.txt" becomes "files/7/a_b_c.txt".
QString ExportFilesLayout::entryFor(const QString& fileId, const QString& name)
{
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name) {
        // Both kinds of slash are replaced so that a name cannot add folder levels to the entry.
        const bool bad =
            c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20;
        safe.append(bad ? QLatin1Char('_') : c);
    }
    safe = safe.trimmed();
    // Runs after the trimming, which can leave nothing of a blank name; "." and ".." would stand
    // for folders when the archive is unpacked.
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

QString ExportService::generateExportFilename(const QDateTime& now)
{
    // The time uses dashes because some file systems do not allow a colon in a name.
    return QStringLiteral("Quorvan_export_") + now.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
           QStringLiteral(".zip");
}

// The first matching test wins, so their order matters: "totpSecret" is a password because
// "secret" is tested before "totp". The parts match anywhere in the lower-cased key and must
// themselves be lower case, while "notes" and "content" must be the whole key.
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
    if (k == QLatin1String("notes") || k == QLatin1String("content")) {
        return QStringLiteral("notes");
    }
    if (any({"description", "history", "details", "info", "string", "sshkey", "ownership", "coverage",
             "allergies"})) {
        return QStringLiteral("multiline");
    }
    return QStringLiteral("text");
}

// Breaks the key at underscores and before ASCII capitals, then capitalises each part:
// "card_holderName" becomes "Card Holder Name". Each capital starts a part, so "cardCVV" becomes
// "Card C V V". The final trim removes the space that a leading capital brings.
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
    return parts.join(QLatin1Char(' ')).trimmed();
}

// The ordered JSON object keeps the members in the order they are set here. The date is written as
// passed in, without a zone mark, unlike the UTC times in the tables.
QString ExportService::metadataJson(int totalItems, int totalLinks, int totalTaskIndices, int totalFiles,
                                    int filesNotOnDevice, const QString& vaultTitle, const QDateTime& now)
{
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    meta["export_version"] = "1.2";
    meta["export_date"] = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
    meta["total_items"] = totalItems;
    meta["total_links"] = totalLinks;
    meta["total_task_indices"] = totalTaskIndices;
    meta["total_files"] = totalFiles;
    meta["files_not_on_device"] = filesNotOnDevice;
    meta["app_version"] = "0.1.0";
    meta["vault_title"] = vaultTitle.toStdString();
    meta["export_format"] = "csv";
    return QString::fromStdString(meta.dump(2));
}

QCoro::Task<void> ExportService::exportVaultToFile(QString path, std::optional<QStringList> itemIds,
                                                   ProgressCallback onProgress)
{
    // The lambda refers to this coroutine's parameters; they stay alive because the frame waits
    // here until the export has ended, and exportWithKey takes its own copies.
    co_await m_auth.withDataKey(
        [&](SecretKeyPtr key) { return exportWithKey(key, path, itemIds, onProgress); });
}

QCoro::Task<void> ExportService::exportWithKey(SecretKeyPtr key, QString path,
                                               std::optional<QStringList> itemIds,
                                               ProgressCallback onProgress)
{
    QList<VaultItem> items = co_await m_items.getAllItems(key);
    // No list means the whole vault, while an empty list leaves no items. Ids that match nothing
    // are passed over without an error.
    if (itemIds) {
        const QSet<QString> wanted(itemIds->begin(), itemIds->end());
        items.removeIf([&wanted](const VaultItem& item) { return !wanted.contains(item.id); });
    }
    // Deleted items are dropped even when asked for by id, which is why the tombstone column can
    // be written as a fixed "false".
    items.removeIf([](const VaultItem& item) { return item.tombstone; });
    // The links, and the task rows too, are filtered by these ids, so neither table refers to an
    // item outside the archive.
    QSet<QString> exported;
    for (const VaultItem& item : items) {
        exported.insert(item.id);
    }

    // Holds one row per field, not per item, so the name, type, version and time of an item repeat
    // on each of its rows.
    CsvWriter itemsCsv({QStringLiteral("item_id"), QStringLiteral("item_name"), QStringLiteral("item_type"),
                        QStringLiteral("field_key"), QStringLiteral("field_label"),
                        QStringLiteral("field_value"), QStringLiteral("field_type"),
                        QStringLiteral("field_order"), QStringLiteral("version"),
                        QStringLiteral("last_modified"), QStringLiteral("tombstone")});
    int done = 0;
    for (const VaultItem& item : items) {
        const QString name = item.itemName.value_or(QString());
        const QString version = QString::number(item.version);
        const QString modified = isoTime(item.lastModified);
        // Each item has its own try, so one unreadable payload costs only its own fields.
        try {
            const QList<nlohmann::ordered_json> fields =
                payloadFields(co_await m_items.decryptPayload(item, key));
            for (qsizetype i = 0; i < fields.size(); ++i) {
                const auto& f = fields[i];
                // A missing member and a null one both give an empty cell.
                const auto member = [&f](const char* k) {
                    return f.contains(k) ? jsonText(f[k]) : QString();
                };
                const QString type =
                    f.contains("type") && !f["type"].is_null() ? jsonText(f["type"]) : QStringLiteral("text");
                // A field without an order takes its position in the list: the third one gets "2".
                const QString order =
                    f.contains("order") && !f["order"].is_null() ? jsonText(f["order"]) : QString::number(i);
                itemsCsv.addRecord({item.id, name, item.itemType, member("key"), member("label"),
                                    member("value"), type, order, version, modified,
                                    QStringLiteral("false")});
            }
        } catch (const std::exception& e) {
            qCWarning(lcImportExport) << "Export: the payload of item" << item.id << "could not be read";
            itemsCsv.addRecord(
                {item.id, name, item.itemType, QStringLiteral("error"), QStringLiteral("Error"),
                 QStringLiteral("Failed to decrypt: ") + QString::fromUtf8(e.what()), QStringLiteral("text"),
                 QStringLiteral("0"), version, modified, QStringLiteral("false")});
        }
        // Also reached after an error row, so the count runs up to the number of items.
        // Attachments come later and are not reported.
        if (onProgress) {
            onProgress(++done, int(items.size()));
        }
    }

    CsvWriter linksCsv({QStringLiteral("link_id"), QStringLiteral("from_item_id"),
                        QStringLiteral("to_item_id"), QStringLiteral("role"), QStringLiteral("created_at")});
    for (const Link& link : co_await m_links.getAllLinks()) {
        // Both ends must be in the archive; a link that leaves the chosen set is dropped.
        if (exported.contains(link.fromId) && exported.contains(link.toId)) {
            linksCsv.addRecord({link.id, link.fromId, link.toId, link.role, isoTime(link.createdAt)});
        }
    }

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

    // Created only after the vault tables have been read, so a failure until then puts nothing on
    // disk. It is declared before zip, so this function lets go of the writer before the folder is
    // removed.
    ExportStaging staging(path);
    // Shared, because each job on another thread holds its own reference. The jobs are awaited one
    // after another, so two never use the writer at once.
    auto zip = std::make_shared<ExportZipWriter>(staging.file());
    const auto addText = [zip](QString name, QString text) {
        return offThread([zip, name, bytes = text.toUtf8()] { zip->addBytes(name, bytes); });
    };
    co_await addText(QStringLiteral("items.csv"), itemsCsv.text());
    co_await addText(QStringLiteral("links.csv"), linksCsv.text());
    co_await addText(QStringLiteral("task_indices.csv"), tasksCsv.text());

    CsvWriter manifest({QStringLiteral("file_id"), QStringLiteral("item_id"), QStringLiteral("name"),
                        QStringLiteral("mime_type"), QStringLiteral("size_bytes"),
                        QStringLiteral("created_at"), QStringLiteral("updated_at")});
    int filesNotOnDevice = 0;
    for (const VaultItem& item : items) {
        // Spares the file query for items that record no attachments.
        if (item.fileCount == 0) {
            continue;
        }
        for (const VaultFile& file : co_await m_files.getFilesForItem(item.id, key)) {
            // Attachments without local content are counted for the metadata instead of ending the
            // export; those marked deleted fall under the same count.
            if (!file.blobAvailable || file.tombstone) {
                ++filesNotOnDevice;
                continue;
            }
            const QString staged = m_storage.allocateSharePath(file.name);
            try {
                co_await m_files.exportFileTo(file.id, staged, key);
                co_await offThread([zip, entry = ExportFilesLayout::entryFor(file.id, file.name), staged] {
                    zip->addFile(entry, staged);
                });
                // Added only once the file is in the archive, so the manifest lists no attachment
                // that is absent from it.
                manifest.addRecord({file.id, file.itemId, file.name, file.mimeType,
                                    QString::number(file.sizeBytes), isoTime(file.createdAt),
                                    isoTime(file.lastModified)});
            } catch (const FileIntegrityException&) {
                // Leaves out just this attachment; control goes on to the deletion below.
                qCWarning(lcImportExport) << "Export: attachment" << file.id << "failed its integrity check";
            } catch (...) {
                // The copy holds decrypted content, so it is deleted before the exception leaves
                // this function.
                deleteStaged(staged);
                throw;
            }
            deleteStaged(staged);
        }
    }
    // An export without any attachment gets no manifest entry.
    if (manifest.recordCount() > 0) {
        co_await addText(QStringLiteral("files/manifest.csv"), manifest.text());
    }
    co_await m_settings.ready();
    const QString title = m_settings.text(QStringLiteral("vault_title"), QStringLiteral("My Vault"));
    // Takes the link, task and file totals from the rows actually written, so it has to follow the
    // attachment loop.
    co_await addText(QStringLiteral("metadata.json"),
                     metadataJson(int(items.size()), linksCsv.recordCount(), tasksCsv.recordCount(),
                                  manifest.recordCount(), filesNotOnDevice, title,
                                  QDateTime::currentDateTime()));
    // Must come before the commit: a ZIP archive has its directory at the end and is incomplete
    // until that is written.
    co_await offThread([zip] { zip->close(); });
    staging.commit();
}

} // namespace quorvan
