#pragma once

#include <QString>

#include <QCoro/QCoroTask>

namespace quorvan {

// This installation's identity as the item store needs it. The shell provides the real one
// (device id kept in the secure store); tests and tools use StaticDeviceIdentity.
class DeviceIdentity {
  public:
    virtual ~DeviceIdentity() = default;
    // Stable device id (a version-4 UUID); failures of the secure store are passed on.
    virtual QCoro::Task<QString> deviceId() = 0;
    // Display name of this device.
    virtual QString label() const = 0;
};

class StaticDeviceIdentity : public DeviceIdentity {
  public:
    StaticDeviceIdentity(QString id, QString label) : m_id(std::move(id)), m_label(std::move(label)) {}
    QCoro::Task<QString> deviceId() override
    {
        const QString id = m_id; // co_return would move from a member
        co_return id;
    }
    QString label() const override { return m_label; }

  private:
    QString m_id;
    QString m_label;
};

} // namespace quorvan
