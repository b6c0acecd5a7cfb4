// Upkeep of the attachment store: thumbnails, vanished items, lost blobs and old attachments
// that the change log never announced. Thumbnails and blob availability are local facts of each
// device: nothing here moves last_modified or touches an item.

#include "store/repositories/vault_files_repository.h"

#include "database/db/app_database.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/worker/crypto_service.h"
#include "store/files/files_log.h"
#include "store/files/secure_file_storage.h"
#include "store/files/store_write_gate.h"
#include "store/files/thumbnail_generator.h"
#include "store/repositories/vault_files_queries.h"

#include <QCoro/QCoroFuture>

namespace quorvan {

namespace {

QString placeholders(qsizetype count)
{
    QStringList marks;
    marks.fill(QStringLiteral("?"), count);
    return marks.join(QStringLiteral(", "));
}

} // namespace

QCoro::Task<int> VaultFilesRepository::regenerateMissingThumbnails(SecretKeyPtr key)
{
    const auto alive = m_tasks.guard();
    const QList<Row> rows = co_await m_db.vaultFiles().select(
        QStringLiteral("tombstone = 0 AND blob_available = 1 AND has_thumbnail = 1"));
    int rebuilt = 0;
    for (const Row& row : rows) {
        alive.check();
        if (!SecureFileStorage::isValidFileId(row.id) || m_storage.thumbExists(row.id)) {
            continue;
        }
        if (co_await regenerateThumbnail(row.id, key)) {
            ++rebuilt;
        }
    }
    alive.check();
    if (rebuilt > 0) {
        qCDebug(lcFiles).noquote()
            << QStringLiteral("VaultFilesRepository: rebuilt %1 thumbnail(s)").arg(rebuilt);
        // A thumbnail lives beside the row, not in it: the views that show the files hear of it
        // here (a blob that just arrived was announced before its thumbnail existed).
        m_db.changes().announceTables({QStringLiteral("vault_files")});
    }
    co_return rebuilt;
}

QCoro::Task<bool> VaultFilesRepository::regenerateThumbnail(QString fileId, SecretKeyPtr key)
{
    if (!key || !SecureFileStorage::isValidFileId(fileId)) {
        co_return false;
    }
    const auto alive = m_tasks.guard();
    const auto row = co_await rowOf(fileId);
    alive.check();
    if (!row || row->tombstone || !row->blobAvailable) {
        co_return false;
    }
    if (m_storage.thumbExists(fileId)) {
        co_return true;
    }
    if (row->sizeBytes > m_maxThumbnailSourceBytes) {
        co_return false;
    }
    const auto mimeType = co_await decryptText(row->encryptedMimeType, key);
    alive.check();
    if (!mimeType || !ThumbnailGenerator::supports(*mimeType)) {
        if (row->hasThumbnail) {
            co_await setHasThumbnail(fileId, false);
        }
        co_return false;
    }
    // Part files of the thumbnail must not be swept away while they are written.
    const StoreWriteGate::Lease lease = co_await m_gate->enterWrite();
    alive.check();
    try {
        const SecretKeyPtr fileKey = co_await openFileKey(row->dekWrapped, key);
        alive.check();
        const QString blobPath = m_storage.blobPath(fileId);
        const auto bytes = co_await m_crypto.decryptFile(*fileKey, blobPath);
        alive.check();
        if (!bytes) {
            co_return false;
        }
        const auto jpeg = co_await ThumbnailGenerator::generate(*bytes);
        alive.check();
        if (!jpeg) {
            if (row->hasThumbnail) {
                co_await setHasThumbnail(fileId, false);
            }
            co_return false;
        }
        co_await writeThumbnail(fileId, *jpeg, fileKey);
        alive.check();
        if (!row->hasThumbnail) {
            co_await setHasThumbnail(fileId, true);
        }
        co_return true;
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << QStringLiteral("VaultFilesRepository: thumbnail rebuild failed ") +
                                          fileId + QStringLiteral(": ") + QString::fromUtf8(e.what());
        co_return false;
    }
}

QCoro::Task<QStringList> VaultFilesRepository::purgeOrphanedRows()
{
    QFuture<QStringList> purging = m_db.run([db = &m_db](db::Connection& c) {
        const QStringList orphans = db->vaultFiles().orphanIds(c);
        if (!orphans.isEmpty()) {
            db::SqlArgs args(orphans.begin(), orphans.end());
            db->vaultFiles().remove(
                c, QStringLiteral("id IN (") + placeholders(orphans.size()) + QLatin1Char(')'), args);
        }
        return orphans;
    });
    const QStringList ids = co_await purging;
    if (!ids.isEmpty()) {
        m_storage.deleteFiles(ids);
    }
    co_return ids;
}

QCoro::Task<int> VaultFilesRepository::markBlobsMissing(QSet<QString> fileIds)
{
    QStringList ordered(fileIds.begin(), fileIds.end());
    ordered.sort();
    int marked = 0;
    for (const QString& id : std::as_const(ordered)) {
        // An id that cannot name a file has no blob here either.
        if (SecureFileStorage::isValidFileId(id) && m_storage.blobExists(id)) {
            continue;
        }
        db::VaultFilesCompanion change;
        change.blobAvailable = false;
        marked +=
            co_await vault_files_queries::updateRow(m_db, change, id, QStringLiteral("blob_available = 1"));
    }
    if (marked > 0) {
        qCDebug(lcFiles).noquote()
            << QStringLiteral("VaultFiles: %1 File(s) lost their bytes; re-queued").arg(marked);
    }
    co_return marked;
}

QCoro::Task<QSet<QString>> VaultFilesRepository::liveFileIds()
{
    const db::ResultSet rows =
        co_await m_db.query(QStringLiteral("SELECT id FROM vault_files WHERE tombstone = 0"));
    QSet<QString> ids;
    for (const db::QueryRow& row : rows) {
        ids.insert(row.at(0).toText());
    }
    co_return ids;
}

QCoro::Task<int> VaultFilesRepository::backfillMissingFileOps()
{
    // NOT EXISTS over the ids that valid payloads name: a payload without an id, or one that is
    // not JSON at all, neither hides every attachment (NULL in NOT IN) nor fails the query.
    static const QString sql =
        QStringLiteral("SELECT f.id FROM vault_files f WHERE f.tombstone = 0 AND NOT EXISTS ("
                       " SELECT 1 FROM change_log c WHERE c.op_type IN (?, ?) AND c.payload IS NOT NULL"
                       " AND CASE WHEN json_valid(CAST(c.payload AS TEXT))"
                       " THEN json_extract(CAST(c.payload AS TEXT), '$.id') END = f.id)");
    try {
        const db::SqlArgs args{QStringLiteral("file_upsert"), QStringLiteral("file_delete")};
        const db::ResultSet rows = co_await m_db.query(sql, args);
        int announced = 0;
        for (const db::QueryRow& row : rows) {
            co_await recordFileOp(row.at(0).toText(), QStringLiteral("file_upsert"));
            ++announced;
        }
        if (announced > 0) {
            qCDebug(lcFiles).noquote()
                << QStringLiteral("VaultFilesRepository: announced %1 File(s) that predate File sync")
                       .arg(announced);
        }
        co_return announced;
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << QStringLiteral("VaultFilesRepository: backfill failed: ") +
                                          QString::fromUtf8(e.what());
        co_return 0;
    }
}

} // namespace quorvan
