#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace quorvan {

// The status a task gets when its completion is toggled, given its stored status.
std::optional<QString> statusForToggle(bool completed, const std::optional<QString>& storedStatus);
// The completion a status implies; nullopt (keep the stored flag) for no or an empty status.
std::optional<bool> isCompletedForStatus(const std::optional<QString>& status);
// The status after an edit that may give a status and may give a completion.
std::optional<QString> resolvedStatus(const std::optional<QString>& given,
                                      const std::optional<QString>& previous,
                                      std::optional<bool> isCompleted);

// Rewrites the value of the first field whose key is `fieldKey` and gives the new payload bytes.
// Throws ItemStoreError "Invalid payload format for item: <id>" or "Field not found: <key> in item: <id>".
QByteArray editEmbeddedTaskValue(const QByteArray& payload, const QString& itemId, const QString& fieldKey,
                                 const std::function<void(nlohmann::ordered_json& value)>& edit);

struct EmbeddedTaskUpdate {
    std::optional<bool> isCompleted;
    std::optional<QString> status;
};

struct EmbeddedTaskResult {
    QString fieldKey;
    std::optional<QString> status;
    std::optional<bool> isCompleted;
    std::optional<std::int64_t> completedAt;
};

struct EmbeddedTaskBatch {
    QByteArray payload;
    QList<EmbeddedTaskResult> results; // in field order; empty when no field matched
};

// Applies completion and status changes to several task fields of one payload.
EmbeddedTaskBatch applyEmbeddedTaskUpdates(const QByteArray& payload, const QString& itemId,
                                           const QHash<QString, EmbeddedTaskUpdate>& updates,
                                           std::int64_t now);

} // namespace quorvan
