#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace quorvan {

// Declaration order is the stored index; names travel as written in fieldTypeName().
enum class FieldType { text, multiline, notes, date, time, dateTime, password, task, otp, reminderPeriod };

QString toString(FieldType type);
// Exact, case-sensitive; anything unknown is a plain text field.
FieldType fieldTypeFromString(const QString& name);

// Legacy aliases "webLogin" and "secureNote" map to "password" and "note". Defined next to
// ItemCipher, which binds the canonical type into every item's associated data.
QString canonicalItemType(const QString& type);
bool isLegacyItemType(const QString& type);

inline constexpr const char* kTaskListType = "task_list";
inline constexpr const char* kTaskType = "task";
inline constexpr const char* kNoteType = "note";

struct VaultItemField {
    QString key;
    QString label;
    QString value;
    FieldType type = FieldType::text;

    // Throws ItemStoreError when a member is present with a non-string JSON type.
    static VaultItemField fromJson(const nlohmann::ordered_json& object);
    nlohmann::ordered_json toJson() const;
    VaultItemField copyWith(std::optional<QString> label = std::nullopt,
                            std::optional<FieldType> type = std::nullopt,
                            std::optional<QString> value = std::nullopt) const;

    bool operator==(const VaultItemField&) const = default;
};

struct VaultItem {
    QString id;
    QString itemType;
    std::optional<QString> itemName;
    std::int64_t version = 0;
    std::int64_t lastModified = 0;
    bool tombstone = false;
    QByteArray encryptedBlob;
    std::optional<QString> lastEditedByDeviceId;
    std::optional<QString> lastEditedByLabel;
    std::int64_t fileCount = 0;
    std::optional<std::int64_t> contentModifiedAt;

    QString displayName() const;

    bool operator==(const VaultItem&) const = default;
};

} // namespace quorvan
