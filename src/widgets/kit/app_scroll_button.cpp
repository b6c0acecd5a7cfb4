/*
 * Gives a tool button a chevron or other glyph, runs its action on a click and takes its colours
 * from the theme. The two factories only choose the glyph; the constructor does the rest, and
 * refresh runs again on each theme change.
 */
#include "widgets/kit/app_scroll_button.h"

#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

namespace quorvan {

AppScrollButton::AppScrollButton(const QString& icon, std::function<void()> onPressed, QWidget* parent)
    : QToolButton(parent), m_icon(icon)
{
    setObjectName(QStringLiteral("appScrollButton"));
    // Has to come before refresh(), which picks the colours by isEnabled().
    setEnabled(static_cast<bool>(onPressed));
    if (onPressed) {
        connect(this, &QToolButton::clicked, this, [onPressed] { onPressed(); });
    }
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &AppScrollButton::refresh);
    refresh();
}

AppScrollButton* AppScrollButton::left(std::function<void()> onPressed, QWidget* parent)
{
    return new AppScrollButton(QStringLiteral("chevron_left"), std::move(onPressed), parent);
}

AppScrollButton* AppScrollButton::right(std::function<void()> onPressed, QWidget* parent)
{
    return new AppScrollButton(QStringLiteral("chevron_right"), std::move(onPressed), parent);
}

void AppScrollButton::refresh()
{
    const AppTheme& t = currentTheme();
    QColor fg = isEnabled() ? t.scheme.onPrimaryContainer : t.scheme.onSurface;
    // The disabled look fades the glyph to 38 %; the background stays opaque, as bg.name() writes
    // no alpha.
    if (!isEnabled()) {
        fg.setAlphaF(0.38f);
    }
    const QColor bg = isEnabled() ? t.scheme.primaryContainer : t.scheme.surfaceContainerHighest;
    setIcon(materialIcon(m_icon, fg, 24));
    setIconSize(QSize(24, 24));
    setStyleSheet(QStringLiteral("QToolButton { background: %1; border-radius: %2px; padding: 8px; }")
                      .arg(bg.name())
                      .arg(qRound(currentAppearance().roundedOnlyRadius())));
}

} // namespace quorvan
