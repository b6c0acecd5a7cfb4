/*
 * Answers which other devices are known from two live sources, local sync and the sharing view
 * model. Nothing is cached: each query reads its source again, and a change in either source is
 * passed on as this object's own changed signal. Both sources are held by reference and must
 * outlive it.
 */
#include "shell/sync_and_sharing_devices.h"

#include "services/local_sync/local_sync_manager.h"
#include "viewmodels/sharing_view_model.h"

namespace quorvan {

SyncAndSharingDevices::SyncAndSharingDevices(sync::LocalSyncManager& sync, SharingViewModel& people,
                                             QObject* parent)
    : KnownDevices(parent), m_sync(sync), m_people(people)
{
    connect(&m_sync, &sync::LocalSyncManager::changed, this, &KnownDevices::changed);
    connect(&m_people, &SharingViewModel::changed, this, &KnownDevices::changed);
}

QList<DeviceLabelSources::PairedDevice> SyncAndSharingDevices::pairedDevices() const
{
    QList<DeviceLabelSources::PairedDevice> devices;
    for (const db::AllowedDevice& d : m_sync.pairedDevices()) {
        devices << DeviceLabelSources::PairedDevice{d.deviceId, d.deviceName};
    }
    return devices;
}

std::optional<DeviceLabelSources::Contact> SyncAndSharingDevices::contactById(const QString& contactId) const
{
    for (const sharing::SharingContact& c : m_people.contacts()) {
        if (c.contactId == contactId) {
            // A contact without an e-mail address gets an empty string, not a missing value.
            return DeviceLabelSources::Contact{c.contactName, c.contactEmail.value_or(QString())};
        }
    }
    return std::nullopt;
}

} // namespace quorvan
