/*
 * Gives the server's parts one clock and one form of JSON answer. Both error helpers end in
 * json(), so a change there reaches their replies too. A clock set in the inputs takes the place
 * of system time, in milliseconds since the epoch.
 */
#include "services/sync/server/sync_server_context.h"

#include <QDateTime>

namespace quorvan::sync {

qint64 SyncServerInputs::now() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

SyncReply SyncServerPart::json(int status, const Payload& body)
{
    return {status, QByteArray::fromStdString(body.dump())};
}

SyncReply SyncServerPart::error(int status, const QString& message)
{
    return json(status, Payload{{"error", message.toStdString()}});
}

SyncReply SyncServerPart::wrongDevice(const QString& expected, const QString& actual)
{
    return json(409, Payload{{"error", "wrong_device"},
                             {"expected", expected.toStdString()},
                             {"actual", actual.toStdString()}});
}

std::optional<QString> SyncServerPart::textOf(const Payload& body, const char* key)
{
    const auto it = body.find(key);
    // A member of another type counts as absent, so get() never meets a non-text value.
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

} // namespace quorvan::sync
