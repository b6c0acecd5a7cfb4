#pragma once

#include <QStyledItemDelegate>

namespace quorvan {

class ItemListModel;
struct ItemRow;

// The row of one item in the items list: type glyph (or selection box), name with share and
// file badges, the first fields or a task list's progress, and the modification time.
class VaultItemTile : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The file-count badge's tooltip.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // The leading box that holds the glyph or the selection box.
    static QRect leadingRect(const QRect& rowRect);
    static QRect unlinkRect(const QRect& rowRect);
    // Where the file-count badge sits after the title (empty without files).
    static QRect fileBadgeRect(const QRect& rowRect, const ItemListModel* model, const ItemRow& row);
};

// The card of one item in the items grid.
class VaultItemGridCard : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    static QRect checkboxRect(const QRect& cardRect);
    static QRect unlinkRect(const QRect& cardRect);
    // Where the file-count badge sits in the card's top corner (empty without files).
    static QRect fileBadgeRect(const QRect& cardRect, const ItemListModel* model, const ItemRow& row);
    static int cardHeight(int gridFieldCount, double textScale);
};

} // namespace quorvan
