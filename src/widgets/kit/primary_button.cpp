/*
 * Keeps the button's look derived from a few stored fields: the setters store a value and call
 * refresh(), which works out the enabled state, text, icon, colours and style sheet again from
 * those fields and the current theme. A theme change and a resize lead to the same place, the
 * latter because the elided text depends on the width. A click reaches the stored callback through
 * one connection made in the constructor. sizeHint() measures the stored label and not the shown
 * text, so neither eliding nor the busy state changes the size asked for.
 */
#include "widgets/kit/primary_button.h"
#include "widgets/fonts/app_fonts.h"

#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/button_text.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QGraphicsDropShadowEffect>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace quorvan {

// The spinner has to exist before refresh() runs at the end, since refresh() shows or hides it and
// sets its colour without a null check.
PrimaryButton::PrimaryButton(const QString& label, std::function<void()> onPressed, const QString& icon,
                             bool filled, QWidget* parent)
    : QPushButton(parent), m_label(label), m_icon(icon), m_onPressed(std::move(onPressed)), m_filled(filled)
{
    setObjectName(QStringLiteral("primaryButton"));
    m_spinner = new BusySpinner(20, 2, this);
    m_spinner->hide();
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 38));
    shadow->setOffset(0, 2);
    shadow->setBlurRadius(8);
    setGraphicsEffect(shadow);
    setCursor(Qt::PointingHandCursor);
    // The busy flag and the callback are read at the moment of the click, so setOnPressed() takes
    // effect without a new connection.
    connect(this, &QPushButton::clicked, this, [this] {
        if (!m_loading && m_onPressed) {
            m_onPressed();
        }
    });
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &PrimaryButton::refresh);
    refresh();
}

// An empty function is allowed and disables the button, as refresh() enables it only while there
// is something to call.
void PrimaryButton::setOnPressed(std::function<void()> onPressed)
{
    m_onPressed = std::move(onPressed);
    refresh();
}

void PrimaryButton::setLabel(const QString& label)
{
    if (label == m_label) {
        return;
    }
    m_label = label;
    updateGeometry();
    refresh();
}

void PrimaryButton::setLoading(bool loading)
{
    m_loading = loading;
    refresh();
}

void PrimaryButton::setMaxLines(int lines)
{
    // Zero or a negative count becomes 1; otherwise the width allowed for the text in refresh()
    // would be zero or less.
    m_maxLines = std::max(1, lines);
    refresh();
}

void PrimaryButton::setDestructive(bool destructive)
{
    m_destructive = destructive;
    refresh();
}

QSize PrimaryButton::sizeHint() const
{
    // Measured on the whole label, so that the button asks for room before eliding.
    const int iconRoom = m_icon.isEmpty() ? 0 : 28;
    // 16 px above and below the text, and room for letters that reach outside the line (Nastaliq).
    const int height = std::max(52, fontMetrics().height() + 2 * glyphOverflow(font()) + 32);
    // 48 is the style sheet's 24 px padding on both sides. A label 100 px wide with an icon asks
    // for 100 + 48 + 28 + 8 = 184 px.
    return QSize(fontMetrics().horizontalAdvance(m_label) + 48 + iconRoom + 8, height);
}

void PrimaryButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    // No layout places the spinner, so it is centred by hand at each new size.
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
    refresh();
}

void PrimaryButton::paintEvent(QPaintEvent*)
{
    // Drawn through the shadow's off-screen picture, whose painter starts left to right: the
    // label's alignment follows the button's own direction, or a right-to-left label stands at
    // the far end from its icon.
    QStylePainter painter(this);
    painter.setLayoutDirection(layoutDirection());
    QStyleOptionButton option;
    initStyleOption(&option);
    painter.drawControl(QStyle::CE_PushButton, option);
}

void PrimaryButton::refresh()
{
    const AppTheme& t = currentTheme();
    const double r = currentAppearance().cornerRadius();
    setEnabled(!m_loading && static_cast<bool>(m_onPressed));
    m_spinner->setVisible(m_loading);
    const QColor fill = m_destructive ? t.scheme.error : t.scheme.primary;
    const QColor fg = m_filled ? (m_destructive ? t.scheme.onError : t.scheme.onPrimary)
                               : (m_destructive ? t.scheme.error : t.primaryText);
    m_spinner->setColor(fg);
    // While busy only the spinner shows; the label still names the button.
    setAccessibleName(m_label);
    if (m_loading) {
        setText(QString());
        setIcon(QIcon());
    } else {
        // At 184 px with an icon, 184 - 48 - 28 = 108 px remain for the text. The line count
        // multiplies that budget, so two lines elide at 216 px. A button not yet visible keeps the
        // whole label, as its width may not be final.
        const int available = width() - 48 - (m_icon.isEmpty() ? 0 : 28);
        setText(
            literalMnemonic(isVisible() && available > 0
                                ? fontMetrics().elidedText(m_label, Qt::ElideRight, available * m_maxLines)
                                : m_label));
        setIcon(m_icon.isEmpty() ? QIcon() : materialIcon(m_icon, fg, 20));
    }
    const QString bg = m_filled ? fill.name() : t.scheme.surfaceContainerLow.name();
    // The arg() calls fill the lowest free places in turn: %1 and %2, then %3, then %4 and %5.
    // While loading, the disabled colours repeat the normal ones, so a busy button does not turn
    // grey although it is disabled.
    setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border-radius: %3px; padding: 16px 24px;"
                       " font-weight: 600; text-align: center; }"
                       "QPushButton:disabled { background: %4; color: %5; }")
            .arg(bg, fg.name())
            .arg(qRound(r))
            .arg(m_loading ? bg : QStringLiteral("rgba(128,128,128,40)"),
                 m_loading ? fg.name() : QStringLiteral("rgba(128,128,128,160)")));
}

} // namespace quorvan
