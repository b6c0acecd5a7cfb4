#pragma once

#include "database/models/vault_item.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvan {

// Turns a CSV cell into the form the vault stores for its field type: dates and times as UTC
// ISO-8601 with milliseconds, OTP values as OTP JSON, everything else trimmed. A value it
// cannot read stays as it was (trimmed). Day and month order of ambiguous numeric dates is
// decided once per column.
class CsvValueNormalizer {
  public:
    enum class DateOrder { dayFirst, monthFirst };

    explicit CsvValueNormalizer(DateOrder dateOrder = DateOrder::monthFirst) : m_dateOrder(dateOrder) {}

    static DateOrder detectDateOrder(const QStringList& values);

    QString normalize(const QString& value, FieldType fieldType) const;

  private:
    std::optional<QDateTime> parseDateTime(const QString& value, bool timeFirst) const;
    std::optional<QDateTime> parseNumericDate(const QString& value) const;

    DateOrder m_dateOrder;
};

} // namespace quorvan
