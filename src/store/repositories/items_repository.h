#pragma once

#include "database/models/vault_item.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

class ChangeLogService;
class CryptoService;
class SearchIndexService;
class VaultChangeNotifier;
struct EmbeddedTaskUpdate;
namespace db {
class AppDatabase;
class Connection;
} // namespace db
namespace items_internal {
class ItemStoreReader;
class ItemStoreWriter;
class ItemStoreTasks;
class ItemStoreNotes;
} // namespace items_internal

// What the item store asks of the attachments when items go away. The attachments
// repository implements it; the root sets it after creating that repository.
class ItemAttachments {
  public:
    virtual ~ItemAttachments() = default;
    // Removes the blobs (and thumbnails) of attachments whose rows are already marked deleted.
    virtual QCoro::Task<void> deleteBlobsFor(QStringList fileIds) = 0;
    virtual QCoro::Task<void> purgeOrphanedRows() = 0;
};

// One row of task_indices as stored.
struct TaskIndexRow {
    qint64 id = 0;
    QString itemId;
    bool isCompleted = false;
    std::optional<qint64> dueDate;
    std::optional<qint64> reminderTime;
    std::optional<QString> listId;
    qint64 lastModified = 0;
    std::optional<QString> fieldKey;
    std::optional<qint64> completedAt;
    std::optional<QString> status;
    bool operator==(const TaskIndexRow&) const = default;
};

// A task as the task views list it.
struct TaskEntry {
    QString id;
    std::optional<QString> name;
    QByteArray encryptedBlob;
    std::optional<qint64> contentModifiedAt;
    bool hasEmbeddedTasks = false;
    std::optional<QString> fieldKey;
    std::optional<qint64> dueDate;
    bool isCompleted = false;
    std::optional<qint64> completedAt;
    std::optional<QString> listId;
    std::optional<qint64> reminderTime;
    std::optional<QString> status;
    QString type;
    // Set by the task views for a task field: the owning item's id ("id" is then "<item id>:<field key>").
    std::optional<QString> originalId;
};

struct TaskQuery {
    std::optional<QString> listId;
    std::optional<QString> searchQuery;
    bool today = false;
    bool upcoming = false;
    std::optional<QDateTime> now; // "today" is taken from this instant when given
};

struct StandaloneTaskData {
    bool isCompleted = false;
    std::optional<qint64> dueDate;
    std::optional<qint64> completedAt;
    std::optional<qint64> reminderTime;
    std::optional<QString> status;
    std::optional<QString> listId;
    bool operator==(const StandaloneTaskData&) const = default;
};

struct TaskListStats {
    int total = 0;
    int completed = 0;
    bool operator==(const TaskListStats&) const = default;
};

// A notes field as the notes view lists it; the payload stays sealed until opened.
struct NoteEntry {
    QString itemId;
    QString itemType;
    std::optional<QString> itemName;
    QString fieldKey;
    qint64 lastModified = 0;
    QByteArray encryptedBlob;
    std::optional<qint64> contentModifiedAt;
    qint64 version = 0;
    bool tombstone = false;
};

// How a save of an existing item ended.
enum class ItemUpdate {
    saved,
    // The item had been deleted (on another device, or here elsewhere) before the save, and the
    // save, being the later change, brought it back with the saved content.
    restored,
};

struct NewItem {
    std::optional<QString> name;
    QByteArray payload;
    QString type;
};

// An item arriving from an import with its own id, version and modification time.
struct ImportedItem {
    QString id;
    std::optional<QString> name;
    QByteArray payload;
    QString type;
    qint64 version = 1;
    qint64 lastModified = 0;
};

struct EmbeddedTaskFieldEdit {
    std::optional<QString> status;
    std::optional<QString> text;
    std::optional<qint64> dueDate;
    std::optional<qint64> reminderTime;
    std::optional<bool> isCompleted;
    bool clearDueDate = false;
    bool clearReminderTime = false;
};

// The store of vault items: names and payloads sealed under the data key and bound to their
// row, plain index rows for the views, and one change-log operation per local change. Every
// write of an item, its index rows and its change-log operation commit in one transaction.
// The data key is an argument of each call and never kept. The store is a facade over its
// parts (items_repository_parts.h): reading, writing, tasks and notes.
class ItemsRepository : public QObject {
    Q_OBJECT
  public:
    ItemsRepository(db::AppDatabase& database, CryptoService& crypto, SearchIndexService& search,
                    ChangeLogService& changeLog, QObject* parent = nullptr);
    ~ItemsRepository() override;

    // The feed of this vault's changes, for the views that show its items.
    VaultChangeNotifier& changes() const;
    void setAttachments(ItemAttachments* attachments);

    // ---- create, read, update, delete ----
    QCoro::Task<QString> createItem(SecretKeyPtr key, std::optional<QString> name, QByteArray payload,
                                    QString type);
    // Many items in one transaction; ids in input order.
    QCoro::Task<QStringList> createItems(SecretKeyPtr key, QList<NewItem> items);
    // An item deleted meanwhile is brought back when the save is later than the deletion, as an
    // edit from another device would be; otherwise ItemDeletedError and nothing is written.
    QCoro::Task<ItemUpdate> updateItem(QString itemId, SecretKeyPtr key, std::optional<QString> name,
                                       QByteArray payload, std::optional<QString> type = std::nullopt);
    QCoro::Task<void> deleteItem(QString itemId);
    // Completes the deletes an earlier version left half done when it was stopped (run as the
    // vault opens, before the attachment sweep); gives how many.
    QCoro::Task<int> finishInterruptedDeletes();
    QCoro::Task<std::optional<VaultItem>> getItem(QString itemId, SecretKeyPtr key);
    QCoro::Task<QList<VaultItem>> getAllItems(SecretKeyPtr key);
    // Throws ItemStoreError when the payload does not open for this row (other key, other row).
    QCoro::Task<QByteArray> decryptPayload(VaultItem item, SecretKeyPtr key);
    // Many payloads at once on the workers, in input order; none for one that does not open.
    QCoro::Task<QList<std::optional<QByteArray>>> decryptPayloads(QList<VaultItem> items, SecretKeyPtr key);
    // The device of the item's newest create or update in the change log, for a row that does not
    // name its last editor (a restored vault's rows leave it out: the backup does not carry it).
    QCoro::Task<std::optional<QString>> lastEditorInHistory(QString itemId);

    // ---- import, purge, re-index, legacy rows ----
    // Asked in the transaction that would write an imported item: whether it still may. Another
    // flow may rule the write out while the item is being prepared.
    using ImportAdmission = std::function<bool(db::Connection&)>;
    // True when the item was written.
    QCoro::Task<bool> importItem(QString itemId, SecretKeyPtr key, qint64 lastModified,
                                 std::optional<QString> itemName, QByteArray payload, bool overwrite,
                                 QString itemType, qint64 version,
                                 std::optional<QString> lastEditedByDeviceId = std::nullopt,
                                 std::optional<QString> lastEditedByLabel = std::nullopt,
                                 ImportAdmission admission = {});
    // Many imported items in one transaction; an id that already has a row (live or deleted) is
    // left as it is. Gives the ids written, in input order.
    QCoro::Task<QStringList> importNewItems(SecretKeyPtr key, QList<ImportedItem> items);
    // For a write of many new items that at least doubles the vault: the search index's lookup
    // indices stay out while the rows go in and are built once when the last such write ends,
    // which costs a fraction of keeping them up to date row by row. Meanwhile searches and item
    // writes scan the index table (slower, same results). Every pause needs its resume; should
    // the application stop between them, the next opening builds the indices.
    QCoro::Task<void> pauseSearchLookups();
    QCoro::Task<void> resumeSearchLookups();
    QCoro::Task<void> purgeItemsLocally(QStringList itemIds);
    QCoro::Task<int> purgeDeletedItems();
    QCoro::Task<void> reindexItems(QStringList itemIds, SecretKeyPtr key);
    QCoro::Task<void> reindexAllSearch(SecretKeyPtr key);
    static QCoro::Task<int> bindLegacyRows(db::AppDatabase& database, SecretKeyPtr key);
    // Joins a run in progress instead of starting a second one.
    QCoro::Task<int> bindLegacyItems(SecretKeyPtr key);

    // ---- index rows ----
    // Rewrites the item's search, note and embedded task rows; never fails its caller.
    QCoro::Task<void> indexItemData(QString itemId, QByteArray payload, qint64 lastModified, SecretKeyPtr key,
                                    std::optional<QString> itemName, QString itemType = QString());

    // ---- note and task queries ----
    QCoro::Task<QList<TaskEntry>> getTasks(SecretKeyPtr key, TaskQuery query = {});
    // How many entries getTasks lists without a filter, counted in SQL without reading them.
    QCoro::Task<int> countTasks();
    QCoro::Task<QList<VaultItem>> getTaskLists(SecretKeyPtr key);
    QCoro::Task<QMap<QString, TaskListStats>> getTaskListStats();
    QCoro::Task<QMap<QString, StandaloneTaskData>> getStandaloneTaskData();
    QCoro::Task<QList<TaskIndexRow>> getAllTaskIndices();
    QCoro::Task<void> importTaskIndices(QString itemId, std::optional<QString> fieldKey,
                                        std::optional<QString> listId, bool isCompleted,
                                        std::optional<qint64> dueDate, std::optional<qint64> reminderTime,
                                        std::optional<qint64> completedAt, qint64 lastModified);
    QCoro::Task<QList<NoteEntry>> getNoteEntries(SecretKeyPtr key, QString query);

    // ---- task edits ----
    QCoro::Task<QString> createTask(SecretKeyPtr key, std::optional<QString> name, QByteArray payload,
                                    std::optional<QString> listId = std::nullopt,
                                    std::optional<qint64> dueDate = std::nullopt,
                                    std::optional<qint64> reminderTime = std::nullopt);
    QCoro::Task<QString> createTaskList(SecretKeyPtr key, std::optional<QString> name, QByteArray payload);
    QCoro::Task<void> updateTask(QString itemId, SecretKeyPtr key, std::optional<QString> name,
                                 std::optional<qint64> dueDate, std::optional<qint64> reminderTime,
                                 std::optional<QString> status, std::optional<QString> listId);
    QCoro::Task<void> toggleTaskComplete(QString itemId, bool completed,
                                         std::optional<QString> fieldKey = std::nullopt,
                                         SecretKeyPtr key = {});
    QCoro::Task<void> updateTaskStatus(QString itemId, std::optional<QString> status);
    QCoro::Task<void> updateEmbeddedTaskField(QString fieldKey, SecretKeyPtr key, QString itemId,
                                              EmbeddedTaskFieldEdit edit);
    QCoro::Task<void> updateEmbeddedTaskFields(SecretKeyPtr key, QString itemId,
                                               QHash<QString, EmbeddedTaskUpdate> updates);

  Q_SIGNALS:
    void legacyBindingFinished(int count, QString error);
    // An item was deleted on this device (deletions that arrive from other devices are not told).
    void itemDeleted(const QString& itemId);

  private:
    db::AppDatabase& m_database;
    std::unique_ptr<items_internal::ItemStoreReader> m_reader;
    std::unique_ptr<items_internal::ItemStoreWriter> m_writer;
    std::unique_ptr<items_internal::ItemStoreTasks> m_tasks;
    std::unique_ptr<items_internal::ItemStoreNotes> m_notes;
    int m_searchLookupPauses = 0;
    bool m_bindingRunning = false;
    // The outcome of the binding that last finished, for callers that waited on it.
    int m_lastBindingCount = 0;
    QString m_lastBindingError;
    TaskScope m_scope{QStringLiteral("ItemsRepository")};
};

} // namespace quorvan
