/*
 * Paints a 52 by 32 switch and, when clicked, hands the opposite of its state to the change
 * action. It does not flip itself: the knob moves once setChecked is called from outside.
 */
#include "widgets/kit/app_switch.h"

#include "widgets/theme/theme_manager.h"

#include <QPainter>

namespace quorvan {

AppSwitch::AppSwitch(bool value, std::function<void(bool)> onChanged, QWidget* parent)
    : QAbstractButton(parent), m_onChanged(std::move(onChanged))
{
    setObjectName(QStringLiteral("appSwitch"));
    // Must precede setChecked, which Qt ignores on a button that is not checkable.
    setCheckable(true);
    setChecked(value);
    setEnabled(static_cast<bool>(m_onChanged));
    setFixedSize(52, 32);
}

void AppSwitch::nextCheckState()
{
    if (m_onChanged) {
        m_onChanged(!isChecked());
    }
}

void AppSwitch::paintEvent(QPaintEvent*)
{
    const AppTheme& t = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) {
        p.setOpacity(0.38);
    }
    const QRectF track(1, 1, width() - 2, height() - 2);
    const bool on = isChecked();
    p.setPen(on ? Qt::NoPen : QPen(t.scheme.outline, 2));
    p.setBrush(on ? t.scheme.primary : t.scheme.surfaceContainerHighest);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = on ? 24 : 16;
    // The track runs from x 1 to 51, so the knob's centre is at 51 - 4 - 12 = 35 when on and 1 + 8
    // + 8 - 4 = 13 when off.
    const double cx = on ? track.right() - 4 - d / 2 : track.left() + 8 + d / 2 - 4;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? t.scheme.onPrimary : t.scheme.outline);
    p.drawEllipse(QPointF(cx, track.center().y()), d / 2, d / 2);
}

} // namespace quorvan
