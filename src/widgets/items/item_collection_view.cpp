/*
 * Shows vault items in a list view that switches between tiles and grid cards, and turns left
 * clicks into signals carrying the item's id. Items and settings go to the model first; relayout
 * then derives cell size and total height from the model's row count and settings and the
 * viewport's width. It runs again on each resize, because the column count depends on the width.
 * Clicks are caught by an event filter on the viewport, which decides between opening an item and
 * unlinking it.
 */
#include "widgets/items/item_collection_view.h"

#include "services/app/auth_service.h"
#include "store/repositories/items_repository.h"
#include "widgets/items/item_tiles.h"

#include <QEvent>
#include <QListView>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace quorvan {

ItemCollectionView::ItemCollectionView(ItemListModel::PayloadOpener opener, bool fitHeight, QWidget* parent)
    : QWidget(parent), m_model(new ItemListModel(std::move(opener), this)), m_view(new QListView),
      m_fitHeight(fitHeight)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_view->setObjectName(QStringLiteral("itemCollection"));
    m_view->setModel(m_model);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setMouseTracking(true);
    m_view->viewport()->setAttribute(Qt::WA_Hover);
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
    // The page around the view does the scrolling. With the bar off, the viewport's width also
    // cannot change with the height that relayout sets.
    if (fitHeight) {
        m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    m_view->viewport()->installEventFilter(this);
    column->addWidget(m_view);
    setViewSettings(ItemViewSettings{});
}

ItemListModel::PayloadOpener ItemCollectionView::vaultOpener(ItemsRepository* items, AuthService* auth)
{
    // The key is read on each call, so an opener made earlier uses the key held when a tile loads.
    return [items, auth](VaultItem item) -> QCoro::Task<QByteArray> {
        co_return co_await items->decryptPayload(item, auth->dataKey());
    };
}

void ItemCollectionView::setItems(const QList<VaultItem>& items)
{
    QList<ItemRow> rows;
    for (const VaultItem& item : items) {
        rows << ItemRow{item, std::nullopt, false, std::nullopt, std::nullopt};
    }
    m_model->setRows(rows);
    relayout();
}

void ItemCollectionView::setViewSettings(const ItemViewSettings& settings)
{
    m_model->setSettings(settings);
    // setItemDelegate neither deletes the old delegate nor takes ownership of the new one; without
    // this, each change of settings would leave another delegate on the view.
    delete m_view->itemDelegate();
    if (settings.gridView) {
        m_view->setViewMode(QListView::IconMode);
        m_view->setResizeMode(QListView::Adjust);
        // Icon mode otherwise lets the user drag cards out of their cells.
        m_view->setMovement(QListView::Static);
        m_view->setWrapping(true);
        m_view->setUniformItemSizes(true);
        m_view->setItemDelegate(new VaultItemGridCard(m_view));
    } else {
        m_view->setViewMode(QListView::ListMode);
        m_view->setWrapping(false);
        // An empty size turns the grid off; otherwise tiles would keep the cell size of an earlier
        // grid.
        m_view->setGridSize(QSize());
        m_view->setItemDelegate(new VaultItemTile(m_view));
    }
    relayout();
}

void ItemCollectionView::setUnlinkable(bool unlinkable)
{
    m_model->setUnlinkable(unlinkable);
}

int ItemCollectionView::gridColumns(double width, double textScale)
{
    // Larger text lowers the width asked per column. At width 520, scale 1 gives 528 / 168, so 3
    // columns; scale 1.5 gives 528 / 128, so 4.
    const double factor = textScale >= 1.5 ? 0.75 : 1 - (textScale - 1) * 0.5;
    return std::max(1, int((width + 8) / (160 * factor + 8)));
}

QRect ItemCollectionView::rowRect(int row) const
{
    return m_view->visualRect(m_model->index(row));
}

void ItemCollectionView::relayout()
{
    const ItemViewSettings& s = m_model->settings();
    const int width = std::max(1, m_view->viewport()->width());
    int height = 0;
    if (s.gridView) {
        const int columns = gridColumns(width, s.textScale);
        const int cell = std::max(80, width / columns);
        // With 3 fields a card is 180 high and its cell 188; 7 items in 3 columns round up to 3
        // rows, 564 in all.
        int cardHeight = s.gridFieldCount * 20 + 120;
        if (s.textScale >= 1.5) {
            cardHeight = int(cardHeight * 1.1);
        }
        m_view->setGridSize(QSize(cell, cardHeight + 8));
        const int rows = (m_model->rowCount() + columns - 1) / columns;
        height = rows * (cardHeight + 8);
    } else {
        for (int i = 0; i < m_model->rowCount(); ++i) {
            height += m_view->sizeHintForRow(i);
        }
    }
    if (m_fitHeight) {
        m_view->setFixedHeight(height + 4);
    }
}

void ItemCollectionView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

bool ItemCollectionView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* e = static_cast<QMouseEvent*>(event);
        const QModelIndex index = m_view->indexAt(e->position().toPoint());
        if (index.isValid() && e->button() == Qt::LeftButton) {
            // Copied out before emitting, since a slot may replace the rows.
            const QString id = m_model->row(index.row()).item.id;
            const QRect cell = m_view->visualRect(index);
            const QRect unlink = m_model->settings().gridView ? VaultItemGridCard::unlinkRect(cell)
                                                              : VaultItemTile::unlinkRect(cell);
            if (m_model->unlinkable() && unlink.contains(e->position().toPoint())) {
                Q_EMIT unlinkRequested(id);
            } else {
                Q_EMIT itemActivated(id);
            }
            // The release stops here, so the list view does not emit its own clicked signal for
            // it.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quorvan
