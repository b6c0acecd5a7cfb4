/*
 * Lays out a row of flat buttons over a painted background, and supplies a button type that shows
 * a changing state and opens a panel. The bar makes its own buttons through segment() and takes
 * the sync and backup widgets ready-made from its Actions callbacks. A StatusBarSegment stores
 * what setSummary gives it and draws from that copy, so a theme change can redraw it without a new
 * summary. Its panels reach the bar's actions through barAction, which looks for the bar only when
 * the action runs, so a segment can be built before it is placed.
 */
#include "widgets/home/desktop_status_bar.h"

#include "foundation/l10n/app_localizations.h"
#include "widgets/kit/busy_spinner.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/panel_button.h"
#include "widgets/kit/themed_label.h"
#include "widgets/menus/app_actions.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>
#include <QToolButton>

namespace quorvan {

namespace {

QString segmentSheet(const AppTheme& t, const QColor& color)
{
    // The sheet takes whole pixels, and the cap of 6 keeps the corners modest on a low bar: a
    // theme radius of 12 gives 6, one of 4.5 gives 4.
    const int radius = int(std::clamp(currentAppearance().cornerRadius(), 0.0, 6.0));
    return QStringLiteral("QToolButton{color:%1;font-size:%4px;padding:0 6px;border:none;border-radius:%2px;}"
                          "QToolButton:hover{background:%3;}")
        .arg(color.name())
        .arg(radius)
        .arg(t.scheme.surfaceContainerHigh.name())
        .arg(scaledPx(11));
}

} // namespace

StatusBarSegment::StatusBarSegment(PanelBuilder panelBuilder, QWidget* parent)
    : QToolButton(parent), m_builder(std::move(panelBuilder)), m_spinner(new BusySpinner(12, 1.5, this))
{
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setScaledIconSize(this, 14);
    setScaledFixedHeight(this, 28);
    setScaledFixedSize(m_spinner, 12, 12);
    // The spinner lies over the button, so without this a click on it would not reach the button
    // and open the panel.
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_spinner->hide();
    connect(this, &QToolButton::clicked, this, &StatusBarSegment::toggle);
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, &StatusBarSegment::restyle);
    restyle();
}

void StatusBarSegment::setSummary(const StatusSummary& summary, const QString& tooltip)
{
    m_summary = summary;
    setText(summary.text);
    setToolTip(plainToolTip(tooltip));
    restyle();
}

// Rebuilds sheet, icon and spinner from m_summary and the current theme. Tone, busy state and
// theme all affect the colours, so setSummary and themeChanged both end here.
void StatusBarSegment::restyle()
{
    const AppTheme& t = currentTheme();
    const QColor color = statusToneColor(t.scheme, m_summary.tone);
    setStyleSheet(segmentSheet(t, color));
    if (m_summary.busy) {
        // The spinner stands where the icon would be.
        QPixmap blank(iconSize() * devicePixelRatioF());
        // A transparent icon of the usual size holds the room, so the text does not shift when the
        // busy state starts or ends.
        blank.fill(Qt::transparent);
        setIcon(QIcon(blank));
        m_spinner->setColor(color);
        m_spinner->show();
    } else {
        setIcon(m_summary.icon.isEmpty() ? QIcon() : materialIcon(m_summary.icon, color, iconSize().width()));
        m_spinner->hide();
    }
    // Places the spinner again even though the button may not have changed size; the null event
    // skips the base handler.
    resizeEvent(nullptr);
}

void StatusBarSegment::resizeEvent(QResizeEvent* event)
{
    if (event) {
        QToolButton::resizeEvent(event);
    }
    // Centres the spinner on the icon's room, past the sheet's 6 px padding. With scaledPx(6) at
    // 6, a 14 px icon and a 12 px spinner, x is 6 + 1 = 7; in a right-to-left button 100 px wide
    // it becomes 100 - 7 - 12 = 81.
    const int x = scaledPx(6) + (iconSize().width() - m_spinner->width()) / 2;
    m_spinner->move(isRightToLeft() ? width() - x - m_spinner->width() : x,
                    (height() - m_spinner->height()) / 2);
}

void StatusBarSegment::toggle()
{
    // m_route is a QPointer, so it reads null once the route is destroyed and cannot dangle
    // between clicks.
    togglePanelRoute(this, m_route, m_builder, [this](QWidget* panel) -> OverlayRoute* {
        return new PopoverRoute(new PopoverCard(panel, 0, 12.0), this, 4);
    });
}

std::function<void()> StatusBarSegment::barAction(std::function<void()> DesktopStatusBar::Actions::*member)
{
    // The guard must be tested before anything else: the lambda holds a bare `this`, and
    // parentWidget() on a destroyed segment would be undefined behaviour.
    return [this, alive = m_tasks.guard(), member] {
        if (!alive) {
            return;
        }
        for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
            if (auto* bar = qobject_cast<DesktopStatusBar*>(w)) {
                // The member pointer picks one callback out of the bar's Actions; one that was
                // left empty does nothing.
                if (const auto& action = bar->actions().*member) {
                    action();
                }
                return;
            }
        }
    };
}

DesktopStatusBar::DesktopStatusBar(Actions actions, QWidget* parent)
    : QWidget(parent), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("desktopStatusBar"));
    setScaledFixedHeight(this, 28);
    const AppLocalizations l10n = AppLocalizations::of(parent);
    using namespace l10n::key;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(0);
    row->addWidget(
        segment(QStringLiteral("search"),
                l10n.text(statusBarCommands) + QStringLiteral("  ") + shortcutLabel(KeyCombo{Qt::Key_K}),
                l10n.text(commandPalette), m_actions.onOpenCommandPalette));
    // Starts without text, and so as a bare icon, until setItemCount supplies the first count.
    m_count = segment(QStringLiteral("inventory"), QString(), QString(), {});
    m_count->setObjectName(QStringLiteral("statusItemCount"));
    m_count->setEnabled(true);
    m_count->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(m_count, 1);
    row->addSpacing(16);
    row->addStretch(4);
    if (m_actions.syncSegment) {
        // The callback may be set and still return null, in which case the row simply has no such
        // segment.
        if (QWidget* sync = m_actions.syncSegment()) {
            row->addWidget(sync);
        }
    }
    if (m_actions.backupSegment) {
        if (QWidget* backup = m_actions.backupSegment()) {
            row->addWidget(backup);
        }
    }
    if (m_actions.onAppearance) {
        QToolButton* palette = segment(QStringLiteral("palette"), QString(), l10n.text(appearance), {});
        palette->setObjectName(QStringLiteral("statusAppearance"));
        // Connected here and not through segment()'s onTap, because the callback needs the button
        // itself as the panel's anchor and that exists only after segment() returns.
        connect(palette, &QToolButton::clicked, this, [this, palette] { m_actions.onAppearance(palette); });
        row->addWidget(palette);
    }
    auto* lock =
        segment(QStringLiteral("lock_outline"), QString(), l10n.text(statusBarLock), m_actions.onLock);
    lock->setObjectName(QStringLiteral("statusLock"));
    row->addWidget(lock);
    // Relative times in the segments stay current.
    m_tick = new QTimer(this);
    m_tick->setInterval(30000);
    connect(m_tick, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    m_tick->start();
    connect(&ThemeManager::instance(), &ThemeManager::themeChanged, this, [this] {
        const int count = m_itemCount;
        // Resetting to -1 gets past the equality test in setItemCount, so the text is set again.
        // Before any count has arrived, the saved value is -1 too, the test holds and the label
        // stays empty.
        m_itemCount = -1;
        setItemCount(count);
    });
}

QToolButton* DesktopStatusBar::segment(const QString& icon, const QString& text, const QString& tooltip,
                                       std::function<void()> onTap)
{
    // Made without a parent; adding it to the bar's row layout gives it the bar as parent, which
    // then owns it. A caller that does not add it must take ownership.
    auto* b = new QToolButton;
    b->setAutoRaise(true);
    b->setIcon(materialIcon(icon, [](const AppTheme& t) { return t.scheme.onSurfaceVariant; }));
    setScaledIconSize(b, 14);
    b->setText(text);
    b->setToolButtonStyle(text.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    setScaledFixedHeight(b, 28);
    if (!tooltip.isEmpty()) {
        b->setToolTip(plainToolTip(tooltip));
    }
    // The sheet is given as a function of the theme, not as a finished string, so it can be worked
    // out anew for another theme.
    styleWithTheme(b, [](const AppTheme& t) {
        const int radius = int(std::clamp(currentAppearance().cornerRadius(), 0.0, 6.0));
        return QStringLiteral(
                   "QToolButton{color:%1;font-size:%4px;padding:0 6px;border:none;border-radius:%2px;}"
                   "QToolButton:hover{background:%3;}")
            .arg(t.scheme.onSurfaceVariant.name())
            .arg(radius)
            .arg(t.scheme.surfaceContainerHigh.name())
            .arg(scaledPx(11));
    });
    // An empty function is left unconnected, since calling one throws std::bad_function_call.
    if (onTap) {
        connect(b, &QToolButton::clicked, this, [onTap] { onTap(); });
    }
    return b;
}

void DesktopStatusBar::setItemCount(int count)
{
    if (count == m_itemCount) {
        return;
    }
    m_itemCount = count;
    m_count->setText(AppLocalizations::of(this).format(l10n::key::backupSummaryItems, count));
    // segment() chose the icon-only style because the text was empty then; without this switch the
    // count would not show.
    m_count->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
}

QString DesktopStatusBar::itemCountText() const
{
    return m_count->text();
}

void DesktopStatusBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const AppTheme& t = currentTheme();
    p.fillRect(rect(), t.scheme.surface);
    p.setPen(QPen(t.scheme.outlineVariant, 0.5));
    // A pen 0.5 wide centred on y = 0.25 covers 0 to 0.5, so the hairline lies wholly inside the
    // widget; at y = 0 its upper half would be clipped.
    p.drawLine(QPointF(0, 0.25), QPointF(width(), 0.25));
}

} // namespace quorvan
