/*
 * Finds a name or contact e-mail for a device id by asking the sources in a fixed order: this
 * device, then the paired devices, then the sharing contacts. Either callback may be unset, and
 * that source then counts as empty. label() joins the name found to the short code.
 */
#include "services/app/device_label_resolver.h"

#include "services/app/device_info_service.h"

namespace quorvan {

DeviceLabelResolver::DeviceLabelResolver(DeviceLabelSources sources) : m_sources(std::move(sources)) {}

bool DeviceLabelResolver::isThisDevice(const QString& deviceId) const
{
    // Until this device's id has been read it is empty, and without the first test an empty id
    // would pass as this device.
    return !m_sources.thisDeviceId.isEmpty() && deviceId == m_sources.thisDeviceId;
}

bool DeviceLabelResolver::isPairedDevice(const QString& deviceId) const
{
    if (!m_sources.pairedDevices) {
        return false;
    }
    for (const auto& device : m_sources.pairedDevices()) {
        if (device.deviceId == deviceId) {
            return true;
        }
    }
    return false;
}

std::optional<QString> DeviceLabelResolver::nameFor(const QString& deviceId) const
{
    if (deviceId.isEmpty()) {
        return std::nullopt;
    }
    if (isThisDevice(deviceId)) {
        return m_sources.thisDeviceName;
    }
    if (m_sources.pairedDevices) {
        for (const auto& device : m_sources.pairedDevices()) {
            if (device.deviceId == deviceId) {
                // The first match decides, even with an empty name: the contacts are not asked
                // then, and label() shows the code alone.
                return device.deviceName;
            }
        }
    }
    if (m_sources.contactById) {
        if (const auto contact = m_sources.contactById(deviceId)) {
            return contact->contactName;
        }
    }
    return std::nullopt;
}

QString DeviceLabelResolver::label(const QString& deviceId) const
{
    const QString code = deviceShortCode(deviceId);
    const auto name = nameFor(deviceId);
    if (!name || name->isEmpty()) {
        return code;
    }
    // For the id "abc" named "Laptop" this gives "Laptop · BA78".
    return *name + QStringLiteral(" \u00B7 ") + code;
}

std::optional<QString> DeviceLabelResolver::contactEmailFor(const std::optional<QString>& deviceId) const
{
    // This device and paired ones are the user's own, so they yield no e-mail even if a contact
    // has the same id.
    if (!deviceId || deviceId->isEmpty() || isThisDevice(*deviceId) || isPairedDevice(*deviceId)) {
        return std::nullopt;
    }
    if (!m_sources.contactById) {
        return std::nullopt;
    }
    const auto contact = m_sources.contactById(*deviceId);
    if (!contact || contact->contactEmail.isEmpty()) {
        return std::nullopt;
    }
    return contact->contactEmail;
}

} // namespace quorvan
