/*
 * Builds display labels for time zones and font families by turning each name into a catalogue key
 * and using the raw name where the catalogue lacks that key.
 */
#include "foundation/l10n/proper_names.h"

#include <QStringList>

namespace quorvan::l10n {

namespace {

// The key of a name: the prefix and the words of the name run together ("St_Johns" -> "cityStJohns").
std::string nameKey(const char* prefix, QString words)
{
    words.remove(QLatin1Char('_')).remove(QLatin1Char(' ')).remove(QLatin1Char('.'));
    return std::string(prefix) + words.toStdString();
}

// Asks hasKey first, so a name without a key shows its own word: "New_York" becomes "New York"
// when cityNewYork is unknown.
QString nameOrWord(const AppLocalizations& catalogue, const char* prefix, const QString& word)
{
    const std::string k = nameKey(prefix, word);
    return catalogue.hasKey(k) ? catalogue.text(k)
                               : QString(word).replace(QLatin1Char('_'), QLatin1Char(' '));
}

} // namespace

QString timeZoneLabel(const AppLocalizations& catalogue, const QString& zone)
{
    if (zone == QLatin1String("system")) {
        return catalogue.text(key::systemDefault);
    }
    const QStringList parts = zone.split(QLatin1Char('/'));
    // Only two non-empty parts form a label, so "America/Argentina/Buenos_Aires", with three,
    // comes back as it is.
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty()) {
        return zone;
    }
    return nameOrWord(catalogue, "continent", parts[0]) + QStringLiteral(" / ") +
           nameOrWord(catalogue, "city", parts[1]);
}

QString fontLabel(const AppLocalizations& catalogue, const QString& family)
{
    // "Noto Sans Bengali" gives the key fontNotoSansBengali.
    const std::string k = nameKey("font", family);
    return catalogue.hasKey(k) ? family + QStringLiteral(" (") + catalogue.text(k) + QLatin1Char(')')
                               : family;
}

} // namespace quorvan::l10n
