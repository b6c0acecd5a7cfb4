/*
 * Turns a CSV column mapping into JSON and back, and derives the name under which a layout is
 * recognised. toJson() writes each member, while fromJson() accepts gaps by falling back to
 * defaults but gives up on most values of the wrong type. The fingerprint is a hash of the
 * normalized header cells, or of the first row when there is no header, together with the
 * delimiter. It feeds csvMappingSettingKey(), so a change to the hashed text makes settings stored
 * under earlier fingerprints unreachable.
 */
#include "services/import_export/saved_csv_mapping.h"

#include "database/models/setting_keys.h"

#include <QCryptographicHash>

namespace quorvan {

nlohmann::ordered_json SavedCsvMapping::toJson() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["defaultItemType"] = defaultItemType.toStdString();
    out["skipEmptyFields"] = skipEmptyFields;
    out["skipRows"] = skipRows;
    out["columnOrder"] = nlohmann::ordered_json::array();
    for (int c : columnOrder) {
        out["columnOrder"].push_back(c);
    }
    nlohmann::ordered_json columnsJson = nlohmann::ordered_json::object();
    for (auto it = columns.constBegin(); it != columns.constEnd(); ++it) {
        nlohmann::ordered_json target = nlohmann::ordered_json::object();
        target["role"] = toString(it->role).toStdString();
        target["fieldKey"] = it->fieldKey.toStdString();
        // Null stands for no label and stays distinct from an empty one; fromJson() keeps that
        // difference.
        target["customLabel"] = it->customLabel ? nlohmann::ordered_json(it->customLabel->toStdString())
                                                : nlohmann::ordered_json(nullptr);
        target["fieldType"] = toString(it->fieldType).toStdString();
        // JSON member names are strings, so column 3 is stored under "3" and converted back with
        // toInt().
        columnsJson[std::to_string(it.key())] = std::move(target);
    }
    out["columns"] = std::move(columnsJson);
    return out;
}

std::optional<SavedCsvMapping> SavedCsvMapping::fromJson(const nlohmann::ordered_json& object)
{
    try {
        // contains() must come before the lookup: operator[] on a const JSON object requires the
        // key to exist.
        if (!object.is_object() || !object.contains("columns") || !object["columns"].is_object()) {
            return std::nullopt;
        }
        SavedCsvMapping m;
        for (const auto& member : object["columns"].items()) {
            const std::string& name = member.key();
            const auto& value = member.value();
            bool ok = false;
            const int index = QString::fromStdString(name).toInt(&ok);
            // A member whose name isn't a number is skipped whatever it holds, but a numbered one
            // that isn't an object rejects the whole mapping.
            if (!ok) {
                continue;
            }
            if (!value.is_object()) {
                return std::nullopt;
            }
            ColumnTarget t;
            // Missing and null both give nothing, leaving the default to the caller. A value of
            // another type throws, and the catch at the end of fromJson() turns that into a
            // rejected mapping.
            const auto text = [&value](const char* key) -> std::optional<QString> {
                if (!value.contains(key) || value[key].is_null()) {
                    return std::nullopt;
                }
                if (!value[key].is_string()) {
                    throw std::invalid_argument("not a string");
                }
                return QString::fromStdString(value[key].get<std::string>());
            };
            // A role name that isn't recognised makes the column ignored instead of losing the
            // rest of the mapping.
            t.role = columnRoleFromString(text("role").value_or(QString())).value_or(ColumnRole::ignore);
            t.fieldKey = text("fieldKey").value_or(QString());
            t.customLabel = text("customLabel");
            t.fieldType = fieldTypeFromString(text("fieldType").value_or(QStringLiteral("text")));
            m.columns.insert(index, t);
        }
        // Also reached when each member was skipped for its name; a mapping without columns is of
        // no use.
        if (m.columns.isEmpty()) {
            return std::nullopt;
        }
        if (object.contains("columnOrder") && !object["columnOrder"].is_null()) {
            if (!object["columnOrder"].is_array()) {
                return std::nullopt;
            }
            for (const auto& v : object["columnOrder"]) {
                // Elements that aren't integers are dropped one by one, without rejecting the
                // list.
                if (v.is_number_integer()) {
                    m.columnOrder.append(v.get<int>());
                }
            }
        }
        if (object.contains("defaultItemType") && !object["defaultItemType"].is_null()) {
            if (!object["defaultItemType"].is_string()) {
                return std::nullopt;
            }
            m.defaultItemType = QString::fromStdString(object["defaultItemType"].get<std::string>());
        }
        if (object.contains("skipEmptyFields") && !object["skipEmptyFields"].is_null()) {
            if (!object["skipEmptyFields"].is_boolean()) {
                return std::nullopt;
            }
            m.skipEmptyFields = object["skipEmptyFields"].get<bool>();
        }
        // More lenient than the options above: a value of the wrong type leaves the default of 0.
        // Integers outside 1 to 2147483647 become 0 as well, so -3 and 2147483648 both mean that
        // no rows are skipped.
        if (object.contains("skipRows") && object["skipRows"].is_number_integer()) {
            const auto rows = object["skipRows"].get<long long>();
            m.skipRows = rows > 0 && rows < (1LL << 31) ? int(rows) : 0;
        }
        return m;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Cells that normalize to a and b, with a comma as delimiter, give "a b|," as a header and "lead:a
// b|2|," as a first row. The prefix keeps the two cases apart, so a mapping saved for a file with
// a header isn't applied to one without.
std::optional<QString> csvLayoutFingerprint(const QString& delimiter, bool hasHeader,
                                            const std::optional<QStringList>& firstRow,
                                            const QStringList& headers)
{
    // The flag tells whether at least one cell is left non-empty by normalization; an empty list
    // gives false.
    const auto normalizeAll = [](const QStringList& cells) {
        QStringList out;
        bool any = false;
        for (const QString& c : cells) {
            out.append(normalizeHeader(c));
            any = any || !out.last().isEmpty();
        }
        return std::make_pair(out, any);
    };
    QString text;
    if (hasHeader) {
        const auto [normalized, any] = normalizeAll(headers);
        // Blank headers would all hash alike and make unrelated files share one mapping.
        if (!any) {
            return std::nullopt;
        }
        text = normalized.join(QLatin1Char(' ')) + QLatin1Char('|') + delimiter;
    } else {
        if (!firstRow) {
            return std::nullopt;
        }
        const auto [normalized, any] = normalizeAll(*firstRow);
        if (!any) {
            return std::nullopt;
        }
        text = QStringLiteral("lead:") + normalized.join(QLatin1Char(' ')) + QLatin1Char('|') +
               QString::number(firstRow->size()) + QLatin1Char('|') + delimiter;
    }
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
    // The first 32 of 64 hex digits, which is 128 bits of the digest.
    return QString::fromLatin1(digest.left(32));
}

// Expects a value from csvLayoutFingerprint(); when that returned nothing, there is no layout to
// build a key for.
QString csvMappingSettingKey(const QString& fingerprint)
{
    return setting::csvMapping.at(fingerprint).name();
}

} // namespace quorvan
