/*
 * Draws a three-quarter arc that turns while the widget is shown. A timer advances the angle and
 * asks for a repaint, and the show and hide events start and stop it, so a hidden spinner costs no
 * ticks.
 */
#include "widgets/kit/busy_spinner.h"

#include "widgets/theme/theme_manager.h"

#include <QPainter>

namespace quorvan {

BusySpinner::BusySpinner(int size, double stroke, QWidget* parent) : QWidget(parent), m_stroke(stroke)
{
    setFixedSize(size, size);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 8) % 360;
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color.isValid() ? m_color : currentTheme().scheme.primary, m_stroke);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const qreal inset = m_stroke / 2.0 + 0.5;
    // Qt counts sixteenths of a degree anticlockwise, so the negated start makes the arc turn
    // clockwise.
    p.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -m_angle * 16, 270 * 16);
}

void BusySpinner::showEvent(QShowEvent*)
{
    m_timer.start();
}

void BusySpinner::hideEvent(QHideEvent*)
{
    m_timer.stop();
}

} // namespace quorvan
