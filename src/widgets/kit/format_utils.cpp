/*
 * Turns dates, times, numbers and file sizes into text for a locale. ICU does the formatting, and
 * the public functions then pass the result through nativeDigits. A skeleton first becomes the
 * locale's pattern, then text, with an ISO date when ICU reports a failure. DateFormatting takes
 * pattern and locale as arguments, while FormatUtils reads them from a FormatContext. The pattern
 * cache, the current date format and the cache of widest texts are function statics without a
 * lock, so calls belong on one thread.
 */
#include "widgets/kit/format_utils.h"

#include "foundation/l10n/native_digits.h"
#include "widgets/fonts/ui_text.h"

#include <QFont>
#include <QFontMetrics>
#include <QHash>

#include <unicode/dtptngen.h>
#include <unicode/numberformatter.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>

#include <functional>
#include <memory>

namespace quorvan {

namespace {

icu::UnicodeString toIcu(const QString& s)
{
    // Both sides hold UTF-16, so the units are copied unchanged, with the length counted in units
    // rather than characters.
    return icu::UnicodeString(reinterpret_cast<const UChar*>(s.utf16()), static_cast<int32_t>(s.size()));
}

QString fromIcu(const icu::UnicodeString& s)
{
    // The length must be passed, since ICU's buffer need not end in a null.
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

icu::Locale icuLocale(const QString& localeName)
{
    return icu::Locale(localeName.toUtf8().constData());
}

// Formats with an ICU pattern; none when the pattern is rejected.
std::optional<QString> formatWithPattern(const QDateTime& date, const QString& pattern,
                                         const QString& localeName)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(toIcu(pattern), icuLocale(localeName), status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    // The date reads in the zone the system has now, as Qt converts it. ICU left to itself reads
    // in the zone it found at its first use in the process and keeps it for good.
    const int offsetMs = date.toLocalTime().offsetFromUtc() * 1000;
    // The formatter takes ownership of the zone. It is a fixed offset without daylight rules,
    // right for this one date only, so neither it nor the formatter can be kept for another.
    format.adoptTimeZone(new icu::SimpleTimeZone(offsetMs, icu::UnicodeString(u"local")));
    icu::UnicodeString out;
    format.format(static_cast<UDate>(date.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}

// The locale's best pattern for a skeleton; the generator is costly, so answers are kept.
std::optional<QString> bestPattern(const QString& skeleton, const QString& localeName)
{
    static QHash<QString, QString> cache;
    // The pattern depends on both parts, as in "en|yMMMd". Failures return before the insert, so
    // they are tried again on the next call.
    const QString key = localeName + QLatin1Char('|') + skeleton;
    if (const auto it = cache.constFind(key); it != cache.constEnd()) {
        return *it;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale(localeName), status));
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    const icu::UnicodeString pattern = generator->getBestPattern(toIcu(skeleton), status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    cache.insert(key, fromIcu(pattern));
    return fromIcu(pattern);
}

QString formatWithSkeleton(const QDateTime& date, const QString& skeleton, const QString& localeName)
{
    const std::optional<QString> pattern = bestPattern(skeleton, localeName);
    if (!pattern) {
        return date.toString(Qt::ISODate);
    }
    return formatWithPattern(date, *pattern, localeName).value_or(date.toString(Qt::ISODate));
}

QString formatNumber(const QString& localeName, double value, int maxFraction)
{
    UErrorCode status = U_ZERO_ERROR;
    // The decimals are a maximum, not a fixed count: with 1, a value of 2.0 reads "2". Grouping
    // marks follow the locale. The fallback below has neither trait and would write "2.0".
    const auto formatter = icu::number::NumberFormatter::withLocale(icuLocale(localeName))
                               .precision(icu::number::Precision::maxFraction(maxFraction));
    const icu::UnicodeString out = formatter.formatDouble(value, status).toString(status);
    if (U_FAILURE(status)) {
        return QString::number(value, 'f', maxFraction);
    }
    return fromIcu(out);
}

// The only patterns DateFormatting::formatDate uses as written, compared after the time part is
// gone; another value, "system" included, gets the locale's own date form.
const QStringList& knownDatePatterns()
{
    static const QStringList patterns{"dd/MM/yyyy", "MM/dd/yyyy", "yyyy-MM-dd", "MMM d, yyyy", "d MMM yyyy"};
    return patterns;
}

// Handed out by reference, so that the setter and FormatContext::current share one string.
QString& currentDateFormat()
{
    static QString format = QStringLiteral("system");
    return format;
}

} // namespace

namespace DateFormatting {

std::optional<QString> formatPattern(const QDateTime& date, const QString& pattern, const QString& localeName)
{
    const auto text = formatWithPattern(date, pattern, localeName);
    // A refused pattern stays empty here instead of turning into an ISO date, so the caller can
    // tell.
    return text ? std::optional<QString>(nativeDigits(*text, localeName)) : std::nullopt;
}

QString formatSkeleton(const QDateTime& date, const QString& skeleton, const QString& localeName)
{
    return nativeDigits(formatWithSkeleton(date, skeleton, localeName), localeName);
}

QString stripTimePart(const QString& pattern)
{
    if (!pattern.contains(QLatin1String("h:mm")) && !pattern.contains(QLatin1String("HH:mm"))) {
        return pattern;
    }
    QString p = pattern;
    // The longest form goes first: removing " h:mm" before " h:mm a" would leave a stray " a"
    // behind the date.
    p.remove(QStringLiteral(" h:mm a"));
    p.remove(QStringLiteral(" HH:mm"));
    p.remove(QStringLiteral(" h:mm"));
    return p.trimmed();
}

QString formatDate(const QDateTime& date, const QString& pattern, const QString& localeName)
{
    const QString p = stripTimePart(pattern);
    QString text;
    if (knownDatePatterns().contains(p)) {
        text = formatWithPattern(date, p, localeName).value_or(QString());
    }
    // Empty covers both a pattern outside the list and one ICU refused.
    if (text.isEmpty()) {
        text = formatWithSkeleton(date, QStringLiteral("yMMMd"), localeName);
    }
    return NumeralLocalizer::localize(text, localeName);
}

QString formatDateTime(const QDateTime& date, const QString& pattern, const QString& joiningWord,
                       const QString& localeName)
{
    return formatDate(date, pattern, localeName) + QLatin1Char(' ') + joiningWord + QLatin1Char(' ') +
           formatTimeFor(date, pattern, localeName);
}

QString formatTimeFor(const QDateTime& date, const QString& pattern, const QString& localeName)
{
    if (pattern.contains(QLatin1String("HH:mm"))) {
        return formatTime(date, localeName);
    }
    // "h:mm a", and every format without a time of its own: the hour cycle of the language.
    return formatTime12(date, localeName);
}

QString formatTime(const QDateTime& date, const QString& localeName)
{
    return NumeralLocalizer::localize(formatWithSkeleton(date, QStringLiteral("Hm"), localeName), localeName);
}

QString formatTime12(const QDateTime& date, const QString& localeName)
{
    return NumeralLocalizer::localize(formatWithSkeleton(date, QStringLiteral("jm"), localeName), localeName);
}

} // namespace DateFormatting

namespace NumeralLocalizer {

QString localize(const QString& text, const QString& localeName)
{
    return nativeDigits(text, localeName);
}

} // namespace NumeralLocalizer

FormatContext FormatContext::current()
{
    // A copy: a context already taken keeps its format when the setting changes later.
    return FormatContext{uiLanguage(), currentDateFormat()};
}

void FormatContext::setCurrentDateFormat(const QString& dateFormat)
{
    // An empty value means "system", so the stored format is never empty.
    currentDateFormat() = dateFormat.isEmpty() ? QStringLiteral("system") : dateFormat;
}

namespace FormatUtils {

QString localizeDigits(const FormatContext& context, const QString& text)
{
    return nativeDigits(text, context.locale);
}

QString localizeInt(const FormatContext& context, long long n)
{
    return localizeDigits(context, QString::number(n));
}

QString formatGroupedInt(const FormatContext& context, long long n)
{
    // The number passes through a double, which is exact for whole numbers up to 2^53.
    return localizeDigits(context, formatNumber(context.locale, static_cast<double>(n), 0));
}

QString formatFileSize(const FormatContext& context, long long bytes)
{
    constexpr double kKiB = 1024.0;
    constexpr double kMiB = 1024.0 * 1024.0;
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    QString text;
    // The unit is chosen from the exact byte count, before rounding. In English 1023 stays "1023
    // B", 1536 is 1.5 and rounds to "2 KB", and 1048575, one byte short of a megabyte, reads
    // "1,024 KB".
    if (bytes < 1024) {
        text = QString::number(bytes) + QStringLiteral(" B");
    } else if (bytes < 1024LL * 1024) {
        text = formatNumber(context.locale, bytes / kKiB, 0) + QStringLiteral(" KB");
    } else if (bytes < 1024LL * 1024 * 1024) {
        text = formatNumber(context.locale, bytes / kMiB, 1) + QStringLiteral(" MB");
    } else {
        text = formatNumber(context.locale, bytes / kGiB, 1) + QStringLiteral(" GB");
    }
    return localizeDigits(context, text);
}

QString formatDate(const FormatContext& context, const QDateTime& date)
{
    QString text;
    // Unlike DateFormatting::formatDate, this takes whatever pattern the context holds, a time
    // part included, which is why formatDateTime strips it first.
    if (context.dateFormat != QLatin1String("system")) {
        text = formatWithPattern(date, context.dateFormat, context.locale).value_or(QString());
    }
    if (text.isEmpty()) {
        text = formatWithSkeleton(date, QStringLiteral("yMMMd"), context.locale);
    }
    return localizeDigits(context, text);
}

QString formatDateTime(const FormatContext& context, const QDateTime& date)
{
    FormatContext dateOnly = context;
    dateOnly.dateFormat = DateFormatting::stripTimePart(context.dateFormat);
    // The time comes from the untouched context: formatTime looks for "HH:mm", which the stripped
    // copy has lost.
    return formatDate(dateOnly, date) + QLatin1Char(' ') + formatTime(context, date);
}

QString formatTime(const FormatContext& context, const QDateTime& date)
{
    const QString skeleton =
        context.dateFormat.contains(QLatin1String("HH:mm")) ? QStringLiteral("Hm") : QStringLiteral("jm");
    return localizeDigits(context, formatWithSkeleton(date, skeleton, context.locale));
}

QString widestDateTime(const FormatContext& context, const QDateTime& date, const QFont& font)
{
    const int year = date.date().year();
    // Everything the widths depend on is in the key; the day and time of `date` are not, since the
    // answer holds for its whole year.
    const QString key =
        context.locale + u'|' + context.dateFormat + u'|' + font.key() + u'|' + QString::number(year);
    static QHash<QString, QString> widest;
    if (const auto found = widest.constFind(key); found != widest.constEnd()) {
        return *found;
    }
    // The date and the time are written apart and joined by a space, so each part's widest
    // form can be found on its own; a digit's width does not depend on its neighbours, so the
    // widest month, then the widest day of it, and the widest minute, then the widest hour.
    const QFontMetrics fm(font);
    FormatContext dateOnly = context;
    dateOnly.dateFormat = DateFormatting::stripTimePart(context.dateFormat);
    const auto widestOf = [&fm](int from, int to, const std::function<QString(int)>& text) {
        QString best;
        // Starting below zero lets the first text win even if it has no width; on a tie the
        // earlier one stays.
        int bestWidth = -1;
        int at = from;
        for (int i = from; i <= to; ++i) {
            const QString t = text(i);
            if (const int w = fm.horizontalAdvance(t); w > bestWidth) {
                best = t;
                bestWidth = w;
                at = i;
            }
        }
        return std::pair{best, at};
    };
    const QTime noon(12, 0);
    // Day 28 exists in every month, so each date is valid and only the month varies.
    const int month = widestOf(1, 12, [&](int m) {
                          return formatDate(dateOnly, QDateTime(QDate(year, m, 28), noon));
                      }).second;
    const QString day = widestOf(1, QDate(year, month, 1).daysInMonth(), [&](int d) {
                            return formatDate(dateOnly, QDateTime(QDate(year, month, d), noon));
                        }).first;
    const QDate any(year, 1, 1);
    // Fixing the hour, then the minute, takes 60 + 24 = 84 formatted times instead of 1440.
    const int minute =
        widestOf(0, 59, [&](int m) { return formatTime(context, QDateTime(any, QTime(10, m))); }).second;
    const QString time =
        widestOf(0, 23, [&](int h) { return formatTime(context, QDateTime(any, QTime(h, minute))); }).first;
    // The single space has to match the one formatDateTime writes, or the reserved width would be
    // off.
    return *widest.insert(key, day + QLatin1Char(' ') + time);
}

} // namespace FormatUtils

} // namespace quorvan
