/*
 * Carries a field's value over to another type by way of plain text. Notes are unwrapped and
 * stored instants become local text; the text is then wrapped as notes, kept as it is, or parsed
 * back to an instant. Changes among date, time and dateTime skip all this and keep the stored
 * text.
 */
#include "store/logic/field_value_conversion.h"

#include "foundation/utils/iso8601.h"
#include "foundation/utils/quill_utils.h"

#include <QRegularExpression>

namespace quorvan {

namespace {

bool isDateOrTime(FieldType type)
{
    return type == FieldType::date || type == FieldType::time || type == FieldType::dateTime;
}

// Shows the instant in local time, so the day can shift: 23:30 UTC on 2024-03-05 at UTC+2 gives
// "2024-03-06", "01:30" or both joined by a space. Text that does not parse is returned unchanged.
QString localText(const QString& value, FieldType from)
{
    const auto instant = parseIso8601(value);
    if (!instant) {
        return value;
    }
    const QDateTime local = instant->toLocalTime();
    const QString day = QStringLiteral("%1-%2-%3")
                            .arg(local.date().year())
                            .arg(local.date().month(), 2, 10, QLatin1Char('0'))
                            .arg(local.date().day(), 2, 10, QLatin1Char('0'));
    const QString clock = local.time().toString(QStringLiteral("HH:mm"));
    switch (from) {
    case FieldType::date:
        return day;
    case FieldType::time:
        return clock;
    default:
        return day + QLatin1Char(' ') + clock;
    }
}

// Takes one or two hour digits but exactly two minute digits: "7:05" passes, "7:5" and "24:00" do
// not. The day is the local date of `now`.
std::optional<QDateTime> parseBareTime(const QString& text, const QDateTime& now)
{
    static const QRegularExpression re(QStringLiteral(R"(^(\d{1,2}):(\d{2})$)"));
    const auto m = re.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const int hours = m.captured(1).toInt();
    const int minutes = m.captured(2).toInt();
    if (hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    return QDateTime(now.toLocalTime().date(), QTime(hours, minutes), Qt::LocalTime);
}

} // namespace

// A type not listed here counts as convertible. convertFieldValue() does not ask this itself, so
// callers must.
bool isConvertibleFieldType(FieldType type)
{
    switch (type) {
    case FieldType::task:
    case FieldType::otp:
    case FieldType::reminderPeriod:
        return false;
    default:
        return true;
    }
}

std::optional<QString> convertFieldValue(const QString& value, FieldType from, FieldType to,
                                         std::optional<QDateTime> now)
{
    if (from == to) {
        return value;
    }
    // Blank input succeeds with an empty text, which differs from the nullopt of a failed
    // conversion.
    if (value.trimmed().isEmpty()) {
        return QString();
    }
    if (isDateOrTime(from) && isDateOrTime(to)) {
        return value; // all three store the same instant text
    }
    QString text = value;
    if (from == FieldType::notes) {
        text = QuillUtils::quillDeltaToPlainText(value);
        // A Quill document ends with a newline of its own; just that one goes, and further blank
        // lines stay.
        if (text.endsWith(QLatin1Char('\n'))) {
            text.chop(1);
        }
    } else if (isDateOrTime(from)) {
        text = localText(value, from);
    }
    if (!isDateOrTime(to)) {
        return to == FieldType::notes ? QuillUtils::plainTextToQuillDelta(text) : text;
    }
    const QString trimmed = text.trimmed();
    // A full timestamp is tried before a bare time. At UTC+2, "7:05" becomes 05:05 UTC on the day
    // of `now`.
    auto instant = parseIso8601(trimmed);
    if (!instant) {
        instant = parseBareTime(trimmed, now.value_or(QDateTime::currentDateTime()));
    }
    if (!instant) {
        return std::nullopt;
    }
    return toIsoUtcMs(*instant);
}

} // namespace quorvan
