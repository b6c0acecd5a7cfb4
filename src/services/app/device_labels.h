#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/app/device_label_resolver.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

namespace quorvan {

class DeviceInfoService;

// What local sync and sharing know of other devices: the user's paired devices and the sharing
// contacts. The composition root joins the two; `changed` tells when either list changed.
class KnownDevices : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

    virtual QList<DeviceLabelSources::PairedDevice> pairedDevices() const = 0;
    virtual std::optional<DeviceLabelSources::Contact> contactById(const QString& contactId) const = 0;

  Q_SIGNALS:
    void changed();
};

// The names of the devices in items' histories, one set per registry: this device's id and name
// from the device identity, read as the registry starts and again when the id is replaced, and
// the other devices from what local sync and sharing know. Views that name a device read
// `resolver()` and follow `changed()`.
class DeviceLabels : public QObject {
    Q_OBJECT
  public:
    DeviceLabels(DeviceInfoService& device, std::unique_ptr<KnownDevices> others, QObject* parent = nullptr);
    ~DeviceLabels() override;

    // The labels as they are known now; it reads the other devices while this object stands.
    DeviceLabelResolver resolver() const;
    // Whether this device's id and name have been read.
    bool knowsThisDevice() const { return !m_thisDeviceId.isEmpty(); }

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<> readThisDevice();

    DeviceInfoService& m_device;
    std::unique_ptr<KnownDevices> m_others;
    QString m_thisDeviceId;
    QString m_thisDeviceName;
    TaskScope m_tasks{QStringLiteral("DeviceLabels")};
};

} // namespace quorvan
