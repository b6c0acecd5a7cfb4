/*
 * Holds the items offered as link targets and the filtered, sorted list shown from them. The
 * constructor starts initialize(), which restores the saved sort option and query, loads the items
 * and drops the excluded ones; search() then filters that held list and setSortOption() reorders
 * what is shown. Results are built in a local list and assigned once sorted, followed by
 * changed(). The task guard is checked after waits on the services, before their results are used.
 */
#include "viewmodels/link_selection_view_model.h"

#include "database/models/item_payload.h"
#include "services/app/auth_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"

#include <QLoggingCategory>

#include <algorithm>

namespace quorvan {

namespace {

Q_LOGGING_CATEGORY(lcLinkPicker, "quorvan.linkpicker")

QString firstFieldValue(const QByteArray& plain)
{
    // Anything but an array starting with an object gives empty text, and so does a first object
    // without "value". Only that first field counts for sorting by content.
    const auto json = parseJsonBytes(plain);
    if (!json || !json->is_array() || json->empty() || !(*json)[0].is_object()) {
        return QString();
    }
    const auto& first = (*json)[0];
    const auto it = first.find("value");
    return it == first.end() ? QString() : jsonAsText(&*it);
}

} // namespace

LinkSelectionViewModel::LinkSelectionViewModel(LinkSelectionServices services, QString currentItemId,
                                               QStringList excludedItemIds, QSet<QString> excludedTypes,
                                               QObject* parent)
    : QObject(parent), m_s(services), m_currentItemId(std::move(currentItemId)),
      m_excludedItemIds(std::move(excludedItemIds)), m_excludedTypes(std::move(excludedTypes))
{
    // Started last, when the members it reads are set. The coroutine runs at once up to its first
    // wait, so its first changed() is emitted before the creator can connect to it.
    m_tasks.start(initialize(), "initialize");
}

bool LinkSelectionViewModel::persisting() const
{
    return m_s.settings->get(setting::persistSettings);
}

QCoro::Task<void> LinkSelectionViewModel::initialize()
{
    const TaskGuard alive = m_tasks.renew("load");
    m_isLoading = true;
    Q_EMIT changed();
    try {
        // The stored values are read only after the settings report ready. This block has its own
        // handler, so when the settings fail the items still load, with the sort option and query
        // held at that point.
        co_await m_s.settings->ready();
        alive.check();
        if (persisting()) {
            if (const auto stored = m_s.settings->find(setting::linkSortOption)) {
                // A stored name that matches no sort option falls back to ascending by name.
                m_sortOption = sortOptionFromString(*stored).value_or(SortOption::nameAsc);
            }
            m_searchQuery = m_s.settings->get(setting::linkSearchQuery);
        }
    } catch (const std::exception& e) {
        alive.check();
        qCWarning(lcLinkPicker).noquote()
            << "LinkSelectionViewModel: error loading settings: " + QString::fromUtf8(e.what());
    }
    try {
        const SecretKeyPtr key = m_s.auth->dataKey();
        if (m_s.auth->isAuthenticated() && key) {
            const QList<VaultItem> all = co_await m_s.items->getAllItems(key);
            alive.check();
            QList<VaultItem> offered;
            for (const VaultItem& item : all) {
                // Exclusion happens once, here, so later searches work on m_allItems without
                // repeating these tests.
                if (item.tombstone || item.id == m_currentItemId || m_excludedItemIds.contains(item.id) ||
                    m_excludedTypes.contains(item.itemType)) {
                    continue;
                }
                offered << item;
            }
            // Must be set before filtered(), which reads it. A restored query therefore already
            // narrows the first list shown.
            m_allItems = offered;
            QList<VaultItem> shown = co_await filtered(alive);
            co_await applySort(shown, alive);
            m_filteredItems = shown;
        }
    } catch (const std::exception& e) {
        alive.check();
        qCWarning(lcLinkPicker).noquote()
            << "LinkSelectionViewModel: error loading items: " + QString::fromUtf8(e.what());
    }
    // Reached after a logged error or without a data key as well, so m_hasLoaded says that loading
    // finished, not that it succeeded.
    m_isLoading = false;
    m_hasLoaded = true;
    Q_EMIT changed();
}

// The result follows the order of m_allItems, not that of the matches, and the callers sort it
// afterwards. An empty query returns the whole list without asking the search index.
QCoro::Task<QList<VaultItem>> LinkSelectionViewModel::filtered(TaskGuard alive)
{
    if (m_searchQuery.isEmpty()) {
        co_return m_allItems;
    }
    const QList<SearchMatch> matches = co_await m_s.search->search(m_searchQuery);
    alive.check();
    // A set takes in several matches for one item, and matches for items that are not offered drop
    // out below.
    QSet<QString> ids;
    for (const SearchMatch& m : matches) {
        ids.insert(m.itemId);
    }
    QList<VaultItem> out;
    for (const VaultItem& item : std::as_const(m_allItems)) {
        if (ids.contains(item.id)) {
            out << item;
        }
    }
    co_return out;
}

// `items` is held by reference across waits, so the caller's list must live until this completes;
// the callers here pass a local of their own coroutine. Sorting by name or time finishes without
// waiting, while sorting by content opens each payload first.
QCoro::Task<void> LinkSelectionViewModel::applySort(QList<VaultItem>& items, TaskGuard alive)
{
    switch (m_sortOption) {
    case SortOption::nameAsc:
    case SortOption::nameDesc: {
        const bool asc = m_sortOption == SortOption::nameAsc;
        // Descending swaps the operands instead of reversing the list, so items with equal names
        // ("bob" and "Bob") keep their incoming order in both directions.
        std::stable_sort(items.begin(), items.end(), [asc](const VaultItem& a, const VaultItem& b) {
            const QString x = a.displayName().toLower();
            const QString y = b.displayName().toLower();
            return asc ? x < y : y < x;
        });
        co_return;
    }
    case SortOption::modifiedAsc:
    case SortOption::modifiedDesc: {
        const bool asc = m_sortOption == SortOption::modifiedAsc;
        std::stable_sort(items.begin(), items.end(), [asc](const VaultItem& a, const VaultItem& b) {
            return asc ? a.lastModified < b.lastModified : b.lastModified < a.lastModified;
        });
        co_return;
    }
    case SortOption::contentAsc:
    case SortOption::contentDesc:
        break;
    }
    const SecretKeyPtr key = m_s.auth->dataKey();
    // Payloads cannot be opened without the key, so the list keeps the order it came in.
    if (!m_s.auth->isAuthenticated() || !key) {
        co_return;
    }
    try {
        // The sort keys are gathered beforehand because the comparison cannot wait for a payload,
        // and so that each one is opened once and not at every comparison.
        QHash<QString, QString> keys;
        for (const VaultItem& item : std::as_const(items)) {
            QString sortKey;
            try {
                sortKey = firstFieldValue(co_await m_s.items->decryptPayload(item, key)).toLower();
            } catch (const std::exception&) {
                // An item that does not open sorts as empty text.
            }
            // Kept outside the inner try, whose handler would otherwise take a stop signalled by
            // the guard for an item that does not open.
            alive.check();
            keys.insert(item.id, sortKey);
        }
        const bool asc = m_sortOption == SortOption::contentAsc;
        std::stable_sort(items.begin(), items.end(), [&keys, asc](const VaultItem& a, const VaultItem& b) {
            // Every id was inserted above, so these lookups add nothing to the hash and `x` stays
            // valid while `y` is fetched.
            const QString& x = keys[a.id];
            const QString& y = keys[b.id];
            return asc ? x < y : y < x;
        });
    } catch (const std::exception& e) {
        alive.check();
        qCWarning(lcLinkPicker).noquote()
            << "LinkSelectionViewModel: error sorting by content: " + QString::fromUtf8(e.what());
    }
}

QCoro::Task<void> LinkSelectionViewModel::search(QString text)
{
    // Renewed under one name for each search, so an older search still waiting for its matches
    // should not replace the list of a newer one.
    const TaskGuard alive = m_tasks.renew("load");
    m_searchQuery = text;
    if (persisting()) {
        m_s.settings->set(setting::linkSearchQuery, text);
    }
    try {
        QList<VaultItem> shown = co_await filtered(alive);
        co_await applySort(shown, alive);
        m_filteredItems = shown;
    } catch (const std::exception& e) {
        // After a failed search the previous list stays in place, though m_searchQuery already
        // holds the new text.
        alive.check();
        qCWarning(lcLinkPicker).noquote()
            << "LinkSelectionViewModel: error loading items: " + QString::fromUtf8(e.what());
    }
    Q_EMIT changed();
}

QCoro::Task<void> LinkSelectionViewModel::setSortOption(SortOption option)
{
    const TaskGuard alive = m_tasks.guard();
    m_sortOption = option;
    m_s.settings->set(setting::linkSortOption, toString(option));
    // Only the order changes, so the shown items are sorted again without a new search. Ties keep
    // their present order: going from modified to name leaves items of the same name sorted by
    // time. The copy keeps m_filteredItems whole while a content sort waits.
    QList<VaultItem> shown = m_filteredItems;
    co_await applySort(shown, alive);
    m_filteredItems = shown;
    Q_EMIT changed();
}

} // namespace quorvan
