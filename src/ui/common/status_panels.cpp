/*
 * Lays out a small panel from top to bottom: icon and title, label/value rows, the caller's own
 * views and a row of buttons. The constructor does this once; empty rows or actions leave out
 * their part together with its spacing. Adding the given views and buttons to the layouts makes
 * the panel their parent, so it deletes them.
 */
#include "ui/common/status_panels.h"

#include "ui/app_theme/theme_manager.h"
#include "ui/common/icons.h"
#include "ui/common/popup_menu.h"
#include "ui/common/themed_label.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvan {

StatusPanel::StatusPanel(const QString& icon, const QColor& color, const QString& title,
                         const QList<QPair<QString, QString>>& rows, const QList<QWidget*>& body,
                         const QList<QPushButton*>& actions, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("statusPanel"));
    setFixedWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    // With no automatic spacing, the gaps come from the grid's top margin and the 12 pixels above
    // the buttons; body views must bring their own.
    column->setSpacing(0);
    auto* heading = new QHBoxLayout;
    auto* glyph = new IconLabel(icon, 20);
    glyph->setColor(color);
    heading->addWidget(glyph);
    heading->addSpacing(8);
    heading->addWidget(
        new ThemedLabel(title, TextRole::titleMedium,
                        [](const AppTheme&) { return PopupMenuColors::popupMenuLabelColor(); }),
        1);
    column->addLayout(heading);
    if (!rows.isEmpty()) {
        auto* grid = new QGridLayout;
        grid->setContentsMargins(0, 8, 0, 0);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(8);
        // Of the 340 pixels, 32 go to the margins and 8 to the gap; the other 300 are shared 2:3,
        // so 120 for labels and 180 for values unless a column's minimum width needs more.
        grid->setColumnStretch(0, 2);
        grid->setColumnStretch(1, 3);
        int r = 0;
        for (const auto& [label, value] : rows) {
            auto* l = new ThemedLabel(label, TextRole::bodySmall,
                                      [](const AppTheme& t) { return t.scheme.onSurfaceVariant; });
            auto* v = new ThemedLabel(value, TextRole::bodySmall,
                                      [](const AppTheme&) { return PopupMenuColors::popupMenuLabelColor(); });
            l->setWordWrap(true);
            v->setWordWrap(true);
            grid->addWidget(l, r, 0, Qt::AlignTop);
            grid->addWidget(v, r, 1, Qt::AlignTop);
            ++r;
        }
        column->addLayout(grid);
    }
    for (QWidget* view : body) {
        column->addWidget(view);
    }
    if (!actions.isEmpty()) {
        column->addSpacing(12);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        for (QPushButton* b : actions) {
            row->addWidget(b);
        }
        // The stretch takes the spare width, so the buttons stay together at the start of the row.
        row->addStretch(1);
        column->addLayout(row);
    }
}

QPushButton* statusSecondaryButton(const QString& label)
{
    auto* b = new QPushButton(label);
    b->setProperty("variant", "text");
    // The colour is read when the button is made and written as #rrggbb, which carries no alpha.
    b->setStyleSheet(QStringLiteral("color:%1;").arg(PopupMenuColors::popupMenuLabelColor().name()));
    return b;
}

} // namespace quorvan
