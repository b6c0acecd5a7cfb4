/*
 * Reads and writes task statuses as JSON, finds them by id and supplies the default three. Colours
 * are held as ARGB numbers but written as "#RRGGBB", so alpha is dropped on writing, and a colour
 * read back from that form is opaque.
 */
#include "database/models/task_status.h"

#include "database/models/item_store_error.h"

#include <nlohmann/json.hpp>

namespace quorvan {

namespace {

QString requiredString(const nlohmann::ordered_json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        throw ItemStoreError(
            QStringLiteral("Task status member \"%1\" is missing or not a string").arg(QLatin1String(name)));
    }
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

TaskStatus TaskStatus::fromJson(const nlohmann::ordered_json& object)
{
    if (!object.is_object()) {
        throw ItemStoreError(QStringLiteral("Task status is not a JSON object"));
    }
    TaskStatus out;
    out.id = requiredString(object, "id");
    out.label = requiredString(object, "label");
    QString color = requiredString(object, "color");
    const int hash = color.indexOf(QLatin1Char('#'));
    // "#4285F4" becomes "0xFF4285F4", which supplies full alpha. "#804285F4" becomes
    // "0xFF804285F4", a ten-digit number that needs the 64-bit parse; the narrowing cast below
    // then cuts it to 0x804285F4.
    if (hash >= 0) {
        color.replace(hash, 1, QStringLiteral("0xFF"));
    }
    bool ok = false;
    // Text without a hex prefix is taken as a decimal ARGB number, so "4282549748" also yields
    // 0xFF4285F4.
    const quint64 value = color.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                              ? color.mid(2).toULongLong(&ok, 16)
                              : color.toULongLong(&ok, 10);
    if (!ok) {
        throw ItemStoreError(QStringLiteral("Task status colour is not a number"));
    }
    out.color = static_cast<std::uint32_t>(value); // eight digits after "#" bring their own alpha
    return out;
}

nlohmann::ordered_json TaskStatus::toJson() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id.toStdString();
    out["label"] = label.toStdString();
    // Padding to six digits keeps leading zeros: blue comes out as "#0000FF", not "#FF".
    out["color"] =
        QStringLiteral("#%1").arg(color & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper().toStdString();
    return out;
}

// With duplicate ids the first in list order wins, and the caller gets a copy.
std::optional<TaskStatus> TaskStatus::findById(const QList<TaskStatus>& statuses, const QString& id)
{
    for (const auto& status : statuses) {
        if (status.id == id) {
            return status;
        }
    }
    return std::nullopt;
}

// For the three built-in ids the stored label is ignored; any other id shows its label as it
// stands.
QString TaskStatus::getLocalizedLabel(const std::function<QString(const QString&)>& lookup) const
{
    if (id == QLatin1String(kStatusTodo)) {
        return lookup(QStringLiteral("taskStatusTodo"));
    }
    if (id == QLatin1String(kStatusInProgress)) {
        return lookup(QStringLiteral("taskStatusInProgress"));
    }
    if (id == QLatin1String(kStatusDone)) {
        return lookup(QStringLiteral("done"));
    }
    return label;
}

QList<TaskStatus> defaultTaskStatuses()
{
    // These ids have to equal the kStatus constants, since getLocalizedLabel recognises built-in
    // statuses by them.
    return {{QStringLiteral("todo"), QStringLiteral("To Do"), 0xFF4285F4},
            {QStringLiteral("in_progress"), QStringLiteral("In Progress"), 0xFFFBBC04},
            {QStringLiteral("done"), QStringLiteral("Done"), 0xFF34A853}};
}

} // namespace quorvan
