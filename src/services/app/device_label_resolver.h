#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace quorvan {

// What the resolver reads of the local-sync and sharing view models. Those view models fill
// it when they exist; until then the sources are empty and only this device is known.
struct DeviceLabelSources {
    struct PairedDevice {
        QString deviceId;
        QString deviceName;
    };
    struct Contact {
        QString contactName;
        QString contactEmail;
    };
    // This device's name and short code as the local-sync view model holds them.
    QString thisDeviceName;
    QString thisDeviceShortCode;
    std::function<QList<PairedDevice>()> pairedDevices;
    std::function<std::optional<Contact>(const QString& contactId)> contactById;
};

// Turns a device id from an item's history into a readable label.
class DeviceLabelResolver {
  public:
    explicit DeviceLabelResolver(DeviceLabelSources sources);

    // "name · CODE", or the short code alone when no name is known.
    QString label(const QString& deviceId) const;
    std::optional<QString> nameFor(const QString& deviceId) const;
    std::optional<QString> contactEmailFor(const std::optional<QString>& deviceId) const;

    // Installed by the local-sync and sharing view models; DeviceLabelResolver::current() reads it.
    static void setSourceProvider(std::function<DeviceLabelSources()> provider);
    static DeviceLabelResolver current();

  private:
    bool isThisDevice(const QString& deviceId) const;
    bool isPairedDevice(const QString& deviceId) const;

    DeviceLabelSources m_sources;
};

} // namespace quorvan
