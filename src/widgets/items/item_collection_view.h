#pragma once

#include "database/models/vault_item.h"
#include "widgets/items/item_list_model.h"

#include <QWidget>

class QListView;

namespace quorvan {
class AuthService;
class ItemsRepository;
} // namespace quorvan

namespace quorvan {

// Items as tiles (list) or cards (grid), for the linked items of a read view and the link
// picker. A tap reports the item; with unlinking on, the tile's unlink control reports that.
class ItemCollectionView : public QWidget {
    Q_OBJECT
  public:
    // `fitHeight`: the view is as high as its rows (it sits inside a scrolling page).
    ItemCollectionView(ItemListModel::PayloadOpener opener, bool fitHeight, QWidget* parent = nullptr);

    // Opens payloads from the item store with the data key held at the time.
    static ItemListModel::PayloadOpener vaultOpener(ItemsRepository* items, AuthService* auth);

    void setItems(const QList<VaultItem>& items);
    void setViewSettings(const ItemViewSettings& settings);
    void setUnlinkable(bool unlinkable);
    // Columns for a grid `width` wide: the whole part of (width + 8) / (160 b + 8), b from the text scale.
    static int gridColumns(double width, double textScale);
    QListView* view() const { return m_view; }
    ItemListModel* model() const { return m_model; }
    // The item shown at a row (tests).
    QRect rowRect(int row) const;

  Q_SIGNALS:
    void itemActivated(const QString& itemId);
    void unlinkRequested(const QString& itemId);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void relayout();

    ItemListModel* m_model;
    QListView* m_view;
    bool m_fitHeight;
};

} // namespace quorvan
