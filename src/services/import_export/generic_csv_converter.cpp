/*
 * Turns rows of CSV text into items, driven by a mapping from column index to role. choiceFor
 * settles the mapping and options, and convertDetection drops the leading rows to skip and hands
 * the rest to convert. That walks each row in the chosen column order, collects the fields and
 * then derives the item's name and type from them and the row. The methods keep no state between
 * calls, so everything a conversion depends on arrives in its arguments.
 */
#include "services/import_export/generic_csv_converter.h"

#include "services/import_export/column_mapping_heuristics.h"
#include "services/import_export/csv_value_normalizer.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QUuid>

namespace quorvan {

namespace {

// Columns of other types skip the normalizer, and their cells are taken over trimmed but otherwise
// unchanged.
bool needsNormalizer(FieldType type)
{
    return type == FieldType::date || type == FieldType::time || type == FieldType::dateTime ||
           type == FieldType::otp;
}

// Falls back from the name cell to the first field with a usable value, then to the fallback name.
// Passwords and one-time codes are passed over so that a secret does not become the item's visible
// name.
QString resolveName(const QString& nameValue, const QList<nlohmann::ordered_json>& fields,
                    const CsvConversionOptions& options)
{
    if (!nameValue.isEmpty()) {
        return nameValue;
    }
    for (const auto& field : fields) {
        const std::string type = field.value("type", "");
        const std::string key = field.value("key", "");
        const QString value = QString::fromStdString(field.value("value", ""));
        if (type == "password" || type == "otp" || key == "totp" || value.isEmpty()) {
            continue;
        }
        // A value of 61 characters becomes its first 60 plus three dots, 63 in all.
        return value.size() <= 60 ? value : value.left(60) + QStringLiteral("...");
    }
    return options.fallbackName;
}

// Starts from the default type and replaces it only when the type cell is known to typeMap or,
// failing that, to the resolver. A row too short to reach the type column keeps the default.
QString resolveType(const QStringList& row, const CsvConversionOptions& options)
{
    QString type = options.defaultType;
    if (options.typeColumn && *options.typeColumn >= 0 && *options.typeColumn < row.size()) {
        // The cell is lower-cased before the lookup, so a typeMap key containing capitals would
        // never match.
        const QString cell = row[*options.typeColumn].trimmed().toLower();
        if (const auto mapped = options.typeMap.constFind(cell); mapped != options.typeMap.constEnd()) {
            type = *mapped;
        } else if (!cell.isEmpty() && options.typeResolver) {
            if (const auto resolved = options.typeResolver(cell)) {
                type = *resolved;
            }
        }
    }
    return canonicalItemType(type);
}

} // namespace

// Gives each column index below width exactly once: the requested ones first, then the rest in
// ascending order. Repeated and out-of-range entries are dropped, so width 4 with the order 2, 0,
// 2, 9 gives 2, 0, 1, 3.
QList<int> GenericCsvConverter::columnSequence(int width, const QList<int>& columnOrder)
{
    QList<int> out;
    if (columnOrder.isEmpty()) {
        for (int i = 0; i < width; ++i) {
            out.append(i);
        }
        return out;
    }
    QSet<int> taken;
    for (int c : columnOrder) {
        if (c >= 0 && c < width && !taken.contains(c)) {
            out.append(c);
            taken.insert(c);
        }
    }
    for (int i = 0; i < width; ++i) {
        if (!taken.contains(i)) {
            out.append(i);
        }
    }
    return out;
}

// Works in two passes: the first prepares a normalizer for each date, time or code column, the
// second builds the items. Rows that carry neither a name nor a field value yield no item.
CsvConversionResult GenericCsvConverter::convert(const ColumnMapping& mapping,
                                                 const CsvConversionOptions& options,
                                                 const QList<QStringList>& rows)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QHash<int, CsvValueNormalizer> normalizers;
    for (auto it = mapping.constBegin(); it != mapping.constEnd(); ++it) {
        if (it->role != ColumnRole::field || !needsNormalizer(it->fieldType)) {
            continue;
        }
        QStringList values;
        for (const QStringList& row : rows) {
            if (it.key() < row.size() && !row[it.key()].trimmed().isEmpty()) {
                values.append(row[it.key()].trimmed());
            }
        }
        // The date order is judged from all filled cells of the column together, so every row of
        // that column is read the same way.
        normalizers.insert(it.key(), CsvValueNormalizer(CsvValueNormalizer::detectDateOrder(values)));
    }

    CsvConversionResult result;
    result.items.reserve(rows.size());
    for (const QStringList& row : rows) {
        QList<nlohmann::ordered_json> fields;
        QString nameValue;
        bool anyValue = false;
        int order = 0;
        // The sequence is built from this row's own width, so a short row is not indexed past its
        // end.
        for (int column : columnSequence(int(row.size()), options.columnOrder)) {
            const auto target = mapping.constFind(column);
            if (target == mapping.constEnd() || target->role == ColumnRole::ignore) {
                continue;
            }
            const QString cell = row[column].trimmed();
            // Keeping empty fields applies to field columns only. An empty name cell is always
            // skipped and so cannot wipe a name found in an earlier column.
            if (cell.isEmpty() && (options.skipEmptyFields || target->role != ColumnRole::field)) {
                continue;
            }
            // The type is read later by resolveType through options.typeColumn, not through the
            // column's role.
            if (target->role == ColumnRole::itemType) {
                continue;
            }
            if (target->role == ColumnRole::itemName) {
                // With several name columns, the last filled one in the sequence wins.
                nameValue = cell;
                continue;
            }
            const auto normalizer = normalizers.constFind(column);
            const QString value =
                normalizer != normalizers.constEnd() ? normalizer->normalize(cell, target->fieldType) : cell;
            // A label set on the column comes first, then the fieldLabel callback, then the bare
            // field key.
            const QString label = target->customLabel  ? *target->customLabel
                                  : options.fieldLabel ? options.fieldLabel(target->fieldKey)
                                                       : target->fieldKey;
            nlohmann::ordered_json field = nlohmann::ordered_json::object();
            field["key"] = target->fieldKey.toStdString();
            field["label"] = label.toStdString();
            field["value"] = value.toStdString();
            field["type"] = toString(target->fieldType).toStdString();
            // Counts only the fields kept, so the numbers run 0, 1, 2 without gaps even when
            // columns are skipped.
            field["order"] = order++;
            anyValue = anyValue || !value.isEmpty();
            fields.append(std::move(field));
        }
        // Needed when empty fields are kept: a blank row then has fields but no value, and is
        // dropped here. A row with only a type cell goes too.
        if (!anyValue && nameValue.isEmpty()) {
            continue;
        }
        ParsedItem item;
        // The id is random, so reading the same file twice gives different ids.
        item.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Must run before the fields are moved into the item below, as it searches them for a
        // name.
        item.name = resolveName(nameValue, fields, options);
        item.type = resolveType(row, options);
        item.fields = std::move(fields);
        item.version = 1;
        item.lastModified = now;
        result.items.append(std::move(item));
    }
    return result;
}

// Looks for the exact header text, so the profile has to name the column in its normalized form.
// Gives nothing when the profile names no type column or the file lacks it.
std::optional<int> GenericCsvConverter::typeColumnIndex(const QStringList& normalizedHeaders,
                                                        const CsvProfile& profile)
{
    if (!profile.typeColumn) {
        return std::nullopt;
    }
    const qsizetype index = normalizedHeaders.indexOf(*profile.typeColumn);
    return index < 0 ? std::nullopt : std::optional<int>(int(index));
}

// The profile decides the columns it knows by header; others keep their suggestion, or are ignored
// when there is none.
ColumnMapping GenericCsvConverter::mappingFromProfile(const ColumnMapping& suggested,
                                                      const QStringList& normalizedHeaders,
                                                      const CsvProfile& profile)
{
    ColumnMapping out;
    for (int i = 0; i < normalizedHeaders.size(); ++i) {
        if (const auto target = profile.columns.constFind(normalizedHeaders[i]);
            target != profile.columns.constEnd()) {
            out.insert(i, *target);
        } else {
            out.insert(i, suggested.value(i, ColumnTarget::ignored()));
        }
    }
    return out;
}

// Sets only what a profile defines; the other options keep their defaults, such as leaving out
// empty fields.
CsvConversionOptions GenericCsvConverter::optionsForProfile(const QStringList& normalizedHeaders,
                                                            const CsvProfile& profile)
{
    CsvConversionOptions options;
    options.defaultType = profile.defaultType;
    options.typeColumn = typeColumnIndex(normalizedHeaders, profile);
    options.typeMap = profile.typeMap;
    return options;
}

// The type column is not stored on its own, because choiceFor finds it again from the roles in the
// mapping.
SavedCsvMapping CsvImportChoice::saved() const
{
    SavedCsvMapping m;
    m.columns = mapping;
    m.columnOrder = options.columnOrder;
    m.defaultItemType = options.defaultType;
    m.skipEmptyFields = options.skipEmptyFields;
    m.skipRows = skipRows;
    return m;
}

// A known profile beats a remembered mapping, which beats the suggestion. The profile branch
// returns early because its type column comes from the profile's header name, not from the roles
// searched below.
CsvImportChoice GenericCsvConverter::choiceFor(const CsvDetection& detection,
                                               const std::optional<SavedCsvMapping>& remembered)
{
    CsvImportChoice choice;
    const ColumnMapping suggested =
        ColumnMappingHeuristics::suggest(detection.hasHeader, detection.headers, detection.rows);
    if (detection.source == CsvSource::knownProfile && detection.profile) {
        choice.mapping = mappingFromProfile(suggested, detection.normalizedHeaders, *detection.profile);
        choice.options = optionsForProfile(detection.normalizedHeaders, *detection.profile);
        return choice;
    }
    if (remembered) {
        choice.mapping = remembered->columns;
        choice.options.columnOrder = remembered->columnOrder;
        choice.options.defaultType = remembered->defaultItemType;
        choice.options.skipEmptyFields = remembered->skipEmptyFields;
        choice.skipRows = remembered->skipRows;
    } else {
        choice.mapping = suggested;
        choice.options.defaultType = ColumnMappingHeuristics::suggestItemType(suggested);
    }
    // resolveType reads a single column, so the search stops at the first one with the type role.
    for (auto it = choice.mapping.constBegin(); it != choice.mapping.constEnd(); ++it) {
        if (it->role == ColumnRole::itemType) {
            choice.options.typeColumn = it.key();
            break;
        }
    }
    return choice;
}

CsvConversionResult GenericCsvConverter::convertDetection(const CsvDetection& detection,
                                                          const CsvImportChoice& choice)
{
    // The skip count is capped at the number of rows: skipping 5 of 3 leaves an empty list and a
    // result without items.
    const QList<QStringList> rows =
        detection.rows.mid(std::min<qsizetype>(choice.skipRows, detection.rows.size()));
    return convert(choice.mapping, choice.options, rows);
}

} // namespace quorvan
