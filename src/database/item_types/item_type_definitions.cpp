/*
 * Loads a catalogue of item types from a bundled JSON resource once, on first use, and answers
 * questions about it: definitions, icons, translated names, field labels, keywords and search
 * matches. The catalogue holds message keys, not finished text, so each caller passes an
 * AppLocalizations and the same data serves every language. Lookups by type key mostly go through
 * find(), which canonicalises the key first. Free text takes another path:
 * resolveItemTypeFromValue() picks one type by exact match, while itemTypeMatchesQuery() tests one
 * type by substring.
 */
#include "database/item_types/item_type_definitions.h"

#include "foundation/l10n/app_localizations.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>

namespace quorvan {

namespace {

Q_LOGGING_CATEGORY(lcTypes, "quorvan.itemtypes")

struct Catalogue {
    QList<ItemTypeInfo> types;
    // Holds positions in types, so that list must keep its order once indexed.
    QHash<QString, int> indexByKey;
    QHash<QString, QString> fieldLabelKeys; // template field key -> message key
};

// Builds the message key by dropping each underscore and capitalising the letter after it, so a
// type key in the JSON fixes the name its keywords message must have.
QString keywordsKeyFor(const QString& key)
{
    // "task_list" -> "typeTaskListKeywords"
    QString camel;
    bool upper = true;
    for (QChar c : key) {
        if (c == u'_') {
            upper = true;
            continue;
        }
        camel += upper ? c.toUpper() : c;
        upper = false;
    }
    return QStringLiteral("type") + camel + QStringLiteral("Keywords");
}

// Without the resource the result is an empty catalogue, and lookups then use their fallbacks.
// JSON that does not parse gives an empty root object and ends the same way.
Catalogue loadCatalogue()
{
    Catalogue catalogue;
    QFile file(QStringLiteral(":/item_types.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcTypes) << "ItemTypes: catalogue resource missing";
        return catalogue;
    }
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    for (const QJsonValue& value : root.value(QStringLiteral("types")).toArray()) {
        const QJsonObject type = value.toObject();
        ItemTypeInfo info;
        info.key = type.value(QStringLiteral("key")).toString();
        info.nameKey = type.value(QStringLiteral("name")).toString();
        info.icon = type.value(QStringLiteral("icon")).toString();
        info.keywordsKey = keywordsKeyFor(info.key);
        for (const QJsonValue& f : type.value(QStringLiteral("fields")).toArray()) {
            const QJsonObject field = f.toObject();
            info.definition.fields.append(
                {field.value(QStringLiteral("key")).toString(),
                 fieldTypeFromString(field.value(QStringLiteral("type")).toString()),
                 field.value(QStringLiteral("marked")).toBool()});
        }
        for (const QJsonValue& s : type.value(QStringLiteral("synonyms")).toArray()) {
            info.synonyms.append(s.toString());
        }
        // The size is read before the append, so it equals the position the new entry is about to
        // take. If a key occurs twice, both entries stay in the list but lookups by key reach the
        // later one.
        catalogue.indexByKey.insert(info.key, int(catalogue.types.size()));
        catalogue.types.append(info);
    }
    const QJsonObject labels = root.value(QStringLiteral("fieldLabels")).toObject();
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        catalogue.fieldLabelKeys.insert(it.key(), it.value().toString());
    }
    return catalogue;
}

// The function-local static loads on the first call and is const afterwards, so references and
// pointers into it stay valid until program exit.
const Catalogue& catalogue()
{
    static const Catalogue instance = loadCatalogue();
    return instance;
}

// Returns null for an unknown key; otherwise the pointer refers to the shared catalogue and must
// not be deleted.
const ItemTypeInfo* find(const QString& typeKey)
{
    const Catalogue& c = catalogue();
    auto it = c.indexByKey.constFind(canonicalItemType(typeKey));
    return it == c.indexByKey.constEnd() ? nullptr : &c.types[*it];
}

QString msg(const AppLocalizations& l10n, const QString& key)
{
    // The named array keeps the bytes alive while the string_view points into them.
    const QByteArray utf8 = key.toUtf8();
    return l10n.text(std::string_view(utf8.constData(), size_t(utf8.size())));
}

// Turns both key styles into lower-case words: "task_list" becomes "task list" and "dateTime"
// becomes "date time". Lower-casing has to come last, because the pattern finds word breaks by
// their capitals.
QString normalizeTypeKey(const QString& typeKey)
{
    static const QRegularExpression camel(QStringLiteral("(?<=[a-z0-9])([A-Z])"));
    QString out = typeKey;
    out.replace(camel, QStringLiteral(" \\1"));
    out.replace(u'_', u' ');
    return out.toLower();
}

// Every text that counts as the default label of a field key in some language. Built once per key.
const QSet<QString>& defaultLabelsFor(const QString& fieldKey)
{
    // Inserting a key can move the stored sets, so a returned reference should be used before the
    // next call with another key.
    static QHash<QString, QSet<QString>> cache;
    auto it = cache.find(fieldKey);
    if (it != cache.end()) {
        return *it;
    }
    QSet<QString> labels;
    if (catalogue().fieldLabelKeys.contains(fieldKey)) {
        for (const QString& code : AppLocalizations::supportedLocales()) {
            const AppLocalizations l10n = AppLocalizations::forLanguage(code);
            const QString label = getFieldLabel(fieldKey, l10n);
            if (label != fieldKey) {
                labels.insert(label);
            }
            // This field has a second default text, which must also count as a default in each
            // language.
            if (fieldKey == QLatin1String("reminderSettings")) {
                labels.insert(msg(l10n, QStringLiteral("labelReminderSettings")));
            }
        }
    }
    return *cache.insert(fieldKey, labels);
}

} // namespace

const QList<ItemTypeInfo>& itemTypeCatalogue()
{
    return catalogue().types;
}

QStringList itemTypeKeys()
{
    QStringList keys;
    for (const ItemTypeInfo& info : itemTypeCatalogue()) {
        keys.append(info.key);
    }
    return keys;
}

// Matches the key exactly as given, without the canonicalising step in find().
std::optional<ItemTypeDefinition> itemTypeDefinition(const QString& typeKey)
{
    const Catalogue& c = catalogue();
    auto it = c.indexByKey.constFind(typeKey);
    if (it == c.indexByKey.constEnd()) {
        return std::nullopt;
    }
    return c.types[*it].definition;
}

// A key outside the catalogue is returned unchanged, apart from "_shared", which has its own
// message.
QString getItemTypeDisplayName(const QString& typeKey, const AppLocalizations& l10n)
{
    if (const ItemTypeInfo* info = find(typeKey)) {
        return msg(l10n, info->nameKey);
    }
    if (typeKey == QLatin1String("_shared")) {
        return l10n.text(l10n::key::sharedItems);
    }
    return typeKey;
}

QString getIconForItemType(const QString& typeKey)
{
    if (const ItemTypeInfo* info = find(typeKey)) {
        return info->icon;
    }
    return QStringLiteral("folder");
}

QString getFieldLabel(const QString& fieldKey, const AppLocalizations& l10n)
{
    auto it = catalogue().fieldLabelKeys.constFind(fieldKey);
    return it == catalogue().fieldLabelKeys.constEnd() ? fieldKey : msg(l10n, *it);
}

// Shows a stored label only if the user could have changed it. A label equal to the default in any
// supported language is replaced by the current language's default, so an item saved under one
// language follows a later switch. Blank labels get the default too.
QString displayFieldLabel(const VaultItemField& field, const AppLocalizations& l10n)
{
    const QString label = getFieldLabel(field.key, l10n);
    // Getting the key back means there is no translated label, so the stored one is all there is
    // to show.
    if (label == field.key) {
        return field.label;
    }
    const QString trimmed = field.label.trimmed();
    if (!trimmed.isEmpty() && !defaultLabelsFor(field.key).contains(field.label)) {
        return field.label;
    }
    return label;
}

QString getFieldTypeDisplayName(FieldType type, const AppLocalizations& l10n)
{
    switch (type) {
    case FieldType::text:
        return l10n.text(l10n::key::textField);
    case FieldType::multiline:
        return l10n.text(l10n::key::multilineField);
    case FieldType::notes:
        return l10n.text(l10n::key::notes);
    case FieldType::date:
        return l10n.text(l10n::key::dateField);
    case FieldType::time:
        return l10n.text(l10n::key::reminderTime);
    case FieldType::dateTime:
        return l10n.text(l10n::key::labelDateTime);
    case FieldType::password:
        return l10n.text(l10n::key::passwordField);
    case FieldType::task:
        return l10n.text(l10n::key::task);
    case FieldType::otp:
        return l10n.text(l10n::key::otpCodes);
    case FieldType::reminderPeriod:
        return l10n.text(l10n::key::labelAlertMe);
    }
    // Reached only if the value matches no enumerator, for example after a cast from an integer.
    return l10n.text(l10n::key::textField);
}

QString getReminderPeriodLabel(const QString& value, const AppLocalizations& l10n)
{
    static const QHash<QString, QString> keys{
        {QStringLiteral("1_day"), QStringLiteral("reminderPeriod1Day")},
        {QStringLiteral("3_days"), QStringLiteral("reminderPeriod3Days")},
        {QStringLiteral("1_week"), QStringLiteral("reminderPeriod1Week")},
        {QStringLiteral("2_weeks"), QStringLiteral("reminderPeriod2Weeks")},
        {QStringLiteral("1_month"), QStringLiteral("reminderPeriod1Month")}};
    // Any value outside the table, including an empty one, reads as a reminder on the day itself.
    return msg(l10n, keys.value(value, QStringLiteral("reminderPeriodOnTheDay")));
}

// The translation holds all keywords in one comma-separated message: "Login, , Sign In" yields
// "login" and "sign in".
QStringList getItemTypeKeywords(const QString& typeKey, const AppLocalizations& l10n)
{
    const ItemTypeInfo* info = find(typeKey);
    if (!info) {
        return {};
    }
    QStringList words;
    for (const QString& piece : msg(l10n, info->keywordsKey).split(u',')) {
        const QString word = piece.trimmed().toLower();
        if (!word.isEmpty()) {
            words.append(word);
        }
    }
    return words;
}

// Tries the strongest evidence first: type keys, then legacy keys, then translated names, then
// keywords and synonyms. Each stage covers all types before the next starts, so a keyword of an
// early type cannot beat the name of a later one. Within a stage the first type in catalogue order
// wins.
std::optional<QString> resolveItemTypeFromValue(const QString& text, const AppLocalizations& l10n)
{
    const QString trimmed = text.trimmed();
    const QString wanted = trimmed.toLower();
    if (wanted.isEmpty()) {
        return std::nullopt;
    }
    const QList<ItemTypeInfo>& types = itemTypeCatalogue();
    for (const ItemTypeInfo& t : types) {
        if (t.key.toLower() == wanted || normalizeTypeKey(t.key) == wanted) {
            return t.key;
        }
    }
    if (isLegacyItemType(trimmed)) {
        return canonicalItemType(trimmed);
    }
    for (const ItemTypeInfo& t : types) {
        if (msg(l10n, t.nameKey).toLower() == wanted) {
            return t.key;
        }
    }
    for (const ItemTypeInfo& t : types) {
        // Synonyms are compared as stored against lower-case text, so they must be lower case in
        // the JSON to match.
        if (getItemTypeKeywords(t.key, l10n).contains(wanted) || t.synonyms.contains(wanted)) {
            return t.key;
        }
    }
    return std::nullopt;
}

bool itemTypeMatchesQuery(const QString& typeKey, const QString& query, const AppLocalizations& l10n)
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty()) {
        return true;
    }
    const QString key = canonicalItemType(typeKey);
    const QString normalized = normalizeTypeKey(key);
    // The form without spaces lets "tasklist" find "task_list".
    QStringList candidates{getItemTypeDisplayName(key, l10n).toLower(), normalized,
                           QString(normalized).remove(u' ')};
    candidates += getItemTypeKeywords(key, l10n);
    if (const ItemTypeInfo* info = find(key)) {
        candidates += info->synonyms;
    }
    auto anyContains = [&](const QString& piece) {
        return std::any_of(candidates.begin(), candidates.end(),
                           [&](const QString& c) { return c.contains(piece); });
    };
    if (anyContains(q)) {
        return true;
    }
    // Otherwise each word must occur somewhere, in any order and possibly in different candidates:
    // "list task" fails as a whole but both words are in "task list".
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QStringList pieces = q.split(spaces, Qt::SkipEmptyParts);
    return !pieces.isEmpty() && std::all_of(pieces.begin(), pieces.end(), anyContains);
}

} // namespace quorvan
