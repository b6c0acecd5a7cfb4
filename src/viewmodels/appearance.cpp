/*
 * Converts ThemeMode to the text "light", "dark" or "system" and back; the match is
 * case-sensitive, and text that is neither "light" nor "dark" reads as system.
 */
#include "viewmodels/appearance.h"

namespace quorvan {

QString toString(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::dark:
        return QStringLiteral("dark");
    case ThemeMode::system:
        break;
    }
    return QStringLiteral("system");
}

ThemeMode themeModeFromString(const QString& text)
{
    if (text == QLatin1String("light")) {
        return ThemeMode::light;
    }
    if (text == QLatin1String("dark")) {
        return ThemeMode::dark;
    }
    return ThemeMode::system;
}

} // namespace quorvan
