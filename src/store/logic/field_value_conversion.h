#pragma once

#include "database/models/vault_item.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace quorvan {

// Types whose value can be carried over when the editor changes a field's type.
bool isConvertibleFieldType(FieldType type);

// The value in the form the new type expects; nullopt when it cannot become a date or time.
// `now` fixes "today" for a bare time (the current time when not given).
std::optional<QString> convertFieldValue(const QString& value, FieldType from, FieldType to,
                                         std::optional<QDateTime> now = std::nullopt);

} // namespace quorvan
