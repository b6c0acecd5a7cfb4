#pragma once

#include "viewmodels/appearance.h"
#include "widgets/theme/app_theme.h"

#include <QObject>
#include <QString>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace quorvan {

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

    // Test seam: whether the platform is dark, for theme mode "system"; the application uses the lightness of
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
