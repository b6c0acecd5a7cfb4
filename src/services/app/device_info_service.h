#pragma once

#include "foundation/runtime/task_scope.h"
#include "store/logic/device_identity.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

template <typename T> class QPromise;

namespace quorvan {

class SecureStore;

// Four characters naming a device to people: the first two bytes of SHA-256 over the id's
// UTF-8 bytes in upper-case hex ("abc" gives "BA78"); "----" for an empty id.
QString deviceShortCode(const QString& deviceId);

// This installation's identity, kept in the secure store: a random id made on first read and
// replaced only by regenerateDeviceId, and a device name. Failures of the store reach the caller.
class DeviceInfoService : public QObject, public DeviceIdentity {
    Q_OBJECT
  public:
    static constexpr const char* kDeviceIdKey = "device_id";
    static constexpr const char* kPreviousDeviceIdKey = "previous_device_id";
    static constexpr const char* kDeviceNameKey = "device_name";
    static constexpr const char* kDefaultDeviceName = "Linux Device";

    explicit DeviceInfoService(SecureStore& store);
    ~DeviceInfoService() override;

    // The stored id; a new random UUID (stored) when there is none. Reads are serialised so
    // that two first reads cannot make two ids.
    QCoro::Task<QString> getDeviceId();
    // Moves the current id to "previous_device_id" (when there is one) and stores a new one.
    QCoro::Task<QString> regenerateDeviceId();
    QCoro::Task<std::optional<QString>> getPreviousDeviceId();
    QCoro::Task<> clearPreviousDeviceId();
    // The stored name, or "Linux Device".
    QCoro::Task<QString> getDeviceName();

    // DeviceIdentity
    QCoro::Task<QString> deviceId() override { return getDeviceId(); }
    QString label() const override;

  Q_SIGNALS:
    // regenerateDeviceId stored `deviceId` as this device's id.
    void deviceIdChanged(const QString& deviceId);

  private:
    QCoro::Task<QString> readOrCreateId(TaskGuard alive);
    QCoro::Task<QString> replaceId(TaskGuard alive);
    // Waits for the id operation in flight, if any.
    QCoro::Task<> waitTurn(TaskGuard alive);

    SecureStore& m_store;
    std::optional<QString> m_name;
    std::shared_ptr<QPromise<void>> m_busy;
    // A caller that went away leaves its id operation running; it stops once this service is gone.
    TaskScope m_scope{QStringLiteral("DeviceInfoService")};
};

} // namespace quorvan
