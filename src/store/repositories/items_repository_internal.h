#pragma once

// Shared by the items repository's translation units; not part of its public surface.

#include "database/db/app_database.h"
#include "database/db/sqlite_connection.h"
#include "database/models/vault_item.h"
#include "foundation/crypto/secret_key.h"
#include "store/records/change_log_service.h"
#include "store/records/item_index_plan.h"
#include "store/records/search_index_service.h"
#include "store/repositories/items_repository.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace quorvan::items_internal {

// The columns decryption and listing need of one items row.
struct ItemRow {
    QString id;
    QString type;
    std::optional<QByteArray> encryptedName;
    QByteArray encryptedBlob;
    qint64 version = 0;
    qint64 lastModified = 0;
    bool tombstone = false;
    std::optional<QString> lastEditedByDeviceId;
    std::optional<QString> lastEditedByLabel;
    qint64 fileCount = 0;
    std::optional<qint64> contentModifiedAt;
};

// "id, type, ..." in the order readItemRow expects, optionally qualified ("i.").
QString itemColumns(const QString& qualifier = QString());
// Reads the columns of itemColumns() starting at `first`.
ItemRow readItemRow(db::Statement& statement, int first = 0);
QList<ItemRow> selectItemRows(db::Connection& c, const QString& where, const db::SqlArgs& args = {});
std::optional<ItemRow> selectItemRow(db::Connection& c, const QString& itemId);

VaultItem toVaultItem(ItemRow row, std::optional<QString> name);

// Decrypts names off the main thread; a name that does not open is logged and left absent.
QList<std::optional<QString>> openNames(const QList<ItemRow>& rows, const QByteArray& key);
std::optional<QString> openName(const ItemRow& row, const QByteArray& key);
// openNames with the bytes of `key`, wiped afterwards; for a job already off the main thread.
QList<std::optional<QString>> namesOf(const QList<ItemRow>& rows, const SecretKeyPtr& key);
// Throws ItemStoreError when the box does not open for this row.
QByteArray openPayload(const QByteArray& box, const QByteArray& key, std::optional<qint64> stamp,
                       const QString& itemId, const QString& itemType);
QByteArray sealPayload(const QByteArray& payload, const QByteArray& key, qint64 stamp, const QString& itemId,
                       const QString& itemType);
std::optional<QByteArray> sealName(const std::optional<QString>& name, const QByteArray& key, qint64 stamp,
                                   const QString& itemId, const QString& itemType);

// Key bytes for one off-thread job; throws ItemStoreError without a usable key.
QByteArray keyBytes(const SecretKeyPtr& key);

// Writes an item's index rows as planned. Without search tokens (no search key) the item's
// search rows are removed. On the database worker, inside the caller's transaction.
// `freshId`: the id was drawn for this write, so no old rows can exist and the deletes (full
// scans: the index tables have no index on item_id) are skipped.
void applyIndexPlan(db::Connection& c, const db::AppDatabase& database, const QString& itemId,
                    const ItemIndexPlan& plan, const std::optional<QList<SlotTokens>>& tokenSlots,
                    qint64 lastModified, bool freshId = false);

db::SqlValue optionalValue(const std::optional<QString>& value);
db::SqlValue optionalValue(const std::optional<qint64>& value);
std::optional<QString> optionalText(db::Statement& s, int column);
std::optional<qint64> optionalInt(db::Statement& s, int column);
std::optional<QByteArray> optionalBytes(db::Statement& s, int column);

qint64 nowMs();

} // namespace quorvan::items_internal
