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
// Bounds one health request. Callers that probe addresses one after another add these up, so four
// silent ports in a row can hold such a coroutine for about 20 s.
constexpr int kProbeTimeoutMs = 5'000;
// An unanswered admission probe is tried again after 1 s, then 2, 4, ... up to 30 s.
constexpr qint64 kReprobeFirstPauseMs = 1'000;
constexpr qint64 kReprobeLongestPauseMs = 30'000;
// Due times are only looked at on this tick, so a re-probe can start up to about a second after
// its pause has run out.
constexpr qint64 kReprobeTickMs = 1'000;
// The goodbyes are in flight together, so this is roughly the longest wait for the whole round,
// not for each device in turn.
constexpr int kGoodbyeTimeoutMs = 3'000;
const QString kJoinedNotices = QStringLiteral("sync_joined_notices");
} // namespace

// Both ends of the range are included: 5000 to 5002 gives three ports. A first port of zero or
// less, or a last port below the first, gives an empty list, and the scans that use it then try
// nothing.
QList<int> LocalSyncManager::State::scanPorts() const
{
    QList<int> ports;
    for (int p = in.firstPort; p <= in.lastPort && p > 0; ++p) {
        ports.append(p);
    }
    return ports;
}

// Only a loopback host with the current own port counts. While ownPort is unset the answer is
// false for every address.
bool LocalSyncManager::State::isOwnServer(const SyncEndpoint& at) const
{
    return LocalSyncNetwork::isLoopbackHost(at.host) && ownPort && at.port == *ownPort;
}

// Fills in identity and address only. Fields such as protocol and labelParts keep their defaults,
// so an entry built here carries less than one that came from discovery.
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

// Folds every failure into nullopt: an error status, a timeout or refused connection that throws,
// and a body whose parsing throws. Callers therefore need no try block and cannot tell these cases
// apart. The parameters are taken by value because the coroutine outlives the caller's expression.
QCoro::Task<std::optional<Json>> LocalSyncManager::State::health(SyncEndpoint at, QString expectedId)
{
    SyncRequest request;
    // The id is percent-encoded so that a character such as & or # inside it cannot end or split
    // the query value.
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
// A missing or null env passes, so a peer that does not report one is still accepted. An env of
// another type than string is refused before get() could throw on it.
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
// Only a JSON boolean true counts as a match; the string "true" or the number 1 does not. The type
// test has to stay ahead of get<bool>(), which throws on other types.
bool matches(const Json& body)
{
    const auto match = body.find("match");
    return match != body.end() && match->is_boolean() && match->get<bool>() && environmentPasses(body);
}
} // namespace

// The strict probe: the peer must confirm the expected id, pass the environment test and report
// the status "ready". A peer that matches but reports another status counts as unanswered here,
// while healthMatches() accepts it.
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

// Adds or refreshes the online entry and takes the device out of the ready-unpaired set, so that
// it is not shown in both. Only a device that was not online before triggers the reconnect sync: a
// health check that finds it still online replaces the entry and enqueues nothing.
void LocalSyncManager::State::markOnline(DiscoveredDevice device)
{
    readyUnpairedDevices.remove(device.deviceId);
    dropFailure(device.deviceId);
    bool replaced = false;
    for (auto& entry : q.m_onlineDevices) {
        if (entry.deviceId == device.deviceId) {
            entry = device;
            replaced = true;
        }
    }
    if (!replaced) {
        q.m_onlineDevices.append(device);
    }
    // A device that answers is the proof that the network lets this one through.
    clearBlockDetection();
    notify();
    // However it was found again (discovery, a hello, a health check, a convergence pass), a
    // paired device coming back is synced now: what either side made meanwhile waits for no
    // later trigger. Pending events merge, so a path that also asks for the sync costs nothing.
    if (!replaced && q.m_running) {
        if (const auto paired = pairedDevice(device.deviceId); paired && paired->autoSync) {
            enqueue(SyncEvent{SyncReason::reconnect, QSet<QString>{device.deviceId}, {}});
        }
    }
}

void LocalSyncManager::State::markOffline(const QString& deviceId)
{
    // Both removals run before their results are combined. Joined directly with ||, the second
    // would be skipped whenever the first succeeded. The id passed in must not refer to an entry
    // of m_onlineDevices, because removal shifts those entries while the id is still being
    // compared.
    const bool wasOnline =
        q.m_onlineDevices.removeIf([&](const auto& d) { return d.deviceId == deviceId; }) > 0;
    const bool wasReady = readyUnpairedDevices.remove(deviceId);
    if (wasOnline || wasReady) {
        notify();
    }
}

// Takes a complete listing, not a change to the last one: it replaces m_nearbyDevices, and ids
// missing from it are treated as gone. Being listed does not make a device online; that takes a
// ready answer to one of the probes started at the end.
void LocalSyncManager::State::onOwnDevices(QList<DiscoveredDevice> devices)
{
    if (!devices.isEmpty()) {
        clearBlockDetection();
    }
    q.m_nearbyDevices = devices;
    QSet<QString> ids;
    for (const auto& d : devices) {
        ids.insert(d.deviceId);
    }
    tasks.start(flushPendingDisconnects(ids), "owed unpair notices");
    tasks.start(peerAppVersions->note(devices), "peer versions");
    for (const auto& d : devices) {
        // A listing without a protocol leaves the value learned earlier in place.
        if (d.protocol) {
            peerProtocols.insert(d.deviceId, *d.protocol);
        }
    }
    QList<DiscoveredDevice> reseen;
    QList<DiscoveredDevice> probe;
    for (const auto& d : devices) {
        // A device that said goodbye may still be listed for a while, so it goes to the separate
        // re-probe, which lifts the mark only on a ready answer. The others are probed unless they
        // are online or already waiting for a probe.
        if (goodbyeDevices.contains(d.deviceId)) {
            reseen.append(d);
        } else if (!probingDevices.contains(d.deviceId) && !onlineEntry(d.deviceId)) {
            probe.append(d);
        }
    }
    // Vanishing from a listing alone does not end an online presence, since discovery can miss a
    // device that still answers; the health check decides that. Only a device that also said
    // goodbye is dropped here.
    q.m_onlineDevices.removeIf(
        [&](const auto& d) { return !ids.contains(d.deviceId) && goodbyeDevices.contains(d.deviceId); });
    // Ready unpaired devices are dropped as soon as they are no longer listed, because the health
    // check covers paired devices only and would never remove them.
    for (auto it = readyUnpairedDevices.begin(); it != readyUnpairedDevices.end();) {
        it = ids.contains(*it) ? std::next(it) : readyUnpairedDevices.erase(it);
    }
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
        clearBlockDetection();
    }
    tasks.start(peerAppVersions->note(devices), "peer versions");
    QSet<QString> ids;
    QSet<QString> fresh;
    for (const auto& d : devices) {
        if (d.protocol) {
            peerProtocols.insert(d.deviceId, *d.protocol);
        }
        ids.insert(d.deviceId);
        // Compares with the previous listing, so visibleSharingDeviceIds may only be replaced
        // after this loop. With A visible before and A and B listed now, only B is fresh and gets
        // a reconnect event.
        if (!visibleSharingDeviceIds.contains(d.deviceId)) {
            fresh.insert(d.deviceId);
        }
        sharingAddresses.insert(d.deviceId, SyncEndpoint{d.host, d.port});
    }
    visibleSharingDeviceIds = ids;
    notify();
    if (q.m_running && !fresh.isEmpty()) {
        enqueue(SyncEvent{SyncReason::reconnect, fresh, {}});
    }
}

// Probes the batch one device at a time and sorts those that answer: paired ones go online and get
// a hello, unpaired ones only become ready. Silent ones enter the re-probe schedule. alive.check()
// follows the waits, before state is touched again, because the rest of the program runs on during
// a co_await.
QCoro::Task<void> LocalSyncManager::State::probeAndAdmit(QList<DiscoveredDevice> devices)
{
    const auto alive = guard();
    for (const auto& d : devices) {
        // The whole batch is marked before the first wait, so a listing that arrives while a
        // device waits for its turn does not queue it a second time.
        probingDevices.insert(d.deviceId);
    }
    std::optional<QString> ownName;
    const std::optional<int> port = ownPort;
    // A hello has to carry the port this side listens on. Without one the name is not fetched and
    // no hello is sent, but the devices are still probed and admitted.
    if (port) {
        ownName = co_await in.deviceInfo.getDeviceName();
        alive.check();
    }
    for (const auto& d : devices) {
        probingDevices.remove(d.deviceId);
        // Looked up again at each device's turn, since a goodbye may have come in while the name
        // or an earlier device was awaited.
        if (goodbyeDevices.contains(d.deviceId)) {
            continue;
        }
        const auto paired = pairedDevice(d.deviceId);
        if (paired && onlineEntry(d.deviceId)) {
            continue;
        }
        const SyncEndpoint at{d.host, d.port};
        const bool ready = co_await probeReady(at, d.deviceId);
        alive.check();
        if (!ready) {
            noteUnansweredProbe(d.deviceId);
            continue;
        }
        // An answer ends the back-off, so a later silence starts again at the shortest pause.
        reprobeDue.remove(d.deviceId);
        lastKnownAddresses.insert(d.deviceId, at);
        if (!paired) {
            if (!readyUnpairedDevices.contains(d.deviceId)) {
                readyUnpairedDevices.insert(d.deviceId);
                notify();
            }
            continue;
        }
        markOnline(d);
        if (ownName && port) {
            // The hello gives the peer our address, so that it can mark this device online through
            // its own onHello() without waiting for discovery. It runs as a separate task so the
            // remaining probes are not held up.
            tasks.start(sendHello(at, *paired, *ownName, *port), "hello");
        }
        if (paired->autoSync) {
            enqueue(SyncEvent{SyncReason::reconnect, QSet<QString>{d.deviceId}, {}});
        }
    }
}

// The goodbye mark goes only after a ready answer. A silent device keeps it and enters no back-off
// schedule; it is tried again with the next listing that contains it.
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
        goodbyeDevices.remove(d.deviceId);
        lastKnownAddresses.insert(d.deviceId, at);
        if (pairedDevice(d.deviceId)) {
            markOnline(d);
        } else if (!readyUnpairedDevices.contains(d.deviceId)) {
            readyUnpairedDevices.insert(d.deviceId);
            notify();
        }
    }
}

// A hello counts as presence by itself, with no probe in return. The goodbye mark is lifted first;
// if it stayed, the next listing would still handle the device as one that had left.
void LocalSyncManager::State::onHello(SyncHello hello)
{
    goodbyeDevices.remove(hello.deviceId);
    const SyncEndpoint at{hello.host, hello.port};
    lastKnownAddresses.insert(hello.deviceId, at);
    const auto paired = pairedDevice(hello.deviceId);
    if (!paired) {
        if (!readyUnpairedDevices.contains(hello.deviceId)) {
            readyUnpairedDevices.insert(hello.deviceId);
            notify();
        }
        return;
    }
    markOnline(presenceEntry(hello.deviceId, hello.deviceName, at));
    if (paired->autoSync) {
        enqueue(SyncEvent{SyncReason::reconnect, QSet<QString>{hello.deviceId}, {}});
    }
}

// The mark makes later listings take the goodbye path in onOwnDevices() instead of the normal
// admission. Forgetting the address keeps health checks and announcements from falling back on it.
void LocalSyncManager::State::onGoodbye(QString deviceId)
{
    goodbyeDevices.insert(deviceId);
    markOffline(deviceId);
    lastKnownAddresses.remove(deviceId);
    discovery->handleLost(deviceId);
}

// Works in two passes: first it confirms the devices that are online and drops the silent ones,
// then it looks for paired devices that were offline at the start. Probes run one after another.
QCoro::Task<void> LocalSyncManager::State::healthCheckPairedDevices()
{
    if (!q.m_running || !q.m_enabled) {
        co_return;
    }
    const auto alive = guard();
    // Taken before any probe, so a device dropped by the first pass is not searched for in the
    // second. It waits for the next health check.
    QSet<QString> onlineNow;
    for (const auto& d : q.m_onlineDevices) {
        onlineNow.insert(d.deviceId);
    }
    // A copy is walked because markOffline(), and other code running during the waits, changes
    // m_onlineDevices.
    const QList<DiscoveredDevice> online = q.m_onlineDevices;
    for (const auto& d : online) {
        if (!pairedDevice(d.deviceId)) {
            continue;
        }
        const SyncEndpoint at{d.host, d.port};
        if (co_await probeReady(at, d.deviceId)) {
            alive.check();
            lastKnownAddresses.insert(d.deviceId, at);
        } else {
            alive.check();
            markOffline(d.deviceId);
        }
    }
    const QList<db::AllowedDevice> paired = q.m_pairedDevices;
    for (const auto& device : paired) {
        if (onlineNow.contains(device.deviceId)) {
            continue;
        }
        std::optional<SyncEndpoint> at;
        // The address from the current listing is preferred; the remembered one may be out of
        // date. A paired device with neither is left alone.
        if (const auto nearby = nearbyEntry(device.deviceId)) {
            at = SyncEndpoint{nearby->host, nearby->port};
        } else if (lastKnownAddresses.contains(device.deviceId)) {
            at = lastKnownAddresses.value(device.deviceId);
        }
        if (!at) {
            continue;
        }
        if (co_await probeReady(*at, device.deviceId)) {
            alive.check();
            goodbyeDevices.remove(device.deviceId);
            lastKnownAddresses.insert(device.deviceId, *at);
            markOnline(presenceEntry(device.deviceId, device.deviceName, *at));
        } else {
            alive.check();
            // The host may still be right while the server moved to another port. The result can
            // be ignored because a hit already marks the device online.
            co_await probePortRange(*at, device);
            alive.check();
        }
    }
    // Comes after both passes, so that devices found in this run count against a blocked network.
    noteQuietNetwork();
}

void LocalSyncManager::State::noteQuietNetwork()
{
    // Paired devices exist, yet nothing was discovered and none answered: after a second such
    // health check in a row the network probably keeps the devices apart (client isolation,
    // a firewall, multicast filtered).
    const bool quiet = !q.m_pairedDevices.isEmpty() && q.m_onlineDevices.isEmpty() &&
                       q.m_nearbyDevices.isEmpty() && visibleSharingDeviceIds.isEmpty();
    // Any sign of life resets the count, and so does having no paired devices, since silence then
    // proves nothing. The quiet checks must therefore follow each other without a break.
    if (!quiet) {
        clearBlockDetection();
        return;
    }
    ++quietHealthChecks;
    if (quietHealthChecks >= kQuietChecksBeforeBlocked && !q.m_networkLikelyBlocked) {
        q.m_networkLikelyBlocked = true;
        notify();
    }
}

// Called for every non-empty listing and every answering device, so it notifies only when the flag
// really changes.
void LocalSyncManager::State::clearBlockDetection()
{
    quietHealthChecks = 0;
    if (q.m_networkLikelyBlocked) {
        q.m_networkLikelyBlocked = false;
        notify();
    }
}

// Tries the other ports of the range on the same host and stops at the first ready answer. With
// ports 5000 to 5003, 5001 failed and 5000 our own, only 5002 and 5003 are asked. The expected id
// keeps another device's server from being taken for this one.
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
            lastKnownAddresses.insert(device.deviceId, at);
            markOnline(presenceEntry(device.deviceId, device.deviceName, at));
            co_return true;
        }
        alive.check();
    }
    co_return false;
}

// Checks all paired devices side by side. QCoro tasks start when they are created, so the loop at
// the end only collects them and the total wait is close to that of the slowest probe. Unlike the
// health check, it scans no other ports.
QCoro::Task<void> LocalSyncManager::State::recheckPairedPresence()
{
    if (!q.m_running || !q.m_enabled) {
        co_return;
    }
    const auto alive = guard();
    std::vector<QCoro::Task<void>> checks;
    for (const auto& device : q.m_pairedDevices) {
        std::optional<SyncEndpoint> at;
        if (const auto online = onlineEntry(device.deviceId)) {
            at = SyncEndpoint{online->host, online->port};
        } else if (const auto nearby = nearbyEntry(device.deviceId)) {
            at = SyncEndpoint{nearby->host, nearby->port};
        } else if (lastKnownAddresses.contains(device.deviceId)) {
            at = lastKnownAddresses.value(device.deviceId);
        }
        // State, device and address are passed as parameters, not captured: parameters are kept in
        // the coroutine frame, while captures would die with the temporary lambda at the end of
        // this statement.
        checks.push_back(
            [](State& s, db::AllowedDevice d, std::optional<SyncEndpoint> at) -> QCoro::Task<void> {
                const auto alive = s.guard();
                // A device with no known address skips the probe and goes straight to the offline
                // branch.
                if (at && co_await s.probeReady(*at, d.deviceId)) {
                    alive.check();
                    s.lastKnownAddresses.insert(d.deviceId, *at);
                    s.goodbyeDevices.remove(d.deviceId);
                    s.markOnline(s.presenceEntry(d.deviceId, d.deviceName, *at));
                } else {
                    alive.check();
                    s.markOffline(d.deviceId);
                }
            }(*this, device, at));
    }
    for (auto& check : checks) {
        co_await std::move(check);
    }
}

// An id not yet in the table reads as zero probes. The pauses are 1, 2, 4, 8 and 16 s; the sixth
// would be 1000 << 5 = 32 s and is cut to 30 s. Limiting the shift to 5 keeps long silences from
// overflowing the value.
void LocalSyncManager::State::noteUnansweredProbe(const QString& deviceId)
{
    const int probes = reprobeDue.value(deviceId).second + 1;
    const qint64 pause =
        std::min<qint64>(kReprobeFirstPauseMs << std::min(probes - 1, 5), kReprobeLongestPauseMs);
    reprobeDue.insert(deviceId, {now() + pause, probes});
    if (!reprobeTimer) {
        reprobeTimer = in.timers.every(kReprobeTickMs, [this] { reprobeDueDevices(); });
    }
}

void LocalSyncManager::State::reprobeDueDevices()
{
    const qint64 at = now();
    QList<DiscoveredDevice> due;
    for (auto it = reprobeDue.begin(); it != reprobeDue.end();) {
        const auto nearby = nearbyEntry(it.key());
        // A device that left the listing or came online needs no more re-probes. Erasing it also
        // forgets its count, so a return starts with the short pause.
        if (!nearby || onlineEntry(it.key())) {
            it = reprobeDue.erase(it);
            continue;
        }
        // The iterator's arrow reaches the stored pair, so first is the due time, not the device
        // id. The entry stays in the table: an answer removes it in probeAndAdmit(), silence moves
        // it on with a longer pause.
        if (it->first <= at && !probingDevices.contains(it.key())) {
            due.append(*nearby);
        }
        ++it;
    }
    if (!due.isEmpty() && q.m_running) {
        tasks.start(probeAndAdmit(due), "admission re-probes");
    }
}

// Moves a device from online to ready by probing it anew. The pairing must already be gone for
// pairedDevice(), or probeAndAdmit() would take the device back as a paired one.
void LocalSyncManager::State::reprobeAsUnpaired(const QString& deviceId)
{
    q.m_onlineDevices.removeIf([&](const auto& d) { return d.deviceId == deviceId; });
    const auto nearby = nearbyEntry(deviceId);
    if (nearby && !probingDevices.contains(deviceId)) {
        tasks.start(probeAndAdmit({*nearby}), "re-probe as unpaired");
    }
}

// Turns a failed send into false, which callers take as the signal to try another port or a probe.
// The co_await inside the try block is what lets the exception be caught here.
QCoro::Task<bool> LocalSyncManager::State::sendHello(SyncEndpoint at, db::AllowedDevice device,
                                                     QString ownName, int port)
{
    try {
        co_return co_await engine->sendHello(at, ownName, port, device);
    } catch (const std::exception&) {
        co_return false;
    }
}

// Tells each paired device where this one listens, trying the other ports of the range if the
// known address fails. It marks nobody online; the health check started beside it does that.
QCoro::Task<void> LocalSyncManager::State::announceOnline(QString ownName, int port)
{
    const auto alive = guard();
    // A copy, because refreshPairedDevices() may replace the list during the waits.
    const QList<db::AllowedDevice> paired = q.m_pairedDevices;
    for (const auto& device : paired) {
        std::optional<SyncEndpoint> at;
        if (const auto nearby = nearbyEntry(device.deviceId)) {
            at = SyncEndpoint{nearby->host, nearby->port};
        } else if (lastKnownAddresses.contains(device.deviceId)) {
            at = lastKnownAddresses.value(device.deviceId);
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

// Runs a pass at once and again 2, 5, 9 and 14 s after the start, so peers that come up a little
// later are still met. Name and port are copied into the pass and stay fixed for the burst, while
// m_running is read afresh each time.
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
    // One set is shared by all four passes. If A takes the hello at once and B does not, the pass
    // after 2 s deals with B only. The shared pointer keeps the set alive until the last pass is
    // done.
    auto ids = std::make_shared<QSet<QString>>(QSet<QString>(deviceIds.begin(), deviceIds.end()));
    tasks.start(convergencePass(ids), "convergence");
    for (const qint64 at : {2'000, 5'000, 10'000}) {
        convergenceTimers.push_back(
            in.timers.after(at, [this, ids] { tasks.start(convergencePass(ids), "convergence"); }));
    }
}

// Greets the remaining peers side by side. Without an own port it does nothing, since a hello
// would have no address to offer.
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
            const auto device = s.pairedDevice(id);
            if (!device) {
                co_return;
            }
            std::optional<SyncEndpoint> at;
            if (const auto online = s.onlineEntry(id)) {
                at = SyncEndpoint{online->host, online->port};
            } else if (const auto nearby = s.nearbyEntry(id)) {
                at = SyncEndpoint{nearby->host, nearby->port};
            } else if (s.lastKnownAddresses.contains(id)) {
                at = s.lastKnownAddresses.value(id);
            }
            if (!at) {
                co_return;
            }
            bool reached = co_await s.sendHello(*at, *device, name, port);
            alive.check();
            // Only a delivered hello takes the peer off the list. If just the probe succeeds, the
            // peer goes online here but has not heard from this side, so later passes greet it
            // again.
            if (reached) {
                ids->remove(id);
            } else {
                reached = co_await s.probeReady(*at, id);
                alive.check();
            }
            if (reached) {
                s.goodbyeDevices.remove(id);
                s.lastKnownAddresses.insert(id, *at);
                s.markOnline(s.presenceEntry(id, device->deviceName, *at));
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

// A one-shot timer that sets itself again after each refresh. Once it fires while stopped or
// disabled the chain ends, and this method has to be called again on the next start.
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

// Returns the label only if our cipher can open it. The result is cached with its sealed form and
// reused while that is unchanged, so repeated listings cost no decryption. Every failure drops the
// cached entry, so no outdated label remains.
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

// Pairing decides first, then a sharing contact rules the device out even if its label opens, and
// only then does the label count. The label is opened ahead of all this so that the cache is
// refreshed for paired devices too.
QCoro::Task<bool> LocalSyncManager::State::isOwnDevice(DiscoveredDevice device)
{
    const auto label = openOwnLabel(device);
    if (pairedDevice(device.deviceId)) {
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
    // Without a port the last advertised one is reused, which lets refreshAdvertisedLabel() renew
    // the label alone. Before the first call with a port there is nothing to renew.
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
    // The name sent in the open is this fixed text. The real device name and the vault title go
    // out only inside the sealed parts, which stay empty without a cipher.
    co_await discovery->startAdvertising(version.isEmpty() ? std::nullopt : std::optional<QString>(version),
                                         own, QStringLiteral("Linux Device"), *use, parts);
}

// Rebuilds the paired list from the registry and assigns it in one step at the end, so code
// running during the waits sees the old list and never a half-filled one.
QCoro::Task<void> LocalSyncManager::State::refreshPairedDevices()
{
    const auto alive = guard();
    const QString own = co_await ownId();
    const auto active = co_await registry->getActiveDevices();
    alive.check();
    QList<db::AllowedDevice> others;
    for (const auto& device : active) {
        if (device.deviceId == own) {
            // An entry for this device itself would make it greet and probe itself as a peer, so
            // it is removed from the registry and left out of the list.
            co_await registry->removeDevice(own, QStringLiteral("stale self-entry cleanup"));
            alive.check();
        } else {
            others.append(device);
        }
    }
    q.m_pairedDevices = others;
}

bool LocalSyncManager::State::isLegacyPeer(const QString& deviceId) const
{
    // A peer whose protocol was never seen reads as 7 and so is not legacy; a known 2 is, a known
    // 3 is not.
    return peerProtocols.value(deviceId, 7) < 3;
}

// Signs the payload together with the path and posts it to that same path. An error status is
// thrown as SyncHttpError and network errors pass through, so callers that can live with a failure
// must catch.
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

// Sends all goodbyes side by side and returns once each has been answered or has failed. Failures
// are swallowed, because an unreachable peer must not hold up or break the farewell to the others.
QCoro::Task<void> LocalSyncManager::State::sendGoodbyeToAll()
{
    std::vector<QCoro::Task<void>> sends;
    for (const auto& device : q.m_pairedDevices) {
        std::optional<SyncEndpoint> at;
        if (const auto online = onlineEntry(device.deviceId)) {
            at = SyncEndpoint{online->host, online->port};
        } else if (lastKnownAddresses.contains(device.deviceId)) {
            at = lastKnownAddresses.value(device.deviceId);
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

// A failed removal is logged and not thrown, so the caller's remaining steps still run.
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
    return d->onlineEntry(deviceId).has_value();
}

int LocalSyncManager::onlineDeviceCount() const
{
    int n = 0;
    // Counts over the paired devices, so an online entry without a pairing does not add to the
    // number.
    for (const auto& device : m_pairedDevices) {
        n += isDeviceOnline(device.deviceId) ? 1 : 0;
    }
    return n;
}

std::optional<DiscoveredDevice> LocalSyncManager::getDiscoveredDevice(const QString& deviceId) const
{
    return d->onlineEntry(deviceId);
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
    // Needs the cipher because only the sealed label is being renewed; the port of the last
    // advertisement is kept.
    if (m_running && d->labelCipher) {
        d->tasks.start(d->advertise(std::nullopt), "advertise");
    }
}

} // namespace quorvan::sync
