#pragma once

#include <QDateTime>
#include <QString>

class QFont;

#include <optional>

namespace quorvan {

// Dates and times from an explicit pattern and locale name ("en", "hi"), with the digits of
// that language. Every helper here writes digits from the one table NumeralLocalizer reads.
namespace DateFormatting {
QString formatDate(const QDateTime& date, const QString& pattern, const QString& localeName);
QString formatDateTime(const QDateTime& date, const QString& pattern, const QString& joiningWord,
                       const QString& localeName);
// 24-hour time (skeleton "Hm").
QString formatTime(const QDateTime& date, const QString& localeName);
// The locale's preferred hour cycle (skeleton "jm").
QString formatTime12(const QDateTime& date, const QString& localeName);
// The time as the date format asks: 24-hour for a format with "HH:mm", else the locale's cycle.
QString formatTimeFor(const QDateTime& date, const QString& pattern, const QString& localeName);
// The date format value with its time part removed.
QString stripTimePart(const QString& pattern);
// A CLDR pattern in a locale; none when ICU refuses it.
std::optional<QString> formatPattern(const QDateTime& date, const QString& pattern,
                                     const QString& localeName);
// The locale's best pattern for a CLDR skeleton ("yMMMd", "jm").
QString formatSkeleton(const QDateTime& date, const QString& skeleton, const QString& localeName);
} // namespace DateFormatting

namespace NumeralLocalizer {
QString localize(const QString& text, const QString& localeName);
}

// What the formatting helpers read of the current view: its locale as text ("hi", "en_US")
// and the user's date format ("system" or a pattern).
struct FormatContext {
    QString locale;
    QString dateFormat = QStringLiteral("system");

    // The interface language and the date format last set with setCurrentDateFormat.
    static FormatContext current();
    static void setCurrentDateFormat(const QString& dateFormat);
};

namespace FormatUtils {
QString localizeDigits(const FormatContext& context, const QString& text);
QString localizeInt(const FormatContext& context, long long n);
QString formatGroupedInt(const FormatContext& context, long long n);
// B, KB, MB or GB in steps of 1024.
QString formatFileSize(const FormatContext& context, long long bytes);
QString formatDate(const FormatContext& context, const QDateTime& date);
QString formatDateTime(const FormatContext& context, const QDateTime& date);
// The time alone, by the same rule as formatDateTime.
QString formatTime(const FormatContext& context, const QDateTime& date);
// The widest text formatDateTime writes in `font` for any day of the year of `date` at any time
// of day: room a label keeps so that its width does not depend on the moment it shows.
QString widestDateTime(const FormatContext& context, const QDateTime& date, const QFont& font);

// The same, for the current view.
inline QString localizeDigits(const QString& text)
{
    return localizeDigits(FormatContext::current(), text);
}
inline QString localizeInt(long long n)
{
    return localizeInt(FormatContext::current(), n);
}
inline QString formatFileSize(long long bytes)
{
    return formatFileSize(FormatContext::current(), bytes);
}
} // namespace FormatUtils

} // namespace quorvan
