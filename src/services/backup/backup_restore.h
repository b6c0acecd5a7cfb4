#pragma once

// The restore's two halves, run off the main thread: preparing everything from the archive
// (verification, every member opened and parsed, attachments staged, search tokens computed)
// without touching the vault, then applying the prepared rows in one database transaction.

#include "services/backup/backup_format.h"
#include "services/backup/backup_tables.h"
#include "store/records/search_index_service.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace quorvan::db {
class AppDatabase;
class Connection;
} // namespace quorvan::db

namespace quorvan::backup {

struct RestorePlan {
    std::optional<Manifest> manifest;
    QMap<QString, ParsedTable> tables; // by member name
    QList<SearchIndexService::ItemTokens> searchRows;
    QString stagingDir; // the attachment store as restored
    qint64 liveItems = 0;
};

struct PrepareInput {
    QString archivePath;
    QByteArray key;    // wiped by the caller
    QString storeRoot; // the attachment store the restored one is staged beside
    std::function<void(double, const QString&)> progress; // from the worker thread
    std::shared_ptr<std::atomic<bool>> cancel;
    std::optional<QString> backupVersion;
};

// Fails with the verification's messages, "Failed to decrypt <member>. Check account
// credentials.", a malformed-row error or a storage error; the staging folder is removed then.
RestorePlan prepareRestore(const PrepareInput& input);

// Inside the caller's transaction: keeps this device's rows, empties the vault tables, writes
// the plan and records the swap of the attachment store it owes from the commit on. Gives
// nothing; any exception rolls everything back.
void applyRestore(db::Connection& c, const db::AppDatabase& database, const RestorePlan& plan,
                  const QString& thisDeviceId);

} // namespace quorvan::backup
