#pragma once

#include "database/models/share_direction.h"
#include "services/sharing/sharing_records.h"

#include <QList>
#include <QWidget>

class QPainter;

#include <optional>

namespace quorvan {

class AppLocalizations;

// How the given share rows make an item shared: out when some live row is the user's own, in
// when some live row was received, both when both hold, none when no row is live.
std::optional<ShareDirection> shareDirectionOf(const QList<sharing::SharedItem>& shares, qint64 nowMs);

// A small badge telling whether an item is shared out, in or both ways: a people glyph and,
// with a direction, an arrow after it, on the primary container colour.
class ShareDirectionIndicator : public QWidget {
    Q_OBJECT
  public:
    ShareDirectionIndicator(std::optional<ShareDirection> direction, int size = 16,
                            std::optional<QString> deviceLabel = std::nullopt, QWidget* parent = nullptr);

    static QString tooltipText(std::optional<ShareDirection> direction,
                               const std::optional<QString>& deviceLabel, const AppLocalizations& l10n);
    // The badge's extent and look at `size` logical pixels, for the list delegates that paint
    // rows rather than hold widgets.
    static QSize badgeSize(std::optional<ShareDirection> direction, int size);
    static void paintBadge(QPainter* painter, const QRect& rect, std::optional<ShareDirection> direction,
                           int size);
    std::optional<ShareDirection> direction() const { return m_direction; }
    void setDirection(std::optional<ShareDirection> direction);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void refreshToolTip();

    std::optional<ShareDirection> m_direction;
    int m_size;
    std::optional<QString> m_deviceLabel;
};

} // namespace quorvan
