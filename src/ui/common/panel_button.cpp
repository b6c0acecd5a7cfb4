/*
 * Draws an icon button that opens a caller-built panel and closes it on a second click. toggle()
 * builds the panel afresh for each opening, wraps it in a bottom sheet on single-pane windows or
 * in a PopoverBody otherwise, and hands the route to the navigator. The button holds the route by
 * QPointer, so a deleted route counts as closed.
 */
#include "ui/common/panel_button.h"

#include "ui/app_theme/app_scale.h"
#include "ui/app_theme/theme_manager.h"
#include "ui/common/device_utils.h"
#include "ui/common/icons.h"
#include "ui/common/navigation.h"
#include "ui/common/themed_label.h"

#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quorvan {

namespace {

// The popover's body: the panel in a 360-pixel-wide card.
class PopoverBody : public QWidget {
  public:
    explicit PopoverBody(QWidget* panel)
    {
        setScaledFixedWidth(this, 360);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->addWidget(panel);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& t = currentTheme();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(t.popupOutline, 1));
        p.setBrush(t.popupBackground);
        const double r = currentAppearance().cornerRadius();
        // The half-pixel inset puts the 1-pixel pen on whole pixels: at a width of 360 the outline
        // runs from 0.5 to 359.5 and is not cut off.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    }
};

} // namespace

PanelButton::PanelButton(const QString& label, const QString& summary, PanelBuilder panelBuilder,
                         const QString& icon, QWidget* parent)
    : QToolButton(parent), m_builder(std::move(panelBuilder))
{
    setObjectName(QStringLiteral("panelButton"));
    setAccessibleName(label);
    setToolTip(plainToolTip(summary));
    setToolTipDuration(-1);
    setIcon(materialIcon(icon, [](const AppTheme& th) { return th.scheme.onSurfaceVariant; }));
    setScaledIconSize(this, 22);
    setAutoRaise(true);
    connect(this, &QToolButton::clicked, this, &PanelButton::toggle);
}

void PanelButton::toggle()
{
    if (m_route && !m_route->isFinished()) {
        m_route->dismiss();
        return;
    }
    Navigator* nav = Navigator::of(this);
    if (!nav || !m_builder) {
        return;
    }
    m_sheet = DeviceUtils::isSinglePane(this);
    // The panel needs its close action before the route around it exists, so the action reads a
    // shared holder that is filled in below. Called while the panel is being built, it does
    // nothing.
    auto holder = std::make_shared<QPointer<OverlayRoute>>();
    auto close = [holder] {
        if (*holder) {
            (*holder)->dismiss();
        }
    };
    QWidget* panel = m_builder(close);
    OverlayRoute* route = nullptr;
    if (m_sheet) {
        QScrollArea* scroll = transparentScrollArea(panel);
        // In a host 700 high, a panel hint of 300 gives a minimum of 324, while a hint of 900 is
        // held to 700 and the rest scrolls.
        scroll->setMinimumHeight(std::min(panel->sizeHint().height() + 24, nav->host()->height()));
        route = new BottomSheetRoute(scroll);
    } else {
        route = new PopoverRoute(new PopoverBody(panel), this, 4);
    }
    *holder = route;
    m_route = route;
    nav->open(route);
}

} // namespace quorvan
