#pragma once

#include "foundation/crypto/secret_key.h"

#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QMap>
#include <QString>

#include <utility>

namespace quorvan {

namespace db {
class AppDatabase;
}
class ItemsRepository;

// Counts keyed by a name, in the order the names were first met.
using OrderedCounts = QList<std::pair<QString, int>>;

struct StorageSizes {
    qint64 active = 0;  // live items plus every link
    qint64 deleted = 0; // deleted items
};

// Read-only figures over the vault: counts, sizes, item and field types, recent activity.
class DatabaseAnalyticsService {
  public:
    DatabaseAnalyticsService(db::AppDatabase& database, ItemsRepository& items);

    QCoro::Task<int> getItemCount();
    QCoro::Task<int> getDeletedItemCount();
    QCoro::Task<int> getRelationCount();
    QCoro::Task<StorageSizes> getTotalStorageSize();
    // Live items per stored type key (as stored, not made canonical).
    QCoro::Task<OrderedCounts> getItemTypeCounts();
    // Live items per local calendar day of their last change.
    QCoro::Task<QMap<QDate, int>> getModifiedTimeStats();
    // Fields per field type name over the opened payloads of the live items; only payloads that
    // are a JSON array of field objects count ("unknown" for a field without a type).
    QCoro::Task<OrderedCounts> getFieldTypeCounts(SecretKeyPtr key);

    // Adds the fields of one payload to the counts; false when it cannot be read as JSON.
    static bool countFieldTypes(const QByteArray& payload, OrderedCounts& counts);

  private:
    db::AppDatabase& m_database;
    ItemsRepository& m_items;
};

} // namespace quorvan
