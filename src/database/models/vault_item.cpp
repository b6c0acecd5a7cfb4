/*
 * Converts item fields to and from JSON and works out the name an item is shown under. Reading
 * takes the four members through one checked string reader, adjusts the type name in two cases,
 * and then looks that name up in the table that writing uses too. The table is indexed by the enum
 * value, so enum and table have to change together.
 */
#include "database/models/vault_item.h"

#include "database/models/item_store_error.h"

#include <nlohmann/json.hpp>

#include <array>

namespace quorvan {

namespace {

// The position of a name must equal the value of its FieldType: toString() indexes with the enum,
// and fieldTypeFromString() casts the index back.
constexpr std::array<const char*, 10> kFieldTypeNames = {
    "text", "multiline", "notes", "date", "time", "dateTime", "password", "task", "otp", "reminderPeriod"};

// Missing and null read as empty; any other non-string kind is refused.
QString stringMember(const nlohmann::ordered_json& object, const char* name, const QString& fallback)
{
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_string()) {
        throw ItemStoreError(QStringLiteral("Field member \"%1\" is not a string").arg(QLatin1String(name)));
    }
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QString toString(FieldType type)
{
    return QString::fromLatin1(kFieldTypeNames[static_cast<std::size_t>(type)]);
}

FieldType fieldTypeFromString(const QString& name)
{
    for (std::size_t i = 0; i < kFieldTypeNames.size(); ++i) {
        if (name == QLatin1String(kFieldTypeNames[i])) {
            return static_cast<FieldType>(i);
        }
    }
    return FieldType::text;
}

bool isLegacyItemType(const QString& type)
{
    return type == QLatin1String("webLogin") || type == QLatin1String("secureNote");
}

VaultItemField VaultItemField::fromJson(const nlohmann::ordered_json& object)
{
    if (!object.is_object()) {
        throw ItemStoreError(QStringLiteral("Field is not a JSON object"));
    }
    QString typeName = stringMember(object, "type", QStringLiteral("text"));
    const QString value = stringMember(object, "value", QString());
    const QString key = stringMember(object, "key", QString());
    const QString label = stringMember(object, "label", QString());
    // Trimming is for the test alone; the field keeps its value as it came.
    if (typeName == QLatin1String("multiline") && value.trimmed().startsWith(QLatin1String("[{\"insert\""))) {
        typeName = QStringLiteral("notes"); // rich text saved by older versions
    }
    // A missing type was read as "text" above, so it is covered here too.
    if (key == QLatin1String("reminderSettings") && typeName == QLatin1String("text")) {
        typeName = QStringLiteral("reminderPeriod");
    }
    return VaultItemField{key, label, value, fieldTypeFromString(typeName)};
}

nlohmann::ordered_json VaultItemField::toJson() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["key"] = key.toStdString();
    out["label"] = label.toStdString();
    out["value"] = value.toStdString();
    out["type"] = toString(type).toStdString();
    return out;
}

VaultItemField VaultItemField::copyWith(std::optional<QString> newLabel, std::optional<FieldType> newType,
                                        std::optional<QString> newValue) const
{
    // The initialiser follows the member order key, label, value, type, while the parameters come
    // as label, type, value. An empty string passed in replaces the old text; nullopt keeps it.
    return VaultItemField{key, newLabel.value_or(label), newValue.value_or(value), newType.value_or(type)};
}

QString VaultItem::displayName() const
{
    // An empty name counts as no name, so an unnamed "password" item shows as "Password".
    if (itemName && !itemName->isEmpty()) {
        return *itemName;
    }
    if (itemType.isEmpty()) {
        return QStringLiteral("Item");
    }
    return itemType.left(1).toUpper() + itemType.mid(1);
}

} // namespace quorvan
