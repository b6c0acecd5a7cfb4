/*
 * Keeps the state behind the vault's item list, from the loaded items to the filtered view,
 * selections and sharing marks, and tells the screens of it through changed(). A load runs from
 * initialize or refresh into loadItems, then through processItems to applyFilter and applySort.
 * These coroutines can overlap and may resume after the model is gone, so they test a guard after
 * suspending, and filter passes and searches also hold a lane token that a newer run retires. Bulk
 * actions hold back the reloads of the change feed and refresh once at their end.
 */
#include "viewmodels/home_view_model.h"

#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/utils/json_input.h"
#include "services/app/auth_service.h"
#include "store/records/link_service.h"
#include "store/records/search_index_service.h"
#include "store/repositories/settings_store.h"
#include "viewmodels/home_sources.h"

#include <QCoro/QCoroTimer>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorvan {

namespace {

Q_LOGGING_CATEGORY(lcHome, "quorvan.home")

// Task lanes: a newer filter pass or search retires the older ones still running.
constexpr const char* kFilterLane = "filter";
constexpr const char* kSearchLane = "search";

QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

QString lowerDisplayName(const VaultItem& item)
{
    return item.displayName().toLower();
}

// The content key of an item: the first field's value of a list-form payload, lower-cased.
QString contentKeyOf(const QByteArray& payload)
{
    const QByteArray bytes = payload;
    // Decoding replaces malformed UTF-8 with U+FFFD, so a payload that is not valid UTF-8 comes
    // back different from the round trip and gets an empty key.
    if (QString::fromUtf8(bytes).toUtf8() != bytes) {
        return {};
    }
    const auto json = parseJsonInput<nlohmann::ordered_json>(bytes);
    // A payload that is not a list starting with an object has no content key. An empty key sorts
    // before the others in ascending order.
    if (json.is_discarded() || !json.is_array() || json.empty() || !json.front().is_object()) {
        return {};
    }
    const auto& first = json.front();
    auto it = first.find("value");
    if (it == first.end() || it->is_null()) {
        return {};
    }
    // A value that is not a string is compared by its JSON text, so the number 12 becomes "12" and
    // sorts before "9".
    const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    return QString::fromStdString(text).toLower();
}

} // namespace

HomeViewModel::HomeViewModel(ItemsRepository& items, AuthService& auth, SearchIndexService& search,
                             SettingsStore& settings, LinkService& links, SharedItemsSource& sharing,
                             LocalSyncSource* sync, QObject* parent)
    : QObject(parent), m_itemsRepo(items), m_auth(auth), m_search(search), m_settings(settings),
      m_links(links), m_sync(sync), m_sharing(sharing)
{
    // Runs on each change of the auth service as well as once at construction. initialize drops
    // calls that overlap, and loadItems returns early while no data key is available.
    connect(&m_auth, &AuthService::changed, this, &HomeViewModel::startInitialize);
    // Items written anywhere in this vault: an editor, another section, an import, a sync run
    // or a peer's push. A pull is announced once, after its items are searchable.
    VaultChangeNotifier::follow(this, items.changes(),
                                VaultChangeKinds(VaultChangeKind::items) | VaultChangeKind::files |
                                    VaultChangeKind::links | VaultChangeKind::shares,
                                [this] {
                                    // A bulk action reloads once when it ends.
                                    if (!m_isBulkProcessing) {
                                        m_tasks.start(refresh(true), "vault change refresh");
                                    }
                                });
    startInitialize();
}

HomeViewModel::~HomeViewModel() = default;

void HomeViewModel::startInitialize()
{
    m_tasks.start(initialize(), "start-up load");
}

// ---------------------------------------------------------------- queries

bool HomeViewModel::areAllItemsSelected() const
{
    // An empty list counts as not fully selected, although both sizes are then 0.
    return !m_filteredItems.isEmpty() && m_selectedItemIds.size() == m_filteredItems.size();
}

bool HomeViewModel::isReceivedItem(const QString& id) const
{
    auto it = m_sharedItemDirections.constFind(id);
    return it != m_sharedItemDirections.constEnd() && isReceived(*it);
}

bool HomeViewModel::selectionContainsReceivedItem() const
{
    return std::any_of(m_selectedItemIds.begin(), m_selectedItemIds.end(),
                       [this](const QString& id) { return isReceivedItem(id); });
}

std::optional<ShareDirection> HomeViewModel::sharedItemDirection(const QString& id) const
{
    auto it = m_sharedItemDirections.constFind(id);
    return it == m_sharedItemDirections.constEnd() ? std::nullopt : std::optional(*it);
}

std::optional<QString> HomeViewModel::sharedItemOriginDeviceName(const QString& id) const
{
    auto it = m_sharedItemOrigins.constFind(id);
    return it == m_sharedItemOrigins.constEnd() ? std::nullopt : std::optional(*it);
}

int HomeViewModel::filesItemCount() const
{
    return int(
        std::count_if(m_items.begin(), m_items.end(), [](const VaultItem& i) { return i.fileCount > 0; }));
}

// ---------------------------------------------------------------- settings

bool HomeViewModel::persisting() const
{
    return m_settings.get(setting::persistSettings);
}

template <typename Key>
void HomeViewModel::saveOrDelete(const Key& key, const std::optional<typename Key::Value>& value)
{
    // With persistence off nothing is written or removed either, so values saved earlier stay in
    // the store; applySettings ignores them until persistence is on again.
    if (!persisting()) {
        return;
    }
    if (value) {
        m_settings.set(key, *value);
    } else {
        m_settings.remove(key);
    }
}

QCoro::Task<void> HomeViewModel::loadSettings()
{
    const auto alive = m_tasks.guard();
    // A settings failure is logged and ends here, so initialize still goes on to load the items,
    // with the sort order and filters as they stand.
    try {
        co_await m_settings.ready();
    } catch (const std::exception& e) {
        qCWarning(lcHome).noquote() << "HomeViewModel: error loading settings: " + errorText(e);
        co_return;
    }
    if (alive) {
        applySettings();
    }
}

void HomeViewModel::applySettings()
{
    if (!persisting()) {
        return;
    }
    if (const auto sort = m_settings.find(setting::homeSortOption)) {
        // A stored name that matches no sort option falls back to ascending names.
        m_sortOption = sortOptionFromString(*sort).value_or(SortOption::nameAsc);
    }
    if (const auto query = m_settings.find(setting::homeSearchQuery)) {
        m_searchQuery = *query;
    }
    if (const auto type = m_settings.find(setting::homeFilterType)) {
        // The stored value "_shared" switches on the shared filter and leaves the type filter
        // untouched, instead of being taken for an item type.
        if (*type == QLatin1String("_shared")) {
            m_showSharedOnly = true;
        } else {
            m_filterType = *type;
        }
    }
    // The stored flags can switch a filter on here but not off. An absent setting leaves the
    // present value as it is.
    if (m_settings.get(setting::homeFilterShared)) {
        m_showSharedOnly = true;
    }
    if (m_settings.get(setting::homeFilterHasFiles)) {
        m_hasFilesOnly = true;
    }
}

// ---------------------------------------------------------------- loading

QCoro::Task<void> HomeViewModel::initialize()
{
    // An auth change may arrive while an earlier start-up load is suspended. The later call
    // returns, and the flag stays with the first one.
    if (m_isInitializing) {
        co_return;
    }
    m_isInitializing = true;
    const auto alive = m_tasks.guard();
    try {
        co_await loadSettings();
        if (!alive) {
            co_return;
        }
        co_await loadItems(false);
        // A query restored from the settings is searched once more after the load. applyFilter
        // itself informs nobody, so the result is announced separately.
        if (alive && m_auth.isAuthenticated() && m_auth.dataKey() && !m_searchQuery.isEmpty()) {
            co_await applyFilter();
            // The search may end after the model has gone (its screen left while it ran).
            if (alive) {
                announce();
            }
        }
    } catch (...) {
        // The flag has to be released on failure too, or later calls would return at once and the
        // list could not be initialized again.
        if (alive) {
            m_isInitializing = false;
        }
        throw;
    }
    if (alive) {
        m_isInitializing = false;
    }
}

QCoro::Task<void> HomeViewModel::refresh(bool silent)
{
    const auto alive = m_tasks.guard();
    co_await loadItems(silent);
    if (alive) {
        calculateTypeCounts();
    }
}

QString HomeViewModel::taskListSignature() const
{
    // Reduces the map to a text that ShownState can compare: list a with 2 of 5 tasks done and
    // list b with 0 of 1 give "a:2/5,b:0/1".
    QStringList parts;
    for (auto it = m_taskListStats.begin(); it != m_taskListStats.end(); ++it) { // QMap: keys ascending
        parts << it.key() + u':' + QString::number(it->completed) + u'/' + QString::number(it->total);
    }
    return parts.join(u',');
}

QString HomeViewModel::standaloneSignature() const
{
    // An absent value is written as "-", so that a status that is missing and one that is empty
    // give different signatures.
    auto opt = [](const auto& v) { return v ? QVariant(*v).toString() : QStringLiteral("-"); };
    QStringList parts;
    for (auto it = m_standaloneTaskData.begin(); it != m_standaloneTaskData.end(); ++it) {
        const StandaloneTaskData& d = *it;
        parts << it.key() + u':' +
                     QStringList{d.isCompleted ? QStringLiteral("1") : QStringLiteral("0"),
                                 opt(d.dueDate),
                                 opt(d.completedAt),
                                 opt(d.reminderTime),
                                 opt(d.status),
                                 opt(d.listId)}
                         .join(u'|');
    }
    return parts.join(u',');
}

QCoro::Task<void> HomeViewModel::loadItems(bool silent)
{
    // While signed out or without a key, the items held so far stay as they are and m_hasLoaded is
    // not set.
    if (!m_auth.isAuthenticated() || !m_auth.dataKey()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    if (!silent) {
        m_isLoading = true;
        announce();
    }
    // A vault that locks midway is an expected end and passes without a log entry, while other
    // failures are logged. Both continue below, so the loading state ends in either case.
    try {
        QList<VaultItem> all = co_await m_auth.withDataKey(
            [this](SecretKeyPtr key) { return m_itemsRepo.getAllItems(std::move(key)); });
        if (!alive) {
            co_return;
        }
        // Items of the task type are left out of the list; what the model keeps about them comes
        // from getStandaloneTaskData below.
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [](const VaultItem& i) { return i.itemType == QLatin1String(kTaskType); }),
                  all.end());
        m_items = std::move(all);
        auto stats = co_await m_itemsRepo.getTaskListStats();
        if (!alive) {
            co_return;
        }
        auto standalone = co_await m_itemsRepo.getStandaloneTaskData();
        if (!alive) {
            co_return;
        }
        // Both results are fetched before either is stored, so the two maps are replaced together
        // with no suspension in between.
        m_taskListStats = std::move(stats);
        m_standaloneTaskData = std::move(standalone);
        co_await processItems();
    } catch (const VaultLockedException&) {
    } catch (const std::exception& e) {
        qCWarning(lcHome).noquote() << "HomeViewModel: error loading items: " + errorText(e);
    }
    if (!alive) {
        co_return;
    }
    // The first load is announced even when it is silent and brings nothing, because m_hasLoaded
    // has changed and shownState does not include that flag.
    const bool firstLoad = !m_hasLoaded;
    m_hasLoaded = true;
    if (!silent) {
        m_isLoading = false;
        announce();
    } else if (firstLoad || shownState() != m_shown) {
        announce();
    }
}

HomeViewModel::ShownState HomeViewModel::shownState() const
{
    // Whatever a quiet reload should report has to be part of this state. Selections and type
    // counts are not, so a change in those alone does not lead to an announcement there.
    return {m_items,
            m_filteredItems,
            m_sharedItemDirections,
            m_sharedItemOrigins,
            taskListSignature(),
            standaloneSignature()};
}

void HomeViewModel::announce()
{
    // A quiet reload tells only of a difference from what the screens were last told: loads that
    // overlap (each notice of the feed starts one) would otherwise take each other's results
    // for what was shown, and nobody would hear of the last one.
    m_shown = shownState();
    Q_EMIT changed();
}

void HomeViewModel::calculateTypeCounts()
{
    m_typeCounts.clear();
    for (const VaultItem& item : m_items) {
        // Counted under the canonical type, the same form applyFilter compares, so a count and the
        // filter for that type agree.
        ++m_typeCounts[canonicalItemType(item.itemType)];
    }
}

QCoro::Task<void> HomeViewModel::processItems()
{
    const auto alive = m_tasks.guard();
    calculateTypeCounts();
    // The sharing marks have to be loaded before the filter runs, because the shared-only filter
    // reads m_sharedItemIds.
    co_await refreshSharedItemIds();
    // A false result means that a newer filter pass owns the list, so the choice of the selected
    // item is left to that pass.
    if (!alive || !co_await applyFilter() || !alive) {
        co_return;
    }
    if (m_filteredItems.isEmpty()) {
        m_selectedItemId.reset();
        co_return;
    }
    auto inList = [this](const QString& id) {
        return std::any_of(m_filteredItems.begin(), m_filteredItems.end(),
                           [&](const VaultItem& i) { return i.id == id; });
    };
    // Two states are kept: a selected item that is still in the list, and an empty selection that
    // was made on purpose through selectItem.
    if ((m_selectedItemId && inList(*m_selectedItemId)) || (!m_selectedItemId && m_selectionCleared)) {
        co_return;
    }
    // Read whatever "persist_settings" says: the detail pane reopens where the user left it.
    const auto remembered = m_settings.find(setting::lastSelectedItemId);
    if (!alive || m_filteredItems.isEmpty()) {
        co_return;
    }
    // With A, B and C in the list and a selected item that has vanished, a remembered B is
    // selected; if the remembered id is not in the list either, A is.
    m_selectedItemId = (remembered && inList(*remembered)) ? *remembered : m_filteredItems.first().id;
}

QCoro::Task<void> HomeViewModel::refreshSharedItemIds()
{
    const auto alive = m_tasks.guard();
    auto directions = co_await m_sharing.sharedItemDirections();
    if (!alive) {
        co_return;
    }
    m_sharedItemDirections = std::move(directions);
    // Derived from the map just stored, with no suspension in between, so the filter's set and the
    // directions match.
    m_sharedItemIds = QSet<QString>(m_sharedItemDirections.keyBegin(), m_sharedItemDirections.keyEnd());
    co_await refreshSharedItemOrigins();
}

QCoro::Task<void> HomeViewModel::refreshSharedItemOrigins()
{
    const auto alive = m_tasks.guard();
    // Built aside and stored at the end. Without a sync source it stays empty, and storing it
    // clears the origins of an earlier run.
    QHash<QString, QString> origins;
    if (m_sync) {
        const QHash<QString, QString> originIds = co_await m_sharing.sharedItemOriginDeviceIds();
        if (!alive) {
            co_return;
        }
        if (!originIds.isEmpty() && m_sync) {
            const QString localId = co_await m_sync->localDeviceId();
            // The sync source is tested again after the wait, before it is used for the device
            // names.
            if (!alive || !m_sync) {
                co_return;
            }
            QHash<QString, QString> names;
            for (const PairedDeviceInfo& d : m_sync->pairedDevices()) {
                names.insert(d.id, d.name);
            }
            for (auto it = originIds.begin(); it != originIds.end(); ++it) {
                // Items that came from this device get no origin. A device missing from the paired
                // list is shown by its id, which serves as the fallback for the name.
                if (*it != localId) {
                    origins.insert(it.key(), names.value(*it, *it));
                }
            }
        }
    }
    m_sharedItemOrigins = std::move(origins);
}

QCoro::Task<void> HomeViewModel::reloadSharedState()
{
    const auto alive = m_tasks.guard();
    co_await refreshSharedItemIds();
    if (alive) {
        announce();
    }
}

// ---------------------------------------------------------------- filter and sort

QCoro::Task<bool> HomeViewModel::applyFilter()
{
    const auto alive = m_tasks.guard();
    // Renewed on each pass, with or without a query, so that a plain filter change also retires an
    // older search still waiting for its matches.
    const auto run = m_tasks.renew(kFilterLane);
    QList<VaultItem> result = m_items;
    if (!m_searchQuery.isEmpty()) {
        QList<SearchMatch> matches = co_await m_search.search(m_searchQuery);
        if (!alive) {
            co_return false;
        }
        // An empty answer is not accepted at once: after a pause the search runs a second time,
        // and that result is used even if it is empty too.
        if (matches.isEmpty()) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(m_searchRetryDelayMs));
            if (!alive) {
                co_return false;
            }
            matches = co_await m_search.search(m_searchQuery);
            if (!alive) {
                co_return false;
            }
        }
        // A later run (a newer query, a reload) owns the list now; this result is stale.
        if (!run) {
            co_return false;
        }
        QSet<QString> ids;
        for (const SearchMatch& m : matches) {
            ids.insert(m.itemId);
        }
        result = m_items; // the items may have been reloaded while the search ran
        result.erase(std::remove_if(result.begin(), result.end(),
                                    [&](const VaultItem& i) { return !ids.contains(i.id); }),
                     result.end());
    }
    auto drop = [&](auto pred) {
        result.erase(std::remove_if(result.begin(), result.end(), pred), result.end());
    };
    // The filters narrow the same list one after another, so an item has to pass each one that is
    // on. No suspension occurs between here and the store below, so the filters are read in one
    // consistent state.
    if (m_filterType) {
        const QString wanted = canonicalItemType(*m_filterType);
        drop([&](const VaultItem& i) { return canonicalItemType(i.itemType) != wanted; });
    }
    if (m_showSharedOnly) {
        drop([&](const VaultItem& i) { return !m_sharedItemIds.contains(i.id); });
    }
    if (m_hasFilesOnly) {
        drop([](const VaultItem& i) { return i.fileCount <= 0; });
    }
    m_filteredItems = std::move(result);
    co_await applySort();
    // Sorting by content may have suspended, so the token is asked again whether this pass still
    // owns the list.
    co_return run.alive();
}

QCoro::Task<void> HomeViewModel::applySort()
{
    // Names are compared in lower case, so "Apple" and "apple" are equal and the stable sort keeps
    // them in their previous order.
    auto byName = [](const VaultItem& a, const VaultItem& b) {
        return lowerDisplayName(a) < lowerDisplayName(b);
    };
    switch (m_sortOption) {
    case SortOption::nameAsc:
        std::stable_sort(m_filteredItems.begin(), m_filteredItems.end(), byName);
        break;
    case SortOption::nameDesc:
        // Descending order swaps the arguments instead of negating the comparison. A negated one
        // would call equal names smaller than each other, which std::stable_sort does not permit.
        std::stable_sort(m_filteredItems.begin(), m_filteredItems.end(),
                         [&](const VaultItem& a, const VaultItem& b) { return byName(b, a); });
        break;
    case SortOption::modifiedAsc:
        std::stable_sort(
            m_filteredItems.begin(), m_filteredItems.end(),
            [](const VaultItem& a, const VaultItem& b) { return a.lastModified < b.lastModified; });
        break;
    case SortOption::modifiedDesc:
        std::stable_sort(
            m_filteredItems.begin(), m_filteredItems.end(),
            [](const VaultItem& a, const VaultItem& b) { return b.lastModified < a.lastModified; });
        break;
    case SortOption::contentAsc:
    case SortOption::contentDesc:
        co_await sortItemsByContent();
        break;
    }
}

QCoro::Task<void> HomeViewModel::sortItemsByContent()
{
    if (!m_auth.isAuthenticated() || !m_auth.dataKey()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    try {
        // The loop walks a copy, because m_filteredItems may be replaced while a payload is being
        // decrypted; the copy also serves to detect that afterwards.
        const QList<VaultItem> list = m_filteredItems;
        QHash<QString, QString> keys;
        for (const VaultItem& item : list) {
            QString key;
            try {
                // The key is asked for again for each item. If the vault locks midway it becomes
                // null, and the remaining items get empty keys without a decryption attempt.
                const SecretKeyPtr dataKey = m_auth.dataKey();
                if (dataKey) {
                    key = contentKeyOf(co_await m_itemsRepo.decryptPayload(item, dataKey));
                }
            } catch (const std::exception& e) {
                // One payload that cannot be opened does not stop the sort. Its item takes an
                // empty key and stands first in ascending order, last in descending.
                qCDebug(lcHome).noquote()
                    << "HomeViewModel: no content key for " + item.id + ": " + errorText(e);
                key.clear();
            }
            if (!alive) {
                co_return;
            }
            keys.insert(item.id, key);
        }
        // The list may have been filtered again while the payloads were opened.
        if (m_filteredItems != list) {
            co_return;
        }
        const bool ascending = m_sortOption == SortOption::contentAsc;
        std::stable_sort(
            m_filteredItems.begin(), m_filteredItems.end(), [&](const VaultItem& a, const VaultItem& b) {
                return ascending ? keys.value(a.id) < keys.value(b.id) : keys.value(b.id) < keys.value(a.id);
            });
    } catch (const std::exception& e) {
        qCWarning(lcHome).noquote() << "HomeViewModel: error sorting by content: " + errorText(e);
    }
}

// ---------------------------------------------------------------- setters

QCoro::Task<void> HomeViewModel::search(QString query)
{
    const auto alive = m_tasks.guard();
    // The search has a token apart from the filter's. A reload may retire this search's filter
    // pass, but the search still ends the busy state it began.
    const auto run = m_tasks.renew(kSearchLane);
    m_searchQuery = query;
    // The optional is filled even for an empty query, so clearing the search stores an empty
    // string rather than removing the setting.
    saveOrDelete(setting::homeSearchQuery, std::optional<QString>(query));
    if (!alive) {
        co_return;
    }
    m_isLoading = true;
    announce();
    try {
        co_await applyFilter();
    } catch (const std::exception& e) {
        qCWarning(lcHome).noquote() << "HomeViewModel: error searching items: " + errorText(e);
    }
    // Only the newest search ends the busy state; an older one finishing late changes nothing.
    if (run) {
        m_isLoading = false;
        announce();
    }
}

QCoro::Task<void> HomeViewModel::setFilterType(std::optional<QString> type)
{
    m_filterType = type;
    co_await saveFilterAndApply(setting::homeFilterType, type);
}

QCoro::Task<void> HomeViewModel::setSharedFilter(bool on)
{
    m_showSharedOnly = on;
    // Off is stored as absence: an empty optional makes saveOrDelete remove the setting.
    co_await saveFilterAndApply(setting::homeFilterShared, on ? std::optional<bool>(true) : std::nullopt);
}

QCoro::Task<void> HomeViewModel::setHasFilesFilter(bool on)
{
    m_hasFilesOnly = on;
    co_await saveFilterAndApply(setting::homeFilterHasFiles, on ? std::optional<bool>(true) : std::nullopt);
}

QCoro::Task<void> HomeViewModel::clearFilters()
{
    m_filterType.reset();
    m_showSharedOnly = false;
    m_hasFilesOnly = false;
    saveOrDelete(setting::homeFilterType, std::optional<QString>());
    saveOrDelete(setting::homeFilterShared, std::optional<bool>());
    saveOrDelete(setting::homeFilterHasFiles, std::optional<bool>());
    // The search applies the filters with it, once.
    co_await search(QString());
}

template <typename Key>
QCoro::Task<void> HomeViewModel::saveFilterAndApply(const Key& key, std::optional<typename Key::Value> value)
{
    const auto alive = m_tasks.guard();
    saveOrDelete(key, value);
    // A pass that was overtaken stays silent here, as the list now belongs to the newer pass.
    if (alive && co_await applyFilter() && alive) {
        announce();
    }
}

QCoro::Task<void> HomeViewModel::setSortOption(SortOption option)
{
    const auto alive = m_tasks.guard();
    m_sortOption = option;
    saveOrDelete(setting::homeSortOption, std::optional<QString>(toString(option)));
    if (!alive) {
        co_return;
    }
    // Reorders the present list without filtering it again and without a lane token. A content
    // sort checks by comparison whether the list was replaced meanwhile.
    co_await applySort();
    if (alive) {
        announce();
    }
}

QCoro::Task<void> HomeViewModel::selectItem(std::optional<QString> itemId)
{
    m_selectedItemId = itemId;
    // Remembers a deliberate deselection, so that the next load does not select an item again on
    // its own.
    m_selectionCleared = !itemId;
    announce();
    // Deselecting leaves the stored id alone, so a later start can still return to the last item
    // that was open.
    if (itemId) {
        saveOrDelete(setting::lastSelectedItemId, itemId);
    }
    co_return;
}

void HomeViewModel::setNavigationIndex(int index)
{
    if (index == m_navigationIndex) {
        return;
    }
    m_navigationIndex = index;
    announce();
}

void HomeViewModel::toggleItemSelection(const QString& itemId)
{
    // The removal reports whether the id was present, which decides the direction of the toggle.
    // The set answers membership and the list keeps the order of selection, so both have to change
    // together.
    if (m_selectedIdSet.remove(itemId)) {
        m_selectedItemIds.removeOne(itemId);
    } else {
        m_selectedIdSet.insert(itemId);
        m_selectedItemIds.append(itemId);
    }
    announce();
}

void HomeViewModel::selectAll()
{
    m_selectedItemIds.clear();
    m_selectedIdSet.clear();
    for (const VaultItem& item : m_filteredItems) {
        m_selectedItemIds.append(item.id);
        m_selectedIdSet.insert(item.id);
    }
    announce();
}

void HomeViewModel::clearSelection()
{
    m_selectedItemIds.clear();
    m_selectedIdSet.clear();
    announce();
}

// ---------------------------------------------------------------- bulk actions

QCoro::Task<int> HomeViewModel::deleteSelectedItems()
{
    const auto alive = m_tasks.guard();
    // Works on a copy, because the selection may change while a deletion is suspended, and the
    // total has to keep matching the ids processed.
    const QStringList ids = m_selectedItemIds;
    m_isBulkProcessing = true;
    m_bulkProcessed = 0;
    m_bulkTotal = int(ids.size());
    announce();
    try {
        for (const QString& id : ids) {
            co_await m_itemsRepo.deleteItem(id);
            if (!alive) {
                // Once the model is gone the result is 0, even if some items were already deleted.
                co_return 0;
            }
            ++m_bulkProcessed;
            announce();
        }
        clearSelection();
        co_await refresh(false);
    } catch (...) {
        // A deletion that fails ends the run: earlier ones stand and the selection is kept. The
        // flag must be released before the rethrow, or reloads from the change feed would stay
        // blocked.
        if (alive) {
            m_isBulkProcessing = false;
            announce();
        }
        throw;
    }
    if (alive) {
        m_isBulkProcessing = false;
        announce();
    }
    co_return int(ids.size());
}

QCoro::Task<int> HomeViewModel::duplicateSelectedItems(bool includeRelated, const AppLocalizations& catalogue)
{
    const SecretKeyPtr key = m_auth.dataKey();
    if (!m_auth.isAuthenticated() || !key) {
        co_return 0;
    }
    const auto alive = m_tasks.guard();
    // Copied because the caller's catalogue, taken by reference, may be gone by the time this
    // coroutine resumes.
    const AppLocalizations l10n = catalogue;
    const QStringList ids = m_selectedItemIds;
    m_isBulkProcessing = true;
    m_bulkProcessed = 0;
    m_bulkTotal = int(ids.size());
    announce();
    int copies = 0;
    try {
        for (const QString& id : ids) {
            // A failure costs just the one item, which is logged and still counted as processed,
            // whereas deleteSelectedItems stops at its first failure.
            try {
                // Items received through a share are not copied but still advance the progress.
                // With three ids, one of them received, m_bulkProcessed reaches 3 while the result
                // is at most 2.
                if (!isReceivedItem(id)) {
                    if (const std::optional<VaultItem> source = co_await m_itemsRepo.getItem(id, key)) {
                        const QByteArray plain = co_await m_itemsRepo.decryptPayload(*source, key);
                        const auto json = parseJsonBytes(plain);
                        // The payload is parsed before the copy is created, so a malformed one
                        // raises an error here and leaves no new item behind. The copy stores the
                        // compact form of the JSON.
                        if (!json) {
                            throw ItemStoreError(QStringLiteral("Item payload is not UTF-8 JSON"));
                        }
                        const std::string compact = json->dump();
                        const QString name =
                            l10n.format(l10n::key::copyOfItem, source->itemName.value_or(QString()));
                        const QString newId = co_await m_itemsRepo.createItem(
                            key, name, QByteArray::fromStdString(compact), source->itemType);
                        if (!newId.isEmpty()) {
                            if (includeRelated) {
                                // The links of the original are read in both directions, and
                                // linksOfCopy turns them into links for the new id.
                                const QList<Link> forward = co_await m_links.getForwardLinks(id);
                                const QList<Link> reverse = co_await m_links.getReverseLinks(id);
                                co_await m_links.addLinks(linksOfCopy(newId, forward, reverse));
                            }
                            ++copies;
                        }
                    }
                }
            } catch (const std::exception& e) {
                qCWarning(lcHome).noquote()
                    << "HomeViewModel: error duplicating item " + id + ": " + errorText(e);
            }
            if (!alive) {
                co_return copies;
            }
            ++m_bulkProcessed;
            announce();
        }
        clearSelection();
        co_await refresh(false);
    } catch (...) {
        if (alive) {
            m_isBulkProcessing = false;
            announce();
        }
        throw;
    }
    if (alive) {
        m_isBulkProcessing = false;
        announce();
    }
    co_return copies;
}

void HomeViewModel::clear()
{
    // Resets the state in memory; the stored settings are not touched, so a later initialize can
    // restore the sort order and filters from them.
    m_items.clear();
    m_filteredItems.clear();
    m_hasLoaded = false;
    m_isLoading = false;
    m_selectedItemId.reset();
    m_selectionCleared = false;
    m_navigationIndex = 0;
    m_selectedItemIds.clear();
    m_selectedIdSet.clear();
    m_isBulkProcessing = false;
    m_bulkProcessed = 0;
    m_bulkTotal = 0;
    m_sortOption = SortOption::nameAsc;
    m_searchQuery.clear();
    m_filterType.reset();
    m_showSharedOnly = false;
    m_hasFilesOnly = false;
    m_typeCounts.clear();
    m_taskListStats.clear();
    m_standaloneTaskData.clear();
    // Retires a search pass that is still running, whose late result would otherwise refill the
    // emptied list.
    m_tasks.cancel(kFilterLane);
    announce();
}

} // namespace quorvan
