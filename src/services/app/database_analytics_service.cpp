/*
 * Works out figures about the stored items and links. Apart from the field type counts, each
 * figure is a query passed to onDb as a lambda that receives the connection; the lambdas capture
 * plain pointers into the database object, so that object must stand until the query is done.
 * Field types can't be queried this way: the items come from the repository, their payloads are
 * opened with the caller's key, and the JSON is tallied here. Nothing is cached, so every call
 * reads again.
 */
#include "services/app/database_analytics_service.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "database/db/sqlite_connection.h"
#include "database/models/vault_item.h"
#include "foundation/utils/json_input.h"
#include "store/repositories/items_repository.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

namespace quorvan {

Q_LOGGING_CATEGORY(lcAnalytics, "quorvan.analytics")

namespace {

// A linear search keeps the order of first meeting, which a map would lose. Adding "a", "b", "a"
// gives a=2, b=1. It suits short lists of names, as each call walks the list.
void add(OrderedCounts& counts, const QString& name, int by = 1)
{
    for (auto& [key, count] : counts) {
        if (key == name) {
            count += by;
            return;
        }
    }
    counts.append({name, by});
}

} // namespace

DatabaseAnalyticsService::DatabaseAnalyticsService(db::AppDatabase& database, ItemsRepository& items)
    : m_database(database), m_items(items)
{
}

QCoro::Task<int> DatabaseAnalyticsService::getItemCount()
{
    const auto* items = &m_database.items();
    co_return co_await onDb(m_database, [items](db::Connection& c) { return int(items->countLive(c)); });
}

QCoro::Task<int> DatabaseAnalyticsService::getDeletedItemCount()
{
    const auto* items = &m_database.items();
    co_return co_await onDb(m_database, [items](db::Connection& c) { return int(items->countDeleted(c)); });
}

QCoro::Task<int> DatabaseAnalyticsService::getRelationCount()
{
    const auto* links = &m_database.links();
    co_return co_await onDb(m_database, [links](db::Connection& c) { return int(links->count(c)); });
}

QCoro::Task<StorageSizes> DatabaseAnalyticsService::getTotalStorageSize()
{
    const db::AppDatabase* database = &m_database;
    co_return co_await onDb(m_database, [database](db::Connection& c) {
        StorageSizes sizes;
        const db::ItemSizes items = database->items().sizes(c);
        sizes.active = items.live + database->links().totalSize(c);
        sizes.deleted = items.deleted;
        return sizes;
    });
}

QCoro::Task<OrderedCounts> DatabaseAnalyticsService::getItemTypeCounts()
{
    const auto* items = &m_database.items();
    co_return co_await onDb(m_database, [items](db::Connection& c) {
        OrderedCounts counts;
        for (const auto& [type, count] : items->liveTypeCounts(c)) {
            add(counts, type, int(count));
        }
        return counts;
    });
}

QCoro::Task<QMap<QDate, int>> DatabaseAnalyticsService::getModifiedTimeStats()
{
    const auto* items = &m_database.items();
    const QList<qint64> times =
        co_await onDb(m_database, [items](db::Connection& c) { return items->liveModifiedTimes(c); });
    QMap<QDate, int> days;
    for (const qint64 ms : times) {
        // A missing day starts at 0 before the increment. The day depends on the system's time
        // zone: 0 ms is 1 January 1970 in UTC but 31 December 1969 in New York.
        days[QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).date()] += 1;
    }
    co_return days;
}

// The parse comes before any counting, so a false result leaves the counts untouched. For
// [{"type":"a"},{"type":"a"},{},3] it adds a=2 and unknown=1; the bare 3 is no field and is
// skipped.
bool DatabaseAnalyticsService::countFieldTypes(const QByteArray& payload, OrderedCounts& counts)
{
    const nlohmann::json json = parseJsonInput<nlohmann::json>(payload);
    if (json.is_discarded()) {
        return false;
    }
    if (!json.is_array()) {
        return true; // object payloads (task lists and the like) hold no field list
    }
    for (const auto& element : json) {
        if (!element.is_object()) {
            continue;
        }
        const auto type = element.find("type");
        QString name = QStringLiteral("unknown");
        if (type != element.end() && !type->is_null()) {
            // A type that isn't a string is counted under its JSON text, so the number 5 becomes
            // "5"; get<std::string>() would throw on it.
            name = type->is_string() ? QString::fromStdString(type->get<std::string>())
                                     : QString::fromStdString(type->dump());
        }
        add(counts, name);
    }
    return true;
}

QCoro::Task<OrderedCounts> DatabaseAnalyticsService::getFieldTypeCounts(SecretKeyPtr key)
{
    const QList<VaultItem> items = co_await m_items.getAllItems(key);
    const QList<std::optional<QByteArray>> payloads = co_await m_items.decryptPayloads(items, key);
    OrderedCounts counts;
    // Payload i belongs to item i. The second bound keeps the index valid should fewer payloads
    // than items come back.
    for (int i = 0; i < items.size() && i < payloads.size(); ++i) {
        if (!payloads[i]) {
            qCWarning(lcAnalytics).noquote() << "DatabaseAnalyticsService: error analyzing item " +
                                                    items[i].id + ": the payload cannot be opened";
            // One payload that can't be opened costs only its own fields; the remaining items are
            // still counted.
            continue;
        }
        if (!countFieldTypes(*payloads[i], counts)) {
            qCWarning(lcAnalytics).noquote() << "DatabaseAnalyticsService: error analyzing item " +
                                                    items[i].id + ": the payload is not JSON";
        }
    }
    co_return counts;
}

} // namespace quorvan
