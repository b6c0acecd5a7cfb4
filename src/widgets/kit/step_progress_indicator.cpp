/*
 * Paints two small widgets straight from the current theme: a centred row of numbered step dots
 * joined by bars, and a rounded tag holding a code. Neither has child widgets; each computes its
 * own size hint, and painting relies on the same measures, the dot and bar widths for the row and
 * `chipFont` for the tag.
 */
#include "widgets/kit/step_progress_indicator.h"

#include "widgets/kit/format_utils.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QPainter>

namespace quorvan {

StepProgressIndicator::StepProgressIndicator(int stepCount, int currentStep, int dotSize, int connectorWidth,
                                             QWidget* parent)
    : QWidget(parent), m_count(stepCount), m_current(currentStep), m_dot(dotSize), m_connector(connectorWidth)
{
    setObjectName(QStringLiteral("stepProgressIndicator"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    repaintOnThemeChange(this);
}

void StepProgressIndicator::setCurrentStep(int step)
{
    // Steps count from 0 and are not clamped: a value equal to the step count ticks every dot, a
    // negative one leaves all idle. The size does not depend on the step, so a repaint is enough.
    m_current = step;
    update();
}

QString StepProgressIndicator::stepLabel(int step) const
{
    return FormatUtils::localizeInt(step + 1);
}

QSize StepProgressIndicator::sizeHint() const
{
    // Four steps at the default sizes give 4 * 32 + 3 * 40 = 248 by 32; the `max` keeps zero steps
    // from counting a bar of negative width.
    return {m_count * m_dot + std::max(0, m_count - 1) * m_connector, m_dot};
}

void StepProgressIndicator::paintEvent(QPaintEvent*)
{
    const AppTheme& t = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor idle = t.scheme.surfaceContainerHighest;
    int x = (width() - sizeHint().width()) / 2;
    const int y = (height() - m_dot) / 2;
    // With four steps and current step 2, dots 0 and 1 get a check, dot 2 is filled and shows 3,
    // dot 3 is idle and shows 4; the bars before 1 and 2 are primary.
    for (int i = 0; i < m_count; ++i) {
        if (i > 0) {
            p.fillRect(QRect(x, y + m_dot / 2 - 1, m_connector, 2),
                       barIsPrimary(i) ? t.scheme.primary : idle);
            x += m_connector;
        }
        const QRect dot(x, y, m_dot, m_dot);
        // Reset for each dot, since drawing a number leaves a pen set that would outline the next
        // ellipse.
        p.setPen(Qt::NoPen);
        p.setBrush(isReached(i) ? t.scheme.primary : idle);
        p.drawEllipse(dot);
        const QColor fg = isReached(i) ? t.scheme.onPrimary : t.scheme.onSurfaceVariant;
        if (isCompleted(i)) {
            // A 32-pixel dot gets an 18-pixel mark. `center()` of an even-sized `QRect` rounds
            // down, here to offset 15, so the added 1 puts the mark at 7 and leaves 7 pixels on
            // either side.
            const int mark = qRound(m_dot * 0.55);
            materialIcon(QStringLiteral("check"), fg, mark)
                .paint(&p,
                       QRect(dot.center().x() - mark / 2 + 1, dot.center().y() - mark / 2 + 1, mark, mark));
        } else {
            TextStyle style = styleOf(t.textTheme, TextRole::labelLarge);
            style.weight = 700;
            p.setFont(style.toFont(t.textScale));
            p.setPen(fg);
            p.drawText(dot, Qt::AlignCenter, stepLabel(i));
        }
        x += m_dot;
    }
}

DeviceCodeChip::DeviceCodeChip(const QString& code, QWidget* parent) : QWidget(parent), m_code(code)
{
    setObjectName(QStringLiteral("deviceCodeChip"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    repaintOnThemeChange(this);
}

QFont DeviceCodeChip::chipFont() const
{
    TextStyle style = styleOf(currentTheme().textTheme, TextRole::labelMedium);
    style.weight = 700;
    QFont f = style.toFont(currentTheme().textScale);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    // Qt 6.4 cannot ask for tabular figures; the Noto digits are already fixed-width.
    return f;
}

QSize DeviceCodeChip::sizeHint() const
{
    // Measured with the font that `paintEvent` draws with, letter spacing included; the extras
    // leave 6 pixels at each side and 1 above and below.
    const QFontMetrics fm(chipFont());
    return {fm.horizontalAdvance(m_code) + 12, fm.height() + 2};
}

void DeviceCodeChip::paintEvent(QPaintEvent*)
{
    const AppTheme& t = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(t.scheme.primaryContainer);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
    p.setFont(chipFont());
    p.setPen(t.scheme.onPrimaryContainer);
    p.drawText(rect(), Qt::AlignCenter, m_code);
}

} // namespace quorvan
