/*
 * Gives callers one entry point to the item store and passes the work to a reader, a writer, a
 * task part and a note part that share one database. What it adds itself is small: edits of
 * existing items and tasks first wait for a view-only check, deletes are announced by a signal,
 * pauses of the search lookup indices are counted, and callers that ask for legacy binding during
 * a run share its outcome. The checks run as database calls of their own and throw before the part
 * is called, so a refused edit reaches none of them.
 */
#include "store/repositories/items_repository.h"

#include "database/db/db_access.h"
#include "database/db/table.h"
#include "database/models/item_store_error.h"
#include "foundation/runtime/signal_wait.h"
#include "store/logic/task_field_edits.h"
#include "store/repositories/items_repository_parts.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QDateTime>

namespace quorvan {

namespace {

// A write of the user's to an item someone shares with them view-only is refused here too, not
// only by the screens, by the same rule the share store reads.
QCoro::Task<void> refuseReceivedReadOnly(db::AppDatabase& database, QString itemId, TaskGuard alive)
{
    // The lambda gets a plain pointer and its own copy of itemId, because itemId is needed again
    // below for the error text.
    db::AppDatabase* db = &database;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QStringList readOnly = co_await database.run([db, itemId, now](db::Connection& c) {
        return db->sharedItems().readOnlyReceivedItemIds(c, now, itemId);
    });
    // The repository may have closed while the check waited: its caller must not go on.
    alive.check();
    // An empty answer lets the write go on; an id in it refuses the write by exception, so callers
    // have no result to look at.
    if (!readOnly.isEmpty()) {
        throw ReceivedReadOnlyItemError(
            QStringLiteral("Item %1 is shared with this user view-only").arg(itemId));
    }
}

// Deleting an item received view-only is allowed: it removes the user's own copy, and the owner's
// item and share stay as they are. A task filed in a list someone shares with the user view-only
// is part of that list, and is not the user's to remove.
QCoro::Task<void> refuseTaskOfReceivedReadOnlyList(db::AppDatabase& database, QString itemId, TaskGuard alive)
{
    db::AppDatabase* db = &database;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QStringList readOnly = co_await database.run([db, itemId, now](db::Connection& c) {
        // Looks for the row of the task itself: rows with a non-empty field_key belong to task
        // fields inside an item and do not count. An item with no such row, or a task in no list,
        // gives no ids and may be deleted.
        const auto task = db->taskIndices().selectOne(
            c,
            QStringLiteral("item_id = ? AND (field_key IS NULL OR field_key = '') AND list_id IS NOT NULL"),
            {itemId});
        // The question is asked about the list, not the task: for a task filed in list A it is A
        // that must not be view-only. The query demands a list_id, which is why listId can be
        // dereferenced without a test.
        return task ? db->sharedItems().readOnlyReceivedItemIds(c, now, *task->listId) : QStringList();
    });
    alive.check();
    if (!readOnly.isEmpty()) {
        throw ReceivedReadOnlyItemError(
            QStringLiteral("Task %1 belongs to a list shared with this user view-only").arg(itemId));
    }
}

} // namespace

using namespace items_internal;

// The writer is given the reader, and the task part is given both, so the members must be built in
// this order. C++ follows the order of declaration in the class, not the order written here;
// moving m_reader below m_writer there would dereference a pointer that is not yet set.
ItemsRepository::ItemsRepository(db::AppDatabase& database, CryptoService& crypto, SearchIndexService& search,
                                 ChangeLogService& changeLog, QObject* parent)
    : QObject(parent), m_database(database), m_reader(std::make_unique<ItemStoreReader>(database)),
      m_writer(std::make_unique<ItemStoreWriter>(database, search, changeLog, *m_reader)),
      m_tasks(std::make_unique<ItemStoreTasks>(database, search, *m_reader, *m_writer)),
      m_notes(std::make_unique<ItemStoreNotes>(database, search))
{
    // Items are sealed with the item cipher on the thread pool; the crypto service is not needed.
    Q_UNUSED(crypto);
}

// Defined here because the header only forward-declares the four parts, and unique_ptr needs their
// full types to delete them.
ItemsRepository::~ItemsRepository() = default;

VaultChangeNotifier& ItemsRepository::changes() const
{
    return m_database.changes();
}

void ItemsRepository::setAttachments(ItemAttachments* attachments)
{
    m_writer->setAttachments(attachments);
}

// ---------------------------------------------------------------- create, read, update, delete

QCoro::Task<QString> ItemsRepository::createItem(SecretKeyPtr key, std::optional<QString> name,
                                                 QByteArray payload, QString type)
{
    // A batch of one, so a single item takes the same path as many. The call below relies on one
    // id coming back for each input.
    QList<NewItem> items;
    items.append(NewItem{name, payload, type});
    const QStringList ids = co_await m_writer->createItems(key, std::move(items));
    co_return ids.first();
}

QCoro::Task<QStringList> ItemsRepository::createItems(SecretKeyPtr key, QList<NewItem> items)
{
    // This function is no coroutine: it hands the writer's task straight to the caller. Nothing of
    // the repository is touched after a wait, so no guard is taken; the other one-line forwards
    // work the same way.
    return m_writer->createItems(std::move(key), std::move(items));
}

QCoro::Task<ItemUpdate> ItemsRepository::updateItem(QString itemId, SecretKeyPtr key,
                                                    std::optional<QString> name, QByteArray payload,
                                                    std::optional<QString> type)
{
    // The guard is made now, while the repository exists, and goes into the check by value. If the
    // repository closes during the wait, the check throws and the next line never reaches
    // m_writer. The check gets a copy of itemId, as the original is moved only afterwards.
    co_await refuseReceivedReadOnly(m_database, itemId, m_scope.guard());
    co_return co_await m_writer->updateItem(std::move(itemId), std::move(key), std::move(name),
                                            std::move(payload), std::move(type));
}

QCoro::Task<void> ItemsRepository::deleteItem(QString itemId)
{
    // Uses the list rule instead of refuseReceivedReadOnly, which would also refuse the permitted
    // removal of the user's own copy of a view-only item.
    co_await refuseTaskOfReceivedReadOnlyList(m_database, itemId, m_scope.guard());
    const auto alive = m_scope.guard();
    // itemId is copied, not moved, since the signal below still needs it. If the delete throws, no
    // signal goes out.
    co_await m_writer->deleteItem(itemId);
    alive.check();
    // Announced once the delete is stored, whichever screen asked for it; sharing revokes from here.
    Q_EMIT itemDeleted(itemId);
}

QCoro::Task<int> ItemsRepository::finishInterruptedDeletes()
{
    const QStringList ids = co_await m_writer->finishInterruptedDeletes();
    // Sends the same signal as deleteItem, once for each id, so listeners handle a delete
    // completed late like a fresh one. Three completed deletes give three signals and the result
    // 3.
    for (const QString& id : ids) {
        Q_EMIT itemDeleted(id);
    }
    co_return int(ids.size());
}

QCoro::Task<std::optional<VaultItem>> ItemsRepository::getItem(QString itemId, SecretKeyPtr key)
{
    return m_reader->getItem(std::move(itemId), std::move(key));
}

QCoro::Task<QList<VaultItem>> ItemsRepository::getAllItems(SecretKeyPtr key)
{
    return m_reader->getAllItems(std::move(key));
}

QCoro::Task<QByteArray> ItemsRepository::decryptPayload(VaultItem item, SecretKeyPtr key)
{
    return m_reader->decryptPayload(std::move(item), std::move(key));
}

QCoro::Task<QList<std::optional<QByteArray>>> ItemsRepository::decryptPayloads(QList<VaultItem> items,
                                                                               SecretKeyPtr key)
{
    return m_reader->decryptPayloads(std::move(items), std::move(key));
}

QCoro::Task<std::optional<QString>> ItemsRepository::lastEditorInHistory(QString itemId)
{
    return m_reader->lastEditorInHistory(std::move(itemId));
}

// ---------------------------------------------------------------- import, purge, re-index

QCoro::Task<bool> ItemsRepository::importItem(QString itemId, SecretKeyPtr key, qint64 lastModified,
                                              std::optional<QString> itemName, QByteArray payload,
                                              bool overwrite, QString itemType, qint64 version,
                                              std::optional<QString> lastEditedByDeviceId,
                                              std::optional<QString> lastEditedByLabel,
                                              ImportAdmission admission)
{
    // Unlike updateItem, an import makes no view-only check here; whether the write may go on is
    // left to the admission function, which is passed along with the item.
    return m_writer->importItem(std::move(itemId), std::move(key), lastModified, std::move(itemName),
                                std::move(payload), overwrite, std::move(itemType), version,
                                std::move(lastEditedByDeviceId), std::move(lastEditedByLabel),
                                std::move(admission));
}

QCoro::Task<QStringList> ItemsRepository::importNewItems(SecretKeyPtr key, QList<ImportedItem> items)
{
    return m_writer->importNewItems(std::move(key), std::move(items));
}

QCoro::Task<void> ItemsRepository::pauseSearchLookups()
{
    // Counts overlapping pauses, and only the first drops the indices. With two imports the count
    // goes 0, 1, 2 on the pauses and 2, 1, 0 on the resumes, so the indices are dropped at the
    // first pause and built at the last resume. The count rises before the wait, so a second
    // caller arriving during the drop does not start another.
    if (m_searchLookupPauses++ > 0) {
        co_return;
    }
    try {
        auto pending = inTransaction(m_database, [](db::Connection& c) { db::dropLookupIndices(c); });
        co_await pending;
    } catch (...) {
        --m_searchLookupPauses; // nothing was paused, so nothing is to be resumed
        throw;
    }
}

QCoro::Task<void> ItemsRepository::resumeSearchLookups()
{
    // A resume without a pause does nothing: the test for 0 comes first, so the count cannot fall
    // below zero. Otherwise the count drops by one, and only the caller that brings it to 0 goes
    // on to build the indices.
    if (m_searchLookupPauses == 0 || --m_searchLookupPauses > 0) {
        co_return;
    }
    auto pending = inTransaction(m_database, [](db::Connection& c) { db::createLookupIndices(c); });
    co_await pending;
}

QCoro::Task<void> ItemsRepository::purgeItemsLocally(QStringList itemIds)
{
    return m_writer->purgeItemsLocally(std::move(itemIds));
}

QCoro::Task<int> ItemsRepository::purgeDeletedItems()
{
    return m_writer->purgeDeletedItems();
}

QCoro::Task<void> ItemsRepository::reindexItems(QStringList itemIds, SecretKeyPtr key)
{
    return m_writer->reindexItems(std::move(itemIds), std::move(key));
}

QCoro::Task<void> ItemsRepository::reindexAllSearch(SecretKeyPtr key)
{
    return m_writer->reindexAllSearch(std::move(key));
}

QCoro::Task<int> ItemsRepository::bindLegacyRows(db::AppDatabase& database, SecretKeyPtr key)
{
    // Works on the database it is given and touches no member, so it can run without a repository.
    // It does not join a run in progress; that is done by bindLegacyItems.
    return ItemStoreWriter::bindLegacyRows(database, std::move(key));
}

QCoro::Task<int> ItemsRepository::bindLegacyItems(SecretKeyPtr key)
{
    // The first caller does the work and later ones wait for its signal. If the run binds 12 rows,
    // each caller gets 12; if it fails, each gets an ItemStoreError with the same text.
    if (m_bindingRunning) {
        // False means the repository was destroyed during the wait, so the outcome members below
        // must not be read.
        if (!co_await signalOrDestroyed(this, &ItemsRepository::legacyBindingFinished)) {
            throw ItemStoreError(QStringLiteral("The item store closed while its items were being bound"));
        }
        if (!m_lastBindingError.isEmpty()) {
            throw ItemStoreError(m_lastBindingError);
        }
        co_return m_lastBindingCount;
    }
    m_bindingRunning = true;
    const auto alive = m_scope.guard();
    int count = 0;
    QString error;
    // The error is kept as text instead of leaving at once. Otherwise m_bindingRunning would stay
    // set, and later callers would wait for a signal that nobody sends.
    try {
        count = co_await bindLegacyRows(m_database, key);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // Comes before the first use of a member after the wait, on success and failure alike.
    if (!alive) {
        throw ItemStoreError(QStringLiteral("The item store closed while its items were being bound"));
    }
    // The flag and the outcome are set before the signal, because waiting callers read the outcome
    // once it arrives, and a slot that asks for binding again must start a new run instead of
    // waiting for this one.
    m_bindingRunning = false;
    m_lastBindingCount = count;
    m_lastBindingError = error;
    Q_EMIT legacyBindingFinished(count, error);
    // From here on only the locals are used: a run started by a slot could already have replaced
    // the stored outcome.
    if (!error.isEmpty()) {
        throw ItemStoreError(error);
    }
    co_return count;
}

QCoro::Task<void> ItemsRepository::indexItemData(QString itemId, QByteArray payload, qint64 lastModified,
                                                 SecretKeyPtr key, std::optional<QString> itemName,
                                                 QString itemType)
{
    return m_writer->indexItemData(std::move(itemId), std::move(payload), lastModified, std::move(key),
                                   std::move(itemName), std::move(itemType));
}

// ---------------------------------------------------------------- tasks and notes

QCoro::Task<QList<TaskEntry>> ItemsRepository::getTasks(SecretKeyPtr key, TaskQuery query)
{
    return m_tasks->getTasks(std::move(key), std::move(query));
}

QCoro::Task<int> ItemsRepository::countTasks()
{
    return m_tasks->countTasks();
}

QCoro::Task<QList<VaultItem>> ItemsRepository::getTaskLists(SecretKeyPtr key)
{
    return m_tasks->getTaskLists(std::move(key));
}

QCoro::Task<QMap<QString, TaskListStats>> ItemsRepository::getTaskListStats()
{
    return m_tasks->getTaskListStats();
}

QCoro::Task<QMap<QString, StandaloneTaskData>> ItemsRepository::getStandaloneTaskData()
{
    return m_tasks->getStandaloneTaskData();
}

QCoro::Task<QList<TaskIndexRow>> ItemsRepository::getAllTaskIndices()
{
    return m_tasks->getAllTaskIndices();
}

QCoro::Task<void> ItemsRepository::importTaskIndices(QString itemId, std::optional<QString> fieldKey,
                                                     std::optional<QString> listId, bool isCompleted,
                                                     std::optional<qint64> dueDate,
                                                     std::optional<qint64> reminderTime,
                                                     std::optional<qint64> completedAt, qint64 lastModified)
{
    return m_tasks->importTaskIndices(std::move(itemId), std::move(fieldKey), std::move(listId), isCompleted,
                                      dueDate, reminderTime, completedAt, lastModified);
}

QCoro::Task<QList<NoteEntry>> ItemsRepository::getNoteEntries(SecretKeyPtr key, QString query)
{
    return m_notes->getNoteEntries(std::move(key), std::move(query));
}

QCoro::Task<QString> ItemsRepository::createTask(SecretKeyPtr key, std::optional<QString> name,
                                                 QByteArray payload, std::optional<QString> listId,
                                                 std::optional<qint64> dueDate,
                                                 std::optional<qint64> reminderTime)
{
    // Goes to the task part and not through createItem, which has no place for the list, due date
    // and reminder.
    return m_tasks->createTask(std::move(key), std::move(name), std::move(payload), std::move(listId),
                               dueDate, reminderTime);
}

QCoro::Task<QString> ItemsRepository::createTaskList(SecretKeyPtr key, std::optional<QString> name,
                                                     QByteArray payload)
{
    // A task list is an ordinary item told apart by its type, so it is created like other items.
    const QString type = QString::fromLatin1(kTaskListType);
    co_return co_await createItem(key, name, payload, type);
}

QCoro::Task<void> ItemsRepository::updateTask(QString itemId, SecretKeyPtr key, std::optional<QString> name,
                                              std::optional<qint64> dueDate,
                                              std::optional<qint64> reminderTime,
                                              std::optional<QString> status, std::optional<QString> listId)
{
    // Needed here as well, because the task part is called directly and updateItem with its own
    // check is never passed.
    co_await refuseReceivedReadOnly(m_database, itemId, m_scope.guard());
    co_await m_tasks->updateTask(std::move(itemId), std::move(key), std::move(name), dueDate, reminderTime,
                                 std::move(status), std::move(listId));
}

QCoro::Task<void> ItemsRepository::toggleTaskComplete(QString itemId, bool completed,
                                                      std::optional<QString> fieldKey, SecretKeyPtr key)
{
    // For a task field inside an item, itemId names the owning item, so the check covers both
    // kinds of task and needs no fieldKey.
    co_await refuseReceivedReadOnly(m_database, itemId, m_scope.guard());
    co_await m_tasks->toggleTaskComplete(std::move(itemId), completed, std::move(fieldKey), std::move(key));
}

QCoro::Task<void> ItemsRepository::updateTaskStatus(QString itemId, std::optional<QString> status)
{
    // The check works without the data key, so it can also stand before this edit, which is given
    // none.
    co_await refuseReceivedReadOnly(m_database, itemId, m_scope.guard());
    co_await m_tasks->updateTaskStatus(std::move(itemId), std::move(status));
}

QCoro::Task<void> ItemsRepository::updateEmbeddedTaskField(QString fieldKey, SecretKeyPtr key, QString itemId,
                                                           EmbeddedTaskFieldEdit edit)
{
    // Here fieldKey is the first argument and itemId the third. Both are QString, so swapped
    // arguments would compile and the check would ask about the wrong id.
    co_await refuseReceivedReadOnly(m_database, itemId, m_scope.guard());
    co_await m_tasks->updateEmbeddedTaskField(std::move(fieldKey), std::move(key), std::move(itemId),
                                              std::move(edit));
}

QCoro::Task<void> ItemsRepository::updateEmbeddedTaskFields(SecretKeyPtr key, QString itemId,
                                                            QHash<QString, EmbeddedTaskUpdate> updates)
{
    // The updates all concern one item, so a single check covers them, and a refusal leaves every
    // one of them unapplied.
    co_await refuseReceivedReadOnly(m_database, itemId, m_scope.guard());
    co_await m_tasks->updateEmbeddedTaskFields(std::move(key), std::move(itemId), std::move(updates));
}

} // namespace quorvan
