/*
 * Stores attachments as encrypted files in SecureFileStorage, with one database row each. Every
 * file has its own random key, which encrypts the blob and the thumbnail; the row holds that key,
 * the name and the MIME type encrypted under the vault key. Changes made here run as one
 * transaction that also appends the change log operations, and these are announced only after the
 * commit. When adding, the blob is written before its row; when deleting, the row is marked before
 * the blob goes, so an interruption leaves a spare blob and not a live row without one.
 */
#include "store/repositories/vault_files_repository.h"

#include "database/db/app_database.h"
#include "database/models/item_payload.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/crypto_error.h"
#include "foundation/worker/crypto_service.h"
#include "store/files/file_store_error.h"
#include "store/files/files_log.h"
#include "store/files/secure_file_storage.h"
#include "store/files/store_write_gate.h"
#include "store/files/thumbnail_generator.h"
#include "store/records/change_log_service.h"
#include "store/records/file_records.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_queries.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <QCoro/QCoroFuture>
#include <nlohmann/json.hpp>

namespace quorvan {

using file_records::appendFileOperations;
using file_records::markRowsDeleted;

namespace {

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// The item store's view of this repository.
class RepositoryAttachments final : public ItemAttachments {
  public:
    // Only the reference is stored, so the repository can pass itself in while it is still being
    // constructed. The repository also owns this object, which keeps the reference valid.
    explicit RepositoryAttachments(VaultFilesRepository& repository) : m_repository(repository) {}
    QCoro::Task<void> deleteBlobsFor(QStringList fileIds) override
    {
        co_await m_repository.deleteBlobsFor(std::move(fileIds));
    }
    QCoro::Task<void> purgeOrphanedRows() override { co_await m_repository.purgeOrphanedRows(); }

  private:
    VaultFilesRepository& m_repository;
};

} // namespace

VaultFilesRepository::VaultFilesRepository(db::AppDatabase& database, CryptoService& crypto,
                                           SecureFileStorage& storage, ChangeLogService& changeLog,
                                           QObject* parent)
    : QObject(parent), m_db(database), m_crypto(crypto), m_storage(storage), m_changeLog(changeLog),
      m_gate(&StoreWriteGate::shared()), m_itemAttachments(std::make_unique<RepositoryAttachments>(*this))
{
}

VaultFilesRepository::~VaultFilesRepository() = default;

VaultChangeNotifier& VaultFilesRepository::changes() const
{
    return m_db.changes();
}

ItemAttachments& VaultFilesRepository::itemAttachments()
{
    return *m_itemAttachments;
}

void VaultFilesRepository::setLimitsForTesting(qint64 maxFileBytes, qint64 maxThumbnailSourceBytes)
{
    // Zero or a negative number restores the built-in limit, so a test can change one limit and
    // reset the other.
    m_maxFileBytes = maxFileBytes > 0 ? maxFileBytes : kMaxFileBytes;
    m_maxThumbnailSourceBytes =
        maxThumbnailSourceBytes > 0 ? maxThumbnailSourceBytes : kMaxThumbnailSourceBytes;
}

// ---------------------------------------------------------------- private steps

void VaultFilesRepository::requireKey(const SecretKeyPtr& key)
{
    // A null key means the vault is locked. Methods that seal or open data call this first, before
    // any database or file work; the delete methods take no key.
    if (!key) {
        throw FileStoreError(QStringLiteral("The vault is locked"));
    }
}

// Finds tombstones too. Callers that want live files only must check the row themselves.
QCoro::Task<std::optional<VaultFilesRepository::Row>> VaultFilesRepository::rowOf(QString fileId)
{
    co_return co_await vault_files_queries::rowById(m_db, fileId);
}

// The arguments are taken by value because the coroutine suspends, and a reference to a caller's
// temporary could dangle by the time it resumes.
QCoro::Task<QByteArray> VaultFilesRepository::sealText(QString text, SecretKeyPtr key)
{
    const QByteArray plain = text.toUtf8();
    co_return co_await m_crypto.encrypt(plain, *key);
}

// Failed decryption and invalid UTF-8 both end as an empty optional, which lets callers drop the
// one row and go on with the others.
QCoro::Task<std::optional<QString>> VaultFilesRepository::decryptText(QByteArray sealed, SecretKeyPtr key)
{
    try {
        const QByteArray plain = co_await m_crypto.decrypt(sealed, *key);
        co_return decodeUtf8Strict(plain, "attachment metadata");
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << QStringLiteral("VaultFilesRepository: metadata decrypt failed: ") +
                                          errorText(e);
        co_return std::nullopt;
    }
}

// Unlike decryptText() this throws. readFileBytes() and exportFileTo() pass the error on, while
// readThumbnailBytes() and buildShareManifest() catch it and do without the file.
QCoro::Task<SecretKeyPtr> VaultFilesRepository::openFileKey(QByteArray wrapped, SecretKeyPtr key)
{
    QByteArray bytes = co_await m_crypto.decrypt(wrapped, *key);
    // Data that decrypts correctly but is not 32 bytes long cannot serve as a file key; it is
    // wiped before the throw so that it does not linger in memory.
    if (bytes.size() != 32) {
        secureWipe(bytes);
        throw CryptoError(QStringLiteral("File key has the wrong length"));
    }
    co_return SecretKey::wipeAndTake(bytes);
}

// Keeps the order of the rows, but the result may be shorter than the input because rows with
// unreadable metadata are dropped.
QCoro::Task<QList<VaultFile>> VaultFilesRepository::decryptRows(QList<Row> rows, SecretKeyPtr key)
{
    // Each name is opened on the pool; the repository may go with its vault meanwhile.
    const auto alive = m_tasks.guard();
    QList<VaultFile> files;
    files.reserve(rows.size());
    for (const Row& row : rows) {
        const auto name = co_await decryptText(row.encryptedName, key);
        // Must follow each await: the next round uses m_crypto again through decryptText(), which
        // needs a living repository.
        alive.check();
        const auto mimeType = co_await decryptText(row.encryptedMimeType, key);
        alive.check();
        if (!name || !mimeType) {
            qCDebug(lcFiles).noquote()
                << QStringLiteral("VaultFilesRepository: undecryptable metadata on ") + row.id;
            continue;
        }
        files.append(VaultFile{row.id, row.itemId, *name, *mimeType, row.sizeBytes, row.cipherSize,
                               row.checksum, row.hasThumbnail, row.blobAvailable, row.sortOrder,
                               row.createdAt, row.lastModified, row.tombstone, row.lastEditedByDeviceId});
    }
    co_return files;
}

// encryptFile() reads its source from a path, so the JPEG first goes into a temporary file beside
// the part file. The encrypted part is moved to the thumbnail path only when it is complete.
QCoro::Task<void> VaultFilesRepository::writeThumbnail(QString fileId, QByteArray jpeg, SecretKeyPtr fileKey)
{
    const QString part = m_storage.partPath(fileId, QString::fromLatin1(SecureFileStorage::kThumbSuffix));
    const QString plainPath = part + QStringLiteral(".plain");
    struct RemoveOnExit {
        QString path;
        // Removes the temporary file on every way out, exceptions included. It holds its own copy
        // of the path and needs nothing from the repository.
        ~RemoveOnExit() { QFile::remove(path); }
    } plainGuard{plainPath};
    const auto alive = m_tasks.guard();
    {
        // The inner scope closes the file before encryptFile() opens it by path and before the
        // guard removes it.
        QFile plain(plainPath);
        if (!plain.open(QIODevice::WriteOnly | QIODevice::Truncate) || plain.write(jpeg) != jpeg.size() ||
            !plain.flush()) {
            throw FileStoreError(QStringLiteral("Could not write the thumbnail: ") + plain.errorString());
        }
        plain.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    co_await m_crypto.encryptFile(part, *fileKey, plainPath);
    alive.check();
    m_storage.commitPart(part, m_storage.thumbPath(fileId));
}

QCoro::Task<void> VaultFilesRepository::setHasThumbnail(QString fileId, bool value)
{
    // Only this one column is set in the change, so the others, lastModified among them, keep
    // their values.
    db::VaultFilesCompanion change;
    change.hasThumbnail = value;
    co_await vault_files_queries::updateRow(m_db, change, fileId);
}

// Logs an operation for a row that was committed earlier, reading the row afresh for the payload.
// If the row is gone there is nothing to record.
QCoro::Task<void> VaultFilesRepository::recordFileOp(QString fileId, QString opType)
{
    const auto row = co_await rowOf(fileId);
    if (!row) {
        co_return;
    }
    try {
        const nlohmann::ordered_json payload = vaultFileToJson(*row);
        co_await m_changeLog.recordFileOp(payload, row->itemId, opType);
    } catch (const std::exception& e) {
        // The local change is already committed and cannot be taken back here, so the failure is
        // logged as a warning instead of thrown.
        qCWarning(lcFiles).noquote() << QStringLiteral("VaultFilesRepository: recording ") + opType +
                                            QStringLiteral(
                                                " FAILED - this change will NOT reach other devices: ") +
                                            errorText(e);
    }
}

void VaultFilesRepository::announceFileChange(const QList<ChangeOperation>& operations, const QString& itemId)
{
    // To be called after the transaction has committed, because listeners may read the rows at
    // once.
    m_changeLog.announce(operations);
    if (fileChangeListener) {
        fileChangeListener(itemId);
    }
}

// Marks the rows only. Deleting the blobs and recording the operation are left to the caller, as
// applyShareManifest() does.
QCoro::Task<void> VaultFilesRepository::markDeleted(QStringList fileIds, QString itemId, qint64 now,
                                                    std::optional<QString> editorDeviceId)
{
    QFuture<void> marking =
        m_db.transaction([db = &m_db, fileIds, itemId, now, editorDeviceId](db::Connection& c) {
            markRowsDeleted(c, *db, fileIds, itemId, now, editorDeviceId);
        });
    co_await marking;
}

// ---------------------------------------------------------------- add

QCoro::Task<VaultFile> VaultFilesRepository::addFile(QString itemId, QString mimeType, QString name,
                                                     QString sourcePath, SecretKeyPtr key)
{
    // The order is: check the source, take the write lease, encrypt the blob, try a thumbnail,
    // then insert the row with its operation. Any failure on the way removes the files again and
    // is rethrown.
    requireKey(key);
    const QFileInfo source(sourcePath);
    if (!source.isFile()) {
        throw FileStoreError(QStringLiteral("Source file not found: ") + sourcePath);
    }
    const qint64 size = source.size();
    // A file of exactly the limit is accepted; one byte more throws.
    if (size > m_maxFileBytes) {
        throw FileTooLargeException(size, m_maxFileBytes);
    }

    // Held until the row is in, so the orphan sweep never sees the blob without its row.
    const auto alive = m_tasks.guard();
    StoreWriteGate::Lease lease = co_await m_gate->enterWrite();
    alive.check();
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A key for this file alone. Because the vault key only wraps it, renaming or sharing a file
    // never requires encrypting its blob again.
    QByteArray dek = CryptoService::generateKey();
    WipeOnExit wipeDek(dek);
    const SecretKeyPtr fileKey = SecretKey::fromBytes(dek);

    // The error is carried out of the handler so that alive.check() runs before the cleanup, which
    // needs m_storage.
    std::exception_ptr failure;
    VaultFile added;
    QList<ChangeOperation> recorded;
    try {
        const QString part = m_storage.partPath(id);
        const FileEncryptResult blob = co_await m_crypto.encryptFile(part, *fileKey, sourcePath);
        alive.check();
        // The blob appears under its final path only once it is fully encrypted; until then it is
        // a part file.
        m_storage.commitPart(part, m_storage.blobPath(id));

        bool hasThumbnail = false;
        // A thumbnail is optional: an unsupported type, a source above the limit or an error below
        // still leaves the file added, just without one. The limit also bounds memory, since the
        // image is read whole.
        if (ThumbnailGenerator::supports(mimeType) && size <= m_maxThumbnailSourceBytes) {
            try {
                QFile file(sourcePath);
                if (!file.open(QIODevice::ReadOnly)) {
                    throw FileStoreError(file.errorString());
                }
                QByteArray image = file.read(m_maxThumbnailSourceBytes);
                const auto jpeg = co_await ThumbnailGenerator::generate(std::move(image));
                alive.check();
                if (jpeg) {
                    co_await writeThumbnail(id, *jpeg, fileKey);
                    // Set only after the thumbnail is in place, so the row does not promise one
                    // that failed to be written.
                    hasThumbnail = true;
                }
            } catch (const std::exception& e) {
                qCDebug(lcFiles).noquote() << QStringLiteral("VaultFilesRepository: thumbnail failed for ") +
                                                  id + QStringLiteral(": ") + errorText(e);
            }
        }

        // One timestamp serves as creation time, modification time and the time of the logged
        // operation.
        const qint64 now = nowMs();
        const QByteArray wrappedKey = co_await m_crypto.encrypt(dek, *key);
        alive.check();
        const QByteArray sealedName = co_await sealText(name, key);
        alive.check();
        const QByteArray sealedMime = co_await sealText(mimeType, key);
        alive.check();
        auto insert = db::VaultFilesCompanion::insert(id, itemId, sealedName, sealedMime, size,
                                                      blob.cipherSize, blob.checksum, wrappedKey, now, now);
        insert.hasThumbnail = hasThumbnail;
        // Null marks an edit made on this device; rows applied from a contact's manifest carry the
        // sender's device id here.
        insert.lastEditedByDeviceId = std::optional<QString>();
        // Fetched before the transaction because the job below is an ordinary function and cannot
        // await.
        const QString deviceId = co_await m_changeLog.getDeviceId();
        alive.check();
        // The row, the item's file count, the file operation and the item's touch: one job.
        auto inserting =
            m_db.transaction([db = &m_db, insert, itemId, id, deviceId, now](db::Connection& c) mutable {
                // Taken inside the transaction so that two adds to one item never share a position.
                const qint64 order = db->vaultFiles().nextSortOrder(c, itemId);
                // The position is returned with the operations, as the VaultFile built afterwards
                // needs it.
                insert.sortOrder = order;
                db->vaultFiles().insert(c, insert);
                db->items().recountFiles(c, itemId);
                // Appended in the same transaction, so a row is never committed without the
                // operation that tells other devices, nor the other way round.
                return std::make_pair(order, appendFileOperations(c, *db, QStringList(id),
                                                                  QStringLiteral("file_upsert"), true,
                                                                  deviceId, now));
            });
        const auto [sortOrder, ops] = co_await inserting;
        recorded = ops;
        // Built from the values at hand, which saves reading the row back and decrypting it.
        added = VaultFile{id,           itemId, name,      mimeType, size, blob.cipherSize, blob.checksum,
                          hasThumbnail, true,   sortOrder, now,      now,  false,           std::nullopt};
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure after the repository went (its database closed under the add) is not cleaned up here.
    alive.check();
    if (failure) {
        // No row was committed if this is reached, so nothing refers to the files under this id
        // any more.
        m_storage.deleteFile(id);
        std::rethrow_exception(failure);
    }
    // The row is committed, so the sweep can now match the blob. Released before the announcement
    // so that listeners do not run while the lease is held.
    lease.release();
    announceFileChange(recorded, itemId);
    co_return added;
}

// ---------------------------------------------------------------- read

QCoro::Task<std::optional<VaultFile>> VaultFilesRepository::getFile(QString fileId, SecretKeyPtr key)
{
    // Returns none both for an unknown id and for a row whose metadata cannot be decrypted. A
    // deleted file is still returned, with its tombstone flag set.
    requireKey(key);
    const auto row = co_await rowOf(fileId);
    if (!row) {
        co_return std::nullopt;
    }
    const QList<Row> rows(1, *row);
    const QList<VaultFile> files = co_await decryptRows(rows, key);
    co_return files.isEmpty() ? std::nullopt : std::optional<VaultFile>(files.first());
}

QCoro::Task<QList<VaultFile>> VaultFilesRepository::getFilesForItem(QString itemId, SecretKeyPtr key)
{
    requireKey(key);
    // Tombstones are left out; creation time settles the order of files that share a sort
    // position.
    const QList<Row> rows = co_await vault_files_queries::rowsOfItem(
        m_db, itemId, true, QStringLiteral("sort_order ASC, created_at ASC"));
    co_return co_await decryptRows(rows, key);
}

QCoro::Task<QByteArray> VaultFilesRepository::readFileBytes(QString fileId, SecretKeyPtr key)
{
    requireKey(key);
    const auto row = co_await rowOf(fileId);
    if (!row) {
        throw FileStoreError(QStringLiteral("no such File: ") + fileId);
    }
    // A file that came through a share has a row before its bytes arrive, and during that time
    // there is nothing to decrypt.
    if (!row->blobAvailable) {
        throw FileStoreError(QStringLiteral("File ") + fileId + QStringLiteral(" has no local blob"));
    }
    const QString path = m_storage.blobPath(fileId);
    const SecretKeyPtr fileKey = co_await openFileKey(row->dekWrapped, key);
    auto bytes = co_await m_crypto.decryptFile(*fileKey, path);
    // Without a destination path decryptFile() hands the content back in memory; exportFileTo()
    // passes a path and needs no returned bytes.
    if (!bytes) {
        throw FileStoreError(QStringLiteral("decrypt returned no bytes"));
    }
    co_return std::move(*bytes);
}

QCoro::Task<std::optional<QByteArray>> VaultFilesRepository::readThumbnailBytes(QString fileId,
                                                                                SecretKeyPtr key)
{
    requireKey(key);
    const auto row = co_await rowOf(fileId);
    // Having no thumbnail is a normal answer, not an error. The id is validated before
    // thumbExists() uses it for a lookup.
    if (!row || !row->hasThumbnail || !SecureFileStorage::isValidFileId(fileId) ||
        !m_storage.thumbExists(fileId)) {
        co_return std::nullopt;
    }
    try {
        const SecretKeyPtr fileKey = co_await openFileKey(row->dekWrapped, key);
        const QString path = m_storage.thumbPath(fileId);
        co_return co_await m_crypto.decryptFile(*fileKey, path);
    } catch (const std::exception& e) {
        // A thumbnail that does not decrypt is treated like a missing one, so a damaged preview
        // does not break the view that asked for it.
        qCDebug(lcFiles).noquote() << QStringLiteral("VaultFilesRepository: thumbnail read failed ") +
                                          fileId + QStringLiteral(": ") + errorText(e);
        co_return std::nullopt;
    }
}

QCoro::Task<void> VaultFilesRepository::exportFileTo(QString fileId, QString destinationPath,
                                                     SecretKeyPtr key)
{
    requireKey(key);
    const auto row = co_await rowOf(fileId);
    if (!row) {
        throw FileStoreError(QStringLiteral("no such File: ") + fileId);
    }
    const QString path = m_storage.blobPath(fileId);
    const SecretKeyPtr fileKey = co_await openFileKey(row->dekWrapped, key);
    const std::optional<QString> destination(destinationPath);
    // Decrypts straight to the destination, so the content is not returned through memory as in
    // readFileBytes().
    co_await m_crypto.decryptFile(*fileKey, path, destination);
}

// ---------------------------------------------------------------- rename, delete

QCoro::Task<void> VaultFilesRepository::renameFile(QString fileId, QString newName, SecretKeyPtr key)
{
    // Only the sealed name, the time and the editor change. The blob stays as it is, because it is
    // encrypted under the file key and does not contain the name.
    requireKey(key);
    db::VaultFilesCompanion change;
    change.encryptedName = co_await sealText(newName, key);
    const qint64 now = nowMs();
    change.lastModified = now;
    change.lastEditedByDeviceId = std::optional<QString>();
    const QString deviceId = co_await m_changeLog.getDeviceId();
    auto renaming = m_db.transaction([db = &m_db, change, fileId, deviceId, now](db::Connection& c) {
        const auto row = db->vaultFiles().selectOne(c, QStringLiteral("id = ?"), {fileId});
        // An empty item id in the result stands for "nothing was changed", and the caller then
        // announces nothing.
        if (!row || db->vaultFiles().update(c, change, QStringLiteral("id = ?"), {fileId}) == 0) {
            return std::make_pair(QString(), QList<ChangeOperation>());
        }
        return std::make_pair(row->itemId,
                              appendFileOperations(c, *db, QStringList(fileId), QStringLiteral("file_upsert"),
                                                   true, deviceId, now));
    });
    const auto [itemId, ops] = co_await renaming;
    if (!itemId.isEmpty()) {
        announceFileChange(ops, itemId);
    }
}

QCoro::Task<void> VaultFilesRepository::deleteFile(QString fileId)
{
    // No vault key is needed: the row is found by id and marked, and nothing is decrypted.
    const QString deviceId = co_await m_changeLog.getDeviceId();
    auto deleting = m_db.transaction([db = &m_db, fileId, deviceId, now = nowMs()](db::Connection& c) {
        const auto row = db->vaultFiles().selectOne(c, QStringLiteral("id = ?"), {fileId});
        // Looked up inside the transaction, so the item id used for the recount and the
        // announcement belongs to the row being marked.
        if (!row) {
            return std::make_pair(QString(), QList<ChangeOperation>());
        }
        markRowsDeleted(c, *db, QStringList(fileId), row->itemId, now, std::nullopt);
        return std::make_pair(row->itemId,
                              appendFileOperations(c, *db, QStringList(fileId), QStringLiteral("file_delete"),
                                                   true, deviceId, now));
    });
    const auto [itemId, ops] = co_await deleting;
    if (itemId.isEmpty()) {
        co_return;
    }
    announceFileChange(ops, itemId);
    // Comes after the commit: had the transaction failed, the live row would still have its
    // content.
    m_storage.deleteFile(fileId);
}

QCoro::Task<QStringList> VaultFilesRepository::deleteFilesForItem(QString itemId)
{
    const QString deviceId = co_await m_changeLog.getDeviceId();
    auto deleting = m_db.transaction([db = &m_db, itemId, deviceId, now = nowMs()](db::Connection& c) {
        // Finds and marks the item's live files in a single job, so a file added in between cannot
        // be half covered. Files already deleted are not reported again.
        return file_records::removeLiveFilesOfItem(c, *db, itemId, deviceId, now);
    });
    const file_records::RemovedFiles removed = co_await deleting;
    if (removed.fileIds.isEmpty()) {
        co_return QStringList();
    }
    // Only the change log is told here; fileChangeListener is not called, and the caller gets the
    // ids instead.
    m_changeLog.announce(removed.operations);
    m_storage.deleteFiles(removed.fileIds);
    co_return removed.fileIds;
}

// Removes files from storage without touching rows or the change log. The item store reaches it
// through RepositoryAttachments, and the ids must belong to files whose rows have been dealt with
// already.
QCoro::Task<void> VaultFilesRepository::deleteBlobsFor(QStringList fileIds)
{
    m_storage.deleteFiles(fileIds);
    co_return;
}

} // namespace quorvan
