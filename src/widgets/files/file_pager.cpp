/*
 * Shows one page at a time and slides it sideways by a signed pixel offset, building the neighbour
 * beside it once the offset leaves zero. Touch drags arrive through QScroller events, touchpad
 * swipes through wheel events caught by an event filter, and both end in setOffset, which clamps,
 * builds and lays out. When a slide settles a full width away, the pager returns to rest and emits
 * pageRequested without changing the page itself. The owner answers with setCurrentPage, and
 * setPaging has to say beforehand which neighbours exist.
 */
#include "widgets/files/file_pager.h"

#include <QResizeEvent>
#include <QScrollEvent>
#include <QScrollPrepareEvent>
#include <QScroller>
#include <QScrollerProperties>
#include <QWheelEvent>

#include <cmath>

namespace quorvan {

namespace {

// One notch of a wheel without scroll phases (a tilting wheel, some touchpads).
constexpr int kNotch = 120;

// Hides at once because deleteLater deletes only when control is back in the event loop, and
// clears the slot so it counts as empty from here on. A page destroyed elsewhere has already
// turned the QPointer null.
void discard(QPointer<QWidget>& page)
{
    if (page) {
        page->hide();
        page->deleteLater();
    }
    page = nullptr;
}

} // namespace

FilePager::FilePager(NeighbourBuilder neighbour, QWidget* parent)
    : QWidget(parent), m_build(std::move(neighbour))
{
    setObjectName(QStringLiteral("previewPageArea"));
    QScroller::grabGesture(this, QScroller::TouchGesture);
    QScroller* scroller = QScroller::scroller(this);
    QScrollerProperties properties = scroller->scrollerProperties();
    const QVariant off = QVariant::fromValue(QScrollerProperties::OvershootAlwaysOff);
    properties.setScrollMetric(QScrollerProperties::HorizontalOvershootPolicy, off);
    properties.setScrollMetric(QScrollerProperties::VerticalOvershootPolicy, off);
    scroller->setScrollerProperties(properties);
    // The scroller snaps to whole pages; once it rests on a neighbour, that page is asked for.
    connect(scroller, &QScroller::stateChanged, this, [this](QScroller::State state) {
        if (state == QScroller::Inactive && std::abs(std::abs(m_offset) - width()) < 1.0 && width() > 0) {
            // m_offset is passed as its own target, so animateTo sees no distance left and goes
            // straight to the page request.
            animateTo(m_offset);
        }
    });
    m_settle.setDuration(220);
    m_settle.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_settle, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { setOffset(v.toDouble()); });
    // finished comes when the animation reaches its end, not on stop(), so an interrupted settle
    // requests no page.
    connect(&m_settle, &QVariantAnimation::finished, this, [this] { animateTo(m_offset); });
}

void FilePager::setCurrentPage(QWidget* page)
{
    m_settle.stop();
    m_touchpadSwipe = false;
    if (m_current != page) {
        discard(m_current);
    }
    discard(m_previous);
    discard(m_next);
    m_offset = 0;
    m_current = page;
    if (page) {
        page->setParent(this);
        page->show();
        // Lowered so that other children of the pager, such as controls laid over the page, stay
        // on top.
        page->lower();
        watchWheel(page);
    }
    layoutPages();
}

void FilePager::setPaging(bool hasPrevious, bool hasNext, bool swipeEnabled)
{
    m_hasPrevious = hasPrevious;
    m_hasNext = hasNext;
    m_swipeEnabled = swipeEnabled && (hasPrevious || hasNext);
    // Swiping can be switched off halfway through a slide; both movers are stopped before the
    // offset goes back to zero, or they would push it out again.
    if (!m_swipeEnabled && m_offset != 0) {
        QScroller::scroller(this)->stop();
        m_settle.stop();
        setOffset(0);
    }
}

QWidget* FilePager::neighbourPage(int delta) const
{
    return delta < 0 ? m_previous.data() : m_next.data();
}

void FilePager::refreshNeighbour(int delta)
{
    QPointer<QWidget>& slot = delta < 0 ? m_previous : m_next;
    if (!slot) {
        return;
    }
    discard(slot);
    ensureNeighbour(delta);
    layoutPages();
}

int FilePager::forward() const
{
    return layoutDirection() == Qt::RightToLeft ? -1 : 1;
}

bool FilePager::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::ScrollPrepare:
        scrollPrepare(static_cast<QScrollPrepareEvent*>(event));
        return true;
    case QEvent::Scroll:
        scrolled(static_cast<QScrollEvent*>(event));
        return true;
    default:
        return QWidget::event(event);
    }
}

// Content coordinates of the scroller: the page to the left at 0, the current page at one width,
// the page to the right at two; only the pages that exist are in range.
void FilePager::scrollPrepare(QScrollPrepareEvent* event)
{
    const double w = width();
    if (!m_swipeEnabled || w <= 0) {
        event->ignore();
        return;
    }
    m_settle.stop();
    const bool leftExists = forward() > 0 ? m_hasPrevious : m_hasNext;
    const bool rightExists = forward() > 0 ? m_hasNext : m_hasPrevious;
    // A missing side shrinks the range to the current page. With a width of 800 and an offset of
    // 200, the position is 1000 left to right and 600 right to left; scrolled() turns both back
    // into 200.
    const double minX = leftExists ? 0 : w;
    const double maxX = rightExists ? 2 * w : w;
    QScroller::scroller(this)->setSnapPositionsX({0, w, 2 * w});
    event->setViewportSize(size());
    event->setContentPosRange(QRectF(minX, 0, maxX - minX, 0));
    event->setContentPos(QPointF(w + m_offset * forward(), 0));
    event->accept();
}

void FilePager::scrolled(QScrollEvent* event)
{
    setOffset((event->contentPos().x() - width()) * forward());
}

void FilePager::wheelEvent(QWheelEvent* event)
{
    if (!takeWheel(event)) {
        event->ignore();
    }
}

bool FilePager::eventFilter(QObject* watched, QEvent* event)
{
    // Pages see the wheel first and some take sideways scrolling they have no use for (a scroll
    // area without a horizontal bar); a sideways swipe is the pager's before it reaches them.
    if (event->type() == QEvent::Wheel) {
        return takeWheel(static_cast<QWheelEvent*>(event));
    }
    return QWidget::eventFilter(watched, event);
}

bool FilePager::takeWheel(QWheelEvent* event)
{
    const QPoint pixels = event->pixelDelta();
    const QPoint angle = event->angleDelta();
    // Without pixel deltas the angle stands in: one notch of 120 counts as 40 pixels.
    const double dx = pixels.isNull() ? angle.x() / 3.0 : pixels.x();
    const double dy = pixels.isNull() ? angle.y() / 3.0 : pixels.y();
    switch (event->phase()) {
    case Qt::ScrollBegin:
        m_touchpadSwipe = false;
        return false;
    case Qt::ScrollUpdate:
        if (!m_touchpadSwipe) {
            // The first movement decides: mostly sideways is a page swipe, anything else is not.
            if (!m_swipeEnabled || std::abs(dx) <= std::abs(dy)) {
                return false;
            }
            m_touchpadSwipe = true;
            m_settle.stop();
        }
        // Content follows the fingers: a positive delta brings the page on the left into view.
        setOffset(m_offset - dx * forward());
        event->accept();
        return true;
    case Qt::ScrollMomentum:
        if (m_touchpadSwipe) {
            event->accept();
        }
        return m_touchpadSwipe;
    case Qt::ScrollEnd:
        if (!m_touchpadSwipe) {
            return false;
        }
        m_touchpadSwipe = false;
        release();
        event->accept();
        return true;
    case Qt::NoScrollPhase:
        break;
    }
    // No phases to follow (a tilting wheel, some touchpads): a sideways notch turns one page.
    if (!m_swipeEnabled || std::abs(angle.x()) <= std::abs(angle.y())) {
        return false;
    }
    // A change of direction drops the part of a notch collected so far. Two events of 60 make one
    // page turn; 60 and then -60 make none.
    if ((m_notches > 0) != (angle.x() > 0)) {
        m_notches = 0;
    }
    m_notches += angle.x();
    if (std::abs(m_notches) >= kNotch) {
        const int delta = (m_notches > 0 ? -1 : 1) * forward();
        m_notches = 0;
        if ((delta < 0 && m_hasPrevious) || (delta > 0 && m_hasNext)) {
            Q_EMIT pageRequested(delta);
        }
    }
    // Taken even below a full notch or at the first or last page, so the page does not scroll
    // sideways in between.
    event->accept();
    return true;
}

// Covers the children present at this moment. Calling it again for the same page is harmless,
// since Qt moves an installed filter rather than adding it twice.
void FilePager::watchWheel(QWidget* page)
{
    page->installEventFilter(this);
    for (QWidget* child : page->findChildren<QWidget*>()) {
        child->installEventFilter(this);
    }
}

void FilePager::setOffset(double offset)
{
    const double w = width();
    const double low = m_hasPrevious ? -w : 0;
    const double high = m_hasNext ? w : 0;
    m_offset = std::clamp(offset, low, high);
    if (m_offset > 0) {
        ensureNeighbour(1);
    } else if (m_offset < 0) {
        ensureNeighbour(-1);
    }
    layoutPages();
}

// At a width of 800 the commit line is 200 pixels: 201 goes on to the neighbour, 200 springs back.
void FilePager::release()
{
    const double w = width();
    double target = 0;
    if (m_offset > w * kCommitShare && m_hasNext) {
        target = w;
    } else if (m_offset < -w * kCommitShare && m_hasPrevious) {
        target = -w;
    }
    animateTo(target);
}

// Runs in two passes: the first starts the animation towards the target, and its finished handler
// calls again with no distance left, which then either requests the neighbour or rests. A target
// less than a pixel away skips the first pass.
void FilePager::animateTo(double target)
{
    if (std::abs(target - m_offset) >= 1.0) {
        m_settle.stop();
        m_settle.setStartValue(m_offset);
        m_settle.setEndValue(target);
        m_settle.start();
        return;
    }
    const double w = width();
    if (w > 0 && std::abs(std::abs(target) - w) < 1.0) {
        const int delta = target > 0 ? 1 : -1;
        // Back to rest first: the owner puts the neighbour's page in the middle in answer.
        m_offset = 0;
        layoutPages();
        Q_EMIT pageRequested(delta);
        return;
    }
    setOffset(target);
}

QWidget* FilePager::ensureNeighbour(int delta)
{
    QPointer<QWidget>& slot = delta < 0 ? m_previous : m_next;
    if (!slot && m_build) {
        slot = m_build(delta);
        if (slot) {
            slot->setParent(this);
            slot->show();
            slot->lower();
            watchWheel(slot);
        }
    }
    return slot;
}

// Width 800, offset 200: left to right the current page sits at -200 and the next at 600; right to
// left they sit at 200 and -600. Neighbours not being slid in are hidden.
void FilePager::layoutPages()
{
    const int w = width();
    const int h = height();
    const int shift = int(std::lround(m_offset * forward()));
    if (m_current) {
        m_current->setGeometry(-shift, 0, w, h);
    }
    if (m_next) {
        m_next->setGeometry(w * forward() - shift, 0, w, h);
        m_next->setVisible(m_offset > 0);
    }
    if (m_previous) {
        m_previous->setGeometry(-w * forward() - shift, 0, w, h);
        m_previous->setVisible(m_offset < 0);
    }
}

void FilePager::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutPages();
}

} // namespace quorvan
