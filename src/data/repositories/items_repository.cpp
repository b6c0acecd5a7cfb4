/*
 * Stores items as sealed rows in the database, together with their index rows and change-log
 * entries. A write is sealed and planned on the thread pool, then written in one transaction, and
 * its operations are announced only after the commit. Reads go the other way: rows are fetched on
 * the database worker and opened off the calling thread. Updates and overwriting imports are
 * guarded by content_modified_at and start again when the row has changed meanwhile. Attachment
 * clean-up is optional, and its failures are logged without stopping the item's own operation.
 */
#include "data/repositories/items_repository.h"

#include "core/crypto/crypto_service.h"
#include "core/crypto/item_cipher.h"
#include "core/crypto/sealed_box.h"
#include "core/worker/worker_service.h"
#include "data/models/item_payload.h"
#include "data/models/item_store_error.h"
#include "data/models/item_store_log.h"
#include "data/repositories/db_access.h"
#include "data/repositories/items_repository_internal.h"
#include "utils/off_thread.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QSet>
#include <QStringDecoder>
#include <QUuid>
#include <QtConcurrent/QtConcurrentMap>

namespace quorvan {

using namespace items_internal;

namespace {

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString logError(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// One mark per value for an IN list: a count of 3 gives "?, ?, ?". A count of 0 gives an empty
// string, so callers check for an empty list first.
QString placeholders(qsizetype count)
{
    QStringList marks;
    marks.fill(QStringLiteral("?"), count);
    return marks.join(QStringLiteral(", "));
}

// Keeps the order of the values, so that they line up with the marks from placeholders().
db::SqlArgs textArgs(const QStringList& values)
{
    db::SqlArgs args;
    args.reserve(values.size());
    for (const auto& v : values) {
        args.emplace_back(v);
    }
    return args;
}

} // namespace

ItemsRepository::ItemsRepository(db::AppDatabase& database, CryptoService& crypto, SearchIndexService& search,
                                 ChangeLogService& changeLog, QObject* parent)
    : QObject(parent), m_database(database), m_crypto(crypto), m_search(search), m_changeLog(changeLog)
{
}

ItemsRepository::~ItemsRepository() = default;

const QString& ItemsRepository::databasePath() const
{
    return m_database.filePath();
}

// Seals, plans the index rows, hashes search tokens and seals the change-log copy of every
// request on the thread pool, so the database transaction that follows only writes.
QCoro::Task<QList<ItemsRepository::PreparedWrite>>
ItemsRepository::prepareWrites(QList<WriteRequest> requests, SecretKeyPtr key)
{
    // Shared by the pool jobs through a shared_ptr, so each job uses the same two buffers. They
    // are wiped when the last holder lets go, which may be after this coroutine has failed.
    struct KeyMaterial {
        QByteArray key;
        QByteArray searchKey;
        ~KeyMaterial()
        {
            secureWipe(key);
            secureWipe(searchKey);
        }
    };
    auto material = std::make_shared<KeyMaterial>();
    material->key = keyBytes(key);
    // Without a search key the buffer stays empty. tokenSlots then remains unset for each write,
    // and the items are stored without hashed tokens.
    if (const SecretKeyPtr searchKey = m_search.currentSearchKey(key)) {
        material->searchKey = searchKey->bytes();
    }
    auto prepare = [material](const WriteRequest& r) {
        PreparedWrite w;
        w.request = r;
        // An exception is kept in the item's own result and not thrown out of the pool job, so the
        // original exception can be rethrown below with its type intact.
        try {
            validatePayload(r.payload);
            const QByteArray& k = material->key;
            // Stamp, id and type take part in the sealing and are asked for again on opening. The
            // row must therefore be stored with the same id and stamp, or its content can no
            // longer be opened.
            w.encryptedBlob = sealPayload(r.payload, k, r.stamp, r.id, r.bindingType);
            w.encryptedName = sealName(r.name, k, r.stamp, r.id, r.bindingType);
            w.plan = planItemIndex(r.payload, r.name, r.bindingType);
            if (!material->searchKey.isEmpty()) {
                w.tokenSlots = SearchIndexService::hashSlots(w.plan.searchTexts, material->searchKey);
            }
            // The change-log copy is sealed on its own, with the key only and without the row's
            // stamp. Requests without a changeOp get no operation, so code that dereferences
            // w.operation relies on changeOp being set.
            if (r.changeOp) {
                w.operation = ChangeLogService::newOperation(
                    r.id, *r.changeOp,
                    sealed_box::seal(ChangeLogService::itemCopyPlaintext(r.payload, r.name), k));
            }
        } catch (...) {
            w.error = std::current_exception();
        }
        return w;
    };
    QFuture<PreparedWrite> future = QtConcurrent::mapped(requests, prepare);
    // The future carries one result per request. It is awaited as a void future just to learn that
    // all are done, and the results are then fetched as a list in the order of the requests.
    QFuture<void> done(future);
    co_await done;
    QList<PreparedWrite> writes = future.results();
    for (const auto& w : writes) {
        if (w.error) {
            std::rethrow_exception(w.error); // nothing is written when one item of a batch is refused
        }
    }
    co_return writes;
}

QCoro::Task<ItemsRepository::PreparedWrite> ItemsRepository::prepareWrite(WriteRequest request,
                                                                          SecretKeyPtr key)
{
    QList<WriteRequest> requests;
    requests.append(std::move(request));
    QList<PreparedWrite> writes = co_await prepareWrites(std::move(requests), key);
    // One request yields one result or an exception, so the list is not empty here.
    co_return writes.first();
}

void ItemsRepository::insertCreatedRow(db::Connection& c, const PreparedWrite& w,
                                       std::optional<QString> deviceId)
{
    // A new row starts at version 1 and uses the stamp for both last_modified and
    // content_modified_at. The size column holds the length of the sealed blob, not of the
    // plaintext.
    c.execute(
        QStringLiteral("INSERT INTO items (id, type, encrypted_name, encrypted_blob, version, last_modified, "
                       "tombstone, size, last_edited_by_device_id, content_modified_at) "
                       "VALUES (?, ?, ?, ?, 1, ?, 0, ?, ?, ?)"),
        {w.request.id, canonicalItemType(w.request.bindingType), w.encryptedName, w.encryptedBlob,
         w.request.stamp, qint64(w.encryptedBlob.size()), optionalValue(deviceId), w.request.stamp});
}

// Applies the index plan together with the item's own tokens. Batch inserts avoid this path for
// items whose tokens they collect and insert together.
void ItemsRepository::applyPrepared(db::Connection& c, const PreparedWrite& w, qint64 indexTime, bool freshId)
{
    applyIndexPlan(c, w.request.id, w.plan, w.tokenSlots, indexTime, freshId);
}

// ---------------------------------------------------------------- create, read, update, delete

QCoro::Task<QString> ItemsRepository::createItem(SecretKeyPtr key, std::optional<QString> name,
                                                 QByteArray payload, QString type)
{
    // Goes through the batch form, so that single and multiple creation share the same steps.
    QList<NewItem> items;
    items.append(NewItem{name, payload, type});
    const QStringList ids = co_await createItems(key, std::move(items));
    co_return ids.first();
}

QCoro::Task<QStringList> ItemsRepository::createItems(SecretKeyPtr key, QList<NewItem> items)
{
    // One stamp serves the whole batch: sealing, row times, index time and change log.
    const qint64 stamp = nowMs();
    QList<WriteRequest> requests;
    QStringList ids;
    for (auto& item : items) {
        const QString id = newId();
        ids.append(id);
        requests.append(WriteRequest{id, canonicalItemType(item.type), stamp, std::move(item.name),
                                     std::move(item.payload), QStringLiteral("create")});
    }
    QList<PreparedWrite> writes = co_await prepareWrites(std::move(requests), key);
    // Fetched before the transaction because the job below is an ordinary function on the database
    // worker and cannot await anything.
    const QString deviceId = co_await m_changeLog.getDeviceId();
    auto pending =
        inTransaction(m_database, [writes = std::move(writes), deviceId, stamp](db::Connection& c) {
            QList<ChangeOperation> ops;
            QList<SearchIndexService::ItemTokens> tokens;
            for (const auto& w : writes) {
                insertCreatedRow(c, w, deviceId);
                // Only an item with both hashed tokens and a readable plan joins the batch insert.
                // Otherwise applyPrepared() gets tokenSlots as it is, unset when there was no
                // search key.
                if (w.tokenSlots && w.plan.readable) {
                    // Search rows of the whole batch go in together, below.
                    applyIndexPlan(c, w.request.id, w.plan, QList<SlotTokens>(), stamp, true);
                    tokens.append({w.request.id, *w.tokenSlots});
                } else {
                    applyPrepared(c, w, stamp, true);
                }
                // Set for each write here, since the requests above carry the "create" operation.
                ops.append(*w.operation);
            }
            SearchIndexService::insertManyItemRows(c, tokens);
            // Appended in the same transaction as the rows, so an item cannot be stored without
            // its log entry, nor logged without being stored.
            ChangeLogService::append(c, deviceId, ops, stamp);
            return ops;
        });
    const QList<ChangeOperation> recorded = co_await pending;
    // Announced after the commit, so listeners do not hear of operations that were rolled back.
    m_changeLog.announce(recorded);
    co_return ids;
}

QCoro::Task<void> ItemsRepository::updateItem(QString itemId, SecretKeyPtr key, std::optional<QString> name,
                                              QByteArray payload, std::optional<QString> type)
{
    const QString deviceId = co_await m_changeLog.getDeviceId();
    // The write is guarded by the stamp it was sealed for; a concurrent update makes it seal again.
    for (int attempt = 0;; ++attempt) {
        // Each attempt reads the row again, because the new stamp, the default type and the guard
        // value all come from it.
        const qint64 now = nowMs();
        auto pending2 = onDb(m_database, [itemId](db::Connection& c) { return selectItemRow(c, itemId); });
        const auto row = co_await pending2;
        if (!row) {
            throw ItemStoreError(QStringLiteral("Item not found: ") + itemId);
        }
        const qint64 stamp =
            ItemCipher::nextStamp(row->contentModifiedAt, QDateTime::fromMSecsSinceEpoch(now));
        // Without a given type the item keeps its stored one.
        const QString bindingType = type.value_or(row->type);
        const QString storedType = canonicalItemType(bindingType);
        const WriteRequest request{itemId, bindingType, stamp, name, payload, QStringLiteral("update")};
        const PreparedWrite w = co_await prepareWrite(request, key);
        const std::optional<qint64> previousStamp = row->contentModifiedAt;
        auto pending3 = inTransaction(
            m_database,
            [w, deviceId, now, stamp, storedType,
             previousStamp](db::Connection& c) -> std::optional<QList<ChangeOperation>> {
                // The guard uses IS and not "=", because a legacy row has a NULL stamp: "NULL =
                // NULL" is not true in SQL, while "NULL IS NULL" is. The editor label is cleared
                // since this device is now the last editor.
                const int changed = c.execute(
                    QStringLiteral(
                        "UPDATE items SET encrypted_name = ?, encrypted_blob = ?, version = version + 1, "
                        "last_modified = ?, size = ?, last_edited_by_device_id = ?, "
                        "last_edited_by_label = NULL, content_modified_at = ?, type = ? "
                        "WHERE id = ? AND content_modified_at IS ?"),
                    {w.encryptedName, w.encryptedBlob, now, qint64(w.encryptedBlob.size()), deviceId, stamp,
                     storedType, w.request.id, optionalValue(previousStamp)});
                // The row was changed or removed after it was read. Nothing has been written yet,
                // so returning nullopt ends the transaction without effect and lets the loop try
                // again.
                if (changed == 0) {
                    return std::nullopt;
                }
                applyPrepared(c, w, now);
                QList<ChangeOperation> ops{*w.operation};
                ChangeLogService::append(c, deviceId, ops, now);
                return ops;
            });
        const std::optional<QList<ChangeOperation>> recorded = co_await pending3;
        if (recorded) {
            m_changeLog.announce(*recorded);
            co_return;
        }
        // Attempts count from 0, so the sixth conflict in a row gives up with an error.
        if (attempt >= 5) {
            throw ItemStoreError(QStringLiteral("Item changed while it was being saved: ") + itemId);
        }
    }
}

QCoro::Task<void> ItemsRepository::deleteItem(QString itemId)
{
    const QString deviceId = co_await m_changeLog.getDeviceId();
    const qint64 now = nowMs();
    // Read here, so that the job on the database worker needs only a plain flag and not the
    // repository.
    const bool attachmentsSet = m_attachments != nullptr;
    // Peers apply the attachments' "file_delete" operations before the item's "delete". An item
    // without live attachments records its "delete" in the same transaction as the rest; one
    // with attachments records it after they are gone.
    auto pending4 = inTransaction(m_database, [itemId, deviceId, now, attachmentsSet](db::Connection& c) {
        // The row stays behind as a tombstone until purgeDeletedItems() removes it.
        c.execute(QStringLiteral("UPDATE items SET tombstone = 1, last_modified = ? WHERE id = ?"),
                  {now, itemId});
        c.execute(QStringLiteral("DELETE FROM links WHERE from_id = ? OR to_id = ?"), {itemId, itemId});
        c.execute(QStringLiteral("DELETE FROM note_indices WHERE item_id = ?"), {itemId});
        // The item may itself be a list, so index rows of tasks that name it in list_id go as
        // well.
        c.execute(QStringLiteral("DELETE FROM task_indices WHERE item_id = ? OR list_id = ?"),
                  {itemId, itemId});
        // Counts only attachment rows that are not tombstoned. Without an attachment store the
        // answer is false, and the delete is logged at once.
        const bool hasFiles =
            attachmentsSet &&
            c.queryValue(
                 QStringLiteral("SELECT 1 FROM vault_files WHERE item_id = ? AND tombstone = 0 LIMIT 1"),
                 {itemId})
                .has_value();
        QList<ChangeOperation> ops;
        if (!hasFiles) {
            ops.append(ChangeLogService::newOperation(itemId, QStringLiteral("delete"), std::nullopt));
            ChangeLogService::append(c, deviceId, ops, now);
        }
        return std::make_pair(hasFiles, ops);
    });
    const auto [hasFiles, recorded] = co_await pending4;
    // Here the "delete" was committed along with the tombstone, so it only remains to announce it.
    if (!hasFiles) {
        m_changeLog.announce(recorded);
        Q_EMIT itemDeleted(itemId);
        co_return;
    }
    if (m_attachments) {
        // A failure to remove the files is logged and the deletion goes on. If it stopped here,
        // the item would be tombstoned locally with no "delete" recorded for the peers.
        try {
            co_await m_attachments->deleteFilesForItem(itemId);
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote()
                << "Error deleting files for item " + itemId + ": " + logError(e);
        }
    }
    // Runs after the attachment step so that the item's "delete" follows the files' operations in
    // the log.
    co_await m_changeLog.recordDelete(itemId);
    Q_EMIT itemDeleted(itemId);
}

QCoro::Task<std::optional<VaultItem>> ItemsRepository::getItem(QString itemId, SecretKeyPtr key)
{
    auto pending5 = onDb(m_database, [itemId](db::Connection& c) { return selectItemRow(c, itemId); });
    const auto row = co_await pending5;
    if (!row) {
        co_return std::nullopt;
    }
    // Only the name is opened. The payload stays sealed in the returned item until
    // decryptPayload() is called for it.
    auto pending6 = offThread([row = *row, key]() {
        QByteArray k = keyBytes(key);
        WipeOnExit wipe(k);
        return openName(row, k);
    });
    std::optional<QString> name = co_await pending6;
    co_return toVaultItem(*row, std::move(name));
}

QCoro::Task<QList<VaultItem>> ItemsRepository::getAllItems(SecretKeyPtr key)
{
    (void)keyBytes(key);
    auto pending7 = onDb(
        m_database, [](db::Connection& c) { return selectItemRows(c, QStringLiteral("tombstone = 0")); });
    QList<ItemRow> rows = co_await pending7;
    auto pending8 = offThread([rows = std::move(rows), key]() mutable {
        QByteArray k = keyBytes(key);
        WipeOnExit wipe(k);
        // Blocks the off-thread job and not the caller. The jobs may share `k` by reference
        // because the call returns only when the last of them is done, before the wipe. The result
        // keeps the order of the rows.
        return QtConcurrent::blockingMapped<QList<VaultItem>>(
            rows, [&k](const ItemRow& row) { return toVaultItem(row, openName(row, k)); });
    });
    co_return co_await pending8;
}

QCoro::Task<QByteArray> ItemsRepository::decryptPayload(VaultItem item, SecretKeyPtr key)
{
    (void)keyBytes(key);
    auto pending = offThread([item, key]() {
        QByteArray k = keyBytes(key);
        WipeOnExit wipe(k);
        // Blob, stamp, id and type must come from the same read of the row. An item that combines
        // an old blob with a newer stamp does not open.
        return openPayload(item.encryptedBlob, k, item.contentModifiedAt, item.id, item.itemType);
    });
    co_return co_await pending;
}

QCoro::Task<QList<std::optional<QByteArray>>> ItemsRepository::decryptPayloads(QList<VaultItem> items,
                                                                               SecretKeyPtr key)
{
    (void)keyBytes(key);
    auto pending = offThread([items = std::move(items), key]() {
        QByteArray k = keyBytes(key);
        WipeOnExit wipe(k);
        // The result has one entry per input item in the same order, so callers can pair the two
        // lists by index.
        return QtConcurrent::blockingMapped<QList<std::optional<QByteArray>>>(
            items, [&k](const VaultItem& item) -> std::optional<QByteArray> {
                try {
                    return openPayload(item.encryptedBlob, k, item.contentModifiedAt, item.id, item.itemType);
                } catch (const std::exception&) {
                    // One item that cannot be opened becomes nullopt and leaves the others intact,
                    // whereas decryptPayload() passes the exception on.
                    return std::nullopt;
                }
            });
    });
    co_return co_await pending;
}

// ---------------------------------------------------------------- import, purge, re-index

QCoro::Task<void> ItemsRepository::importItem(QString itemId, SecretKeyPtr key, qint64 lastModified,
                                              std::optional<QString> itemName, QByteArray payload,
                                              bool overwrite, QString itemType, qint64 version,
                                              std::optional<QString> lastEditedByDeviceId,
                                              std::optional<QString> lastEditedByLabel)
{
    const QString deviceId = co_await m_changeLog.getDeviceId();
    const QString type = canonicalItemType(itemType);
    for (int attempt = 0;; ++attempt) {
        auto pending9 = onDb(m_database, [itemId](db::Connection& c) { return selectItemRow(c, itemId); });
        const auto existing = co_await pending9;
        // Without overwrite an existing row wins and the import ends silently, with nothing logged
        // or announced.
        if (existing && !overwrite) {
            co_return;
        }
        const qint64 now = nowMs();
        // The content stamp comes from this device's clock and the existing row. The imported
        // lastModified and version go only into their own columns, and lastModified also serves as
        // the index time.
        const qint64 stamp = ItemCipher::nextStamp(existing ? existing->contentModifiedAt : std::nullopt,
                                                   QDateTime::fromMSecsSinceEpoch(now));
        // The operation is recorded as "create" even when an existing row is overwritten.
        const WriteRequest request{itemId, type, stamp, itemName, payload, QStringLiteral("create")};
        const PreparedWrite w = co_await prepareWrite(request, key);
        const bool exists = existing.has_value();
        const std::optional<qint64> previousStamp = existing ? existing->contentModifiedAt : std::nullopt;
        auto pending10 = inTransaction(
            m_database,
            [w, exists, previousStamp, type, version, lastModified, lastEditedByDeviceId, lastEditedByLabel,
             deviceId, now](db::Connection& c) -> std::optional<QList<ChangeOperation>> {
                int changed = 0;
                if (!exists) {
                    // OR IGNORE covers an id that was inserted after the read above. The statement
                    // then changes 0 rows, and the next attempt sees the row and either overwrites
                    // it or leaves it, as `overwrite` says.
                    changed = c.execute(
                        QStringLiteral(
                            "INSERT OR IGNORE INTO items (id, type, encrypted_name, encrypted_blob, version, "
                            "last_modified, tombstone, size, last_edited_by_device_id, "
                            "last_edited_by_label, content_modified_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)"),
                        {w.request.id, type, w.encryptedName, w.encryptedBlob, version, lastModified,
                         qint64(w.encryptedBlob.size()), optionalValue(lastEditedByDeviceId),
                         optionalValue(lastEditedByLabel), w.request.stamp});
                } else {
                    // The editor columns are touched only when the import names a device;
                    // otherwise the row keeps its previous editor and label.
                    const QString editor =
                        lastEditedByDeviceId
                            ? QStringLiteral(", last_edited_by_device_id = ?, last_edited_by_label = ?")
                            : QString();
                    // The arguments must follow the marks in the statement: seven column values,
                    // then the two editor values if present, then id and previous stamp. That
                    // makes 11 with an editor and 9 without.
                    db::SqlArgs args{type,           w.encryptedName, w.encryptedBlob,
                                     version,        lastModified,    qint64(w.encryptedBlob.size()),
                                     w.request.stamp};
                    if (lastEditedByDeviceId) {
                        args.emplace_back(*lastEditedByDeviceId);
                        args.push_back(optionalValue(lastEditedByLabel));
                    }
                    args.emplace_back(w.request.id);
                    args.push_back(optionalValue(previousStamp));
                    // Setting tombstone to 0 brings a deleted item back. The stamp guard works as
                    // in updateItem().
                    changed = c.execute(
                        QStringLiteral("UPDATE items SET type = ?, encrypted_name = ?, encrypted_blob = ?, "
                                       "version = ?, last_modified = ?, tombstone = 0, size = ?, "
                                       "content_modified_at = ?") +
                            editor + QStringLiteral(" WHERE id = ? AND content_modified_at IS ?"),
                        args);
                }
                if (changed == 0) {
                    return std::nullopt;
                }
                applyPrepared(c, w, lastModified);
                // The log entry gets the present time, while the row and index keep the imported
                // one.
                QList<ChangeOperation> ops{*w.operation};
                ChangeLogService::append(c, deviceId, ops, now);
                return ops;
            });
        const auto recorded = co_await pending10;
        if (recorded) {
            m_changeLog.announce(*recorded);
            co_return;
        }
        // Gives up after the sixth conflict, as updateItem() does.
        if (attempt >= 5) {
            throw ItemStoreError(QStringLiteral("Item changed while it was being imported: ") + itemId);
        }
    }
}

QCoro::Task<QStringList> ItemsRepository::importNewItems(SecretKeyPtr key, QList<ImportedItem> items)
{
    const qint64 now = nowMs();
    // These items are meant to be new, so there is no earlier stamp to follow and one stamp serves
    // them all.
    const qint64 stamp = ItemCipher::nextStamp(std::nullopt, QDateTime::fromMSecsSinceEpoch(now));
    QList<WriteRequest> requests;
    // Runs parallel to `requests`. prepareWrites() keeps the order, so index i below refers to the
    // same item in both lists.
    QList<std::pair<qint64, qint64>> versions; // version and modification time per request
    for (auto& item : items) {
        requests.append(WriteRequest{item.id, canonicalItemType(item.type), stamp, std::move(item.name),
                                     std::move(item.payload), QStringLiteral("create")});
        versions.append({item.version, item.lastModified});
    }
    QList<PreparedWrite> writes = co_await prepareWrites(std::move(requests), key);
    const QString deviceId = co_await m_changeLog.getDeviceId();
    auto pending =
        inTransaction(m_database, [writes = std::move(writes), versions, deviceId, now](db::Connection& c) {
            QList<ChangeOperation> ops;
            QList<SearchIndexService::ItemTokens> tokens;
            QStringList written;
            for (qsizetype i = 0; i < writes.size(); ++i) {
                const PreparedWrite& w = writes[i];
                const auto [version, lastModified] = versions[i];
                // An id that already exists is left as it is, and so is the second of two equal
                // ids in one batch, because the first is already in the table by then.
                const int changed = c.execute(
                    QStringLiteral(
                        "INSERT OR IGNORE INTO items (id, type, encrypted_name, encrypted_blob, version, "
                        "last_modified, tombstone, size, content_modified_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)"),
                    {w.request.id, canonicalItemType(w.request.bindingType), w.encryptedName, w.encryptedBlob,
                     version, lastModified, qint64(w.encryptedBlob.size()), w.request.stamp});
                // A skipped item must not reach the index, the change log or the returned ids.
                if (changed == 0) {
                    continue;
                }
                if (w.tokenSlots && w.plan.readable) {
                    applyIndexPlan(c, w.request.id, w.plan, QList<SlotTokens>(), lastModified, true);
                    tokens.append({w.request.id, *w.tokenSlots});
                } else {
                    applyPrepared(c, w, lastModified, true);
                }
                ops.append(*w.operation);
                written.append(w.request.id);
            }
            SearchIndexService::insertManyItemRows(c, tokens);
            ChangeLogService::append(c, deviceId, ops, now);
            return std::make_pair(ops, written);
        });
    const auto [recorded, written] = co_await pending;
    m_changeLog.announce(recorded);
    // Only the ids that were really inserted, so the caller can tell which items were already
    // present.
    co_return written;
}

QCoro::Task<void> ItemsRepository::purgeItemsLocally(QStringList itemIds)
{
    // Each id needs one mark and one argument in the statements below, so repeats would only
    // lengthen them.
    itemIds.removeDuplicates();
    if (itemIds.isEmpty()) {
        co_return;
    }
    // Removes the items and the rows that depend on them in one transaction, without adding a
    // change-log operation: the removal stays on this device.
    auto pending11 = inTransaction(m_database, [itemIds](db::Connection& c) {
        const QString in = QStringLiteral(" IN (") + placeholders(itemIds.size()) + QStringLiteral(")");
        const db::SqlArgs ids = textArgs(itemIds);
        db::SqlArgs twice = ids;
        // Statements that test two columns contain the IN list twice. For the ids a and b they
        // have four marks and need the arguments a, b, a, b.
        twice.insert(twice.end(), ids.begin(), ids.end());
        // Collected before the rows are deleted, since the ids are still needed afterwards to find
        // the blobs.
        QStringList files;
        for (const auto& row :
             c.query(QStringLiteral("SELECT id FROM vault_files WHERE item_id") + in, ids)) {
            files.append(row.at(0).toText());
        }
        c.execute(QStringLiteral("DELETE FROM links WHERE from_id") + in + QStringLiteral(" OR to_id") + in,
                  twice);
        c.execute(QStringLiteral("DELETE FROM search_index WHERE item_id") + in, ids);
        c.execute(QStringLiteral("DELETE FROM note_indices WHERE item_id") + in, ids);
        c.execute(QStringLiteral("DELETE FROM task_indices WHERE item_id") + in +
                      QStringLiteral(" OR list_id") + in,
                  twice);
        c.execute(QStringLiteral("DELETE FROM shared_items WHERE item_id") + in, ids);
        if (!files.isEmpty()) {
            c.execute(QStringLiteral("DELETE FROM vault_files WHERE id IN (") + placeholders(files.size()) +
                          QStringLiteral(")"),
                      textArgs(files));
        }
        c.execute(QStringLiteral("DELETE FROM items WHERE id") + in, ids);
        return files;
    });
    const QStringList fileIds = co_await pending11;
    // The blobs go only after the commit, so a transaction that rolls back does not leave rows
    // whose files are gone. If deleting fails, the rows stay removed and the failure is logged.
    if (!fileIds.isEmpty() && m_attachments) {
        try {
            co_await m_attachments->deleteBlobsFor(fileIds);
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote()
                << "purgeItemsLocally: could not delete File blobs: " + logError(e);
        }
    }
}

QCoro::Task<int> ItemsRepository::purgeDeletedItems()
{
    // The ids serve only to see whether there is anything to do. The later steps select the
    // tombstones again by subquery, which avoids one bound argument per item.
    auto pending12 = onDb(m_database, [](db::Connection& c) {
        QStringList ids;
        for (const auto& row : c.query(QStringLiteral("SELECT id FROM items WHERE tombstone = 1"))) {
            ids.append(row.at(0).toText());
        }
        return ids;
    });
    const QStringList deleted = co_await pending12;
    const QString tombstoned = QStringLiteral("(SELECT id FROM items WHERE tombstone = 1)");
    if (!deleted.isEmpty()) {
        // The item rows must still exist here, because the subquery finds the dependent rows
        // through them. That is why the items are deleted last.
        auto pending13 = onDb(m_database, [tombstoned](db::Connection& c) {
            c.execute(QStringLiteral("DELETE FROM links WHERE from_id IN ") + tombstoned +
                      QStringLiteral(" OR to_id IN ") + tombstoned);
            c.execute(QStringLiteral("DELETE FROM note_indices WHERE item_id IN ") + tombstoned);
            c.execute(QStringLiteral("DELETE FROM task_indices WHERE item_id IN ") + tombstoned +
                      QStringLiteral(" OR list_id IN ") + tombstoned);
        });
        co_await pending13;
        if (m_attachments) {
            try {
                auto pending14 = onDb(m_database, [tombstoned](db::Connection& c) {
                    QStringList ids;
                    for (const auto& row : c.query(
                             QStringLiteral("SELECT id FROM vault_files WHERE item_id IN ") + tombstoned)) {
                        ids.append(row.at(0).toText());
                    }
                    // The ids are read first and returned, as the blobs are deleted by id after
                    // their rows have gone.
                    if (!ids.isEmpty()) {
                        c.execute(QStringLiteral("DELETE FROM vault_files WHERE item_id IN ") + tombstoned);
                    }
                    return ids;
                });
                const QStringList files = co_await pending14;
                if (!files.isEmpty()) {
                    co_await m_attachments->deleteBlobsFor(files);
                }
            } catch (const std::exception& e) {
                qCWarning(lcItemStore).noquote() << "Error purging files for deleted items: " + logError(e);
            }
        }
    }
    // Also runs when no tombstone was found earlier, and then usually removes 0 rows. The count
    // covers item rows only, not links, index rows or files.
    auto pending15 = onDb(m_database, [](db::Connection& c) {
        return c.execute(QStringLiteral("DELETE FROM items WHERE tombstone = 1"));
    });
    const int removed = co_await pending15;
    // Sweeps up rows whose item is missing for any reason, not just because of the purge above.
    auto pending16 = onDb(m_database, [](db::Connection& c) {
        c.execute(QStringLiteral(
            "DELETE FROM links WHERE NOT EXISTS (SELECT 1 FROM items WHERE items.id = links.from_id) "
            "OR NOT EXISTS (SELECT 1 FROM items WHERE items.id = links.to_id)"));
        c.execute(QStringLiteral("DELETE FROM task_indices WHERE NOT EXISTS "
                                 "(SELECT 1 FROM items WHERE items.id = task_indices.item_id)"));
        c.execute(QStringLiteral("DELETE FROM note_indices WHERE NOT EXISTS "
                                 "(SELECT 1 FROM items WHERE items.id = note_indices.item_id)"));
    });
    // NOT EXISTS rather than NOT IN: one NULL id would make NOT IN select nothing.
    co_await pending16;
    if (m_attachments) {
        try {
            co_await m_attachments->purgeOrphanedRows();
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote() << "Error purging orphaned files: " + logError(e);
        }
    }
    co_return removed;
}

QCoro::Task<void> ItemsRepository::indexItemData(QString itemId, QByteArray payload, qint64 lastModified,
                                                 SecretKeyPtr key, std::optional<QString> itemName,
                                                 QString itemType)
{
    // Failures are logged and not passed on, so a caller cannot tell from the finished task
    // whether the item was indexed. This lets the re-index loops go on to the next item.
    try {
        const SecretKeyPtr searchKey = m_search.currentSearchKey(key);
        auto pending17 = offThread([payload, itemName, searchKey, itemType]() {
            ItemIndexPlan p = planItemIndex(payload, itemName, itemType);
            std::optional<QList<SlotTokens>> s;
            // Without a search key the token list stays unset, which differs from an empty list:
            // applyIndexPlan() receives nullopt.
            if (searchKey) {
                QByteArray sk = searchKey->bytes();
                WipeOnExit wipe(sk);
                s = SearchIndexService::hashSlots(p.searchTexts, sk);
            }
            return std::make_pair(p, s);
        });
        const auto planned = co_await pending17;
        // The index rows of one item change together or not at all.
        auto pending18 = inTransaction(m_database, [itemId, planned, lastModified](db::Connection& c) {
            applyIndexPlan(c, itemId, planned.first, planned.second, lastModified);
        });
        co_await pending18;
    } catch (const std::exception& e) {
        qCWarning(lcItemStore).noquote() << "Error indexing item data for " + itemId + ": " + logError(e);
    }
}

QCoro::Task<void> ItemsRepository::reindexItems(QStringList itemIds, SecretKeyPtr key)
{
    for (const auto& id : itemIds) {
        // Caught per item, so one unreadable item does not stop the rest of the list.
        try {
            auto pending19 = onDb(m_database, [id](db::Connection& c) { return selectItemRow(c, id); });
            const auto row = co_await pending19;
            // A missing or deleted item is no error here; its leftover search rows are removed.
            if (!row || row->tombstone) {
                auto pending20 =
                    onDb(m_database, [id](db::Connection& c) { SearchIndexService::removeItemRows(c, id); });
                co_await pending20;
                continue;
            }
            auto pending21 = offThread([row = *row, key]() {
                QByteArray k = keyBytes(key);
                WipeOnExit wipe(k);
                return std::make_pair(
                    openPayload(row.encryptedBlob, k, row.contentModifiedAt, row.id, row.type),
                    openName(row, k));
            });
            auto [payload, name] = co_await pending21;
            // Uses the row's own last_modified, so re-indexing does not make the item look
            // recently edited.
            co_await indexItemData(id, payload, row->lastModified, key, name, row->type);
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote() << "Failed to reindex item " + id + ": " + logError(e);
        }
    }
}

QCoro::Task<void> ItemsRepository::reindexAllSearch(SecretKeyPtr key)
{
    // The index is emptied first, so an item that fails below stays out of the search until it is
    // indexed again. Tombstoned items are not brought back, as getAllItems() leaves them out.
    co_await m_search.clearAll();
    const QList<VaultItem> items = co_await getAllItems(key);
    for (const auto& item : items) {
        // Catches failures to open the payload; indexItemData() already handles its own.
        try {
            const QByteArray payload = co_await decryptPayload(item, key);
            co_await indexItemData(item.id, payload, item.lastModified, key, item.itemName, item.itemType);
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote()
                << "Failed to decrypt/index item " + item.id + ": " + logError(e);
        }
    }
}

QCoro::Task<int> ItemsRepository::bindLegacyRows(db::AppDatabase& database, SecretKeyPtr key)
{
    // A legacy row is one without a content stamp. Its content was sealed with the key alone, so
    // it has to be sealed again together with stamp, id and type.
    auto pending22 = onDb(database, [](db::Connection& c) {
        return selectItemRows(c, QStringLiteral("content_modified_at IS NULL"));
    });
    QList<ItemRow> rows = co_await pending22;
    if (rows.isEmpty()) {
        co_return 0;
    }
    struct Resealed {
        QString id;
        std::optional<QByteArray> name;
        QByteArray blob;
        qint64 stamp = 0;
    };
    auto pending23 = offThread([rows, key]() {
        QByteArray k = keyBytes(key);
        WipeOnExit wipe(k);
        QList<std::optional<Resealed>> out;
        for (const auto& row : rows) {
            try {
                // Opened with the plain box and not openPayload(), since the old content is not
                // tied to a stamp.
                const QByteArray payload = sealed_box::open(row.encryptedBlob, k);
                std::optional<QString> name;
                if (row.encryptedName) {
                    // A name with malformed bytes is refused instead of being stored with
                    // replacement characters, which would lose the original bytes for good.
                    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                    name = decoder.decode(sealed_box::open(*row.encryptedName, k));
                    if (decoder.hasError()) {
                        throw ItemStoreError(QStringLiteral("name is not valid UTF-8"));
                    }
                }
                // With no content stamp to keep, the row's last_modified becomes the stamp. The
                // modification time shown for the item does not change.
                const qint64 stamp = row.lastModified;
                out.append(Resealed{row.id, sealName(name, k, stamp, row.id, row.type),
                                    sealPayload(payload, k, stamp, row.id, row.type), stamp});
            } catch (const std::exception& e) {
                qCWarning(lcItemStore).noquote()
                    << "bindLegacyItems: item " + row.id + " left as is: " + QString::fromUtf8(e.what());
                // The row keeps its old form and remains legacy, so a later run tries it again.
                out.append(std::nullopt);
            }
        }
        return out;
    });
    const QList<std::optional<Resealed>> resealed = co_await pending23;
    int count = 0;
    for (const auto& r : resealed) {
        if (!r) {
            continue;
        }
        try {
            // Each row is updated in a job of its own, so a failure affects that row and leaves
            // the earlier ones bound.
            auto pending24 = onDb(database, [r = *r](db::Connection& c) {
                return c.execute(
                    QStringLiteral("UPDATE items SET encrypted_name = ?, encrypted_blob = ?, "
                                   "content_modified_at = ? WHERE id = ? AND content_modified_at IS NULL"),
                    {r.name, r.blob, r.stamp, r.id});
            });
            // Only while still legacy: an edit since the read has bound the row already.
            count += co_await pending24;
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote()
                << "bindLegacyItems: item " + r->id + " left as is: " + logError(e);
        }
    }
    // Of 10 legacy rows with one unreadable and one edited meanwhile, this reports 8 of 10.
    qCInfo(lcItemStore).noquote() << QStringLiteral("bindLegacyItems: re-encrypted %1 of %2 legacy item(s)")
                                         .arg(count)
                                         .arg(rows.size());
    co_return count;
}

QCoro::Task<int> ItemsRepository::bindLegacyItems(SecretKeyPtr key)
{
    // A call made during a run does not start a second one. It waits for the signal and returns
    // the same count or error; its own key is not used.
    if (m_bindingRunning) {
        const auto [count, error] = co_await qCoro(this, &ItemsRepository::legacyBindingFinished);
        if (!error.isEmpty()) {
            throw ItemStoreError(error);
        }
        co_return count;
    }
    // Set with no co_await since the test above, so no other call on this thread can slip in
    // between.
    m_bindingRunning = true;
    int count = 0;
    QString error;
    try {
        count = co_await bindLegacyRows(m_database, key);
    } catch (const std::exception& e) {
        // Kept as text so that the flag is reset and waiting calls are woken on failure too. The
        // caller gets an ItemStoreError with that text, whatever type was thrown.
        error = logError(e);
    }
    // Cleared before the signal, so that a call woken by it can start a new run.
    m_bindingRunning = false;
    Q_EMIT legacyBindingFinished(count, error);
    if (!error.isEmpty()) {
        throw ItemStoreError(error);
    }
    co_return count;
}

} // namespace quorvan
