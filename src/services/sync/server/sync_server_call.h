#pragma once

#include "services/sync/server/sync_server.h"

namespace quorvan::sync {

// One request while the server handles it: what the gate found out about the sender, and what
// the package guard remembers for the reply.
struct SyncServer::Call {
    SyncServerRequest request;
    QString route; // the path without its leading "/"
    QString ownId;
    std::optional<db::AllowedDevice> device;
    std::optional<db::SharingContact> contact;
    QString requestId;
    bool previousKeyMark = false;

    // Traffic between people, under the sharing keys. An own device asking for the bridges
    // speaks under the sync keys, as on its own routes.
    bool isSharing() const { return route.startsWith(QLatin1String("sharing/")) && !device; }
    QString sender() const { return request.header("X-Device-Id").value_or(QString()); }
};

} // namespace quorvan::sync
