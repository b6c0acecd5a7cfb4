/*
 * Keeps the task_indices table, a plain index of task state, in step with the sealed items that
 * own the tasks. A row with no field key stands for the item itself, a row with one for a task
 * embedded in the item's payload. Queries read rows on the database thread and open names off it.
 * Edits that touch sealed content go through the writer, which supplies the encrypted data, while
 * edits of state alone update the tables directly. Coroutines that use members after suspending
 * take a scope guard first and check it after the awaits.
 */
#include "store/repositories/items_repository_parts.h"

#include "database/db/db_access.h"
#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "database/models/task_status.h"
#include "foundation/utils/off_thread.h"
#include "foundation/worker/item_cipher.h"
#include "store/logic/task_field_edits.h"
#include "store/records/search_index_service.h"

#include <QSet>
#include <QUuid>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <vector>

namespace quorvan::items_internal {

namespace {

// The order is a contract with readTaskRow, which reads by position. The separator has to stay a
// comma and one space, because getTasks replaces exactly that text to add its table alias.
const QString kTaskColumns = QStringLiteral("id, item_id, is_completed, due_date, reminder_time, list_id, "
                                            "last_modified, field_key, completed_at, status");

// The offset f is the position of the first task column, so the same reader serves a plain select
// (0) and the join in getTasks, where the item columns come first.
TaskIndexRow readTaskRow(db::Statement& s, int f = 0)
{
    TaskIndexRow row;
    row.id = s.columnInt(f);
    row.itemId = s.columnText(f + 1);
    row.isCompleted = s.columnInt(f + 2) != 0;
    row.dueDate = optionalInt(s, f + 3);
    row.reminderTime = optionalInt(s, f + 4);
    row.listId = optionalText(s, f + 5);
    row.lastModified = s.columnInt(f + 6);
    row.fieldKey = optionalText(s, f + 7);
    row.completedAt = optionalInt(s, f + 8);
    row.status = optionalText(s, f + 9);
    return row;
}

// The condition is pasted into the SQL as text, so values belong in args, one for each placeholder
// and in the same order. An empty condition reads the whole table.
QList<TaskIndexRow> selectTaskRows(db::Connection& c, const QString& where, const db::SqlArgs& args)
{
    auto statement =
        c.prepare(QStringLiteral("SELECT ") + kTaskColumns + QStringLiteral(" FROM task_indices") +
                  (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where));
    statement->bindAll(args);
    QList<TaskIndexRow> rows;
    while (statement->step()) {
        rows.append(readTaskRow(*statement));
    }
    statement->reset();
    return rows;
}

// The row of a standalone task (no or an empty field key), or of one embedded task.
QString taskRowCondition(const std::optional<QString>& fieldKey)
{
    // Has to make the same choice as taskRowArgs. Key "f1" gives two placeholders and two
    // arguments; a missing or empty key gives one of each. If the two tests drifted apart, the
    // statement would be bound with the wrong number of values.
    return fieldKey && !fieldKey->isEmpty()
               ? QStringLiteral("item_id = ? AND field_key = ?")
               : QStringLiteral("item_id = ? AND (field_key IS NULL OR field_key = '')");
}

db::SqlArgs taskRowArgs(const QString& itemId, const std::optional<QString>& fieldKey)
{
    db::SqlArgs args{itemId};
    if (fieldKey && !fieldKey->isEmpty()) {
        args.emplace_back(*fieldKey);
    }
    return args;
}

// A change to a task's state alone moves the item's time as this device's edit.
void markEdited(db::Connection& c, const QString& itemId, qint64 now, const QString& deviceId)
{
    // content_modified_at is left alone on purpose of consistency with the blob: openPayload takes
    // that time together with the sealed payload, and the payload isn't resealed here.
    c.execute(QStringLiteral("UPDATE items SET last_modified = ?, last_edited_by_device_id = ?, "
                             "last_edited_by_label = NULL WHERE id = ?"),
              {now, deviceId, itemId});
}

// One line of the join in getTasks. An item with three index rows appears in three of these,
// sealed payload included, which is why getTasks avoids moving them around while sorting.
struct JoinedTask {
    ItemRow item;
    TaskIndexRow task;
};

} // namespace

// Finds the single index row of a task, or nothing when there is none. A null and an empty field
// key both ask for the standalone row, so one row of each kind for the same item counts as a
// duplicate and throws.
QCoro::Task<std::optional<TaskIndexRow>> ItemStoreTasks::taskRow(QString itemId,
                                                                 std::optional<QString> fieldKey)
{
    auto pending = onDb(m_database, [itemId, fieldKey](db::Connection& c) -> std::optional<TaskIndexRow> {
        const auto rows = selectTaskRows(c, taskRowCondition(fieldKey), taskRowArgs(itemId, fieldKey));
        if (rows.size() > 1) {
            throw ItemStoreError(QStringLiteral("More than one task index row for item: ") + itemId);
        }
        return rows.isEmpty() ? std::nullopt : std::optional<TaskIndexRow>(rows.first());
    });
    co_return co_await pending;
}

// ---------------------------------------------------------------- queries

QCoro::Task<QList<TaskEntry>> ItemStoreTasks::getTasks(SecretKeyPtr key, TaskQuery query)
{
    // Unset means no search was asked for, and then no row is filtered by it. A search that finds
    // nothing returns at once, so a set value holds at least one id.
    std::optional<QSet<QString>> matchedIds;
    if (query.searchQuery && !query.searchQuery->isEmpty()) {
        const QList<SearchMatch> matches = co_await m_search.search(*query.searchQuery);
        if (matches.isEmpty()) {
            co_return {};
        }
        matchedIds.emplace();
        for (const auto& m : matches) {
            matchedIds->insert(m.itemId);
        }
    }
    QString where = QStringLiteral("i.tombstone = 0");
    db::SqlArgs args;
    if (query.listId) {
        where += QStringLiteral(" AND t.list_id = ?");
        args.emplace_back(*query.listId);
    }
    // The day is taken in local time, and query.now can replace the clock. The value is used for
    // the day limits below, which are turned back into milliseconds since the epoch to compare
    // with due_date.
    const QDate today = query.now.value_or(QDateTime::currentDateTime()).toLocalTime().date();
    // When both flags are set, today wins. Either condition also drops undated tasks, since a
    // comparison with NULL is not true in SQL.
    if (query.today) {
        where += QStringLiteral(" AND t.due_date BETWEEN ? AND ?");
        args.emplace_back(QDateTime(today, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch());
        args.emplace_back(QDateTime(today, QTime(23, 59, 59), Qt::LocalTime).toMSecsSinceEpoch());
    } else if (query.upcoming) {
        where += QStringLiteral(" AND t.due_date >= ?");
        // Starts at the local midnight that opens tomorrow. Stepping the date instead of adding
        // 86,400,000 ms keeps this right on days of 23 or 25 hours around a clock change.
        args.emplace_back(QDateTime(today.addDays(1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch());
    }
    // The rows are read, and the repeated ones dropped, on the database thread: thousands of
    // task rows are then handed over once instead of being copied again here.
    auto pending2 = onDb(m_database, [where, args, matchedIds](db::Connection& c) {
        // Both tables have columns such as id, so the task columns need the alias: "id, item_id"
        // becomes "t.id, t.item_id". The replacement works in place, hence the temporary copy of
        // the shared constant.
        auto s =
            c.prepare(QStringLiteral("SELECT ") + itemColumns(QStringLiteral("i.")) + QStringLiteral(", ") +
                      QString(kTaskColumns)
                          .replace(QStringLiteral(", "), QStringLiteral(", t."))
                          .prepend(QStringLiteral("t.")) +
                      QStringLiteral(" FROM items i JOIN task_indices t ON t.item_id = i.id WHERE ") + where);
        s->bindAll(args);
        std::vector<JoinedTask> rows;
        while (s->step()) {
            // The 11 is where the task columns begin, so it has to equal the number of columns
            // itemColumns lists. Adding an item column without raising it would shift every task
            // field.
            JoinedTask row{readItemRow(*s, 0), readTaskRow(*s, 11)};
            // Search hits are filtered here instead of through a list of placeholders in the SQL;
            // a row that doesn't match is dropped before it is stored.
            if (matchedIds && !matchedIds->contains(row.item.id)) {
                continue;
            }
            rows.push_back(std::move(row));
        }
        s->reset();
        // Ordered by due date (undated first), then by index row. Sorted here rather than by
        // SQLite, whose sorter would carry every sealed payload along.
        std::vector<std::size_t> order(rows.size());
        // Sorts positions and leaves the rows where they are: with due dates 30, none and 10 the
        // order becomes 1, 2, 0.
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
            const TaskIndexRow& x = rows[a].task;
            const TaskIndexRow& y = rows[b].task;
            if (x.dueDate != y.dueDate) {
                return x.dueDate < y.dueDate; // an absent date orders first
            }
            // Row ids settle equal due dates. Without this, std::sort could place ties in any
            // order, and the loop below would keep an unpredictable one of two duplicates.
            return x.id < y.id;
        });
        QList<JoinedTask> kept;
        kept.reserve(qsizetype(rows.size()));
        QSet<QString> seen;
        seen.reserve(qsizetype(rows.size()));
        // Duplicates of a task are resolved by the sort: the first one met stays. If item A has
        // standalone rows 3 (due 1000) and 7 (due 2000), row 3 is kept; were row 7 undated, it
        // would come first and be kept instead.
        for (const std::size_t i : order) {
            JoinedTask& row = rows[i];
            const bool embedded = row.task.fieldKey && !row.task.fieldKey->isEmpty();
            // A null and an empty field key both reduce to the bare item id, so such rows count as
            // the same task. An embedded task adds its key, as in "A:f1", and so stays apart from
            // the item's own row.
            const QString taskKey =
                embedded ? row.item.id + QLatin1Char(':') + *row.task.fieldKey : row.item.id;
            if (seen.contains(taskKey)) {
                continue;
            }
            seen.insert(taskKey);
            // Moving out of rows is fine because order holds each position once, so this row isn't
            // read again.
            kept.append(std::move(row));
        }
        return kept;
    });
    const QList<JoinedTask> kept = co_await pending2;
    QList<ItemRow> items;
    items.reserve(kept.size());
    // Built in the order of kept, because the names come back as a list that is matched by
    // position below. An item with two embedded tasks is listed, and its name opened, twice.
    for (const auto& row : kept) {
        items.append(row.item);
    }
    auto pending3 = offThread([items, key]() { return namesOf(items, key); });
    const auto names = co_await pending3;
    QList<TaskEntry> out;
    out.reserve(kept.size());
    for (int i = 0; i < kept.size(); ++i) {
        const auto& [item, task] = kept[i];
        // The payload is handed on still sealed, with the content time, id and type that
        // openPayload needs to open it later. The initialiser is positional, so a change to the
        // field order of TaskEntry has to be followed here.
        out.append(TaskEntry{item.id, names[i], item.encryptedBlob, item.contentModifiedAt,
                             task.fieldKey && !task.fieldKey->isEmpty(), task.fieldKey, task.dueDate,
                             task.isCompleted, task.completedAt, task.listId, task.reminderTime, task.status,
                             item.type, std::nullopt});
    }
    co_return out;
}

QCoro::Task<int> ItemStoreTasks::countTasks()
{
    // One entry per task item and per task field, as getTasks keeps them.
    auto pending = onDb(m_database, [](db::Connection& c) {
        // Folding NULL into '' makes DISTINCT treat both as the standalone task. An item with rows
        // NULL, '' and 'f1' therefore counts as 2. The figure covers tasks without any query
        // filter, and leaves out tombstoned items.
        auto s = c.prepare(QStringLiteral(
            "SELECT COUNT(*) FROM (SELECT DISTINCT i.id, CASE WHEN t.field_key IS NULL THEN '' "
            "ELSE t.field_key END FROM items i JOIN task_indices t ON t.item_id = i.id WHERE i.tombstone = "
            "0)"));
        int count = 0;
        if (s->step()) {
            count = static_cast<int>(s->columnInt(0));
        }
        s->reset();
        return count;
    });
    co_return co_await pending;
}

// Returns the items of type task_list first, followed by other live items that hold tasks in their
// fields. The names are opened off the database thread and paired with the rows by position.
QCoro::Task<QList<VaultItem>> ItemStoreTasks::getTaskLists(SecretKeyPtr key)
{
    auto pending4 = onDb(m_database, [](db::Connection& c) {
        QList<ItemRow> lists = selectItemRows(c, QStringLiteral("type = 'task_list' AND tombstone = 0"));
        const QList<ItemRow> holders = selectItemRows(
            c, QStringLiteral("tombstone = 0 AND id IN (SELECT DISTINCT item_id FROM task_indices "
                              "WHERE field_key IS NOT NULL)"));
        QSet<QString> ids;
        for (const auto& row : lists) {
            ids.insert(row.id);
        }
        // A task list can have index rows with a field key as well and would then be in both
        // results. The id set keeps it from being listed twice.
        for (const auto& row : holders) {
            if (!ids.contains(row.id)) {
                ids.insert(row.id);
                lists.append(row);
            }
        }
        return lists;
    });
    QList<ItemRow> rows = co_await pending4;
    auto pending5 = offThread([rows, key]() { return namesOf(rows, key); });
    const auto names = co_await pending5;
    QList<VaultItem> out;
    out.reserve(rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        out.append(toVaultItem(rows[i], names[i]));
    }
    co_return out;
}

QCoro::Task<QMap<QString, TaskListStats>> ItemStoreTasks::getTaskListStats()
{
    auto pending6 = onDb(m_database, [](db::Connection& c) {
        QMap<QString, TaskListStats> out;
        // The inner query makes one row per task, so repeated index rows count once, and MAX marks
        // the task done if one of them is. A non-empty status outranks is_completed. For a list
        // with task A (rows done 0 and 1) and task B (0), the outer query gives total 2 and
        // completed 1. A list without live tasks has no entry in the map, so callers have to treat
        // a missing key as zero.
        const auto rows = c.query(QStringLiteral(
            "SELECT list_id, COUNT(*) AS total, SUM(done) AS completed FROM ("
            " SELECT t.list_id AS list_id, MAX(CASE WHEN t.status IS NOT NULL AND t.status <> ''"
            "  THEN (t.status = 'done') ELSE (t.is_completed = 1) END) AS done"
            " FROM task_indices t JOIN items i ON i.id = t.item_id"
            " WHERE t.list_id IS NOT NULL AND i.tombstone = 0"
            " GROUP BY t.list_id, t.item_id, COALESCE(t.field_key, '')"
            ") GROUP BY list_id"));
        for (const auto& row : rows) {
            out.insert(row.at(0).toText(), TaskListStats{int(row.at(1).toInt()), int(row.at(2).toInt())});
        }
        return out;
    });
    co_return co_await pending6;
}

QCoro::Task<QMap<QString, StandaloneTaskData>> ItemStoreTasks::getStandaloneTaskData()
{
    auto pending7 = onDb(m_database, [](db::Connection& c) {
        QMap<QString, StandaloneTaskData> out;
        // Takes rows with a NULL field key and doesn't join items, so tombstoned items are not
        // filtered out. If an item has several such rows, each insert replaces the one before.
        for (const auto& row : selectTaskRows(c, QStringLiteral("field_key IS NULL"), {})) {
            out.insert(row.itemId, StandaloneTaskData{row.isCompleted, row.dueDate, row.completedAt,
                                                      row.reminderTime, row.status, row.listId});
        }
        return out;
    });
    co_return co_await pending7;
}

QCoro::Task<QList<TaskIndexRow>> ItemStoreTasks::getAllTaskIndices()
{
    // The empty condition returns standalone and embedded rows alike, duplicates included and
    // without regard to tombstones.
    auto pending8 = onDb(m_database, [](db::Connection& c) { return selectTaskRows(c, QString(), {}); });
    co_return co_await pending8;
}

QCoro::Task<void> ItemStoreTasks::importTaskIndices(QString itemId, std::optional<QString> fieldKey,
                                                    std::optional<QString> listId, bool isCompleted,
                                                    std::optional<qint64> dueDate,
                                                    std::optional<qint64> reminderTime,
                                                    std::optional<qint64> completedAt, qint64 lastModified)
{
    // Lookup and write share one transaction, so the choice between insert and update rests on the
    // state that is then changed.
    auto pending9 = inTransaction(m_database, [=, db = &m_database](db::Connection& c) {
        // Matches the key exactly, unlike taskRowCondition: an empty string looks for rows holding
        // an empty string and does not find NULL ones.
        const QString where = fieldKey ? QStringLiteral("item_id = ? AND field_key = ?")
                                       : QStringLiteral("item_id = ? AND field_key IS NULL");
        db::SqlArgs args{itemId};
        if (fieldKey) {
            args.emplace_back(*fieldKey);
        }
        const auto rows = selectTaskRows(c, where, args);
        if (rows.size() > 1) {
            // Thrown before anything is written, so an ambiguous task leaves the table as it was.
            throw ItemStoreError(QStringLiteral("More than one task index row for item: ") + itemId);
        }
        if (rows.isEmpty()) {
            auto row = db::TaskIndicesCompanion::insert(itemId, lastModified);
            row.fieldKey = fieldKey;
            row.listId = listId;
            row.isCompleted = isCompleted;
            row.dueDate = dueDate;
            row.reminderTime = reminderTime;
            row.completedAt = completedAt;
            db->taskIndices().insert(c, row);
        } else {
            // Replaces the listed values outright, so an absent list, date or reminder becomes
            // NULL. The status column isn't among the imported values and keeps what it had. The
            // modification time is the caller's, not the current clock.
            c.execute(QStringLiteral("UPDATE task_indices SET list_id = ?, is_completed = ?, due_date = ?, "
                                     "reminder_time = ?, completed_at = ?, last_modified = ? WHERE id = ?"),
                      {optionalValue(listId), isCompleted, optionalValue(dueDate),
                       optionalValue(reminderTime), optionalValue(completedAt), lastModified,
                       rows.first().id});
        }
    });
    co_await pending9;
}

// ---------------------------------------------------------------- task edits

QCoro::Task<QString> ItemStoreTasks::createTask(SecretKeyPtr key, std::optional<QString> name,
                                                QByteArray payload, std::optional<QString> listId,
                                                std::optional<qint64> dueDate,
                                                std::optional<qint64> reminderTime)
{
    // Taken before the first suspension. The object could go away while the coroutine waits, so
    // the check follows each co_await before members are used again.
    const auto alive = m_scope.guard();
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // One stamp serves the sealed content, the item row, the index row and the change log, so all
    // four agree on when the task came to be.
    const qint64 stamp = nowMs();
    const WriteRequest request{id,      QString::fromLatin1(kTaskType), stamp, name,
                               payload, QStringLiteral("create")};
    // Encryption is finished before the transaction opens, whose body is a plain function and
    // can't await. The result carries the sealed name and blob, the search index plan and the
    // operation for the change log.
    const PreparedWrite write = co_await m_writer.prepareWrite(request, key);
    alive.check();
    const QString deviceId = co_await m_writer.changeLog().getDeviceId();
    alive.check();
    // Item, index row, search index and change-log entry are written in one transaction, so a
    // failure in one step doesn't leave a task without its index row or its log entry.
    auto pending12 = inTransaction(m_database, [db = &m_database, w = write, stamp, listId, dueDate,
                                                reminderTime, deviceId](db::Connection& c) {
        ItemStoreWriter::insertCreatedRow(c, *db, w, std::nullopt);
        auto task = db::TaskIndicesCompanion::insert(w.request.id, stamp);
        task.dueDate = dueDate;
        task.reminderTime = reminderTime;
        task.listId = listId;
        db->taskIndices().insert(c, task);
        applyIndexPlan(c, *db, w.request.id, w.plan, w.tokenSlots, stamp, true);
        QList<ChangeOperation> ops{*w.operation};
        ChangeLogService::append(c, deviceId, ops, stamp);
        return ops;
    });
    const QList<ChangeOperation> recorded = co_await pending12;
    alive.check();
    // Announced after the transaction has completed, so listeners don't hear of an operation that
    // was never stored.
    m_writer.changeLog().announce(recorded);
    co_return id;
}

// Without a name this is a plain update of the index row. With one, the item is resealed, and the
// index row changes in the same transaction. Due date, reminder, status and list are written as
// given, so an absent value clears the column; a caller that wants to keep one has to pass it.
QCoro::Task<void> ItemStoreTasks::updateTask(QString itemId, SecretKeyPtr key, std::optional<QString> name,
                                             std::optional<qint64> dueDate,
                                             std::optional<qint64> reminderTime,
                                             std::optional<QString> status, std::optional<QString> listId)
{
    const auto alive = m_scope.guard();
    const qint64 now = nowMs();
    const std::optional<bool> completed = isCompletedForStatus(status);
    // Shared by both paths below, once on its own and once inside a transaction. The condition for
    // a missing field key has a single placeholder, which is why itemId alone closes the
    // arguments. An empty completed value is bound as NULL, and COALESCE then keeps the stored
    // flag.
    auto writeTaskRow = [itemId, completed, dueDate, reminderTime, status, listId, now](db::Connection& c) {
        c.execute(
            QStringLiteral("UPDATE task_indices SET is_completed = COALESCE(?, is_completed), due_date = ?, "
                           "reminder_time = ?, status = ?, list_id = ?, last_modified = ? WHERE ") +
                taskRowCondition(std::nullopt),
            db::SqlArgs{completed ? db::SqlValue(*completed) : db::SqlValue(), optionalValue(dueDate),
                        optionalValue(reminderTime), optionalValue(status), optionalValue(listId), now,
                        itemId});
    };
    if (!name) {
        auto pending13 = onDb(m_database, writeTaskRow);
        co_await pending13;
        co_return;
    }
    auto pending14 = onDb(m_database, [itemId](db::Connection& c) { return selectItemRow(c, itemId); });
    const auto row = co_await pending14;
    alive.check();
    if (!row) {
        throw ItemStoreError(QStringLiteral("Item not found: ") + itemId);
    }
    // An editor left open on a task deleted meanwhile must not write onto the deleted row.
    if (row->tombstone) {
        throw ItemDeletedError(QStringLiteral("Task was deleted before this save: ") + itemId);
    }
    // A rename seals the payload anew along with the name, so the current content has to be opened
    // first, using the content time it was stored with.
    auto pending15 = offThread([row = *row, key]() {
        QByteArray k = keyBytes(key);
        WipeOnExit wipe(k);
        return openPayload(row.encryptedBlob, k, row.contentModifiedAt, row.id, row.type);
    });
    const QByteArray payload = co_await pending15;
    alive.check();
    // Two times are in play: stamp belongs to the sealed content and goes to content_modified_at,
    // while now marks the edit in last_modified, the index row and the change log.
    const qint64 stamp = ItemCipher::nextStamp(row->contentModifiedAt, QDateTime::fromMSecsSinceEpoch(now));
    // The change-log copy carries the unchanged payload, so a device applying it keeps the content.
    const WriteRequest request{itemId, row->type, stamp, name, payload, QStringLiteral("update")};
    const PreparedWrite write = co_await m_writer.prepareWrite(request, key);
    alive.check();
    const QString deviceId = co_await m_writer.changeLog().getDeviceId();
    alive.check();
    auto pending16 = inTransaction(
        m_database, [db = &m_database, w = write, now, stamp, deviceId, writeTaskRow](db::Connection& c) {
            // The blob and content_modified_at have to change together, because the next
            // openPayload is given both.
            c.execute(
                QStringLiteral("UPDATE items SET encrypted_name = ?, encrypted_blob = ?, last_modified = ?, "
                               "content_modified_at = ?, last_edited_by_device_id = ?, "
                               "last_edited_by_label = NULL WHERE id = ?"),
                {w.encryptedName, w.encryptedBlob, now, stamp, deviceId, w.request.id});
            writeTaskRow(c);
            applyIndexPlan(c, *db, w.request.id, w.plan, w.tokenSlots, now);
            QList<ChangeOperation> ops{*w.operation};
            ChangeLogService::append(c, deviceId, ops, now);
            return ops;
        });
    const QList<ChangeOperation> recorded = co_await pending16;
    alive.check();
    m_writer.changeLog().announce(recorded);
}

// An embedded task keeps its state in the item's payload as well, so with a key the work goes to
// updateEmbeddedTaskField, which changes both places. A standalone task, or an embedded one
// without a key, has its index rows changed directly.
QCoro::Task<void> ItemStoreTasks::toggleTaskComplete(QString itemId, bool completed,
                                                     std::optional<QString> fieldKey, SecretKeyPtr key)
{
    const qint64 now = nowMs();
    const bool embedded = fieldKey && !fieldKey->isEmpty();
    if (embedded && key) {
        EmbeddedTaskFieldEdit edit;
        // Unticking leaves the status open instead of naming one; resolvedStatus then picks it
        // from the current status and the flag.
        edit.status = completed ? std::optional<QString>(QString::fromLatin1(kStatusDone)) : std::nullopt;
        edit.isCompleted = completed;
        co_await updateEmbeddedTaskField(*fieldKey, key, itemId, edit);
        co_return;
    }
    const auto alive = m_scope.guard();
    const QString deviceId = co_await m_writer.changeLog().getDeviceId();
    alive.check();
    auto pending17 =
        inTransaction(m_database, [itemId, completed, fieldKey, now, deviceId](db::Connection& c) {
            // Duplicate rows are tolerated here, whereas taskRow throws on them: each match is
            // updated by its own id, with a status worked out from its own previous one.
            const auto rows = selectTaskRows(c, taskRowCondition(fieldKey), taskRowArgs(itemId, fieldKey));
            for (const auto& row : rows) {
                c.execute(
                    QStringLiteral("UPDATE task_indices SET is_completed = ?, completed_at = ?, status = ?, "
                                   "last_modified = ? WHERE id = ?"),
                    {completed, completed ? db::SqlValue(now) : db::SqlValue(),
                     optionalValue(statusForToggle(completed, row.status)), now, row.id});
            }
            // Runs even if no index row matched, so the item's edit time and device move either
            // way.
            markEdited(c, itemId, now, deviceId);
        });
    co_await pending17;
}

QCoro::Task<void> ItemStoreTasks::updateTaskStatus(QString itemId, std::optional<QString> status)
{
    const qint64 now = nowMs();
    const std::optional<bool> completed = isCompletedForStatus(status);
    const auto alive = m_scope.guard();
    const QString deviceId = co_await m_writer.changeLog().getDeviceId();
    alive.check();
    // The status is written as given, and an absent one becomes NULL. If isCompletedForStatus
    // gives no answer, COALESCE keeps the old flag. The item's edit mark moves in the same
    // transaction.
    auto pending18 = inTransaction(m_database, [itemId, status, completed, now, deviceId](db::Connection& c) {
        c.execute(
            QStringLiteral("UPDATE task_indices SET status = ?, is_completed = COALESCE(?, is_completed), "
                           "last_modified = ? WHERE ") +
                taskRowCondition(std::nullopt),
            {optionalValue(status), completed ? db::SqlValue(*completed) : db::SqlValue(), now, itemId});
        markEdited(c, itemId, now, deviceId);
    });
    co_await pending18;
}

// Merges the edit with the index row, writes the result into the parent's payload, and then
// patches the index. The payload goes first, so if opening or saving it throws, the index still
// shows the old state.
QCoro::Task<void> ItemStoreTasks::updateEmbeddedTaskField(QString fieldKey, SecretKeyPtr key, QString itemId,
                                                          EmbeddedTaskFieldEdit edit)
{
    const auto alive = m_scope.guard();
    const qint64 now = nowMs();
    // The row may be missing. The fallbacks below then read as empty, and the edit alone decides
    // the new values.
    const std::optional<TaskIndexRow> row = co_await taskRow(itemId, fieldKey);
    alive.check();
    const std::optional<QString> newStatus =
        resolvedStatus(edit.status, row ? row->status : std::nullopt, edit.isCompleted);
    // Clearing beats a new value, and a new value beats the stored one. With 1000 stored, an edit
    // without a date keeps 1000, while clearDueDate gives none even if the edit also carries a
    // date.
    const std::optional<qint64> newDue =
        edit.clearDueDate ? std::nullopt
                          : (edit.dueDate ? edit.dueDate : (row ? row->dueDate : std::nullopt));
    const std::optional<qint64> newReminder =
        edit.clearReminderTime
            ? std::nullopt
            : (edit.reminderTime ? edit.reminderTime : (row ? row->reminderTime : std::nullopt));
    // An explicit flag wins over a status, and a status over the stored flag. A given status other
    // than kStatusDone therefore reopens a completed task.
    bool newCompleted = row && row->isCompleted;
    if (edit.isCompleted) {
        newCompleted = *edit.isCompleted;
    } else if (edit.status) {
        newCompleted = *edit.status == QLatin1String(kStatusDone);
    }
    std::optional<qint64> newCompletedAt;
    if (newCompleted) {
        // The completion time is renewed only if this edit itself completes the task. Changing
        // just the text of a task completed at 1000 keeps 1000; a task that isn't completed ends
        // up with none.
        newCompletedAt = (edit.isCompleted || edit.status == QLatin1String(kStatusDone))
                             ? std::optional<qint64>(now)
                             : (row ? row->completedAt : std::nullopt);
    }

    const std::optional<VaultItem> item = co_await m_reader.getItem(itemId, key);
    alive.check();
    if (!item) {
        throw ItemStoreError(QStringLiteral("Parent item not found: ") + itemId);
    }
    const QByteArray payload = co_await m_reader.decryptPayload(*item, key);
    alive.check();
    const QByteArray updated = editEmbeddedTaskValue(payload, itemId, fieldKey, [&](OrderedJson& value) {
        if (edit.text) {
            value["text"] = toStd(*edit.text);
        }
        // An absent date, status or completion time is stored as an explicit null, whereas a
        // cleared reminder is removed from the object. With no reminder known and no clearing
        // asked for, the payload's own reminderTime is left untouched.
        value["dueDate"] = newDue ? OrderedJson(*newDue) : OrderedJson(nullptr);
        value["status"] = newStatus ? OrderedJson(toStd(*newStatus)) : OrderedJson(nullptr);
        value["isCompleted"] = newCompleted;
        value["completedAt"] = newCompletedAt ? OrderedJson(*newCompletedAt) : OrderedJson(nullptr);
        if (newReminder) {
            value["reminderTime"] = *newReminder;
        } else if (edit.clearReminderTime) {
            value.erase("reminderTime");
        }
    });
    co_await m_writer.updateItem(itemId, key, item->itemName, updated, std::nullopt);
    alive.check();

    // The two lists grow in step: each fragment has one placeholder, and its value is added at the
    // same moment. An edit with only due date 1000 yields "last_modified = ?, due_date = ?" with
    // now and 1000, followed by itemId and fieldKey for the condition. Appending to one list alone
    // would shift the values after it.
    QStringList sets(1, QStringLiteral("last_modified = ?"));
    db::SqlArgs args(1, db::SqlValue(now));
    if (edit.dueDate || edit.clearDueDate) {
        sets.append(QStringLiteral("due_date = ?"));
        args.push_back(edit.clearDueDate ? db::SqlValue() : db::SqlValue(*edit.dueDate));
    }
    if (edit.reminderTime || edit.clearReminderTime) {
        sets.append(QStringLiteral("reminder_time = ?"));
        args.push_back(edit.clearReminderTime ? db::SqlValue() : db::SqlValue(*edit.reminderTime));
    }
    // Compares the resolved status, not the requested one, so a status that changed merely because
    // the completed flag did is written as well.
    if (newStatus != (row ? row->status : std::nullopt)) {
        sets.append(QStringLiteral("status = ?"));
        args.push_back(optionalValue(newStatus));
    }
    if (edit.isCompleted) {
        sets.append(QStringLiteral("is_completed = ?"));
        args.emplace_back(*edit.isCompleted);
        sets.append(QStringLiteral("completed_at = ?"));
        args.push_back(*edit.isCompleted ? db::SqlValue(now) : db::SqlValue());
    }
    args.emplace_back(itemId);
    args.emplace_back(fieldKey);
    // An update does not insert: if the field has no index row, this matches nothing and the
    // change lives in the payload alone.
    auto pending19 = onDb(m_database, [sets, args](db::Connection& c) {
        c.execute(QStringLiteral("UPDATE task_indices SET ") + sets.join(QStringLiteral(", ")) +
                      QStringLiteral(" WHERE item_id = ? AND field_key = ?"),
                  args);
    });
    co_await pending19;
}

QCoro::Task<void> ItemStoreTasks::updateEmbeddedTaskFields(SecretKeyPtr key, QString itemId,
                                                           QHash<QString, EmbeddedTaskUpdate> updates)
{
    // Applies a batch to one item by opening and resealing its payload once, where a call to
    // updateEmbeddedTaskField per task would do so each time.
    const auto alive = m_scope.guard();
    if (updates.isEmpty()) {
        co_return;
    }
    const qint64 now = nowMs();
    const std::optional<VaultItem> item = co_await m_reader.getItem(itemId, key);
    alive.check();
    if (!item) {
        throw ItemStoreError(QStringLiteral("Parent item not found: ") + itemId);
    }
    const QByteArray payload = co_await m_reader.decryptPayload(*item, key);
    alive.check();
    const EmbeddedTaskBatch batch = applyEmbeddedTaskUpdates(payload, itemId, updates, now);
    // With no results there is nothing to store, so the item isn't resealed and its times don't
    // move.
    if (batch.results.isEmpty()) {
        co_return;
    }
    co_await m_writer.updateItem(itemId, key, item->itemName, batch.payload, std::nullopt);
    alive.check();
    // Copies the values worked out for the payload into the index, after the item has been saved.
    // An absent status or completion time is written as NULL, but an absent completed flag keeps
    // the stored one.
    auto pending20 = onDb(m_database, [results = batch.results, itemId, now](db::Connection& c) {
        for (const auto& r : results) {
            c.execute(QStringLiteral(
                          "UPDATE task_indices SET status = ?, is_completed = COALESCE(?, is_completed), "
                          "completed_at = ?, last_modified = ? WHERE item_id = ? AND field_key = ?"),
                      {optionalValue(r.status), r.isCompleted ? db::SqlValue(*r.isCompleted) : db::SqlValue(),
                       optionalValue(r.completedAt), now, itemId, r.fieldKey});
        }
    });
    co_await pending20;
}

} // namespace quorvan::items_internal
