/*
 * Reads a route's body ceiling from the server's route table and caps a sender's limit with it.
 */
#include "services/sync/server/sync_route_ceilings.h"

#include "services/sync/server/sync_server.h"

#include <algorithm>

namespace quorvan::sync {

std::optional<qint64> SyncRouteCeilings::forRoute(const QString& route)
{
    const std::optional<SyncRouteRule> rule = SyncServer::ruleOf(route);
    return rule ? rule->ceiling : std::optional<qint64>(kNoticeBytes);
}

qint64 SyncRouteCeilings::cap(const QString& route, qint64 senderLimit)
{
    const auto ceiling = forRoute(route);
    // A ceiling of 16 KiB and a limit of 1 MiB give 16 KiB.
    return ceiling ? std::min(*ceiling, senderLimit) : senderLimit;
}

} // namespace quorvan::sync
