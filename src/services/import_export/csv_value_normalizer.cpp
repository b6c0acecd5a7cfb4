/*
 * Turns trimmed cell text into the form its field type stores: dates and times become UTC ISO
 * text, one-time-password cells become JSON, and other types are only trimmed. A cell that cannot
 * be read is returned as trimmed text, so no value is lost. normalize chooses the path, and
 * parseDateTime tries the formats in a fixed order until one fits. The patterns in this file take
 * times as local, and formatUtc converts them at the end. m_dateOrder settles numeric dates that
 * could be read both ways.
 */
#include "services/import_export/csv_value_normalizer.h"

#include "database/models/otp_data.h"
#include "foundation/utils/iso8601.h"

#include <QRegularExpression>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace quorvan {

namespace {

// No written date or time is longer; longer cells stay as they are without being parsed.
constexpr qsizetype kMaxDateLength = 128;

// Two-digit years split at 69: "69" becomes 2069 and "70" becomes 1970. The length of the text
// counts, not only the number, so "0069" stays year 69.
int widenYear(const QString& digits)
{
    const int year = digits.toInt();
    if (digits.size() <= 2 && year < 100) {
        return year + (year > 69 ? 1900 : 2000);
    }
    return year;
}

std::optional<QTime> parseTimeOfDay(const QString& value)
{
    static const QRegularExpression re(
        QStringLiteral(R"(^(\d{1,2})\s*:\s*(\d{2})(?:\s*:\s*(\d{2}))?\s*([ap]\.?m\.?)?$)"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(value);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    int hour = m.captured(1).toInt();
    const int minute = m.captured(2).toInt();
    const int second = m.captured(3).isEmpty() ? 0 : m.captured(3).toInt();
    const QString meridiem = m.captured(4).toLower();
    // On the 12-hour clock 12 comes before 1: 12:30 am is 0:30, 12:30 pm stays 12:30 and 1:05 pm
    // is 13:05. Hours outside 1 to 12 are refused here, so "13:00 pm" is no time.
    if (!meridiem.isEmpty()) {
        if (hour < 1 || hour > 12) {
            return std::nullopt;
        }
        const bool pm = meridiem.startsWith(QLatin1Char('p'));
        hour = pm ? (hour == 12 ? 12 : hour + 12) : (hour == 12 ? 0 : hour);
    }
    if (hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return QTime(hour, minute, second);
}

// A time without a date takes the current date, so the same cell gives another instant when
// imported on another day.
std::optional<QDateTime> timeToday(const QString& value)
{
    const auto time = parseTimeOfDay(value);
    if (!time) {
        return std::nullopt;
    }
    return QDateTime(QDate::currentDate(), *time, Qt::LocalTime);
}

// Missing time text means midnight, but time text that cannot be read rejects the whole date, so
// the cell keeps its text instead of silently losing a part.
std::optional<QDateTime> combine(int year, int month, int day, const QString& timeText)
{
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    QTime time(0, 0, 0);
    if (!timeText.trimmed().isEmpty()) {
        const auto parsed = parseTimeOfDay(timeText.trimmed());
        if (!parsed) {
            return std::nullopt;
        }
        time = *parsed;
    }
    // The check above lets day 31 through for each month; 31 April or 30 February is caught here.
    const QDate date(year, month, day);
    if (!date.isValid() || date.year() != year || date.month() != month || date.day() != day) {
        return std::nullopt;
    }
    const QDateTime out(date, time, Qt::LocalTime);
    if (!out.isValid()) {
        return std::nullopt;
    }
    return out;
}

std::optional<QDateTime> parseEpoch(const QString& value)
{
    static const QRegularExpression re(QStringLiteral(R"(^\d{9,14}$)"));
    if (!re.match(value).hasMatch()) {
        return std::nullopt;
    }
    const qint64 number = value.toLongLong();
    // The number of digits tells the unit: 9 to 11 digits are seconds, 12 to 14 milliseconds. Both
    // 1700000000 and 1700000000000 land on the same instant in 2023. The year range below then
    // drops numbers that are unlikely dates: 123456789 would fall in 1973 and is refused.
    const qint64 ms = value.size() < 12 ? number * 1000 : number;
    const QDateTime out = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    if (out.date().year() < 1990 || out.date().year() > 2100) {
        return std::nullopt;
    }
    return out;
}

int monthNumber(const QString& name)
{
    static const QHash<QString, int> months = {
        {QStringLiteral("jan"), 1},       {QStringLiteral("january"), 1},  {QStringLiteral("feb"), 2},
        {QStringLiteral("february"), 2},  {QStringLiteral("mar"), 3},      {QStringLiteral("march"), 3},
        {QStringLiteral("apr"), 4},       {QStringLiteral("april"), 4},    {QStringLiteral("may"), 5},
        {QStringLiteral("jun"), 6},       {QStringLiteral("june"), 6},     {QStringLiteral("jul"), 7},
        {QStringLiteral("july"), 7},      {QStringLiteral("aug"), 8},      {QStringLiteral("august"), 8},
        {QStringLiteral("sep"), 9},       {QStringLiteral("sept"), 9},     {QStringLiteral("september"), 9},
        {QStringLiteral("oct"), 10},      {QStringLiteral("october"), 10}, {QStringLiteral("nov"), 11},
        {QStringLiteral("november"), 11}, {QStringLiteral("dec"), 12},     {QStringLiteral("december"), 12}};
    return months.value(name.toLower(), 0);
}

// Commas become spaces first, so "March 5, 2024 14:30" fits the month-first pattern and "5th March
// 2024" the day-first one. A word that is no English month gives month number 0 and counts as no
// match.
std::optional<QDateTime> parseNamedMonthDate(const QString& raw)
{
    const QString value = QString(raw).replace(QLatin1Char(','), QLatin1Char(' ')).trimmed();
    static const QRegularExpression monthFirst(
        QStringLiteral(R"(^([A-Za-z]{3,9})\.?\s+(\d{1,2})(?:st|nd|rd|th)?\s+(\d{2,4})(?:\s+(.+))?$)"));
    static const QRegularExpression dayFirst(
        QStringLiteral(R"(^(\d{1,2})(?:st|nd|rd|th)?\s+([A-Za-z]{3,9})\.?\s+(\d{2,4})(?:\s+(.+))?$)"));
    if (const auto m = monthFirst.match(value); m.hasMatch() && monthNumber(m.captured(1)) > 0) {
        return combine(widenYear(m.captured(3)), monthNumber(m.captured(1)), m.captured(2).toInt(),
                       m.captured(4));
    }
    if (const auto m = dayFirst.match(value); m.hasMatch() && monthNumber(m.captured(2)) > 0) {
        return combine(widenYear(m.captured(3)), monthNumber(m.captured(2)), m.captured(1).toInt(),
                       m.captured(4));
    }
    return std::nullopt;
}

bool digitsOnly(const QString& value)
{
    return !value.isEmpty() && std::all_of(value.begin(), value.end(), [](QChar c) { return c.isDigit(); });
}

// Years outside 0 to 9999 are written in the expanded form with a sign, which the date parser
// reads back; the platform's ISO formatter gives no text for them.
QString formatUtc(const QDateTime& instant)
{
    // The year is taken after the conversion to UTC, since the shift can move an instant near New
    // Year into another year.
    const QDateTime utc = instant.toUTC();
    const int year = utc.date().year();
    if (year >= 0 && year <= 9999) {
        return toIsoUtcMs(utc);
    }
    return (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
           QStringLiteral("%1").arg(std::abs(year), 4, 10, QLatin1Char('0')) +
           utc.toString(QStringLiteral("-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

// Accepts three forms. Text starting with a brace is taken as stored JSON and passed on unchecked,
// an otpauth URI is read by OtpData, and anything else must look like a bare Base32 secret. No
// value means the caller keeps the cell's text.
std::optional<QString> normalizeOtp(const QString& value)
{
    if (value.startsWith(QLatin1Char('{'))) {
        return value;
    }
    if (value.startsWith(QLatin1String("otpauth://"), Qt::CaseInsensitive)) {
        try {
            return OtpData::fromUri(QUrl(value)).toFieldValue();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    QString compact;
    for (const QChar c : value) {
        if (!c.isSpace()) {
            compact.append(c.toUpper());
        }
    }
    static const QRegularExpression base32(QStringLiteral(R"(^[A-Z2-7]+=*$)"));
    static const QRegularExpression digit(QStringLiteral("[2-7]"));
    // Ordinary words can consist of Base32 letters alone, so a secret needs at least 16 characters
    // without padding and at least one digit from 2 to 7.
    if (!base32.match(compact).hasMatch() || QString(compact).remove(QLatin1Char('=')).size() <= 15 ||
        !digit.match(compact).hasMatch()) {
        return std::nullopt;
    }
    // A bare secret carries no parameters, so the usual TOTP defaults are filled in.
    nlohmann::ordered_json otp = nlohmann::ordered_json::object();
    otp["secret"] = compact.toStdString();
    otp["digits"] = 6;
    otp["period"] = 30;
    otp["algorithm"] = "SHA1";
    return QString::fromStdString(otp.dump());
}

} // namespace

// Only dates that can be read one way vote: 25/03/2024 for day first, 03/25/2024 for month first.
// 05/06/2024 says nothing, and year-first dates do not match the pattern. A tie, or no votes at
// all, gives month first.
CsvValueNormalizer::DateOrder CsvValueNormalizer::detectDateOrder(const QStringList& values)
{
    static const QRegularExpression re(QStringLiteral(R"(^(\d{1,2})\s*([/.\-])\s*(\d{1,2})\s*\2\s*\d{1,4})"));
    int dayVotes = 0;
    int monthVotes = 0;
    for (const QString& raw : values) {
        const auto m = re.match(raw.trimmed());
        if (!m.hasMatch()) {
            continue;
        }
        const int p = m.captured(1).toInt();
        const int q = m.captured(3).toInt();
        if (p > 12 && q <= 12) {
            ++dayVotes;
        } else if (q > 12 && p <= 12) {
            ++monthVotes;
        }
    }
    return dayVotes > monthVotes ? DateOrder::dayFirst : DateOrder::monthFirst;
}

std::optional<QDateTime> CsvValueNormalizer::parseNumericDate(const QString& value) const
{
    // The back-reference demands the same separator twice, so 05/06-2024 is not taken as a date.
    static const QRegularExpression re(
        QStringLiteral(R"(^(\d{1,4})\s*([/.\-])\s*(\d{1,2})\s*\2\s*(\d{1,4})(?:[ T]+(.+))?$)"));
    const auto m = re.match(value);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const QString a = m.captured(1);
    const int b = m.captured(3).toInt();
    if (a.size() == 4) {
        return combine(a.toInt(), b, m.captured(4).toInt(), m.captured(5));
    }
    const int first = a.toInt();
    const int year = widenYear(m.captured(4));
    int day = 0;
    int month = 0;
    // A part above 12 can only be the day and overrides the column's order, so 25/3/24 is 25 March
    // 2024 either way. With 5/6/2024 the order decides: 5 June for day first, otherwise 6 May.
    if (first > 12 && b <= 12) {
        day = first;
        month = b;
    } else if (b > 12 && first <= 12) {
        month = first;
        day = b;
    } else if (m_dateOrder == DateOrder::dayFirst) {
        day = first;
        month = b;
    } else {
        month = first;
        day = b;
    }
    return combine(year, month, day, m.captured(5));
}

// Epoch and ISO forms come first in both cases; timeFirst only moves the time-only reading ahead
// of the date patterns.
std::optional<QDateTime> CsvValueNormalizer::parseDateTime(const QString& value, bool timeFirst) const
{
    if (auto epoch = parseEpoch(value)) {
        return epoch;
    }
    // A bare number that is no plausible epoch skips the ISO parser. 20240305 matches none of the
    // later patterns either, so such a cell keeps its text.
    if (!digitsOnly(value)) {
        if (auto iso = parseIso8601(value)) {
            return iso;
        }
    }
    if (timeFirst) {
        if (auto time = timeToday(value)) {
            return time;
        }
    }
    if (auto numeric = parseNumericDate(value)) {
        return numeric;
    }
    if (auto named = parseNamedMonthDate(value)) {
        return named;
    }
    if (!timeFirst) {
        return timeToday(value);
    }
    return std::nullopt;
}

QString CsvValueNormalizer::normalize(const QString& raw, FieldType fieldType) const
{
    const QString value = raw.trimmed();
    if (value.isEmpty()) {
        return value;
    }
    switch (fieldType) {
    case FieldType::date:
    case FieldType::time:
    case FieldType::dateTime:
        if (value.size() > kMaxDateLength) {
            return value;
        }
        if (const auto instant = parseDateTime(value, fieldType == FieldType::time)) {
            return formatUtc(*instant);
        }
        return value;
    case FieldType::otp:
        return normalizeOtp(value).value_or(value);
    default:
        return value;
    }
}

} // namespace quorvan
