#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace quorvan {

// What the resolver reads: this device as its identity names it (empty until it has been read),
// the user's paired devices and the sharing contacts.
struct DeviceLabelSources {
    struct PairedDevice {
        QString deviceId;
        QString deviceName;
    };
    struct Contact {
        QString contactName;
        QString contactEmail;
    };
    QString thisDeviceId;
    QString thisDeviceName;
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

  private:
    bool isThisDevice(const QString& deviceId) const;
    bool isPairedDevice(const QString& deviceId) const;

    DeviceLabelSources m_sources;
};

} // namespace quorvan
