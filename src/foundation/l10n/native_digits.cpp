/*
 * Converts digits between ASCII and a language's own script, one code point at a time, leaving all
 * other characters unchanged.
 */
#include "foundation/l10n/native_digits.h"

#include <QHash>

namespace quorvan {

QString nativeDigits(const QString& text, const QString& localeName)
{
    static const QHash<QString, char32_t> zeros{
        {"hi", 0x0966}, {"mr", 0x0966}, {"ne", 0x0966}, {"bn", 0x09E6}, {"as", 0x09E6},
        {"gu", 0x0AE6}, {"pa", 0x0A66}, {"or", 0x0B66}, {"te", 0x0C66}, {"kn", 0x0CE6},
        {"ml", 0x0D66}, {"ar", 0x0660}, {"ur", 0x06F0},
    };
    // Only the language part picks the digits, so "hi_IN" and "hi-IN" both look up "hi".
    const QString language =
        localeName.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toLower();
    const auto it = zeros.constFind(language);
    if (it == zeros.constEnd()) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    for (const char32_t cp : text.toUcs4()) {
        // The table holds each script's zero, and the digits follow it in order: for "bn", '7'
        // becomes 0x09E6 + 7 = 0x09ED.
        const char32_t shown = cp >= U'0' && cp <= U'9' ? *it + (cp - U'0') : cp;
        out += QString::fromUcs4(&shown, 1);
    }
    return out;
}

QString asciiDigits(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const char32_t cp : text.toUcs4()) {
        const int digit = QChar::digitValue(cp);
        // The category test keeps characters such as a superscript two, which has a digit value
        // but is no decimal digit.
        const char32_t shown =
            QChar::category(cp) == QChar::Number_DecimalDigit && digit >= 0 ? char32_t(U'0' + digit) : cp;
        out += QString::fromUcs4(&shown, 1);
    }
    return out;
}

} // namespace quorvan
