#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace quorvan {

// Reads an ISO-8601 date, or date and time, with optional "Z" or numeric offset; a text
// without a zone is local time. Fractions are truncated to the millisecond.
std::optional<QDateTime> parseIso8601(const QString& text);
std::optional<qint64> parseIso8601Ms(const QString& text);

// UTC with milliseconds and a trailing "Z": 2024-03-01T23:30:00.000Z.
QString toIsoUtcMs(const QDateTime& instant);

} // namespace quorvan
