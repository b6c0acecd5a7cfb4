#pragma once

#include "database/models/item_payload.h"
#include "database/models/vault_item.h"

#include <QList>
#include <QString>

#include <optional>

namespace quorvan {

// The fields a read view shows for a decoded payload, in payload order, labels as stored.
// A list, or an object's "fields" list, is read element by element (non-objects and unreadable
// elements skipped); an older flat object is read through the type's template (only the
// template's keys, in template order; otp members as masked passwords), or member by member
// as text when the type has no template.
QList<VaultItemField> detailFieldsOf(const QString& itemType, const OrderedJson& payload);

// The item as plain text for the clipboard or another application: "Item:" and "Type:"
// blocks, then one block per field. Secrets (password and otp fields, also in flat payloads)
// are left out because the text leaves the vault. None without a payload.
std::optional<QString> itemCopyText(const std::optional<VaultItem>& item,
                                    const std::optional<OrderedJson>& payload);

} // namespace quorvan
