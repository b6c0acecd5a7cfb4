/*
 * Converts between ISO-8601 text and instants. One pattern splits the text into parts, the
 * calendar and clock ranges are checked separately, and the zone decides which kind of time is
 * built. Text that fails at any stage gives none.
 */
#include "foundation/utils/iso8601.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace quorvan {

std::optional<QDateTime> parseIso8601(const QString& text)
{
    // Separators are optional, so the year's digits can run into the month: in 20240301 the year
    // first takes six digits, then backs off to 2024 to leave two each for month and day.
    static const QRegularExpression re(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)?)"
        R"(\s*(Z|z|[+-]\d\d(?::?\d\d)?)?$)"));
    const auto m = re.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const int year = m.captured(1).toInt();
    const QDate date(year, m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid()) {
        return std::nullopt;
    }
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    // Padding before the cut makes the digits a fraction of a second: "5" becomes "500", while
    // "1239" becomes "123900" and then 123.
    const int ms =
        m.captured(7).isEmpty() ? 0 : QString(m.captured(7) + QStringLiteral("00")).left(3).toInt();
    // 24:00 is accepted as the midnight that ends the day.
    const bool endOfDay = hour == 24 && minute == 0 && second == 0 && ms == 0;
    if ((hour > 23 && !endOfDay) || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const QTime time(endOfDay ? 0 : hour, minute, second, ms);
    const QString zone = m.captured(8);
    QDateTime out;
    if (zone.isEmpty()) {
        out = QDateTime(date, time, Qt::LocalTime);
    } else if (zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0) {
        out = QDateTime(date, time, Qt::UTC);
    } else {
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        // Without the colon both spellings read alike: +05:30 and +0530 give 5 * 3600 + 30 * 60 =
        // 19800 seconds. A bare +05 has no minute digits, which read as 0.
        const QString digits = zone.mid(1).remove(QLatin1Char(':'));
        const int offset = sign * (digits.left(2).toInt() * 3600 + digits.mid(2, 2).toInt() * 60);
        out = QDateTime(date, time, Qt::OffsetFromUTC, offset);
    }
    if (endOfDay) {
        // The time was built as 00:00 of the named day, so 2024-02-29T24:00Z becomes
        // 2024-03-01T00:00Z.
        out = out.addDays(1);
    }
    if (!out.isValid()) {
        return std::nullopt;
    }
    return out;
}

std::optional<qint64> parseIso8601Ms(const QString& text)
{
    const auto instant = parseIso8601(text);
    if (!instant) {
        return std::nullopt;
    }
    return instant->toMSecsSinceEpoch();
}

QString toIsoUtcMs(const QDateTime& instant)
{
    return instant.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace quorvan
