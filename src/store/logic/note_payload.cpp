/*
 * Locates note fields in a parsed item payload, reads them, and builds payloads with a note set or
 * removed. The readers work on the caller's payload in place, while withNote and withoutNote copy
 * it, edit the copy's list through mutableFieldList and return the copy, so the argument stays
 * unchanged. Finding, removing and overwriting a note share the test in matchesNote; fieldText
 * goes by the key alone.
 */
#include "store/logic/note_payload.h"

#include "database/models/item_store_error.h"

namespace quorvan::NotePayload {

namespace {

bool keyIs(const OrderedJson& field, const QString& key)
{
    // A field without a key is listed under the empty key.
    const auto it = field.find("key");
    // A null key counts as missing, so both are found under the empty key. A key of another type,
    // such as a number, matches nothing.
    if (it == field.end() || it->is_null()) {
        return key.isEmpty();
    }
    return it->is_string() && fromStd(it->get<std::string>()) == key;
}

bool matchesNote(const OrderedJson& field, const std::optional<QString>& fieldKey)
{
    // The object test comes first because keyIs would take an element that is no object for a
    // field without a key.
    return field.is_object() && isNoteLike(field) && (!fieldKey || keyIs(field, *fieldKey));
}

OrderedJson* mutableFieldList(OrderedJson& payload)
{
    if (payload.is_array()) {
        return &payload;
    }
    if (payload.is_object()) {
        const auto it = payload.find("fields");
        if (it != payload.end() && it->is_array()) {
            return &*it;
        }
    }
    return nullptr;
}

} // namespace

bool isNoteLike(const OrderedJson& field)
{
    if (!field.is_object()) {
        return false;
    }
    const auto type = field.find("type");
    // A type that is not a string is no error: the label then decides, so a field labelled "NOTES"
    // still counts.
    if (type != field.end() && type->is_string() && (*type == "notes" || *type == "multiline")) {
        return true;
    }
    const auto label = field.find("label");
    return label != field.end() && jsonAsText(&*label).toLower() == QLatin1String("notes");
}

const OrderedJson* findNoteField(const OrderedJson& payload, const std::optional<QString>& fieldKey)
{
    const OrderedJson* fields = payloadFieldList(payload);
    if (!fields) {
        return nullptr;
    }
    for (const OrderedJson& field : *fields) {
        if (matchesNote(field, fieldKey)) {
            // The pointer leads into `payload` and holds only while that list lives unchanged.
            return &field;
        }
    }
    return nullptr;
}

QString noteText(const OrderedJson& payload, const std::optional<QString>& fieldKey)
{
    const OrderedJson* field = findNoteField(payload, fieldKey);
    if (!field) {
        return {};
    }
    const auto value = field->find("value");
    return value == field->end() ? QString() : jsonAsText(&*value);
}

std::optional<QString> fieldText(const OrderedJson& payload, const QString& fieldKey)
{
    const OrderedJson* fields = payloadFieldList(payload);
    if (!fields) {
        return std::nullopt;
    }
    for (const OrderedJson& field : *fields) {
        if (field.is_object() && keyIs(field, fieldKey)) {
            const auto value = field.find("value");
            // A field that has the key but no value gives empty text; nullopt is kept for a key
            // that was not found.
            return value == field.end() ? QString() : jsonAsText(&*value);
        }
    }
    return std::nullopt;
}

std::optional<OrderedJson> withoutNote(const OrderedJson& payload, const std::optional<QString>& fieldKey)
{
    OrderedJson out = payload;
    OrderedJson* fields = mutableFieldList(out);
    if (!fields) {
        return std::nullopt;
    }
    OrderedJson kept = OrderedJson::array();
    for (const OrderedJson& field : *fields) {
        if (!matchesNote(field, fieldKey)) {
            kept.push_back(field);
        }
    }
    // Equal sizes mean that no field matched, and the caller learns there is nothing to write.
    if (kept.size() == fields->size()) {
        return std::nullopt;
    }
    *fields = std::move(kept);
    return out;
}

OrderedJson withNote(const OrderedJson& payload, const std::optional<QString>& fieldKey, const QString& delta)
{
    OrderedJson out = payload;
    OrderedJson* fields = mutableFieldList(out);
    if (!fields) {
        throw ItemStoreError(QStringLiteral("The item's content has no field list to hold a note"));
    }
    // Only the first match is rewritten, whereas withoutNote drops each one.
    for (OrderedJson& field : *fields) {
        if (matchesNote(field, fieldKey)) {
            field["value"] = toStd(delta);
            field["type"] = "notes";
            return out;
        }
    }
    // OrderedJson keeps insertion order, so these assignments also fix the order of the members in
    // the written field.
    OrderedJson added = OrderedJson::object();
    added["key"] = "notes";
    added["label"] = "Notes";
    added["value"] = toStd(delta);
    added["type"] = "notes";
    fields->push_back(std::move(added));
    return out;
}

} // namespace quorvan::NotePayload
