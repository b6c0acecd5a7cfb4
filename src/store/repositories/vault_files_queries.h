#pragma once

// Statements of the attachments repository that its parts (the repository, its upkeep and its
// manifest) share.

#include "database/db/app_database.h"

namespace quorvan::vault_files_queries {

inline QFuture<std::optional<db::VaultFile>> rowById(db::AppDatabase& database, const QString& id)
{
    return database.vaultFiles().selectOne(QStringLiteral("id = ?"), {id});
}

// All rows of the item (tombstones too unless liveOnly), in the given order.
inline QFuture<QList<db::VaultFile>> rowsOfItem(db::AppDatabase& database, const QString& itemId,
                                                bool liveOnly, const QString& orderBy = QString())
{
    return database.vaultFiles().select(liveOnly ? QStringLiteral("item_id = ? AND tombstone = 0")
                                                 : QStringLiteral("item_id = ?"),
                                        {itemId}, orderBy);
}

inline QFuture<int> updateRow(db::AppDatabase& database, const db::VaultFilesCompanion& change,
                              const QString& id, const QString& extraCondition = QString())
{
    const QString where =
        extraCondition.isEmpty() ? QStringLiteral("id = ?") : QStringLiteral("id = ? AND ") + extraCondition;
    return database.vaultFiles().update(change, where, {id});
}

} // namespace quorvan::vault_files_queries
