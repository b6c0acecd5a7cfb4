/*
 * Shows a long list of one-time-code entries while building widgets only for the rows in sight.
 * setEntries() stores the list, works out the scroll range from one height shared by the rows, and
 * has placeViews() find the rows that meet the viewport. That method takes each widget from the
 * m_views cache or makes it with the factory, then hides those that dropped out of sight.
 * Scrolling and resizing run the same placement. m_views finds widgets by entry key and m_placed
 * by position, and trimCache() limits the hidden ones.
 */
#include "widgets/otp/otp_entries_view.h"

#include "widgets/otp/otp_display_widget.h"
#include "widgets/theme/theme_manager.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace quorvan {

namespace {

// Hidden widgets kept for entries that may come back (a search typed and taken back).
constexpr int kKeptHidden = 120;
constexpr int kCardHeight = 140;

// Searches the view's descendants for the code widget; a view without one counts as not revealed.
// trimCache() uses this to spare views whose code is open.
bool showsRevealedCode(const OtpEntryView* view)
{
    const auto* code = view->findChild<OtpDisplayWidget*>();
    return code && code->isCodeVisible();
}

} // namespace

OtpEntryView::OtpEntryView(bool card, bool tinted, std::function<void()> onOpen)
    : m_card(card), m_tinted(tinted), m_onOpen(std::move(onOpen))
{
    setCursor(Qt::PointingHandCursor);
    setObjectName(card ? QStringLiteral("otpCard") : QStringLiteral("otpTile"));
}

void OtpEntryView::setTinted(bool tinted)
{
    // placeViews() calls this on every scroll step, so a repaint is asked for only when the tint
    // really changes.
    if (tinted != m_tinted) {
        m_tinted = tinted;
        update();
    }
}

void OtpEntryView::mouseReleaseEvent(QMouseEvent* event)
{
    // The release must fall inside the entry, so pressing on it and dragging away before letting
    // go opens nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        m_onOpen();
    }
}

void OtpEntryView::paintEvent(QPaintEvent*)
{
    const AppTheme& t = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_card) {
        const double r = currentAppearance().cornerRadius();
        p.setPen(QPen(t.scheme.outlineVariant, 1));
        p.setBrush(t.cardColor);
        // Half a pixel of inset puts the 1 px outline on whole pixels and keeps it inside the
        // widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    } else if (m_tinted) {
        QColor tint = t.scheme.surfaceContainerHighest;
        tint.setAlphaF(0.3);
        p.fillRect(rect(), tint);
    }
}

OtpEntriesView::OtpEntriesView(Factory factory, QWidget* parent)
    : QAbstractScrollArea(parent), m_factory(std::move(factory))
{
    setObjectName(QStringLiteral("otpEntries"));
    // The keys go to the codes' own buttons, not to the area around them, which has nothing to
    // press.
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
}

// Field "otp" of item "abc" at version 3 gives "abc:3:otpc" as a card and "abc:3:otpt" as a row. A
// new version thus gets a freshly built widget, and cards and rows, which the factory builds
// differently, are not mixed up.
QString OtpEntriesView::keyOf(const OtpEntry& entry, bool card)
{
    return entry.item.id + QLatin1Char(':') + QString::number(entry.item.version) + QLatin1Char(':') +
           entry.field.key + QLatin1Char(card ? 'c' : 't');
}

void OtpEntriesView::setEntries(const QList<OtpEntry>& entries, int columns, bool cards)
{
    if (cards != m_cards) {
        m_tileHeight = 0;
    }
    m_entries = entries;
    // The column count is a divisor in the row arithmetic, so it is held at 1 or more.
    m_columns = std::max(1, columns);
    m_cards = cards;
    // The members are set before this call because a new range can move the scroll bar, which runs
    // placeViews() at once through scrollContentsBy().
    updateScrollRange();
    placeViews();
}

int OtpEntriesView::spacing() const
{
    return m_cards ? scaledPx(8) : 0;
}

QMargins OtpEntriesView::margins() const
{
    const int side = m_cards ? scaledPx(12) : 0;
    return {side, scaledPx(4), side, scaledPx(12)};
}

int OtpEntriesView::rowHeight()
{
    if (m_cards) {
        return scaledPx(kCardHeight);
    }
    if (m_tileHeight <= 0 && !m_entries.isEmpty()) {
        // Every row has the same lines: one measured row gives the height of all.
        const QString key = keyOf(m_entries.first(), false);
        OtpEntryView* view = m_views.value(key);
        if (!view) {
            view = m_factory(m_entries.first(), false);
            view->setParent(viewport());
            view->hide();
            // The measured widget goes into the cache, so placeViews() uses it instead of building
            // the first entry again.
            m_views.insert(key, view);
        }
        m_tileHeight = std::max(1, view->sizeHint().height());
    }
    return std::max(1, m_tileHeight);
}

void OtpEntriesView::updateScrollRange()
{
    // Rounds up, so a partly filled last row counts: 7 entries in 3 columns give (7 + 2) / 3 = 3
    // rows.
    const int rows = (int(m_entries.size()) + m_columns - 1) / m_columns;
    const QMargins m = margins();
    // Three rows of cards, with sizes left unscaled, need 4 + 3 * 140 + 2 * 8 + 12 = 452 px; in a
    // viewport 300 px high the bar then runs from 0 to 152.
    const int content = rows == 0 ? 0 : m.top() + rows * rowHeight() + (rows - 1) * spacing() + m.bottom();
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, content - viewport()->height()));
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(std::max(1, rowHeight() / 3));
}

void OtpEntriesView::placeViews()
{
    QHash<int, QPointer<OtpEntryView>> placed;
    if (!m_entries.isEmpty()) {
        const QMargins m = margins();
        const int rowH = rowHeight();
        const int step = rowH + spacing();
        const int top = verticalScrollBar()->value();
        const int width = viewport()->width() - m.left() - m.right();
        const int columnWidth = std::max(1, (width - (m_columns - 1) * spacing()) / m_columns);
        const int rows = (int(m_entries.size()) + m_columns - 1) / m_columns;
        // With unscaled cards a step is 148 px. Scrolled to 300 in a viewport 400 px high, the
        // first row is (300 - 4) / 148 = 2 and the last (700 - 4) / 148 = 4. The clamp covers the
        // margins above and below the rows.
        const int firstRow = std::clamp((top - m.top()) / step, 0, rows - 1);
        const int lastRow = std::clamp((top + viewport()->height() - m.top()) / step, 0, rows - 1);
        for (int row = firstRow; row <= lastRow; ++row) {
            for (int column = 0; column < m_columns; ++column) {
                const int position = row * m_columns + column;
                if (position >= m_entries.size()) {
                    break;
                }
                const OtpEntry& entry = m_entries[position];
                const QString key = keyOf(entry, m_cards);
                OtpEntryView* view = m_views.value(key);
                if (!view) {
                    view = m_factory(entry, m_cards);
                    view->setParent(viewport());
                    m_views.insert(key, view);
                }
                // A kept widget can return at another position after a search, so the striping is
                // set again at each placement.
                view->setTinted(!m_cards && position % 2 == 0);
                // In a right-to-left layout the columns are counted from the right edge, so the
                // first entry of a row stands at the right.
                const int x = isRightToLeft() ? viewport()->width() - m.right() - (column + 1) * columnWidth -
                                                    column * spacing()
                                              : m.left() + column * (columnWidth + spacing());
                view->setGeometry(x, m.top() + row * step - top, columnWidth, rowH);
                view->show();
                placed.insert(position, view);
            }
        }
    }
    for (const QPointer<OtpEntryView>& old : std::as_const(m_placed)) {
        // Compares widgets, not positions: an entry that only moved in the list is still placed
        // and must stay shown.
        if (old && !std::any_of(placed.cbegin(), placed.cend(), [&](const auto& v) { return v == old; })) {
            old->hide();
        }
    }
    m_placed = placed;
    // Trimming comes last, when the views in sight are shown and those that left it are hidden.
    trimCache();
}

void OtpEntriesView::trimCache()
{
    int hidden = 0;
    for (auto it = m_views.begin(); it != m_views.end();) {
        OtpEntryView* view = it.value();
        // A null pointer here means the widget was destroyed elsewhere, so only its key is left to
        // remove.
        if (!view) {
            it = m_views.erase(it);
            continue;
        }
        // The counter comes last in the test, so it rises only for hidden views with no revealed
        // code: 120 of them stay and further ones are deleted. Which ones go follows the hash
        // order, not their age. isHidden(), unlike a visibility test, does not count views as
        // hidden just because their window is.
        if (view->isHidden() && !showsRevealedCode(view) && ++hidden > kKeptHidden) {
            view->deleteLater();
            it = m_views.erase(it);
            continue;
        }
        ++it;
    }
}

OtpEntryView* OtpEntriesView::viewAt(int position) const
{
    // A position out of sight has no entry in the hash, and the default QPointer it gives is null.
    return m_placed.value(position);
}

void OtpEntriesView::ensureVisible(int position)
{
    if (position < 0 || position >= m_entries.size()) {
        return;
    }
    const int step = rowHeight() + spacing();
    const int y = margins().top() + (position / m_columns) * step;
    QScrollBar* bar = verticalScrollBar();
    if (y < bar->value()) {
        bar->setValue(y);
    } else if (y + rowHeight() > bar->value() + viewport()->height()) {
        // Scrolls just far enough to bring the row's bottom edge to the viewport's. Moving the bar
        // also places the widgets, so viewAt() can find the entry afterwards.
        bar->setValue(y + rowHeight() - viewport()->height());
    }
}

void OtpEntriesView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The viewport's height decides the scroll range and its width the column width, so both are
    // worked out again.
    updateScrollRange();
    placeViews();
}

void OtpEntriesView::scrollContentsBy(int, int)
{
    // The distances are not needed, as each view's place is computed afresh from the scroll bar's
    // value.
    placeViews();
}

} // namespace quorvan
