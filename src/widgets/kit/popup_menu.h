#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QAction;
class QMenu;
class QObject;
class QPoint;
class QSize;
class QWidget;

namespace quorvan {

// The house colours of popup-menu entries, from the theme in effect.
namespace PopupMenuColors {
QColor popupMenuBackground();
QFont popupMenuLabelFont();
QColor popupMenuLabelColor();
// The red of destructive entries, moved 45 % toward the label colour when it would not
// reach a 4.5:1 contrast on the menu background.
QColor popupMenuDestructiveColor();
QColor popupMenuDestructiveColor(const QColor& background, const QColor& labelColor);
QColor popupMenuHover();
} // namespace PopupMenuColors

inline constexpr QRgb kDestructiveBaseColor = 0xFFE53935;

// Adds one entry (icon, label, value) 48 pixels high; callers pass
// popupMenuDestructiveColor() as `color` for entries that delete or remove.
QAction* buildPopupMenuItem(QMenu* menu, const QString& icon, const QString& label, const QVariant& value,
                            std::optional<QColor> color = std::nullopt, bool enabled = true);

// Applies the house look (background, outline, hover, 48-pixel entries) to a menu.
void stylePopupMenu(QMenu* menu);

// A menu in the house look, owned by `owner` (it goes with it) and deleted once it closes.
QMenu* newPopupMenu(QWidget* owner);
// A text as a menu entry shows it: a menu reads "&" as the mark of a mnemonic.
QString menuEntryText(const QString& text);
// Where a menu of `size` wanted with its top-left corner at `at` (global) shows so that it lies
// inside the window of `owner` and the screen: a menu opened near the window's end or bottom edge
// moves back in instead of hanging over it.
QPoint popupMenuPosition(const QSize& size, const QPoint& at, const QWidget* owner);
// Shows the menu with its top-left corner at `at` (global), moved back inside the window of
// `owner` where it would hang over the window's edge. Measured after its style sheet applies.
void popupInsideWindow(QMenu* menu, const QPoint& at, const QWidget* owner);
// Shows the menu at `at`, kept inside its owner's window, and returns at once; the entry chosen later goes to
// `chosen`, run in the context of `receiver`. No nested event loop runs: a sync rebuilding a list or a screen
// leaving while the menu is open cannot return into a destroyed owner, and a receiver gone by
// then gets nothing.
void openPopupMenu(QMenu* menu, const QPoint& at, const QObject* receiver,
                   std::function<void(QAction* chosen)> chosen);

} // namespace quorvan
