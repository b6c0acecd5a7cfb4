/*
 * Shows a screen as an overlay route that fills the whole area it is given.
 */
#include "ui/common/page_route.h"

namespace quorvan {

PageRoute::PageRoute(QWidget* content, QWidget* parent) : OverlayRoute(content, parent)
{
    setBarrierDismissible(false);
    content->setAutoFillBackground(true);
}

QRect PageRoute::contentGeometry(const QRect& area, const QSize&) const
{
    return area;
}

QCoro::Task<RouteResult> showPage(const QWidget* context, QWidget* page)
{
    Navigator* nav = Navigator::of(context);
    if (!nav) {
        // No route will take the page over, so it is deleted here and the caller gets no value.
        delete page;
        co_return std::nullopt;
    }
    co_return co_await nav->open(new PageRoute(page));
}

} // namespace quorvan
