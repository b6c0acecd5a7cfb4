/*
 * Reads items and opens their sealed parts in two stages: the row comes from a database-thread
 * task, then the decryption runs in an off-thread task with its own copy of the key bytes. The
 * list calls spread the opening over parallel workers. Payloads stay sealed in the returned items
 * until a decrypt call is made with such an item.
 */
#include "store/repositories/items_repository_parts.h"

#include "database/db/db_access.h"
#include "foundation/utils/off_thread.h"

namespace quorvan::items_internal {

QCoro::Task<std::optional<VaultItem>> ItemStoreReader::getItem(QString itemId, SecretKeyPtr key)
{
    // Rows of deleted items are not filtered out here; updateTask reads through the same
    // selectItemRow and tests the tombstone itself.
    auto pending5 = onDb(m_database, [itemId](db::Connection& c) { return selectItemRow(c, itemId); });
    const auto row = co_await pending5;
    if (!row) {
        co_return std::nullopt;
    }
    auto pending6 = offThread([row = *row, key]() {
        QByteArray k = keyBytes(key);
        // Declared after k, so it is destroyed first, while the buffer still exists.
        WipeOnExit wipe(k);
        return openName(row, k);
    });
    std::optional<QString> name = co_await pending6;
    co_return toVaultItem(*row, std::move(name));
}

QCoro::Task<QList<VaultItem>> ItemStoreReader::getAllItems(SecretKeyPtr key)
{
    (void)keyBytes(key);
    // If keyBytes fails, the call above has already ended the coroutine before this read starts.
    auto pending7 = onDb(
        m_database, [](db::Connection& c) { return selectItemRows(c, QStringLiteral("tombstone = 0")); });
    QList<ItemRow> rows = co_await pending7;
    auto pending8 = offThread([rows = std::move(rows), key]() mutable {
        QByteArray k = keyBytes(key);
        WipeOnExit wipe(k);
        // The workers borrow k by reference, so the mapping has to finish before this lambda
        // returns and k goes away.
        return mappedInParallel<QList<VaultItem>>(
            rows, [&k](const ItemRow& row) { return toVaultItem(row, openName(row, k)); });
    });
    co_return co_await pending8;
}

QCoro::Task<QByteArray> ItemStoreReader::decryptPayload(VaultItem item, SecretKeyPtr key)
{
    (void)keyBytes(key);
    auto pending = offThread([item, key]() {
        QByteArray k = keyBytes(key);
        WipeOnExit wipe(k);
        return openPayload(item.encryptedBlob, k, item.contentModifiedAt, item.id, item.itemType);
    });
    co_return co_await pending;
}

QCoro::Task<QList<std::optional<QByteArray>>> ItemStoreReader::decryptPayloads(QList<VaultItem> items,
                                                                               SecretKeyPtr key)
{
    (void)keyBytes(key);
    auto pending = offThread([items = std::move(items), key]() {
        QByteArray k = keyBytes(key);
        WipeOnExit wipe(k);
        return mappedInParallel<QList<std::optional<QByteArray>>>(
            items, [&k](const VaultItem& item) -> std::optional<QByteArray> {
                // Caught per item, so one payload that won't open gives an empty entry and the
                // rest of the batch survives.
                try {
                    return openPayload(item.encryptedBlob, k, item.contentModifiedAt, item.id, item.itemType);
                } catch (const std::exception&) {
                    return std::nullopt;
                }
            });
    });
    co_return co_await pending;
}

QCoro::Task<std::optional<QString>> ItemStoreReader::lastEditorInHistory(QString itemId)
{
    auto pending = onDb(m_database, [itemId](db::Connection& c) -> std::optional<QString> {
        // Sequence breaks ties: of two entries at timestamp 500 with sequences 3 and 4, the device
        // of 4 is returned.
        const auto device = c.queryValue(
            QStringLiteral(
                "SELECT device_id FROM change_log WHERE item_id = ? AND op_type IN ('create', 'update') "
                "ORDER BY timestamp DESC, sequence DESC LIMIT 1"),
            {itemId});
        if (!device || device->isNull() || device->toText().isEmpty()) {
            return std::nullopt;
        }
        return device->toText();
    });
    co_return co_await pending;
}

} // namespace quorvan::items_internal
