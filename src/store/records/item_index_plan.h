#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace quorvan {

// One searchable text of an item: a field's key (none for the name slot) and its text.
struct SearchableText {
    std::optional<QString> fieldKey;
    QString text;
    bool operator==(const SearchableText&) const = default;
};

// The mirror of one embedded task field in task_indices.
struct EmbeddedTaskRow {
    QString fieldKey;
    bool isCompleted = false;
    std::optional<std::int64_t> dueDate;
    std::optional<std::int64_t> reminderTime;
    std::optional<std::int64_t> completedAt;
    std::optional<QString> status;
    bool operator==(const EmbeddedTaskRow&) const = default;
};

// Everything the plain indices need of one decrypted item, computed without the database.
struct ItemIndexPlan {
    bool readable = false;             // false: the payload is not UTF-8 JSON, nothing is touched
    QList<SearchableText> searchTexts; // name slot first when a name is given, then fields
    QList<QString> noteFieldKeys;
    QList<EmbeddedTaskRow> embeddedTasks;
    QStringList skippedFields; // task fields whose values had unexpected member kinds
};

// Texts the search index may hold for a payload: secrets, passwords and OTP parameters
// never; rich text as plain text; tasks by their "text".
QList<SearchableText> searchableFieldTexts(const QByteArray& payload);

// `itemType` decides whether blank notes are listed: a note item is its note, so even an
// empty one stays in the notes list; a blank notes field of another item is no note.
ItemIndexPlan planItemIndex(const QByteArray& payload, const std::optional<QString>& name,
                            const QString& itemType = QString());

// A task value's completion: a non-empty status decides; otherwise "isCompleted" or "done".
bool taskValueIsCompleted(const nlohmann::ordered_json& value);

// Decodes a task field value: JSON text as JSON, other text stays a string.
nlohmann::ordered_json decodeTaskValue(const nlohmann::ordered_json& raw);

} // namespace quorvan
