#pragma once

#include "ui/common/navigation.h"

#include <QCoro/QCoroTask>

namespace quorvan {

// A screen opened on top of the current one, covering the whole window; closes with a value
// (closeRoute) or without one (Escape, a back button calling closeRoute without a value).
class PageRoute : public OverlayRoute {
    Q_OBJECT
  public:
    explicit PageRoute(QWidget* content, QWidget* parent = nullptr);

  protected:
    QRect contentGeometry(const QRect& area, const QSize& hint) const override;
};

// Opens `page` on top of the window of `context` and completes when it closes.
QCoro::Task<RouteResult> showPage(const QWidget* context, QWidget* page);

} // namespace quorvan
