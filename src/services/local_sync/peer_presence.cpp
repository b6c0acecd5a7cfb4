/*
 * Turns discovery reports, hellos, goodbyes and timed probes into the presence records kept in
 * m_peers. A listed device is probed first; once it answers ready, a paired one is marked online
 * and an unpaired one is noted as ready. Unanswered admission probes are retried with growing
 * pauses, while health checks and short bursts of passes correct records that went stale.
 * Coroutines that write these records check a guard after waiting, before they touch shared state.
 * startChecks and stopChecks bracket the periodic timers, and openLabels needs a key before sealed
 * labels can be read or advertised.
 */
#include "services/local_sync/peer_presence.h"

#include "foundation/runtime/app_version.h"
#include "services/app/device_info_service.h"
#include "services/local_sync/local_sync_network.h"
#include "services/sharing/sharing_services.h"

#include <QUrl>

#include <vector>

namespace quorvan::sync {

namespace {
constexpr int kProbeTimeoutMs = 5'000;
// An unanswered admission probe is tried again after 1 s, then 2, 4, ... up to 30 s.
constexpr qint64 kReprobeFirstPauseMs = 1'000;
constexpr qint64 kReprobeLongestPauseMs = 30'000;
// The retry timer looks for due devices at this step, so a retry can start up to about one tick
// after its pause has ended.
constexpr qint64 kReprobeTickMs = 1'000;
constexpr int kGoodbyeTimeoutMs = 3'000;
} // namespace

PeerPresence::PeerPresence(const LocalSyncContext& context, Hooks hooks)
    : LocalSyncPart(context), m_hooks(std::move(hooks))
{
}

// Both ends are included: 100 to 102 gives three ports. A first port of zero or less gives an
// empty list, which turns the port scans off.
QList<int> PeerPresence::scanPorts() const
{
    QList<int> ports;
    for (int p = m_in.firstPort; p <= m_in.lastPort && p > 0; ++p) {
        ports.append(p);
    }
    return ports;
}

// A scan of a loopback host would otherwise ask this app's own server. Another port on loopback
// still counts as a peer, so two instances on one machine can find each other.
bool PeerPresence::isOwnServer(const SyncEndpoint& at) const
{
    return LocalSyncNetwork::isLoopbackHost(at.host) && m_flags.serverPort && at.port == *m_flags.serverPort;
}

// Only id, name, host and port are filled in. The other fields keep their defaults, so an online
// entry built here carries less than one that came from discovery.
DiscoveredDevice PeerPresence::presenceEntry(const QString& id, const QString& name,
                                             const SyncEndpoint& at) const
{
    DiscoveredDevice d;
    d.deviceId = id;
    d.deviceName = name;
    d.host = at.host;
    d.port = at.port;
    return d;
}

// A thrown error and a reply that is not ok both become null, so callers can treat the result as
// "no usable answer" without a try block of their own.
QCoro::Task<std::optional<Json>> PeerPresence::health(SyncEndpoint at, QString expectedId)
{
    SyncRequest request;
    // The id is percent-encoded because a character such as & would otherwise end the query value
    // early.
    request.route =
        QStringLiteral("/sync/health?expect=") + QString::fromLatin1(QUrl::toPercentEncoding(expectedId));
    try {
        const SyncReply reply =
            co_await m_in.network.send(at, QByteArrayLiteral("GET"), request, kProbeTimeoutMs);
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
    // A peer that sends no environment, or null, is accepted; a value of another type than string
    // is refused before get could throw on it.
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
    // match has to be a real JSON true. A missing field, false or the string "true" all count as
    // no match.
    return match != body.end() && match->is_boolean() && match->get<bool>() && environmentPasses(body);
}
} // namespace

namespace {
bool isReady(const std::optional<Json>& body)
{
    if (!body || !matches(*body)) {
        return false;
    }
    const auto status = body->find("status");
    return status != body->end() && status->is_string() && status->get<std::string>() == "ready";
}
} // namespace

// Stricter than healthMatches: besides the matching id and environment, the status must be
// "ready". healthMatches accepts any status, which is enough to tell whose server answers at an
// address.
QCoro::Task<bool> PeerPresence::probeReady(SyncEndpoint at, QString expectedId)
{
    co_return isReady(co_await health(at, expectedId));
}

QCoro::Task<bool> PeerPresence::healthMatches(SyncEndpoint at, QString expectedId)
{
    const auto body = co_await health(at, expectedId);
    co_return body&& matches(*body);
}

// The nearby list is replaced first, since the later steps and the retry timer look devices up in
// it. Each device then takes one of three ways: after a goodbye it goes to probeGoodbyeDevices, if
// it is neither online nor waiting for a probe it goes to probeAndAdmit, and otherwise it is left
// alone.
void PeerPresence::onOwnDevices(QList<DiscoveredDevice> devices)
{
    // Being listed is no sign that the network lets a device through: an answer is (markOnline).
    m_peers.setNearby(devices);
    QSet<QString> ids;
    for (const auto& d : devices) {
        ids.insert(d.deviceId);
    }
    m_tasks.start(m_hooks.flushPendingDisconnects(ids), "owed unpair notices");
    m_tasks.start(m_services.peerAppVersions->note(devices), "peer versions");
    m_peers.noteProtocols(devices);
    QList<DiscoveredDevice> reseen;
    QList<DiscoveredDevice> probe;
    for (const auto& d : devices) {
        if (m_peers.saidGoodbye(d.deviceId)) {
            reseen.append(d);
        } else if (!m_probing.contains(d.deviceId) && !m_peers.onlineEntry(d.deviceId)) {
            probe.append(d);
        }
    }
    m_peers.dropSilentGoodbyes(ids);
    m_peers.keepReadyUnpaired(ids);
    // The drops just above raise no notice of their own, so one is sent here for the whole report.
    notify();
    if (!probe.isEmpty()) {
        m_tasks.start(probeAndAdmit(probe), "admission probes");
    }
    if (!reseen.isEmpty() && m_flags.running) {
        m_tasks.start(probeGoodbyeDevices(reseen), "goodbye re-probes");
    }
}

void PeerPresence::onSharingDevices(QList<DiscoveredDevice> devices)
{
    m_tasks.start(m_services.peerAppVersions->note(devices), "peer versions");
    m_peers.noteProtocols(devices);
    const QSet<QString> fresh = m_peers.noteSharingDevices(devices);
    notify();
    // Only ids missing from the previous report ask for a sync, so a device that stays visible
    // does not queue an event with each report.
    if (m_flags.running && !fresh.isEmpty()) {
        m_hooks.enqueue(SyncEvent{SyncReason::reconnect, fresh, {}});
    }
}

// Devices are probed one after another. A ready answer stores the address, then either notes an
// unpaired device or marks a paired one online, greets it and, with autoSync, queues a sync.
// Anything else goes to noteUnansweredProbe for a later retry.
QCoro::Task<void> PeerPresence::probeAndAdmit(QList<DiscoveredDevice> devices)
{
    const auto alive = m_tasks.guard();
    for (const auto& d : devices) {
        // All ids are marked before the first wait, so a discovery report that arrives during the
        // name lookup does not start a second probe for them.
        m_probing.insert(d.deviceId);
    }
    std::optional<QString> ownName;
    // Without a server port there is nothing a peer could call back, so the name lookup and the
    // hellos are left out; the probes still run.
    const std::optional<int> port = m_flags.serverPort;
    if (port) {
        ownName = co_await m_in.deviceInfo.getDeviceName();
        alive.check();
    }
    for (const auto& d : devices) {
        m_probing.remove(d.deviceId);
        // Checked again here, because a goodbye or a hello may have arrived during the name lookup
        // or the probes of earlier devices.
        if (m_peers.saidGoodbye(d.deviceId)) {
            continue;
        }
        const auto paired = m_peers.pairedDevice(d.deviceId);
        if (paired && m_peers.onlineEntry(d.deviceId)) {
            continue;
        }
        const SyncEndpoint at{d.host, d.port};
        const bool ready = co_await probeReady(at, d.deviceId);
        alive.check();
        if (!ready) {
            noteUnansweredProbe(d.deviceId);
            continue;
        }
        // Removing the entry also clears the probe count, so a later failure starts again with the
        // shortest pause.
        m_reprobeDue.remove(d.deviceId);
        m_peers.rememberAddress(d.deviceId, at);
        if (!paired) {
            m_peers.noteReadyUnpaired(d.deviceId);
            continue;
        }
        m_peers.markOnline(d);
        if (ownName && port) {
            m_tasks.start(sendHello(at, *paired, *ownName, *port), "hello");
        }
        if (paired->autoSync) {
            m_hooks.enqueue(SyncEvent{SyncReason::reconnect, QSet<QString>{d.deviceId}, {}});
        }
    }
}

// The goodbye stays in force until the device answers ready, since discovery may still list a
// device that has left. Unlike probeAndAdmit, this sends no hello, queues no sync itself and plans
// no retry; the next report that lists the device leads here again.
QCoro::Task<void> PeerPresence::probeGoodbyeDevices(QList<DiscoveredDevice> devices)
{
    const auto alive = m_tasks.guard();
    for (const auto& d : devices) {
        const SyncEndpoint at{d.host, d.port};
        const bool ready = co_await probeReady(at, d.deviceId);
        alive.check();
        if (!ready) {
            continue;
        }
        m_peers.noteBack(d.deviceId);
        m_peers.rememberAddress(d.deviceId, at);
        if (m_peers.pairedDevice(d.deviceId)) {
            m_peers.markOnline(d);
        } else {
            m_peers.noteReadyUnpaired(d.deviceId);
        }
    }
}

// A hello counts as proof of presence, so no probe follows. It cancels an earlier goodbye and its
// address replaces the remembered one, for unpaired devices too.
void PeerPresence::onHello(SyncHello hello)
{
    m_peers.noteBack(hello.deviceId);
    const SyncEndpoint at{hello.host, hello.port};
    m_peers.rememberAddress(hello.deviceId, at);
    const auto paired = m_peers.pairedDevice(hello.deviceId);
    if (!paired) {
        m_peers.noteReadyUnpaired(hello.deviceId);
        return;
    }
    m_peers.markOnline(presenceEntry(hello.deviceId, hello.deviceName, at));
    if (paired->autoSync) {
        m_hooks.enqueue(SyncEvent{SyncReason::reconnect, QSet<QString>{hello.deviceId}, {}});
    }
}

// The goodbye is noted before discovery is told, so a report that still lists the device takes the
// goodbye path instead of a normal admission. Forgetting the address keeps the fallback lookups
// from offering it.
void PeerPresence::onGoodbye(QString deviceId)
{
    m_peers.noteGoodbye(deviceId);
    m_peers.markOffline(deviceId);
    m_peers.forgetAddress(deviceId);
    m_services.discovery->handleLost(deviceId);
}

// Tries the given addresses in order, then scans the port range on each distinct host among them.
// With A:100 given twice and ports 100 to 102, it asks A:100 once, then A:101 and A:102. The
// device need not be ready, only match. Null means that nothing matched.
QCoro::Task<std::optional<SyncEndpoint>>
PeerPresence::findServerOf(QString deviceId, QList<SyncEndpoint> candidates, bool rememberCandidate)
{
    const auto alive = m_tasks.guard();
    QList<SyncEndpoint> tried;
    for (const SyncEndpoint& at : candidates) {
        if (at.host.isEmpty() || tried.contains(at) || isOwnServer(at)) {
            continue;
        }
        tried.append(at);
        if (co_await healthMatches(at, deviceId)) {
            alive.check();
            // The flag covers only the given candidates; an address found by the port scan below
            // is remembered in either case.
            if (rememberCandidate) {
                m_peers.rememberAddress(deviceId, at);
            }
            co_return at;
        }
        alive.check();
    }
    QStringList hosts;
    for (const SyncEndpoint& at : candidates) {
        if (!at.host.isEmpty() && !hosts.contains(at.host)) {
            hosts.append(at.host);
        }
    }
    for (const QString& host : hosts) {
        for (const int port : scanPorts()) {
            const SyncEndpoint at{host, port};
            if (tried.contains(at) || isOwnServer(at)) {
                continue;
            }
            tried.append(at);
            if (co_await healthMatches(at, deviceId)) {
                alive.check();
                m_peers.rememberAddress(deviceId, at);
                co_return at;
            }
            alive.check();
        }
    }
    co_return std::nullopt;
}

// Runs in two passes: devices now online must still answer ready or go offline, then the other
// paired devices are tried at their advertised or last known address. The outcome of the second
// pass feeds the suspicion of a blocked network.
QCoro::Task<void> PeerPresence::healthCheckPairedDevices()
{
    if (!m_flags.running || !m_flags.enabled) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    // Taken before the first pass, so a device that this check marks offline is not probed a
    // second time below.
    QSet<QString> onlineNow;
    for (const auto& d : m_peers.online()) {
        onlineNow.insert(d.deviceId);
    }
    // A copy is needed, because markOffline removes entries from the list while the loop runs.
    const QList<DiscoveredDevice> online = m_peers.online();
    for (const auto& d : online) {
        if (!m_peers.pairedDevice(d.deviceId)) {
            continue;
        }
        const SyncEndpoint at{d.host, d.port};
        if (co_await probeReady(at, d.deviceId)) {
            alive.check();
            m_peers.rememberAddress(d.deviceId, at);
        } else {
            alive.check();
            m_peers.markOffline(d.deviceId);
        }
    }
    // A paired device the network lists but that gives no answer at all: only then may the network
    // be what keeps the devices apart. One that is closed is not listed; one that is locked answers.
    bool seenButSilent = false;
    const QList<db::AllowedDevice> paired = m_peers.paired();
    for (const auto& device : paired) {
        if (onlineNow.contains(device.deviceId)) {
            continue;
        }
        std::optional<SyncEndpoint> at = m_peers.advertisedAt(device.deviceId);
        if (!at) {
            continue;
        }
        const std::optional<Json> answer = co_await health(*at, device.deviceId);
        alive.check();
        if (isReady(answer)) {
            m_peers.noteBack(device.deviceId);
            m_peers.rememberAddress(device.deviceId, *at);
            m_peers.markOnline(presenceEntry(device.deviceId, device.deviceName, *at));
        } else {
            // The peer may have come back on another port of the same host. The result is not read
            // here, as a hit shows up in onlineEntry just below.
            co_await probePortRange(*at, device);
            alive.check();
            // Counts only if the first probe gave no body, the device is listed nearby, it did not
            // say goodbye and the port scan did not bring it online. A device known only by its
            // last address therefore never raises the suspicion.
            seenButSilent = seenButSilent ||
                            (!answer && m_peers.nearbyEntry(device.deviceId) &&
                             !m_peers.saidGoodbye(device.deviceId) && !m_peers.onlineEntry(device.deviceId));
        }
    }
    m_peers.noteHealthCheck(seenButSilent);
}

QCoro::Task<bool> PeerPresence::probePortRange(SyncEndpoint failed, db::AllowedDevice device)
{
    const auto alive = m_tasks.guard();
    for (const int port : scanPorts()) {
        const SyncEndpoint at{failed.host, port};
        if (port == failed.port || (m_flags.serverPort && port == *m_flags.serverPort)) {
            continue;
        }
        if (co_await probeReady(at, device.deviceId)) {
            alive.check();
            m_peers.rememberAddress(device.deviceId, at);
            m_peers.markOnline(presenceEntry(device.deviceId, device.deviceName, at));
            co_return true;
        }
        alive.check();
    }
    co_return false;
}

// Probes all paired devices side by side and waits for them together, so one that is silent does
// not hold up the rest. A device without any address goes offline without a probe.
QCoro::Task<void> PeerPresence::recheckPairedPresence()
{
    if (!m_flags.running || !m_flags.enabled) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    std::vector<QCoro::Task<void>> checks;
    for (const auto& device : m_peers.paired()) {
        std::optional<SyncEndpoint> at = m_peers.bestAddress(device.deviceId);
        // A QCoro task starts running when it is called, so the probes are already under way
        // before the loop below awaits them. The lambda takes parameters and captures nothing:
        // parameters are copied into the coroutine, whereas captures would be gone once the
        // temporary lambda is destroyed.
        checks.push_back(
            [](PeerPresence& s, db::AllowedDevice d, std::optional<SyncEndpoint> at) -> QCoro::Task<void> {
                const auto alive = s.m_tasks.guard();
                if (at && co_await s.probeReady(*at, d.deviceId)) {
                    alive.check();
                    s.m_peers.rememberAddress(d.deviceId, *at);
                    s.m_peers.noteBack(d.deviceId);
                    s.m_peers.markOnline(s.presenceEntry(d.deviceId, d.deviceName, *at));
                } else {
                    alive.check();
                    s.m_peers.markOffline(d.deviceId);
                }
            }(*this, device, at));
    }
    for (auto& check : checks) {
        co_await std::move(check);
    }
}

// The online entry goes first, or probeAndAdmit would skip a device still found as paired. The
// paired list decides the outcome: if the device is still in it, a ready answer puts it back
// online.
void PeerPresence::reprobeAsUnpaired(const QString& deviceId)
{
    m_peers.dropOnline(deviceId);
    const auto nearby = m_peers.nearbyEntry(deviceId);
    if (nearby && !m_probing.contains(deviceId)) {
        m_tasks.start(probeAndAdmit({*nearby}), "re-probe as unpaired");
    }
}

// A failure becomes false instead of an exception, so the loops that greet several devices or
// ports carry on.
QCoro::Task<bool> PeerPresence::sendHello(SyncEndpoint at, db::AllowedDevice device, QString ownName,
                                          int port)
{
    try {
        co_return co_await m_services.engine->sendHello(at, ownName, port, device);
    } catch (const std::exception&) {
        co_return false;
    }
}

// Greets paired devices one by one at the advertised or last known address. If that fails, the
// other ports of the same host are tried until one accepts, leaving out this app's own port and
// the one that just failed.
QCoro::Task<void> PeerPresence::announceOnline(QString ownName, int port)
{
    const auto alive = m_tasks.guard();
    const QList<db::AllowedDevice> paired = m_peers.paired();
    for (const auto& device : paired) {
        std::optional<SyncEndpoint> at = m_peers.advertisedAt(device.deviceId);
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

// Runs five passes, at once and then after 2, 5, 9 and 14 seconds, so peers that start or unlock a
// little later are still met. Calling it again clears the timers left from an earlier burst.
void PeerPresence::startPostLoginConvergenceBurst(QString ownName, int port)
{
    m_loginBurstTimers.clear();
    auto pass = [this, ownName, port] {
        if (!m_flags.running) {
            return;
        }
        m_tasks.start(announceOnline(ownName, port), "announce");
        m_tasks.start(healthCheckPairedDevices(), "health check");
    };
    pass();
    for (const qint64 at : {2'000, 5'000, 9'000, 14'000}) {
        m_loginBurstTimers.push_back(m_in.timers.after(at, pass));
    }
}

void PeerPresence::convergePeerPresence(QStringList deviceIds)
{
    if (!m_flags.running || !m_flags.enabled || deviceIds.isEmpty()) {
        return;
    }
    // The passes share one set, so an id whose hello was accepted in the first pass is left out at
    // 2, 5 and 10 seconds.
    auto ids = std::make_shared<QSet<QString>>(QSet<QString>(deviceIds.begin(), deviceIds.end()));
    m_tasks.start(convergencePass(ids), "convergence");
    for (const qint64 at : {2'000, 5'000, 10'000}) {
        // Timers are added to those already there, so a second call for other devices does not cut
        // short the first; stopBursts clears them all.
        m_convergenceTimers.push_back(
            m_in.timers.after(at, [this, ids] { m_tasks.start(convergencePass(ids), "convergence"); }));
    }
}

// Tries a hello first and falls back to a probe. Either one marks the device online, but only an
// accepted hello takes its id out of the shared set: a mere probe does not tell the peer about
// this device, so the next pass greets it again.
QCoro::Task<void> PeerPresence::convergencePass(std::shared_ptr<QSet<QString>> ids)
{
    if (!m_flags.running || !m_flags.enabled || ids->isEmpty() || !m_flags.serverPort) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const int port = *m_flags.serverPort;
    const QString ownName = co_await m_in.deviceInfo.getDeviceName();
    alive.check();
    std::vector<QCoro::Task<void>> passes;
    for (const QString& id : *ids) {
        passes.push_back([](PeerPresence& s, QString id, QString name, int port,
                            std::shared_ptr<QSet<QString>> ids) -> QCoro::Task<void> {
            const auto alive = s.m_tasks.guard();
            const auto device = s.m_peers.pairedDevice(id);
            if (!device) {
                co_return;
            }
            std::optional<SyncEndpoint> at = s.m_peers.bestAddress(id);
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
                s.m_peers.noteBack(id);
                s.m_peers.rememberAddress(id, *at);
                s.m_peers.markOnline(s.presenceEntry(id, device->deviceName, *at));
            }
        }(*this, id, ownName, port, ids));
    }
    for (auto& pass : passes) {
        co_await std::move(pass);
    }
}

void PeerPresence::startChecks()
{
    m_healthCheckTimer = m_in.timers.every(LocalSyncManager::kHealthCheckMs, [this] {
        m_tasks.start(healthCheckPairedDevices(), "health check");
    });
    startDiscoveryRefreshTimer();
}

// Clearing the due list drops the probe counts as well, so after a restart the pauses begin at one
// second again.
void PeerPresence::stopChecks()
{
    m_healthCheckTimer.reset();
    m_discoveryRefreshTimer.reset();
    m_reprobeTimer.reset();
    m_reprobeDue.clear();
}

// The pauses run 1, 2, 4, 8 and 16 seconds; the sixth would be 32 and is cut to 30, as are all
// later ones. Capping the shift at 5 keeps it from overflowing as the count grows. A device
// without an entry starts from a count of 0.
void PeerPresence::noteUnansweredProbe(const QString& deviceId)
{
    const int probes = m_reprobeDue.value(deviceId).second + 1;
    const qint64 pause =
        std::min<qint64>(kReprobeFirstPauseMs << std::min(probes - 1, 5), kReprobeLongestPauseMs);
    m_reprobeDue.insert(deviceId, {now() + pause, probes});
    if (!m_reprobeTimer) {
        m_reprobeTimer = m_in.timers.every(kReprobeTickMs, [this] { reprobeDueDevices(); });
    }
}

// A due entry stays in the map while it is probed, because its count sets the next pause:
// probeAndAdmit removes it on a ready answer or writes a longer pause. Devices no longer nearby,
// or online by now, are dropped.
void PeerPresence::reprobeDueDevices()
{
    const qint64 at = now();
    QList<DiscoveredDevice> due;
    for (auto it = m_reprobeDue.begin(); it != m_reprobeDue.end();) {
        const auto nearby = m_peers.nearbyEntry(it.key());
        if (!nearby || m_peers.onlineEntry(it.key())) {
            it = m_reprobeDue.erase(it);
            continue;
        }
        if (it->first <= at && !m_probing.contains(it.key())) {
            due.append(*nearby);
        }
        ++it;
    }
    if (!due.isEmpty() && m_flags.running) {
        m_tasks.start(probeAndAdmit(due), "admission re-probes");
    }
}

void PeerPresence::stopBursts()
{
    m_loginBurstTimers.clear();
    m_convergenceTimers.clear();
}

// Labels opened earlier are dropped, so none read under a former key stays in use. A null key
// leaves the cipher as it is.
void PeerPresence::openLabels(const SecretKeyPtr& dataKey)
{
    if (dataKey) {
        m_labelCipher.emplace(DiscoveryLabelCipher::derive(*dataKey));
    }
    m_openedLabels.clear();
}

void PeerPresence::forgetLabels()
{
    m_labelCipher.reset();
    m_openedLabels.clear();
    // With the port gone, advertise without an argument does nothing until a caller passes a port
    // again.
    m_advertisedPort.reset();
}

// A one-shot timer that arms itself again after each run. If sync is stopped or disabled when it
// fires, the chain ends and startChecks has to begin a new one.
void PeerPresence::startDiscoveryRefreshTimer()
{
    m_discoveryRefreshTimer = m_in.timers.after(LocalSyncManager::kDiscoveryRefreshMs, [this] {
        if (!m_flags.running || !m_flags.enabled) {
            return;
        }
        m_services.discovery->startBrowsing();
        // The flags are read again in case browsing led to a stop in the meantime.
        if (m_flags.running && m_flags.enabled) {
            startDiscoveryRefreshTimer();
        }
    });
}

// Opened labels are cached by device id together with their sealed bytes, so an unchanged label is
// not decrypted again with each report. Without a cipher or complete parts, or when opening fails,
// the cached entry is removed too, which also hides the device from unpairedNearbyDevices.
std::optional<DiscoveryLabel> PeerPresence::openOwnLabel(const DiscoveredDevice& device)
{
    const auto sealed = DiscoveryLabelCipher::joinSealed(device.labelParts);
    if (!m_labelCipher || !sealed) {
        m_openedLabels.remove(device.deviceId);
        return std::nullopt;
    }
    const auto cached = m_openedLabels.find(device.deviceId);
    if (cached != m_openedLabels.end() && cached->second == *sealed) {
        return cached->first;
    }
    const auto label = m_labelCipher->open(device.labelParts, device.deviceId);
    if (label) {
        m_openedLabels.insert(device.deviceId, {*label, *sealed});
    } else {
        m_openedLabels.remove(device.deviceId);
    }
    return label;
}

QCoro::Task<bool> PeerPresence::isOwnDevice(DiscoveredDevice device)
{
    // Opened even for a paired device whose result does not depend on it, as this fills the cache
    // that unpairedNearbyDevices reads, for instance once the device is unpaired.
    const auto label = openOwnLabel(device);
    if (m_peers.pairedDevice(device.deviceId)) {
        co_return true;
    }
    // A known sharing contact is ruled out before the label is considered, so it counts as someone
    // else's device even if its label opens.
    if (m_in.sharing) {
        const auto alive = m_tasks.guard();
        const auto contact = co_await m_in.sharing->contacts().getContact(device.deviceId);
        alive.check();
        if (contact) {
            co_return false;
        }
    }
    co_return label.has_value();
}

QCoro::Task<void> PeerPresence::advertise(std::optional<int> port)
{
    // A null port means "announce again as before", for example after the label changed. If no
    // port was ever given, nothing is announced.
    const std::optional<int> use = port ? port : m_advertisedPort;
    if (!use) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_advertisedPort = use;
    const QString own = co_await ownId();
    const QString userName = co_await m_in.deviceInfo.getDeviceName();
    const auto title = ownVaultTitle();
    alive.check();
    QMap<QString, QString> parts;
    if (m_labelCipher) {
        parts = m_labelCipher->seal(DiscoveryLabel{userName, title}, own);
    }
    const QString version = appVersionText();
    // The readable name is a fixed text; the user's device name and vault title travel only inside
    // the sealed parts, which stay empty without a cipher.
    co_await m_services.discovery->startAdvertising(version.isEmpty() ? std::nullopt
                                                                      : std::optional<QString>(version),
                                                    own, QStringLiteral("Linux Device"), *use, parts);
}

// An entry for this device itself is removed from the registry, so the app does not probe or greet
// itself as a peer. setPaired raises no notice, so a caller that needs one must send it.
QCoro::Task<void> PeerPresence::refreshPairedDevices()
{
    const auto alive = m_tasks.guard();
    const QString own = co_await ownId();
    const auto active = co_await m_services.registry->getActiveDevices();
    alive.check();
    QList<db::AllowedDevice> others;
    for (const auto& device : active) {
        if (device.deviceId == own) {
            co_await m_services.registry->removeDevice(own, QStringLiteral("stale self-entry cleanup"));
            alive.check();
        } else {
            others.append(device);
        }
    }
    m_peers.setPaired(others);
}

// The path that is signed is also the one requested, and both must stay the same. Unlike
// sendHello, this throws when the reply is not ok, so callers have to catch.
QCoro::Task<void> PeerPresence::postSignedControl(db::AllowedDevice device, SyncEndpoint at, QString path,
                                                  Json payload, int timeoutMs)
{
    const auto alive = m_tasks.guard();
    const Json body = co_await m_services.engine->signedControlBody(path, payload, device);
    const QString own = co_await ownId();
    alive.check();
    SyncRequest request;
    request.route = path;
    request.body = QByteArray::fromStdString(body.dump());
    request.setHeader("Content-Type", SyncTransport::kContentType);
    request.setHeader("X-Device-Id", own.toUtf8());
    const SyncReply reply = co_await m_in.network.send(at, QByteArrayLiteral("POST"), request, timeoutMs);
    if (!reply.ok()) {
        throw SyncHttpError(reply.status, path, reply.errorCode());
    }
}

// The goodbyes go out side by side with a three-second limit each, so one unreachable peer does
// not add its wait to the others. Errors are swallowed per device, since a peer that misses the
// notice must not hold up the stop. Peers that are neither online nor have a remembered address
// are skipped.
QCoro::Task<void> PeerPresence::sendGoodbyeToAll()
{
    std::vector<QCoro::Task<void>> sends;
    for (const auto& device : m_peers.paired()) {
        std::optional<SyncEndpoint> at = m_peers.reachableAt(device.deviceId);
        if (!at) {
            continue;
        }
        sends.push_back([](PeerPresence& s, db::AllowedDevice d, SyncEndpoint at) -> QCoro::Task<void> {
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

// A device is shown only if it is listed nearby, not paired, has answered ready and has an opened
// label. The label supplies the name and vault title, because the advertised name may be just a
// generic text.
QList<DiscoveredDevice> PeerPresence::unpairedNearbyDevices() const
{
    QList<DiscoveredDevice> list;
    for (const auto& device : m_peers.nearby()) {
        if (m_peers.pairedDevice(device.deviceId) || !m_peers.isReadyUnpaired(device.deviceId)) {
            continue;
        }
        const auto label = m_openedLabels.find(device.deviceId);
        if (label == m_openedLabels.end()) {
            continue;
        }
        DiscoveredDevice copy = device;
        copy.deviceName = label->first.deviceName;
        copy.vaultTitle = label->first.vaultTitle;
        list.append(copy);
    }
    return list;
}

} // namespace quorvan::sync
