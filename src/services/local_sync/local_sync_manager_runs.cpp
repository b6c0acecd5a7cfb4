// Sync events and sync runs of LocalSyncManager.

#include "database/db/app_database.h"
#include "services/local_sync/local_sync_manager_state.h"
#include "services/sharing/sharing_services.h"
#include "store/records/change_log_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"

#include <QCoro/QCoroFuture>

#include <vector>

namespace quorvan::sync {

namespace {

// Matches by case-sensitive substring, so "Connection refused" counts as transient while
// "connection refused" does not.
bool errorLooksTransient(const QString& text)
{
    return text.contains(QLatin1String("SocketException")) || text.contains(QLatin1String("Connection")) ||
           text.contains(QLatin1String("timeout"));
}

} // namespace

// An event that comes while the manager is stopped or disabled is dropped, not kept for later, so
// callers need not test the state first.
void LocalSyncManager::State::enqueue(SyncEvent event)
{
    if (q.m_running && q.m_enabled) {
        pipeline->enqueue(std::move(event));
    }
}

// The empty device filter (std::nullopt) lets resolveValidSyncTargets pick from all eligible
// devices and contacts; a set there would narrow the choice to its ids.
void LocalSyncManager::State::onLocalChange()
{
    enqueue(SyncEvent{SyncReason::itemChange, std::nullopt, {}});
}

// Queues a single event when the delay runs out. The chain goes on because processSyncEvent calls
// this again as it ends.
void LocalSyncManager::State::startSafetyNetTimer()
{
    safetyNetTimer = in.timers.after(kSafetyNetMs, [this] {
        enqueue(SyncEvent{SyncReason::safetyNet, std::nullopt, {}});
    });
}

// One matching text among the errors is enough; an empty error list gives false.
bool LocalSyncManager::State::looksTransient(const SyncResult& result)
{
    for (const QString& e : result.errors) {
        if (errorLooksTransient(e)) {
            return true;
        }
    }
    return false;
}

// Wider than looksTransient: the result's own flag counts even when no error text matches.
// deviceTask uses this to choose what is retried by a later event, while syncWithRetry goes by the
// texts alone.
bool LocalSyncManager::State::isTransientResult(const SyncResult& result)
{
    return result.transient || looksTransient(result);
}

// Works through one event in order: sharing clean-up, choice of targets, device and contact syncs
// side by side, then a follow-up event for what failed. Every suspension is followed by
// alive.check() before State is used again, because the owner may have gone in the meantime; new
// awaits need the same.
QCoro::Task<void> LocalSyncManager::State::processSyncEvent(SyncEvent event)
{
    // The state can change between queueing and processing. Leaving here, before rearm exists,
    // also means that no new safety-net timer is started.
    if (!q.m_running || !q.m_enabled) {
        co_return;
    }
    const auto alive = guard();
    // The destructor covers every way out from here on, early co_return and exceptions included,
    // so the delay counts from the end of an event. It asks ownerAlive() first because the frame
    // can be destroyed after State is gone.
    struct RearmSafetyNet {
        State* s;
        TaskGuard alive;
        ~RearmSafetyNet()
        {
            if (alive.ownerAlive() && s->q.m_running && s->q.m_enabled) {
                s->startSafetyNetTimer();
            }
        }
    } rearm{this, alive};

    // Contacts' attachment blobs still missing here are pulled beside the event.
    if (in.sharing) {
        in.sharing->fileDrains().startDrainFromOnlineContacts();
    }
    // Awaited before targets are resolved, so pending revocations and expired shares are dealt
    // with ahead of this event's contact syncs.
    co_await runSharingCleanUp();
    alive.check();
    if (event.reason == SyncReason::safetyNet) {
        co_await gcStaleDevices();
        alive.check();
    }
    // A local change goes on only if this device has entries of its own in the change log and
    // authoredOps accepts the highest sequence number. Otherwise the event ends before any target
    // is looked up.
    if (event.reason == SyncReason::itemChange) {
        const QString own = co_await in.changeLog.getDeviceId();
        alive.check();
        const std::optional<qint64> highest = co_await in.database.changeLog().highestSequenceOf(own);
        alive.check();
        if (!highest) {
            co_return;
        }
        if (!authoredOps.begin(*highest)) {
            co_return;
        }
    }
    const Targets targets = co_await resolveValidSyncTargets(event);
    alive.check();
    // Closes what begin() opened above. Only own devices count here: an event that found contacts
    // but no device settles with false.
    if (event.reason == SyncReason::itemChange) {
        authoredOps.settle(!targets.deviceIds.isEmpty());
    }
    // The tasks below hold a pointer to this set. It lives in this coroutine's frame, so they must
    // all be awaited before the function returns.
    QSet<QString> failed;
    std::vector<QCoro::Task<void>> running;
    // A QCoro::Task starts running when it is created, so filling the vector already sets the
    // syncs going and they overlap wherever they suspend. The later loop just waits for them.
    for (const QString& id : targets.deviceIds) {
        running.push_back(deviceTask(id, event.reason, &failed));
    }
    for (const QString& id : targets.contactIds) {
        // State, id and set are passed as parameters, not captured: the lambda object dies at the
        // end of this statement, while parameters stay in the coroutine frame. The id is a copy
        // for the same reason.
        running.push_back([](State& s, QString contactId, QSet<QString>* failedIds) -> QCoro::Task<void> {
            try {
                co_await s.contactTask(contactId);
            } catch (const std::exception& e) {
                qCWarning(lcLocalSync) << "Contact sync failed:" << contactId << e.what();
                failedIds->insert(contactId);
            }
        }(*this, id, &failed));
    }
    // Both kinds of task catch std::exception themselves and note the id in failed, so one failing
    // target does not cut short the wait for the others.
    for (auto& task : running) {
        co_await std::move(task);
    }
    alive.check();
    if (in.sharing) {
        try {
            co_await in.sharing->repository().collapseDuplicateShares();
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "Collapsing duplicate shares failed (non-fatal):" << e.what();
        }
        alive.check();
    }
    // Device and contact ids share one set. retryCounts decides which of them get another try, and
    // the new event is limited to those ids: if A and B failed and only A comes back, B is left
    // out of the retry.
    const QSet<QString> retry = retryCounts.takeFailures(failed);
    if (!retry.isEmpty()) {
        enqueue(SyncEvent{SyncReason::retry, retry, {}});
    }
}

// Runs the sharing chores one after another. Each task stores its exception until it is awaited
// inside step, where it is logged, so a failure does not reach processSyncEvent.
QCoro::Task<void> LocalSyncManager::State::runSharingCleanUp()
{
    if (!in.sharing) {
        co_return;
    }
    const auto alive = guard();
    sharing::SharingServices& sharing = *in.sharing;
    // Each step on its own: one failing leaves the others and the event running.
    const auto step = [](const char* what, QCoro::Task<void> task) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << what << "failed (non-fatal):" << e.what();
        }
    };
    co_await step("Delivering pending revocations",
                  sharing.revocation().flushPendingRevokesToOnlineContacts());
    alive.check();
    // The removal service is optional; without it the notices are skipped and the remaining steps
    // still run.
    if (sharing::ConnectionRemoval* removal = sharing.connectionRemoval()) {
        co_await step("Delivering connection-removed notices", removal->flushPendingConnectionRemovals());
        alive.check();
    }
    co_await step("Owed gateway teardowns", sharing.gateways().runOwedGatewayTeardowns());
    alive.check();
    co_await step("Revoking expired shares", sharing.revocation().sweepExpiredShares());
    alive.check();
}

// Starts the teardowns without waiting, for callers that must not be held up; runSharingCleanUp
// awaits the same work instead.
void LocalSyncManager::State::startOwedGatewayTeardowns()
{
    if (in.sharing) {
        tasks.start(in.sharing->gateways().runOwedGatewayTeardowns(), "owed gateway teardowns");
    }
}

// Syncs one own device and reports through failed, which must outlive the task. A returned failure
// is added only if it is transient, since a lasting one such as a needed re-pairing would not be
// cured by a retry; a thrown exception is added whatever its cause.
QCoro::Task<void> LocalSyncManager::State::deviceTask(QString deviceId, SyncReason reason,
                                                      QSet<QString>* failed)
{
    try {
        SyncResult result;
        // Manual runs go straight to runSync and so do without the wait and second attempt of
        // syncWithRetry.
        if (reason == SyncReason::manual || reason == SyncReason::manualFull) {
            result = co_await runSync(deviceId, reason == SyncReason::manualFull, true);
        } else {
            // These three reasons end up as forceRosterExchange in runSync; the other automatic
            // reasons, such as itemChange or retry, leave it off.
            const bool force = reason == SyncReason::login || reason == SyncReason::reconnect ||
                               reason == SyncReason::unlock;
            result = co_await syncWithRetry(deviceId, force);
        }
        if (!result.success && !result.declined && isTransientResult(result)) {
            failed->insert(deviceId);
        }
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Device sync failed:" << deviceId << e.what();
        failed->insert(deviceId);
    }
}

// Exceptions are left to the wrapper in processSyncEvent. The success line is then not reached, so
// the contact's retry count is not cleared by a failed sync.
QCoro::Task<void> LocalSyncManager::State::contactTask(QString contactId)
{
    const auto alive = guard();
    if (in.sharing) {
        co_await in.sharing->contactSync().automaticShareSync(contactId);
        alive.check();
    }
    retryCounts.succeeded(contactId);
}

// The event is taken by reference, which holds because the caller keeps it in its own frame while
// awaiting. A filter that is absent lets everyone through; one that is present but empty lets no
// one through.
QCoro::Task<LocalSyncManager::State::Targets>
LocalSyncManager::State::resolveValidSyncTargets(const SyncEvent& event)
{
    const auto alive = guard();
    QSet<QString> reachable;
    for (const auto& d : q.m_onlineDevices) {
        reachable.insert(d.deviceId);
    }
    // A remembered address is enough to be tried. With A online, B known only by its last address
    // and C neither, A and B are reachable; autoSync and the event's filter then narrow that down.
    for (auto it = lastKnownAddresses.cbegin(); it != lastKnownAddresses.cend(); ++it) {
        reachable.insert(it.key());
    }
    Targets targets;
    for (const auto& device : q.m_pairedDevices) {
        if (device.autoSync && reachable.contains(device.deviceId) &&
            (!event.deviceIds || event.deviceIds->contains(device.deviceId))) {
            targets.deviceIds.append(device.deviceId);
        }
    }
    // Contacts must be visible in discovery right now; remembered addresses do not count for them.
    // With nobody visible the contact lookup is skipped.
    if (in.sharing) {
        QSet<QString> visible;
        for (const auto& d : discovery->currentSharingDevices()) {
            visible.insert(d.deviceId);
        }
        if (!visible.isEmpty()) {
            const auto contacts = co_await in.sharing->contacts().getActiveContacts();
            alive.check();
            for (const auto& contact : contacts) {
                if (visible.contains(contact.contactId) &&
                    (!event.deviceIds || event.deviceIds->contains(contact.contactId))) {
                    targets.contactIds.append(contact.contactId);
                }
            }
        }
    }
    co_return targets;
}

// Makes at most two runs, 2000 ms apart, and returns the result of the last. The second needs an
// error text that looks transient, and a peer that declined or removed this device is not asked
// again.
QCoro::Task<SyncResult> LocalSyncManager::State::syncWithRetry(QString deviceId, bool forceSafetyNets)
{
    const auto alive = guard();
    SyncResult result = co_await runSync(deviceId, false, false, forceSafetyNets);
    alive.check();
    if (!result.removedByPeer && !result.declined && !result.success && !result.errors.isEmpty() &&
        looksTransient(result)) {
        co_await sleep(2000);
        alive.check();
        result = co_await runSync(deviceId, false, false, forceSafetyNets);
    }
    co_return result;
}

// Finds an endpoint that answers the health check as this very device. Known endpoints go first,
// then the other scan ports on the same hosts, since a peer may have come back on another port.
QCoro::Task<std::optional<SyncEndpoint>> LocalSyncManager::State::resolveVerifiedSyncTarget(QString deviceId)
{
    const auto alive = guard();
    QList<SyncEndpoint> candidates;
    if (const auto online = onlineEntry(deviceId)) {
        candidates.append(SyncEndpoint{online->host, online->port});
    }
    if (lastKnownAddresses.contains(deviceId)) {
        const SyncEndpoint known = lastKnownAddresses.value(deviceId);
        if (!candidates.contains(known)) {
            candidates.append(known);
        }
    }
    if (candidates.isEmpty()) {
        co_return std::nullopt;
    }
    // Keeps the port scan from probing an endpoint twice. With H:1 online and H:2 remembered, the
    // scan of host H skips ports 1 and 2.
    QList<SyncEndpoint> tried;
    for (const SyncEndpoint& at : candidates) {
        tried.append(at);
        // A remembered address can by now be this device's own, and there is no point in syncing
        // with oneself.
        if (isOwnServer(at)) {
            continue;
        }
        if (co_await healthMatches(at, deviceId)) {
            alive.check();
            // The endpoint that answered replaces the remembered one, so the next lookup has it
            // among its first candidates.
            lastKnownAddresses.insert(deviceId, at);
            co_return at;
        }
        alive.check();
    }
    // Candidates that differ only in port share a host, so each host is scanned once.
    QStringList hosts;
    for (const SyncEndpoint& at : candidates) {
        if (!hosts.contains(at.host)) {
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
                lastKnownAddresses.insert(deviceId, at);
                co_return at;
            }
            alive.check();
        }
    }
    co_return std::nullopt;
}

// An entry in deviceSyncWatchdogs is what makes a device count as syncing: isDeviceSyncing and
// isAnySyncing read that map. Outgoing runs and inbound activity both come through here.
void LocalSyncManager::State::markDeviceSyncing(const QString& deviceId, bool syncing)
{
    // Must stay ahead of the remove below. A device marked again while it is the sole entry keeps
    // the running count; after the remove the map would look empty and the count would be zeroed.
    // Overlapping syncs add to one count.
    if (syncing && deviceSyncWatchdogs.isEmpty()) {
        q.m_itemsApplied = 0;
    }
    deviceSyncWatchdogs.remove(deviceId);
    if (syncing) {
        // If no end is reported in time, the watchdog clears the mark so the device does not show
        // as syncing forever. It does not stop the run itself.
        deviceSyncWatchdogs.insert(
            deviceId, std::shared_ptr<SyncTimerHandle>(in.timers.after(kSyncWatchdogMs, [this, deviceId] {
                if (deviceSyncWatchdogs.remove(deviceId) > 0) {
                    notify();
                }
            })));
    }
}

// Keeps one entry per device: a new failure overwrites the old one in place, so failures of A, B
// and A again leave two entries.
QCoro::Task<void> LocalSyncManager::State::recordSyncFailure(db::AllowedDevice device,
                                                             SyncFailureReason reason)
{
    SyncFailure failure{device.deviceId, device.deviceName, reason, now()};
    bool replaced = false;
    for (SyncFailure& f : syncFailures) {
        if (f.deviceId == device.deviceId) {
            f = failure;
            replaced = true;
        }
    }
    if (!replaced) {
        syncFailures.append(failure);
    }
    notify();
    co_return;
}

// Does one complete run with a device and turns engine errors into a result. Refusals before the
// active count is raised return an error without touching status or recorded failures. Past that
// point the function must reach its closing block, which lowers the count and settles the status.
QCoro::Task<SyncResult> LocalSyncManager::State::runSync(QString deviceId, bool full, bool manual,
                                                         bool forceSafetyNets, bool justPaired)
{
    if (stopHeld) {
        co_return SyncResult::error(QStringLiteral("Local sync is stopped"));
    }
    // The ticket lives as long as this frame, so the run stays registered with syncWork through
    // all its suspensions.
    const WorkCount::Ticket work = syncWork.begin();
    const auto alive = guard();
    const auto loaded = co_await registry->getDevice(deviceId);
    alive.check();
    if (!loaded || !loaded->isActive) {
        co_return SyncResult::error(QStringLiteral("Device not found or inactive"));
    }
    // A copy from the start of the run; mayRecord later compares its pairedAt with the registry's
    // current value.
    const db::AllowedDevice device = *loaded;
    const auto at = co_await resolveVerifiedSyncTarget(deviceId);
    alive.check();
    if (!at) {
        co_return SyncResult::error(QStringLiteral("Device is not reachable"));
    }
    // Asked again because the registry lookup and the address probing both suspend, and a stop may
    // have come in between.
    if (stopHeld) {
        co_return SyncResult::error(QStringLiteral("Local sync is stopped"));
    }
    // Several runs may be active at once, so this is a count, and the status leaves syncing only
    // when it is back at zero. Early returns belong above this line.
    ++activeSyncCount;
    setStatus(SyncStatus::syncing);
    q.m_syncingWithDeviceName = device.deviceName;
    markDeviceSyncing(deviceId, true);
    notify();

    // A failure is not recorded for a device that was paired again while this sync ran.
    auto mayRecord = [this, device]() -> QCoro::Task<bool> {
        // A device no longer in the registry still allows recording; only a changed pairedAt
        // blocks it, because the outcome then belongs to the earlier pairing.
        const auto fresh = co_await registry->getDevice(device.deviceId);
        co_return !fresh || fresh->pairedAt == device.pairedAt;
    };
    SyncResult result;
    // Starts as true so that each branch below counts as a failure unless it clears the flag,
    // which only the declined and successful outcomes do.
    bool failedRun = true;
    bool thrown = false;
    try {
        bool fullSyncOwed = false;
        if (!full) {
            co_await in.settings.ready();
            // The owed full sync is kept in the settings and cleared only after success, so a run
            // that fails leaves it owed to the next one.
            fullSyncOwed = in.settings.get(setting::syncFullSyncOwed);
            alive.check();
        }
        SyncRunOptions options;
        options.fullSync = full || fullSyncOwed;
        options.forceRosterExchange = forceSafetyNets || manual;
        options.manual = manual;
        options.skipHoleRepair = isLegacyPeer(deviceId);
        result = co_await engine->sync(device, *at, options);
        alive.check();
        // Emitted for every result the engine returns, failures included, but not when the engine
        // throws.
        Q_EMIT q.syncRunFinished(deviceId, result);
        // The order of the branches decides which outcome wins when several flags are set: removal
        // by the peer first, plain failure near the end, success last.
        if (result.removedByPeer) {
            const auto adopted = rosterAdoptedAt.find(deviceId);
            // With adoption at 1,000,000, a removal seen at 1,299,999 (299,999 later) still counts
            // as recent and is not recorded, while one at 1,300,000 is.
            const bool recentlyAdopted = adopted != rosterAdoptedAt.end() && now() - *adopted < 300'000;
            if (!recentlyAdopted && !justPaired && co_await mayRecord()) {
                alive.check();
                co_await recordSyncFailure(device, SyncFailureReason::rePairNeeded);
            }
        } else if (result.transient) {
            // The peer is treated as gone, not as broken: its presence and remembered address are
            // dropped and any recorded failure is cleared. The run still counts as failed for the
            // overall status.
            markOffline(deviceId);
            lastKnownAddresses.remove(deviceId);
            dropFailure(deviceId);
        } else if (result.rePairRequired) {
            if (!justPaired && co_await mayRecord()) {
                alive.check();
                co_await recordSyncFailure(device, SyncFailureReason::rePairNeeded);
            }
        } else if (result.declined) {
            // A refusal by the peer is a valid answer, so it clears an older failure and leaves
            // the round's status untouched.
            dropFailure(deviceId);
            failedRun = false;
        } else if (!result.success) {
            if (co_await mayRecord()) {
                alive.check();
                co_await recordSyncFailure(device, SyncFailureReason::other);
            }
        } else {
            // Success wipes the traces of earlier trouble (recorded failure, retry count, goodbye
            // mark) and stores the endpoint that worked before the device list is reloaded.
            failedRun = false;
            if (fullSyncOwed) {
                co_await in.settings.save(setting::syncFullSyncOwed, false);
                alive.check();
            }
            dropFailure(deviceId);
            retryCounts.succeeded(deviceId);
            goodbyeDevices.remove(deviceId);
            lastKnownAddresses.insert(deviceId, *at);
            markOnline(presenceEntry(deviceId, device.deviceName, *at));
            co_await refreshPairedDevices();
            alive.check();
            if (in.sharing) {
                // The device just synced may hold a connection to a person this device holds
                // too: the screens ask the user to keep one.
                try {
                    co_await in.sharing->gateways().detectGatewayConflicts();
                } catch (const std::exception& e) {
                    qCWarning(lcLocalSync) << "Gateway conflict check failed:" << e.what();
                }
                alive.check();
                startOwedGatewayTeardowns();
            }
            // Devices learned from the peer's roster get their own runs, not awaited here. They
            // pass justPaired as true, so a peer that does not accept this device yet leaves no
            // re-pair failure behind.
            for (const QString& adoptedId : result.rosterDeviceIds) {
                if (q.m_running && q.m_enabled) {
                    tasks.start(runSync(adoptedId, false, false, false, true), "sync with adopted device");
                }
            }
            // Blobs are fetched in a task of their own, so the sync result does not wait for large
            // files.
            tasks.start(drainFileTransfers(device, *at), "blob drain");
        }
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Sync with" << deviceId << "failed:" << e.what();
        result = SyncResult::failed(std::current_exception(), QString::fromUtf8(e.what()));
        failedRun = true;
        thrown = true;
    }
    // C++ forbids co_await inside a catch block, so the handler only sets the flag and the
    // recording happens here.
    if (thrown) {
        alive.check();
        bool record = false;
        // The registry lookup can fail too. Then nothing is recorded, but the closing block below
        // still runs and the status does not stay at syncing.
        try {
            record = co_await mayRecord();
        } catch (const std::exception&) {
        }
        alive.check();
        if (record) {
            co_await recordSyncFailure(device, SyncFailureReason::other);
        }
    }
    alive.check();
    markDeviceSyncing(deviceId, false);
    if (failedRun) {
        roundHadFailure = true;
    }
    activeSyncCount = std::max(0, activeSyncCount - 1);
    // The last run to end settles the status for all that overlapped. If A fails while B runs, the
    // count drops from 2 to 1 and the status stays; when B succeeds it reaches 0 and the failure
    // remembered from A gives error. The flag is then reset for the next round.
    if (activeSyncCount == 0) {
        setStatus(roundHadFailure ? SyncStatus::error : SyncStatus::idle);
        q.m_syncingWithDeviceName.reset();
        roundHadFailure = false;
    }
    notify();
    co_return result;
}

// Fetches missing blobs from one peer. The device's id in fileDrainsRunning keeps a second drain
// for the same device from starting beside this one.
QCoro::Task<void> LocalSyncManager::State::drainFileTransfers(db::AllowedDevice device, SyncEndpoint peer)
{
    if (stopHeld || isLegacyPeer(device.deviceId) || fileDrainsRunning.contains(device.deviceId)) {
        co_return;
    }
    const WorkCount::Ticket work = syncWork.begin();
    const auto alive = guard();
    fileDrainsRunning.insert(device.deviceId);
    // Takes the id out again on every exit, exceptions included; an id left behind would block all
    // later drains for that device.
    struct Done {
        State* s;
        QString id;
        TaskGuard alive;
        ~Done()
        {
            if (alive.ownerAlive()) {
                s->fileDrainsRunning.remove(id);
            }
        }
    } done{this, device.deviceId, alive};
    // One drain takes on at most 50 files; what remains is left for a later one.
    const auto files = co_await engine->fileTransfers().pendingIncoming(50);
    alive.check();
    QSet<QString> arrivedItems;
    for (const auto& file : files) {
        // Tested before every file because the vault can be locked or sync stopped during a fetch.
        // Using break, not co_return, still lets the files that did arrive be announced below.
        if (!q.m_enabled || stopHeld || !vaultOpen()) {
            break;
        }
        try {
            const bool arrived = co_await engine->fetchFileBlob(file.checksum, file.id, device, peer);
            alive.check();
            if (arrived) {
                arrivedItems.insert(file.itemId);
                co_await onFileBlobReceived(file.id);
                alive.check();
            }
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "Blob" << file.id << "did not arrive:" << e.what();
        }
        alive.check();
    }
    // The people these items are shared with may pull the blobs from here now.
    if (in.sharing) {
        co_await in.sharing->fileDrains().announceArrivedSharedFiles(arrivedItems);
    }
}

// Needs in.sharing and engine to be set, as neither is tested here. The transfers keep a raw
// engine pointer and callbacks bound to this State, so both must outlive their use.
void LocalSyncManager::State::attachSharedFileDrains()
{
    sharing::SharedFileTransfers transfers;
    transfers.engine = engine.get();
    transfers.mayContinue = [this] { return q.m_enabled && vaultOpen(); };
    // An empty id will do, because onFileBlobReceived ignores its argument.
    transfers.blobArrived = [this] { return onFileBlobReceived(QString()); };
    transfers.syncOwnDevices = [this] { q.syncOwnDevicesNow(); };
    in.sharing->fileDrains().attach(std::move(transfers));
}

QCoro::Task<void> LocalSyncManager::State::drainFilesFromPeer(QString deviceId)
{
    const auto alive = guard();
    if (!q.m_enabled || !vaultOpen()) {
        co_return;
    }
    // Asking for a single file shows whether anything is missing at all, which spares the address
    // probing when nothing is.
    const auto pending = co_await engine->fileTransfers().pendingIncoming(1);
    alive.check();
    const auto device = pairedDevice(deviceId);
    if (pending.isEmpty() || !device) {
        co_return;
    }
    const auto at = co_await resolveVerifiedSyncTarget(deviceId);
    alive.check();
    if (!at) {
        qCInfo(lcLocalSync) << "Missing blobs from" << deviceId << "wait for the next sync";
        co_return;
    }
    co_await drainFileTransfers(*device, *at);
}

// Needs the vault's data key and does nothing without it. The applied count grows by the number of
// ids handed in, repeats included.
QCoro::Task<void> LocalSyncManager::State::reindexItems(QStringList itemIds)
{
    const SecretKeyPtr key = vaultOpen() && in.vault.dataKey ? in.vault.dataKey() : nullptr;
    if (!key) {
        co_return;
    }
    const auto alive = guard();
    co_await in.items.reindexItems(itemIds, key);
    alive.check();
    q.m_itemsApplied += int(itemIds.size());
    notify();
    // Both jobs run as separate tasks, so the caller does not wait for contacts to be reached.
    if (in.sharing) {
        // Edits and revocations made on another own device go on from here to the people the
        // items are shared with, when this device holds their connection.
        tasks.start(in.sharing->contactSync().cascadeSharesForPulledItems(itemIds),
                    "share cascade after a pull");
        tasks.start(in.sharing->revocation().flushPendingRevokesToOnlineContacts(),
                    "pending revocations after a pull");
    }
}

QCoro::Task<void> LocalSyncManager::State::onPeerPushed(QString deviceId)
{
    startOwedGatewayTeardowns();
    co_await drainFilesFromPeer(std::move(deviceId));
}

// The file id is not used: the rebuild callback takes no argument. A failing rebuild is logged,
// and listeners are notified all the same.
QCoro::Task<void> LocalSyncManager::State::onFileBlobReceived(QString)
{
    const auto alive = guard();
    if (q.rebuildMissingThumbnails) {
        try {
            co_await q.rebuildMissingThumbnails();
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "Thumbnail rebuild failed:" << e.what();
        }
        alive.check();
    }
    notify();
}

// Called at the start and at the end of a sync that a peer opened. An unpaired device still gets
// its syncing mark, but no address or presence is stored for it.
void LocalSyncManager::State::onInboundSyncActivity(QString deviceId, bool started,
                                                    std::optional<QString> host, std::optional<int> port)
{
    clearBlockDetection();
    markDeviceSyncing(deviceId, started);
    const auto device = pairedDevice(deviceId);
    std::optional<SyncEndpoint> at;
    // Host and port count only as a pair; with either missing, the last known address is used if
    // there is one.
    if (host && port) {
        at = SyncEndpoint{*host, *port};
    } else if (lastKnownAddresses.contains(deviceId)) {
        at = lastKnownAddresses.value(deviceId);
    }
    if (device && at) {
        lastKnownAddresses.insert(deviceId, *at);
        goodbyeDevices.remove(deviceId);
        // An existing online entry is left as it is; only a device not yet listed is marked
        // online.
        if (!onlineEntry(deviceId)) {
            markOnline(presenceEntry(deviceId, device->deviceName, *at));
        }
    }
    if (started) {
        notify();
    } else {
        // The end of a sync may have changed the paired devices, so listeners are told after the
        // reload. State is passed as a parameter because the lambda object is gone once the
        // coroutine suspends.
        tasks.start(
            [](State& s) -> QCoro::Task<void> {
                const auto alive = s.guard();
                co_await s.refreshPairedDevices();
                alive.check();
                s.notify();
            }(*this),
            "reload after inbound sync");
    }
}

// ---------------------------------------------------------------- public sync operations

QList<SyncFailure> LocalSyncManager::syncFailures() const
{
    return d->syncFailures;
}

std::optional<SyncFailure> LocalSyncManager::lastSyncFailure() const
{
    if (d->syncFailures.isEmpty()) {
        return std::nullopt;
    }
    return d->syncFailures.last();
}

// Reads the watchdog map and not activeSyncCount, so inbound syncs count as well and a run past
// its watchdog no longer does.
bool LocalSyncManager::isAnySyncing() const
{
    return !d->deviceSyncWatchdogs.isEmpty();
}

bool LocalSyncManager::isDeviceSyncing(const QString& deviceId) const
{
    return d->deviceSyncWatchdogs.contains(deviceId);
}

void LocalSyncManager::onLocalChange()
{
    d->onLocalChange();
}

// Queues one event for the own devices reachable at this moment. The reason reconnect makes their
// runs force a roster exchange.
void LocalSyncManager::syncOwnDevicesNow()
{
    State& s = *d;
    if (!m_running || !m_enabled) {
        return;
    }
    QSet<QString> targets;
    for (const auto& device : m_pairedDevices) {
        if (device.autoSync &&
            (s.onlineEntry(device.deviceId) || s.lastKnownAddresses.contains(device.deviceId))) {
            targets.insert(device.deviceId);
        }
    }
    if (!targets.isEmpty()) {
        s.enqueue(SyncEvent{SyncReason::reconnect, targets, {}});
    }
}

// Presence is rechecked first, since only devices online by then are synced. The runs overlap, are
// manual and take in devices with autoSync off; their results are dropped here, but failures are
// still recorded by runSync.
QCoro::Task<void> LocalSyncManager::syncWithAllDevices()
{
    State& s = *d;
    const auto alive = s.guard();
    co_await s.recheckPairedPresence();
    alive.check();
    std::vector<QCoro::Task<SyncResult>> runs;
    for (const auto& device : m_pairedDevices) {
        if (isDeviceOnline(device.deviceId)) {
            runs.push_back(s.runSync(device.deviceId, false, true));
        }
    }
    for (auto& run : runs) {
        co_await std::move(run);
    }
}

QCoro::Task<SyncResult> LocalSyncManager::syncWithDevice(QString deviceId)
{
    co_return co_await d->runSync(std::move(deviceId), false, true);
}

QCoro::Task<SyncResult> LocalSyncManager::fullSyncWithDevice(QString deviceId)
{
    co_return co_await d->runSync(std::move(deviceId), true, true);
}

// The paired list is reloaded after the registry write, so target selection sees the new setting
// before listeners are notified.
QCoro::Task<void> LocalSyncManager::setAutoSync(QString deviceId, bool on)
{
    const auto alive = d->guard();
    co_await d->registry->setAutoSync(deviceId, on);
    alive.check();
    co_await d->refreshPairedDevices();
    alive.check();
    d->notify();
}

// Own devices come first, then contacts. Each half catches its own errors, so contacts are still
// synced when the device half fails, and listeners are notified in either case.
QCoro::Task<void> LocalSyncManager::refreshAll()
{
    State& s = *d;
    const auto alive = s.guard();
    if (!m_enabled) {
        co_return;
    }
    try {
        co_await syncWithAllDevices();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Sync with own devices failed:" << e.what();
    }
    alive.check();
    if (s.in.sharing) {
        try {
            const auto contacts = co_await s.in.sharing->contacts().getActiveContacts();
            alive.check();
            if (!contacts.isEmpty()) {
                co_await s.in.sharing->contactSync().syncWithAllContacts();
            }
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "Sync with contacts failed:" << e.what();
        }
        alive.check();
    }
    s.notify();
}

} // namespace quorvan::sync
