#include "widgets/kit/popup_menu.h"

#include "widgets/theme/color_math.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAction>
#include <QMenu>

namespace quorvan {

namespace PopupMenuColors {

QColor popupMenuBackground()
{
    return currentTheme().popupBackground;
}

QFont popupMenuLabelFont()
{
    TextStyle style = styleOf(currentTheme().textTheme, TextRole::bodyMedium);
    style.size = 14;
    style.weight = 400;
    return style.toFont(currentTheme().textScale);
}

QColor popupMenuLabelColor()
{
    const QColor c = currentTheme().popupText;
    return c.isValid() ? c : currentTheme().scheme.onSurface;
}

QColor popupMenuDestructiveColor(const QColor& background, const QColor& labelColor)
{
    const ColorF red = ColorF::fromArgb(kDestructiveBaseColor);
    const double ratio =
        contrastRatio(relativeLuminance(red), relativeLuminance(ColorF::fromQColor(background)));
    if (ratio >= 4.5) {
        return QColor::fromRgba(kDestructiveBaseColor);
    }
    return lerpColor(red, ColorF::fromQColor(labelColor), 0.45).toQColor();
}

QColor popupMenuDestructiveColor()
{
    return popupMenuDestructiveColor(popupMenuBackground(), popupMenuLabelColor());
}

QColor popupMenuHover()
{
    return QColor::fromRgba(
        popupMenuHoverColor(popupMenuBackground().rgba(), currentTheme().scheme.primary.rgba()));
}

} // namespace PopupMenuColors

QAction* buildPopupMenuItem(QMenu* menu, const QString& icon, const QString& label, const QVariant& value,
                            std::optional<QColor> color, bool enabled)
{
    const QColor c = color.value_or(PopupMenuColors::popupMenuLabelColor());
    QAction* action = menu->addAction(materialIcon(icon, c, 20), label);
    action->setData(value);
    action->setEnabled(enabled);
    action->setFont(PopupMenuColors::popupMenuLabelFont());
    if (color) {
        // Qt menus colour entries per menu; the destructive colour goes on a property the
        // style sheet below picks up.
        action->setProperty("destructive", true);
    }
    return action;
}

void stylePopupMenu(QMenu* menu)
{
    using namespace PopupMenuColors;
    const AppTheme& t = currentTheme();
    menu->setStyleSheet(
        QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; }"
                       "QMenu::item { min-height: 48px; padding: 0 20px 0 12px; }"
                       "QMenu::item:selected { background: %5; }")
            .arg(popupMenuBackground().name(), popupMenuLabelColor().name(), t.popupOutline.name())
            .arg(qRound(t.radius))
            .arg(popupMenuHover().name()));
}

QMenu* newPopupMenu(QWidget* owner)
{
    auto* menu = new QMenu(owner);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    stylePopupMenu(menu);
    return menu;
}

void openPopupMenu(QMenu* menu, const QPoint& at, const QObject* receiver,
                   std::function<void(QAction* chosen)> chosen)
{
    QObject::connect(menu, &QMenu::triggered, receiver,
                     [chosen = std::move(chosen)](QAction* action) { chosen(action); });
    menu->popup(at);
}

} // namespace quorvan
