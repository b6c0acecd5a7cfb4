/*
 * Converts task sort orders to and from their stored names, with the switch as the only place that
 * spells them.
 */
#include "database/models/task_sort_option.h"

namespace quorvan {

QString toString(TaskSortOption option)
{
    switch (option) {
    case TaskSortOption::defaultOrder:
        return QStringLiteral("defaultOrder");
    case TaskSortOption::name:
        return QStringLiteral("name");
    case TaskSortOption::dueDate:
        return QStringLiteral("dueDate");
    case TaskSortOption::status:
        return QStringLiteral("status");
    }
    return {};
}

std::optional<TaskSortOption> taskSortOptionFromString(const QString& name)
{
    // Reading compares against toString, so a new order must be added to this list as well or its
    // name will not be recognised.
    for (auto option : {TaskSortOption::defaultOrder, TaskSortOption::name, TaskSortOption::dueDate,
                        TaskSortOption::status}) {
        if (toString(option) == name) {
            return option;
        }
    }
    return std::nullopt;
}

} // namespace quorvan
