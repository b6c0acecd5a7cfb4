/*
 * Answers the local-sync interface with fixed, inactive results: no server, no discovery, no
 * devices online and nothing syncing. Commands complete at once without effect, the two device
 * syncs return an error result, and starting a pairing throws. The answers do not depend on the
 * inputs held in State or on whether initialize() has run.
 */
#include "core/sync/manager/local_sync_manager.h"

namespace quorvan::sync {

namespace {
QString pairingReasonText(PairingFailureReason reason)
{
    // Indexed by the numeric value of the reason, so the order must match the enum: value 1 reads
    // "unreachable". A reason added to the enum needs its name at the same position, or the index
    // runs past the 11 entries.
    static const char* const names[] = {"selfDevice",        "unreachable",   "wrongDevice",
                                        "sameUser",          "differentUser", "alreadyConnected",
                                        "wouldDoubleBridge", "codeExpired",   "invalidCode",
                                        "wrongEnvironment",  "notVerified"};
    return QString::fromLatin1(names[int(reason)]);
}
} // namespace

PairingException::PairingException(PairingFailureReason reason, bool isSharing,
                                   std::optional<QString> existingDeviceName)
    : QuorvanError(QStringLiteral("Pairing failed: ") + pairingReasonText(reason)), m_reason(reason),
      m_isSharing(isSharing), m_existingDeviceName(std::move(existingDeviceName))
{
}

struct LocalSyncManager::State {
    explicit State(LocalSyncInputs in) : inputs(std::move(in)) {}
    LocalSyncInputs inputs;
};

LocalSyncManager::LocalSyncManager(LocalSyncInputs inputs, QObject* parent)
    : QObject(parent), d(std::make_unique<State>(std::move(inputs)))
{
}

// Defaulted here and not in the class, because the unique_ptr needs the complete State type to
// destroy it.
LocalSyncManager::~LocalSyncManager() = default;

QCoro::Task<void> LocalSyncManager::initialize()
{
    m_initialized = true;
    // The co_return makes this a coroutine, so callers can await it although it never suspends on
    // other work.
    co_return;
}
QCoro::Task<void> LocalSyncManager::enableLocalSync()
{
    co_return;
}
QCoro::Task<void> LocalSyncManager::disableLocalSync()
{
    co_return;
}
QCoro::Task<bool> LocalSyncManager::ensureRunning()
{
    co_return false;
}
QCoro::Task<void> LocalSyncManager::stopServer()
{
    co_return;
}
void LocalSyncManager::dispose() {}
void LocalSyncManager::onVaultStateChanged() {}
void LocalSyncManager::onApplicationSuspending() {}
bool LocalSyncManager::isDiscoveryAvailable() const
{
    return false;
}
std::optional<std::chrono::milliseconds> LocalSyncManager::pairingCodeTimeRemaining() const
{
    return {};
}
SyncServer* LocalSyncManager::syncServer() const
{
    return nullptr;
}
QCoro::Task<QString> LocalSyncManager::getLocalDeviceId()
{
    // The absence of an id is an empty string here, not nullopt, so callers have to test for
    // emptiness.
    co_return QString();
}
QCoro::Task<QString> LocalSyncManager::getLocalDeviceName()
{
    co_return QString();
}
std::optional<int> LocalSyncManager::serverPort() const
{
    return {};
}
QList<SyncFailure> LocalSyncManager::syncFailures() const
{
    return {};
}
std::optional<SyncFailure> LocalSyncManager::lastSyncFailure() const
{
    return {};
}
bool LocalSyncManager::isAnySyncing() const
{
    return false;
}
bool LocalSyncManager::isDeviceSyncing(const QString&) const
{
    return false;
}
void LocalSyncManager::syncOwnDevicesNow() {}
QCoro::Task<void> LocalSyncManager::syncWithAllDevices()
{
    co_return;
}
QCoro::Task<SyncResult> LocalSyncManager::syncWithDevice(QString)
{
    // The failure is returned as a result and not thrown, so callers must inspect it.
    // fullSyncWithDevice uses the same text.
    co_return SyncResult::error(QStringLiteral("Device not found or inactive"));
}
QCoro::Task<SyncResult> LocalSyncManager::fullSyncWithDevice(QString)
{
    co_return SyncResult::error(QStringLiteral("Device not found or inactive"));
}
QCoro::Task<void> LocalSyncManager::setAutoSync(QString, bool)
{
    co_return;
}
QCoro::Task<void> LocalSyncManager::refreshAll()
{
    co_return;
}
bool LocalSyncManager::isDeviceOnline(const QString&) const
{
    return false;
}
int LocalSyncManager::onlineDeviceCount() const
{
    return 0;
}
std::optional<DiscoveredDevice> LocalSyncManager::getDiscoveredDevice(const QString&) const
{
    return {};
}
std::optional<QString> LocalSyncManager::peerAppVersion(const QString&) const
{
    return {};
}
QCoro::Task<std::optional<QString>> LocalSyncManager::ownVaultTitle()
{
    co_return std::nullopt;
}
void LocalSyncManager::refreshDiscovery() {}
void LocalSyncManager::refreshAdvertisedLabel() {}
QCoro::Task<QString> LocalSyncManager::initiatePairing(DiscoveredDevice, bool, QString)
{
    // The co_return below is not reached, but its presence makes the function a coroutine. The
    // exception is therefore stored in the task and reaches the caller at co_await, not at the
    // call itself.
    throw PairingException(PairingFailureReason::unreachable, false);
    co_return QString();
}
QCoro::Task<bool> LocalSyncManager::confirmIncomingPairing(QString)
{
    co_return false;
}
QCoro::Task<void> LocalSyncManager::rejectIncomingPairing()
{
    co_return;
}
QCoro::Task<void> LocalSyncManager::cancelPairing(std::optional<DiscoveredDevice>)
{
    co_return;
}
QList<DiscoveredDevice> LocalSyncManager::unpairedNearbyDevices() const
{
    return {};
}
QCoro::Task<void> LocalSyncManager::removeDevice(QString, bool)
{
    co_return;
}
QCoro::Task<void> LocalSyncManager::wipeAllLocalData()
{
    co_return;
}

} // namespace quorvan::sync
