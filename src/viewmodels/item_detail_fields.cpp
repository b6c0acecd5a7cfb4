/*
 * Turns a decoded payload into the rows of a read view, or into plain text to copy out. Both
 * routes first ask payloadFieldList for a field list, read through listFields, and fall back to
 * the flat form, guided by the type's definition. They treat flat payloads differently: the view
 * follows the template, while the copy walks the payload's own members and drops the secret ones.
 * Nothing is kept between calls.
 */
#include "viewmodels/item_detail_fields.h"

#include "database/item_types/item_type_definitions.h"
#include "foundation/utils/quill_utils.h"

namespace quorvan {

namespace {

QList<VaultItemField> listFields(const OrderedJson& list)
{
    QList<VaultItemField> out;
    for (const OrderedJson& element : list) {
        if (!element.is_object()) {
            continue;
        }
        try {
            out << VaultItemField::fromJson(element);
        } catch (const std::exception&) {
            // A mistyped element shows nothing; the rest of the item still reads.
        }
    }
    return out;
}

// An otp member becomes a password row, so isSecret holds before and after this mapping. Types not
// listed are shown as plain text.
FieldType flatFieldType(FieldType templateType)
{
    switch (templateType) {
    case FieldType::text:
    case FieldType::multiline:
    case FieldType::notes:
    case FieldType::date:
    case FieldType::password:
        return templateType;
    case FieldType::otp:
        return FieldType::password; // the secret stays masked
    default:
        return FieldType::text;
    }
}

bool isSecret(FieldType type)
{
    return type == FieldType::password || type == FieldType::otp;
}

} // namespace

QList<VaultItemField> detailFieldsOf(const QString& itemType, const OrderedJson& payload)
{
    if (const OrderedJson* list = payloadFieldList(payload)) {
        return listFields(*list);
    }
    if (!payload.is_object()) {
        return {};
    }
    QList<VaultItemField> out;
    const auto definition = itemTypeDefinition(canonicalItemType(itemType));
    if (!definition) {
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            const QString key = fromStd(it.key());
            out << VaultItemField{key, key, jsonAsText(&it.value()), FieldType::text};
        }
        return out;
    }
    for (const FieldDefinition& def : definition->fields) {
        // The template drives the loop: template keys a, b, c and a payload holding c, x, a give
        // rows a and c. A missing key gives no row rather than an empty one.
        const auto it = payload.find(toStd(def.key));
        if (it == payload.end()) {
            continue;
        }
        out << VaultItemField{def.key, def.key, jsonAsText(&*it), flatFieldType(def.type)};
    }
    return out;
}

std::optional<QString> itemCopyText(const std::optional<VaultItem>& item,
                                    const std::optional<OrderedJson>& payload)
{
    // A payload without an item still gives text, with "Unknown" as its name and type.
    if (!payload) {
        return std::nullopt;
    }
    QStringList blocks;
    blocks << QStringLiteral("Item:\n") + (item ? item->displayName() : QStringLiteral("Unknown"));
    blocks << QStringLiteral("Type:\n") + (item ? item->itemType : QStringLiteral("Unknown"));
    auto addField = [&blocks](const QString& label, const QString& value) {
        QString shown = value;
        if (!value.isEmpty() && QuillUtils::isQuillFormat(value)) {
            // A rich-text document always ends in a line break of its own.
            shown = QuillUtils::quillDeltaToPlainText(value);
            // One break goes, not all trailing ones: "a\n\n" becomes "a\n", so a blank line the
            // user typed survives.
            if (shown.endsWith(QLatin1Char('\n'))) {
                shown.chop(1);
            }
        }
        blocks << label + QStringLiteral(":\n") + shown;
    };
    if (const OrderedJson* list = payloadFieldList(*payload)) {
        for (const VaultItemField& field : listFields(*list)) {
            if (!isSecret(field.type)) {
                addField(field.label, field.value);
            }
        }
    } else if (payload->is_object()) {
        // Members a template marks as secret stay out, like their list-form counterparts.
        const auto definition = itemTypeDefinition(canonicalItemType(item ? item->itemType : QString()));
        for (auto it = payload->begin(); it != payload->end(); ++it) {
            const QString key = fromStd(it.key());
            bool secret = false;
            if (definition) {
                for (const FieldDefinition& def : definition->fields) {
                    // Tests the template's own type, not the flatFieldType result. Members the
                    // template does not know are copied, though detailFieldsOf leaves them out.
                    secret = secret || (def.key == key && isSecret(def.type));
                }
            }
            if (!secret) {
                addField(key, jsonAsText(&it.value()));
            }
        }
    }
    // Blocks are parted by a blank line, as in "Item:\nBank\n\nType:\nlogin\n\nuser:\nann".
    return blocks.join(QStringLiteral("\n\n"));
}

} // namespace quorvan
