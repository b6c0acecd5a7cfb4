#pragma once

#include "database/models/vault_item.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvan {

class AppLocalizations;

struct FieldDefinition {
    QString key;
    FieldType type = FieldType::text;
    bool marked = false;
};

struct ItemTypeDefinition {
    QList<FieldDefinition> fields;
};

// One kind of vault item as the catalogue (resources/item_types.json) describes it.
struct ItemTypeInfo {
    QString key;
    QString nameKey;     // message key of the display name
    QString icon;        // glyph name of the icon font
    QString keywordsKey; // message key of the comma-separated search words
    ItemTypeDefinition definition;
    QStringList synonyms; // English search words, in force in every language
};

// The 44 item types in catalogue order (alphabetical, "task_list" and "otp" last).
const QList<ItemTypeInfo>& itemTypeCatalogue();
QStringList itemTypeKeys();
// Current keys only: legacy keys are not read here; pass them through canonicalItemType first.
std::optional<ItemTypeDefinition> itemTypeDefinition(const QString& typeKey);

QString getItemTypeDisplayName(const QString& typeKey, const AppLocalizations& l10n);
QString getIconForItemType(const QString& typeKey);
QString getFieldLabel(const QString& fieldKey, const AppLocalizations& l10n);
QString displayFieldLabel(const VaultItemField& field, const AppLocalizations& l10n);
QString getFieldTypeDisplayName(FieldType type, const AppLocalizations& l10n);
QString getReminderPeriodLabel(const QString& value, const AppLocalizations& l10n);
QStringList getItemTypeKeywords(const QString& typeKey, const AppLocalizations& l10n);
std::optional<QString> resolveItemTypeFromValue(const QString& text, const AppLocalizations& l10n);
bool itemTypeMatchesQuery(const QString& typeKey, const QString& query, const AppLocalizations& l10n);

} // namespace quorvan
