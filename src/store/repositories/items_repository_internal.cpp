/*
 * Reads rows of the items table, opens and seals their names and payloads with the vault key, and
 * writes an item's index rows. Columns pass from itemColumns through selectItemRows to
 * readItemRow; an opened name then joins its row in toVaultItem, while the payload stays sealed
 * until openPayload is called for it. Sealing and opening both feed stamp, item id and type to
 * ItemCipher::aad, so these must stay as they were when the box was sealed. The database functions
 * use the caller's connection and begin no transaction themselves.
 */
#include "store/repositories/items_repository_internal.h"

#include "database/models/item_store_error.h"
#include "database/models/item_store_log.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/utils/thread_pools.h"
#include "foundation/worker/item_cipher.h"

#include <QDateTime>
#include <QStringDecoder>

namespace quorvan::items_internal {

namespace {

// Position matters: readItemRow reads these by offset, so a column added, removed or moved here
// needs the same change there. Queries that append their own columns depend on the length too:
// with eleven entries, the first extra one is at index 11, as in getNoteEntries.
const QStringList kItemColumns = {QStringLiteral("id"),
                                  QStringLiteral("type"),
                                  QStringLiteral("encrypted_name"),
                                  QStringLiteral("encrypted_blob"),
                                  QStringLiteral("version"),
                                  QStringLiteral("last_modified"),
                                  QStringLiteral("tombstone"),
                                  QStringLiteral("last_edited_by_device_id"),
                                  QStringLiteral("last_edited_by_label"),
                                  QStringLiteral("file_count"),
                                  QStringLiteral("content_modified_at")};

std::optional<qint64> optionalInt64(const std::optional<std::int64_t>& value)
{
    return value ? std::optional<qint64>(qint64(*value)) : std::nullopt;
}

QString strictUtf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end of the bytes an error instead of holding it
    // back for a later call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // decode() converts lazily, so the error flag is meaningful only once the result has become a
    // QString.
    if (decoder.hasError()) {
        throw ItemStoreError(QStringLiteral("Item name is not valid UTF-8"));
    }
    return text;
}

} // namespace

// The qualifier is prepended as given, so the caller includes the dot. The join with note_indices
// needs it, because both tables have a last_modified column.
QString itemColumns(const QString& qualifier)
{
    QStringList out;
    for (const auto& column : kItemColumns) {
        out.append(qualifier + column);
    }
    return out.join(QStringLiteral(", "));
}

// NULL stays distinct from an empty string, which comes back as a present but empty value.
std::optional<QString> optionalText(db::Statement& s, int column)
{
    return s.isNull(column) ? std::nullopt : std::optional<QString>(s.columnText(column));
}

std::optional<qint64> optionalInt(db::Statement& s, int column)
{
    return s.isNull(column) ? std::nullopt : std::optional<qint64>(s.columnInt(column));
}

std::optional<QByteArray> optionalBytes(db::Statement& s, int column)
{
    return s.isNull(column) ? std::nullopt : std::optional<QByteArray>(s.columnBytes(column));
}

db::SqlValue optionalValue(const std::optional<QString>& value)
{
    return value ? db::SqlValue(*value) : db::SqlValue();
}

db::SqlValue optionalValue(const std::optional<qint64>& value)
{
    return value ? db::SqlValue(*value) : db::SqlValue();
}

// f is the index of the id column, so a row can be read from inside a wider result; with f = 2,
// version comes from column 6.
ItemRow readItemRow(db::Statement& s, int f)
{
    ItemRow row;
    row.id = s.columnText(f);
    row.type = s.columnText(f + 1);
    row.encryptedName = optionalBytes(s, f + 2);
    row.encryptedBlob = s.columnBytes(f + 3);
    row.version = s.columnInt(f + 4);
    row.lastModified = s.columnInt(f + 5);
    row.tombstone = s.columnInt(f + 6) != 0;
    row.lastEditedByDeviceId = optionalText(s, f + 7);
    row.lastEditedByLabel = optionalText(s, f + 8);
    row.fileCount = s.columnInt(f + 9);
    row.contentModifiedAt = optionalInt(s, f + 10);
    return row;
}

// The where text is spliced into the SQL, so values belong in args behind ? placeholders. An empty
// where selects the whole table, tombstoned rows included, and no order is requested.
QList<ItemRow> selectItemRows(db::Connection& c, const QString& where, const db::SqlArgs& args)
{
    auto statement = c.prepare(QStringLiteral("SELECT ") + itemColumns() + QStringLiteral(" FROM items") +
                               (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where));
    statement->bindAll(args);
    QList<ItemRow> rows;
    while (statement->step()) {
        rows.append(readItemRow(*statement));
    }
    statement->reset();
    return rows;
}

std::optional<ItemRow> selectItemRow(db::Connection& c, const QString& itemId)
{
    auto rows = selectItemRows(c, QStringLiteral("id = ?"), {itemId});
    if (rows.isEmpty()) {
        return std::nullopt;
    }
    return rows.first();
}

VaultItem toVaultItem(ItemRow row, std::optional<QString> name)
{
    return VaultItem{row.id,
                     row.type,
                     std::move(name),
                     row.version,
                     row.lastModified,
                     row.tombstone,
                     row.encryptedBlob,
                     row.lastEditedByDeviceId,
                     row.lastEditedByLabel,
                     row.fileCount,
                     row.contentModifiedAt};
}

QByteArray openPayload(const QByteArray& box, const QByteArray& key, std::optional<qint64> stamp,
                       const QString& itemId, const QString& itemType)
{
    // A present stamp of 0 still builds an aad; only an absent stamp opens the box with an empty
    // one.
    const QByteArray aad =
        stamp ? ItemCipher::aad(*stamp, ItemField::payload, itemId, itemType) : QByteArray();
    try {
        return sealed_box::open(box, key, aad);
    } catch (const std::exception& e) {
        throw ItemStoreError(QStringLiteral("Item payload of ") + itemId +
                             QStringLiteral(" could not be opened: ") + QString::fromUtf8(e.what()));
    }
}

// An absent result means either that no name is stored or that it failed to open; only the log
// tells the two apart.
std::optional<QString> openName(const ItemRow& row, const QByteArray& key)
{
    if (!row.encryptedName) {
        return std::nullopt;
    }
    try {
        const QByteArray aad =
            row.contentModifiedAt ? ItemCipher::aad(*row.contentModifiedAt, ItemField::name, row.id, row.type)
                                  : QByteArray();
        return strictUtf8(sealed_box::open(*row.encryptedName, key, aad));
    } catch (const std::exception& e) {
        // One damaged name must not hide its item.
        qCWarning(lcItemStore).noquote()
            << "ItemStore: error decrypting name: " + QString::fromUtf8(e.what());
        return std::nullopt;
    }
}

// Works through the rows on the calling thread. Entry i belongs to rows[i], and a failed name
// keeps its place as an absent entry.
QList<std::optional<QString>> openNames(const QList<ItemRow>& rows, const QByteArray& key)
{
    QList<std::optional<QString>> names;
    names.reserve(rows.size());
    for (const auto& row : rows) {
        names.append(openName(row, key));
    }
    return names;
}

QList<std::optional<QString>> namesOf(const QList<ItemRow>& rows, const SecretKeyPtr& key)
{
    QByteArray k = keyBytes(key);
    // The workers share k by reference, so the mapping has to finish before this function returns.
    // Being declared after k, wipe is destroyed first, while k still exists.
    WipeOnExit wipe(k);
    // Thousands of names (tasks, items holding task fields, notes) open on all workers.
    return mappedInParallel<QList<std::optional<QString>>>(
        rows, [&k](const ItemRow& row) { return openName(row, k); });
}

QByteArray sealPayload(const QByteArray& payload, const QByteArray& key, qint64 stamp, const QString& itemId,
                       const QString& itemType)
{
    return sealed_box::seal(payload, key, ItemCipher::aad(stamp, ItemField::payload, itemId, itemType));
}

std::optional<QByteArray> sealName(const std::optional<QString>& name, const QByteArray& key, qint64 stamp,
                                   const QString& itemId, const QString& itemType)
{
    // An empty name is stored as no name, so it later comes back absent rather than as an empty
    // string.
    if (!name || name->isEmpty()) {
        return std::nullopt;
    }
    return sealed_box::seal(name->toUtf8(), key, ItemCipher::aad(stamp, ItemField::name, itemId, itemType));
}

// A key can be destroyed between queueing a job and running it, so the check sits where the bytes
// are taken.
QByteArray keyBytes(const SecretKeyPtr& key)
{
    if (!key || key->isDestroyed()) {
        throw ItemStoreError(QStringLiteral("The vault is locked"));
    }
    return key->bytes();
}

void applyIndexPlan(db::Connection& c, const db::AppDatabase& database, const QString& itemId,
                    const ItemIndexPlan& plan, const std::optional<QList<SlotTokens>>& tokenSlots,
                    qint64 lastModified, bool freshId)
{
    // This returns before any delete, so index rows from an earlier write stay as they are.
    if (!plan.readable) {
        qCWarning(lcItemStore).noquote()
            << "ItemStore: error indexing item data for " + itemId + ": payload is not UTF-8 JSON";
        return;
    }
    // Old rows go first, since a delete by item id after the insert would take the new ones too. A
    // present but empty list still clears them.
    if (tokenSlots) {
        if (!freshId) {
            SearchIndexService::removeItemRows(c, itemId);
        }
        SearchIndexService::insertItemRows(c, itemId, *tokenSlots);
    } else {
        qCInfo(lcItemStore).noquote()
            << "SearchIndexService: vault key unavailable, " + itemId + " not indexed";
        SearchIndexService::removeItemRows(c, itemId);
    }
    if (!freshId) {
        database.taskIndices().removeEmbedded(c, itemId);
        database.noteIndices().removeOfItem(c, itemId);
    }
    // The item's lastModified is stored with each notes field, so all fields of one write share
    // the same time.
    for (const auto& key : plan.noteFieldKeys) {
        database.noteIndices().insert(c, db::NoteIndicesCompanion::insert(itemId, key, lastModified));
    }
    for (const auto& task : plan.embeddedTasks) {
        if (task.fieldKey.isEmpty()) {
            continue; // a keyless row would read as a standalone task and never be cleaned up
        }
        auto row = db::TaskIndicesCompanion::insert(itemId, lastModified);
        row.isCompleted = task.isCompleted;
        row.dueDate = optionalInt64(task.dueDate);
        row.reminderTime = optionalInt64(task.reminderTime);
        // The item holding an embedded task also serves as its list. Two task fields in one item
        // give two rows with equal item and list ids, told apart by fieldKey.
        row.listId = std::optional<QString>(itemId);
        row.fieldKey = std::optional<QString>(task.fieldKey);
        row.completedAt = optionalInt64(task.completedAt);
        row.status = task.status;
        database.taskIndices().insert(c, row);
    }
    // Skipped fields are only logged; rows for the item's other fields have been written by now.
    for (const auto& skipped : plan.skippedFields) {
        qCWarning(lcItemStore).noquote() << "ItemStore: error indexing item data for " + itemId +
                                                ": task field " + skipped +
                                                " has an unexpected value kind, skipped";
    }
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace quorvan::items_internal
