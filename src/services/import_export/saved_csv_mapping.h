#pragma once

#include "services/import_export/csv_profiles.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan {

// The column mapping and reading options remembered for one CSV layout.
struct SavedCsvMapping {
    ColumnMapping columns;
    QList<int> columnOrder;
    QString defaultItemType = QStringLiteral("password");
    bool skipEmptyFields = true;
    int skipRows = 0;

    nlohmann::ordered_json toJson() const;
    // Nothing when the object is not usable; never throws.
    static std::optional<SavedCsvMapping> fromJson(const nlohmann::ordered_json& object);

    bool operator==(const SavedCsvMapping&) const = default;
};

// 32 lower-case hex digits naming a layout, or nothing when it has nothing to recognise it by.
std::optional<QString> csvLayoutFingerprint(const QString& delimiter, bool hasHeader,
                                            const std::optional<QStringList>& firstRow,
                                            const QStringList& headers);
QString csvMappingSettingKey(const QString& fingerprint);

} // namespace quorvan
