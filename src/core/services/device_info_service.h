#pragma once

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvan {

class SecureStore;

// This installation's identity towards the account service, kept in the secure store.
class DeviceInfoService {
  public:
    static constexpr const char* kDeviceIdKey = "device_id";
    static constexpr const char* kDeviceNameKey = "device_name";

    explicit DeviceInfoService(SecureStore& store) : m_store(store) {}

    // The stored id; a new random UUID (stored) when there is none. Store failures reach the caller.
    QCoro::Task<QString> getDeviceId();
    // The stored name, or "Linux Device".
    QCoro::Task<QString> getDeviceName();

  private:
    SecureStore& m_store;
};

} // namespace quorvan
