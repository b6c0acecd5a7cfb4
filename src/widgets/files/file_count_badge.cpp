/*
 * Measures and paints a small pill holding a clip icon and, from two files on, their number.
 * paint() takes its outer rectangle from size(), then places the clip and digits with its own
 * offsets, so the paddings in both must change together. Below one file the size and tooltip are
 * empty and nothing is drawn.
 */
#include "widgets/files/file_count_badge.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>

namespace quorvan::file_count_badge {

namespace {

QFont countFont(int iconSize)
{
    QFont f = currentTheme().font(TextRole::labelSmall);
    // An edge of 16 gives 11 pixels; the floor of 1 is there because Qt rejects a pixel size of
    // zero.
    f.setPixelSize(std::max(1, int(std::lround(0.7 * iconSize))));
    f.setWeight(QFont::DemiBold);
    return f;
}

// The count in ASCII digits, whatever the language.
QString digits(int count)
{
    return QString::number(count);
}

} // namespace

QSize size(int count, int iconSize)
{
    if (count < 1) {
        return {};
    }
    // 0.3 of the edge pads each side of the clip: an edge of 16 gives 25.6, so a single file's
    // pill is 26 wide and 23 high.
    double width = iconSize + 0.6 * iconSize;
    if (count > 1) {
        width += 2 + QFontMetrics(countFont(iconSize)).horizontalAdvance(digits(count));
    }
    return QSize(int(std::ceil(width)), int(std::ceil(iconSize * 1.4)));
}

void paint(QPainter* p, QPoint topLeft, int count, int iconSize)
{
    if (count < 1) {
        return;
    }
    const ColorScheme& c = currentTheme().scheme;
    const QRect pill(topLeft, size(count, iconSize));
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(c.primaryContainer);
    p->drawRoundedRect(QRectF(pill), iconSize, iconSize);
    const QRect clip(pill.left() + int(0.3 * iconSize), pill.top() + int(0.2 * iconSize), iconSize, iconSize);
    materialIcon(QStringLiteral("attach_file"), c.onPrimaryContainer, iconSize).paint(p, clip);
    if (count > 1) {
        p->setFont(countFont(iconSize));
        p->setPen(c.onPrimaryContainer);
        // QRect::right() is the last pixel inside, so +3 leaves the 2-pixel gap that size()
        // reserved.
        p->drawText(QRect(clip.right() + 3, clip.top(), pill.right() - clip.right() - 2, iconSize),
                    Qt::AlignLeft | Qt::AlignVCenter, digits(count));
    }
    p->restore();
}

QString toolTip(int count, const AppLocalizations& l10n)
{
    return count >= 1 ? l10n.format(l10n::key::importedFilesCount, count) : QString();
}

} // namespace quorvan::file_count_badge
