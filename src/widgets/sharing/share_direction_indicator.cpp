/*
 * Reduces an item's share rows to one optional direction and draws that direction as a small
 * badge. The widget and the list delegates share the static measuring and painting functions, so
 * both depend on the same proportions. In the widget a new direction goes through setDirection,
 * which refreshes tooltip, layout size and pixels together.
 */
#include "widgets/sharing/share_direction_indicator.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QPainter>
#include <QPainterPath>

namespace quorvan {

// Revoked rows and rows expired at nowMs count for nothing, so an item whose shares have all ended
// gives the same none as an item never shared.
std::optional<ShareDirection> shareDirectionOf(const QList<sharing::SharedItem>& shares, qint64 nowMs)
{
    bool out = false;
    bool in = false;
    for (const auto& share : shares) {
        if (share.isRevoked || share.isExpiredAt(nowMs)) {
            // Skipped before ownership is looked at: a revoked own row beside a live received one
            // gives incoming, not both.
            continue;
        }
        (share.isOwn() ? out : in) = true;
    }
    if (out && in) {
        return ShareDirection::both;
    }
    if (out) {
        return ShareDirection::outgoing;
    }
    if (in) {
        return ShareDirection::incoming;
    }
    return std::nullopt;
}

ShareDirectionIndicator::ShareDirectionIndicator(std::optional<ShareDirection> direction, int size,
                                                 std::optional<QString> deviceLabel, QWidget* parent)
    : QWidget(parent), m_direction(direction), m_size(size), m_deviceLabel(std::move(deviceLabel))
{
    setObjectName(QStringLiteral("shareDirectionIndicator"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    refreshToolTip();
    repaintOnThemeChange(this);
}

// Joins up to two lines, the direction and the device. Either may be missing, and with neither the
// result is empty.
QString ShareDirectionIndicator::tooltipText(std::optional<ShareDirection> direction,
                                             const std::optional<QString>& deviceLabel,
                                             const AppLocalizations& l10n)
{
    QString text;
    if (direction) {
        switch (*direction) {
        case ShareDirection::outgoing:
            text = l10n.text(l10n::key::sharedOutgoingTooltip);
            break;
        case ShareDirection::incoming:
            text = l10n.text(l10n::key::sharedIncomingTooltip);
            break;
        case ShareDirection::both:
            text = l10n.text(l10n::key::sharedBothTooltip);
            break;
        }
    }
    if (sharing::hasText(deviceLabel)) {
        const QString on = l10n.format(l10n::key::sharedOnDevice, *deviceLabel);
        text = text.isEmpty() ? on : text + u'\n' + on;
    }
    return text;
}

// The arrow takes up width only when there is a direction, so the layout must ask for the size
// again as well as repaint. The device label stays as constructed.
void ShareDirectionIndicator::setDirection(std::optional<ShareDirection> direction)
{
    m_direction = direction;
    refreshToolTip();
    updateGeometry();
    update();
}

void ShareDirectionIndicator::refreshToolTip()
{
    const QString text = tooltipText(m_direction, m_deviceLabel, AppLocalizations::of(this));
    setToolTip(text.isEmpty() ? QString() : plainToolTip(text));
}

// At size 16 and a scale of 1 the paddings round to 5 and 3 and the arrow to 12, giving 38 by 22
// with a direction and 26 by 22 without.
QSize ShareDirectionIndicator::badgeSize(std::optional<ShareDirection> direction, int size)
{
    const int s = scaledPx(size);
    const int arrow = direction ? qRound(s * 0.75) : 0;
    const int padX = qRound(s * 0.3);
    const int padY = qRound(s * 0.2);
    return {2 * padX + s + arrow, 2 * padY + s};
}

QSize ShareDirectionIndicator::sizeHint() const
{
    return badgeSize(m_direction, m_size);
}

// Repeats the sums of badgeSize, so a change to a factor here must be made there too, or the
// glyphs no longer fit the measured box.
void ShareDirectionIndicator::paintBadge(QPainter* p, const QRect& rect,
                                         std::optional<ShareDirection> direction, int size)
{
    const auto& scheme = currentTheme().scheme;
    const int s = scaledPx(size);
    const int padX = qRound(s * 0.3);
    const int padY = qRound(s * 0.2);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QPainterPath badge;
    // Half a pixel in on each side keeps the antialiased edge inside rect.
    const QRectF box = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = std::min<double>(s, box.height() / 2.0);
    badge.addRoundedRect(box, radius, radius);
    p->fillPath(badge, scheme.primaryContainer);
    // Centres the people glyph; the max below keeps it at least padY from the top when rect is
    // lower than the badge needs.
    const int top = rect.top() + (rect.height() - s) / 2;
    materialIcon(QStringLiteral("people"), scheme.onPrimaryContainer, s)
        .paint(p, QRect(rect.left() + padX, std::max(rect.top() + padY, top), s, s));
    if (direction) {
        const int a = qRound(s * 0.75);
        const QString glyph = *direction == ShareDirection::outgoing   ? QStringLiteral("north_east")
                              : *direction == ShareDirection::incoming ? QStringLiteral("south_west")
                                                                       : QStringLiteral("swap_vert");
        materialIcon(glyph, scheme.onPrimaryContainer, a)
            .paint(p, QRect(rect.left() + padX + s, rect.top() + (rect.height() - a) / 2, a, a));
    }
    p->restore();
}

void ShareDirectionIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintBadge(&p, rect(), m_direction, m_size);
}

} // namespace quorvan
