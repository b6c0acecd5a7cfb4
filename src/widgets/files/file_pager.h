#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>

class QScrollEvent;
class QScrollPrepareEvent;

namespace quorvan {

// The page area of the file preview: the current page fills it, and a horizontal swipe (a touch
// drag through QScroller, or a two-finger touchpad scroll) slides it aside to show the page next
// to it, built on demand. Let go past a quarter of the width, or with a flick, and the pager
// settles on that neighbour and asks for it (`pageRequested`); otherwise it springs back. The
// caller turns swiping off where the current page needs horizontal drags itself. Other children
// (the full-screen controls) are left where their owner puts them.
class FilePager : public QWidget {
    Q_OBJECT
  public:
    // Builds the page shown for the neighbour `delta` (-1 or 1) steps away while it is swiped into
    // view.
    using NeighbourBuilder = std::function<QWidget*(int delta)>;

    explicit FilePager(NeighbourBuilder neighbour, QWidget* parent = nullptr);

    // Makes `page` the current page; the previous one and any neighbours built go.
    void setCurrentPage(QWidget* page);
    QWidget* currentPage() const { return m_current; }
    // Whether there is a page before and after the current one, and whether swiping is allowed now.
    void setPaging(bool hasPrevious, bool hasNext, bool swipeEnabled);
    bool swipeEnabled() const { return m_swipeEnabled; }
    // How far the pages are slid, in pixels: positive when the next page is coming into view.
    double offset() const { return m_offset; }
    // The neighbour page built so far for `delta` (-1 or 1), or null.
    QWidget* neighbourPage(int delta) const;
    // Builds again a neighbour shown now (its picture has arrived).
    void refreshNeighbour(int delta);

    // The part of the width past which a released swipe changes the page.
    static constexpr double kCommitShare = 0.25;

  Q_SIGNALS:
    // A swipe settled on the neighbour `delta` (-1 or 1) steps away.
    void pageRequested(int delta);

  protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Follows a touchpad swipe or turns a page a sideways notch; true when the event was the
    // pager's.
    bool takeWheel(QWheelEvent* event);
    void watchWheel(QWidget* page);
    void scrollPrepare(QScrollPrepareEvent* event);
    void scrolled(QScrollEvent* event);
    void setOffset(double offset);
    // Lets go of a swipe: on to the neighbour when past the commit share, else back.
    void release();
    void animateTo(double target);
    void layoutPages();
    QWidget* ensureNeighbour(int delta);
    // +1 when the next page lies to the right of the current one, -1 in right-to-left layouts.
    int forward() const;

    NeighbourBuilder m_build;
    QPointer<QWidget> m_current;
    QPointer<QWidget> m_previous;
    QPointer<QWidget> m_next;
    bool m_hasPrevious = false;
    bool m_hasNext = false;
    bool m_swipeEnabled = false;
    bool m_touchpadSwipe = false;
    int m_notches = 0;
    double m_offset = 0;
    QVariantAnimation m_settle;
};

} // namespace quorvan
