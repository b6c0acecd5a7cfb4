/*
 * Rules for tasks and task lists: which status counts, how rows are sorted, filtered and grouped,
 * how a task field is read from JSON, and how layouts and signatures are worked out. The functions
 * keep no state between calls, though those dealing with days depend on the local time zone. A
 * payload goes through taskFieldValue, which finds one field's text, and then applyTaskFieldValue,
 * which copies it into an entry. Both task sorts end in sortBy. A non-empty status id outranks the
 * completion flag throughout.
 */
#include "viewmodels/task_rules.h"

#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "foundation/utils/iso8601.h"
#include "foundation/utils/json_input.h"

#include <QTimeZone>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace quorvan {

using json = nlohmann::ordered_json;

namespace {

bool isDone(const QString& id)
{
    return id == QLatin1String(kStatusDone);
}

// A custom id ranks 0 like to-do, so custom and to-do tasks tie when sorted by status and keep
// their incoming order among themselves.
int statusRank(const QString& id)
{
    if (id == QLatin1String(kStatusInProgress)) {
        return 1;
    }
    return isDone(id) ? 2 : 0;
}

// Undated tasks go last when ascending and first when descending; the direction applies once.
int compareDue(const TaskEntry& a, const TaskEntry& b, int d)
{
    if (!a.dueDate && !b.dueDate) {
        return 0;
    }
    // Here a is undated and b is dated: the result d is 1 when ascending, placing a after b, and
    // -1 when descending, placing it before.
    if (!a.dueDate) {
        return d;
    }
    if (!b.dueDate) {
        return -d;
    }
    // The times are compared, not subtracted, because the difference of two 64-bit times may not
    // fit an int. Due times 5 and 9 give -1 ascending and 1 descending.
    return (*a.dueDate < *b.dueDate ? -1 : (*a.dueDate > *b.dueDate ? 1 : 0)) * d;
}

int compareText(const QString& a, const QString& b)
{
    const int c = QString::compare(a, b, Qt::CaseSensitive);
    // Reduced to -1, 0 or 1 so that callers can multiply by the direction without overflow.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The direction is multiplied into the comparison instead of reversing the sorted result, so tasks
// that compare equal keep their incoming order in both directions.
QList<TaskEntry> sortBy(QList<TaskEntry> tasks, TaskSortOption option, bool ascending,
                        const std::function<int(const TaskEntry&)>& defaultRank)
{
    const int d = ascending ? 1 : -1;
    // Without a rank function the incoming order is itself the default order. Descending is then a
    // plain reversal, which turns ties round too, unlike the stable sort below.
    if (option == TaskSortOption::defaultOrder && !defaultRank) {
        if (!ascending) {
            std::reverse(tasks.begin(), tasks.end());
        }
        return tasks;
    }
    std::stable_sort(tasks.begin(), tasks.end(), [&](const TaskEntry& a, const TaskEntry& b) {
        switch (option) {
        case TaskSortOption::defaultOrder:
            return (defaultRank(a) - defaultRank(b)) * d < 0;
        case TaskSortOption::name:
            return compareText(a.name.value_or(QString()), b.name.value_or(QString())) * d < 0;
        case TaskSortOption::dueDate:
            // The direction is already inside compareDue; multiplying by d again would cancel it
            // and make both directions sort alike.
            return compareDue(a, b, d) < 0;
        case TaskSortOption::status:
            return (statusRank(effectiveStatusId(a)) - statusRank(effectiveStatusId(b))) * d < 0;
        }
        return false;
    });
    return tasks;
}

// The date is taken after the conversion to local time: 23:30 UTC in a zone one hour ahead already
// belongs to the next day, and that day's midnight is returned.
QDateTime localMidnight(const QDateTime& t)
{
    return QDateTime(t.toLocalTime().date(), QTime(0, 0));
}

} // namespace

std::pair<TaskSortOption, bool> nextTaskSort(TaskSortOption current, bool ascending, TaskSortOption chosen)
{
    return chosen == current ? std::pair{current, !ascending} : std::pair{chosen, true};
}

TaskListViewMode taskViewModeFromIndex(int index)
{
    // The bounds are the numbers of the first and last mode, so a new mode means raising the 2.
    // Index -1 gives list and 7 gives timeline.
    return static_cast<TaskListViewMode>(std::clamp(index, 0, 2));
}

QString taskItemId(const TaskEntry& entry)
{
    return entry.originalId.value_or(entry.id);
}

std::pair<QString, std::optional<QString>> splitTaskId(const QString& taskId)
{
    // Only the first colon separates: "a:b:c" gives item "a" and key "b:c", so a key may hold
    // colons but an item id may not. "a:" gives an empty key, which is still a key and not
    // nullopt.
    const qsizetype colon = taskId.indexOf(u':');
    if (colon < 0) {
        return {taskId, std::nullopt};
    }
    return {taskId.left(colon), taskId.mid(colon + 1)};
}

bool isTaskCompleted(const TaskEntry& entry)
{
    // An empty status counts as none, as in effectiveStatusId. With a status of in progress the
    // task is open even if isCompleted is true.
    if (entry.status && !entry.status->isEmpty()) {
        return isDone(*entry.status);
    }
    return entry.isCompleted;
}

QString effectiveStatusId(const TaskEntry& entry)
{
    if (entry.status && !entry.status->isEmpty()) {
        return *entry.status;
    }
    return QLatin1String(entry.isCompleted ? kStatusDone : kStatusTodo);
}

QList<TaskStatus> statusesOrDefaults(const QList<TaskStatus>& statuses)
{
    return statuses.isEmpty() ? defaultTaskStatuses() : statuses;
}

TaskStatus shownStatus(const QList<TaskStatus>& given, const std::optional<QString>& statusId, bool completed)
{
    // Three attempts follow: the task's own status, the done or to-do status picked by the flag,
    // and last an end of the list. A task whose status was removed from the list still gets
    // something to show.
    const QList<TaskStatus> statuses = statusesOrDefaults(given);
    if (statusId && !statusId->isEmpty()) {
        if (auto found = TaskStatus::findById(statuses, *statusId)) {
            return *found;
        }
    }
    const QString wanted = QLatin1String(completed ? kStatusDone : kStatusTodo);
    if (auto found = TaskStatus::findById(statuses, wanted)) {
        return *found;
    }
    // The list has no entry with the wanted id, so its first status stands for open and its last
    // for completed. Both calls need a non-empty list, which is why the defaults replace an empty
    // one above.
    return completed ? statuses.last() : statuses.first();
}

std::optional<QString> taskFieldValue(const QByteArray& payload, const QString& fieldKey)
{
    const json decoded = parseJsonInput<json>(payload);
    // Unreadable bytes throw, so that the caller can tell them from a payload that simply lacks
    // the field.
    if (decoded.is_discarded()) {
        throw ItemStoreError(QStringLiteral("The item's payload is not readable JSON"));
    }
    const json* fields = payloadFieldList(decoded);
    if (!fields) {
        return std::nullopt;
    }
    const std::string key = fieldKey.toStdString();
    for (const json& field : *fields) {
        if (!field.is_object()) {
            continue;
        }
        const auto k = field.find("key");
        if (k == field.end() || !k->is_string() || k->get<std::string>() != key) {
            continue;
        }
        const auto v = field.find("value");
        // The field exists without a value: an empty string says so, while nullopt is kept for a
        // missing field.
        if (v == field.end() || v->is_null()) {
            return QString();
        }
        if (v->is_string()) {
            return QString::fromStdString(v->get<std::string>());
        }
        // A value stored as a JSON object instead of text is written out again, so
        // applyTaskFieldValue can parse both forms alike.
        return QString::fromStdString(v->dump());
    }
    return std::nullopt;
}

void applyTaskFieldValue(TaskEntry& entry, const QString& fieldValue, const QString& untitledText)
{
    const json value = parseJsonInput<json>(fieldValue.toUtf8());
    // Returning before the first assignment leaves the entry untouched. readFieldTask recognises
    // this case by the status that stays unset.
    if (!value.is_object()) {
        return;
    }
    const auto text = value.find("text");
    entry.name = (text != value.end() && text->is_string()) ? QString::fromStdString(text->get<std::string>())
                                                            : untitledText;
    // Only a JSON true counts: the number 1 or the text "true" reads as false.
    const auto flag = [&](const char* name) {
        const auto it = value.find(name);
        return it != value.end() && it->is_boolean() && it->get<bool>();
    };
    entry.isCompleted = flag("isCompleted") || flag("done");
    // The status is set on both paths from here. A given status is taken as it stands and
    // isCompleted is not adjusted to it: {"done":true,"status":"x"} leaves the flag true with
    // status x, and isTaskCompleted then lets the status decide.
    const auto status = value.find("status");
    if (status != value.end() && status->is_string() && !status->get<std::string>().empty()) {
        entry.status = QString::fromStdString(status->get<std::string>());
    } else {
        entry.status = QLatin1String(entry.isCompleted ? kStatusDone : kStatusTodo);
    }
    const auto completedAt = value.find("completedAt");
    if (completedAt != value.end() && completedAt->is_number_integer()) {
        entry.completedAt = completedAt->get<qint64>();
    }
}

void applyCompletion(TaskEntry& entry, bool completed, qint64 nowMs)
{
    entry.isCompleted = completed;
    entry.completedAt = completed ? std::optional<qint64>(nowMs) : std::nullopt;
    // Reopening moves a done task back to to-do but keeps another status, such as in progress. A
    // task without a status stays without one when reopened.
    if (completed) {
        entry.status = QLatin1String(kStatusDone);
    } else if (entry.status && isDone(*entry.status)) {
        entry.status = QLatin1String(kStatusTodo);
    }
}

// The flag follows the status, so putting a done task in progress reopens it. Unlike
// applyCompletion, this takes no time and leaves completedAt as it was.
void applyStatus(TaskEntry& entry, const QString& statusId)
{
    entry.status = statusId;
    entry.isCompleted = isDone(statusId);
}

QList<TaskEntry> sortTasks(QList<TaskEntry> tasks, TaskSortOption option, bool ascending)
{
    // The empty function tells sortBy that there is no rank, so the default order is the order
    // given.
    return sortBy(std::move(tasks), option, ascending, {});
}

QList<TaskEntry> sortListTasks(QList<TaskEntry> tasks, TaskSortOption option, bool ascending,
                               const QHash<QString, int>& fieldOrder)
{
    // With distinct keys this is one past the last position: three fields rank 0, 1 and 2, and a
    // task that is not among them ranks 3.
    const int missing = static_cast<int>(fieldOrder.size());
    return sortBy(std::move(tasks), option, ascending, [&](const TaskEntry& e) {
        return e.fieldKey ? fieldOrder.value(*e.fieldKey, missing) : missing;
    });
}

QHash<QString, int> payloadTaskFieldOrder(const json& payload)
{
    QHash<QString, int> order;
    const json* fields = payloadFieldList(payload);
    if (!fields) {
        return order;
    }
    // Counts task fields alone, so other fields leave no gaps: text, task, text, task gives
    // positions 0 and 1.
    int n = 0;
    for (const json& field : *fields) {
        if (!field.is_object()) {
            continue;
        }
        const auto type = field.find("type");
        if (type == field.end() || !type->is_string() || type->get<std::string>() != "task") {
            continue;
        }
        const auto key = field.find("key");
        const QString k = (key != field.end() && key->is_string())
                              ? QString::fromStdString(key->get<std::string>())
                              : QString::fromStdString(key->dump());
        order.insert(k, n++);
    }
    return order;
}

QList<TaskEntry> tasksMatching(const QList<TaskEntry>& tasks, const QString& text)
{
    if (text.isEmpty()) {
        return tasks;
    }
    QList<TaskEntry> out;
    for (const TaskEntry& t : tasks) {
        if (t.name.value_or(QString()).contains(text, Qt::CaseInsensitive)) {
            out.append(t);
        }
    }
    return out;
}

QList<TaskEntry> kanbanColumnTasks(const QList<TaskEntry>& tasks, const QString& statusId,
                                   const QList<TaskStatus>& columns)
{
    const QList<TaskStatus> statuses = statusesOrDefaults(columns);
    QList<TaskEntry> out;
    for (const TaskEntry& t : tasks) {
        const bool hasStatus = t.status && !t.status->isEmpty();
        bool in = false;
        // The order of the tests matters. A completed task without a status goes to the done
        // column, a task with a status goes to the column of that id, and an open task without one
        // goes to the first column whatever its id. A status that matches no column leaves the
        // task out of the board.
        if (isDone(statusId) && t.isCompleted && !hasStatus) {
            in = true;
        } else if (hasStatus || t.isCompleted) {
            in = hasStatus && *t.status == statusId;
        } else {
            in = statuses.first().id == statusId;
        }
        if (in) {
            out.append(t);
        }
    }
    return out;
}

KanbanLayout kanbanLayoutFor(double availableWidth, int columnCount, bool compact)
{
    KanbanLayout layout;
    const double minWidth = compact ? 170 : 200;
    layout.spacing = compact ? 8 : 16;
    // Each column needs its minimum width plus the spacing: three columns in the normal form need
    // (200 + 16) * 3 = 648.
    if (availableWidth >= (minWidth + layout.spacing) * columnCount) {
        layout.sideBySide = true;
        // A board without columns also passes the test above, so the division by zero has to be
        // avoided here.
        layout.columnWidth = columnCount > 0 ? availableWidth / columnCount : availableWidth;
        return layout;
    }
    layout.sideBySide = false;
    // Narrow boards give a column a larger share. In the normal form a width of 400 gives 300, 360
    // gives 306 cut to 300, and 200 gives 170 raised to 200.
    const double share = availableWidth >= 400 ? 0.75 : 0.85;
    layout.columnWidth = std::clamp(availableWidth * share, minWidth, 300.0);
    return layout;
}

int calendarDaysBetween(const QDateTime& now, const QDateTime& due)
{
    // Dates are compared, not elapsed hours: from 23:50 to 00:10 the next day is 1, and a past due
    // day is negative.
    return static_cast<int>(now.toLocalTime().date().daysTo(due.toLocalTime().date()));
}

QList<TimelineGroup> groupTasksByDate(const QList<TaskEntry>& tasks, const QDateTime& now)
{
    const QDate today = now.toLocalTime().date();
    QList<TimelineGroup> groups;
    QHash<qint64, qsizetype> index;
    // Local time conversions are slow and thousands of tasks fall on a few days: the last day
    // found is kept with its bounds [start, end) and reused for every due time inside them.
    qint64 dayStart = 0;
    // Equal bounds make an empty range, so the first dated task is sure to compute its day.
    qint64 dayEnd = 0;
    QDate cachedDay;
    for (const TaskEntry& t : tasks) {
        TimelineGroup g;
        if (t.dueDate) {
            if (*t.dueDate < dayStart || *t.dueDate >= dayEnd) {
                const QDateTime due = QDateTime::fromMSecsSinceEpoch(*t.dueDate).toLocalTime();
                cachedDay = due.date();
                dayStart = localMidnight(due).toMSecsSinceEpoch();
                dayEnd = QDateTime(cachedDay.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
                if (*t.dueDate < dayStart || *t.dueDate >= dayEnd) {
                    dayEnd = dayStart; // an odd day around a clock change: not reused
                }
            }
            g.day = cachedDay;
            g.key = dayStart;
            // Days 2 to 6 ahead can be named by weekday alone; from 7 on the same weekday comes
            // round again, so the date is used.
            const qint64 n = today.daysTo(g.day);
            if (n < 0 && !t.isCompleted) {
                g.label = TimelineLabel::overdue;
                g.overdue = true;
            } else if (n == 0) {
                g.label = TimelineLabel::today;
                g.today = true;
            } else if (n == 1) {
                g.label = TimelineLabel::tomorrow;
            } else if (n >= 7) {
                g.label = TimelineLabel::date;
            } else {
                g.label = TimelineLabel::weekday;
            }
        }
        // The index holds positions in groups. They stay right because groups are only appended
        // until the sort below, after which the index is no longer used.
        const auto it = index.constFind(g.key);
        if (it != index.constEnd()) {
            groups[*it].tasks.append(t);
            continue;
        }
        g.tasks.append(t);
        index.insert(g.key, groups.size());
        groups.append(g);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const TimelineGroup& a, const TimelineGroup& b) {
        // The key -1 would sort before later midnights, so the undated group is told apart first
        // and put at the end. When both groups are dated, their keys decide.
        if ((a.key == -1) != (b.key == -1)) {
            return b.key == -1;
        }
        return a.key < b.key;
    });
    return groups;
}

bool viewSelectorShowsLabels(int windowWidth, bool compact)
{
    if (compact || windowWidth < 380) {
        return false;
    }
    // Labels show from 380 to 600 and again above 650, but not from 601 to 650, so a wider window
    // does not necessarily mean labels.
    return !(windowWidth > 600 && windowWidth <= 650);
}

QList<VaultItem> filterAndSortLists(QList<VaultItem> lists, const QString& text, SortOption option)
{
    if (!text.isEmpty()) {
        QList<VaultItem> kept;
        for (const VaultItem& l : lists) {
            if (l.displayName().contains(text, Qt::CaseInsensitive)) {
                kept.append(l);
            }
        }
        lists = kept;
    }
    // The content orders apply no sort of their own: the lists stay in the order the caller gave.
    if (option == SortOption::contentAsc || option == SortOption::contentDesc) {
        return lists;
    }
    if (option == SortOption::modifiedAsc || option == SortOption::modifiedDesc) {
        const bool asc = option == SortOption::modifiedAsc;
        std::stable_sort(lists.begin(), lists.end(), [asc](const VaultItem& a, const VaultItem& b) {
            return asc ? a.lastModified < b.lastModified : a.lastModified > b.lastModified;
        });
        return lists;
    }
    // Thousands of lists (every item holding a task field is one): each name is lower-cased once,
    // not at every comparison.
    std::vector<std::pair<QString, qsizetype>> keys;
    keys.reserve(std::size_t(lists.size()));
    for (qsizetype i = 0; i < lists.size(); ++i) {
        keys.emplace_back(lists[i].displayName().toLower(), i);
    }
    const bool asc = option == SortOption::nameAsc;
    // Small pairs of name and index are sorted in place of whole items. Equal names keep their
    // incoming order in both directions.
    std::stable_sort(keys.begin(), keys.end(), [asc](const auto& a, const auto& b) {
        return asc ? a.first < b.first : a.first > b.first;
    });
    QList<VaultItem> sorted;
    sorted.reserve(lists.size());
    for (const auto& [name, index] : keys) {
        // Each index occurs once among the keys, so no list is moved from twice.
        sorted.append(std::move(lists[index]));
    }
    return sorted;
}

QString taskEditorSignature(const QString& title, const std::optional<QDateTime>& dueDate,
                            const std::optional<QDateTime>& reminderTime,
                            const std::optional<QString>& listId, const QString& status)
{
    const auto day = [](const QDate& d) {
        return QStringLiteral("%1-%2-%3").arg(d.year()).arg(d.month()).arg(d.day());
    };
    QString due;
    if (dueDate) {
        due = day(dueDate->toLocalTime().date());
    }
    QString reminder;
    if (reminderTime) {
        const QDateTime local = reminderTime->toLocalTime();
        reminder =
            day(local.date()) + QStringLiteral("T%1:%2").arg(local.time().hour()).arg(local.time().minute());
    }
    // Unset parts stay as empty strings, so the positions do not shift: the title " Milk " without
    // times, in list "a" with status "s", gives "Milk|||a|s". An unset list and an empty list id
    // look the same.
    return QStringList{title.trimmed(), due, reminder, listId.value_or(QString()), status}.join(u'|');
}

std::optional<QDateTime> parseTaskTime(const QVariant& value)
{
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    const int type = value.typeId();
    if (type == QMetaType::LongLong || type == QMetaType::Int || type == QMetaType::UInt ||
        type == QMetaType::ULongLong) {
        return QDateTime::fromMSecsSinceEpoch(value.toLongLong()).toLocalTime();
    }
    if (type == QMetaType::QString) {
        const QString text = value.toString();
        bool ok = false;
        // Milliseconds are tried before ISO-8601, so a compact date written as eight bare digits
        // is read as a number of milliseconds.
        const qint64 ms = text.toLongLong(&ok);
        if (ok) {
            return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
        }
        if (auto parsed = parseIso8601(text)) {
            return parsed->toLocalTime();
        }
    }
    return std::nullopt;
}

} // namespace quorvan
