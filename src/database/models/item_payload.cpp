/*
 * Reads, writes and checks item payloads, which come in two shapes: a bare JSON array of fields,
 * or an object holding them under "fields" beside other members. payloadFieldList hides that
 * difference from loading and checking alike. ItemPayload splits a payload into typed fields and
 * the remaining members, and toBytes joins them again, choosing the shape from what is present.
 */
#include "database/models/item_payload.h"

#include "database/models/item_store_error.h"
#include "foundation/utils/json_input.h"

namespace quorvan {

std::optional<OrderedJson> parseJsonBytes(const QByteArray& bytes)
{
    // The parser rejects ill-formed UTF-8 inside strings as well as bad syntax.
    OrderedJson value = parseJsonInput<OrderedJson>(bytes);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

QByteArray toJsonBytes(const OrderedJson& value)
{
    // The replace handler writes U+FFFD for ill-formed UTF-8 in a string, where the default
    // handler would throw. An indent of -1 gives compact output.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string toStd(const QString& text)
{
    return text.toStdString();
}

QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

// The result points into the payload passed in, so it is valid only while that value lives
// unchanged.
const OrderedJson* payloadFieldList(const OrderedJson& payload)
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

QString jsonAsText(const OrderedJson* value)
{
    if (!value || value->is_null()) {
        return QString();
    }
    if (value->is_string()) {
        return fromStd(value->get<std::string>());
    }
    return fromStd(value->dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

ItemPayload ItemPayload::fromBytes(const QByteArray& bytes)
{
    const auto parsed = parseJsonBytes(bytes);
    if (!parsed) {
        throw ItemStoreError(QStringLiteral("Item payload is not UTF-8 JSON"));
    }
    return fromParsed(*parsed);
}

// Input that is neither array nor object gives an empty payload here, without an error;
// validatePayload is the one that refuses it.
ItemPayload ItemPayload::fromParsed(const OrderedJson& parsed)
{
    ItemPayload out;
    if (parsed.is_object()) {
        for (auto it = parsed.begin(); it != parsed.end(); ++it) {
            if (it.key() != "fields") {
                out.m_extra[it.key()] = it.value();
            }
        }
    }
    if (const OrderedJson* list = payloadFieldList(parsed)) {
        for (const auto& entry : *list) {
            out.fields.append(VaultItemField::fromJson(entry));
        }
    }
    return out;
}

QByteArray ItemPayload::toBytes(const QString& itemType) const
{
    OrderedJson list = OrderedJson::array();
    for (const auto& field : fields) {
        list.push_back(field.toJson());
    }
    // A payload loaded as {"fields":[...]} with nothing else is therefore saved as a bare array,
    // while a task list stays an object even without extra members.
    if (m_extra.empty() && itemType != QLatin1String(kTaskListType)) {
        return toJsonBytes(list);
    }
    OrderedJson object = m_extra;
    // m_extra never holds "fields", so the list is appended last: {"fields":[],"a":1} comes back
    // as {"a":1,"fields":[]}.
    object["fields"] = std::move(list);
    return toJsonBytes(object);
}

void ItemPayload::setExtraMember(const std::string& name, OrderedJson value)
{
    // A "fields" entry is dropped because the typed list is the only source of that member.
    if (name != "fields") {
        m_extra[name] = std::move(value);
    }
}

void validatePayload(const QByteArray& bytes)
{
    const auto parsed = parseJsonBytes(bytes);
    if (!parsed || !(parsed->is_array() || parsed->is_object())) {
        throw ItemStoreError(QStringLiteral("Item payload is not a JSON array or object"));
    }
    // payloadFieldList returns nullptr for a "fields" of another kind, which would pass as a
    // payload without fields, so it is refused first. An object with no "fields" at all is
    // accepted.
    if (parsed->is_object() && parsed->contains("fields") && !(*parsed)["fields"].is_array()) {
        throw ItemStoreError(QStringLiteral("Item payload member \"fields\" is not an array"));
    }
    if (const OrderedJson* list = payloadFieldList(*parsed)) {
        for (const auto& entry : *list) {
            // The result is discarded; the call is made for the exception it throws on mistyped
            // members.
            VaultItemField::fromJson(entry);
        }
    }
}

} // namespace quorvan
