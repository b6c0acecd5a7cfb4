#pragma once

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan::sync {

using Json = nlohmann::ordered_json;

// Operation types of the change log. Every type outside the file, share, contact and vacant
// groups is an item operation.
namespace op {
inline const QString create = QStringLiteral("create");
inline const QString update = QStringLiteral("update");
inline const QString remove = QStringLiteral("delete");
inline const QString fileUpsert = QStringLiteral("file_upsert");
inline const QString fileDelete = QStringLiteral("file_delete");
inline const QString shareUpsert = QStringLiteral("share_upsert");
inline const QString shareRevoke = QStringLiteral("share_revoke");
inline const QString contactUpsert = QStringLiteral("contact_upsert");
inline const QString contactRevoke = QStringLiteral("contact_revoke");
inline const QString contactDemote = QStringLiteral("contact_demote");
// A number of its origin's sequence that carries nothing: it stands where an operation was lost
// or taken out, so that every device's count of that origin goes on past it. It names no item,
// and an earlier version keeps it as an item operation without a body, which changes no row.
inline const QString vacant = QStringLiteral("vacant");
} // namespace op

// One change-log operation as it travels between a user's own devices.
struct SyncChange {
    QString opId;
    QString itemId;
    QString opType;
    qint64 timestamp = 0;
    QString sourceDeviceId;
    qint64 sequence = 0;
    std::optional<Json> item;
    std::optional<QList<Json>> links;
    std::optional<Json> taskIndex;
    std::optional<Json> noteIndex;
    std::optional<Json> share;
    std::optional<Json> contact;
    std::optional<Json> file;

    static bool isFileOpType(const QString& type) { return type == op::fileUpsert || type == op::fileDelete; }
    static bool isShareOpType(const QString& type)
    {
        return type == op::shareUpsert || type == op::shareRevoke;
    }
    static bool isContactOpType(const QString& type)
    {
        return type == op::contactUpsert || type == op::contactRevoke || type == op::contactDemote;
    }
    static bool isVacantOpType(const QString& type) { return type == op::vacant; }
    static bool isItemOpType(const QString& type)
    {
        return !isFileOpType(type) && !isShareOpType(type) && !isContactOpType(type) && !isVacantOpType(type);
    }
    bool isFileOp() const { return isFileOpType(opType); }
    bool isShareOp() const { return isShareOpType(opType); }
    bool isContactOp() const { return isContactOpType(opType); }
    bool isItemOp() const { return isItemOpType(opType); }
    bool isVacant() const { return isVacantOpType(opType); }

    // Throws SyncDataError for a missing or mistyped key.
    static SyncChange fromJson(const Json& object);
    Json toJson() const;
};

// Reads a peer's list of changes (a JSON array) in order; throws SyncDataError.
QList<SyncChange> changesFromJson(const Json& array);

} // namespace quorvan::sync
