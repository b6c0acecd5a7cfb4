/*
 * Keeps the one theme in effect and pushes it to the running application. Changes of appearance or
 * of the dark probe lead to apply(), which picks light or dark, rebuilds the theme, styles the
 * application and then signals. Until the first apply() the theme is the light one from the
 * constructor.
 */
#include "widgets/theme/theme_manager.h"

#include "widgets/fonts/app_fonts.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/focus_ring.h"
#include "widgets/theme/motion.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace quorvan {

ThemeManager& ThemeManager::instance()
{
    // Never deleted, so no destructor runs at exit after the application object is gone.
    static ThemeManager* manager = new ThemeManager();
    return *manager;
}

ThemeManager::ThemeManager()
{
    // Read once, before apply() installs a palette of its own; later the same call would return
    // the theme's colours, not the platform's.
    const bool platformDark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    m_systemDark = [platformDark] { return platformDark; };
    m_theme = getLightTheme(m_appearance.primaryColor, m_appearance.cornerRadius());
}

void ThemeManager::setAppearance(const Appearance& appearance)
{
    // The first call goes through even with the default appearance, since nothing has been applied
    // yet.
    if (m_applied && appearance == m_appearance) {
        return;
    }
    m_appearance = appearance;
    apply();
}

QString ThemeManager::effectiveFontFamily() const
{
    return m_appearance.fontFamily.value_or(defaultFontForLanguage(uiLanguage()));
}

void ThemeManager::setSystemDarkProbe(std::function<bool()> probe)
{
    m_systemDark = std::move(probe);
    if (m_applied) {
        apply();
    }
}

void ThemeManager::apply()
{
    bool dark = m_appearance.themeMode == ThemeMode::dark;
    if (m_appearance.themeMode == ThemeMode::system) {
        dark = m_systemDark && m_systemDark();
    }
    const AppTheme before = m_theme;
    const double radius = m_appearance.cornerRadius();
    m_theme = dark ? getDarkTheme(m_appearance.primaryColor, radius)
                   : getLightTheme(m_appearance.primaryColor, radius);
    m_theme.textTheme = buildAppTextTheme(effectiveFontFamily(), m_theme.textTheme);
    m_theme.textScale = m_appearance.appScale;

    // Without a QApplication the theme is still built and signalled, but nothing is styled.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        registerBundledFonts();
        if (!m_applied) {
            QApplication::setStyle(new AppScaleStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
            FocusRing::install();
        }
        // A change of font, scale or corner radius alone is not blended, and the first apply has
        // no earlier look to blend from.
        if (m_applied && (before.dark != m_theme.dark || before.scheme.primary != m_theme.scheme.primary)) {
            motion::crossFadeWindows(200);
        }
        QApplication::setPalette(m_theme.toPalette());
        QApplication::setFont(m_theme.font(TextRole::bodyMedium));
        app->setStyleSheet(scaleStyleSheetLengths(m_theme.styleSheet(), m_appearance.appScale));
        QApplication::setLayoutDirection(uiLanguage() == QLatin1String("ur") ? Qt::RightToLeft
                                                                             : Qt::LeftToRight);
    }
    // Set before the signal, so a slot that passes the same appearance to setAppearance() returns
    // early.
    m_applied = true;
    Q_EMIT themeChanged();
}

} // namespace quorvan
