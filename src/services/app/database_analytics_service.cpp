#include "services/app/database_analytics_service.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "database/db/sqlite_connection.h"
#include "database/models/vault_item.h"
#include "store/repositories/items_repository.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

namespace quorvan {

Q_LOGGING_CATEGORY(lcAnalytics, "quorvan.analytics")

namespace {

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
    co_return co_await onDb(m_database, [](db::Connection& c) {
        return int(
            c.query(QStringLiteral("SELECT COUNT(*) FROM items WHERE tombstone = 0")).at(0).at(0).toInt());
    });
}

QCoro::Task<int> DatabaseAnalyticsService::getDeletedItemCount()
{
    co_return co_await onDb(m_database, [](db::Connection& c) {
        return int(
            c.query(QStringLiteral("SELECT COUNT(*) FROM items WHERE tombstone = 1")).at(0).at(0).toInt());
    });
}

QCoro::Task<int> DatabaseAnalyticsService::getRelationCount()
{
    co_return co_await onDb(m_database, [](db::Connection& c) {
        return int(c.query(QStringLiteral("SELECT COUNT(*) FROM links")).at(0).at(0).toInt());
    });
}

QCoro::Task<StorageSizes> DatabaseAnalyticsService::getTotalStorageSize()
{
    co_return co_await onDb(m_database, [](db::Connection& c) {
        StorageSizes sizes;
        const auto items = c.query(
            QStringLiteral("SELECT COALESCE(SUM(CASE WHEN tombstone = 0 THEN size ELSE 0 END), 0), "
                           "COALESCE(SUM(CASE WHEN tombstone = 1 THEN size ELSE 0 END), 0) FROM items"));
        const auto links = c.query(QStringLiteral("SELECT COALESCE(SUM(size), 0) FROM links"));
        sizes.active = items.at(0).at(0).toInt() + links.at(0).at(0).toInt();
        sizes.deleted = items.at(0).at(1).toInt();
        return sizes;
    });
}

QCoro::Task<OrderedCounts> DatabaseAnalyticsService::getItemTypeCounts()
{
    co_return co_await onDb(m_database, [](db::Connection& c) {
        OrderedCounts counts;
        for (const auto& row :
             c.query(QStringLiteral("SELECT type, COUNT(*) FROM items WHERE tombstone = 0 GROUP BY type "
                                    "ORDER BY MIN(rowid)"))) {
            add(counts, row.at(0).toText(), int(row.at(1).toInt()));
        }
        return counts;
    });
}

QCoro::Task<QMap<QDate, int>> DatabaseAnalyticsService::getModifiedTimeStats()
{
    const QList<qint64> times = co_await onDb(m_database, [](db::Connection& c) {
        QList<qint64> out;
        for (const auto& row :
             c.query(QStringLiteral("SELECT last_modified FROM items WHERE tombstone = 0"))) {
            out.append(row.at(0).toInt());
        }
        return out;
    });
    QMap<QDate, int> days;
    for (const qint64 ms : times) {
        days[QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).date()] += 1;
    }
    co_return days;
}

bool DatabaseAnalyticsService::countFieldTypes(const QByteArray& payload, OrderedCounts& counts)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(payload.constBegin(), payload.constEnd());
    } catch (const std::exception&) {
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
    for (int i = 0; i < items.size() && i < payloads.size(); ++i) {
        if (!payloads[i]) {
            qCWarning(lcAnalytics).noquote()
                << "Error analyzing item " + items[i].id + ": the payload cannot be opened";
            continue;
        }
        if (!countFieldTypes(*payloads[i], counts)) {
            qCWarning(lcAnalytics).noquote()
                << "Error analyzing item " + items[i].id + ": the payload is not JSON";
        }
    }
    co_return counts;
}

} // namespace quorvan
