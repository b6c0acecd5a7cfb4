#pragma once

#include <QString>

#include <optional>

namespace quorvan {

// Task-list sort orders; stored in the settings by name.
enum class TaskSortOption { defaultOrder, name, dueDate, status };

QString toString(TaskSortOption option);
std::optional<TaskSortOption> taskSortOptionFromString(const QString& name);

} // namespace quorvan
