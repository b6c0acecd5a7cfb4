/*
 * Fetches this device's id and name from the backend at construction, and looks again whenever the
 * backend reports a change. The short code is derived from the id, and changed() follows once all
 * three values are set. Switching sync on for pairing is the one operation with logic of its own;
 * it turns a failure into a plain false.
 */
#include "viewmodels/local_sync_view_model.h"

#include "services/app/device_info_service.h"

#include <QLoggingCategory>

namespace quorvan {

Q_LOGGING_CATEGORY(lcLocalSyncViewModel, "quorvan.ui.localsync")

LocalSyncViewModel::LocalSyncViewModel(syncui::LocalSyncBackend& backend, QObject* parent)
    : QObject(parent), m_backend(backend)
{
    connect(&m_backend, &syncui::LocalSyncBackend::changed, this, &LocalSyncViewModel::onBackendChanged);
    m_tasks.start(loadLocalDeviceInfo(), "loading this device's name");
}

LocalSyncViewModel::~LocalSyncViewModel()
{
    // Cut the link before the members go, so that no backend signal can start a task on a
    // half-destroyed object.
    disconnect(&m_backend, nullptr, this, nullptr);
}

QCoro::Task<bool> LocalSyncViewModel::switchOnForPairing()
{
    if (isEnabled()) {
        co_return true;
    }
    try {
        co_await enableLocalSync();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSyncViewModel) << "Local sync could not be switched on:" << e.what();
        co_return false;
    }
    co_return true;
}

QCoro::Task<void> LocalSyncViewModel::loadLocalDeviceInfo()
{
    const auto alive = m_tasks.guard();
    const QString id = co_await m_backend.getLocalDeviceId();
    alive.check();
    const QString name = co_await m_backend.getLocalDeviceName();
    alive.check();
    // Set only after both lookups have succeeded, with no suspension in between, so a reader never
    // sees the id of one device beside the name of another.
    m_localDeviceId = id;
    m_localDeviceName = name;
    m_localShortCode = deviceShortCode(id);
    Q_EMIT changed();
}

void LocalSyncViewModel::onBackendChanged()
{
    m_tasks.start(refreshLocalDeviceInfoIfChanged(), "refreshing this device's name");
    Q_EMIT changed();
}

QCoro::Task<void> LocalSyncViewModel::refreshLocalDeviceInfoIfChanged()
{
    if (m_refreshing) {
        co_return;
    }
    // Signals that arrive during a refresh start no second one. Every way out has to lower this
    // flag again, or no later refresh would run.
    m_refreshing = true;
    const auto alive = m_tasks.guard();
    try {
        const QString id = co_await m_backend.getLocalDeviceId();
        alive.check();
        // Before the first load the stored id is an empty optional, which equals no string, so the
        // name is fetched in that case too.
        if (m_localDeviceId == id) {
            m_refreshing = false;
            co_return;
        }
        const QString name = co_await m_backend.getLocalDeviceName();
        alive.check();
        m_localDeviceId = id;
        m_localDeviceName = name;
        m_localShortCode = deviceShortCode(id);
        m_refreshing = false;
        Q_EMIT changed();
    } catch (const std::exception&) {
        m_refreshing = false;
        throw;
    }
}

} // namespace quorvan
