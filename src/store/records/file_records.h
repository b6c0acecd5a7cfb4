#pragma once

#include "store/records/change_log_service.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvan {
namespace db {
class AppDatabase;
class Connection;
} // namespace db

// The attachment rows' side of a change, on the database worker inside the caller's transaction.
namespace file_records {

// Records one file operation per named file with its row as it now stands and, for a user's
// change, raises the owning item with an "update" operation, so that the change and its record
// commit together. Recording never fails the change itself: a failure rolls back only the
// record (a savepoint) and is logged.
QList<ChangeOperation> appendFileOperations(db::Connection& c, const db::AppDatabase& database,
                                            const QStringList& fileIds, const QString& opType, bool touchItem,
                                            const QString& deviceId, qint64 now);

// Marks the rows deleted (their blobs are gone or about to go) and recounts the item's files.
void markRowsDeleted(db::Connection& c, const db::AppDatabase& database, const QStringList& fileIds,
                     const QString& itemId, qint64 now, const std::optional<QString>& editorDeviceId);

// The item's live attachments, marked deleted with their "file_delete" operations; the item
// itself is not touched (it is going away). Their blobs are removed after the commit.
struct RemovedFiles {
    QStringList fileIds;
    QList<ChangeOperation> operations;
};
RemovedFiles removeLiveFilesOfItem(db::Connection& c, const db::AppDatabase& database, const QString& itemId,
                                   const QString& deviceId, qint64 now);

} // namespace file_records
} // namespace quorvan
