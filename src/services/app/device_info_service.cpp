/*
 * Keeps the device's id and name in the secure store and lets one id operation run at a time.
 * Reading and replacing the id both wait for their turn, publish a promise in m_busy, do their
 * store work and release the turn through TurnRelease. The previous id and the name are read
 * without taking a turn. After a wait the alive guard is checked before members are used again,
 * since the service may have gone meanwhile.
 */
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
    TaskGuard alive;
    std::shared_ptr<QPromise<void>>& slot; // the service's own: only touched while it stands
    std::shared_ptr<QPromise<void>> mine;
    ~TurnRelease()
    {
        // The slot is emptied before finish() wakes the waiters, so they don't find this finished
        // promise and wait on it again.
        if (alive.ownerAlive() && slot == mine) {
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

QCoro::Task<> DeviceInfoService::waitTurn(TaskGuard alive)
{
    // A loop, because several callers may wait on the same promise. The first to wake takes the
    // turn and sets m_busy again; the next sees that and waits for the new promise.
    while (m_busy) {
        const QFuture<void> pending = m_busy->future();
        co_await pending;
        alive.check();
    }
}

QCoro::Task<QString> DeviceInfoService::getDeviceId()
{
    const TaskGuard alive = m_scope.guard();
    co_await waitTurn(alive);
    // No await may come between the end of the wait and this assignment, or a second caller could
    // take the same turn.
    m_busy = std::make_shared<QPromise<void>>();
    m_busy->start();
    TurnRelease release{alive, m_busy, m_busy};
    co_return co_await readOrCreateId(alive);
}

QCoro::Task<QString> DeviceInfoService::regenerateDeviceId()
{
    const TaskGuard alive = m_scope.guard();
    co_await waitTurn(alive);
    m_busy = std::make_shared<QPromise<void>>();
    m_busy->start();
    TurnRelease release{alive, m_busy, m_busy};
    const QString id = co_await replaceId(alive);
    alive.check();
    Q_EMIT deviceIdChanged(id);
    co_return id;
}

QCoro::Task<QString> DeviceInfoService::readOrCreateId(TaskGuard alive)
{
    const QString key = QString::fromLatin1(kDeviceIdKey);
    const auto stored = co_await m_store.read(key);
    alive.check();
    // An empty stored id is treated as missing: every change and message carries this id.
    if (stored && !stored->isEmpty()) {
        co_return *stored;
    }
    const QString id = newDeviceId();
    // The id is handed out only after the write has succeeded, so a failed write can't leave a
    // caller with an id that was never stored.
    co_await m_store.write(key, id);
    co_return id;
}

QCoro::Task<QString> DeviceInfoService::replaceId(TaskGuard alive)
{
    const QString key = QString::fromLatin1(kDeviceIdKey);
    const auto current = co_await m_store.read(key);
    alive.check();
    if (current && !current->isEmpty()) {
        // The old id is saved before it is overwritten. If the second write fails, the device
        // still has its current id.
        co_await m_store.write(QString::fromLatin1(kPreviousDeviceIdKey), *current);
        alive.check();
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
    const TaskGuard alive = m_scope.guard();
    const auto stored = co_await m_store.read(QString::fromLatin1(kDeviceNameKey));
    alive.check();
    if (stored && !stored->isEmpty()) {
        // Remembered for label(), which can't wait for the store and gives the default name until
        // a stored one has been read here.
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
