/*
 * Supplies the rows of item lists and the short field lines shown on tiles, which it gets by
 * opening each item's payload in the background. The first request for a row's lines starts a load
 * and returns nothing; when the load ends, the result goes into a cache and dataChanged makes
 * views ask again. Cache entries are tied to an item's version and modification time, and a
 * generation number marks loads begun under earlier settings. The free functions turn a decrypted
 * payload into labelled lines, masking secrets and formatting dates.
 */
#include "widgets/items/item_list_model.h"

#include "database/item_types/item_type_definitions.h"
#include "database/models/item_payload.h"
#include "foundation/l10n/app_localizations.h"
#include "foundation/utils/quill_utils.h"
#include "widgets/kit/format_utils.h"

#include <QLoggingCategory>
#include <QPointer>

namespace quorvan {

namespace {

Q_LOGGING_CATEGORY(lcTiles, "quorvan.tiles")

// A member's text, empty when it is missing or no text.
QString memberText(const OrderedJson& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

// A member as a line shows it: texts as they are, other values as their JSON, whole numbers
// in all their digits.
QString memberValue(const OrderedJson& object, const std::string& key)
{
    const auto it = object.find(key);
    return jsonAsText(it == object.end() ? nullptr : &*it);
}

// Tries ISO forms from the most detailed down to a bare date, which becomes the start of that day.
// Text that fits none is returned unchanged. Times with an offset are moved to local time, so
// 2024-03-01T23:30:00Z reads as 2 March at UTC+1.
QString writeDate(const QString& value, FieldType type)
{
    QDateTime parsed = QDateTime::fromString(value, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        parsed = QDateTime::fromString(value, Qt::ISODate);
    }
    if (!parsed.isValid()) {
        const QDate d = QDate::fromString(value, Qt::ISODate);
        if (d.isValid()) {
            parsed = d.startOfDay();
        }
    }
    if (!parsed.isValid()) {
        return value;
    }
    const QDateTime local = parsed.toLocalTime();
    const FormatContext ctx = FormatContext::current();
    switch (type) {
    case FieldType::time:
        return FormatUtils::formatTime(ctx, local);
    case FieldType::dateTime:
        return FormatUtils::formatDateTime(ctx, local);
    default:
        return FormatUtils::formatDate(ctx, local);
    }
}

} // namespace

QString writeFieldValue(const QString& value, FieldType type, const AppLocalizations& l10n)
{
    switch (type) {
    case FieldType::password:
    case FieldType::otp:
        // The same six dots for any value, so not even its length shows.
        return QStringLiteral("••••••");
    case FieldType::task: {
        const auto task = parseJsonBytes(value.toUtf8());
        if (!task || !task->is_object()) {
            // Text shows as written; what was meant as a task's object and does not read as one
            // shows nothing.
            return value.trimmed().startsWith(QLatin1Char('{')) ? QString() : value;
        }
        const auto done = task->find("done");
        // Only a JSON true ticks the box; a missing member or the text "true" leaves it open.
        // {"text":"Call","done":true} becomes "✓ Call".
        const bool ticked = done != task->end() && done->is_boolean() && done->get<bool>();
        return (ticked ? QStringLiteral("✓ ") : QStringLiteral("☐ ")) + memberText(*task, "text");
    }
    case FieldType::multiline:
    case FieldType::notes:
        return QuillUtils::quillDeltaToPlainText(value);
    case FieldType::reminderPeriod:
        return getReminderPeriodLabel(value, l10n);
    case FieldType::date:
    case FieldType::time:
    case FieldType::dateTime:
        return writeDate(value, type);
    case FieldType::text:
        break;
    }
    return value;
}

// Reads either payload layout: a list of field entries or, failing that, a flat object of keys and
// values. Unreadable payloads and unknown item types give no lines.
QList<FieldLine> itemFieldLines(const QByteArray& payload, const QString& itemType, int count,
                                const AppLocalizations& l10n)
{
    QList<FieldLine> lines;
    if (count <= 0) {
        return lines;
    }
    const auto payloadJson = parseJsonBytes(payload);
    if (!payloadJson) {
        return lines;
    }
    if (const OrderedJson* list = payloadFieldList(*payloadJson)) {
        for (const OrderedJson& entry : *list) {
            // `count` limits the lines written, not the entries read: with count 2 and the values
            // "", "a", "b", "c", the lines are those for "a" and "b".
            if (lines.size() >= count) {
                break;
            }
            VaultItemField field{memberText(entry, "key"), memberText(entry, "label"),
                                 memberValue(entry, "value"), fieldTypeFromString(memberText(entry, "type"))};
            if (field.value.isEmpty()) {
                continue;
            }
            lines.append({displayFieldLabel(field, l10n), writeFieldValue(field.value, field.type, l10n)});
        }
        // Once a field list exists the flat form is not tried, even if every entry was empty.
        return lines;
    }
    if (!payloadJson->is_object()) {
        return lines;
    }
    // The older flat form: field key to value, read in the order of the type's template.
    const auto definition = itemTypeDefinition(canonicalItemType(itemType));
    if (!definition) {
        return lines;
    }
    for (const FieldDefinition& f : definition->fields) {
        if (lines.size() >= count) {
            break;
        }
        const QString text = memberValue(*payloadJson, toStd(f.key));
        if (text.isEmpty()) {
            continue;
        }
        // In the flat form these three types are shown as plain text, while the others keep their
        // formatting, so a password stays masked here too.
        const bool keepType =
            f.type != FieldType::dateTime && f.type != FieldType::time && f.type != FieldType::task;
        lines.append(
            {getFieldLabel(f.key, l10n), writeFieldValue(text, keepType ? f.type : FieldType::text, l10n)});
    }
    return lines;
}

QString taskProgressLine(const TaskListStats& stats, const AppLocalizations& l10n)
{
    // With 5 tasks of which 2 are completed this gives "✓ 2  ○ 3  " followed by the total.
    return QStringLiteral("✓ %1  ○ %2  ").arg(stats.completed).arg(stats.total - stats.completed) +
           l10n.format(l10n::key::totalLabel, stats.total);
}

ItemListModel::ItemListModel(PayloadOpener opener, QObject* parent)
    : QAbstractListModel(parent), m_opener(std::move(opener))
{
}

int ItemListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: rows exist only under the invalid root index.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ItemListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size()) {
        return {};
    }
    const VaultItem& item = m_rows[index.row()].item;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return item.displayName();
    case Qt::UserRole:
        return item.id;
    default:
        return {};
    }
}

void ItemListModel::setRows(QList<ItemRow> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    m_indexById.clear();
    QSet<QString> live;
    for (int i = 0; i < m_rows.size(); ++i) {
        // If an id occurs twice, the later row wins.
        m_indexById.insert(m_rows[i].item.id, i);
        live.insert(m_rows[i].item.id);
    }
    // Drop what belongs to items no longer listed; let failed loads try again (the vault may be open now).
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        if (!live.contains(it.key()) || (it->failed && !it->loading)) {
            it = m_cache.erase(it);
        } else {
            ++it;
        }
    }
    endResetModel();
}

void ItemListModel::setSelection(QSet<QString> selectedIds, bool selectionMode,
                                 std::optional<QString> detailId, bool highlightDetail)
{
    m_checked = std::move(selectedIds);
    m_selectionMode = selectionMode;
    m_detailId = std::move(detailId);
    m_highlightDetail = highlightDetail;
    // An empty model has no first or last index to report. The rows themselves are unchanged, so
    // no reset is needed and the loaded lines stay.
    if (!m_rows.isEmpty()) {
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1));
    }
}

void ItemListModel::setSettings(const ItemViewSettings& settings)
{
    beginResetModel();
    m_settings = settings;
    // Cached lines were cut to the old field count, so they cannot be reused. Clearing alone is
    // not enough: a load still running with the old count could fill the new entry for the same
    // item version, which the new generation number prevents.
    m_cache.clear();
    ++m_generation;
    endResetModel();
}

bool ItemListModel::isLoadingFields(int row) const
{
    // An item not asked for yet counts as loading. The row is not checked here, so it must be in
    // range.
    auto it = m_cache.constFind(m_rows[row].item.id);
    return it == m_cache.constEnd() || it->loading;
}

// No value means the lines are still on their way; an empty list means there is nothing to show.
// Although const, a call may start a load. With a field count of 0 no payload is opened at all.
std::optional<QList<FieldLine>> ItemListModel::fieldLines(int row) const
{
    if (m_settings.gridFieldCount <= 0 || row < 0 || row >= m_rows.size()) {
        return QList<FieldLine>{};
    }
    const VaultItem& item = m_rows[row].item;
    auto it = m_cache.find(item.id);
    if (it != m_cache.end() && (it->version != item.version || it->lastModified != item.lastModified)) {
        m_cache.erase(it);
        it = m_cache.end();
    }
    if (it == m_cache.end()) {
        startLoad(item);
        return std::nullopt;
    }
    if (it->loading) {
        return std::nullopt;
    }
    // After a failed load this is empty, and asking again does not retry; setRows or setSettings
    // must first drop the entry.
    return it->lines;
}

void ItemListModel::startLoad(const VaultItem& item) const
{
    // The entry is marked as loading before the task starts, so further requests wait for this
    // load instead of starting another. The reference is not used after that point, as the task
    // may change the cache.
    Cached& entry = m_cache[item.id];
    entry.version = item.version;
    entry.lastModified = item.lastModified;
    entry.loading = true;
    ++m_opened;
    auto* self = const_cast<ItemListModel*>(this);
    // The lambda captures nothing because its closure is gone while the coroutine is still
    // suspended. Everything is passed by value and lives in the coroutine's frame, including the
    // opener, whose own captures must last through the await.
    m_tasks.start(
        [](ItemListModel* model, TaskGuard alive, VaultItem item, quint64 generation, PayloadOpener opener,
           int count) -> QCoro::Task<> {
            QList<FieldLine> lines;
            bool failed = false;
            try {
                const QByteArray payload = co_await opener(item);
                lines = itemFieldLines(payload, item.itemType, count, AppLocalizations::current());
            } catch (const std::exception& e) {
                // A failure still reaches the code below, so the tile stops loading and shows no
                // lines.
                failed = true;
                qCDebug(lcTiles).noquote()
                    << "ItemListModel: error loading payload for tile: " + QString::fromUtf8(e.what());
            }
            // The model may have been destroyed during the await, so `alive` has to be tested
            // before `model` is touched.
            if (!alive || model->m_generation != generation) {
                co_return;
            }
            // Looked up afresh, since setRows may have dropped the entry during the await.
            auto it = model->m_cache.find(item.id);
            if (it == model->m_cache.end() || it->version != item.version ||
                it->lastModified != item.lastModified) {
                co_return; // a newer version of the item owns the entry
            }
            it->loading = false;
            it->failed = failed;
            it->lines = lines;
            // The row may have moved since the load began, so it is found again by id.
            const int row = model->indexOf(item.id);
            if (row >= 0) {
                Q_EMIT model->dataChanged(model->index(row), model->index(row));
            }
        }(self, m_tasks.guard(), item, m_generation, m_opener, m_settings.gridFieldCount),
        "loading a tile");
}

} // namespace quorvan
