#pragma once

#include "services/local_sync/local_sync_context.h"
#include "services/local_sync/peer_book.h"

#include <QSet>

namespace quorvan::sync {

class PeerPresence;
class SyncRuns;

// The unpair notices a device owes peers that were away when it removed them: kept in the
// settings, so that they go out once the peer is seen again, after a restart too.
class PendingDisconnects {
  public:
    explicit PendingDisconnects(SettingsStore& settings) : m_settings(settings) {}

    // Owes `deviceId` a notice; `everywhere`: the device was removed from every own device.
    QCoro::Task<void> add(QString deviceId, bool everywhere);
    QCoro::Task<QStringList> devices();
    QCoro::Task<QSet<QString>> removedEverywhere();
    // Only `staying` is still owed, each as removed everywhere when it was so before.
    QCoro::Task<void> keepOnly(QStringList staying, QSet<QString> everywhere);

  private:
    QCoro::Task<void> saveDevices(QStringList ids);
    QCoro::Task<void> saveEverywhere(QSet<QString> ids);

    SettingsStore& m_settings;
};

// Removing paired devices: the user's removal (from this device or from all), the unpair
// notices to the device and the rest of the mesh, the notices owed to devices that were away,
// and the notices other devices send here.
class DeviceRemoval : public LocalSyncPart {
  public:
    struct UnpairTarget {
        db::AllowedDevice device;
        SyncEndpoint at;
    };

    DeviceRemoval(const LocalSyncContext& context, PeerPresence& presence, SyncRuns& runs);

    QCoro::Task<void> removeDevice(QString deviceId, bool everywhere);
    QCoro::Task<void> onUnpaired(UnpairNotice notice);
    // Sends the notices owed to the devices discovered now.
    QCoro::Task<void> flushPendingDisconnects(QSet<QString> visibleIds);
    // Tells each that this device left (local sync goes off); waits for all, failures ignored.
    QCoro::Task<void> notifyUnpairToAll(QList<UnpairTarget> targets);

  private:
    QCoro::Task<bool> sendUnpairTo(db::AllowedDevice device, bool everywhere);
    QCoro::Task<void> forwardUnpairToMesh(QString removedId, QString exceptId);

    PeerPresence& m_presence;
    SyncRuns& m_runs;
    PendingDisconnects m_pending;
    bool m_flushingDisconnects = false;

    TaskScope m_tasks{QStringLiteral("DeviceRemoval")};
};

} // namespace quorvan::sync
