/*
 * Changes tasks that are stored as field values inside an item's payload, and holds the rules that
 * tie a task's status to its completion. Both editing functions parse the payload bytes, find
 * fields by key, decode the value into an object, change it and store it back as JSON text before
 * serializing the whole payload. The batch form settles each status through resolvedStatus, so a
 * status and a completion given separately are combined in one place. Failures are thrown as
 * ItemStoreError, and the caller's bytes are never altered.
 */
#include "store/logic/task_field_edits.h"

#include "database/models/item_payload.h"
#include "database/models/item_store_error.h"
#include "database/models/task_status.h"
#include "foundation/utils/json_input.h"

namespace quorvan {

namespace {

struct FieldList {
    OrderedJson root;
    OrderedJson* list = nullptr;
};

FieldList loadFieldList(const QByteArray& payload, const QString& itemId)
{
    FieldList out;
    auto parsed = parseJsonBytes(payload);
    if (parsed) {
        out.root = std::move(*parsed);
        if (out.root.is_array()) {
            out.list = &out.root;
        } else if (out.root.is_object() && out.root.contains("fields") && out.root["fields"].is_array()) {
            out.list = &out.root["fields"];
        }
    }
    // Bytes that do not parse and JSON of the wrong shape, such as {"fields": 5}, end in the same
    // error.
    if (!out.list) {
        throw ItemStoreError(QStringLiteral("Invalid payload format for item: ") + itemId);
    }
    return out;
}

// A task value as an object: JSON text decoded, plain text kept as its "text".
OrderedJson taskValueObject(const OrderedJson& field)
{
    const auto it = field.find("value");
    if (it == field.end()) {
        return OrderedJson::object();
    }
    OrderedJson decoded = *it;
    if (it->is_string()) {
        // Text that is not JSON comes back as a discarded value here. For example, Buy milk
        // becomes {"text": "Buy milk"}, so the words survive an edit that adds other members.
        decoded = parseJsonInput<OrderedJson>(it->get_ref<const std::string&>());
        if (decoded.is_discarded()) {
            OrderedJson object = OrderedJson::object();
            object["text"] = *it;
            return object;
        }
    }
    return decoded.is_object() ? decoded : OrderedJson::object();
}

// Nullopt for anything without a string key. It differs from every real key, even an empty one, so
// such fields are passed over by both editing functions.
std::optional<QString> fieldKeyOf(const OrderedJson& field)
{
    if (!field.is_object()) {
        return std::nullopt;
    }
    const auto it = field.find("key");
    if (it == field.end() || !it->is_string()) {
        return std::nullopt;
    }
    return fromStd(it->get<std::string>());
}

template <typename T> OrderedJson orNull(const std::optional<T>& value)
{
    if (!value) {
        return nullptr;
    }
    // The JSON type does not take a QString, so text is converted first; flags and numbers go in
    // as they are.
    if constexpr (std::is_same_v<T, QString>) {
        return toStd(*value);
    } else {
        return *value;
    }
}

} // namespace

std::optional<QString> statusForToggle(bool completed, const std::optional<QString>& storedStatus)
{
    if (completed) {
        return QString::fromLatin1(kStatusDone);
    }
    if (storedStatus == QLatin1String(kStatusDone)) {
        return QString::fromLatin1(kStatusTodo);
    }
    return storedStatus;
}

std::optional<bool> isCompletedForStatus(const std::optional<QString>& status)
{
    if (!status || status->isEmpty()) {
        return std::nullopt;
    }
    return *status == QLatin1String(kStatusDone);
}

std::optional<QString> resolvedStatus(const std::optional<QString>& given,
                                      const std::optional<QString>& previous, std::optional<bool> isCompleted)
{
    std::optional<QString> status = given ? given : previous;
    if (!given && isCompleted == false && status == QLatin1String(kStatusDone)) {
        status = QString::fromLatin1(kStatusTodo);
    }
    if (!given && isCompleted == true) {
        status = QString::fromLatin1(kStatusDone);
    }
    return status;
}

QByteArray editEmbeddedTaskValue(const QByteArray& payload, const QString& itemId, const QString& fieldKey,
                                 const std::function<void(OrderedJson&)>& edit)
{
    FieldList fields = loadFieldList(payload, itemId);
    for (auto& field : *fields.list) {
        if (fieldKeyOf(field) != fieldKey) {
            continue;
        }
        OrderedJson value = taskValueObject(field);
        // `edit` runs on a decoded copy, and only once the field is found. If it throws, no new
        // payload is produced.
        edit(value);
        // The value goes back as JSON text inside a string, even if it was stored as a plain
        // object before.
        field["value"] = value.dump();
        // The root is serialized rather than the list, so that members beside "fields" are kept.
        return toJsonBytes(fields.root);
    }
    throw ItemStoreError(QStringLiteral("Field not found: ") + fieldKey + QStringLiteral(" in item: ") +
                         itemId);
}

EmbeddedTaskBatch applyEmbeddedTaskUpdates(const QByteArray& payload, const QString& itemId,
                                           const QHash<QString, EmbeddedTaskUpdate>& updates,
                                           std::int64_t now)
{
    FieldList fields = loadFieldList(payload, itemId);
    EmbeddedTaskBatch out;
    for (auto& field : *fields.list) {
        const auto key = fieldKeyOf(field);
        // Update keys that no field has are skipped without an error, and fields sharing a key
        // each get the update.
        if (!key || !updates.contains(*key)) {
            continue;
        }
        const EmbeddedTaskUpdate& update = updates[*key];
        OrderedJson value = taskValueObject(field);
        std::optional<QString> oldStatus;
        if (const auto it = value.find("status"); it != value.end() && !it->is_null()) {
            // Throwing here gives up the whole batch, including fields already changed in the
            // local copy.
            if (!it->is_string()) {
                throw ItemStoreError(QStringLiteral("Task status is not a string in item: ") + itemId);
            }
            oldStatus = fromStd(it->get<std::string>());
        }
        EmbeddedTaskResult result;
        result.fieldKey = *key;
        result.status = resolvedStatus(update.status, oldStatus, update.isCompleted);
        result.isCompleted = update.isCompleted;
        // Reopening a task leaves completedAt unset, and the null written below then clears an
        // earlier time.
        if (update.isCompleted == true) {
            result.completedAt = now;
        }
        value["status"] = orNull(result.status);
        value["isCompleted"] = orNull(result.isCompleted);
        value["completedAt"] = orNull(result.completedAt);
        field["value"] = value.dump();
        out.results.append(result);
    }
    // With no match the payload stays empty, so a caller must look at `results` before storing it.
    if (!out.results.isEmpty()) {
        out.payload = toJsonBytes(fields.root);
    }
    return out;
}

} // namespace quorvan
