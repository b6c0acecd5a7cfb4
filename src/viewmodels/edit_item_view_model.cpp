/*
 * Loads one vault item into editable fields and writes the edited form back, using coroutines
 * during which the view model may be destroyed. Loading decrypts the payload, splits it into
 * fields and remaining members, and adds a task list's standalone tasks as fields with a prefixed
 * key. Saving joins the fields with the kept members and creates or updates the item; an update
 * also deletes absorbed tasks and reloads. After each co_await the guard is checked before members
 * are used again.
 */
#include "viewmodels/edit_item_view_model.h"

#include "database/item_types/item_type_definitions.h"
#include "database/models/item_store_error.h"
#include "foundation/runtime/signal_wait.h"
#include "services/app/auth_service.h"
#include "store/repositories/items_repository.h"

#include <QDebug>
#include <QLoggingCategory>

namespace quorvan {

namespace {

Q_LOGGING_CATEGORY(lcEditItem, "quorvan.edititem")

OrderedJson optionalNumber(const std::optional<qint64>& value)
{
    // A missing number is written as JSON null, so the member itself is still present.
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// A standalone task of a list, shown inside the list as a task field until the next save
// moves it into the list's payload.
VaultItemField absorbedTaskField(const TaskEntry& task)
{
    OrderedJson value = OrderedJson::object();
    value["text"] = toStd(task.name.value_or(QString()));
    value["isCompleted"] = task.isCompleted;
    value["dueDate"] = optionalNumber(task.dueDate);
    value["status"] = task.status ? OrderedJson(toStd(*task.status)) : OrderedJson(nullptr);
    value["reminderTime"] = optionalNumber(task.reminderTime);
    VaultItemField field;
    // The key carries the task's id: "t1" becomes "absorbed_t1", from which saveItem() cuts the id
    // out again.
    field.key = QString::fromLatin1(EditItemViewModel::kAbsorbedPrefix) + task.id;
    field.label = QStringLiteral("Task");
    field.value = fromStd(value.dump());
    field.type = FieldType::task;
    return field;
}

// Limits what the older flat map can produce; a template field of another type, such as otp, is
// read as text.
FieldType flatFieldType(FieldType type)
{
    switch (type) {
    case FieldType::text:
    case FieldType::multiline:
    case FieldType::notes:
    case FieldType::date:
    case FieldType::password:
    case FieldType::task:
        return type;
    default:
        return FieldType::text;
    }
}

} // namespace

EditItemViewModel::EditItemViewModel(ItemsRepository& items, AuthService& auth, std::optional<QString> itemId,
                                     QObject* parent)
    : QObject(parent), m_items(items), m_auth(auth), m_itemId(std::move(itemId))
{
    if (m_itemId) {
        // Both flags are set before the start because a QCoro task runs at once up to its first
        // suspension. Set afterwards, they could stay true when the load had already ended.
        m_firstLoadRunning = true;
        m_isLoading = true;
        m_tasks.start(loadData(), "load");
    }
}

EditItemViewModel::~EditItemViewModel() = default;

QCoro::Task<void> EditItemViewModel::loaded()
{
    const auto alive = m_tasks.guard();
    // changed() is emitted for other reasons too, so the flag is tested again after each signal.
    while (m_firstLoadRunning) {
        co_await signalOrDestroyed(this, &EditItemViewModel::changed);
        alive.check();
    }
}

// Accepts a bare list, an object with a "fields" list, or a flat map. Anything else throws, which
// loadData() turns into a load error.
void EditItemViewModel::readPayload(const QByteArray& bytes, const QString& storedType,
                                    QList<VaultItemField>& fields, OrderedJson& extra)
{
    const auto parsed = parseJsonBytes(bytes);
    if (!parsed || !(parsed->is_array() || parsed->is_object())) {
        throw ItemStoreError(QStringLiteral("Item payload is not a JSON list or object"));
    }
    if (parsed->is_array() || (parsed->contains("fields") && (*parsed)["fields"].is_array())) {
        ItemPayload payload = ItemPayload::fromParsed(*parsed);
        fields = payload.fields;
        extra = payload.extraMembers();
        return;
    }
    // A "fields" member of another kind is refused here, so that the object is not mistaken for a
    // flat map.
    if (parsed->contains("fields")) {
        throw ItemStoreError(QStringLiteral("Item payload member \"fields\" is not a list"));
    }
    // An older flat map from field key to text, read through the type's template.
    fields.clear();
    extra = OrderedJson::object();
    const auto definition = itemTypeDefinition(canonicalItemType(storedType));
    if (!definition) {
        return;
    }
    // Fields come out in the template's order, and keys absent from the map are left out.
    for (const FieldDefinition& def : definition->fields) {
        const auto it = parsed->find(toStd(def.key));
        if (it == parsed->end()) {
            continue;
        }
        if (!it->is_string()) {
            throw ItemStoreError(QStringLiteral("Item payload member is not text"));
        }
        VaultItemField field;
        field.key = def.key;
        field.value = fromStd(it->get<std::string>());
        field.type = flatFieldType(def.type);
        fields.append(field);
    }
}

QCoro::Task<void> EditItemViewModel::loadData(bool silent)
{
    const auto alive = m_tasks.guard();
    if (!silent) {
        // A silent reload leaves the loading flag alone, so the reload after a save does not show
        // as loading.
        setFlag(m_isLoading, true);
    }
    try {
        const SecretKeyPtr key = m_auth.dataKey();
        if (!key || !m_auth.isAuthenticated() || m_auth.isLocked()) {
            throw VaultLockedException();
        }
        const QString id = m_itemId.value_or(QString());
        const std::optional<VaultItem> item = co_await m_items.getItem(id, key);
        alive.check();
        // A tombstone is an item already deleted, and it is reported just like an unknown id.
        if (!item || item->tombstone) {
            throw ItemNotFoundError(QStringLiteral("Item not found"));
        }
        m_itemType = item->itemType;
        m_itemName = item->itemName;
        const QByteArray bytes = co_await m_items.decryptPayload(*item, key);
        alive.check();
        QList<VaultItemField> fields;
        OrderedJson extra;
        readPayload(bytes, item->itemType, fields, extra);
        if (item->itemType == QLatin1String(kTaskListType)) {
            TaskQuery query;
            query.listId = id;
            const QList<TaskEntry> tasks = co_await m_items.getTasks(key, query);
            alive.check();
            for (const TaskEntry& task : tasks) {
                // Tasks with a field key are passed over; only standalone ones need a field made
                // for them.
                if (!task.fieldKey) {
                    fields.append(absorbedTaskField(task));
                }
            }
        }
        // The members are replaced only after every await has succeeded, so a failed reload keeps
        // the earlier fields and extra members.
        m_fields = std::move(fields);
        m_extraPayload = std::move(extra);
        m_loadError = nullptr;
    } catch (const std::exception& e) {
        qCWarning(lcEditItem).noquote()
            << "EditItemViewModel: error loading item: " + QString::fromUtf8(e.what());
        // The exception may come from the guard itself, so it is checked again before the error is
        // stored in a member.
        alive.check();
        m_loadError = std::current_exception();
    }
    // Cleared after a failure as well, and before changed() is emitted, because loaded() tests it
    // when that signal arrives.
    m_firstLoadRunning = false;
    if (!silent) {
        m_isLoading = false;
    }
    Q_EMIT changed();
}

QByteArray EditItemViewModel::payloadBytes(const QList<VaultItemField>& fields, const OrderedJson& extra,
                                           const QString& itemType)
{
    ItemPayload payload;
    payload.fields = fields;
    // Only an object has named members to carry over; any other value adds nothing.
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            payload.setExtraMember(it.key(), it.value());
        }
    }
    return payload.toBytes(itemType);
}

// The arguments are taken by value because the coroutine still needs them after suspending, when
// references to the caller's objects could dangle.
QCoro::Task<void> EditItemViewModel::saveItem(QString name, QList<VaultItemField> fields, QString itemType)
{
    const auto alive = m_tasks.guard();
    const SecretKeyPtr key = m_auth.dataKey();
    // Returns without an exception and leaves the unsaved flag set, so a finished task alone does
    // not prove that anything was written.
    if (!key || !m_auth.isAuthenticated() || m_auth.isLocked()) {
        co_return;
    }
    setFlag(m_isSaving, true);
    m_lastSaveRestoredItem = false;
    try {
        const QByteArray payload = payloadBytes(fields, m_extraPayload, itemType);
        if (!m_itemId) {
            const QString id = co_await m_items.createItem(key, name, payload, itemType);
            alive.check();
            // Keeping the new id makes the next save update this item instead of creating a second
            // one.
            m_itemId = id;
        } else {
            const QString id = *m_itemId;
            const ItemUpdate outcome = co_await m_items.updateItem(id, key, name, payload, itemType);
            alive.check();
            m_lastSaveRestoredItem = outcome == ItemUpdate::restored;
            // The absorbed task items go before the reload, so that it shows each task once:
            // as a field of the list, no longer also as a task item of it.
            if (itemType == QLatin1String(kTaskListType)) {
                const QString prefix = QString::fromLatin1(kAbsorbedPrefix);
                for (const VaultItemField& field : fields) {
                    if (field.key.startsWith(prefix)) {
                        // Runs only after the update has succeeded, so a failed update leaves the
                        // standalone tasks in place. The prefix has 9 characters, so "absorbed_t1"
                        // gives the id "t1".
                        co_await m_items.deleteItem(field.key.mid(prefix.size()));
                        alive.check();
                    }
                }
            }
            // A reload that cannot read the item records its error in m_loadError and does not
            // make the save fail.
            co_await loadData(true);
            alive.check();
        }
    } catch (const std::exception& e) {
        qCWarning(lcEditItem).noquote()
            << "EditItemViewModel: error saving item: " + QString::fromUtf8(e.what());
        // When the object is gone the error is passed on without touching any member.
        if (!alive) {
            throw;
        }
        // The unsaved flag is not cleared here, so the edits still count as unsaved after a
        // failure.
        m_isSaving = false;
        Q_EMIT changed();
        throw;
    }
    // Set directly instead of through setFlag(), so that both changes share one signal.
    m_isSaving = false;
    m_hasUnsavedChanges = false;
    Q_EMIT changed();
}

// Returns to the state of a new item; with the id gone, the next save creates one.
void EditItemViewModel::reset()
{
    m_itemId.reset();
    m_fields.reset();
    m_itemType.reset();
    m_itemName.reset();
    m_hasUnsavedChanges = false;
    m_extraPayload = OrderedJson::object();
    m_loadError = nullptr;
    Q_EMIT changed();
}

void EditItemViewModel::markAsDirty()
{
    setFlag(m_hasUnsavedChanges, true);
}

void EditItemViewModel::markAsClean()
{
    setFlag(m_hasUnsavedChanges, false);
}

// Takes one of the object's own flags by reference and emits only when its value differs, so
// repeated calls to markAsDirty() give a single signal.
void EditItemViewModel::setFlag(bool& flag, bool value)
{
    if (flag != value) {
        flag = value;
        Q_EMIT changed();
    }
}

} // namespace quorvan
