#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStackedWidget>
#include <QVariant>
#include <QWidget>

#include <functional>

#include <optional>

class QAbstractButton;
class QPushButton;

namespace quorvan {

class SnackBarHost;

// What a route was closed with; none when it was dismissed (barrier, Escape, outside click).
using RouteResult = std::optional<QVariant>;

// The pages of a window, one shown at a time. Popped pages are deleted.
class PageStack : public QStackedWidget {
    Q_OBJECT
  public:
    explicit PageStack(QWidget* parent = nullptr);

    void push(QWidget* page);
    // Keeps the first page; answers false when there is nothing to pop.
    bool pop();
    void replace(QWidget* page);
    void popToFirst();
    int depth() const { return count(); }
    QWidget* top() const { return currentWidget(); }

  Q_SIGNALS:
    void pagesChanged();

  private:
    void removeAndDelete(QWidget* page);
};

// A modal layer over the window's content: a barrier that covers the host and one content
// view placed by the subclass. Closing it completes the awaiting caller with a result.
class OverlayRoute : public QWidget {
    Q_OBJECT
  public:
    explicit OverlayRoute(QWidget* content, QWidget* parent = nullptr);
    ~OverlayRoute() override;

    QWidget* content() const { return m_content; }
    // The control the content focused before the route took it in, if it still exists.
    QWidget* chosenFocus() const { return m_chosenFocus; }
    void setBarrierColor(const QColor& color) { m_barrier = color; }
    void setBarrierDismissible(bool dismissible) { m_dismissible = dismissible; }
    bool barrierDismissible() const { return m_dismissible; }
    bool isFinished() const { return m_finished; }
    // A whole screen opened over the window (an item's page), rather than a dialog, sheet,
    // popover or drawer that waits for an answer.
    virtual bool isPage() const { return false; }

    // Closes with a value (dismissed = false) or without one.
    void close(const QVariant& value);
    void dismiss();
    // The route that holds a view, if any.
    static OverlayRoute* enclosing(const QWidget* view);
    // Lays out again the route whose content is `content`, after the content's own layout
    // changed (parts shown or hidden): the route sized it when it opened.
    static void relayoutAround(const QWidget* content);

    // Lays the content out inside the host's rectangle.
    virtual void relayout();
    // The content's controls that Tab reaches, in the order it reaches them.
    QList<QWidget*> tabChain() const;
    // The shown, enabled button marked default (QPushButton::setDefault): the route's main action.
    QPushButton* defaultButton() const;

  Q_SIGNALS:
    void finished(const QVariant& value, bool dismissed);

  protected:
    virtual QRect contentGeometry(const QRect& area, const QSize& hint) const = 0;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Tab and Shift+Tab cycle inside the route; focus never reaches the page below.
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void finish(const QVariant& value, bool dismissed);
    // A control that had the keys was disabled or hidden (a flow it started is running): the
    // route holds the keys until it comes back, rather than a button next to it.
    void parkFocus(QWidget* control);

    QWidget* m_content;
    QPointer<QWidget> m_chosenFocus;
    QPointer<QWidget> m_parked;
    QColor m_barrier;
    bool m_dismissible = true;
    bool m_finished = false;
};

// A dialog centred horizontally; `verticalAlignment` from -1 (top) to 1 (bottom).
class DialogRoute : public OverlayRoute {
    Q_OBJECT
  public:
    explicit DialogRoute(QWidget* content, double verticalAlignment = 0.0, QWidget* parent = nullptr);
    void setMaximumContentSize(const QSize& size) { m_maxSize = size; }
    // The dialog's size as a function of the window's, asked again whenever the window changes
    // size; the content's own size hint and the maximum are then not consulted.
    void setSizeForArea(std::function<QSize(const QSize& area)> sizeForArea)
    {
        m_sizeForArea = std::move(sizeForArea);
    }

  protected:
    QRect contentGeometry(const QRect& area, const QSize& hint) const override;

  private:
    double m_alignment;
    QSize m_maxSize{560, 10000};
    std::function<QSize(const QSize& area)> m_sizeForArea;
};

// A sheet rising from the bottom edge, sized to its content up to the full height, with a
// drag handle.
class BottomSheetRoute : public OverlayRoute {
    Q_OBJECT
  public:
    explicit BottomSheetRoute(QWidget* content, QWidget* parent = nullptr);
    static QWidget* wrap(QWidget* content);
    // How wide a sheet is over an area of the given width.
    static int sheetWidth(int areaWidth);

  protected:
    QRect contentGeometry(const QRect& area, const QSize& hint) const override;
};

// A panel anchored `gap` pixels under a view; transparent barrier, closed by a click outside.
class PopoverRoute : public OverlayRoute {
    Q_OBJECT
  public:
    PopoverRoute(QWidget* content, QWidget* anchor, int gap = 4, QWidget* parent = nullptr);

  protected:
    QRect contentGeometry(const QRect& area, const QSize& hint) const override;

  private:
    QPointer<QWidget> m_anchor;
    int m_gap;
};

// A panel sliding in from the start side, full height.
class DrawerRoute : public OverlayRoute {
    Q_OBJECT
  public:
    explicit DrawerRoute(QWidget* content, int width = 304, QWidget* parent = nullptr);

  protected:
    QRect contentGeometry(const QRect& area, const QSize& hint) const override;

  private:
    int m_width;
};

// The navigation of one window: its page stack, the overlay routes above it and the
// snack-bar host. Views find it with Navigator::of(view).
class Navigator : public QObject {
    Q_OBJECT
  public:
    // Fills `host` with a page stack; overlays and snack bars cover `host`.
    explicit Navigator(QWidget* host);
    ~Navigator() override;

    static Navigator* of(const QWidget* view);
    // The outermost navigator above `view`: the window's own, which outlives the screens that
    // come and go inside it (a sign-out replaces them). Null when there is none.
    static Navigator* outermost(const QWidget* view);

    QWidget* host() const { return m_host; }
    PageStack* pages() const { return m_pages; }
    SnackBarHost* snackBars() const { return m_snackBars; }

    void push(QWidget* page) { m_pages->push(page); }
    bool pop() { return m_pages->pop(); }
    void replace(QWidget* page) { m_pages->replace(page); }
    void popToFirst() { m_pages->popToFirst(); }

    // Shows the route over everything and completes when it closes.
    QCoro::Task<RouteResult> open(OverlayRoute* route);
    // Shows the route when nobody waits for its answer.
    void present(OverlayRoute* route);
    // Runs a dialog's task (it shows a route and ends when the route closes) when nobody waits
    // for it: the navigator owns it as it owns the route.
    void present(QCoro::Task<> dialog);
    int openRouteCount() const;
    OverlayRoute* topRoute() const;
    // True when no route is open and the view lies on the page shown.
    bool isTopmost(const QWidget* view) const;
    // True when the view lies on the page shown and whatever is open over it is a page
    // (OverlayRoute::isPage), no dialog waiting for an answer.
    bool isUnderPagesOnly(const QWidget* view) const;

  Q_SIGNALS:
    void routesChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Gives the focus to `route`: its first field or control, else the route itself.
    static void focusRoute(OverlayRoute* route);
    // Gives the keys back to `opener` once it is shown and enabled again, unless they went
    // elsewhere meanwhile; null stops waiting.
    void waitToReturnFocus(QWidget* opener, Qt::FocusReason reason);

    QWidget* m_host;
    PageStack* m_pages;
    SnackBarHost* m_snackBars;
    QList<QPointer<OverlayRoute>> m_routes;
    QPointer<QWidget> m_returnFocus;
    Qt::FocusReason m_returnReason = Qt::OtherFocusReason;
    TaskScope m_tasks{QStringLiteral("Navigator")};
};

// Shorthands for views.
QCoro::Task<RouteResult> showDialog(const QWidget* context, QWidget* content, bool barrierDismissible = true);
QCoro::Task<RouteResult> showBottomSheet(const QWidget* context, QWidget* content);
QCoro::Task<RouteResult> showPopover(QWidget* anchor, QWidget* content);
QCoro::Task<RouteResult> showDrawer(const QWidget* context, QWidget* content);
// Closes the route that holds the view with a value.
void closeRoute(const QWidget* inside, const QVariant& value = QVariant());
// Escape presses `button` on a route that the barrier and Escape do not dismiss: a form whose
// input a stray click must not lose is still put away from the keyboard as its Cancel puts it.
void pressOnEscape(QAbstractButton* button);

} // namespace quorvan
