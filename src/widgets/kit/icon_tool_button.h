#pragma once

#include <QString>

class QToolButton;

namespace quorvan {

// A flat glyph button in the on-surface-variant colour, with a plain-text tooltip.
QToolButton* iconToolButton(const QString& icon, const QString& tooltip = QString(), int iconSize = 24,
                            bool takesFocus = true);
// Swaps the glyph and the tooltip (toggles such as reveal or grid/list).
void setIconToolButton(QToolButton* button, const QString& icon, const QString& tooltip);
// A reveal toggle: an open eye and "Show Details" while the value is concealed, a crossed eye
// and "Hide Details" while it shows.
void setRevealState(QToolButton* button, bool concealed);

} // namespace quorvan
