#pragma once

#include <QMap>
#include <QString>

#include <optional>

namespace quorvan::sync {

// One peer found on the network (or met through a probe, hello or inbound sync).
struct DiscoveredDevice {
    QString deviceId;
    // The clear name of the advert, or the paired name for an entry built by presence.
    QString deviceName;
    QString host;
    int port = 0;
    std::optional<QString> appVersion;
    std::optional<int> protocol;
    // Sealed label parts "n0", "n1", ...
    QMap<QString, QString> labelParts;
    // Taken from the opened label (set only on the copies the pairing dialog gets).
    std::optional<QString> vaultTitle;

    bool operator==(const DiscoveredDevice&) const = default;
};

} // namespace quorvan::sync
