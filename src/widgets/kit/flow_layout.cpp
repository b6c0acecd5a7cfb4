/*
 * Wraps items into lines, with one routine deciding both how tall they get and where they stand,
 * so measured height and placed rows agree. heightForWidth runs arrange without touching the
 * items; setGeometry runs it again and moves them. The layout owns the items in its list and
 * deletes those still there when it is destroyed.
 */
#include "widgets/kit/flow_layout.h"

#include <QGuiApplication>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace quorvan {

namespace {

// An item wider than the line takes the line and the height it needs there, rather than
// standing past the edge.
QSize placedSize(const QLayoutItem* item, int lineWidth)
{
    QSize size = item->sizeHint();
    if (size.width() > lineWidth && lineWidth > 0) {
        // The item's minimum width still wins: on a line of 100, a minimum of 120 gives 120.
        size.setWidth(std::max(lineWidth, item->minimumSize().width()));
        if (item->hasHeightForWidth()) {
            size.setHeight(item->heightForWidth(size.width()));
        }
    }
    return size;
}

} // namespace

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), m_spacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
}

int FlowLayout::count() const
{
    return static_cast<int>(m_items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    // QList::value gives null for an index out of range, the end mark Qt expects when it walks a
    // layout.
    return m_items.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    // The largest minimum in each direction, not a sum, so the layout may shrink until each line
    // holds one item.
    QSize size;
    for (const QLayoutItem* item : m_items) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int y = area.y();
    int i = 0;
    const int n = static_cast<int>(m_items.size());
    while (i < n) {
        // Take as many items as fit on this line, then place them centred.
        int lineWidth = 0;
        int lineHeight = 0;
        int end = i;
        while (end < n) {
            const QSize hint = placedSize(m_items[end], area.width());
            const int next = lineWidth == 0 ? hint.width() : lineWidth + m_spacing + hint.width();
            // The first item of a line is taken whatever its width; without that test a too wide
            // item would keep the outer loop from ever advancing. Width 100, spacing 4 and items
            // of 40 give 40, 84, then 128, so the third wraps.
            if (end > i && next > area.width()) {
                break;
            }
            lineWidth = next;
            lineHeight = std::max(lineHeight, hint.height());
            ++end;
        }
        if (apply) {
            // Lines read from the start side: right to left, the first item sits at the right.
            const Qt::LayoutDirection direction =
                parentWidget() ? parentWidget()->layoutDirection() : QGuiApplication::layoutDirection();
            int x = area.x() + (m_centred ? std::max(0, (area.width() - lineWidth) / 2) : 0);
            for (int k = i; k < end; ++k) {
                const QSize hint = placedSize(m_items[k], area.width());
                const QRect placed(QPoint(x, y + (lineHeight - hint.height()) / 2), hint);
                m_items[k]->setGeometry(QStyle::visualRect(direction, area, placed));
                x += hint.width() + m_spacing;
            }
        }
        y += lineHeight + m_spacing;
        i = end;
    }
    const QMargins m = contentsMargins();
    // Takes back the spacing added after the last line; with no items and no margins that would be
    // negative, hence the floor of 0. The top margin is already in y.
    return std::max(0, y - m_spacing - rect.y()) + m.bottom();
}

} // namespace quorvan
