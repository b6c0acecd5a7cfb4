#pragma once

#include "database/models/sort_option.h"
#include "database/models/task_sort_option.h"
#include "database/models/task_status.h"
#include "database/models/vault_item.h"
#include "store/repositories/items_repository.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace quorvan {

// What the tasks section selects; stored by name in the per-user state.
enum class TaskFilter { all, today, upcoming, list };
enum class TaskListViewMode { list, kanban, timeline };

// Choosing the current sort option flips its direction; another option starts ascending.
std::pair<TaskSortOption, bool> nextTaskSort(TaskSortOption current, bool ascending, TaskSortOption chosen);

// The view mode an index stands for; anything out of range is clamped.
TaskListViewMode taskViewModeFromIndex(int index);

// The item that holds a task: the owner of a task field, else the task item itself.
QString taskItemId(const TaskEntry& entry);
// "<item id>:<field key>" splits into both; a plain id is a task item.
std::pair<QString, std::optional<QString>> splitTaskId(const QString& taskId);

// The status decides when there is one; otherwise the completion flag.
bool isTaskCompleted(const TaskEntry& entry);
// The status id a task counts as: its own, else "done"/"todo" by its completion flag.
QString effectiveStatusId(const TaskEntry& entry);
// The status a row shows for a task among `statuses` (the defaults when empty).
TaskStatus shownStatus(const QList<TaskStatus>& statuses, const std::optional<QString>& statusId,
                       bool completed);
QList<TaskStatus> statusesOrDefaults(const QList<TaskStatus>& statuses);

// Reads the value of a task field into the entry: text, completion, status and completion time.
// A value that is not a JSON object leaves the entry as the index row gave it.
void applyTaskFieldValue(TaskEntry& entry, const QString& fieldValue, const QString& untitledText);
// The value of the first field with this key in the payload bytes; nullopt when there is none.
// Throws on bytes that are not UTF-8 JSON.
std::optional<QString> taskFieldValue(const QByteArray& payload, const QString& fieldKey);

// Optimistic changes shown before the store has them.
void applyCompletion(TaskEntry& entry, bool completed, qint64 nowMs);
void applyStatus(TaskEntry& entry, const QString& statusId);

// The section's task sort (code-unit name order; undated tasks last when ascending).
QList<TaskEntry> sortTasks(QList<TaskEntry> tasks, TaskSortOption option, bool ascending);
// The list screen's sort: the default order follows the task fields' order in the list payload,
// standalone task items after them.
QList<TaskEntry> sortListTasks(QList<TaskEntry> tasks, TaskSortOption option, bool ascending,
                               const QHash<QString, int>& fieldOrder);
// Task field key -> position among the payload's task fields.
QHash<QString, int> payloadTaskFieldOrder(const nlohmann::ordered_json& payload);
// Keeps the tasks whose name contains the text, ignoring case.
QList<TaskEntry> tasksMatching(const QList<TaskEntry>& tasks, const QString& text);

// The tasks of one kanban column, in board order.
QList<TaskEntry> kanbanColumnTasks(const QList<TaskEntry>& tasks, const QString& statusId,
                                   const QList<TaskStatus>& columns);

struct KanbanLayout {
    bool sideBySide = true;
    double columnWidth = 0; // only for the scrolling form
    int spacing = 16;
};
KanbanLayout kanbanLayoutFor(double availableWidth, int columnCount, bool compact);

// Whole local calendar days from `now`'s day to `due`'s day (daylight-saving days count as one).
int calendarDaysBetween(const QDateTime& now, const QDateTime& due);

enum class TimelineLabel { overdue, today, tomorrow, weekday, date, noDueDate };
struct TimelineGroup {
    qint64 key = -1; // local midnight of the due day in ms, -1 without a due date
    TimelineLabel label = TimelineLabel::noDueDate;
    QDate day;
    bool overdue = false;
    bool today = false;
    QList<TaskEntry> tasks;
};
// Groups by local due day: past days with open tasks are "overdue", undated tasks last.
QList<TimelineGroup> groupTasksByDate(const QList<TaskEntry>& tasks, const QDateTime& now);

// Whether the view selector shows its labels at this window width.
bool viewSelectorShowsLabels(int windowWidth, bool compact);

// The task lists whose display name contains the text (ignoring case), in the sort order.
QList<VaultItem> filterAndSortLists(QList<VaultItem> lists, const QString& text, SortOption option);

// The editor's content fingerprint: seconds and the due date's time of day do not count.
QString taskEditorSignature(const QString& title, const std::optional<QDateTime>& dueDate,
                            const std::optional<QDateTime>& reminderTime,
                            const std::optional<QString>& listId, const QString& status);
// A stored due date or reminder time: integer ms, decimal text of ms, or ISO-8601 text.
std::optional<QDateTime> parseTaskTime(const QVariant& value);

} // namespace quorvan
