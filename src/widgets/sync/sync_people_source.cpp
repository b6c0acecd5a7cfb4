#include "widgets/sync/sync_people_source.h"

#include "services/sharing/sharing_contacts_registry.h"

#include <QHash>

namespace quorvan::syncui {

QString SharingUser::displayLabel() const
{
    for (const db::SharingContact& c : contacts) {
        if (c.contactEmail && !c.contactEmail->isEmpty()) {
            return *c.contactEmail;
        }
    }
    if (!contacts.isEmpty()) {
        return contacts.first().contactName;
    }
    return userIdHash;
}

RegistryPeopleSource::RegistryPeopleSource(sharing::SharingContactsRegistry& registry,
                                           LocalSyncBackend& backend, QObject* parent)
    : SyncPeopleSource(parent), m_registry(registry), m_backend(backend)
{
    connect(&m_backend, &LocalSyncBackend::changed, this, &SyncPeopleSource::changed);
}

bool RegistryPeopleSource::isContactOnline(const QString& contactId) const
{
    return m_backend.getDiscoveredDevice(contactId).has_value();
}

std::optional<QString> RegistryPeopleSource::appVersionOf(const QString& contactId) const
{
    return m_backend.peerAppVersion(contactId);
}

std::optional<QString> RegistryPeopleSource::ownDeviceLabel(const QString& deviceId) const
{
    if (deviceId.isEmpty()) {
        return std::nullopt;
    }
    for (const db::AllowedDevice& d : m_backend.pairedDevices()) {
        if (d.deviceId == deviceId) {
            return d.vaultTitle.value_or(d.deviceName);
        }
    }
    return std::nullopt;
}

QList<NearbyDevice> RegistryPeopleSource::nearbySharingDevices() const
{
    return m_backend.nearbyDevices();
}

std::optional<NearbyDevice> RegistryPeopleSource::getDiscoveredSharingDevice(const QString& contactId) const
{
    return m_backend.getDiscoveredDevice(contactId);
}

QCoro::Task<void> RegistryPeopleSource::loadContacts()
{
    const auto alive = m_tasks.guard();
    const QList<sharing::SharingContact> all = co_await m_registry.getActiveContacts();
    alive.check();
    QList<db::SharingContact> own;
    QHash<QString, SharingUser> siblings;
    QStringList order;
    for (const sharing::SharingContact& c : all) {
        if (c.hasKey()) {
            own << c;
            continue;
        }
        // A keyless contact stands for a person another own device holds the connection to.
        if (!siblings.contains(c.userIdHash)) {
            order << c.userIdHash;
            siblings[c.userIdHash].userIdHash = c.userIdHash;
        }
        siblings[c.userIdHash].contacts << c;
    }
    QStringList ownUsers;
    for (const db::SharingContact& c : own) {
        ownUsers << c.userIdHash;
    }
    m_contacts = own;
    m_siblings.clear();
    for (const QString& hash : order) {
        if (!ownUsers.contains(hash)) {
            m_siblings << siblings.value(hash);
        }
    }
    Q_EMIT changed();
}

} // namespace quorvan::syncui
