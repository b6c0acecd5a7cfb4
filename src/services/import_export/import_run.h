#pragma once

#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"
#include "services/import_export/import_records.h"
#include "services/import_export/import_service.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace quorvan {

// One import into the vault, built and run once by ImportService: the items first (new ones in
// batches, present ones replaced one by one), then the files of the items that are in, then their
// links and task index rows. A failure of one part is recorded and the rest goes on; a failure of
// the whole run is recorded as such, and every list follows what came in before it.
class ImportRun {
  public:
    struct Stores {
        db::AppDatabase& database;
        ItemsRepository& items;
        LinkService& links;
        VaultFilesRepository& files;
        SecureFileStorage& storage;
    };

    // `alive` is the ticket of the service that runs the import: once it ends, the run stops at
    // its next use of the stores, which go with the service.
    ImportRun(Stores stores, TaskGuard alive, SecretKeyPtr key, QList<ParsedItem> items,
              QList<ParsedLink> links, QList<ParsedTaskIndex> taskIndices, QList<ParsedFile> files,
              ImportOptions options);
    ~ImportRun();

    QCoro::Task<ImportResult> run();

  private:
    struct InFlight;

    // The steps, in order.
    QCoro::Task<void> importAll();
    QCoro::Task<void> importItems();
    QCoro::Task<void> importFiles();
    QCoro::Task<void> importLinks();
    QCoro::Task<void> importTaskIndices();
    // Every list of the vault (home, notes, tasks, reminders, codes) follows what came in.
    void announce();

    // Items.
    void assignNewIds();
    // The id an imported id is written under; none for an id outside the import when its items
    // are added as new.
    std::optional<QString> mapId(const QString& id) const;
    bool isBulk() const;
    QCoro::Task<void> replace(const ParsedItem& item, const QString& target);
    QCoro::Task<void> queue(const ParsedItem& item);
    QCoro::Task<void> flush();
    QCoro::Task<void> drain();
    QCoro::Task<void> settle(InFlight& pending);
    void skip(const ParsedItem& item);
    void progressed();
    void failed(const ParsedItem& item, const std::exception& e);
    static QByteArray payloadOf(const ParsedItem& item);

    // Files.
    QCoro::Task<void> importFile(const ParsedFile& file);
    QCoro::Task<void> loadSignatures(const QString& itemId);
    QCoro::Task<std::optional<QByteArray>> readAttachment(const ParsedFile& file);
    QCoro::Task<void> attach(const ParsedFile& file, const QString& itemId, const QByteArray& bytes);
    void tooLarge(const ParsedFile& file);

    QCoro::Task<QSet<QString>> itemIds(bool liveOnly);
    // The stores, past the checkpoint of the service's ticket (reading, sealing and adding files
    // wait on other threads, and the stores may be gone when they answer).
    const Stores& stores() const
    {
        m_alive.check();
        return m_stores;
    }

    Stores m_stores;
    TaskGuard m_alive;
    SecretKeyPtr m_key;
    // Read only, so the batches' pointers into them stay valid.
    const QList<ParsedItem> m_items;
    const QList<ParsedLink> m_links;
    const QList<ParsedTaskIndex> m_taskIndices;
    const QList<ParsedFile> m_files;
    ImportOptions m_options;
    bool m_overwrite;

    ImportResult m_result;
    QHash<QString, QString> m_newIds;
    // Every id with a row before the import, deleted ones included.
    QSet<QString> m_rowIds;
    // The items passed over as present or duplicate; their task index rows are not written.
    QSet<QString> m_skippedIds;
    int m_handled = 0;
    QList<const ParsedItem*> m_batch;
    std::unique_ptr<InFlight> m_inFlight;
    bool m_lookupsPaused = false;
    // The live ids once the items are in.
    QSet<QString> m_present;
    // Per item, the name and size of each of its files, so the same file is not attached twice.
    QHash<QString, QSet<QString>> m_signatures;
    int m_filesHandled = 0;
    bool m_filesDone = false;
    bool m_wroteLinksOrTasks = false;
};

} // namespace quorvan
