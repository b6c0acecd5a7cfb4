#pragma once

#include "database/models/vault_item.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvan {

enum class ColumnRole { field, itemName, itemType, ignore };

QString toString(ColumnRole role);
std::optional<ColumnRole> columnRoleFromString(const QString& name);

// What one CSV column becomes.
struct ColumnTarget {
    ColumnRole role = ColumnRole::ignore;
    QString fieldKey;
    std::optional<QString> customLabel;
    FieldType fieldType = FieldType::text;

    static ColumnTarget field(const QString& key, FieldType type,
                              std::optional<QString> label = std::nullopt);
    static ColumnTarget itemName() { return {ColumnRole::itemName, {}, std::nullopt, FieldType::text}; }
    static ColumnTarget itemType() { return {ColumnRole::itemType, {}, std::nullopt, FieldType::text}; }
    static ColumnTarget ignored() { return {}; }

    ColumnTarget copyWith(FieldType type) const;
    QString toString() const;
    bool operator==(const ColumnTarget&) const = default;
};

using ColumnMapping = QMap<int, ColumnTarget>;

// A CSV layout written by another password manager or a browser.
struct CsvProfile {
    QString id;
    QString displayName;
    QStringList requiredColumns;
    QMap<QString, ColumnTarget> columns;
    QString defaultType = QStringLiteral("password");
    std::optional<QString> typeColumn;
    QMap<QString, QString> typeMap;
};

// Lower case with everything but a-z and 0-9 removed: the one comparison form of header names.
QString normalizeHeader(const QString& text);
// The known layouts in detection order.
const QList<CsvProfile>& csvProfiles();
std::optional<CsvProfile> detectProfile(const QStringList& normalizedHeaders);
// For browser exports the browser named in the file's label.
QString profileDisplayName(const CsvProfile& profile, const QString& label);

} // namespace quorvan
