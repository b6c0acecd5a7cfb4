#pragma once

// The archive writer's file work, run on a worker thread: members sealed and written through a
// ".partial" file, blobs embedded or copied into a blob store, the result verified and moved
// to its final name. Any failure leaves no ".partial" file and no archive behind.

#include "services/backup/backup_format.h"
#include "services/backup/backup_tables.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace quorvan {

class BackupBlobStore;

namespace backup {

struct WriteJob {
    QString directory;
    QString safeEmail;
    QDateTime createdAt;
    nlohmann::ordered_json metadata;
    TableSnapshot snapshot;
    // Blob name and the attachment store's path of every live blob that may exist.
    QList<QPair<QString, QString>> blobs;
    std::shared_ptr<BackupBlobStore> store; // null: embedded
    std::optional<QString> appVersion;
    std::optional<BackupOrigin> origin;
    QByteArray key; // wiped by the job's owner
    std::function<void(double, const QString&)> progress;
    std::shared_ptr<std::atomic<bool>> cancel;
};

struct WriteResult {
    QString finalPath;
    qint64 fileSize = 0;
    qint64 externalBytes = 0;
    qint64 blobCount = 0;
};

// The first free name: base, base_2, base_3 ... (a ".partial" leftover takes a name too).
QString chooseArchivePath(const QString& directory, const QString& base);

WriteResult writeArchive(WriteJob& job);

} // namespace backup
} // namespace quorvan
