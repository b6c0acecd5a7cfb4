#pragma once

#include "database/db/tables.h"
#include "services/sync/server/sync_http_endpoint.h"

#include <QString>

#include <optional>

namespace quorvan::sync {

// One request while the server handles it: what the gate found out about the sender, and what
// the package guard remembers for the reply.
struct SyncServerCall {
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
    // The user started this run; the auto-sync switches do not hold it back.
    bool isManual() const { return request.header("X-Manual-Sync") == QLatin1String("1"); }
};

} // namespace quorvan::sync
