#pragma once

#include "database/models/vault_item.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan {

using OrderedJson = nlohmann::ordered_json;

// UTF-8 JSON bytes to a value; nullopt for anything that is not well-formed UTF-8 JSON.
std::optional<OrderedJson> parseJsonBytes(const QByteArray& bytes);
QByteArray toJsonBytes(const OrderedJson& value);
std::string toStd(const QString& text);
QString fromStd(const std::string& text);

// The field array of a payload: the value itself when it is an array, else its "fields"
// member when that is an array; nullptr otherwise.
const OrderedJson* payloadFieldList(const OrderedJson& payload);

// Lenient text form used by indexing readers: strings as they are, null/missing as empty,
// other kinds as their compact JSON text.
QString jsonAsText(const OrderedJson* value);

// A whole payload as the item editor loads and saves it. Members other than "fields"
// survive a save in their loaded order.
class ItemPayload {
  public:
    QList<VaultItemField> fields;

    // Throws ItemStoreError when the bytes are not JSON or a field has mistyped members.
    static ItemPayload fromBytes(const QByteArray& bytes);
    // The same from a payload parsed already.
    static ItemPayload fromParsed(const OrderedJson& parsed);

    // List form, unless extra members were loaded or the type is a task list.
    QByteArray toBytes(const QString& itemType) const;

    const OrderedJson& extraMembers() const { return m_extra; }
    void setExtraMember(const std::string& name, OrderedJson value);

  private:
    OrderedJson m_extra = OrderedJson::object();
};

// Refuses what no reader could use; called before any payload is sealed and stored.
void validatePayload(const QByteArray& bytes);

} // namespace quorvan
