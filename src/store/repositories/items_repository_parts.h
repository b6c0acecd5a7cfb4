#pragma once

// The parts behind the ItemsRepository facade: reading, writing, tasks and notes. Each part holds
// references to what it uses; the facade owns them and outlives every task they start.

#include "foundation/runtime/task_scope.h"
#include "store/repositories/items_repository_internal.h"

#include <exception>

namespace quorvan::items_internal {

struct WriteRequest {
    QString id;
    QString bindingType;
    qint64 stamp = 0;
    std::optional<QString> name;
    QByteArray payload;
    std::optional<QString> changeOp; // "create" or "update": a sealed copy goes to the change log
};

struct PreparedWrite {
    WriteRequest request;
    std::optional<QByteArray> encryptedName;
    QByteArray encryptedBlob;
    ItemIndexPlan plan;
    std::optional<QList<SlotTokens>> tokenSlots;
    std::optional<ChangeOperation> operation;
    std::exception_ptr error;
};

// Reads item rows and opens their names and payloads off the main thread.
class ItemStoreReader {
  public:
    explicit ItemStoreReader(db::AppDatabase& database) : m_database(database) {}

    QCoro::Task<std::optional<VaultItem>> getItem(QString itemId, SecretKeyPtr key);
    QCoro::Task<QList<VaultItem>> getAllItems(SecretKeyPtr key);
    QCoro::Task<QByteArray> decryptPayload(VaultItem item, SecretKeyPtr key);
    QCoro::Task<QList<std::optional<QByteArray>>> decryptPayloads(QList<VaultItem> items, SecretKeyPtr key);
    QCoro::Task<std::optional<QString>> lastEditorInHistory(QString itemId);

  private:
    db::AppDatabase& m_database;
};

// Writes items with their index rows and change-log operations, one transaction per change.
class ItemStoreWriter {
  public:
    ItemStoreWriter(db::AppDatabase& database, SearchIndexService& search, ChangeLogService& changeLog,
                    ItemStoreReader& reader)
        : m_database(database), m_search(search), m_changeLog(changeLog), m_reader(reader)
    {
    }

    void setAttachments(ItemAttachments* attachments) { m_attachments = attachments; }
    ChangeLogService& changeLog() { return m_changeLog; }

    QCoro::Task<QStringList> createItems(SecretKeyPtr key, QList<NewItem> items);
    QCoro::Task<ItemUpdate> updateItem(QString itemId, SecretKeyPtr key, std::optional<QString> name,
                                       QByteArray payload, std::optional<QString> type);
    QCoro::Task<void> deleteItem(QString itemId);
    // Completes deletes that an earlier version left half done when it was stopped; gives their ids.
    QCoro::Task<QStringList> finishInterruptedDeletes();
    QCoro::Task<bool> importItem(QString itemId, SecretKeyPtr key, qint64 lastModified,
                                 std::optional<QString> itemName, QByteArray payload, bool overwrite,
                                 QString itemType, qint64 version,
                                 std::optional<QString> lastEditedByDeviceId,
                                 std::optional<QString> lastEditedByLabel,
                                 ItemsRepository::ImportAdmission admission);
    QCoro::Task<QStringList> importNewItems(SecretKeyPtr key, QList<ImportedItem> items);
    QCoro::Task<void> purgeItemsLocally(QStringList itemIds);
    QCoro::Task<int> purgeDeletedItems();
    QCoro::Task<void> reindexItems(QStringList itemIds, SecretKeyPtr key);
    QCoro::Task<void> reindexAllSearch(SecretKeyPtr key);
    static QCoro::Task<int> bindLegacyRows(db::AppDatabase& database, SecretKeyPtr key);
    QCoro::Task<void> indexItemData(QString itemId, QByteArray payload, qint64 lastModified, SecretKeyPtr key,
                                    std::optional<QString> itemName, QString itemType);

    // ---- for the task part ----
    // Seals, plans the index rows and hashes the search tokens on the thread pool.
    QCoro::Task<QList<PreparedWrite>> prepareWrites(QList<WriteRequest> requests, SecretKeyPtr key);
    QCoro::Task<PreparedWrite> prepareWrite(WriteRequest request, SecretKeyPtr key);
    // On the database worker, inside the caller's transaction.
    static void insertCreatedRow(db::Connection& c, const db::AppDatabase& database,
                                 const PreparedWrite& write, std::optional<QString> deviceId);

  private:
    // The attachments' blobs to remove after the commit, and the operations recorded.
    struct ItemDeletion {
        QStringList fileIds;
        QList<ChangeOperation> operations;
    };
    // Inside the caller's transaction: the item's live attachments marked deleted with their
    // "file_delete" operations, then the item's "delete".
    static ItemDeletion recordItemDeletion(db::Connection& c, const db::AppDatabase& database,
                                           const QString& itemId, const QString& deviceId, qint64 now);
    static QStringList interruptedDeletes(db::Connection& c, const QString& deviceId);
    QCoro::Task<void> removeBlobs(QStringList fileIds);

    db::AppDatabase& m_database;
    SearchIndexService& m_search;
    ChangeLogService& m_changeLog;
    ItemStoreReader& m_reader;
    ItemAttachments* m_attachments = nullptr;
    // Sealing, planning and hashing run on the thread pool and may end after the writer and its
    // database are gone (a sync that was under way when the vault's stack was torn down): a write
    // resumed then stops at its next checkpoint instead of reaching for them.
    TaskScope m_scope{QStringLiteral("ItemStoreWriter")};
};

// Task rows of items: the task views' queries and the edits of standalone and embedded tasks.
class ItemStoreTasks {
  public:
    ItemStoreTasks(db::AppDatabase& database, SearchIndexService& search, ItemStoreReader& reader,
                   ItemStoreWriter& writer)
        : m_database(database), m_search(search), m_reader(reader), m_writer(writer)
    {
    }

    QCoro::Task<QList<TaskEntry>> getTasks(SecretKeyPtr key, TaskQuery query);
    QCoro::Task<int> countTasks();
    QCoro::Task<QList<VaultItem>> getTaskLists(SecretKeyPtr key);
    QCoro::Task<QMap<QString, TaskListStats>> getTaskListStats();
    QCoro::Task<QMap<QString, StandaloneTaskData>> getStandaloneTaskData();
    QCoro::Task<QList<TaskIndexRow>> getAllTaskIndices();
    QCoro::Task<void> importTaskIndices(QString itemId, std::optional<QString> fieldKey,
                                        std::optional<QString> listId, bool isCompleted,
                                        std::optional<qint64> dueDate, std::optional<qint64> reminderTime,
                                        std::optional<qint64> completedAt, qint64 lastModified);
    QCoro::Task<QString> createTask(SecretKeyPtr key, std::optional<QString> name, QByteArray payload,
                                    std::optional<QString> listId, std::optional<qint64> dueDate,
                                    std::optional<qint64> reminderTime);
    QCoro::Task<void> updateTask(QString itemId, SecretKeyPtr key, std::optional<QString> name,
                                 std::optional<qint64> dueDate, std::optional<qint64> reminderTime,
                                 std::optional<QString> status, std::optional<QString> listId);
    QCoro::Task<void> toggleTaskComplete(QString itemId, bool completed, std::optional<QString> fieldKey,
                                         SecretKeyPtr key);
    QCoro::Task<void> updateTaskStatus(QString itemId, std::optional<QString> status);
    QCoro::Task<void> updateEmbeddedTaskField(QString fieldKey, SecretKeyPtr key, QString itemId,
                                              EmbeddedTaskFieldEdit edit);
    QCoro::Task<void> updateEmbeddedTaskFields(SecretKeyPtr key, QString itemId,
                                               QHash<QString, EmbeddedTaskUpdate> updates);

  private:
    QCoro::Task<std::optional<TaskIndexRow>> taskRow(QString itemId, std::optional<QString> fieldKey);

    db::AppDatabase& m_database;
    SearchIndexService& m_search;
    ItemStoreReader& m_reader;
    ItemStoreWriter& m_writer;
    // As the writer's: a task saved while the stack goes away stops instead of writing through it.
    TaskScope m_scope{QStringLiteral("ItemStoreTasks")};
};

// The notes view's listing of notes fields.
class ItemStoreNotes {
  public:
    ItemStoreNotes(db::AppDatabase& database, SearchIndexService& search)
        : m_database(database), m_search(search)
    {
    }

    QCoro::Task<QList<NoteEntry>> getNoteEntries(SecretKeyPtr key, QString query);

  private:
    db::AppDatabase& m_database;
    SearchIndexService& m_search;
};

} // namespace quorvan::items_internal
