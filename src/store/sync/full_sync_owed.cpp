/*
 * Turns the stored list of device ids into a QStringList and back, tolerating bad text: blank,
 * unparsable or non-array input gives an empty list, and array elements that are not text are
 * skipped.
 */
#include "store/sync/full_sync_owed.h"

#include "foundation/utils/json_input.h"

#include <nlohmann/json.hpp>

namespace quorvan::sync {

QStringList FullSyncOwed::read(const QString& text)
{
    if (text.trimmed().isEmpty()) {
        return {};
    }
    QStringList ids;
    try {
        const auto json = parseJsonInput<nlohmann::json>(text.toUtf8());
        if (!json.is_array()) {
            return {};
        }
        for (const auto& e : json) {
            if (e.is_string()) {
                ids.append(QString::fromStdString(e.get<std::string>()));
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    ids.removeDuplicates();
    return ids;
}

QString FullSyncOwed::write(QStringList deviceIds)
{
    deviceIds.removeAll(QString());
    deviceIds.removeDuplicates();
    if (deviceIds.isEmpty()) {
        return {};
    }
    // Sorting gives one text per set of ids: "b", "a", "b" and an empty id become ["a","b"].
    deviceIds.sort();
    nlohmann::json array = nlohmann::json::array();
    for (const QString& id : deviceIds) {
        array.push_back(id.toStdString());
    }
    return QString::fromStdString(array.dump());
}

} // namespace quorvan::sync
