/*
 * Fills the host's whole area with one content widget and waits until it closes. Opening wraps the
 * content in a route and hands it to the navigator of the context's window. Escape only runs the
 * callback given at opening, and that callback decides whether the route closes.
 */
#include "widgets/kit/page_route.h"

#include <QKeyEvent>
#include <QPointer>
#include <QTimer>

namespace quorvan {

PageRoute::PageRoute(QWidget* content, std::function<void()> onBack, QWidget* parent)
    : OverlayRoute(content, parent), m_onBack(std::move(onBack))
{
    setBarrierDismissible(false);
    setBarrierColor(Qt::transparent);
    // The barrier is transparent, so the content paints its own background to cover the page
    // below.
    content->setAutoFillBackground(true);
}

QCoro::Task<RouteResult> PageRoute::open(const QWidget* context, QWidget* content,
                                         std::function<void()> onBack)
{
    Navigator* nav = Navigator::of(context);
    if (!nav) {
        // No route took the content in, so it is deleted here, and the caller gets the same empty
        // result as after a dismissal.
        delete content;
        co_return std::nullopt;
    }
    co_return co_await nav->open(new PageRoute(content, std::move(onBack)));
}

void PageRoute::closeLater(QWidget* inside, const QVariant& value)
{
    QPointer<QWidget> watch(inside);
    QTimer::singleShot(0, inside, [watch, value] {
        if (watch) {
            closeRoute(watch, value);
        }
    });
}

QRect PageRoute::contentGeometry(const QRect& area, const QSize&) const
{
    return area;
}

QCoro::Task<RouteResult> showPage(const QWidget* context, QWidget* page)
{
    QPointer<QWidget> view(page);
    return PageRoute::open(context, page, [view] {
        if (view) {
            closeRoute(view);
        }
    });
}

void PageRoute::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        if (m_onBack) {
            m_onBack();
        }
        // Accepted even without a callback, so Escape goes no further.
        event->accept();
        return;
    }
    OverlayRoute::keyPressEvent(event);
}

} // namespace quorvan
