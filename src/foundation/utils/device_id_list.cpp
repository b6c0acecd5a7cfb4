/*
 * Converts between the stored JSON text and a list of ids, dropping empty and repeated ids in both
 * directions, so a value that was read and written again keeps its ids and their order.
 */
#include "foundation/utils/device_id_list.h"

#include "foundation/utils/json_input.h"

#include <nlohmann/json.hpp>

namespace quorvan {

QStringList DeviceIdList::read(const std::optional<QString>& text)
{
    QStringList ids;
    if (!text || text->trimmed().isEmpty()) {
        return ids;
    }
    // Refused text comes back as a discarded value, which is no array and so ends as an empty list
    // below.
    const auto json = parseJsonInput<nlohmann::json>(text->toUtf8());
    if (!json.is_array()) {
        return ids;
    }
    for (const auto& entry : json) {
        if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) {
            ids.append(QString::fromStdString(entry.get<std::string>()));
        }
    }
    // Keeps the first of equal ids: ["b","a",3,"b"] reads as b, a.
    ids.removeDuplicates();
    return ids;
}

QString DeviceIdList::write(const QStringList& ids)
{
    nlohmann::json array = nlohmann::json::array();
    QStringList seen;
    for (const QString& id : ids) {
        if (!id.isEmpty() && !seen.contains(id)) {
            seen.append(id);
            array.push_back(id.toStdString());
        }
    }
    return QString::fromStdString(array.dump());
}

} // namespace quorvan
