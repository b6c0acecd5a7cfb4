// Presence of LocalSyncManager: which paired devices are online, which unpaired devices of the
// account stand ready, where each was last reached; hello, goodbye, advertising.

#include "foundation/runtime/secure_store.h"
#include "services/app/device_info_service.h"
#include "services/local_sync/local_sync_manager_state.h"
#include "services/sharing/sharing_services.h"

#include <QCoreApplication>
#include <QUrl>

#include <vector>

namespace quorvan::sync {

namespace {
constexpr int kProbeTimeoutMs = 5'000;
constexpr int kGoodbyeTimeoutMs = 3'000;
const QString kJoinedNotices = QStringLiteral("sync_joined_notices");
} // namespace

QList<int> LocalSyncManager::State::scanPorts() const
{
    QList<int> ports;
    for (int p = in.firstPort; p <= in.lastPort && p > 0; ++p) {
        ports.append(p);
    }
    return ports;
}

bool LocalSyncManager::State::isOwnServer(const SyncEndpoint& at) const
{
    return LocalSyncNetwork::isLoopbackHost(at.host) && ownPort && at.port == *ownPort;
}

DiscoveredDevice LocalSyncManager::State::presenceEntry(const QString& id, const QString& name,
                                                        const SyncEndpoint& at) const
{
    DiscoveredDevice d;
    d.deviceId = id;
    d.deviceName = name;
    d.host = at.host;
    d.port = at.port;
    return d;
}

QCoro::Task<std::optional<Json>> LocalSyncManager::State::health(SyncEndpoint at, QString expectedId)
{
    SyncRequest request;
    request.route =
        QStringLiteral("/sync/health?expect=") + QString::fromLatin1(QUrl::toPercentEncoding(expectedId));
    try {
        const SyncReply reply =
            co_await in.network.send(at, QByteArrayLiteral("GET"), request, kProbeTimeoutMs);
        if (!reply.ok()) {
            co_return std::nullopt;
        }
        co_return reply.jsonObject();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

namespace {
bool environmentPasses(const Json& body)
{
    const auto env = body.find("env");
    if (env == body.end() || env->is_null()) {
        return true;
    }
    if (!env->is_string()) {
        return false;
    }
    return SyncDiscoveryService::isSameEnvironment(QString::fromStdString(env->get<std::string>()));
}
bool matches(const Json& body)
{
    const auto match = body.find("match");
    return match != body.end() && match->is_boolean() && match->get<bool>() && environmentPasses(body);
}
} // namespace

QCoro::Task<bool> LocalSyncManager::State::probeReady(SyncEndpoint at, QString expectedId)
{
    const auto body = co_await health(at, expectedId);
    if (!body || !matches(*body)) {
        co_return false;
    }
    const auto status = body->find("status");
    co_return status != body->end() && status->is_string() && status->get<std::string>() == "ready";
}

QCoro::Task<bool> LocalSyncManager::State::healthMatches(SyncEndpoint at, QString expectedId)
{
    const auto body = co_await health(at, expectedId);
    co_return body&& matches(*body);
}

void LocalSyncManager::State::onOwnDevices(QList<DiscoveredDevice> devices)
{
    if (!devices.isEmpty()) {
        peers.noteTraffic();
    }
    peers.setNearby(devices);
    QSet<QString> ids;
    for (const auto& d : devices) {
        ids.insert(d.deviceId);
    }
    tasks.start(flushPendingDisconnects(ids), "owed unpair notices");
    tasks.start(peerAppVersions->note(devices), "peer versions");
    peers.noteProtocols(devices);
    QList<DiscoveredDevice> reseen;
    QList<DiscoveredDevice> probe;
    for (const auto& d : devices) {
        if (peers.saidGoodbye(d.deviceId)) {
            reseen.append(d);
        } else if (!probingDevices.contains(d.deviceId) && !peers.onlineEntry(d.deviceId)) {
            probe.append(d);
        }
    }
    peers.dropSilentGoodbyes(ids);
    peers.keepReadyUnpaired(ids);
    notify();
    if (!probe.isEmpty()) {
        tasks.start(probeAndAdmit(probe), "admission probes");
    }
    if (!reseen.isEmpty() && q.m_running) {
        tasks.start(probeGoodbyeDevices(reseen), "goodbye re-probes");
    }
}

void LocalSyncManager::State::onSharingDevices(QList<DiscoveredDevice> devices)
{
    if (!devices.isEmpty()) {
        peers.noteTraffic();
    }
    tasks.start(peerAppVersions->note(devices), "peer versions");
    peers.noteProtocols(devices);
    const QSet<QString> fresh = peers.noteSharingDevices(devices);
    notify();
    if (q.m_running && !fresh.isEmpty()) {
        enqueue(SyncEvent{SyncReason::reconnect, fresh, {}});
    }
}

QCoro::Task<void> LocalSyncManager::State::probeAndAdmit(QList<DiscoveredDevice> devices)
{
    const auto alive = guard();
    for (const auto& d : devices) {
        probingDevices.insert(d.deviceId);
    }
    std::optional<QString> ownName;
    const std::optional<int> port = ownPort;
    if (port) {
        ownName = co_await in.deviceInfo.getDeviceName();
        alive.check();
    }
    for (const auto& d : devices) {
        probingDevices.remove(d.deviceId);
        if (peers.saidGoodbye(d.deviceId)) {
            continue;
        }
        const auto paired = peers.pairedDevice(d.deviceId);
        if (paired && peers.onlineEntry(d.deviceId)) {
            continue;
        }
        const SyncEndpoint at{d.host, d.port};
        const bool ready = co_await probeReady(at, d.deviceId);
        alive.check();
        if (!ready) {
            continue;
        }
        peers.rememberAddress(d.deviceId, at);
        if (!paired) {
            peers.noteReadyUnpaired(d.deviceId);
            continue;
        }
        peers.markOnline(d);
        if (ownName && port) {
            tasks.start(sendHello(at, *paired, *ownName, *port), "hello");
        }
        if (paired->autoSync) {
            enqueue(SyncEvent{SyncReason::reconnect, QSet<QString>{d.deviceId}, {}});
        }
    }
}

QCoro::Task<void> LocalSyncManager::State::probeGoodbyeDevices(QList<DiscoveredDevice> devices)
{
    const auto alive = guard();
    for (const auto& d : devices) {
        const SyncEndpoint at{d.host, d.port};
        const bool ready = co_await probeReady(at, d.deviceId);
        alive.check();
        if (!ready) {
            continue;
        }
        peers.noteBack(d.deviceId);
        peers.rememberAddress(d.deviceId, at);
        if (peers.pairedDevice(d.deviceId)) {
            peers.markOnline(d);
        } else {
            peers.noteReadyUnpaired(d.deviceId);
        }
    }
}

void LocalSyncManager::State::onHello(SyncHello hello)
{
    peers.noteBack(hello.deviceId);
    const SyncEndpoint at{hello.host, hello.port};
    peers.rememberAddress(hello.deviceId, at);
    const auto paired = peers.pairedDevice(hello.deviceId);
    if (!paired) {
        peers.noteReadyUnpaired(hello.deviceId);
        return;
    }
    peers.markOnline(presenceEntry(hello.deviceId, hello.deviceName, at));
    if (paired->autoSync) {
        enqueue(SyncEvent{SyncReason::reconnect, QSet<QString>{hello.deviceId}, {}});
    }
}

void LocalSyncManager::State::onGoodbye(QString deviceId)
{
    peers.noteGoodbye(deviceId);
    peers.markOffline(deviceId);
    peers.forgetAddress(deviceId);
    discovery->handleLost(deviceId);
}

QCoro::Task<void> LocalSyncManager::State::healthCheckPairedDevices()
{
    if (!q.m_running || !q.m_enabled) {
        co_return;
    }
    const auto alive = guard();
    QSet<QString> onlineNow;
    for (const auto& d : peers.online()) {
        onlineNow.insert(d.deviceId);
    }
    const QList<DiscoveredDevice> online = peers.online();
    for (const auto& d : online) {
        if (!peers.pairedDevice(d.deviceId)) {
            continue;
        }
        const SyncEndpoint at{d.host, d.port};
        if (co_await probeReady(at, d.deviceId)) {
            alive.check();
            peers.rememberAddress(d.deviceId, at);
        } else {
            alive.check();
            peers.markOffline(d.deviceId);
        }
    }
    const QList<db::AllowedDevice> paired = peers.paired();
    for (const auto& device : paired) {
        if (onlineNow.contains(device.deviceId)) {
            continue;
        }
        std::optional<SyncEndpoint> at;
        if (const auto nearby = peers.nearbyEntry(device.deviceId)) {
            at = SyncEndpoint{nearby->host, nearby->port};
        } else if (peers.hasLastKnownAddress(device.deviceId)) {
            at = *peers.lastKnownAddress(device.deviceId);
        }
        if (!at) {
            continue;
        }
        if (co_await probeReady(*at, device.deviceId)) {
            alive.check();
            peers.noteBack(device.deviceId);
            peers.rememberAddress(device.deviceId, *at);
            peers.markOnline(presenceEntry(device.deviceId, device.deviceName, *at));
        } else {
            alive.check();
            co_await probePortRange(*at, device);
            alive.check();
        }
    }
    peers.noteHealthCheck();
}

QCoro::Task<bool> LocalSyncManager::State::probePortRange(SyncEndpoint failed, db::AllowedDevice device)
{
    const auto alive = guard();
    for (const int port : scanPorts()) {
        const SyncEndpoint at{failed.host, port};
        if (port == failed.port || (ownPort && port == *ownPort)) {
            continue;
        }
        if (co_await probeReady(at, device.deviceId)) {
            alive.check();
            peers.rememberAddress(device.deviceId, at);
            peers.markOnline(presenceEntry(device.deviceId, device.deviceName, at));
            co_return true;
        }
        alive.check();
    }
    co_return false;
}

QCoro::Task<void> LocalSyncManager::State::recheckPairedPresence()
{
    if (!q.m_running || !q.m_enabled) {
        co_return;
    }
    const auto alive = guard();
    std::vector<QCoro::Task<void>> checks;
    for (const auto& device : peers.paired()) {
        std::optional<SyncEndpoint> at;
        if (const auto online = peers.onlineEntry(device.deviceId)) {
            at = SyncEndpoint{online->host, online->port};
        } else if (const auto nearby = peers.nearbyEntry(device.deviceId)) {
            at = SyncEndpoint{nearby->host, nearby->port};
        } else if (peers.hasLastKnownAddress(device.deviceId)) {
            at = *peers.lastKnownAddress(device.deviceId);
        }
        checks.push_back(
            [](State& s, db::AllowedDevice d, std::optional<SyncEndpoint> at) -> QCoro::Task<void> {
                const auto alive = s.guard();
                if (at && co_await s.probeReady(*at, d.deviceId)) {
                    alive.check();
                    s.peers.rememberAddress(d.deviceId, *at);
                    s.peers.noteBack(d.deviceId);
                    s.peers.markOnline(s.presenceEntry(d.deviceId, d.deviceName, *at));
                } else {
                    alive.check();
                    s.peers.markOffline(d.deviceId);
                }
            }(*this, device, at));
    }
    for (auto& check : checks) {
        co_await std::move(check);
    }
}

void LocalSyncManager::State::reprobeAsUnpaired(const QString& deviceId)
{
    peers.dropOnline(deviceId);
    const auto nearby = peers.nearbyEntry(deviceId);
    if (nearby && !probingDevices.contains(deviceId)) {
        tasks.start(probeAndAdmit({*nearby}), "re-probe as unpaired");
    }
}

QCoro::Task<bool> LocalSyncManager::State::sendHello(SyncEndpoint at, db::AllowedDevice device,
                                                     QString ownName, int port)
{
    try {
        co_return co_await engine->sendHello(at, ownName, port, device);
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<void> LocalSyncManager::State::announceOnline(QString ownName, int port)
{
    const auto alive = guard();
    const QList<db::AllowedDevice> paired = peers.paired();
    for (const auto& device : paired) {
        std::optional<SyncEndpoint> at;
        if (const auto nearby = peers.nearbyEntry(device.deviceId)) {
            at = SyncEndpoint{nearby->host, nearby->port};
        } else if (peers.hasLastKnownAddress(device.deviceId)) {
            at = *peers.lastKnownAddress(device.deviceId);
        }
        if (!at) {
            continue;
        }
        if (co_await sendHello(*at, device, ownName, port)) {
            alive.check();
            continue;
        }
        alive.check();
        for (const int p : scanPorts()) {
            if (p == port || p == at->port) {
                continue;
            }
            const bool sent = co_await sendHello(SyncEndpoint{at->host, p}, device, ownName, port);
            alive.check();
            if (sent) {
                break;
            }
        }
    }
}

void LocalSyncManager::State::startPostLoginConvergenceBurst(QString ownName, int port)
{
    loginBurstTimers.clear();
    auto pass = [this, ownName, port] {
        if (!q.m_running) {
            return;
        }
        tasks.start(announceOnline(ownName, port), "announce");
        tasks.start(healthCheckPairedDevices(), "health check");
    };
    pass();
    for (const qint64 at : {2'000, 5'000, 9'000, 14'000}) {
        loginBurstTimers.push_back(in.timers.after(at, pass));
    }
}

void LocalSyncManager::State::convergePeerPresence(QStringList deviceIds)
{
    if (!q.m_running || !q.m_enabled || deviceIds.isEmpty()) {
        return;
    }
    auto ids = std::make_shared<QSet<QString>>(QSet<QString>(deviceIds.begin(), deviceIds.end()));
    tasks.start(convergencePass(ids), "convergence");
    for (const qint64 at : {2'000, 5'000, 10'000}) {
        convergenceTimers.push_back(
            in.timers.after(at, [this, ids] { tasks.start(convergencePass(ids), "convergence"); }));
    }
}

QCoro::Task<void> LocalSyncManager::State::convergencePass(std::shared_ptr<QSet<QString>> ids)
{
    if (!q.m_running || !q.m_enabled || ids->isEmpty() || !ownPort) {
        co_return;
    }
    const auto alive = guard();
    const int port = *ownPort;
    const QString ownName = co_await in.deviceInfo.getDeviceName();
    alive.check();
    std::vector<QCoro::Task<void>> passes;
    for (const QString& id : *ids) {
        passes.push_back([](State& s, QString id, QString name, int port,
                            std::shared_ptr<QSet<QString>> ids) -> QCoro::Task<void> {
            const auto alive = s.guard();
            const auto device = s.peers.pairedDevice(id);
            if (!device) {
                co_return;
            }
            std::optional<SyncEndpoint> at;
            if (const auto online = s.peers.onlineEntry(id)) {
                at = SyncEndpoint{online->host, online->port};
            } else if (const auto nearby = s.peers.nearbyEntry(id)) {
                at = SyncEndpoint{nearby->host, nearby->port};
            } else if (s.peers.hasLastKnownAddress(id)) {
                at = *s.peers.lastKnownAddress(id);
            }
            if (!at) {
                co_return;
            }
            bool reached = co_await s.sendHello(*at, *device, name, port);
            alive.check();
            if (reached) {
                ids->remove(id);
            } else {
                reached = co_await s.probeReady(*at, id);
                alive.check();
            }
            if (reached) {
                s.peers.noteBack(id);
                s.peers.rememberAddress(id, *at);
                s.peers.markOnline(s.presenceEntry(id, device->deviceName, *at));
            }
        }(*this, id, ownName, port, ids));
    }
    for (auto& pass : passes) {
        co_await std::move(pass);
    }
}

void LocalSyncManager::State::startHealthCheckTimer()
{
    healthCheckTimer =
        in.timers.every(kHealthCheckMs, [this] { tasks.start(healthCheckPairedDevices(), "health check"); });
}

void LocalSyncManager::State::startDiscoveryRefreshTimer()
{
    discoveryRefreshTimer = in.timers.after(kDiscoveryRefreshMs, [this] {
        if (!q.m_running || !q.m_enabled) {
            return;
        }
        discovery->startBrowsing();
        if (q.m_running && q.m_enabled) {
            startDiscoveryRefreshTimer();
        }
    });
}

std::optional<DiscoveryLabel> LocalSyncManager::State::openOwnLabel(const DiscoveredDevice& device)
{
    const auto sealed = DiscoveryLabelCipher::joinSealed(device.labelParts);
    if (!labelCipher || !sealed) {
        openedLabels.remove(device.deviceId);
        return std::nullopt;
    }
    const auto cached = openedLabels.find(device.deviceId);
    if (cached != openedLabels.end() && cached->second == *sealed) {
        return cached->first;
    }
    const auto label = labelCipher->open(device.labelParts, device.deviceId);
    if (label) {
        openedLabels.insert(device.deviceId, {*label, *sealed});
    } else {
        openedLabels.remove(device.deviceId);
    }
    return label;
}

QCoro::Task<bool> LocalSyncManager::State::isOwnDevice(DiscoveredDevice device)
{
    const auto label = openOwnLabel(device);
    if (peers.pairedDevice(device.deviceId)) {
        co_return true;
    }
    if (in.sharing) {
        const auto alive = guard();
        const auto contact = co_await in.sharing->contacts().getContact(device.deviceId);
        alive.check();
        if (contact) {
            co_return false;
        }
    }
    co_return label.has_value();
}

QCoro::Task<void> LocalSyncManager::State::advertise(std::optional<int> port)
{
    const std::optional<int> use = port ? port : advertisedPort;
    if (!use) {
        co_return;
    }
    const auto alive = guard();
    advertisedPort = use;
    const QString own = co_await ownId();
    const QString userName = co_await in.deviceInfo.getDeviceName();
    const auto title = co_await q.ownVaultTitle();
    alive.check();
    QMap<QString, QString> parts;
    if (labelCipher) {
        parts = labelCipher->seal(DiscoveryLabel{userName, title}, own);
    }
    const QString version = QCoreApplication::applicationVersion();
    co_await discovery->startAdvertising(version.isEmpty() ? std::nullopt : std::optional<QString>(version),
                                         own, QStringLiteral("Linux Device"), *use, parts);
}

QCoro::Task<void> LocalSyncManager::State::refreshPairedDevices()
{
    const auto alive = guard();
    const QString own = co_await ownId();
    const auto active = co_await registry->getActiveDevices();
    alive.check();
    QList<db::AllowedDevice> others;
    for (const auto& device : active) {
        if (device.deviceId == own) {
            co_await registry->removeDevice(own, QStringLiteral("stale self-entry cleanup"));
            alive.check();
        } else {
            others.append(device);
        }
    }
    peers.setPaired(others);
}

QCoro::Task<void> LocalSyncManager::State::postSignedControl(db::AllowedDevice device, SyncEndpoint at,
                                                             QString path, Json payload, int timeoutMs)
{
    const auto alive = guard();
    const Json body = co_await engine->signedControlBody(path, payload, device);
    const QString own = co_await ownId();
    alive.check();
    SyncRequest request;
    request.route = path;
    request.body = QByteArray::fromStdString(body.dump());
    request.setHeader("Content-Type", SyncTransport::kContentType);
    request.setHeader("X-Device-Id", own.toUtf8());
    const SyncReply reply = co_await in.network.send(at, QByteArrayLiteral("POST"), request, timeoutMs);
    if (!reply.ok()) {
        throw SyncHttpError(reply.status, path, reply.errorCode());
    }
}

QCoro::Task<void> LocalSyncManager::State::sendGoodbyeToAll()
{
    std::vector<QCoro::Task<void>> sends;
    for (const auto& device : peers.paired()) {
        std::optional<SyncEndpoint> at;
        if (const auto online = peers.onlineEntry(device.deviceId)) {
            at = SyncEndpoint{online->host, online->port};
        } else if (peers.hasLastKnownAddress(device.deviceId)) {
            at = *peers.lastKnownAddress(device.deviceId);
        }
        if (!at) {
            continue;
        }
        sends.push_back([](State& s, db::AllowedDevice d, SyncEndpoint at) -> QCoro::Task<void> {
            try {
                co_await s.postSignedControl(d, at, QStringLiteral("/sync/goodbye"), Json::object(),
                                             kGoodbyeTimeoutMs);
            } catch (const std::exception&) {
            }
        }(*this, device, *at));
    }
    for (auto& send : sends) {
        co_await std::move(send);
    }
}

QCoro::Task<void> LocalSyncManager::State::forgetJoinedNotices()
{
    try {
        co_await in.secureStore.remove(kJoinedNotices);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Joined-device notices could not be forgotten:" << e.what();
    }
}

// ---------------------------------------------------------------- public presence operations

bool LocalSyncManager::isDeviceOnline(const QString& deviceId) const
{
    return d->peers.onlineEntry(deviceId).has_value();
}

int LocalSyncManager::onlineDeviceCount() const
{
    int n = 0;
    for (const auto& device : d->peers.paired()) {
        n += isDeviceOnline(device.deviceId) ? 1 : 0;
    }
    return n;
}

std::optional<DiscoveredDevice> LocalSyncManager::getDiscoveredDevice(const QString& deviceId) const
{
    return d->peers.onlineEntry(deviceId);
}

QList<DiscoveredDevice> LocalSyncManager::nearbySharingDevices() const
{
    return d->discovery && m_running ? d->discovery->currentSharingDevices() : QList<DiscoveredDevice>{};
}

std::optional<DiscoveredDevice> LocalSyncManager::getDiscoveredSharingDevice(const QString& deviceId) const
{
    for (const DiscoveredDevice& device : nearbySharingDevices()) {
        if (device.deviceId == deviceId) {
            return device;
        }
    }
    return std::nullopt;
}

std::optional<QString> LocalSyncManager::peerAppVersion(const QString& deviceId) const
{
    return d->peerAppVersions ? d->peerAppVersions->versionOf(deviceId) : std::nullopt;
}

void LocalSyncManager::refreshDiscovery()
{
    if (m_running && m_enabled) {
        d->discovery->startBrowsing();
    }
}

void LocalSyncManager::refreshAdvertisedLabel()
{
    if (m_running && d->labelCipher) {
        d->tasks.start(d->advertise(std::nullopt), "advertise");
    }
}

} // namespace quorvan::sync
