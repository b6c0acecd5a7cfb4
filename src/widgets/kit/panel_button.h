#pragma once

#include "widgets/kit/navigation.h"

#include <QPointer>
#include <QToolButton>

#include <functional>

namespace quorvan {

// A panel on the popup surface with its outline and the user's corners (at most `maxRadius`),
// `padding` pixels around it.
class PopoverCard : public QWidget {
    Q_OBJECT
  public:
    PopoverCard(QWidget* panel, int padding, double maxRadius, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double m_maxRadius;
};

// Closes the panel `open` when it is showing; otherwise builds one (given the action that closes
// it), wraps it in the route `makeRoute` makes and opens that over the anchor's window.
void togglePanelRoute(QWidget* anchor, QPointer<OverlayRoute>& open,
                      const std::function<QWidget*(std::function<void()> close)>& builder,
                      const std::function<OverlayRoute*(QWidget* panel)>& makeRoute);

// An information icon button: a tooltip summary on hover, and a panel of details on click,
// anchored under the button on wide windows and as a bottom sheet on narrow ones.
class PanelButton : public QToolButton {
    Q_OBJECT
  public:
    // Builds the panel's content, given the action that closes whatever holds it.
    using PanelBuilder = std::function<QWidget*(std::function<void()> close)>;

    PanelButton(const QString& label, const QString& summary, PanelBuilder panelBuilder,
                const QString& icon = QStringLiteral("info_outline"), QWidget* parent = nullptr);

    // The open popover or sheet, if any.
    OverlayRoute* openPanel() const { return m_route; }
    bool isSheet() const { return m_sheet; }

  private:
    void toggle();

    PanelBuilder m_builder;
    QPointer<OverlayRoute> m_route;
    bool m_sheet = false;
};

} // namespace quorvan
