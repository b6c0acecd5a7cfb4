#pragma once

#include "database/models/shared_file_entry.h"
#include "database/models/vault_file.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

class ChangeLogService;
struct ChangeOperation;
class CryptoService;
class ItemAttachments;
class SecureFileStorage;
class StoreWriteGate;
class VaultChangeNotifier;
namespace db {
class AppDatabase;
struct VaultFile;
} // namespace db

// The attachments of vault items: one vault_files row (name, MIME type and file key sealed with
// the data key) and, in the store, one encrypted blob and at most one encrypted thumbnail under
// the file's own key. Every change records a file operation in the change log; user actions also
// touch the owning item. The data key is an argument of each call and never kept.
//
// Lives on the main thread as long as the application root; the coroutines it starts are
// awaited by their callers and must not outlive it.
class VaultFilesRepository : public QObject {
    Q_OBJECT
  public:
    static constexpr qint64 kMaxFileBytes = 26214400;
    static constexpr qint64 kMaxThumbnailSourceBytes = 12582912;

    VaultFilesRepository(db::AppDatabase& database, CryptoService& crypto, SecureFileStorage& storage,
                         ChangeLogService& changeLog, QObject* parent = nullptr);
    ~VaultFilesRepository() override;

    // The feed of this vault's changes, for the views that show its files.
    VaultChangeNotifier& changes() const;

    // Set by the composition root (sharing's sender takes a burst of attachment changes of a
    // shared item to its people once); called with the item id after each user change.
    std::function<void(const QString& itemId)> fileChangeListener;

    // Test seam: the gate adds and thumbnail rebuilds pass; the application uses StoreWriteGate::shared().
    void setWriteGate(StoreWriteGate& gate) { m_gate = &gate; }
    StoreWriteGate& writeGate() const { return *m_gate; }
    // What the items repository calls when items go away (ItemsRepository::setAttachments).
    ItemAttachments& itemAttachments();

    // ---- add, read, rename, delete, export ----
    // FileTooLargeException above the limit (nothing written); any later failure removes what
    // was written and propagates.
    QCoro::Task<VaultFile> addFile(QString itemId, QString mimeType, QString name, QString sourcePath,
                                   SecretKeyPtr key);
    QCoro::Task<std::optional<VaultFile>> getFile(QString fileId, SecretKeyPtr key);
    QCoro::Task<QList<VaultFile>> getFilesForItem(QString itemId, SecretKeyPtr key);
    // FileStoreError ("no such File: ", "... has no local blob") or FileIntegrityException.
    QCoro::Task<QByteArray> readFileBytes(QString fileId, SecretKeyPtr key);
    QCoro::Task<std::optional<QByteArray>> readThumbnailBytes(QString fileId, SecretKeyPtr key);
    // The destination is written only when the whole container authenticated.
    QCoro::Task<void> exportFileTo(QString fileId, QString destinationPath, SecretKeyPtr key);
    QCoro::Task<void> renameFile(QString fileId, QString newName, SecretKeyPtr key);
    QCoro::Task<void> deleteFile(QString fileId);
    QCoro::Task<QStringList> deleteFilesForItem(QString itemId);
    QCoro::Task<void> deleteBlobsFor(QStringList fileIds);

    // ---- upkeep ----
    QCoro::Task<int> regenerateMissingThumbnails(SecretKeyPtr key);
    QCoro::Task<bool> regenerateThumbnail(QString fileId, SecretKeyPtr key);
    QCoro::Task<QStringList> purgeOrphanedRows();
    QCoro::Task<int> markBlobsMissing(QSet<QString> fileIds);
    QCoro::Task<QSet<QString>> liveFileIds();
    QCoro::Task<int> backfillMissingFileOps();

    // ---- shared file manifests ----
    QCoro::Task<QList<SharedFileEntry>> buildShareManifest(QString itemId, SecretKeyPtr key);
    QCoro::Task<SharedFilesApplyResult> applyShareManifest(qint64 grantTime, QString itemId,
                                                           QList<nlohmann::json> entries,
                                                           QString senderDeviceId, bool senderOwnsItem,
                                                           SecretKeyPtr key);

    // Test seam: smaller limits keep size tests fast (0 restores the standard ones); the application uses the
    // standard limits.
    void setLimitsForTesting(qint64 maxFileBytes, qint64 maxThumbnailSourceBytes);

  private:
    using Row = db::VaultFile;

    static void requireKey(const SecretKeyPtr& key);

    QCoro::Task<std::optional<Row>> rowOf(QString fileId);
    QCoro::Task<QByteArray> sealText(QString text, SecretKeyPtr key);
    QCoro::Task<std::optional<QString>> decryptText(QByteArray sealed, SecretKeyPtr key);
    QCoro::Task<SecretKeyPtr> openFileKey(QByteArray wrapped, SecretKeyPtr key);
    QCoro::Task<QList<VaultFile>> decryptRows(QList<Row> rows, SecretKeyPtr key);
    // Encrypts the JPEG under the file key into the thumbnail path through the part directory.
    QCoro::Task<void> writeThumbnail(QString fileId, QByteArray jpeg, SecretKeyPtr fileKey);
    QCoro::Task<void> setHasThumbnail(QString fileId, bool value);
    // Records a file operation of a change that is no user's edit (sync, upkeep): the item is not touched.
    QCoro::Task<void> recordFileOp(QString fileId, QString opType);
    // After a user's change committed with its operations: listeners hear of it.
    void announceFileChange(const QList<ChangeOperation>& operations, const QString& itemId);
    QCoro::Task<void> markDeleted(QStringList fileIds, QString itemId, qint64 now,
                                  std::optional<QString> editorDeviceId);

    db::AppDatabase& m_db;
    CryptoService& m_crypto;
    SecureFileStorage& m_storage;
    ChangeLogService& m_changeLog;
    StoreWriteGate* m_gate;
    qint64 m_maxFileBytes = kMaxFileBytes;
    qint64 m_maxThumbnailSourceBytes = kMaxThumbnailSourceBytes;
    std::unique_ptr<ItemAttachments> m_itemAttachments;
    // Encryption and thumbnails run off the main thread and may end after the repository (the
    // vault's stack torn down with an add under way): the call then stops at its next checkpoint.
    TaskScope m_tasks{QStringLiteral("VaultFilesRepository")};
};

} // namespace quorvan
