/*
 * Builds popup menus in the theme's colours and opens them inside the owner's window. A menu comes
 * styled from newPopupMenu, gets entries that carry a value as their data, and is shown by
 * openPopupMenu, which hands the chosen entry to a callback. Colours are read from the theme when
 * the menu or entry is made, so a later theme change does not restyle a menu already built here.
 */
#include "widgets/kit/popup_menu.h"

#include "widgets/theme/color_math.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include <algorithm>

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
    // A theme may leave the popup text colour unset; the general surface text colour then stands
    // in.
    const QColor c = currentTheme().popupText;
    return c.isValid() ? c : currentTheme().scheme.onSurface;
}

QColor popupMenuDestructiveColor(const QColor& background, const QColor& labelColor)
{
    const ColorF red = ColorF::fromArgb(kDestructiveBaseColor);
    const double ratio =
        contrastRatio(relativeLuminance(red), relativeLuminance(ColorF::fromQColor(background)));
    // 4.5 to 1 is the WCAG AA minimum contrast for normal text. A ratio of exactly 4.5 keeps the
    // plain red; at 4.4 the red moves 0.45 of the way towards the label colour, which is meant to
    // be readable on this background.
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
    QAction* action = menu->addAction(materialIcon(icon, c, 20), menuEntryText(label));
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

// Qt menus read a single ampersand as a shortcut marker and show a doubled one as one character,
// so "Salt & Pepper" is passed on as "Salt && Pepper". Entry labels go through here before they
// reach the menu.
QString menuEntryText(const QString& text)
{
    QString shown = text;
    return shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void stylePopupMenu(QMenu* menu)
{
    using namespace PopupMenuColors;
    const AppTheme& t = currentTheme();
    // Each arg call fills the lowest-numbered markers still left, so the values must stay in the
    // order %1 to %5.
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
    // The menu serves one showing: closing it deletes it, so a caller that keeps a pointer needs a
    // guarded one.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    stylePopupMenu(menu);
    return menu;
}

QPoint popupMenuPosition(const QSize& size, const QPoint& at, const QWidget* owner)
{
    QRect bounds;
    const QWidget* window = owner ? owner->window() : nullptr;
    if (window) {
        bounds = QRect(window->mapToGlobal(QPoint(0, 0)), window->size());
    }
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen && window) {
        screen = window->screen();
    }
    if (screen) {
        // For a window partly off the screen only the visible part counts. Without a window the
        // screen's available area is used alone, and with neither the point is returned unchanged.
        bounds =
            bounds.isValid() ? bounds.intersected(screen->availableGeometry()) : screen->availableGeometry();
    }
    if (!bounds.isValid()) {
        return at;
    }
    // Past the end or the bottom it moves back in; the start and the top edge win when the menu is
    // larger than the room there is.
    QPoint p = at;
    // In bounds from 0 to 800, a menu 200 wide asked for at 700 moves to 600. One 900 wide would
    // get -100, which the outer max brings back to 0.
    p.setX(std::max(std::min(p.x(), bounds.x() + bounds.width() - size.width()), bounds.x()));
    p.setY(std::max(std::min(p.y(), bounds.y() + bounds.height() - size.height()), bounds.y()));
    return p;
}

void openPopupMenu(QMenu* menu, const QPoint& at, const QObject* receiver,
                   std::function<void(QAction* chosen)> chosen)
{
    // Connected before the menu is shown. The connection ends with the receiver, so the callback
    // does not run after the receiver is gone; closing the menu without a choice does not call it
    // either. The callback must not be empty.
    QObject::connect(menu, &QMenu::triggered, receiver,
                     [chosen = std::move(chosen)](QAction* action) { chosen(action); });
    popupInsideWindow(menu, at, menu->parentWidget());
}

void popupInsideWindow(QMenu* menu, const QPoint& at, const QWidget* owner)
{
    // The style sheet sets the entries' size: the menu is measured once it applies.
    menu->ensurePolished();
    menu->popup(popupMenuPosition(menu->sizeHint(), at, owner));
}

} // namespace quorvan
