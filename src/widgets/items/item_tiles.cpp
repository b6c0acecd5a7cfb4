/*
 * Paints the rows and cards of the items views and answers where their parts lie. Both delegates
 * read the row, selection state and settings from the ItemListModel behind the index and keep no
 * state of their own, so each paint, size hint and tooltip works its rectangles out afresh through
 * shared helpers. Painting is also what asks the model for field lines, which starts their
 * loading. Tiles are laid out left to right and mirrored at the end through inRowDirection; cards
 * keep the same places in both directions. Heights reserved by sizeHint and cardHeight must stay
 * in step with what paint stacks up.
 */
#include "widgets/items/item_tiles.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/l10n/app_localizations.h"
#include "widgets/files/file_count_badge.h"
#include "widgets/fonts/app_fonts.h"
#include "widgets/fonts/ui_text.h"
#include "widgets/items/item_list_model.h"
#include "widgets/kit/format_utils.h"
#include "widgets/kit/themed_label.h"
#include "widgets/sharing/share_direction_indicator.h"
#include "widgets/theme/icons.h"
#include "widgets/theme/theme_manager.h"

#include <QAbstractItemView>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolTip>

namespace quorvan {

namespace {

// Height of a field line in Latin script, before scaling. Tiles pass it through scaledPx, while
// cards use it as it is and grow only where the font needs more.
constexpr int kFieldLine = 17;

// `ltr`, a place in `row` laid out left to right, where a right-to-left layout puts it.
QRect inRowDirection(const QRect& row, const QRect& ltr)
{
    // Mirrors within `row`: in a row 300 wide starting at 0, a box at x 12 and 40 wide moves to x
    // 248, keeping its 12 pixels to the edge. Mirroring twice gives the first place back, so pass
    // only rectangles that are still left to right.
    return QGuiApplication::isRightToLeft() ? QStyle::visualRect(Qt::RightToLeft, row, ltr) : ltr;
}

const ItemListModel* modelOf(const QModelIndex& index)
{
    // Null when the index is invalid or belongs to another kind of model, such as a proxy; paint
    // and helpEvent test for that.
    return qobject_cast<const ItemListModel*>(index.model());
}

QColor withAlpha(QColor c, double alpha)
{
    // Multiplies the alpha the colour already has instead of replacing it: 0.5 with a factor of
    // 0.3 becomes 0.15.
    c.setAlphaF(float(c.alphaF() * alpha));
    return c;
}

void drawGlyph(QPainter* p, const QRect& rect, const QString& name, const QColor& color)
{
    // The icon is requested at the rectangle's width and the pixmap is then fitted to the whole
    // rectangle, so callers pass squares to keep the glyph undistorted.
    p->drawPixmap(rect, materialIcon(name, color, rect.width()).pixmap(rect.size()));
}

QString modifiedLine(const VaultItem& item)
{
    // `lastModified` counts milliseconds since the epoch; the QDateTime made from it is in local
    // time.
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
    // Places one badge and moves the captured `x` past it with a gap of 4, so the next call
    // continues from there. From x 100, a badge 16 wide covers 100 to 115 and the next starts at
    // 120; with `rightToLeft` it starts at 84 and the next one ends before 80.
    auto place = [&](QSize s) {
        const QRect r = rightToLeft ? QRect(QPoint(x - s.width(), centerY - s.height() / 2), s)
                                    : QRect(QPoint(x, centerY - s.height() / 2), s);
        x = rightToLeft ? x - s.width() - 4 : x + s.width() + 4;
        return r;
    };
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
    // Measures by placing the badges from 0. QRect::right() is the last pixel inside, hence the 1,
    // and 6 is the gap after the title. Badges 16 and 20 wide cover 0 to 15 and 20 to 39, which
    // gives 39 + 1 + 6 = 46. A missing badge has a right() of -1 and so never wins the maximum.
    const BadgeRects b = badgeRects(row, 0, 0, size);
    if (b.share.isEmpty() && b.files.isEmpty()) {
        return 0;
    }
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
    // False means the event was not used, so helpEvent can try the other badge and then the
    // default handling. An empty rectangle stands for a row without this badge.
    if (event->type() != QEvent::ToolTip || files.isEmpty() || !files.contains(event->pos())) {
        return false;
    }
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
    // Without a text there is nothing to show, and the event is left to the default handling.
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

// Shared by cardHeight and the card's paint, so that the height is reserved for the same bold font
// the name is drawn in.
QFont cardNameFont()
{
    QFont font = currentTheme().font(TextRole::titleSmall);
    font.setWeight(QFont::Bold);
    return font;
}

// The heights of a row's lines: those of its Latin layout, or taller where the font needs it.
struct TileLines {
    int title;
    int field;
    QFont dateFont;
    int date;
};

TileLines tileLines()
{
    // The one source of line heights for a tile: sizeHint, tileTitle and paint all use it, which
    // keeps the reserved height equal to the painted one. The date font is returned as well, so
    // the date is drawn in the font its height was measured for.
    const AppTheme& theme = currentTheme();
    TileLines lines;
    lines.title = paintedLineHeight(theme.font(TextRole::titleMedium), scaledPx(22));
    lines.field = paintedLineHeight(theme.font(TextRole::bodySmall), scaledPx(kFieldLine));
    lines.dateFont = smallPrint(theme.font(TextRole::bodySmall), scaledPx(10));
    lines.date = paintedLineHeight(lines.dateFont, scaledPx(14));
    return lines;
}

void drawProgress(QPainter* p, const QRect& r, const TaskListStats& stats, bool centred,
                  int lineHeight = kFieldLine)
{
    // Uses the left, top and width of `r` but not its height. A text line of 17 fills rows 0 to 16
    // and the bar rows 19 and 20, so callers reserve the line height plus 6 or 7.
    const AppTheme& theme = currentTheme();
    QString line = taskProgressLine(stats, AppLocalizations::current());
    if (centred) {
        line = FormatUtils::localizeDigits(line);
    }
    QFont f = theme.font(TextRole::bodySmall);
    p->setFont(f);
    p->setPen(withAlpha(theme.scheme.onSurface, 0.7));
    const QRect textRect(r.left(), r.top(), r.width(), lineHeight);
    // A narrow card (a large scale, a long language) ends the line in an ellipsis rather than
    // cutting it off at both ends.
    p->drawText(textRect, (centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter,
                elidedInOwnDirection(QFontMetrics(f), line, textRect.width(), p->layoutDirection()));
    const QRect bar(r.left(), textRect.bottom() + 3, r.width(), 2);
    p->fillRect(bar, theme.scheme.surfaceContainerHighest);
    // An empty list shows just the bare track, and the test also avoids dividing by zero. With 3
    // of 5 done, a bar 260 wide is filled for 156 pixels; right to left that part starts 104
    // pixels in.
    if (stats.total > 0) {
        // The bar fills from where the line starts: the right in a right-to-left layout.
        const int done = int(bar.width() * double(stats.completed) / stats.total);
        const int left = p->layoutDirection() == Qt::RightToLeft ? bar.right() + 1 - done : bar.left();
        p->fillRect(QRect(left, bar.top(), done, 2), theme.scheme.primary);
    }
}

// Field lines, or a small spinner-like ring while they load; returns the height used.
int drawFields(QPainter* p, const ItemListModel* model, int row, const QRect& r, bool tile,
               int lineHeight = kFieldLine)
{
    const AppTheme& theme = currentTheme();
    // Asking for the lines starts their load when they are not there yet, so call this from
    // painting only. No value means still loading; an empty list means there is nothing to write,
    // which draws nothing and returns 0.
    const auto lines = model->fieldLines(row);
    if (!lines) {
        p->setPen(QPen(withAlpha(theme.scheme.primary, 0.6), 1.5));
        const QRect ring(tile ? r.left() : r.center().x() - 6, r.top() + 2, 12, 12);
        // Angles are in sixteenths of a degree and run anticlockwise from three o'clock: the arc
        // starts at the top and covers 270 degrees, leaving the upper right quarter open.
        p->drawArc(ring, 90 * 16, 270 * 16);
        return lineHeight;
    }
    QFont f = theme.font(TextRole::bodySmall);
    p->setFont(f);
    p->setPen(withAlpha(theme.scheme.onSurface, 0.7));
    const QFontMetrics fm(f);
    int y = r.top();
    for (const FieldLine& line : *lines) {
        // Only tiles have room for the label; cards write the bare value. simplified() below turns
        // line breaks and runs of spaces into single spaces, so a multi-line value stays on its
        // one line.
        const QString text = tile ? line.label + QStringLiteral(": ") + line.value : line.value;
        const QString shown = elidedInOwnDirection(fm, text.simplified(), r.width(), p->layoutDirection());
        p->drawText(QRect(r.left(), y, r.width(), lineHeight),
                    (tile ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter, shown);
        // The gap of 2 matches `lines.field + 2` in the tile's sizeHint. Three lines of 17 return
        // 57. The height of `r` is not checked here; the number of lines has to suit the space
        // reserved for gridFieldCount.
        y += lineHeight + 2;
    }
    return y - r.top();
}

} // namespace

// ---------------------------------------------------------------- tile

namespace {

// The row's leading icon, left to right.
QRect leadingLtr(const QRect& rowRect)
{
    // Kept apart from leadingRect because tileTitle and paint derive the text's left edge from the
    // unmirrored box and mirror only their finished rectangles.
    return QRect(rowRect.left() + scaledPx(12), rowRect.top() + scaledPx(10), scaledPx(40), scaledPx(40));
}

} // namespace

QRect VaultItemTile::leadingRect(const QRect& rowRect)
{
    return inRowDirection(rowRect, leadingLtr(rowRect));
}

QRect VaultItemTile::unlinkRect(const QRect& rowRect)
{
    const int side = scaledPx(40);
    return inRowDirection(rowRect,
                          QRect(rowRect.right() - scaledPx(48), rowRect.center().y() - side / 2, side, side));
}

QSize VaultItemTile::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ItemListModel* model = modelOf(index);
    const int fields = model ? model->settings().gridFieldCount : 1;
    const ItemRow& row = model->row(index.row());
    // A task list without stats is measured as an ordinary item. paint makes the same choice, and
    // the two must agree or the lines no longer fit the row.
    const bool taskList = row.item.itemType == QLatin1String(kTaskListType) && row.taskStats;
    // Every height follows the app scale and the script's line, so larger text never runs into
    // the next line.
    const TileLines lines = tileLines();
    // Counts the lines asked for in the settings, not those loaded, so a row keeps its height when
    // its fields arrive.
    const int middle = taskList ? lines.field + 6 : fields * (lines.field + 2);
    // The 26 at the end covers a Latin date line of 14 plus spacing; taking 14 off and adding
    // `lines.date` swaps in the real line. Unscaled, with one field and Latin heights, that is 10
    // + 22 + 19 + 26 - 14 + 14 = 77, of which paint uses 67 and leaves 10 below the date.
    return QSize(option.rect.width(),
                 scaledPx(10) + lines.title + middle + scaledPx(16 + 10) - scaledPx(14) + lines.date);
}

namespace {

constexpr int kTileBadge = 16;
constexpr int kCardBadge = 14;

// A title ready to draw: the text is already elided and the rectangles are already mirrored, so
// they must not go through inRowDirection again.
struct TileTitle {
    QString text;
    QRect rect;
    BadgeRects badges;
};

// The row's title, elided to leave room for its badges, and where the badges go after it.
TileTitle tileTitle(const QRect& r, const ItemListModel* model, const ItemRow& row)
{
    // Must match `x` and `width` in paint, which place the fields and the date under the title.
    const int x = leadingLtr(r).right() + 12;
    const int width = r.right() - 16 - x - (model->unlinkable() ? 48 : 0);
    const QFontMetrics tfm(currentTheme().font(TextRole::titleMedium));
    TileTitle t;
    t.text =
        elidedInOwnDirection(tfm, row.item.displayName(), std::max(20, width - badgesWidth(row, kTileBadge)),
                             QGuiApplication::layoutDirection());
    // Takes the width of the elided text, not the space available, so the badges follow right
    // after a short name. A name 100 wide starting at 63 ends at 162 and its first badge starts at
    // 168.
    const QRect title(x, r.top() + scaledPx(10), tfm.horizontalAdvance(t.text), tileLines().title);
    const BadgeRects badges = badgeRects(row, title.right() + 6, title.center().y(), kTileBadge);
    // Right to left, the title starts at the right and its badges follow it leftwards.
    t.rect = inRowDirection(r, title);
    t.badges = {badges.share.isEmpty() ? QRect() : inRowDirection(r, badges.share),
                badges.files.isEmpty() ? QRect() : inRowDirection(r, badges.files)};
    return t;
}

BadgeRects cardBadges(const QRect& cardRect, const ItemListModel* model, const ItemRow& row)
{
    // The unlink tab takes this corner, so the badges get empty rectangles and are neither painted
    // nor given tooltips.
    if (model->unlinkable()) {
        return {};
    }
    const QRect cell = cardRect.adjusted(4, 4, -4, -4);
    // `true` makes the badges grow leftwards from the corner whatever the layout direction: the
    // share badge sits nearest the corner, the file count to its left.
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
        // Finds the badges again from `option.rect`, just as paint does, so the tooltip areas
        // follow the current title width without anything being stored.
        const ItemRow& row = model->row(index.row());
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
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // The stripe, hover and highlight fills are translucent and lie over one another, so a
    // hovered, highlighted even row shows all three.
    if (index.row() % 2 == 0) {
        p->fillRect(r, withAlpha(theme.scheme.surfaceContainerHighest, 0.3));
    }
    const bool hovered = option.state & QStyle::State_MouseOver;
    if (hovered) {
        p->fillRect(r, withAlpha(theme.scheme.onSurface, 0.04));
    }
    if (model->isDetailHighlighted(item.id)) {
        p->fillRect(r, withAlpha(theme.scheme.primary, 0.08));
        p->fillRect(inRowDirection(r, QRect(r.right() - 3, r.top(), 4, r.height())), theme.scheme.primary);
    }
    const bool checked = model->isChecked(item.id);
    const QRect lead = leadingRect(r);
    // The selection box takes the glyph's place while the row is hovered, so a selection can be
    // seen to start there, and stays for a checked row.
    if (model->selectionMode() || hovered || checked) {
        drawCheckbox(p, lead.adjusted(9, 9, -9, -9), checked);
    } else {
        drawGlyph(p, lead.adjusted(6, 6, -6, -6), getIconForItemType(item.itemType),
                  primaryIconOn(theme, {theme.windowBackground, theme.scheme.surface}));
    }
    // Laid out left to right; each place goes through inRowDirection.
    const int x = leadingLtr(r).right() + 12;
    const int width = r.right() - 16 - x - (model->unlinkable() ? 48 : 0);
    if (model->unlinkable()) {
        drawGlyph(p, unlinkRect(r).adjusted(8, 8, -8, -8), QStringLiteral("link_off"), theme.scheme.primary);
    }
    // Title with its badges.
    const TileTitle title = tileTitle(r, model, row);
    p->setFont(theme.font(TextRole::titleMedium));
    p->setPen(theme.scheme.onSurface);
    const QRect titleRect = title.rect;
    drawInOwnDirection(*p, titleRect, Qt::AlignLeft | Qt::AlignVCenter, title.text);
    drawBadges(p, row, title.badges, kTileBadge);
    const TileLines lines = tileLines();
    // From here `y` moves down by what was really drawn, and the date follows it. While three
    // fields load, the ring counts as one line, so the date sits higher until they arrive; the
    // row's height does not change.
    int y = titleRect.bottom() + 1;
    if (item.itemType == QLatin1String(kTaskListType) && row.taskStats) {
        drawProgress(p, inRowDirection(r, QRect(x, y, std::min(width, scaledPx(260)), lines.field + 6)),
                     *row.taskStats, false, lines.field);
        y += lines.field + 6;
    } else if (model->settings().gridFieldCount > 0) {
        // Reached only when fields are wanted: with a count of 0 the model is never asked, and so
        // no payload is opened for painting.
        y += drawFields(p, model, index.row(), inRowDirection(r, QRect(x, y, width, r.bottom() - y)), true,
                        lines.field);
    }
    p->setFont(lines.dateFont);
    p->setPen(withAlpha(theme.scheme.onSurface, 0.5));
    p->drawText(
        inRowDirection(r, QRect(x, y + 2, width, lines.date)), Qt::AlignLeft | Qt::AlignVCenter,
        elidedInOwnDirection(QFontMetrics(lines.dateFont), modifiedLine(item), width, p->layoutDirection()));
    p->restore();
}

// ---------------------------------------------------------------- card

int VaultItemGridCard::cardHeight(int gridFieldCount, double textScale)
{
    // Two fields give 160, or 176 from a text scale of 1.5 on. The extra for taller scripts is
    // added after that factor and is 0 where the Latin heights suffice; a field line needing 25
    // instead of 17 adds 16 for two fields.
    const double h = gridFieldCount * 20 + 120;
    // A script with a taller line than Latin (Nastaliq) adds what its name, field and date lines
    // need beyond the Latin ones.
    const AppTheme& theme = currentTheme();
    const QFont small = theme.font(TextRole::bodySmall);
    const int taller = paintedLineHeight(cardNameFont(), 20) - 20 +
                       paintedLineHeight(smallPrint(small, scaledPx(10)), 14) - 14 +
                       gridFieldCount * (paintedLineHeight(small, kFieldLine) - kFieldLine);
    return int(textScale >= 1.5 ? h * 1.1 : h) + taller;
}

QRect VaultItemGridCard::checkboxRect(const QRect& cardRect)
{
    // Expects the full item rectangle: 4 is the margin around the drawn card and 8 the inset
    // within it.
    return QRect(cardRect.left() + 8 + 4, cardRect.top() + 8 + 4, 20, 20);
}

QRect VaultItemGridCard::unlinkRect(const QRect& cardRect)
{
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
    // The scale of 1.0 leaves out cardHeight's enlargement for large text; without a model, one
    // field is assumed.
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
    const QRect cell = option.rect.adjusted(4, 4, -4, -4);
    const double radius = model->settings().cornerRadius();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // Slight elevation: a soft shadow under the card.
    QPainterPath shadow;
    shadow.addRoundedRect(QRectF(cell).translated(0, 1.5), radius, radius);
    p->fillPath(shadow, withAlpha(theme.scheme.shadow, theme.dark ? 0.5 : 0.12));
    QPainterPath card;
    card.addRoundedRect(QRectF(cell), radius, radius);
    // The type glyph's colour below is chosen against this same background, so change both
    // together.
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
              primaryIconOn(
                  theme, {theme.cardColor.isValid() ? theme.cardColor : theme.scheme.surfaceContainerLow}));
    const QFont nameFont = cardNameFont();
    p->setFont(nameFont);
    p->setPen(theme.scheme.onSurface);
    const QRect nameRect(inner.left(), inner.top() + 40, inner.width(), paintedLineHeight(nameFont, 20));
    drawInOwnDirection(*p, nameRect, Qt::AlignCenter,
                       elidedInOwnDirection(QFontMetrics(nameFont), item.displayName(), inner.width(),
                                            p->layoutDirection()));
    const QFont small = smallPrint(theme.font(TextRole::bodySmall), scaledPx(10));
    const int modHeight = paintedLineHeight(small, 14);
    // The date is anchored to the bottom and the middle part gets what remains, so loading fields
    // never move it. In a card 140 high starting at 0, the name covers 54 to 73, the middle 77 to
    // 106 and the date 111 to 124, which leaves 30 pixels for one field line.
    const QRect modRect(inner.left(), inner.bottom() - modHeight, inner.width(), modHeight);
    const QRect middle(inner.left(), nameRect.bottom() + 4, inner.width(),
                       modRect.top() - nameRect.bottom() - 8);
    if (item.itemType == QLatin1String(kTaskListType) && row.taskStats) {
        const int field = paintedLineHeight(theme.font(TextRole::bodySmall), kFieldLine);
        // `field + 7` holds the text line, the gap and the bar as one block, centred in the middle
        // part.
        drawProgress(p,
                     QRect(middle.left(), middle.center().y() - (field + 7) / 2, middle.width(), field + 7),
                     *row.taskStats, true, field);
    } else if (model->settings().gridFieldCount > 0) {
        drawFields(p, model, index.row(), middle, false,
                   paintedLineHeight(theme.font(TextRole::bodySmall), kFieldLine));
    }
    p->setFont(small);
    p->setPen(withAlpha(theme.scheme.onSurfaceVariant, 0.7));
    p->drawText(
        modRect, Qt::AlignCenter,
        elidedInOwnDirection(QFontMetrics(small), modifiedLine(item), modRect.width(), p->layoutDirection()));
    if (model->unlinkable()) {
        const QRect tab = unlinkRect(option.rect);
        const double r = radius;
        QPainterPath path;
        // Traces the tab clockwise from its top left. The top right corner takes the card's own
        // radius to follow its outline, and the bottom left takes two thirds of it; the other two
        // stay square. With the flat style the radius is 0 and every corner is square.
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
        // Widening `cell` by 4 restores the full item rectangle that checkboxRect expects. The box
        // is drawn last to lie above the card's content, and unlike in a tile the type glyph stays
        // visible.
        drawCheckbox(p, checkboxRect(cell.adjusted(-4, -4, 4, 4)), checked);
    }
    p->restore();
}

} // namespace quorvan
