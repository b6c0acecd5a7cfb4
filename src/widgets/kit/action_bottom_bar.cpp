/*
 * Turns a list of action descriptions into buttons, either in a bottom bar or as separate app-bar
 * buttons, and draws count badges over their icons. Both button classes turn the count into text
 * once, at construction, and paint it after the base class has drawn the button. The bar switches
 * between its narrow and wide look in relayout, which runs on each resize. A description without a
 * callback gives a disabled button.
 */
#include "widgets/kit/action_bottom_bar.h"

#include "widgets/kit/device_utils.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QGraphicsDropShadowEffect>
#include <QPainter>

namespace quorvan {

QString badgeText(std::optional<int> count)
{
    // Negative counts are treated like 0 and give no badge.
    if (!count || *count < 1) {
        return QString();
    }
    return *count >= 100 ? FormatUtils::localizeDigits(QStringLiteral("99+"))
                         : FormatUtils::localizeInt(*count);
}

// Empty text draws nothing, so a caller may pass its badge unchecked. Painter state is saved and
// restored, leaving the caller's pen, brush and font as they were.
void paintBadge(QPainter& p, const QRect& iconRect, const QString& text)
{
    if (text.isEmpty()) {
        return;
    }
    const AppTheme& t = currentTheme();
    QFont f = t.font(TextRole::labelSmall);
    f.setPixelSize(scaledPx(10));
    f.setWeight(QFont::Bold);
    const QFontMetrics fm(f);
    const int h = 16;
    // The width never drops below the height, so a short text sits in a circle: 6 px of text gives
    // max(16, 14) = 16, while 20 px gives a 28 px pill.
    const int w = std::max(h, fm.horizontalAdvance(text) + 8);
    // Centred near the icon's right edge and raised above its top. For a 20 px icon at (0, 0),
    // right() is 19, so a 16 px pill starts at x = 19 - 8 = 11 and y = 0 - 8 + 2 = -6. The button
    // needs that room above the icon, or the badge is cut off.
    const QRect pill(iconRect.right() - w / 2, iconRect.top() - h / 2 + 2, w, h);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(t.scheme.error);
    p.drawRoundedRect(pill, h / 2.0, h / 2.0);
    p.setFont(f);
    p.setPen(t.scheme.onError);
    p.drawText(pill, Qt::AlignCenter, text);
    p.restore();
}

// An icon-only button drops both text and badge; its label lives on as tooltip and accessible
// name.
ActionBarButtonView::ActionBarButtonView(const ActionBarButton& b, QWidget* parent)
    : QPushButton(b.iconOnly ? QString() : b.label, parent),
      m_badge(b.iconOnly ? QString() : badgeText(b.badgeCount))
{
    setProperty("variant", "tonal");
    setToolTip(plainToolTip(b.label));
    setAccessibleName(b.label);
    const int iconSize = b.iconOnly ? 20 : 18;
    setIcon(materialIcon(b.icon, [](const AppTheme& th) { return th.scheme.onSecondaryContainer; }));
    setScaledIconSize(this, iconSize);
    setStyleSheet(b.iconOnly ? QStringLiteral("QPushButton { padding: 14px; }")
                             : QStringLiteral("QPushButton { padding: 14px 12px; }"));
    setEnabled(static_cast<bool>(b.onPressed));
    if (b.onPressed) {
        // The lambda keeps its own copy of the callback, so the description need not outlive the
        // constructor.
        connect(this, &QPushButton::clicked, this, [fn = b.onPressed] { fn(); });
    }
}

void ActionBarButtonView::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (!m_badge.isEmpty()) {
        QPainter p(this);
        const int textWidth = fontMetrics().horizontalAdvance(text());
        // The icon leads its label: on the left, or on the right in a right-to-left layout.
        const int groupLeft = (width() - textWidth - iconSize().width() - 4) / 2;
        // Icon, 4 px gap and text are taken as one centred group. With a width of 200, text of 80
        // and an icon of 18, the group starts at (200 - 80 - 18 - 4) / 2 = 49; right to left, the
        // icon is at 49 + 80 + 4 = 133.
        const int left = isRightToLeft() ? groupLeft + textWidth + 4 : groupLeft;
        paintBadge(p,
                   QRect(left, (height() - iconSize().height()) / 2, iconSize().width(), iconSize().height()),
                   m_badge);
    }
}

ActionBottomBar::ActionBottomBar(const QList<ActionBarButton>& buttons, QWidget* header, bool showDivider,
                                 int bottomInset, int horizontalPadding, int maxWidth, QWidget* parent)
    : QWidget(parent), m_bottomInset(bottomInset), m_maxWidth(maxWidth), m_padding(horizontalPadding)
{
    setObjectName(QStringLiteral("actionBottomBar"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (header) {
        column->addWidget(header);
        // The divider separates header from buttons, so without a header showDivider has no effect
        // and m_divider stays null.
        if (showDivider) {
            m_divider = new QWidget(this);
            m_divider->setFixedHeight(1);
            m_divider->setStyleSheet(
                QStringLiteral("background: %1;").arg(currentTheme().scheme.primary.name()));
            auto* holder = new QHBoxLayout;
            holder->setContentsMargins(horizontalPadding, 0, horizontalPadding, 0);
            holder->addWidget(m_divider);
            column->addLayout(holder);
        }
    }
    m_row = new QWidget(this);
    auto* row = new QHBoxLayout(m_row);
    row->setSpacing(8);
    row->setContentsMargins(0, 0, 0, 0);
    for (const ActionBarButton& b : buttons) {
        auto* view = new ActionBarButtonView(b, m_row);
        m_views << view;
        // Labelled buttons share the spare width equally; icon-only ones take no share of it.
        row->addWidget(view, b.iconOnly ? 0 : 1);
    }
    auto* centre = new QHBoxLayout;
    centre->setContentsMargins(horizontalPadding, 8, horizontalPadding, 8);
    centre->addWidget(m_row, 0, Qt::AlignHCenter);
    column->addLayout(centre);
    m_row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Zero or a negative maximum leaves the row uncapped.
    if (m_maxWidth > 0) {
        m_row->setMaximumWidth(m_maxWidth);
    }
    repaintOnThemeChange(this);
}

bool ActionBottomBar::isNarrow() const
{
    return DeviceUtils::isSinglePane(this);
}

// Narrow windows get the bottom inset and lose divider and shadow; wide ones get the reverse.
void ActionBottomBar::relayout()
{
    const bool narrow = isNarrow();
    if (m_divider) {
        m_divider->setVisible(!narrow);
    }
    // The platform reports no bottom safe-area inset on the desktop.
    const int extra = narrow ? std::clamp(m_bottomInset, 0, m_bottomInset) : 0;
    if (auto* l = qobject_cast<QVBoxLayout*>(layout())) {
        l->setContentsMargins(0, 0, 0, extra);
    }
    // Testing for an existing effect means the shadow is created or removed only when the width
    // class changes, not on each resize step. Qt deletes the old effect when it is replaced by
    // null.
    if (!narrow && !graphicsEffect()) {
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(12);
        shadow->setOffset(0, -1);
        shadow->setColor(QColor(0, 0, 0, 40));
        setGraphicsEffect(shadow);
    } else if (narrow && graphicsEffect()) {
        setGraphicsEffect(nullptr);
    }
}

void ActionBottomBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void ActionBottomBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), currentTheme().scheme.surface);
}

// Unlike the bottom-bar button, this one keeps its badge when icon-only.
AppBarActionButton::AppBarActionButton(const ActionBarButton& b, QWidget* parent)
    : QToolButton(parent), m_badge(badgeText(b.badgeCount))
{
    const AppTheme& t = currentTheme();
    setToolTip(plainToolTip(b.label));
    setAccessibleName(b.label);
    setIcon(materialIcon(b.icon, [plain = b.iconOnly](const AppTheme& th) {
        return plain ? th.iconColor : th.scheme.onSecondaryContainer;
    }));
    setScaledIconSize(this, 24);
    if (!b.iconOnly) {
        setStyleSheet(QStringLiteral("QToolButton { background: %1; padding: 8px; }")
                          .arg(t.scheme.secondaryContainer.name()));
    }
    setEnabled(static_cast<bool>(b.onPressed));
    if (b.onPressed) {
        connect(this, &QToolButton::clicked, this, [fn = b.onPressed] { fn(); });
    }
}

void AppBarActionButton::paintEvent(QPaintEvent* event)
{
    QToolButton::paintEvent(event);
    QPainter p(this);
    // The 24 px square matches the icon size set in the constructor and is centred: a 40 px button
    // puts it at (8, 8).
    paintBadge(p, QRect((width() - 24) / 2, (height() - 24) / 2, 24, 24), m_badge);
}

// Keeps the order of the descriptions. With a null parent the buttons have no owner until the
// caller places them in a widget or layout.
QList<QWidget*> actionBarButtonsAsAppBarActions(const QList<ActionBarButton>& buttons, QWidget* parent)
{
    QList<QWidget*> out;
    for (const ActionBarButton& b : buttons) {
        out << new AppBarActionButton(b, parent);
    }
    return out;
}

} // namespace quorvan
