#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/link_selection_view_model.h"
#include "widgets/items/item_list_model.h"

#include <QHash>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QStackedWidget;
class QToolButton;

namespace quorvan {

class ItemCollectionView;
class SearchField;
class SortButton;

// What the picker needs besides the item services: the shared grid/list setting.
struct LinkSelectionScreenServices {
    LinkSelectionServices data;
    std::function<ItemViewSettings()> viewSettings; // optional: list view, one field line
    std::function<void()> toggleViewMode;           // optional: no layout toggle
};

// Picks one vault item and closes its route with the item's id (none on back or home).
class LinkSelectionScreen : public QWidget {
    Q_OBJECT
  public:
    LinkSelectionScreen(LinkSelectionScreenServices services, QString currentItemId,
                        QStringList excludedItemIds, QSet<QString> excludedTypes,
                        std::optional<QString> title, QWidget* parent = nullptr);

    // Opens the picker on top of `context`'s window.
    static QCoro::Task<std::optional<QString>> pick(const QWidget* context,
                                                    LinkSelectionScreenServices services,
                                                    QString currentItemId, QStringList excludedItemIds,
                                                    QSet<QString> excludedTypes = {},
                                                    std::optional<QString> title = std::nullopt);

    LinkSelectionViewModel& viewModel() { return *m_vm; }
    ItemCollectionView* collection() const { return m_collection; }
    // The storage key of the current layout's scroll position.
    QString scrollKey() const { return m_scrollKey; }
    SearchField* searchField() const { return m_search; }
    // Columns of the picker's grid for a window width.
    static int crossAxisCount(int windowWidth);

  private:
    void restoreScroll();
    void refresh();

    LinkSelectionScreenServices m_s;
    LinkSelectionViewModel* m_vm;
    SearchField* m_search = nullptr;
    SortButton* m_sort = nullptr;
    QWidget* m_sortHost = nullptr;
    QToolButton* m_layoutToggle = nullptr;
    QStackedWidget* m_stack = nullptr;
    ItemCollectionView* m_collection = nullptr;
    // Scroll positions of the grid and the list, kept while the picker is open: a reload or a
    // switch of layout returns to where the user was.
    QHash<QString, int> m_scrollPositions;
    QString m_scrollKey;
    TaskScope m_tasks{QStringLiteral("LinkSelectionScreen")};
};

} // namespace quorvan
