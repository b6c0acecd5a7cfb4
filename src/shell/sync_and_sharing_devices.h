#pragma once

#include "services/app/device_labels.h"

namespace quorvan {

class SharingViewModel;
namespace sync {
class LocalSyncManager;
}

// The other devices as local sync (the user's paired devices) and sharing (the contacts the
// sharing view model has loaded) know them.
class SyncAndSharingDevices final : public KnownDevices {
    Q_OBJECT
  public:
    SyncAndSharingDevices(sync::LocalSyncManager& sync, SharingViewModel& people, QObject* parent = nullptr);

    QList<DeviceLabelSources::PairedDevice> pairedDevices() const override;
    std::optional<DeviceLabelSources::Contact> contactById(const QString& contactId) const override;

  private:
    sync::LocalSyncManager& m_sync;
    SharingViewModel& m_people;
};

} // namespace quorvan
