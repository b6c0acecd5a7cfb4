/*
 * Holds the state of a link target picker: the services it draws on, the exclusions given at
 * construction, the full and the narrowed item lists, and the current query and sort option.
 * Callers start work through search and setSortOption, then read the getters when changed() fires,
 * since the signal carries no data itself.
 */
#pragma once

#include "database/models/sort_option.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <QCoro/QCoroTask>

namespace quorvan {

class AuthService;
class ItemsRepository;
class SearchIndexService;
class SettingsStore;

// Raw pointers that start as null, so the caller fills in the services before handing the struct
// over; nothing in the struct deletes them.
struct LinkSelectionServices {
    ItemsRepository* items = nullptr;
    SearchIndexService* search = nullptr;
    SettingsStore* settings = nullptr;
    AuthService* auth = nullptr;
};

// The items one may pick as a link target (or to receive attachments): live items minus the
// caller's exclusions, narrowed by the search index and sorted. The newest search wins.
class LinkSelectionViewModel : public QObject {
    Q_OBJECT
  public:
    LinkSelectionViewModel(LinkSelectionServices services, QString currentItemId, QStringList excludedItemIds,
                           QSet<QString> excludedTypes, QObject* parent = nullptr);

    const QList<VaultItem>& allItems() const { return m_allItems; }
    const QList<VaultItem>& filteredItems() const { return m_filteredItems; }
    bool isLoading() const { return m_isLoading; }
    bool hasLoaded() const { return m_hasLoaded; }
    SortOption sortOption() const { return m_sortOption; }
    const QString& searchQuery() const { return m_searchQuery; }

    QCoro::Task<void> search(QString text);
    QCoro::Task<void> setSortOption(SortOption option);

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<void> initialize();
    bool persisting() const;
    QCoro::Task<QList<VaultItem>> filtered(TaskGuard alive);
    // Works on the caller's list by reference across suspensions, so that list must live until the
    // awaited task has ended.
    QCoro::Task<void> applySort(QList<VaultItem>& items, TaskGuard alive);

    LinkSelectionServices m_s;
    QString m_currentItemId;
    QStringList m_excludedItemIds;
    QSet<QString> m_excludedTypes;
    QList<VaultItem> m_allItems;
    QList<VaultItem> m_filteredItems;
    bool m_isLoading = false;
    bool m_hasLoaded = false;
    SortOption m_sortOption = SortOption::nameAsc;
    QString m_searchQuery;
    // Declared last, so it is destroyed before the state above.
    TaskScope m_tasks{QStringLiteral("LinkSelectionViewModel")};
};

} // namespace quorvan
