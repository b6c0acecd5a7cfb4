/*
 * Answers two questions about this installation from the secure store, treating an empty stored
 * value like a missing one. A generated id is written back before it is returned, so later calls
 * find it.
 */
#include "core/services/device_info_service.h"

#include "core/services/secure_store.h"

#include <QUuid>

namespace quorvan {

QCoro::Task<QString> DeviceInfoService::getDeviceId()
{
    const QString key = QString::fromLatin1(kDeviceIdKey);
    if (const auto stored = co_await m_store.read(key); stored && !stored->isEmpty()) {
        co_return *stored;
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    co_await m_store.write(key, id);
    co_return id;
}

QCoro::Task<QString> DeviceInfoService::getDeviceName()
{
    if (const auto stored = co_await m_store.read(QString::fromLatin1(kDeviceNameKey));
        stored && !stored->isEmpty()) {
        co_return *stored;
    }
    // The fallback is not stored.
    co_return QStringLiteral("Linux Device");
}

} // namespace quorvan
