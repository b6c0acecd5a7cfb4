/*
 * Places a body next to a side panel that can collapse to a narrow icon strip. The open column and
 * the strip are two pages of one stack, and relayout() picks the page, sets the stack's width and
 * positions the handle. setOpen() is the way in for the handle and the strip's icons: it stores
 * the state, lays out again, emits openChanged and may then scroll to a section. Resizing and
 * showing also call relayout(), because the panel's width follows the window's.
 */
#include "widgets/kit/side_panel_layout.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/motion.h"
#include "widgets/theme/theme_manager.h"

#include <QBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace quorvan {

namespace {

// Fills itself with the theme's surface colour, read at each paint, so a repaint after a theme
// change picks up the new colour.
class Surface : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), currentTheme().scheme.surface);
    }
};

// One icon of the strip, with its badge and optional caption.
class IndicatorView : public QToolButton {
  public:
    IndicatorView(const SidePanelIndicator& ind, QWidget* parent)
        : QToolButton(parent), m_badge(badgeText(ind.count))
    {
        const QColor c = currentTheme().scheme.onSurfaceVariant;
        setIcon(materialIcon(ind.icon, [](const AppTheme& th) { return th.scheme.onSurfaceVariant; }));
        setScaledIconSize(this, 24);
        setToolTip(plainToolTip(ind.label));
        setToolButtonStyle(ind.caption.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextUnderIcon);
        setText(ind.caption);
        setFont(currentTheme().font(TextRole::labelSmall));
        setStyleSheet(QStringLiteral("QToolButton { padding: 10px 4px; color: %1; }").arg(c.name()));
        setScaledFixedWidth(this, 60);
    }

  protected:
    void paintEvent(QPaintEvent* e) override
    {
        QToolButton::paintEvent(e);
        QPainter p(this);
        // Painted after the base class so that the badge lies on top of the icon. The 24 px square
        // is centred, starting at x = 18 for a width of 60, and its top of 10 matches the padding
        // in the style sheet.
        paintBadge(p, QRect((width() - 24) / 2, 10, 24, 24), m_badge);
    }

  private:
    QString m_badge;
};

} // namespace

// The layout makes the content a child of this section. The key is what bringFocusIntoView()
// compares to find the section to scroll to.
SidePanelSection::SidePanelSection(const QString& sectionKey, QWidget* content, QWidget* parent)
    : QWidget(parent), m_key(sectionKey)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
}

// One map for the whole process, created on first use and held in memory only. Layouts with the
// same persistKey share an entry, so a rebuilt screen finds its panel as it was left. The
// reference lets setOpen() write into it.
QHash<QString, bool>& SidePanelLayout::openByKey()
{
    static QHash<QString, bool> map;
    return map;
}

// Two fifths of the width, kept between 300 and 380: 600 gives 240 and so 300, 800 gives 320, and
// 1200 gives 480 and so 380.
int SidePanelLayout::widthFor(int screenWidth)
{
    return std::clamp(static_cast<int>(screenWidth * 0.4), 300, 380);
}

SidePanelLayout::SidePanelLayout(QWidget* body, QWidget* panel, Options options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options))
{
    setObjectName(QStringLiteral("sidePanelLayout"));
    if (!m_options.persistKey.isEmpty()) {
        // A key not stored before starts closed.
        m_open = openByKey().value(m_options.persistKey, false);
    }

    // The open panel: scrolled content, footer, actions.
    auto* column = new Surface;
    auto* cl = new QVBoxLayout(column);
    cl->setContentsMargins(0, 0, 0, 0);
    cl->setSpacing(0);
    auto* inner = new QWidget;
    auto* il = new QVBoxLayout(inner);
    // The handle straddles the panel's edge and its visible pill reaches 10 px into the panel, so
    // the content keeps that much clear.
    const int handleRoom = m_options.collapsible ? 10 : 0;
    // Room for the handle on the side that faces the body.
    const bool roomOnRight = m_options.panelOnStart;
    il->setContentsMargins(roomOnRight ? 0 : handleRoom, 8, roomOnRight ? handleRoom : 0, 0);
    // An empty widget stands in for a null panel, as a layout cannot take a null widget.
    il->addWidget(panel ? panel : new QWidget);
    il->addStretch(1);
    m_scroll = transparentScrollArea(inner);
    cl->addWidget(m_scroll, 1);
    if (m_options.footer) {
        cl->addWidget(m_options.footer);
    }
    if (!m_options.actions.isEmpty()) {
        cl->addWidget(new ActionBottomBar(m_options.actions, nullptr, false, 0, 12, 0));
    }

    // The collapsed strip.
    m_strip = new Surface;
    auto* sl = new QVBoxLayout(m_strip);
    sl->setContentsMargins(2, 8, 2, 8);
    sl->setSpacing(0);
    for (const SidePanelIndicator& ind : m_options.indicators) {
        auto* view = new IndicatorView(ind, m_strip);
        // An indicator whose label can change is given the view and a setter, through which later
        // labels reach the tool tip.
        if (ind.followLabel) {
            ind.followLabel(view, [view](const QString& label) { view->setToolTip(plainToolTip(label)); });
        }
        // The key is copied into the lambda because the click comes long after `ind` has gone out
        // of scope. Opening with it scrolls to the matching section.
        connect(view, &QToolButton::clicked, this, [this, key = ind.sectionKey] { setOpen(true, key); });
        sl->addWidget(view, 0, Qt::AlignHCenter);
    }
    sl->addStretch(1);
    for (QWidget* w : actionBarButtonsAsAppBarActions(m_options.actions, m_strip)) {
        sl->addWidget(w, 0, Qt::AlignHCenter);
    }

    // The order of adding matters: relayout() selects index 0 for the open column and 1 for the
    // strip.
    m_panelStack = new QStackedWidget;
    m_panelStack->addWidget(column);
    m_panelStack->addWidget(m_strip);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QWidget* separator = nullptr;
    // Only a fixed panel gets the dividing line; for a collapsible one the pointer stays null and
    // the loop below skips it.
    if (!m_options.collapsible) {
        separator = new QWidget;
        separator->setFixedWidth(1);
        QColor c = currentTheme().scheme.outlineVariant;
        c.setAlphaF(0.6f);
        separator->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,%4);")
                                     .arg(c.red())
                                     .arg(c.green())
                                     .arg(c.blue())
                                     .arg(c.alpha()));
    }
    const QList<QWidget*> order = m_options.panelOnStart ? QList<QWidget*>{m_panelStack, separator, body}
                                                         : QList<QWidget*>{body, separator, m_panelStack};
    for (QWidget* w : order) {
        if (w) {
            // The body alone stretches, so it takes the width left over by the stack, whose width
            // relayout() fixes.
            row->addWidget(w, w == body ? 1 : 0);
        }
    }

    // The handle is a child of this widget but in no layout, since it overlaps both body and
    // panel; relayout() moves it. Without a collapsible panel it is not created here, and
    // relayout() tests for that.
    if (m_options.collapsible) {
        m_handle = new QToolButton(this);
        m_handle->setObjectName(QStringLiteral("sidePanelHandle"));
        setScaledFixedSize(m_handle, 40, 44);
        m_handle->setAccessibleName(QStringLiteral("button"));
        connect(m_handle, &QToolButton::clicked, this, [this] { setOpen(isCollapsed()); });
    }
    relayout();
}

// The open width is taken from the window and not from this widget, so at a window width of 800
// the panel gets 320 px even where this layout fills only a part of it.
int SidePanelLayout::panelWidth() const
{
    return isCollapsed() ? 64 : widthFor(window() ? window()->width() : width());
}

// The state is saved and laid out before openChanged goes out, so listeners already meet the new
// arrangement. Closing drops the focus key. Scrolling waits for the event loop because the column
// may only just have become the visible page, and the sections have no final positions before
// that.
void SidePanelLayout::setOpen(bool open, const QString& focus)
{
    m_open = open;
    m_focus = open ? focus : QString();
    if (!m_options.persistKey.isEmpty()) {
        openByKey().insert(m_options.persistKey, open);
    }
    relayout();
    Q_EMIT openChanged(open);
    if (!m_focus.isEmpty()) {
        // The focus key lives until the layout has settled once.
        QTimer::singleShot(0, this, [this] {
            bringFocusIntoView();
            m_focus.clear();
        });
    }
}

void SidePanelLayout::bringFocusIntoView()
{
    // The first section with the key wins; when none has it, the scroll position stays.
    for (SidePanelSection* section : m_scroll->findChildren<SidePanelSection*>()) {
        if (section->sectionKey() == m_focus) {
            // Find where the section is in view, then glide there from where the reader is.
            QScrollBar* bar = m_scroll->verticalScrollBar();
            const int from = bar->value();
            // Jumping there and back lets Qt work out the target. From 0 with a target of 400, the
            // bar goes to 400, returns to 0 and then glides to 400; no paint happens in between,
            // as it is all one call.
            m_scroll->ensureWidgetVisible(section, 0, 0);
            const int to = bar->value();
            bar->setValue(from);
            motion::scrollTo(bar, to, 250);
            return;
        }
    }
}

// Can be called at any time after construction and repeated freely, as it derives everything from
// the current state. Page and width come first because they apply without a handle too.
void SidePanelLayout::relayout()
{
    m_panelStack->setCurrentIndex(isCollapsed() ? 1 : 0);
    m_panelStack->setFixedWidth(panelWidth());
    if (!m_handle) {
        return;
    }
    const AppTheme& t = currentTheme();
    const QColor pill = t.scheme.primaryContainer;
    // 10 is half the pill's visible width: the 40 px handle less its two 10 px margins leaves 20,
    // so a large theme radius ends in fully round ends.
    const int radius = std::clamp(qRound(t.radius), 0, 10);
    m_handle->setIcon(
        materialIcon(handlePointsRight() ? QStringLiteral("chevron_right") : QStringLiteral("chevron_left"),
                     t.scheme.primary, 18));
    setScaledIconSize(m_handle, 18);
    m_handle->setStyleSheet(
        QStringLiteral("QToolButton { background: %1; border-radius: %2px; margin: 0 10px; }")
            .arg(pill.name())
            .arg(radius));
    // The tool tip names what a click will do, not the present state.
    m_handle->setToolTip(plainToolTip(
        AppLocalizations::current().text(isCollapsed() ? l10n::key::showDetails : l10n::key::hideDetails)));
    const int w = panelWidth();
    // Centres the 40 px handle on the panel's inner edge. A 380 px panel at the start gives x =
    // 360; at the end of a 1000 px layout it gives 1000 - 380 - 20 = 600, around the edge at 620.
    const int x = m_options.panelOnStart ? w - 20 : width() - w - 20;
    m_handle->move(x, 8);
    // Body and panel are siblings of the handle and could otherwise cover it.
    m_handle->raise();
}

void SidePanelLayout::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

// Before it is shown, the widget may not yet sit in its final window, so the width worked out in
// the constructor can be wrong and is taken again here.
void SidePanelLayout::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    relayout();
}

} // namespace quorvan
