#pragma once

#include "database/models/share_direction.h"
#include "database/models/sort_option.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"
#include "store/repositories/items_repository.h"
#include "viewmodels/home_sources.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan {

class AppLocalizations;
class AuthService;
class LinkService;
class SearchIndexService;
class SettingsStore;

// The items section of the main interface: loads the vault's items, keeps search, filters and
// sort (remembered in the settings), the detail selection, the multi-selection with its bulk
// actions, and the main section index. Lives as long as the application root; owns none of
// its services. Its running operations belong to its task scope and stop when it is gone.
class HomeViewModel : public QObject {
    Q_OBJECT
  public:
    HomeViewModel(ItemsRepository& items, AuthService& auth, SearchIndexService& search,
                  SettingsStore& settings, LinkService& links, SharedItemsSource& sharing,
                  LocalSyncSource* sync = nullptr, QObject* parent = nullptr);
    ~HomeViewModel() override;

    // ---- state ----
    const QList<VaultItem>& items() const { return m_items; }
    const QList<VaultItem>& filteredItems() const { return m_filteredItems; }
    bool hasLoaded() const { return m_hasLoaded; }
    bool isLoading() const { return m_isLoading; }
    std::optional<QString> selectedItemId() const { return m_selectedItemId; }
    int navigationIndex() const { return m_navigationIndex; }
    const QStringList& selectedItemIds() const { return m_selectedItemIds; }
    bool isBulkProcessing() const { return m_isBulkProcessing; }
    int bulkProcessed() const { return m_bulkProcessed; }
    int bulkTotal() const { return m_bulkTotal; }
    SortOption sortOption() const { return m_sortOption; }
    const QString& searchQuery() const { return m_searchQuery; }
    std::optional<QString> filterType() const { return m_filterType; }
    bool showSharedOnly() const { return m_showSharedOnly; }
    bool hasFilesOnly() const { return m_hasFilesOnly; }
    const QMap<QString, int>& typeCounts() const { return m_typeCounts; }
    const QMap<QString, TaskListStats>& taskListStats() const { return m_taskListStats; }
    const QMap<QString, StandaloneTaskData>& standaloneTaskData() const { return m_standaloneTaskData; }
    bool isInitializing() const { return m_isInitializing; }
    LocalSyncSource* syncSource() const { return m_sync; }

    // ---- queries ----
    bool isVaultEmpty() const { return m_hasLoaded && m_items.isEmpty(); }
    bool isMultiSelectionMode() const { return !m_selectedItemIds.isEmpty(); }
    bool areAllItemsSelected() const;
    bool isItemSelected(const QString& id) const { return m_selectedIdSet.contains(id); }
    bool isReceivedItem(const QString& id) const;
    bool selectionContainsReceivedItem() const;
    bool isItemShared(const QString& id) const { return m_sharedItemIds.contains(id); }
    std::optional<ShareDirection> sharedItemDirection(const QString& id) const;
    std::optional<QString> sharedItemOriginDeviceName(const QString& id) const;
    int sharedItemCount() const { return int(m_sharedItemIds.size()); }
    int filesItemCount() const;

    // ---- operations ----
    QCoro::Task<void> refresh(bool silent = false);
    QCoro::Task<void> search(QString query);
    QCoro::Task<void> setFilterType(std::optional<QString> type);
    QCoro::Task<void> setSharedFilter(bool on);
    QCoro::Task<void> setHasFilesFilter(bool on);
    // The search, the type and every chip off.
    QCoro::Task<void> clearFilters();
    QCoro::Task<void> setSortOption(SortOption option);
    // None (after a delete) stays none until an item is chosen again: the list's next load does
    // not put the first item in the pane where the deleted one was.
    QCoro::Task<void> selectItem(std::optional<QString> itemId);
    void setNavigationIndex(int index);
    void toggleItemSelection(const QString& itemId);
    void selectAll();
    void clearSelection();
    QCoro::Task<int> deleteSelectedItems();
    QCoro::Task<int> duplicateSelectedItems(bool includeRelated, const AppLocalizations& catalogue);
    QCoro::Task<void> refreshSharedItemIds();
    QCoro::Task<void> reloadSharedState();
    void clear();

    // Test seam: the pause before a search that found nothing is asked once more; the application uses 100
    // ms.
    void setSearchRetryDelayMs(int ms) { m_searchRetryDelayMs = ms; }

  Q_SIGNALS:
    void changed();

  private:
    // What the screens were last told of, the way they show it.
    struct ShownState {
        QList<VaultItem> items;
        QList<VaultItem> filteredItems;
        QHash<QString, ShareDirection> directions;
        QHash<QString, QString> origins;
        QString taskLists;
        QString standaloneTasks;
        bool operator==(const ShownState&) const = default;
    };
    ShownState shownState() const;
    // Tells the screens that the state changed.
    void announce();
    QCoro::Task<void> initialize();
    QCoro::Task<void> loadSettings();
    void applySettings();
    QCoro::Task<void> loadItems(bool silent);
    QCoro::Task<void> processItems();
    QCoro::Task<void> refreshSharedItemOrigins();
    // Returns false when a newer filter run overtook this one.
    QCoro::Task<bool> applyFilter();
    QCoro::Task<void> applySort();
    QCoro::Task<void> sortItemsByContent();
    bool persisting() const;
    template <typename Key>
    void saveOrDelete(const Key& key, const std::optional<typename Key::Value>& value);
    // Stores one filter setting, then filters the list again.
    template <typename Key>
    QCoro::Task<void> saveFilterAndApply(const Key& key, std::optional<typename Key::Value> value);
    void calculateTypeCounts();
    void startInitialize();
    QString taskListSignature() const;
    QString standaloneSignature() const;

    ItemsRepository& m_itemsRepo;
    AuthService& m_auth;
    SearchIndexService& m_search;
    SettingsStore& m_settings;
    LinkService& m_links;
    QPointer<LocalSyncSource> m_sync;
    SharedItemsSource& m_sharing;

    QList<VaultItem> m_items;
    QList<VaultItem> m_filteredItems;
    bool m_hasLoaded = false;
    bool m_isLoading = false;
    std::optional<QString> m_selectedItemId;
    bool m_selectionCleared = false;
    int m_navigationIndex = 0;
    QStringList m_selectedItemIds;
    QSet<QString> m_selectedIdSet;
    bool m_isBulkProcessing = false;
    int m_bulkProcessed = 0;
    int m_bulkTotal = 0;
    SortOption m_sortOption = SortOption::nameAsc;
    QString m_searchQuery;
    std::optional<QString> m_filterType;
    bool m_showSharedOnly = false;
    bool m_hasFilesOnly = false;
    QMap<QString, int> m_typeCounts;
    QMap<QString, TaskListStats> m_taskListStats;
    QMap<QString, StandaloneTaskData> m_standaloneTaskData;
    QSet<QString> m_sharedItemIds;
    QHash<QString, ShareDirection> m_sharedItemDirections;
    QHash<QString, QString> m_sharedItemOrigins;
    // The database file of the vault shown: vault changes of other files are not followed.
    bool m_isInitializing = false;

    ShownState m_shown;

    int m_searchRetryDelayMs = 100;
    TaskScope m_tasks{QStringLiteral("HomeViewModel")};
};

} // namespace quorvan
