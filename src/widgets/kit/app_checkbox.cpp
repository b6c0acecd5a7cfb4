/*
 * Draws a checkbox by hand from the theme colours and reports taps through a callback instead of
 * changing its own state. A tap reaches nextCheckState, the owner decides, and the box looks
 * different only after the owner calls setChecked. Without a callback it is disabled.
 */
#include "widgets/kit/app_checkbox.h"

#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace quorvan {

AppCheckbox::AppCheckbox(bool value, std::function<void(bool)> onChanged, double size, QWidget* parent)
    : QAbstractButton(parent), m_onChanged(std::move(onChanged)), m_size(size)
{
    setObjectName(QStringLiteral("appCheckbox"));
    setCheckable(true);
    setChecked(value);
    setEnabled(static_cast<bool>(m_onChanged));
    // Rounded up so a fractional side is not cut off: 18 at a scale of 1.25 is 22.5, giving a 23
    // px widget.
    const int side = static_cast<int>(std::ceil(boxSide()));
    setFixedSize(side, side);
}

double AppCheckbox::boxSide() const
{
    return m_size * currentAppearance().appScale;
}

double AppCheckbox::cornerRadius() const
{
    return 0.3 * currentAppearance().roundedOnlyRadius();
}

QSize AppCheckbox::sizeHint() const
{
    const int side = static_cast<int>(std::ceil(boxSide()));
    return {side, side};
}

// Replaces the base class version, which would toggle the button itself.
void AppCheckbox::nextCheckState()
{
    // The owner holds the value; a tap only reports the wish.
    if (m_onChanged) {
        m_onChanged(!isChecked());
    }
}

void AppCheckbox::paintEvent(QPaintEvent*)
{
    const AppTheme& t = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 2 px pen reaches 1 px outside the path, so the box is inset by 1 to keep its outline
    // inside the widget.
    const QRectF box(1, 1, boxSide() - 2, boxSide() - 2);
    const double r = cornerRadius();
    QColor outline;
    QColor fill = Qt::transparent;
    if (isEnabled()) {
        outline = isChecked() ? t.scheme.outline : t.scheme.outlineVariant;
        if (isChecked()) {
            fill = t.scheme.primary;
        }
    } else {
        // Multiplies with the outline's alpha below: 0.5 times 0.38 is about 0.19.
        p.setOpacity(0.5);
        outline = t.scheme.onSurface;
        outline.setAlphaF(0.38f);
        if (isChecked()) {
            fill = outline;
        }
    }
    p.setPen(QPen(outline, 2));
    p.setBrush(fill);
    p.drawRoundedRect(box, r, r);
    if (isChecked()) {
        const QColor mark = isEnabled() ? t.scheme.onPrimary : t.scheme.surface;
        p.setPen(QPen(mark, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // Tick points are fractions of the box, so they scale with it: a width of 20 starts the
        // tick at (5.4, 11.4).
        const double s = box.width();
        QPainterPath tick;
        tick.moveTo(box.left() + s * 0.22, box.top() + s * 0.52);
        tick.lineTo(box.left() + s * 0.42, box.top() + s * 0.72);
        tick.lineTo(box.left() + s * 0.78, box.top() + s * 0.30);
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    }
}

} // namespace quorvan
