#pragma once

#include "widgets/kit/navigation.h"

#include <functional>

namespace quorvan {

// A screen opened over the whole window that closes with a result, like a pushed page. Escape
// asks the screen (`onBack`) instead of dismissing it, so a screen can check before leaving.
class PageRoute : public OverlayRoute {
    Q_OBJECT
  public:
    PageRoute(QWidget* content, std::function<void()> onBack, QWidget* parent = nullptr);

    // Opens `content` over the window of `context` and completes with its result.
    static QCoro::Task<RouteResult> open(const QWidget* context, QWidget* content,
                                         std::function<void()> onBack);
    // Closes the route holding `inside` after the current event pass, so the click or key that
    // asked has finished with the screen; nothing when the screen is gone by then.
    static void closeLater(QWidget* inside, const QVariant& value);
    bool isPage() const override { return true; }

  protected:
    QRect contentGeometry(const QRect& area, const QSize& hint) const override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::function<void()> m_onBack;
};

// Opens `page` as a page route whose Escape closes it without a result.
QCoro::Task<RouteResult> showPage(const QWidget* context, QWidget* page);

} // namespace quorvan
