/*
 * Builds two push buttons side by side that read as one control: the first runs the main action,
 * the second opens a menu. The constructor fixes text, tooltips, corner radii and wiring once,
 * while the menu is made anew by `showMenu` on each press of the arrow. The item builder supplies
 * the entries at that moment, and the chosen action's data goes to the selection handler.
 */
#include "widgets/kit/split_action_button.h"

#include "widgets/kit/popup_menu.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>

namespace quorvan {

SplitActionButton::SplitActionButton(const QString& label, const QString& icon,
                                     std::function<void()> onPressed,
                                     std::function<std::vector<SplitMenuEntry>()> itemBuilder,
                                     std::function<void(const QVariant&)> onSelected, double radius,
                                     const QString& tooltip, const QString& menuTooltip, bool compact,
                                     QWidget* parent)
    : QWidget(parent), m_itemBuilder(std::move(itemBuilder)), m_onSelected(std::move(onSelected))
{
    const auto onTonal = [](const AppTheme& th) { return th.scheme.onSecondaryContainer; };
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(1);
    // Compact drops the text, so the label serves as the tooltip unless the caller gave one.
    m_main = new QPushButton(compact ? QString() : label, this);
    m_main->setObjectName(QStringLiteral("splitMain"));
    m_main->setProperty("variant", "tonal");
    m_main->setIcon(materialIcon(icon, onTonal));
    m_main->setToolTip(plainToolTip(!tooltip.isEmpty() ? tooltip : (compact ? label : QString())));
    const int r = qRound(radius);
    // Rounded on the outer side only, in every reading direction.
    m_main->setStyleSheet(
        QStringLiteral("QPushButton { border-top-left-radius: %1px; border-bottom-left-radius: %1px;"
                       " border-top-right-radius: 0; border-bottom-right-radius: 0; %2 }")
            .arg(r)
            .arg(compact ? QStringLiteral("padding: 0; min-width: 36px; min-height: 40px;")
                         : QStringLiteral("padding: 0 12px; min-height: 40px;")));
    m_arrow = new QPushButton(this);
    m_arrow->setObjectName(QStringLiteral("splitArrow"));
    m_arrow->setProperty("variant", "tonal");
    m_arrow->setIcon(materialIcon(QStringLiteral("arrow_drop_down"), onTonal));
    m_arrow->setToolTip(plainToolTip(menuTooltip));
    // In compact form the minimum widths of 36 and 24 plus the row's spacing of 1 come to 61
    // pixels, before any border.
    m_arrow->setStyleSheet(
        QStringLiteral("QPushButton { border-top-right-radius: %1px; border-bottom-right-radius: %1px;"
                       " border-top-left-radius: 0; border-bottom-left-radius: 0; padding: 0 %2px;"
                       " min-width: %3px; min-height: 40px; }")
            .arg(r)
            .arg(compact ? 0 : 6)
            .arg(compact ? 24 : 36));
    row->addWidget(m_main);
    row->addWidget(m_arrow);
    // The style sheets name left and right corners outright, so the row must not mirror: in a
    // right-to-left interface the arrow would move to the left and the rounded corners would meet
    // in the middle.
    setLayoutDirection(Qt::LeftToRight);
    connect(m_main, &QPushButton::clicked, this, [onPressed] {
        // Calling an empty `std::function` throws, so a button without an action does nothing.
        if (onPressed) {
            onPressed();
        }
    });
    connect(m_arrow, &QPushButton::clicked, this, &SplitActionButton::showMenu);
}

void SplitActionButton::showMenu()
{
    auto* menu = new QMenu(this);
    // Closing deletes the menu, which also clears the `QPointer` behind `openMenu()`.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    stylePopupMenu(menu);
    // Asked for on each opening, so entries can follow the current state; without a builder the
    // menu has none.
    for (const SplitMenuEntry& e : m_itemBuilder ? m_itemBuilder() : std::vector<SplitMenuEntry>{}) {
        buildPopupMenuItem(menu, e.icon, e.label, e.value,
                           e.destructive ? std::optional<QColor>(PopupMenuColors::popupMenuDestructiveColor())
                                         : std::nullopt);
    }
    connect(menu, &QMenu::triggered, this, [this](QAction* a) {
        if (m_onSelected) {
            m_onSelected(a->data());
        }
    });
    // Set before the popup call, so `openMenu()` already answers while the menu comes up.
    m_menu = menu;
    popupInsideWindow(menu, m_arrow->mapToGlobal(QPoint(0, m_arrow->height())), this);
}

} // namespace quorvan
