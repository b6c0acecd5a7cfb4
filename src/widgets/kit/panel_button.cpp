/*
 * Shows a panel, built on demand, in an overlay route and puts it away on the next click. A click
 * runs toggle, which passes the button's guarded route pointer to togglePanelRoute; that either
 * dismisses the open route or builds a panel, has it wrapped and presents it. The sheet or popover
 * form is chosen anew at each opening, so a resized window gets the right one next time.
 */
#include "widgets/kit/panel_button.h"

#include "widgets/kit/device_utils.h"
#include "widgets/kit/navigation.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/app_scale.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quorvan {

PopoverCard::PopoverCard(QWidget* panel, int padding, double maxRadius, QWidget* parent)
    : QWidget(parent), m_maxRadius(maxRadius)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->addWidget(panel);
    repaintOnThemeChange(this);
}

void PopoverCard::paintEvent(QPaintEvent*)
{
    const AppTheme& t = currentTheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.popupOutline, 1));
    p.setBrush(t.popupBackground);
    // With a maximum of 8, a user radius of 12 is drawn as 8 and one of 4 stays 4. The maximum
    // must not be negative, since std::clamp needs ordered bounds.
    const double r = std::clamp(currentAppearance().cornerRadius(), 0.0, m_maxRadius);
    // The half-pixel inset centres the 1-pixel outline on the edge pixels, so none of it is
    // clipped.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
}

void togglePanelRoute(QWidget* anchor, QPointer<OverlayRoute>& open,
                      const std::function<QWidget*(std::function<void()> close)>& builder,
                      const std::function<OverlayRoute*(QWidget* panel)>& makeRoute)
{
    // A closed route may still exist for a while; once finished it counts as closed, and the click
    // opens a new panel.
    if (open && !open->isFinished()) {
        open->dismiss();
        return;
    }
    Navigator* nav = Navigator::of(anchor);
    if (!nav || !builder) {
        return;
    }
    // The builder needs the close action before the route exists, so the action shares a slot that
    // is filled after makeRoute. Called before that, or once the route is deleted, it does
    // nothing.
    auto holder = std::make_shared<QPointer<OverlayRoute>>();
    QWidget* panel = builder([holder] {
        if (*holder) {
            (*holder)->dismiss();
        }
    });
    if (!panel) {
        return;
    }
    OverlayRoute* route = makeRoute(panel);
    *holder = route;
    open = route;
    nav->present(route);
}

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
    togglePanelRoute(this, m_route, m_builder, [this](QWidget* panel) -> OverlayRoute* {
        m_sheet = DeviceUtils::isSinglePane(this);
        if (m_sheet) {
            // The sheet runs edge to edge: the panel keeps the card's inner space from them.
            panel->setContentsMargins(16, 0, 16, 16);
            QScrollArea* scroll = transparentScrollArea(panel);
            const QWidget* host = Navigator::of(this)->host();
            const int room = host->height();
            // Wrapped text is as tall as its lines at the sheet's width.
            int wanted = panel->sizeHint().height();
            if (panel->hasHeightForWidth()) {
                wanted = std::max(wanted, panel->heightForWidth(BottomSheetRoute::sheetWidth(host->width())));
            }
            // A scroll area caps its own size hint, so the minimum height carries the panel's. A
            // panel wanting 340 in a host 800 high gets 364; in a host 350 high it gets 350 and
            // scrolls.
            scroll->setMinimumHeight(std::min(wanted + 24, room));
            return new BottomSheetRoute(scroll);
        }
        // The popover's body: the panel in a 360-pixel-wide card.
        auto* card = new PopoverCard(panel, 16, 1000.0);
        setScaledFixedWidth(card, 360);
        return new PopoverRoute(card, this, 4);
    });
}

} // namespace quorvan
