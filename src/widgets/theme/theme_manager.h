#pragma once

#include "widgets/theme/app_theme.h"

#include <QObject>
#include <QString>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace quorvan {

enum class ThemeMode { system, light, dark };
QString toString(ThemeMode mode);
ThemeMode themeModeFromString(const QString& text);

// The appearance settings every house view reads. The settings view model owns the stored
// values and pushes them here whenever they change.
struct Appearance {
    QRgb primaryColor = kDefaultPrimaryColor;
    ThemeMode themeMode = ThemeMode::system;
    QString borderStyle = QStringLiteral("flat");
    double borderRadius = kDefaultCornerRadius;
    // None: the default font of the interface language.
    std::optional<QString> fontFamily;
    double appScale = 1.0;

    // Radius of the themed shapes, header dialogs and most house views: 0 when "flat".
    double cornerRadius() const { return borderStyle == QLatin1String("flat") ? 0.0 : borderRadius; }
    // Radius of views that round only for "rounded" (plain dialogs, search fields, tiles).
    double roundedOnlyRadius() const { return borderStyle == QLatin1String("rounded") ? borderRadius : 0.0; }

    bool operator==(const Appearance&) const = default;
};

// Builds the light and dark themes from the appearance and applies the one in effect to the
// whole application at once: Fusion style, one palette, one style sheet and the font.
class ThemeManager : public QObject {
    Q_OBJECT
  public:
    static ThemeManager& instance();

    const Appearance& appearance() const { return m_appearance; }
    void setAppearance(const Appearance& appearance);

    // The theme in effect.
    const AppTheme& theme() const { return m_theme; }
    bool isDark() const { return m_theme.dark; }
    // The family that draws the interface: the chosen one, else the language's default.
    QString effectiveFontFamily() const;

    // Whether the platform is dark, for theme mode "system". Defaults to the lightness of
    // the platform palette at start.
    void setSystemDarkProbe(std::function<bool()> probe);

    // Builds the theme again (after the language changed) and applies it.
    void apply();

  Q_SIGNALS:
    void themeChanged();

  private:
    ThemeManager();

    Appearance m_appearance;
    AppTheme m_theme;
    std::function<bool()> m_systemDark;
    bool m_applied = false;
};

// The theme in effect; shorthand for house views.
inline const AppTheme& currentTheme()
{
    return ThemeManager::instance().theme();
}
inline const Appearance& currentAppearance()
{
    return ThemeManager::instance().appearance();
}
// A text size in pixels at the app scale in effect, for text drawn outside the text theme.
inline int scaledPx(double px)
{
    return std::max(1, static_cast<int>(std::lround(px * currentTheme().textScale)));
}

} // namespace quorvan
