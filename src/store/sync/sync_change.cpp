/*
 * Turns the JSON form of change-log operations into SyncChange values and back. changesFromJson
 * hands each array element to fromJson, which checks the identifying keys strictly through the
 * helpers and keeps the bodies as raw JSON objects whose contents are not examined here. The first
 * bad element throws SyncDataError, so a caller gets the whole list or nothing. toJson leaves
 * absent bodies out, and fromJson reads a missing body as none, so the two forms agree.
 */
#include "store/sync/sync_change.h"

#include "foundation/utils/json_input.h"
#include "store/sync/sync_data_error.h"

namespace quorvan::sync {

namespace {

// An empty text passes; a missing key or a value of another type, null included, throws.
QString requiredText(const Json& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) {
        throw SyncDataError(QStringLiteral("change: \"%1\" must be a text").arg(QLatin1String(key)));
    }
    return QString::fromStdString(it->get<std::string>());
}

// Missing and null both mean no body, but a list, text or number under the key throws rather than
// being taken as absent.
std::optional<Json> optionalObject(const Json& o, const char* key)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_object()) {
        throw SyncDataError(QStringLiteral("change: \"%1\" must be an object").arg(QLatin1String(key)));
    }
    return *it;
}

// Floats are refused before jsonInt64 sees them, so 5.0 throws although it is whole, whereas
// VersionVector::fromText truncates such values.
qint64 integer(const Json& value, const char* key)
{
    const auto n = value.is_number_float() ? std::nullopt : jsonInt64(value);
    if (!n) {
        throw SyncDataError(QStringLiteral("change: \"%1\" must be an integer").arg(QLatin1String(key)));
    }
    return *n;
}

} // namespace

SyncChange SyncChange::fromJson(const Json& o)
{
    if (!o.is_object()) {
        throw SyncDataError(QStringLiteral("change is not an object"));
    }
    SyncChange c;
    c.opId = requiredText(o, "opId");
    c.itemId = requiredText(o, "itemId");
    c.opType = requiredText(o, "opType");
    c.sourceDeviceId = requiredText(o, "sourceDeviceId");
    const auto ts = o.find("timestamp");
    if (ts == o.end()) {
        throw SyncDataError(QStringLiteral("change: \"timestamp\" must be an integer"));
    }
    c.timestamp = integer(*ts, "timestamp");
    const auto seq = o.find("sequence");
    // A missing or null sequence leaves the default 0, below the first number an origin gives out,
    // which is 1.
    if (seq != o.end() && !seq->is_null()) {
        c.sequence = integer(*seq, "sequence");
    }
    const auto links = o.find("links");
    // Absent links stay none while an empty list becomes a list without entries; toJson keeps the
    // two apart by writing an empty array only for the latter.
    if (links != o.end() && !links->is_null()) {
        if (!links->is_array()) {
            throw SyncDataError(QStringLiteral("change: \"links\" must be a list"));
        }
        QList<Json> list;
        for (const Json& l : *links) {
            if (!l.is_object()) {
                throw SyncDataError(QStringLiteral("change: each link must be an object"));
            }
            list.append(l);
        }
        c.links = std::move(list);
    }
    c.item = optionalObject(o, "item");
    c.taskIndex = optionalObject(o, "taskIndex");
    c.noteIndex = optionalObject(o, "noteIndex");
    c.share = optionalObject(o, "share");
    c.contact = optionalObject(o, "contact");
    c.file = optionalObject(o, "file");
    return c;
}

Json SyncChange::toJson() const
{
    Json j;
    j["opId"] = opId.toStdString();
    j["itemId"] = itemId.toStdString();
    j["opType"] = opType.toStdString();
    j["timestamp"] = timestamp;
    j["sourceDeviceId"] = sourceDeviceId.toStdString();
    j["sequence"] = sequence;
    if (item) {
        j["item"] = *item;
    }
    if (links) {
        Json list = Json::array();
        for (const Json& l : *links) {
            list.push_back(l);
        }
        j["links"] = std::move(list);
    }
    // Pointers to the optionals let one loop cover these bodies without copying them first: *body
    // is the optional, **body its JSON.
    for (const auto& [key, body] :
         {std::pair{"taskIndex", &taskIndex}, std::pair{"noteIndex", &noteIndex}, std::pair{"share", &share},
          std::pair{"contact", &contact}, std::pair{"file", &file}}) {
        if (*body) {
            j[key] = **body;
        }
    }
    return j;
}

QList<SyncChange> changesFromJson(const Json& array)
{
    if (!array.is_array()) {
        throw SyncDataError(QStringLiteral("changes must be a list"));
    }
    QList<SyncChange> out;
    out.reserve(qsizetype(array.size()));
    for (const Json& c : array) {
        out.append(SyncChange::fromJson(c));
    }
    return out;
}

} // namespace quorvan::sync
