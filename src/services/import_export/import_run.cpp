#include "services/import_export/import_run.h"

#include "database/db/app_database.h"
#include "database/models/vault_file.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/utils/off_thread.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/import_export_log.h"
#include "services/import_export/zip_reader.h"
#include "store/files/secure_file_storage.h"
#include "store/records/link_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <QCoro/QCoroFuture>

#include <nlohmann/json.hpp>

namespace quorvan {

namespace {

void deleteStaged(const QString& path)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (QFileInfo::exists(dir) && !QDir(dir).removeRecursively()) {
        qCWarning(lcImportExport) << "Import: could not remove a staged import copy";
    }
}

QString describe(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// Records a failure twice: the English line for the log and the failure itself for the screen.
void recordFailure(ImportResult& result, ImportFailure::Subject subject, const QString& name,
                   std::exception_ptr error, const QString& line)
{
    result.errors.append(line);
    result.failures.append(ImportFailure{subject, name, std::move(error)});
}

QString quoted(const QString& name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}

QString signatureOf(const QString& name, qint64 size)
{
    return name + QLatin1Char('|') + QString::number(size);
}

} // namespace

// A batch of new items on its way into the database; its rows are kept to write them one by one
// should the batch fail.
struct ImportRun::InFlight {
    QList<const ParsedItem*> batch;
    QList<ImportedItem> rows;
    QCoro::Task<QStringList> written;
};

ImportRun::ImportRun(Stores stores, TaskGuard alive, SecretKeyPtr key, QList<ParsedItem> items,
                     QList<ParsedLink> links, QList<ParsedTaskIndex> taskIndices, QList<ParsedFile> files,
                     ImportOptions options)
    : m_stores(stores), m_alive(std::move(alive)), m_key(std::move(key)), m_items(std::move(items)),
      m_links(std::move(links)), m_taskIndices(std::move(taskIndices)), m_files(std::move(files)),
      m_options(std::move(options)), m_overwrite(m_options.replaceExisting || m_options.addAsNew)
{
}

ImportRun::~ImportRun() = default;

QCoro::Task<ImportResult> ImportRun::run()
{
    try {
        co_await importAll();
    } catch (const std::exception& e) {
        recordFailure(m_result, ImportFailure::Subject::run, QString(), std::current_exception(),
                      QStringLiteral("Import failed: ") + describe(e));
        if (!m_filesDone) {
            m_result.filesImported = 0;
            m_result.filesSkipped = 0;
        }
    }
    if (m_lookupsPaused) {
        try {
            co_await stores().items.resumeSearchLookups();
        } catch (const std::exception& e) {
            // The items are in; only searching stays slower until the next opening builds them.
            qCWarning(lcImportExport)
                << "Import: could not rebuild the search lookups after an import:" << e.what();
        }
    }
    // Even when a later step failed.
    if (m_result.imported > 0 || m_result.filesImported > 0 || m_wroteLinksOrTasks) {
        announce();
    }
    co_return std::move(m_result);
}

QCoro::Task<void> ImportRun::importAll()
{
    assignNewIds();
    co_await importItems();
    m_present = co_await itemIds(true);
    co_await importFiles();
    m_filesDone = true;
    co_await importLinks();
    co_await importTaskIndices();
}

void ImportRun::announce()
{
    stores().database.changes().announceTables(
        {QStringLiteral("items"), QStringLiteral("search_index"), QStringLiteral("note_indices"),
         QStringLiteral("task_indices"), QStringLiteral("links"), QStringLiteral("vault_files")});
}

// ---------------------------------------------------------------- items

void ImportRun::assignNewIds()
{
    if (m_options.addAsNew) {
        for (const ParsedItem& item : m_items) {
            m_newIds.insert(item.id, QUuid::createUuid().toString(QUuid::WithoutBraces));
        }
    }
}

std::optional<QString> ImportRun::mapId(const QString& id) const
{
    if (!m_options.addAsNew) {
        return id;
    }
    const auto it = m_newIds.constFind(id);
    return it == m_newIds.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> ImportRun::importItems()
{
    // Every id with a row, deleted ones included: without overwriting, a deleted item with
    // the same id stays deleted (the store keeps its row), so it counts as skipped rather
    // than as an import that never happened.
    m_rowIds = co_await itemIds(false);
    if (isBulk()) {
        co_await stores().items.pauseSearchLookups();
        m_lookupsPaused = true;
    }
    for (const ParsedItem& item : m_items) {
        const QString target = *mapId(item.id);
        if (m_options.duplicateIds.contains(item.id) || (!m_overwrite && m_rowIds.contains(target))) {
            skip(item);
            progressed();
        } else if (m_rowIds.contains(target)) {
            co_await replace(item, target);
        } else {
            co_await queue(item);
        }
    }
    co_await flush();
    co_await drain();
    if (m_lookupsPaused) {
        m_lookupsPaused = false;
        co_await stores().items.resumeSearchLookups();
    }
}

// An import that at least doubles a vault is written without the search lookups, which are built
// once afterwards. Not when it replaces items: each replacement would then scan the whole search
// index.
bool ImportRun::isBulk() const
{
    qsizetype fresh = 0;
    bool replaces = false;
    for (const ParsedItem& item : m_items) {
        if (!m_options.duplicateIds.contains(item.id)) {
            const bool present = m_rowIds.contains(*mapId(item.id));
            fresh += present ? 0 : 1;
            replaces = replaces || (present && m_overwrite);
        }
    }
    return !replaces && fresh >= std::max<qsizetype>(ImportService::kBulkImportFrom, m_rowIds.size());
}

// A present item is replaced on its own, once the new items before it are in.
QCoro::Task<void> ImportRun::replace(const ParsedItem& item, const QString& target)
{
    co_await flush();
    co_await drain();
    try {
        co_await stores().items.importItem(target, m_key, item.lastModified, item.name, payloadOf(item), true,
                                           item.type, item.version);
        ++m_result.imported;
    } catch (const std::exception& e) {
        failed(item, e);
    }
    progressed();
}

// New ids go in batches, one transaction each; should a batch fail, its items are written one by
// one so that each failure names its item. The next batch is sealed and hashed on the thread pool
// while the database writes the one before it.
QCoro::Task<void> ImportRun::queue(const ParsedItem& item)
{
    m_batch.append(&item);
    if (m_batch.size() >= ImportService::kImportBatch) {
        co_await flush();
    }
}

// Sends the batch gathered so far, once the one before it is in.
QCoro::Task<void> ImportRun::flush()
{
    if (m_batch.isEmpty()) {
        co_return;
    }
    QList<ImportedItem> rows;
    rows.reserve(m_batch.size());
    for (const ParsedItem* item : m_batch) {
        rows.append(
            {*mapId(item->id), item->name, payloadOf(*item), item->type, item->version, item->lastModified});
    }
    QCoro::Task<QStringList> written = stores().items.importNewItems(m_key, rows);
    co_await drain();
    m_inFlight =
        std::make_unique<InFlight>(InFlight{std::move(m_batch), std::move(rows), std::move(written)});
    m_batch.clear();
}

// Ends the batch in flight, if any.
QCoro::Task<void> ImportRun::drain()
{
    if (m_inFlight) {
        const std::unique_ptr<InFlight> pending = std::move(m_inFlight);
        co_await settle(*pending);
    }
}

QCoro::Task<void> ImportRun::settle(InFlight& pending)
{
    bool batchFailed = false;
    try {
        const QStringList written = co_await std::move(pending.written);
        m_result.imported += int(written.size());
        const QSet<QString> writtenSet(written.begin(), written.end());
        for (const ParsedItem* item : pending.batch) {
            if (!writtenSet.contains(*mapId(item->id))) {
                skip(*item); // a row with this id appeared meanwhile
            }
        }
    } catch (const std::exception&) {
        batchFailed = true;
    }
    for (qsizetype i = 0; i < pending.batch.size(); ++i) {
        if (batchFailed) {
            const ImportedItem& row = pending.rows[i];
            try {
                co_await stores().items.importItem(row.id, m_key, row.lastModified, row.name, row.payload,
                                                   m_overwrite, row.type, row.version);
                ++m_result.imported;
            } catch (const std::exception& e) {
                failed(*pending.batch[i], e);
            }
        }
        progressed();
    }
}

void ImportRun::skip(const ParsedItem& item)
{
    ++m_result.skipped;
    m_skippedIds.insert(item.id);
}

void ImportRun::progressed()
{
    if (m_options.onProgress) {
        m_options.onProgress(++m_handled, int(m_items.size()));
    }
}

// Called inside the handler of the failure.
void ImportRun::failed(const ParsedItem& item, const std::exception& e)
{
    recordFailure(m_result, ImportFailure::Subject::item, item.name.value_or(item.id),
                  std::current_exception(),
                  QStringLiteral("Failed to import item ") + item.id + QStringLiteral(": ") + describe(e));
}

QByteArray ImportRun::payloadOf(const ParsedItem& item)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& field : item.fields) {
        list.push_back(field);
    }
    if (item.type == QLatin1String(kTaskListType)) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        object["fields"] = std::move(list);
        return QByteArray::fromStdString(object.dump());
    }
    return QByteArray::fromStdString(list.dump());
}

// ---------------------------------------------------------------- files

QCoro::Task<void> ImportRun::importFiles()
{
    for (const ParsedFile& file : m_files) {
        ++m_filesHandled;
        co_await importFile(file);
        if (m_options.onFileProgress) {
            m_options.onFileProgress(m_filesHandled, int(m_files.size()));
        }
    }
}

// Attaches a file to its item when the item is in and holds no file of the same name and size.
QCoro::Task<void> ImportRun::importFile(const ParsedFile& file)
{
    try {
        const auto target = mapId(file.itemId);
        if (!target || !m_present.contains(*target)) {
            co_return;
        }
        co_await loadSignatures(*target);
        const QString signature = signatureOf(file.name, file.size);
        if (m_signatures[*target].contains(signature)) {
            ++m_result.filesSkipped;
            co_return;
        }
        if (file.size > ImportService::kMaxAttachmentBytes) {
            tooLarge(file);
            co_return;
        }
        const std::optional<QByteArray> bytes = co_await readAttachment(file);
        if (!bytes) {
            tooLarge(file);
            co_return;
        }
        co_await attach(file, *target, *bytes);
        QSet<QString>& own = m_signatures[*target];
        own.insert(signatureOf(file.name, bytes->size()));
        own.insert(signature);
        ++m_result.filesImported;
    } catch (const std::exception& e) {
        recordFailure(m_result, ImportFailure::Subject::file, file.name, std::current_exception(),
                      QStringLiteral("Failed to import file ") + quoted(file.name) + QStringLiteral(": ") +
                          describe(e));
    }
}

QCoro::Task<void> ImportRun::loadSignatures(const QString& itemId)
{
    if (m_signatures.contains(itemId)) {
        co_return;
    }
    QSet<QString> own;
    for (const VaultFile& existingFile : co_await stores().files.getFilesForItem(itemId, m_key)) {
        own.insert(signatureOf(existingFile.name, existingFile.sizeBytes));
    }
    m_signatures.insert(itemId, own);
}

// The file's bytes; none when the member is larger than an attachment may be.
QCoro::Task<std::optional<QByteArray>> ImportRun::readAttachment(const ParsedFile& file)
{
    try {
        // The directory's size is a claim; the read itself enforces the limit.
        co_return co_await offThread([archive = file.archive, entry = file.entry] {
            return archive->read(entry, ImportService::kMaxAttachmentBytes);
        });
    } catch (const ZipMemberTooLargeError&) {
    }
    co_return std::nullopt;
}

// Adds the file through a staged copy, which goes whether or not the adding succeeds.
QCoro::Task<void> ImportRun::attach(const ParsedFile& file, const QString& itemId, const QByteArray& bytes)
{
    const QString staged = stores().storage.allocateSharePath(file.name);
    try {
        QFile out(staged);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
            throw ImportExportError(QStringLiteral("could not stage the file"));
        }
        out.close();
        co_await stores().files.addFile(itemId, file.mimeType, file.name, staged, m_key);
    } catch (...) {
        deleteStaged(staged);
        throw;
    }
    deleteStaged(staged);
}

void ImportRun::tooLarge(const ParsedFile& file)
{
    const QString line =
        QStringLiteral("File ") + quoted(file.name) + QStringLiteral(" is too large to attach");
    recordFailure(m_result, ImportFailure::Subject::file, file.name,
                  std::make_exception_ptr(ZipMemberTooLargeError(line)), line);
}

// ---------------------------------------------------------------- links and task index rows

QCoro::Task<void> ImportRun::importLinks()
{
    for (const ParsedLink& link : m_links) {
        try {
            const auto from = mapId(link.fromId);
            const auto to = mapId(link.toId);
            if (!from || !to || !m_present.contains(*from) || !m_present.contains(*to)) {
                continue;
            }
            bool add = m_overwrite;
            if (!add) {
                const QList<Link> forward = co_await stores().links.getForwardLinks(*from);
                add = std::none_of(forward.begin(), forward.end(),
                                   [&](const Link& l) { return l.toId == *to && l.role == link.role; });
            }
            if (add) {
                co_await stores().links.addLink(*from, link.role, *to);
                m_wroteLinksOrTasks = true;
            }
        } catch (const std::exception& e) {
            recordFailure(m_result, ImportFailure::Subject::link, link.id, std::current_exception(),
                          QStringLiteral("Failed to import link ") + link.id + QStringLiteral(": ") +
                              describe(e));
        }
    }
}

// None for items that were passed over as present or duplicate.
QCoro::Task<void> ImportRun::importTaskIndices()
{
    for (const ParsedTaskIndex& row : m_taskIndices) {
        try {
            if (m_skippedIds.contains(row.itemId)) {
                continue;
            }
            const auto itemId = mapId(row.itemId);
            const auto listId = row.listId ? mapId(*row.listId) : std::nullopt;
            if (!itemId || !m_present.contains(*itemId) || (listId && !m_present.contains(*listId))) {
                continue;
            }
            co_await stores().items.importTaskIndices(*itemId, row.fieldKey, listId, row.isCompleted,
                                                      row.dueDate, row.reminderTime, row.completedAt,
                                                      row.lastModified);
            m_wroteLinksOrTasks = true;
        } catch (const std::exception& e) {
            recordFailure(m_result, ImportFailure::Subject::taskIndex, row.itemId, std::current_exception(),
                          QStringLiteral("Failed to import task index for ") + row.itemId +
                              QStringLiteral(": ") + describe(e));
        }
    }
}

QCoro::Task<QSet<QString>> ImportRun::itemIds(bool liveOnly)
{
    // Ids only: nothing needs decrypting to know which rows exist.
    const QStringList ids = co_await stores().database.items().ids(liveOnly);
    co_return QSet<QString>(ids.begin(), ids.end());
}

} // namespace quorvan
