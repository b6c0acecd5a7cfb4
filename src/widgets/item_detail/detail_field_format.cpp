/*
 * Turns stored field values into what the read view shows or opens: launch addresses, glyphs,
 * dates in the user's format and a task's due time. Addresses are recognised by two patterns that
 * must match the value whole, e-mail first. Date text passes from readViewDateText() through
 * formatReadDate() or formatReadTime() to readDate() or readTime(), which cut the configured
 * pattern down to the part wanted, and its digits are localised last. Unreadable input yields the
 * raw value or nothing, not an error.
 */
#include "widgets/item_detail/detail_field_format.h"

#include "database/models/item_payload.h"
#include "foundation/utils/iso8601.h"
#include "foundation/utils/json_input.h"
#include "widgets/kit/format_utils.h"

#include <QRegularExpression>

namespace quorvan {

namespace {

const QString kDefaultLocale = QStringLiteral("en_US");

const QRegularExpression& emailRegex()
{
    static const QRegularExpression re(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"));
    return re;
}

const QRegularExpression& urlRegex()
{
    static const QRegularExpression re(
        QStringLiteral(R"(^(https?://)?([a-zA-Z0-9\-]+\.)+[a-zA-Z]{2,}(/\S*)?$)"));
    return re;
}

// A whole-value match: QRegularExpression's "$" also matches before a final line break.
bool matchesWhole(const QRegularExpression& re, const QString& value)
{
    return !value.contains(QLatin1Char('\n')) && re.match(value).hasMatch();
}

QString fallbackDate(const QDateTime& local)
{
    return DateFormatting::formatSkeleton(local, QStringLiteral("yMMMd"), kDefaultLocale);
}

} // namespace

std::optional<LaunchType> launchableType(const QString& value)
{
    if (matchesWhole(emailRegex(), value)) {
        return LaunchType::email;
    }
    if (matchesWhole(urlRegex(), value)) {
        return LaunchType::url;
    }
    return std::nullopt;
}

std::optional<LaunchType> launchableType(const VaultItemField& field)
{
    const auto type = launchableType(field.value);
    // Only the web reading is dropped here: a user name that is an e-mail address stays
    // launchable.
    if (type == LaunchType::url && field.key == QLatin1String("username")) {
        return std::nullopt;
    }
    return type;
}

std::optional<QUrl> launchAddress(const QString& value)
{
    const auto type = launchableType(value);
    if (!type) {
        return std::nullopt;
    }
    QString text = value;
    if (*type == LaunchType::email) {
        if (!text.startsWith(QLatin1String("mailto:"))) {
            text.prepend(QLatin1String("mailto:"));
        }
    } else if (!text.startsWith(QLatin1String("http://")) && !text.startsWith(QLatin1String("https://"))) {
        text.prepend(QLatin1String("https://"));
    }
    // Strict parsing refuses malformed text instead of repairing it, so a value can pass the
    // pattern and still give no address.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        return std::nullopt;
    }
    return url;
}

QString unlabeledFieldIcon(FieldType type, const QString& value)
{
    // Spaces around the value do not matter for the glyph, whereas launchableType() tests the
    // value unchanged.
    const QString trimmed = value.trimmed();
    if (type == FieldType::text || type == FieldType::multiline) {
        if (matchesWhole(emailRegex(), trimmed)) {
            return QStringLiteral("alternate_email");
        }
        if (matchesWhole(urlRegex(), trimmed)) {
            return QStringLiteral("link");
        }
    }
    switch (type) {
    case FieldType::text:
        return QStringLiteral("short_text");
    case FieldType::multiline:
    case FieldType::notes:
        return QStringLiteral("notes");
    case FieldType::date:
    case FieldType::dateTime:
        return QStringLiteral("event");
    case FieldType::time:
        return QStringLiteral("schedule");
    case FieldType::password:
        return QStringLiteral("key");
    case FieldType::task:
        return QStringLiteral("check_box");
    case FieldType::otp:
        return QStringLiteral("pin");
    case FieldType::reminderPeriod:
        return QStringLiteral("notifications_none");
    }
    // Reached only by a value outside the enumerators above; the switch has no default.
    return QStringLiteral("short_text");
}

namespace {

// The words of a chosen date format stay those of the format's own locale; the digits are the
// interface language's, as everywhere else (see formatReadDate).
QString readDate(const QDateTime& local, bool showTime, const QString& dateFormat,
                 const QString& interfaceLocale)
{
    if (dateFormat.isEmpty() || dateFormat == QLatin1String("system")) {
        QString text = DateFormatting::formatSkeleton(local, QStringLiteral("yMMMd"), interfaceLocale);
        if (showTime) {
            text += QLatin1Char(' ') +
                    DateFormatting::formatSkeleton(local, QStringLiteral("jm"), interfaceLocale);
        }
        return text;
    }
    static const QRegularExpression timeLetters(QStringLiteral("[Hhms]"));
    if (showTime) {
        // A pattern that has its own time part is used as it stands, such as "dd.MM.yyyy HH:mm".
        // One without, such as "dd.MM.yyyy", gets the interface language's short time appended
        // below.
        if (dateFormat.contains(timeLetters)) {
            return DateFormatting::formatPattern(local, dateFormat, kDefaultLocale)
                .value_or(fallbackDate(local));
        }
        const auto date = DateFormatting::formatPattern(local, dateFormat, kDefaultLocale);
        if (!date) {
            return fallbackDate(local);
        }
        return *date + QLatin1Char(' ') +
               DateFormatting::formatSkeleton(local, QStringLiteral("jm"), interfaceLocale);
    }
    static const QRegularExpression timeRuns(QStringLiteral("[HhmsSazZkK]+"));
    static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
    QString pattern = dateFormat;
    // Cuts the time out of the pattern: "dd.MM.yyyy HH:mm" becomes "dd.MM.yyyy :", then loses the
    // colon and the trailing space and ends as "dd.MM.yyyy". The capital M of the month is not in
    // the set, the small m of the minutes is.
    pattern.remove(timeRuns);
    pattern.remove(QLatin1Char(':'));
    pattern = pattern.trimmed().replace(spaces, QStringLiteral(" "));
    // A time-only pattern such as "HH:mm" leaves nothing to format a date with.
    if (pattern.isEmpty()) {
        return fallbackDate(local);
    }
    return DateFormatting::formatPattern(local, pattern, kDefaultLocale).value_or(fallbackDate(local));
}

QString readTime(const QDateTime& local, const QString& dateFormat, const QString& interfaceLocale)
{
    if (dateFormat.isEmpty() || dateFormat == QLatin1String("system")) {
        return DateFormatting::formatSkeleton(local, QStringLiteral("jm"), interfaceLocale);
    }
    static const QRegularExpression timeLetters(QStringLiteral("[Hhms]"));
    // Serves both as the answer for a pattern without a time part and as the fallback when the
    // remaining pattern cannot be formatted.
    const QString jm = DateFormatting::formatSkeleton(local, QStringLiteral("jm"), kDefaultLocale);
    if (!dateFormat.contains(timeLetters)) {
        return jm;
    }
    static const QRegularExpression dateRuns(QStringLiteral("[yMdEcLQ]+"));
    static const QRegularExpression edges(QStringLiteral(R"(^[\W_]+|[\W_]+$)"));
    QString rest = dateFormat;
    // The reverse of the cut in readDate(): "dd.MM.yyyy HH:mm" becomes ".. HH:mm", and trimming
    // the punctuation at the edges leaves "HH:mm". Separators inside the time survive because only
    // the two ends are trimmed.
    rest.remove(dateRuns);
    rest.remove(edges);
    rest = rest.trimmed();
    if (rest.isEmpty() || !rest.contains(timeLetters)) {
        return jm;
    }
    return DateFormatting::formatPattern(local, rest, kDefaultLocale).value_or(jm);
}

} // namespace

QString formatReadDate(const QDateTime& local, bool showTime, const QString& dateFormat,
                       const QString& interfaceLocale)
{
    // Digits are converted in the finished text, so a pattern formatted with "en_US" keeps its
    // English month names and still shows the interface language's numerals.
    return NumeralLocalizer::localize(readDate(local, showTime, dateFormat, interfaceLocale),
                                      interfaceLocale);
}

QString formatReadTime(const QDateTime& local, const QString& dateFormat, const QString& interfaceLocale)
{
    return NumeralLocalizer::localize(readTime(local, dateFormat, interfaceLocale), interfaceLocale);
}

QString readViewDateText(FieldType type, const QString& value, const QString& dateFormat,
                         const QString& interfaceLocale)
{
    const auto instant = parseIso8601(value.trimmed());
    if (!instant || !instant->isValid()) {
        return value;
    }
    // The formatters print the clock time they are given, so the instant is moved to the local
    // zone first.
    const QDateTime local = instant->toLocalTime();
    if (type == FieldType::time) {
        return formatReadTime(local, dateFormat, interfaceLocale);
    }
    // Only dateTime asks for the time of day; for a plain date it is left out.
    return formatReadDate(local, type == FieldType::dateTime, dateFormat, interfaceLocale);
}

std::optional<QDateTime> taskDueTime(const QString& taskValue)
{
    const auto json = parseJsonInput<OrderedJson>(taskValue.toUtf8());
    // A task stored as plain text rather than as a JSON object has no due time.
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    const auto due = json.find("dueDate");
    if (due != json.end()) {
        if (const auto ms = jsonInt64(*due)) {
            return QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime();
        }
        if (due->is_string()) {
            const QString text = fromStd(due->get<std::string>()).trimmed();
            bool ok = false;
            // Digits alone are milliseconds and are tried before ISO-8601: "86400000" is one day
            // after the 1970 epoch.
            const qint64 ms = text.toLongLong(&ok);
            if (ok) {
                return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
            }
            // The editor writes ISO-8601 text.
            if (const auto parsed = parseIso8601(text)) {
                return parsed->toLocalTime();
            }
        }
    }
    // Also reached when "dueDate" is present but null or unreadable.
    const auto legacy = json.find("due");
    if (legacy != json.end() && legacy->is_string()) {
        if (const auto parsed = parseIso8601(fromStd(legacy->get<std::string>()))) {
            return *parsed;
        }
    }
    return std::nullopt;
}

} // namespace quorvan
