#pragma once

#include "ui/common/navigation.h"

#include <QPointer>
#include <QToolButton>

#include <functional>

namespace quorvan {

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
