/*
 * Creates flat icon buttons and changes their glyph and tooltip later. Creation and
 * setRevealState() both go through setIconToolButton(), so the icon colour and the tooltip
 * treatment are the same in either case.
 */
#include "widgets/kit/icon_tool_button.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/app_theme.h"
#include "widgets/theme/icons.h"

#include <QToolButton>

namespace quorvan {

QToolButton* iconToolButton(const QString& icon, const QString& tooltip, int iconSize, bool takesFocus)
{
    auto* b = new QToolButton;
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    // Without focus the button can still be clicked, but the keyboard focus stays where it was.
    if (!takesFocus) {
        b->setFocusPolicy(Qt::NoFocus);
    }
    setScaledIconSize(b, iconSize);
    setIconToolButton(b, icon, tooltip);
    return b;
}

void setIconToolButton(QToolButton* button, const QString& icon, const QString& tooltip)
{
    button->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    button->setToolTip(tooltip.isEmpty() ? QString() : plainToolTip(tooltip));
}

void setRevealState(QToolButton* button, bool concealed)
{
    const AppLocalizations l10n = AppLocalizations::of(button);
    // The glyph and the text name what a click will do, not the present state.
    setIconToolButton(button, concealed ? QStringLiteral("visibility") : QStringLiteral("visibility_off"),
                      l10n.text(concealed ? l10n::key::showDetails : l10n::key::hideDetails));
}

} // namespace quorvan
