#pragma once

#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvan {

// One column of a task list. Lookups compare ids only.
struct TaskStatus {
    QString id;
    QString label;
    std::uint32_t color = 0xFF000000; // ARGB

    // Throws ItemStoreError when a member is missing, not a string, or the colour is unreadable.
    static TaskStatus fromJson(const nlohmann::ordered_json& object);
    nlohmann::ordered_json toJson() const;
    static std::optional<TaskStatus> findById(const QList<TaskStatus>& statuses, const QString& id);

    // The built-in ids show catalogue texts; `lookup` maps a message key to its text.
    QString getLocalizedLabel(const std::function<QString(const QString& messageKey)>& lookup) const;
};

QList<TaskStatus> defaultTaskStatuses();

inline constexpr const char* kStatusTodo = "todo";
inline constexpr const char* kStatusInProgress = "in_progress";
inline constexpr const char* kStatusDone = "done";

} // namespace quorvan
