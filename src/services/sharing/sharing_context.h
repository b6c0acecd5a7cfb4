#pragma once

#include "foundation/crypto/secret_key.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan {
class DeviceIdentity;
class ItemsRepository;
class VaultFilesRepository;
namespace db {
class AppDatabase;
}
} // namespace quorvan

namespace quorvan::sharing {

class SharingBookkeeping;
class SharingContactsRegistry;
class SharingEngine;
class SharingRepository;
class SharingRequestTransport;

// A sharing device seen on the network now.
struct NearbySharingDevice {
    QString deviceId;
    QString host;
    int port = 0;
};

// What sharing needs of discovery and of the local sync server: who is on the network now,
// this device's own server port (never probed as a contact) and the protocol a device announced.
class SharingPresence {
  public:
    virtual ~SharingPresence() = default;
    virtual QList<NearbySharingDevice> currentSharingDevices() const = 0;
    virtual int ownServerPort() const = 0;
    // True when the device announced a sharing protocol below 3; one that announced none is current.
    virtual bool isLegacyPeer(const QString& deviceId) const = 0;
};

// The services every sharing flow works with, owned by the composition root.
struct SharingContext {
    db::AppDatabase& database;
    SharingRepository& shares;
    SharingContactsRegistry& contacts;
    SharingBookkeeping& books;
    SharingEngine& engine;
    SharingRequestTransport& transport; // the health probes
    ItemsRepository& items;
    DeviceIdentity& device;
    SharingPresence& presence;
    std::function<SecretKeyPtr()> dataKey;             // none while the vault is locked
    std::function<std::optional<QString>()> userEmail; // the signed-in account's address
    std::function<VaultFilesRepository*()> files = [] { return nullptr; };

    std::optional<QString> ownUserIdHash() const;
};

} // namespace quorvan::sharing
