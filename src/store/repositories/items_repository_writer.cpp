/*
 * Seals items with the caller's key and writes them to the item database with their index rows and
 * change-log operations, and also deletes, imports, purges and reindexes them. A write runs in two
 * stages: prepareWrites seals the payload and plans its index rows on the thread pool, then a
 * database transaction stores the row, the index rows and the operation together. Operations are
 * announced only after that transaction has been awaited, so listeners do not hear of one that was
 * rolled back. Most coroutines take a guard from m_scope before their first suspension and check
 * it after an await, before they touch members again. Attachment blobs lie outside the database,
 * so they are removed after the commit and a failure there is logged, not thrown.
 */
#include "store/repositories/items_repository_parts.h"

#include "database/db/db_access.h"
#include "database/db/table.h"
#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "database/models/item_store_log.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/utils/off_thread.h"
#include "foundation/worker/crypto_service.h"
#include "foundation/worker/item_cipher.h"
#include "store/records/file_records.h"
#include "store/records/search_row_batch.h"
#include "store/sync/sync_change.h"

#include <QDateTime>
#include <QSet>
#include <QStringDecoder>
#include <QUuid>

#include <QCoro/QCoroFuture>

#include <memory>
#include <vector>

namespace quorvan::items_internal {

namespace {

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString logError(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// Builds the inside of an SQL IN list: a count of 3 gives "?, ?, ?", and 0 gives an empty string.
// The caller therefore tests for an empty list before it builds a statement, as purgeItemsLocally
// does for both the items and their files.
QString placeholders(qsizetype count)
{
    QStringList marks;
    marks.fill(QStringLiteral("?"), count);
    return marks.join(QStringLiteral(", "));
}

// Keeps the order and the number of the values, so the result can be bound directly to a list made
// by placeholders() of the same size.
db::SqlArgs textArgs(const QStringList& values)
{
    db::SqlArgs args;
    args.reserve(values.size());
    for (const auto& v : values) {
        args.emplace_back(v);
    }
    return args;
}

// Decides whether an item takes part in the batch's search rows. searchRowsOf and indexNewRow must
// ask the same question, because the flags that indexNewRow collects are matched by position with
// the items that searchRowsOf put into the batch.
bool hasSearchRows(const PreparedWrite& w)
{
    return w.tokenSlots && w.plan.readable;
}

// The search rows of a batch of new items, ordered and encoded on the thread pool.
QCoro::Task<std::shared_ptr<const SearchRowBatch>> searchRowsOf(QList<PreparedWrite> writes)
{
    // The writes arrive by value because a coroutine may outlive its caller's arguments. Items
    // without search rows are left out here, so a position in this list is a position among the
    // indexable items and not among all writes.
    QList<SearchIndexService::ItemTokens> items;
    for (const auto& w : writes) {
        if (hasSearchRows(w)) {
            items.append({w.request.id, *w.tokenSlots});
        }
    }
    co_return co_await offThread(
        [items = std::move(items)] { return std::make_shared<const SearchRowBatch>(items); });
}

// The index rows of a new item of a batch; its search rows go in with the batch's SearchRowBatch,
// and `indexed` gains the item's entry of that batch.
void indexNewRow(db::Connection& c, const db::AppDatabase& database, const PreparedWrite& w, qint64 indexTime,
                 std::vector<bool>& indexed, bool written)
{
    // The flag is pushed before the early return, so an item that was not written still takes its
    // place. With three indexable items of which the second already existed, `indexed` becomes
    // {true, false, true}; without the false entry the third flag would apply to the second item.
    if (hasSearchRows(w)) {
        indexed.push_back(written);
    }
    if (!written) {
        return;
    }
    if (hasSearchRows(w)) {
        // The slots are passed as a present but empty list, since this item's tokens go in through
        // the batch. Passing w.tokenSlots here as well would hand the same tokens over twice.
        applyIndexPlan(c, database, w.request.id, w.plan, QList<SlotTokens>(), indexTime, true);
    } else {
        applyIndexPlan(c, database, w.request.id, w.plan, w.tokenSlots, indexTime, true);
    }
}

} // namespace

// Seals, plans the index rows, hashes search tokens and seals the change-log copy of every
// request on the thread pool, so the database transaction that follows only writes.
QCoro::Task<QList<PreparedWrite>> ItemStoreWriter::prepareWrites(QList<WriteRequest> requests,
                                                                 SecretKeyPtr key)
{
    // One copy of the raw keys for the whole batch, held by shared pointer so that the jobs on the
    // pool need no copies of their own. The destructor wipes both once the last holder lets go,
    // which covers the paths that leave by an exception too.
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
    // With no current search key, material->searchKey stays empty and tokenSlots stays unset in
    // each prepared write. The items are still sealed and planned, just without search tokens.
    if (const SecretKeyPtr searchKey = m_search.currentSearchKey(key)) {
        material->searchKey = searchKey->bytes();
    }
    auto prepare = [material](const WriteRequest& r) {
        PreparedWrite w;
        w.request = r;
        try {
            validatePayload(r.payload);
            const QByteArray& k = material->key;
            // Payload and name are sealed together with the stamp, the id and the type. Opening
            // them takes the same values again, read back from the row (see reindexItems), so the
            // stamp used here must be the one that ends up in content_modified_at. Storing another
            // stamp would leave a blob that cannot be opened.
            w.encryptedBlob = sealPayload(r.payload, k, r.stamp, r.id, r.bindingType);
            w.encryptedName = sealName(r.name, k, r.stamp, r.id, r.bindingType);
            w.plan = planItemIndex(r.payload, r.name, r.bindingType);
            if (!material->searchKey.isEmpty()) {
                w.tokenSlots = SearchIndexService::hashSlots(w.plan.searchTexts, material->searchKey);
            }
            // The operation exists only if the request names a changeOp. createItems, updateItem,
            // importItem and importNewItems dereference w.operation without a test, which holds
            // because each of them sets one.
            if (r.changeOp) {
                w.operation = ChangeLogService::newOperation(
                    r.id, *r.changeOp,
                    sealed_box::seal(ChangeLogService::itemCopyPlaintext(r.payload, r.name), k));
            }
        } catch (...) {
            // The failure travels inside the result instead of leaving the worker, so the
            // remaining items finish normally and the coroutine decides afterwards what to throw.
            w.error = std::current_exception();
        }
        return w;
    };
    // The future carries one result per request. Awaiting it through a QFuture<void> waits for the
    // end without taking a result out, so results() can then fetch the whole list. Its order
    // matters: importNewItems pairs writes[i] with versions[i].
    QFuture<PreparedWrite> future = mappedOnFanOut(requests, prepare);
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

// Runs a batch of one, so a single item is refused by the same rules and exceptions as a batch. A
// normal return from prepareWrites holds exactly one entry, which makes first() valid.
QCoro::Task<PreparedWrite> ItemStoreWriter::prepareWrite(WriteRequest request, SecretKeyPtr key)
{
    QList<WriteRequest> requests;
    requests.append(std::move(request));
    QList<PreparedWrite> writes = co_await prepareWrites(std::move(requests), key);
    co_return writes.first();
}

// Adds the row of a new item at version 1, inside the caller's transaction. The size is that of
// the sealed blob, not of the plain payload, and contentModifiedAt takes the stamp the blob was
// sealed with, which is needed to open it again.
void ItemStoreWriter::insertCreatedRow(db::Connection& c, const db::AppDatabase& database,
                                       const PreparedWrite& w, std::optional<QString> deviceId)
{
    auto row = db::ItemsCompanion::insert(w.request.id, canonicalItemType(w.request.bindingType),
                                          w.encryptedBlob, 1, w.request.stamp);
    row.encryptedName = w.encryptedName;
    row.size = qint64(w.encryptedBlob.size());
    row.lastEditedByDeviceId = deviceId;
    row.contentModifiedAt = w.request.stamp;
    database.items().insert(c, row);
}

// Creates all items under one shared stamp and returns their new ids in the order of the input. If
// one payload is refused, prepareWrites throws before the transaction starts and none of the items
// is stored.
QCoro::Task<QStringList> ItemStoreWriter::createItems(SecretKeyPtr key, QList<NewItem> items)
{
    const qint64 stamp = nowMs();
    QList<WriteRequest> requests;
    QStringList ids;
    for (auto& item : items) {
        const QString id = newId();
        ids.append(id);
        requests.append(WriteRequest{id, canonicalItemType(item.type), stamp, std::move(item.name),
                                     std::move(item.payload), QStringLiteral("create")});
    }
    const auto alive = m_scope.guard();
    // searchRowsOf is a free function that touches no member, so one check after both awaits is
    // enough.
    QList<PreparedWrite> writes = co_await prepareWrites(std::move(requests), key);
    const std::shared_ptr<const SearchRowBatch> searchRows = co_await searchRowsOf(writes);
    alive.check();
    const QString deviceId = co_await m_changeLog.getDeviceId();
    alive.check();
    auto pending = inTransaction(m_database, [db = &m_database, writes = std::move(writes), searchRows,
                                              deviceId, stamp](db::Connection& c) {
        QList<ChangeOperation> ops;
        std::vector<bool> indexed;
        for (const auto& w : writes) {
            insertCreatedRow(c, *db, w, deviceId);
            indexNewRow(c, *db, w, stamp, indexed, true);
            ops.append(*w.operation);
        }
        // No flags are passed, since each item in this loop was inserted by a plain insert that
        // either succeeds or throws. importNewItems can skip rows and therefore has to pass them.
        searchRows->insert(c);
        ChangeLogService::append(c, deviceId, ops, stamp);
        return ops;
    });
    const QList<ChangeOperation> recorded = co_await pending;
    alive.check();
    m_changeLog.announce(recorded);
    co_return ids;
}

// Saves an edit by optimistic locking: read the row, seal for a stamp derived from it, then write
// only if the row still carries the stamp that was read. Sealing stays outside the transaction, so
// the database is not held while the pool works. Name and payload are copied into each request
// rather than moved, because another attempt needs them again. The result tells a plain save from
// one that brought a deleted item back.
QCoro::Task<ItemUpdate> ItemStoreWriter::updateItem(QString itemId, SecretKeyPtr key,
                                                    std::optional<QString> name, QByteArray payload,
                                                    std::optional<QString> type)
{
    const auto alive = m_scope.guard();
    const QString deviceId = co_await m_changeLog.getDeviceId();
    alive.check();
    // The write is guarded by the stamp it was sealed for; a concurrent update makes it seal again.
    for (int attempt = 0;; ++attempt) {
        const qint64 now = nowMs();
        auto pending2 = onDb(m_database, [itemId](db::Connection& c) { return selectItemRow(c, itemId); });
        const auto row = co_await pending2;
        alive.check();
        // This also ends the retry when the row is purged between the read and the write: the
        // guarded SELECT finds nothing, the loop starts again, and the item is then reported as
        // not found.
        if (!row) {
            throw ItemStoreError(QStringLiteral("Item not found: ") + itemId);
        }
        // Concurrent writers are noticed only by a changed content_modified_at, so each write of
        // new content has to store a stamp that differs from the one it replaces. That is why the
        // old stamp goes into the calculation and not just the clock.
        const qint64 stamp =
            ItemCipher::nextStamp(row->contentModifiedAt, QDateTime::fromMSecsSinceEpoch(now));
        const QString bindingType = type.value_or(row->type);
        const QString storedType = canonicalItemType(bindingType);
        const WriteRequest request{itemId, bindingType, stamp, name, payload, QStringLiteral("update")};
        const PreparedWrite w = co_await prepareWrite(request, key);
        alive.check();
        const std::optional<qint64> previousStamp = row->contentModifiedAt;
        // An empty optional from the transaction means that the guard did not match and the save
        // must be tried again; a value means that the row was written. `restored` records whether
        // the row was a tombstone until then.
        struct Written {
            QList<ChangeOperation> ops;
            bool restored = false;
        };
        auto pending3 = inTransaction(
            m_database,
            [db = &m_database, w, deviceId, now, stamp, storedType,
             previousStamp](db::Connection& c) -> std::optional<Written> {
                // The comparison uses IS because the previous stamp may be null. With "=", a
                // comparison to NULL is never true, so a row without a stamp would fail every
                // attempt. The UPDATE below can go by id alone, since it runs in the same
                // transaction as this check.
                const auto state = c.query(QStringLiteral("SELECT tombstone, last_modified FROM items "
                                                          "WHERE id = ? AND content_modified_at IS ?"),
                                           {w.request.id, optionalValue(previousStamp)});
                if (state.empty()) {
                    return std::nullopt;
                }
                // A deletion that reached the row while the item was being edited is weighed
                // against this save as the sync conflict rule weighs a deletion against an edit
                // from another device: the later one stands, the deletion at equal times.
                const bool deleted = state.front().at(0).toBool();
                // deleteItem leaves content_modified_at alone, so a deletion passes the stamp
                // guard and has to be caught by the tombstone. `now` was read before sealing: with
                // a deletion at 1000, a save with now = 1000 is refused, while one with now = 1001
                // goes on and restores the item.
                if (deleted && now <= state.front().at(1).toInt()) {
                    throw ItemDeletedError(QStringLiteral("Item was deleted before this save: ") +
                                           w.request.id);
                }
                // Clearing the tombstone is what restores a deleted item. The label is reset
                // because it described the previous editor, while the device id now names this
                // one. last_modified takes the clock and content_modified_at the sealing stamp;
                // the two may differ and must not be swapped.
                c.execute(
                    QStringLiteral(
                        "UPDATE items SET encrypted_name = ?, encrypted_blob = ?, version = version + 1, "
                        "last_modified = ?, tombstone = 0, size = ?, last_edited_by_device_id = ?, "
                        "last_edited_by_label = NULL, content_modified_at = ?, type = ? WHERE id = ?"),
                    {w.encryptedName, w.encryptedBlob, now, qint64(w.encryptedBlob.size()), deviceId, stamp,
                     storedType, w.request.id});
                applyIndexPlan(c, *db, w.request.id, w.plan, w.tokenSlots, now);
                Written written{{*w.operation}, deleted};
                ChangeLogService::append(c, deviceId, written.ops, now);
                return written;
            });
        const std::optional<Written> recorded = co_await pending3;
        alive.check();
        if (recorded) {
            m_changeLog.announce(recorded->ops);
            co_return recorded->restored ? ItemUpdate::restored : ItemUpdate::saved;
        }
        // Attempts count from 0, so the sixth lost race in a row gives up with an error instead of
        // looping on a row that keeps changing.
        if (attempt >= 5) {
            throw ItemStoreError(QStringLiteral("Item changed while it was being saved: ") + itemId);
        }
    }
}

// Turns the item into a tombstone instead of removing its row; purgeDeletedItems takes the row
// away later. The content and its stamp stay untouched, and only the tombstone and last_modified
// change, which updateItem relies on to weigh a save against the deletion.
QCoro::Task<void> ItemStoreWriter::deleteItem(QString itemId)
{
    const auto alive = m_scope.guard();
    const QString deviceId = co_await m_changeLog.getDeviceId();
    alive.check();
    const qint64 now = nowMs();
    // One transaction: a crash leaves the item either whole or gone with its attachments, and
    // every delete recorded for other devices. Their blobs go after the commit; a crash before
    // that leaves only blobs without live rows, which the start-up sweep removes.
    auto pending4 = inTransaction(m_database, [db = &m_database, itemId, deviceId, now](db::Connection& c) {
        db::ItemsCompanion gone;
        gone.tombstone = true;
        gone.lastModified = now;
        db->items().update(c, gone, QStringLiteral("id = ?"), {itemId});
        db->links().removeOfItem(c, itemId);
        db->noteIndices().removeOfItem(c, itemId);
        db->taskIndices().removeOfItemOrList(c, itemId);
        return recordItemDeletion(c, *db, itemId, deviceId, now);
    });
    const ItemDeletion deleted = co_await pending4;
    alive.check();
    m_changeLog.announce(deleted.operations);
    co_await removeBlobs(deleted.fileIds);
}

// Writes the log side of a deletion for deleteItem and finishInterruptedDeletes, and has to run in
// their transaction so that tombstone and operations commit together. It returns the file ids for
// removeBlobs and the operations to announce, in the order in which peers must apply them.
ItemStoreWriter::ItemDeletion ItemStoreWriter::recordItemDeletion(db::Connection& c,
                                                                  const db::AppDatabase& database,
                                                                  const QString& itemId,
                                                                  const QString& deviceId, qint64 now)
{
    // Peers apply the attachments' "file_delete" operations before the item's "delete".
    file_records::RemovedFiles files =
        file_records::removeLiveFilesOfItem(c, database, itemId, deviceId, now);
    // Only the item's own operation is appended to the log here. It then joins the list after the
    // file operations, so an item with two attachments yields two "file_delete" operations
    // followed by one "delete". The "delete" carries no payload.
    QList<ChangeOperation> itemOps{
        ChangeLogService::newOperation(itemId, QStringLiteral("delete"), std::nullopt)};
    ChangeLogService::append(c, deviceId, itemOps, now);
    files.operations.append(itemOps);
    return {std::move(files.fileIds), std::move(files.operations)};
}

// Runs after the deletion has been committed, so an exception from the attachment store is logged
// and not passed on; the caller would otherwise take a finished deletion for a failed one. Nothing
// happens without file ids or without an attachment store.
QCoro::Task<void> ItemStoreWriter::removeBlobs(QStringList fileIds)
{
    if (fileIds.isEmpty() || !m_attachments) {
        co_return;
    }
    try {
        co_await m_attachments->deleteBlobsFor(fileIds);
    } catch (const std::exception& e) {
        // The rows are gone; the start-up sweep takes blobs left without one.
        qCWarning(lcItemStore).noquote()
            << "ItemStoreWriter: error deleting the files of a deleted item: " + logError(e);
    }
}

// Completes deletions that stopped halfway and returns the ids of the items concerned. Search and
// repair share one transaction, so no other write can come between them. A repeated run finds
// nothing more to do for these items, because their newest item operation is then a "delete".
QCoro::Task<QStringList> ItemStoreWriter::finishInterruptedDeletes()
{
    const auto alive = m_scope.guard();
    const QString deviceId = co_await m_changeLog.getDeviceId();
    alive.check();
    const qint64 now = nowMs();
    auto pending = inTransaction(m_database, [db = &m_database, deviceId, now](db::Connection& c) {
        const QStringList ids = interruptedDeletes(c, deviceId);
        ItemDeletion finished;
        for (const QString& itemId : ids) {
            ItemDeletion one = recordItemDeletion(c, *db, itemId, deviceId, now);
            finished.fileIds.append(one.fileIds);
            finished.operations.append(one.operations);
        }
        return std::make_pair(ids, finished);
    });
    const auto [ids, finished] = co_await pending;
    alive.check();
    if (!ids.isEmpty()) {
        qCInfo(lcItemStore).noquote()
            << QStringLiteral("ItemStore: finished %1 interrupted delete(s)").arg(ids.size());
        m_changeLog.announce(finished.operations);
        co_await removeBlobs(finished.fileIds);
    }
    co_return ids;
}

// Example: an item has its "create" at rowid 5 and this device's "file_delete" at rowid 9. Its
// newest item operation is "create" and its newest operation of all is that "file_delete", so it
// is returned; a "delete" at rowid 10 would exclude it. If the "file_delete" came from another
// device and no attachment is live, the item is left alone. COALESCE matters for an item with no
// item operation at all: NULL <> 'delete' is not true and would drop it.
QStringList ItemStoreWriter::interruptedDeletes(db::Connection& c, const QString& deviceId)
{
    // Earlier versions deleted an item with attachments in three commits: the item's tombstone,
    // then its attachments with their "file_delete" operations, then its "delete" operation. A
    // crash between them left a deleted item whose attachments were still live, or whose
    // newest operation was this device's "file_delete" with no "delete" after it. Either way
    // the item's newest item operation (in the order the log received them) is not a "delete".
    static const QString sql = QStringLiteral(
        "WITH deleted AS (SELECT id FROM items WHERE tombstone = 1), "
        "ops AS (SELECT rowid AS r, item_id, op_type, device_id FROM change_log "
        "        WHERE item_id IN (SELECT id FROM deleted)), "
        "newest_item_op AS (SELECT item_id, MAX(r) AS r FROM ops "
        "                   WHERE op_type IN ('create', 'update', 'delete') GROUP BY item_id), "
        "newest_op AS (SELECT item_id, MAX(r) AS r FROM ops GROUP BY item_id) "
        "SELECT d.id FROM deleted d "
        "LEFT JOIN newest_item_op ni ON ni.item_id = d.id LEFT JOIN ops io ON io.r = ni.r "
        "LEFT JOIN newest_op na ON na.item_id = d.id LEFT JOIN ops ao ON ao.r = na.r "
        "WHERE COALESCE(io.op_type, '') <> 'delete' AND ("
        "  EXISTS (SELECT 1 FROM vault_files f WHERE f.item_id = d.id AND f.tombstone = 0) "
        "  OR (ao.op_type = 'file_delete' AND ao.device_id = ?)) "
        "ORDER BY d.id");
    // A cheap probe first: with no deleted item at all, the larger query over the change log is
    // not run.
    if (!c.queryValue(QStringLiteral("SELECT 1 FROM items WHERE tombstone = 1 LIMIT 1"))) {
        return {};
    }
    QStringList ids;
    for (const db::QueryRow& row : c.query(sql, {deviceId})) {
        ids.append(row.at(0).toText());
    }
    return ids;
}

// ---------------------------------------------------------------- import, purge, re-index

QCoro::Task<bool> ItemStoreWriter::importItem(QString itemId, SecretKeyPtr key, qint64 lastModified,
                                              std::optional<QString> itemName, QByteArray payload,
                                              bool overwrite, QString itemType, qint64 version,
                                              std::optional<QString> lastEditedByDeviceId,
                                              std::optional<QString> lastEditedByLabel,
                                              ItemsRepository::ImportAdmission admission)
{
    // Returns true only if the item was written. False means that the id exists and overwrite is
    // off, or that the admission callback refused it. As in updateItem, the row is read first, the
    // content is sealed outside the transaction, and a lost race starts another attempt.
    const auto alive = m_scope.guard();
    const QString deviceId = co_await m_changeLog.getDeviceId();
    alive.check();
    const QString type = canonicalItemType(itemType);
    for (int attempt = 0;; ++attempt) {
        auto pending9 = onDb(m_database, [itemId](db::Connection& c) { return selectItemRow(c, itemId); });
        const auto existing = co_await pending9;
        alive.check();
        // A deleted item still has its row, so its tombstone counts as existing here. Without
        // overwrite, an import does not bring it back.
        if (existing && !overwrite) {
            co_return false;
        }
        const qint64 now = nowMs();
        // Three times are in play: the stamp binds the sealed content, lastModified is the
        // imported value that goes into the row and the index, and `now` dates the entry in the
        // change log.
        const qint64 stamp = ItemCipher::nextStamp(existing ? existing->contentModifiedAt : std::nullopt,
                                                   QDateTime::fromMSecsSinceEpoch(now));
        // The operation is a "create" even when an existing row is overwritten.
        const WriteRequest request{itemId, type, stamp, itemName, payload, QStringLiteral("create")};
        const PreparedWrite w = co_await prepareWrite(request, key);
        alive.check();
        const bool exists = existing.has_value();
        const std::optional<qint64> previousStamp = existing ? existing->contentModifiedAt : std::nullopt;
        auto pending10 = inTransaction(
            m_database,
            [db = &m_database, w, exists, previousStamp, type, version, lastModified, lastEditedByDeviceId,
             lastEditedByLabel, deviceId, now,
             admission](db::Connection& c) -> std::optional<QList<ChangeOperation>> {
                // The callback runs inside the transaction, so what it reads still holds when the
                // row is written. An empty callback admits the item. A refusal returns an empty
                // list and not std::nullopt, which would cause a retry.
                if (admission && !admission(c)) {
                    return QList<ChangeOperation>{}; // ruled out: nothing written, nothing to retry
                }
                int changed = 0;
                if (!exists) {
                    // If another writer has added the id since the read, the insert is ignored and
                    // `changed` stays 0. The next attempt then sees the row and either stops, when
                    // overwrite is off, or takes the UPDATE branch.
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
                    // Without a device id the two editor columns are left out of the statement and
                    // keep their old values; binding nulls would erase them.
                    const QString editor =
                        lastEditedByDeviceId
                            ? QStringLiteral(", last_edited_by_device_id = ?, last_edited_by_label = ?")
                            : QString();
                    db::SqlArgs args{type,           w.encryptedName, w.encryptedBlob,
                                     version,        lastModified,    qint64(w.encryptedBlob.size()),
                                     w.request.stamp};
                    // The arguments have to follow the placeholders in the assembled text: seven
                    // column values, then the two optional editor values, then the id and the
                    // previous stamp of the WHERE clause.
                    if (lastEditedByDeviceId) {
                        args.emplace_back(*lastEditedByDeviceId);
                        args.push_back(optionalValue(lastEditedByLabel));
                    }
                    args.emplace_back(w.request.id);
                    args.push_back(optionalValue(previousStamp));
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
                applyIndexPlan(c, *db, w.request.id, w.plan, w.tokenSlots, lastModified);
                QList<ChangeOperation> ops{*w.operation};
                ChangeLogService::append(c, deviceId, ops, now);
                return ops;
            });
        const auto recorded = co_await pending10;
        alive.check();
        if (recorded) {
            // An empty list is the refusal by the callback. A written item has exactly one
            // operation, so the two cases cannot be confused.
            if (recorded->isEmpty()) {
                co_return false;
            }
            m_changeLog.announce(*recorded);
            co_return true;
        }
        if (attempt >= 5) {
            throw ItemStoreError(QStringLiteral("Item changed while it was being imported: ") + itemId);
        }
    }
}

// Imports a batch in one transaction and returns only the ids that were really inserted. An id
// that already has a row, deleted or not, is skipped without an error, and of two entries with the
// same id the first one wins. A payload that cannot be prepared refuses the whole batch before
// anything is written.
QCoro::Task<QStringList> ItemStoreWriter::importNewItems(SecretKeyPtr key, QList<ImportedItem> items)
{
    const qint64 now = nowMs();
    // There is no previous stamp to follow, since rows that already exist are not overwritten
    // here.
    const qint64 stamp = ItemCipher::nextStamp(std::nullopt, QDateTime::fromMSecsSinceEpoch(now));
    QList<WriteRequest> requests;
    QList<std::pair<qint64, qint64>> versions; // version and modification time per request
    for (auto& item : items) {
        requests.append(WriteRequest{item.id, canonicalItemType(item.type), stamp, std::move(item.name),
                                     std::move(item.payload), QStringLiteral("create")});
        versions.append({item.version, item.lastModified});
    }
    const auto alive = m_scope.guard();
    QList<PreparedWrite> writes = co_await prepareWrites(std::move(requests), key);
    const std::shared_ptr<const SearchRowBatch> searchRows = co_await searchRowsOf(writes);
    alive.check();
    const QString deviceId = co_await m_changeLog.getDeviceId();
    alive.check();
    auto pending = inTransaction(m_database, [db = &m_database, writes = std::move(writes), searchRows,
                                              versions, deviceId, now](db::Connection& c) {
        QList<ChangeOperation> ops;
        std::vector<bool> indexed;
        QStringList written;
        // writes and versions were filled in the same order, so one index serves both.
        for (qsizetype i = 0; i < writes.size(); ++i) {
            const PreparedWrite& w = writes[i];
            const auto [version, lastModified] = versions[i];
            const int changed = c.execute(
                QStringLiteral(
                    "INSERT OR IGNORE INTO items (id, type, encrypted_name, encrypted_blob, version, "
                    "last_modified, tombstone, size, content_modified_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)"),
                {w.request.id, canonicalItemType(w.request.bindingType), w.encryptedName, w.encryptedBlob,
                 version, lastModified, qint64(w.encryptedBlob.size()), w.request.stamp});
            // Called for skipped rows too, because the item's place in `indexed` must be filled
            // before the loop moves on.
            indexNewRow(c, *db, w, lastModified, indexed, changed != 0);
            if (changed == 0) {
                continue;
            }
            ops.append(*w.operation);
            written.append(w.request.id);
        }
        // The flags hold back the search rows of skipped items. Without them, an item that was
        // already stored would get search rows made from the imported content, which is not what
        // its row holds.
        searchRows->insert(c, &indexed);
        ChangeLogService::append(c, deviceId, ops, now);
        return std::make_pair(ops, written);
    });
    const auto [recorded, written] = co_await pending;
    alive.check();
    // The import announces its whole run to the change feed once it ends.
    m_changeLog.announce(recorded, ChangeLogService::FeedNotice::byCaller);
    co_return written;
}

// Removes items from this device for good, with their links, index rows and attachments. No
// "delete" operation is recorded, so other devices are not told to delete anything.
QCoro::Task<void> ItemStoreWriter::purgeItemsLocally(QStringList itemIds)
{
    itemIds.removeDuplicates();
    if (itemIds.isEmpty()) {
        co_return;
    }
    const auto alive = m_scope.guard();
    auto pending11 = inTransaction(m_database, [itemIds](db::Connection& c) {
        // Two ids give " IN (?, ?)". The statements that test two columns contain the list twice
        // and need the values twice: ids a and b are bound as a, b, a, b.
        const QString in = QStringLiteral(" IN (") + placeholders(itemIds.size()) + QStringLiteral(")");
        const db::SqlArgs ids = textArgs(itemIds);
        db::SqlArgs twice = ids;
        twice.insert(twice.end(), ids.begin(), ids.end());
        // The file ids are collected before their rows go, since after the DELETE nothing would
        // tell which blobs belong to the items.
        QStringList files;
        for (const auto& row :
             c.query(QStringLiteral("SELECT id FROM vault_files WHERE item_id") + in, ids)) {
            files.append(row.at(0).toText());
        }
        c.execute(QStringLiteral("DELETE FROM links WHERE from_id") + in + QStringLiteral(" OR to_id") + in,
                  twice);
        c.execute(QStringLiteral("DELETE FROM search_index WHERE ") + db::searchItemIn(1, int(ids.size())),
                  ids);
        c.execute(QStringLiteral("DELETE FROM note_indices WHERE item_id") + in, ids);
        c.execute(QStringLiteral("DELETE FROM task_indices WHERE item_id") + in +
                      QStringLiteral(" OR list_id") + in,
                  twice);
        c.execute(QStringLiteral("DELETE FROM shared_items WHERE item_id") + in, ids);
        // An item set without attachments would otherwise produce an IN list with nothing in it.
        if (!files.isEmpty()) {
            c.execute(QStringLiteral("DELETE FROM vault_files WHERE id IN (") + placeholders(files.size()) +
                          QStringLiteral(")"),
                      textArgs(files));
        }
        c.execute(QStringLiteral("DELETE FROM items WHERE id") + in, ids);
        // The operations that named the items go with them, so that the log holds nothing the rows
        // do not. Each keeps its id and number as a vacant one: no device's count of its origin
        // stops below it, and a device that sends the operation again brings the item back.
        db::SqlArgs vacant{sync::op::vacant};
        vacant.insert(vacant.end(), ids.begin(), ids.end());
        c.execute(
            QStringLiteral("UPDATE change_log SET op_type = ?, item_id = '', payload = NULL WHERE item_id") +
                in,
            vacant);
        return files;
    });
    const QStringList fileIds = co_await pending11;
    alive.check();
    // Nothing new goes to the change log (the items leave this device only), but the views follow.
    m_database.changes().announce(VaultChange{itemIds, VaultChange::everything()});
    // Blobs go only after the commit: had they gone first, a rollback would leave file rows whose
    // content is missing.
    if (!fileIds.isEmpty() && m_attachments) {
        try {
            co_await m_attachments->deleteBlobsFor(fileIds);
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote()
                << "ItemStoreWriter: purgeItemsLocally: could not delete File blobs: " + logError(e);
        }
    }
}

// Removes every tombstoned item and returns how many item rows went. The work is spread over
// several separate database jobs, so their order counts: links, index rows and attachments go
// first, while the tombstones that identify them still exist, and the items last. If it stops in
// between, the remaining tombstones let a later call pick up the work.
QCoro::Task<int> ItemStoreWriter::purgeDeletedItems()
{
    const auto alive = m_scope.guard();
    auto pending12 = onDb(m_database, [](db::Connection& c) {
        QStringList ids;
        for (const auto& row : c.query(QStringLiteral("SELECT id FROM items WHERE tombstone = 1"))) {
            ids.append(row.at(0).toText());
        }
        return ids;
    });
    const QStringList deleted = co_await pending12;
    alive.check();
    // Each statement evaluates this subquery afresh instead of using the ids read above, which
    // serve only to skip the work when there are none. An item deleted in the meantime is thus
    // included as well, and no placeholder list is needed.
    const QString tombstoned = QStringLiteral("(SELECT id FROM items WHERE tombstone = 1)");
    if (!deleted.isEmpty()) {
        auto pending13 = onDb(m_database, [tombstoned](db::Connection& c) {
            c.execute(QStringLiteral("DELETE FROM links WHERE from_id IN ") + tombstoned +
                      QStringLiteral(" OR to_id IN ") + tombstoned);
            c.execute(QStringLiteral("DELETE FROM note_indices WHERE item_id IN ") + tombstoned);
            c.execute(QStringLiteral("DELETE FROM task_indices WHERE item_id IN ") + tombstoned +
                      QStringLiteral(" OR list_id IN ") + tombstoned);
        });
        co_await pending13;
        alive.check();
        if (m_attachments) {
            // A failure with the attachments is logged and does not keep the items themselves from
            // being removed.
            try {
                auto pending14 = onDb(m_database, [tombstoned](db::Connection& c) {
                    QStringList ids;
                    for (const auto& row : c.query(
                             QStringLiteral("SELECT id FROM vault_files WHERE item_id IN ") + tombstoned)) {
                        ids.append(row.at(0).toText());
                    }
                    if (!ids.isEmpty()) {
                        c.execute(QStringLiteral("DELETE FROM vault_files WHERE item_id IN ") + tombstoned);
                    }
                    return ids;
                });
                const QStringList files = co_await pending14;
                alive.check();
                if (!files.isEmpty()) {
                    co_await m_attachments->deleteBlobsFor(files);
                }
            } catch (const std::exception& e) {
                qCWarning(lcItemStore).noquote()
                    << "ItemStoreWriter: error purging files for deleted items: " + logError(e);
            }
        }
    }
    // Runs even if the first read found nothing, since an item may have been deleted since then.
    // Whatever such an item leaves behind in the other tables is taken by the orphan sweeps below.
    auto pending15 = onDb(m_database, [](db::Connection& c) {
        return c.execute(QStringLiteral("DELETE FROM items WHERE tombstone = 1"));
    });
    const int removed = co_await pending15;
    alive.check();
    // items.id is the primary key and never NULL, so the tables' NOT IN sweeps match every orphan.
    auto pending16 = onDb(m_database, [db = &m_database](db::Connection& c) {
        db->links().purgeDangling(c);
        db->taskIndices().purgeOrphans(c);
        db->noteIndices().purgeOrphans(c);
    });
    co_await pending16;
    alive.check();
    if (m_attachments) {
        try {
            co_await m_attachments->purgeOrphanedRows();
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote()
                << "ItemStoreWriter: error purging orphaned files: " + logError(e);
        }
    }
    co_return removed;
}

// Indexes one item from its plain payload: planning and hashing on the thread pool, then the index
// rows in one transaction. Exceptions are logged and not passed on, so a caller cannot tell from
// the return whether the item was indexed.
QCoro::Task<void> ItemStoreWriter::indexItemData(QString itemId, QByteArray payload, qint64 lastModified,
                                                 SecretKeyPtr key, std::optional<QString> itemName,
                                                 QString itemType)
{
    const auto alive = m_scope.guard();
    try {
        const SecretKeyPtr searchKey = m_search.currentSearchKey(key);
        auto pending17 = offThread([payload, itemName, searchKey, itemType]() {
            ItemIndexPlan p = planItemIndex(payload, itemName, itemType);
            // Stays unset without a search key, which tells applyIndexPlan that there are no
            // tokens, as opposed to an empty list of them.
            std::optional<QList<SlotTokens>> s;
            if (searchKey) {
                // The wipe guard is declared directly after the copy, so the key bytes are also
                // cleared when hashSlots throws.
                QByteArray sk = searchKey->bytes();
                WipeOnExit wipe(sk);
                s = SearchIndexService::hashSlots(p.searchTexts, sk);
            }
            return std::make_pair(p, s);
        });
        const auto planned = co_await pending17;
        alive.check();
        auto pending18 =
            inTransaction(m_database, [db = &m_database, itemId, planned, lastModified](db::Connection& c) {
                applyIndexPlan(c, *db, itemId, planned.first, planned.second, lastModified);
            });
        co_await pending18;
    } catch (const std::exception& e) {
        qCWarning(lcItemStore).noquote()
            << "ItemStoreWriter: error indexing item data for " + itemId + ": " + logError(e);
    }
}

QCoro::Task<void> ItemStoreWriter::reindexItems(QStringList itemIds, SecretKeyPtr key)
{
    // A synced page of items is read in one job, opened and planned on all workers, and written
    // in one transaction: item by item, the trips to the database worker and the commits cost
    // many times the indexing itself. Each item still stands alone: one that fails is logged and
    // leaves the others indexed.
    if (itemIds.isEmpty()) {
        co_return;
    }
    // Carries one item through the reading, planning and writing steps. A text in `error` takes
    // the item out of the writing step; a missing or tombstoned row with no error means that its
    // search rows are to be removed.
    struct Reindex {
        QString id;
        std::optional<ItemRow> row;
        ItemIndexPlan plan;
        std::optional<QList<SlotTokens>> tokenSlots;
        QString error;
    };
    const auto alive = m_scope.guard();
    QList<Reindex> work;
    try {
        auto reading = onDb(m_database, [itemIds](db::Connection& c) {
            QList<Reindex> rows;
            rows.reserve(itemIds.size());
            for (const QString& id : itemIds) {
                // An id without a row is kept with an empty `row` instead of being dropped, so
                // that leftover search rows under that id are cleared in the writing step.
                rows.append(Reindex{id, selectItemRow(c, id), {}, std::nullopt, {}});
            }
            return rows;
        });
        work = co_await reading;
        alive.check();
        const SecretKeyPtr searchKey = m_search.currentSearchKey(key);
        auto planning = offThread([work = std::move(work), key, searchKey]() mutable {
            // The parallel workers borrow both key copies by reference, so mapInParallel must not
            // return before the last of them is done; the guards wipe the copies when this job
            // ends.
            QByteArray k = keyBytes(key);
            WipeOnExit wipe(k);
            QByteArray sk = searchKey ? searchKey->bytes() : QByteArray();
            WipeOnExit wipeSearch(sk);
            mapInParallel(work, [&k, &sk, hasSearchKey = bool(searchKey)](Reindex& r) {
                // There is nothing to open for these items. `error` stays empty on purpose,
                // because the writing step skips items with an error and would then leave their
                // search rows in place.
                if (!r.row || r.row->tombstone) {
                    return;
                }
                try {
                    const QByteArray payload =
                        openPayload(r.row->encryptedBlob, k, r.row->contentModifiedAt, r.id, r.row->type);
                    r.plan = planItemIndex(payload, openName(*r.row, k), r.row->type);
                    if (hasSearchKey) {
                        r.tokenSlots = SearchIndexService::hashSlots(r.plan.searchTexts, sk);
                    }
                } catch (const std::exception& e) {
                    // The text is only stored here and logged once the workers are done. Catching
                    // it per item keeps one unreadable blob from stopping the rest of the page.
                    r.error = logError(e);
                }
            });
            return work;
        });
        work = co_await planning;
        alive.check();
    } catch (const std::exception& e) {
        qCWarning(lcItemStore).noquote() << "ItemStoreWriter: failed to reindex " +
                                                QString::number(itemIds.size()) + " items: " + logError(e);
        co_return;
    }
    for (const Reindex& r : std::as_const(work)) {
        if (!r.error.isEmpty()) {
            qCWarning(lcItemStore).noquote()
                << "ItemStoreWriter: failed to reindex item " + r.id + ": " + r.error;
        }
    }
    auto writing = inTransaction(m_database, [db = &m_database, work = std::move(work)](db::Connection& c) {
        for (const Reindex& r : work) {
            if (!r.error.isEmpty()) {
                continue;
            }
            try {
                // A transaction of its own inside the one for the page: if an item throws before
                // commit(), only its rows are undone and the loop goes on with the next item.
                db::Transaction item(c);
                if (!r.row || r.row->tombstone) {
                    SearchIndexService::removeItemRows(c, r.id);
                } else {
                    applyIndexPlan(c, *db, r.id, r.plan, r.tokenSlots, r.row->lastModified);
                }
                item.commit();
            } catch (const std::exception& e) {
                qCWarning(lcItemStore).noquote()
                    << "ItemStoreWriter: failed to reindex item " + r.id + ": " + logError(e);
            }
        }
    });
    // Covers failures of the page's transaction as a whole, such as its commit. They are logged,
    // so a synced page that could not be indexed does not raise an error in the caller.
    try {
        co_await writing;
    } catch (const std::exception& e) {
        qCWarning(lcItemStore).noquote() << "ItemStoreWriter: failed to reindex " +
                                                QString::number(itemIds.size()) + " items: " + logError(e);
    }
}

// Rebuilds the search index from nothing, decrypting and indexing one item after another. The
// index is emptied first and each item is committed separately, so until the loop ends a search
// covers just the items done so far.
QCoro::Task<void> ItemStoreWriter::reindexAllSearch(SecretKeyPtr key)
{
    const auto alive = m_scope.guard();
    co_await m_search.clearAll();
    alive.check();
    const QList<VaultItem> items = co_await m_reader.getAllItems(key);
    alive.check();
    for (const auto& item : items) {
        // Mainly for payloads that cannot be decrypted, since indexItemData logs its own failures.
        // The item stays out of the index and the loop goes on.
        try {
            const QByteArray payload = co_await m_reader.decryptPayload(item, key);
            alive.check();
            co_await indexItemData(item.id, payload, item.lastModified, key, item.itemName, item.itemType);
            alive.check();
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote()
                << "ItemStoreWriter: failed to decrypt/index item " + item.id + ": " + logError(e);
        }
    }
}

// Re-encrypts rows that have no content_modified_at, so that their content becomes bound to stamp,
// id and type like that of newer rows. It returns the number of rows converted. Version and
// last_modified stay as they are and no operation is logged, because the content itself does not
// change.
QCoro::Task<int> ItemStoreWriter::bindLegacyRows(db::AppDatabase& database, SecretKeyPtr key)
{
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
                // These rows were sealed with the key alone, so they are opened with sealed_box
                // directly and not with openPayload, which expects the bound form.
                const QByteArray payload = sealed_box::open(row.encryptedBlob, k);
                std::optional<QString> name;
                if (row.encryptedName) {
                    // Stateless makes the decoder report a sequence cut off at the end as an error
                    // instead of waiting for more bytes. The check matters because a name with
                    // replacement characters would otherwise be sealed over the original one for
                    // good. hasError() is read after the assignment, which is what performs the
                    // conversion.
                    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                    name = decoder.decode(sealed_box::open(*row.encryptedName, k));
                    if (decoder.hasError()) {
                        throw ItemStoreError(QStringLiteral("name is not valid UTF-8"));
                    }
                }
                // Using last_modified as the stamp keeps the time the row already had instead of
                // making old content look newly edited.
                const qint64 stamp = row.lastModified;
                out.append(Resealed{row.id, sealName(name, k, stamp, row.id, row.type),
                                    sealPayload(payload, k, stamp, row.id, row.type), stamp});
            } catch (const std::exception& e) {
                qCWarning(lcItemStore).noquote() << "ItemStoreWriter: bindLegacyItems: item " + row.id +
                                                        " left as is: " + QString::fromUtf8(e.what());
                // An item that cannot be opened leaves an empty entry, which the writing loop
                // skips; its row stays in the old form and is selected again by the next run.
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
        // Each row is updated in a job of its own, so a failure costs just that row. A row that
        // was bound in the meantime matches nothing and adds 0 to the count.
        try {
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
                << "ItemStoreWriter: bindLegacyItems: item " + r->id + " left as is: " + logError(e);
        }
    }
    // The total includes rows that were left as they are: 10 legacy rows with one unreadable and
    // one edited meanwhile are reported as 8 of 10.
    qCInfo(lcItemStore).noquote()
        << QStringLiteral("ItemStoreWriter: bindLegacyItems: re-encrypted %1 of %2 legacy item(s)")
               .arg(count)
               .arg(rows.size());
    co_return count;
}

} // namespace quorvan::items_internal
