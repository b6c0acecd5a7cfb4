/*
 * Draws the rows and grid cards of a vault item list and answers tooltip events over them, as two
 * item delegates that read from an ItemListModel. The positions of titles and badges come from
 * small geometry helpers which both painting and tooltip hit tests call, so a badge answers
 * exactly where it was drawn. Painting goes from the background up: fills and highlights, then
 * icon or checkbox, title, middle block and modification date. The middle block is a progress bar
 * for task lists with stats and field lines for other items. Size hints add up the same line
 * heights that painting uses, so a change to one needs the same change in the other.
 */
#include "widgets/common/item_tiles.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "widgets/common/file_count_badge.h"
#include "widgets/common/format_utils.h"
#include "widgets/common/item_list_model.h"
#include "widgets/common/share_direction_indicator.h"
#include "widgets/common/themed_label.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

namespace quorvan {

namespace {

// Height of one text line before scaling. The tile passes it through scaledPx, while the card
// draws its fields with this value as it is.
constexpr int kFieldLine = 17;

// Null when the index is invalid or belongs to another kind of model, such as a proxy placed in
// between; the paint and help event methods test for that before they read a row.
const ItemListModel* modelOf(const QModelIndex& index)
{
    return qobject_cast<const ItemListModel*>(index.model());
}

QColor withAlpha(QColor c, double alpha)
{
    // Multiplies the alpha the colour already has instead of replacing it: a colour at 0.5 with a
    // factor of 0.3 ends at 0.15, so a translucent theme colour stays translucent.
    c.setAlphaF(float(c.alphaF() * alpha));
    return c;
}

void drawGlyph(QPainter* p, const QRect& rect, const QString& name, const QColor& color)
{
    // The icon is requested by width alone, so callers pass square rectangles; drawPixmap would
    // stretch it to fit any other shape.
    p->drawPixmap(rect, materialIcon(name, color, rect.width()).pixmap(rect.size()));
}

QString modifiedLine(const VaultItem& item)
{
    // The stored time counts milliseconds since the epoch, and this conversion yields local time.
    return FormatUtils::formatDateTime(FormatContext::current(),
                                       QDateTime::fromMSecsSinceEpoch(item.lastModified));
}

// Where the share glyph and the file-count badge go, from `x` on (towards the start edge when
// `rightToLeft`), centred on `centerY`; empty rectangles for badges the row does not have.
struct BadgeRects {
    QRect share;
    QRect files;
};

BadgeRects badgeRects(const ItemRow& row, int x, int centerY, int size, bool rightToLeft = false)
{
    BadgeRects out;
    // Places one badge and moves `x` past it with a gap of 4. From x = 100 a badge 20 wide covers
    // 100 to 119 and the next starts at 124; with `rightToLeft` it covers 80 to 99 and the next
    // ends before 76.
    auto place = [&](QSize s) {
        const QRect r = rightToLeft ? QRect(QPoint(x - s.width(), centerY - s.height() / 2), s)
                                    : QRect(QPoint(x, centerY - s.height() / 2), s);
        x = rightToLeft ? x - s.width() - 4 : x + s.width() + 4;
        return r;
    };
    // The share badge is placed first, so it sits nearest the starting point in either direction,
    // and the file count moves up to its place when the item is not shared.
    if (row.shared) {
        out.share = place(ShareDirectionIndicator::badgeSize(row.direction, size));
    }
    if (row.item.fileCount > 0) {
        out.files = place(file_count_badge::size(int(row.item.fileCount), size));
    }
    return out;
}

// The width the badges take after the title.
int badgesWidth(const ItemRow& row, int size)
{
    // Measured from 0, so right edges translate directly into widths. An absent badge is a default
    // rectangle whose right() is -1, and the maximum below therefore picks the one that exists.
    const BadgeRects b = badgeRects(row, 0, 0, size);
    if (b.share.isEmpty() && b.files.isEmpty()) {
        return 0;
    }
    // right() is the last pixel inside the rectangle, hence the 1; the 6 is room for the gap
    // before the first badge. A single badge 16 wide gives 15 + 1 + 6 = 22.
    return std::max(b.share.right(), b.files.right()) + 1 + 6;
}

void drawBadges(QPainter* p, const ItemRow& row, const BadgeRects& rects, int size)
{
    if (!rects.share.isEmpty()) {
        ShareDirectionIndicator::paintBadge(p, rects.share, row.direction, size);
    }
    if (!rects.files.isEmpty()) {
        file_count_badge::paint(p, rects.files.topLeft(), int(row.item.fileCount), size);
    }
}

// Shows the file-count badge's tooltip when `event` points at it.
bool showBadgeToolTip(QHelpEvent* event, QAbstractItemView* view, const QRect& files, int count)
{
    if (event->type() != QEvent::ToolTip || files.isEmpty() || !files.contains(event->pos())) {
        return false;
    }
    // Passing the badge rectangle makes Qt hide the tip as soon as the mouse leaves the badge,
    // even while it remains on the same item.
    QToolTip::showText(event->globalPos(),
                       plainToolTip(file_count_badge::toolTip(count, AppLocalizations::of(view))), view,
                       files);
    return true;
}

// Shows the share badge's tooltip when `event` points at it.
bool showShareToolTip(QHelpEvent* event, QAbstractItemView* view, const QRect& share, const ItemRow& row)
{
    if (event->type() != QEvent::ToolTip || share.isEmpty() || !share.contains(event->pos())) {
        return false;
    }
    const QString text =
        ShareDirectionIndicator::tooltipText(row.direction, std::nullopt, AppLocalizations::of(view));
    // Without a text the event counts as unhandled, so the delegate's default help can still
    // respond.
    if (text.isEmpty()) {
        return false;
    }
    QToolTip::showText(event->globalPos(), plainToolTip(text), view, share);
    return true;
}

void drawCheckbox(QPainter* p, const QRect& r, bool checked)
{
    const AppTheme& theme = currentTheme();
    drawGlyph(p, r, checked ? QStringLiteral("check_box") : QStringLiteral("check_box_outline_blank"),
              checked ? theme.scheme.primary : theme.scheme.onSurfaceVariant);
}

void drawProgress(QPainter* p, const QRect& r, const TaskListStats& stats, bool centred)
{
    const AppTheme& theme = currentTheme();
    QString line = taskProgressLine(stats, AppLocalizations::current());
    // Digits are localized here just for the centred form, which the card uses; the tile shows the
    // line as taskProgressLine returns it.
    if (centred) {
        line = FormatUtils::localizeDigits(line);
    }
    QFont f = theme.font(TextRole::bodySmall);
    p->setFont(f);
    p->setPen(withAlpha(theme.scheme.onSurface, 0.7));
    const QRect textRect(r.left(), r.top(), r.width(), kFieldLine);
    p->drawText(textRect, (centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter, line);
    const QRect bar(r.left(), textRect.bottom() + 3, r.width(), 2);
    p->fillRect(bar, theme.scheme.surfaceContainerHighest);
    // Guards the division for an empty task list, which shows the bare track. Otherwise the filled
    // part is rounded down to whole pixels: 3 of 4 tasks on a bar 200 wide fill 150.
    if (stats.total > 0) {
        p->fillRect(QRect(bar.left(), bar.top(), int(bar.width() * double(stats.completed) / stats.total), 2),
                    theme.scheme.primary);
    }
}

// Field lines, or a small spinner-like ring while they load; returns the height used.
int drawFields(QPainter* p, const ItemListModel* model, int row, const QRect& r, bool tile,
               int lineHeight = kFieldLine)
{
    const AppTheme& theme = currentTheme();
    const auto lines = model->fieldLines(row);
    // No value means the lines are still loading, which differs from a loaded but empty list: that
    // one draws nothing and returns a height of 0.
    if (!lines) {
        p->setPen(QPen(withAlpha(theme.scheme.primary, 0.6), 1.5));
        const QRect ring(tile ? r.left() : r.center().x() - 6, r.top() + 2, 12, 12);
        // drawArc counts in sixteenths of a degree, anticlockwise. The arc starts at twelve
        // o'clock and covers 270 degrees, leaving the upper right quarter open.
        p->drawArc(ring, 90 * 16, 270 * 16);
        return lineHeight;
    }
    QFont f = theme.font(TextRole::bodySmall);
    p->setFont(f);
    p->setPen(withAlpha(theme.scheme.onSurface, 0.7));
    const QFontMetrics fm(f);
    int y = r.top();
    for (const FieldLine& line : *lines) {
        // Tiles have the width for "label: value"; cards show the value alone, centred.
        const QString text = tile ? line.label + QStringLiteral(": ") + line.value : line.value;
        // simplified() turns line breaks and runs of spaces into single spaces, so a multi-line
        // value stays on its one line before it is cut to the width.
        const QString shown = fm.elidedText(text.simplified(), Qt::ElideRight, r.width());
        p->drawText(QRect(r.left(), y, r.width(), lineHeight),
                    (tile ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter, shown);
        // The gap of 2 is not scaled and must match the one in VaultItemTile::sizeHint. The height
        // of `r` is not checked here, so the item has to be tall enough for its lines.
        y += lineHeight + 2;
    }
    return y - r.top();
}

} // namespace

// ---------------------------------------------------------------- tile

QRect VaultItemTile::leadingRect(const QRect& rowRect)
{
    // Whole square for the icon or checkbox. Both are drawn inset within it, and the text column
    // is measured from its right edge, so a change here moves the title and its badges too.
    return QRect(rowRect.left() + scaledPx(12), rowRect.top() + scaledPx(10), scaledPx(40), scaledPx(40));
}

QRect VaultItemTile::unlinkRect(const QRect& rowRect)
{
    // The full button square, centred vertically on the row; the glyph painted inside it is 8
    // smaller on each side.
    const int side = scaledPx(40);
    return QRect(rowRect.right() - scaledPx(48), rowRect.center().y() - side / 2, side, side);
}

QSize VaultItemTile::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ItemListModel* model = modelOf(index);
    const int fields = model ? model->settings().gridFieldCount : 1;
    const ItemRow& row = model->row(index.row());
    // Must stay the same test as in paint(), which picks the progress bar or the field lines by
    // it; otherwise the date would land outside the row or leave a hole above it.
    const bool taskList = row.item.itemType == QLatin1String(kTaskListType) && row.taskStats;
    // Every height follows the app scale, so larger text never runs into the next line.
    const int line = scaledPx(kFieldLine);
    // At scale 1 a task list takes 17 + 6 = 23 and three fields take 3 * 19 = 57. The height
    // follows the configured field count, not the loaded lines, so a row keeps its size while its
    // fields load.
    const int middle = taskList ? line + 6 : fields * (line + 2);
    // Top margin and title, the middle block, then the date with its margins. Three fields at
    // scale 1 give 32 + 57 + 26 = 115.
    return QSize(option.rect.width(), scaledPx(10 + 22) + middle + scaledPx(16 + 10));
}

namespace {

// Badge sizes for the tile and the card. Measuring and painting must use the same one, or the
// title would be elided for badges of another width.
constexpr int kTileBadge = 16;
constexpr int kCardBadge = 14;

// Result of one measurement, shared by paint() and the tooltip tests so that they cannot disagree
// about where the badges are.
struct TileTitle {
    QString text;
    QRect rect;
    BadgeRects badges;
};

// The row's title, elided to leave room for its badges, and where the badges go after it.
TileTitle tileTitle(const QRect& r, const ItemListModel* model, const ItemRow& row)
{
    const int x = VaultItemTile::leadingRect(r).right() + 12;
    // paint() repeats this sum for the lines under the title, so both must change together. For a
    // row 400 wide at scale 1, x is 63 and the width 399 - 16 - 63 = 320, or 272 when the row
    // carries the unlink button.
    const int width = r.right() - 16 - x - (model->unlinkable() ? 48 : 0);
    const QFontMetrics tfm(currentTheme().font(TextRole::titleMedium));
    TileTitle t;
    // The floor of 20 keeps the elision width positive when a narrow row has little left after its
    // badges.
    t.text = tfm.elidedText(row.item.displayName(), Qt::ElideRight,
                            std::max(20, width - badgesWidth(row, kTileBadge)));
    // As wide as the elided text and no wider, so the badges follow directly after a short title
    // instead of standing at the far edge.
    t.rect = QRect(x, r.top() + scaledPx(10), tfm.horizontalAdvance(t.text), scaledPx(22));
    t.badges = badgeRects(row, t.rect.right() + 6, t.rect.center().y(), kTileBadge);
    return t;
}

BadgeRects cardBadges(const QRect& cardRect, const ItemListModel* model, const ItemRow& row)
{
    // The unlink tab takes this corner of the card. Empty rectangles keep the badges from being
    // drawn and also from answering tooltips.
    if (model->unlinkable()) {
        return {};
    }
    const QRect cell = cardRect.adjusted(4, 4, -4, -4);
    // Laid out leftwards from the top right corner: the share badge outermost, the file count to
    // its left.
    return badgeRects(row, cell.right() - 6, cell.top() + 6 + 10, kCardBadge, true);
}

} // namespace

QRect VaultItemTile::fileBadgeRect(const QRect& rowRect, const ItemListModel* model, const ItemRow& row)
{
    return tileTitle(rowRect, model, row).badges.files;
}

bool VaultItemTile::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                              const QModelIndex& index)
{
    if (const ItemListModel* model = modelOf(index)) {
        const ItemRow& row = model->row(index.row());
        // The two badges never overlap, so at most one of these shows a tip. When neither does,
        // the base delegate handles the event.
        if (showBadgeToolTip(event, view, fileBadgeRect(option.rect, model, row), int(row.item.fileCount)) ||
            showShareToolTip(event, view, tileTitle(option.rect, model, row).badges.share, row)) {
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

void VaultItemTile::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ItemListModel* model = modelOf(index);
    if (!model) {
        return;
    }
    const AppTheme& theme = currentTheme();
    const ItemRow& row = model->row(index.row());
    const VaultItem& item = row.item;
    const QRect r = option.rect;
    // The view uses one painter for many items, so the pen, font and render hints set below must
    // be restored before returning.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Stripes rows 0, 2, 4 and so on. The later fills are translucent and lie over the stripe, so
    // hover and highlight add to it rather than replace it.
    if (index.row() % 2 == 0) {
        p->fillRect(r, withAlpha(theme.scheme.surfaceContainerHighest, 0.3));
    }
    const bool hovered = option.state & QStyle::State_MouseOver;
    if (hovered) {
        p->fillRect(r, withAlpha(theme.scheme.onSurface, 0.04));
    }
    if (model->isDetailHighlighted(item.id)) {
        p->fillRect(r, withAlpha(theme.scheme.primary, 0.08));
        // Starts at right() - 3 with a width of 4, so it ends exactly on the last pixel column of
        // the row.
        p->fillRect(QRect(r.right() - 3, r.top(), 4, r.height()), theme.scheme.primary);
    }
    const bool checked = model->isChecked(item.id);
    const QRect lead = leadingRect(r);
    // The checkbox takes the place of the type icon. Hovering reveals it before selection mode
    // begins, and a checked item keeps it after the mouse has left.
    if (model->selectionMode() || hovered || checked) {
        drawCheckbox(p, lead.adjusted(9, 9, -9, -9), checked);
    } else {
        drawGlyph(p, lead.adjusted(6, 6, -6, -6), getIconForItemType(item.itemType), theme.scheme.primary);
    }
    const int x = lead.right() + 12;
    const int width = r.right() - 16 - x - (model->unlinkable() ? 48 : 0);
    if (model->unlinkable()) {
        drawGlyph(p, unlinkRect(r).adjusted(8, 8, -8, -8), QStringLiteral("link_off"), theme.scheme.primary);
    }
    // Title with its badges.
    const TileTitle title = tileTitle(r, model, row);
    p->setFont(theme.font(TextRole::titleMedium));
    p->setPen(theme.scheme.onSurface);
    const QRect titleRect = title.rect;
    p->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter, title.text);
    drawBadges(p, row, title.badges, kTileBadge);
    int y = titleRect.bottom() + 1;
    if (item.itemType == QLatin1String(kTaskListType) && row.taskStats) {
        // Capped at 260 so that the bar does not stretch across a wide row; the height equals the
        // step added to `y` below and the middle height in sizeHint().
        drawProgress(p, QRect(x, y, std::min(width, 260), scaledPx(kFieldLine) + 6), *row.taskStats, false);
        y += scaledPx(kFieldLine) + 6;
    } else if (model->settings().gridFieldCount > 0) {
        // Advances by what was really drawn. While the fields load that is one line, so the date
        // sits right under the ring and moves down once they arrive.
        y +=
            drawFields(p, model, index.row(), QRect(x, y, width, r.bottom() - y), true, scaledPx(kFieldLine));
    }
    QFont small = theme.font(TextRole::bodySmall);
    small.setPixelSize(scaledPx(10));
    p->setFont(small);
    p->setPen(withAlpha(theme.scheme.onSurface, 0.5));
    p->drawText(QRect(x, y + 2, width, scaledPx(14)), Qt::AlignLeft | Qt::AlignVCenter, modifiedLine(item));
    p->restore();
}

// ---------------------------------------------------------------- card

int VaultItemGridCard::cardHeight(int gridFieldCount, double textScale)
{
    // 20 for each field and 120 for everything else. Three fields give 180, and 198 from a text
    // scale of 1.5 on; the increase is a single step, so 1.4 still gives 180.
    const double h = gridFieldCount * 20 + 120;
    return int(textScale >= 1.5 ? h * 1.1 : h);
}

QRect VaultItemGridCard::checkboxRect(const QRect& cardRect)
{
    // Takes the whole card rectangle including its outer margin: 4 for that margin and 8 inside
    // it.
    return QRect(cardRect.left() + 8 + 4, cardRect.top() + 8 + 4, 20, 20);
}

QRect VaultItemGridCard::unlinkRect(const QRect& cardRect)
{
    // Steps inside the outer margin first, so the tab sits in the corner of the visible card and
    // not in the gap between cards.
    const QRect cell = cardRect.adjusted(4, 4, -4, -4);
    return QRect(cell.right() - 26, cell.top(), 26, 26);
}

QRect VaultItemGridCard::fileBadgeRect(const QRect& cardRect, const ItemListModel* model, const ItemRow& row)
{
    return cardBadges(cardRect, model, row).files;
}

bool VaultItemGridCard::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                  const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (const ItemListModel* model = modelOf(index)) {
        const ItemRow& row = model->row(index.row());
        if (showBadgeToolTip(event, view, fileBadgeRect(option.rect, model, row), int(row.item.fileCount)) ||
            showShareToolTip(event, view, cardBadges(option.rect, model, row).share, row)) {
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

QSize VaultItemGridCard::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ItemListModel* model = modelOf(index);
    // Uses a text scale of 1.0, so the hint stays at the unraised height.
    return QSize(option.rect.width(), cardHeight(model ? model->settings().gridFieldCount : 1, 1.0));
}

void VaultItemGridCard::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ItemListModel* model = modelOf(index);
    if (!model) {
        return;
    }
    const AppTheme& theme = currentTheme();
    const ItemRow& row = model->row(index.row());
    const VaultItem& item = row.item;
    // The margin of 4 on each side separates neighbouring cards and leaves room for the shadow.
    const QRect cell = option.rect.adjusted(4, 4, -4, -4);
    const double radius = model->settings().cornerRadius();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Slight elevation: a soft shadow under the card.
    QPainterPath shadow;
    // Same shape as the card, moved down by 1.5. It has to be filled before the card, which then
    // covers all but the lower edge.
    shadow.addRoundedRect(QRectF(cell).translated(0, 1.5), radius, radius);
    p->fillPath(shadow, withAlpha(theme.scheme.shadow, theme.dark ? 0.5 : 0.12));
    QPainterPath card;
    card.addRoundedRect(QRectF(cell), radius, radius);
    // A theme may leave its card colour unset, in which case the scheme's surface colour is used.
    p->fillPath(card, theme.cardColor.isValid() ? theme.cardColor : theme.scheme.surfaceContainerLow);
    const bool hovered = option.state & QStyle::State_MouseOver;
    if (hovered) {
        p->fillPath(card, withAlpha(theme.scheme.onSurface, 0.04));
    }
    if (model->isDetailHighlighted(item.id)) {
        p->setPen(QPen(theme.scheme.primary, 2));
        p->drawPath(card);
    }
    const QRect inner = cell.adjusted(10, 10, -10, -10);
    drawGlyph(p, QRect(inner.center().x() - 16, inner.top(), 32, 32), getIconForItemType(item.itemType),
              theme.scheme.primary);
    QFont nameFont = theme.font(TextRole::titleSmall);
    nameFont.setWeight(QFont::Bold);
    p->setFont(nameFont);
    p->setPen(theme.scheme.onSurface);
    const QRect nameRect(inner.left(), inner.top() + 40, inner.width(), 20);
    p->drawText(nameRect, Qt::AlignCenter,
                QFontMetrics(nameFont).elidedText(item.displayName(), Qt::ElideRight, inner.width()));
    QFont small = theme.font(TextRole::bodySmall);
    small.setPixelSize(scaledPx(10));
    const QRect modRect(inner.left(), inner.bottom() - 14, inner.width(), 14);
    // What remains between name and date, with a gap of 4 at both ends. On a card 180 high the
    // name ends at 73 and the date starts at 151, which leaves 70, enough for three field lines of
    // 19.
    const QRect middle(inner.left(), nameRect.bottom() + 4, inner.width(),
                       modRect.top() - nameRect.bottom() - 8);
    if (item.itemType == QLatin1String(kTaskListType) && row.taskStats) {
        // A block 24 high centred in the middle area, whereas field lines start at its top.
        drawProgress(p, QRect(middle.left(), middle.center().y() - 12, middle.width(), 24), *row.taskStats,
                     true);
    } else if (model->settings().gridFieldCount > 0) {
        drawFields(p, model, index.row(), middle, false);
    }
    p->setFont(small);
    p->setPen(withAlpha(theme.scheme.onSurfaceVariant, 0.7));
    p->drawText(modRect, Qt::AlignCenter, modifiedLine(item));
    if (model->unlinkable()) {
        const QRect tab = unlinkRect(option.rect);
        const double r = radius;
        // Outlines the tab so that it fits the card's corner: the top right follows the card's own
        // radius, the bottom left is rounded by about two thirds of it, and the other two corners
        // stay square.
        QPainterPath path;
        path.moveTo(tab.topLeft());
        path.lineTo(tab.right() - r, tab.top());
        path.quadTo(tab.topRight(), QPointF(tab.right(), tab.top() + r));
        path.lineTo(tab.bottomRight());
        path.lineTo(tab.left() + r * 0.67, tab.bottom());
        path.quadTo(tab.bottomLeft(), QPointF(tab.left(), tab.bottom() - r * 0.67));
        path.closeSubpath();
        p->fillPath(path, withAlpha(theme.scheme.primaryContainer, 0.8));
        drawGlyph(p, tab.adjusted(6, 6, -6, -6), QStringLiteral("link_off"), theme.scheme.onPrimaryContainer);
    } else {
        drawBadges(p, row, cardBadges(option.rect, model, row), kCardBadge);
    }
    const bool checked = model->isChecked(item.id);
    if (model->selectionMode() || hovered || checked) {
        // Growing `cell` by 4 undoes the outer margin and gives back option.rect, which is what
        // checkboxRect() expects. Passing `cell` itself would shift the box by 4. It is painted
        // last, so nothing on the card covers it.
        drawCheckbox(p, checkboxRect(cell.adjusted(-4, -4, 4, 4)), checked);
    }
    p->restore();
}

} // namespace quorvan
