#include "services/app/device_info_service.h"

#include "foundation/runtime/secure_store.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QPromise>
#include <QUuid>

namespace quorvan {

namespace {

QString newDeviceId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Releases the turn when the id operation ends, also on failure.
struct TurnRelease {
    std::shared_ptr<QPromise<void>>& slot;
    std::shared_ptr<QPromise<void>> mine;
    ~TurnRelease()
    {
        if (slot == mine) {
            slot.reset();
        }
        mine->finish();
    }
};

} // namespace

QString deviceShortCode(const QString& deviceId)
{
    if (deviceId.isEmpty()) {
        return QStringLiteral("----");
    }
    const QByteArray digest = QCryptographicHash::hash(deviceId.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(2).toHex()).toUpper();
}

DeviceInfoService::DeviceInfoService(SecureStore& store) : m_store(store) {}

DeviceInfoService::~DeviceInfoService() = default;

QCoro::Task<> DeviceInfoService::waitTurn()
{
    while (m_busy) {
        const QFuture<void> pending = m_busy->future();
        co_await pending;
    }
}

QCoro::Task<QString> DeviceInfoService::getDeviceId()
{
    co_await waitTurn();
    m_busy = std::make_shared<QPromise<void>>();
    m_busy->start();
    TurnRelease release{m_busy, m_busy};
    co_return co_await readOrCreateId();
}

QCoro::Task<QString> DeviceInfoService::regenerateDeviceId()
{
    co_await waitTurn();
    m_busy = std::make_shared<QPromise<void>>();
    m_busy->start();
    TurnRelease release{m_busy, m_busy};
    co_return co_await replaceId();
}

QCoro::Task<QString> DeviceInfoService::readOrCreateId()
{
    const QString key = QString::fromLatin1(kDeviceIdKey);
    // An empty stored id is treated as missing: every change and message carries this id.
    if (const auto stored = co_await m_store.read(key); stored && !stored->isEmpty()) {
        co_return *stored;
    }
    const QString id = newDeviceId();
    co_await m_store.write(key, id);
    co_return id;
}

QCoro::Task<QString> DeviceInfoService::replaceId()
{
    const QString key = QString::fromLatin1(kDeviceIdKey);
    if (const auto current = co_await m_store.read(key); current && !current->isEmpty()) {
        co_await m_store.write(QString::fromLatin1(kPreviousDeviceIdKey), *current);
    }
    const QString id = newDeviceId();
    co_await m_store.write(key, id);
    co_return id;
}

QCoro::Task<std::optional<QString>> DeviceInfoService::getPreviousDeviceId()
{
    co_return co_await m_store.read(QString::fromLatin1(kPreviousDeviceIdKey));
}

QCoro::Task<> DeviceInfoService::clearPreviousDeviceId()
{
    co_await m_store.remove(QString::fromLatin1(kPreviousDeviceIdKey));
}

QCoro::Task<QString> DeviceInfoService::getDeviceName()
{
    if (const auto stored = co_await m_store.read(QString::fromLatin1(kDeviceNameKey));
        stored && !stored->isEmpty()) {
        m_name = *stored;
        co_return *stored;
    }
    co_return QString::fromLatin1(kDefaultDeviceName);
}

QString DeviceInfoService::label() const
{
    return m_name.value_or(QString::fromLatin1(kDefaultDeviceName));
}

} // namespace quorvan
