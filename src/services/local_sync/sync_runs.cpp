/*
 * Turns sync triggers into runs with own devices and sharing contacts. Triggers pass through
 * enqueue() into the pipeline, which calls processSyncEvent(); that does the upkeep, picks the
 * reachable targets and gives each a peerRun(), without waiting for it. A device run leads to
 * runSync(), where beginRun() and endRun() bracket the attempt and keep the shared status and
 * counters, and settleResult() turns the result into presence, failure and owed-sync records.
 * Transient failures come back as retry events. Many of the coroutines hold a guard from m_tasks,
 * because the object can go away while they wait.
 */
#include "services/local_sync/sync_runs.h"

#include "database/db/app_database.h"
#include "foundation/utils/device_id_list.h"
#include "services/local_sync/peer_presence.h"
#include "services/sharing/contact_lanes.h"
#include "services/sharing/sharing_services.h"
#include "store/records/change_log_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"

#include <QCoro/QCoroFuture>

#include <vector>

namespace quorvan::sync {

namespace {

// A device removed by its peer within this time of being adopted from a roster is not flagged
// for a re-pair: the removal and the adoption crossed.
constexpr qint64 kRecentAdoptionMs = 300'000;

// The match goes by wording and is case-sensitive: "Connection refused" counts as transient,
// runSync()'s own "Device is not reachable" does not.
bool errorLooksTransient(const QString& text)
{
    return text.contains(QLatin1String("SocketException")) || text.contains(QLatin1String("Connection")) ||
           text.contains(QLatin1String("timeout"));
}

} // namespace

// The processor lambda is a coroutine that captures this. Captures live in the lambda object,
// which the pipeline keeps as its m_processor, so they stay valid while a call is suspended.
SyncRuns::SyncRuns(const LocalSyncContext& context, PeerPresence& presence, Hooks hooks)
    : LocalSyncPart(context), m_presence(presence), m_hooks(hooks),
      m_pipeline(std::make_unique<SyncPipeline>(m_in.timers, [this](SyncEvent event) -> QCoro::Task<void> {
          co_await processSyncEvent(std::move(event));
      }))
{
}

SyncRuns::~SyncRuns() = default;

void SyncRuns::onPeerCameOnline(const QString& deviceId)
{
    if (!m_flags.running) {
        return;
    }
    if (const auto paired = m_peers.pairedDevice(deviceId); paired && paired->autoSync) {
        enqueue(SyncEvent{SyncReason::reconnect, QSet<QString>{deviceId}, {}});
    }
}

void SyncRuns::enqueue(SyncEvent event)
{
    if (m_flags.active()) {
        m_pipeline->enqueue(std::move(event));
    }
}

void SyncRuns::onLocalChange()
{
    enqueue(SyncEvent{SyncReason::itemChange, std::nullopt, {}});
}

void SyncRuns::startSafetyNetTimer()
{
    // Fires once; processSyncEvent() arms it again when it is through with an event. The new
    // handle replaces the earlier one, so the interval counts from the latest event.
    m_safetyNetTimer = m_in.timers.after(LocalSyncManager::kSafetyNetMs, [this] {
        enqueue(SyncEvent{SyncReason::safetyNet, std::nullopt, {}});
    });
}

bool SyncRuns::looksTransient(const SyncResult& result)
{
    for (const QString& e : result.errors) {
        if (errorLooksTransient(e)) {
            return true;
        }
    }
    return false;
}

bool SyncRuns::isTransientResult(const SyncResult& result)
{
    // Either sign is enough: the flag on the result or the wording of an error. syncWithRetry()
    // goes by the wording alone, settleResult() by the flag alone.
    return result.transient || looksTransient(result);
}

QCoro::Task<void> SyncRuns::processSyncEvent(SyncEvent event)
{
    if (!m_flags.active()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    // A destructor does the re-arming so that the early returns below and an exception do it too.
    // It asks the guard first, since the coroutine may be unwound after the SyncRuns is gone.
    struct RearmSafetyNet {
        SyncRuns* s;
        TaskGuard alive;
        ~RearmSafetyNet()
        {
            if (alive.ownerAlive() && s->m_flags.running && s->m_flags.enabled) {
                s->startSafetyNetTimer();
            }
        }
    } rearm{this, alive};

    // Contacts' attachment blobs still missing here are pulled beside the event.
    if (m_in.sharing) {
        m_in.sharing->fileDrains().startDrainFromOnlineContacts();
    }
    co_await runSharingCleanUp();
    alive.check();
    if (event.reason == SyncReason::safetyNet) {
        co_await gcStaleDevices();
        alive.check();
    }
    // An item change goes on only if this device authored something new. With no operation of its
    // own, or with its highest sequence already settled, the event ends here, for contacts as well
    // as devices.
    if (event.reason == SyncReason::itemChange) {
        const QString own = co_await m_in.changeLog.getDeviceId();
        alive.check();
        const std::optional<qint64> highest = co_await m_in.database.changeLog().highestSequenceOf(own);
        alive.check();
        if (!highest) {
            co_return;
        }
        if (!m_authoredOps.begin(*highest)) {
            co_return;
        }
    }
    const Targets targets = co_await resolveValidSyncTargets(event);
    alive.check();
    // With no own device among the targets the sequence stays unsettled, so the next item change
    // passes the gate with it again.
    if (event.reason == SyncReason::itemChange) {
        m_authoredOps.settle(!targets.deviceIds.isEmpty());
    }
    // The runs are started and not awaited, so the pipeline can hand over the next event while
    // they go on. startPeerRun() therefore has to cope with a peer whose run is still under way.
    for (const QString& id : targets.deviceIds) {
        startPeerRun(PeerKind::device, id, event.reason);
    }
    for (const QString& id : targets.contactIds) {
        startPeerRun(PeerKind::contact, id, event.reason);
    }
}

void SyncRuns::startPeerRun(PeerKind kind, const QString& id, SyncReason reason)
{
    // An entry in the map means a run is under way; its value is the reason owed for one more
    // round, or empty. If retry and then manual arrive during a run, the entry holds manual and a
    // single further round is made.
    QHash<QString, std::optional<SyncReason>>& runs = kind == PeerKind::device ? m_deviceRuns : m_contactRuns;
    const auto running = runs.find(id);
    if (running == runs.end()) {
        // Entered before the run is created: a QCoro task starts at once and may even finish
        // inside the call, and its clean-up then has to find the entry. Inserted afterwards, the
        // entry would stay and block later runs with this peer.
        runs.insert(id, std::nullopt);
        m_tasks.start(peerRun(kind, id, reason), "peer run");
        return;
    }
    // The later reason counts, as when waiting events merge.
    if (!*running || int(reason) > int(**running)) {
        *running = reason;
    }
}

QCoro::Task<void> SyncRuns::peerRun(PeerKind kind, QString id, SyncReason reason)
{
    const auto alive = m_tasks.guard();
    struct Ended {
        SyncRuns* s;
        TaskGuard alive;
        PeerKind kind;
        QString id;
        ~Ended()
        {
            if (alive.ownerAlive()) {
                (kind == PeerKind::device ? s->m_deviceRuns : s->m_contactRuns).remove(id);
            }
        }
    } ended{this, alive, kind, id};
    // One round per pass. Contact failures arrive as exceptions and are noted here, while
    // deviceTask() catches its own and reports through the set.
    for (;;) {
        QSet<QString> failed;
        if (kind == PeerKind::device) {
            co_await deviceTask(id, reason, &failed);
        } else {
            try {
                co_await contactTask(id);
            } catch (const std::exception& e) {
                qCWarning(lcLocalSync) << "SyncRuns: contact sync failed:" << id << e.what();
                failed.insert(id);
            }
        }
        alive.check();
        if (m_in.sharing) {
            try {
                co_await m_in.sharing->repository().collapseDuplicateShares();
            } catch (const std::exception& e) {
                qCWarning(lcLocalSync)
                    << "SyncRuns: collapsing duplicate shares failed (non-fatal):" << e.what();
            }
            alive.check();
        }
        // A failing peer goes back through the pipeline until its count passes the limit. The ids
        // travel in the event's device set even for a contact, as resolveValidSyncTargets()
        // filters both kinds by it.
        const QSet<QString> retry = m_retryCounts.takeFailures(failed);
        if (!retry.isEmpty()) {
            enqueue(SyncEvent{SyncReason::retry, retry, {}});
        }
        auto& runs = kind == PeerKind::device ? m_deviceRuns : m_contactRuns;
        // A missing entry reads as empty, the same as nothing owed. There is no wait between this
        // read and the removal by Ended, so a request cannot fall in between and be lost.
        const std::optional<SyncReason> owed = runs.value(id);
        if (!owed || !m_flags.active()) {
            co_return;
        }
        // The debt is cleared before the round starts, so a request made during that round is owed
        // anew.
        runs.insert(id, std::nullopt);
        reason = *owed;
    }
}

QCoro::Task<void> SyncRuns::runSharingCleanUp()
{
    // One pass at a time: a contact still being told what an earlier pass owed it is not told
    // again over it.
    if (!m_in.sharing || m_cleaningUp) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_cleaningUp = true;
    // Clears the flag when this pass ends early. After the hand-over the second Ended, inside the
    // started task, does it, so the flag stands until the lanes have run.
    struct Ended {
        SyncRuns* s;
        TaskGuard alive;
        bool handedOn = false;
        ~Ended()
        {
            if (!handedOn && alive.ownerAlive()) {
                s->m_cleaningUp = false;
            }
        }
    } ended{this, alive};
    sharing::SharingServices& sharing = *m_in.sharing;
    // What the steps tell contacts goes in lanes, each contact's in the steps' order, and runs
    // beside the event: an address that answers slowly in a contact's place holds up neither the
    // other contacts nor the runs with the own devices. Each step on its own: one failing leaves
    // the others and the event running.
    auto lanes = std::make_shared<sharing::ContactLanes>();
    const auto step = [](const char* what, QCoro::Task<void> task) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "SyncRuns:" << what << "failed (non-fatal):" << e.what();
        }
    };
    sharing.revocation().queuePendingRevokesToOnlineContacts(*lanes);
    if (sharing::ConnectionRemoval* removal = sharing.connectionRemoval()) {
        try {
            removal->queuePendingConnectionRemovals(*lanes);
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "SyncRuns: Delivering connection-removed notices failed (non-fatal):"
                                   << e.what();
        }
    }
    co_await step("Owed gateway teardowns", sharing.gateways().queueOwedGatewayTeardowns(*lanes));
    alive.check();
    co_await step("Revoking expired shares", sharing.revocation().queueExpiredShares(*lanes));
    alive.check();
    ended.handedOn = true;
    // The lambda is a temporary, so captures would be gone once it suspends. The pointer, the
    // lanes and the guard go in as parameters and live in the coroutine frame.
    m_tasks.start(
        [](SyncRuns* self, std::shared_ptr<sharing::ContactLanes> work,
           TaskGuard owner) -> QCoro::Task<void> {
            const Ended done{self, std::move(owner)};
            co_await work->run();
        }(this, std::move(lanes), alive),
        "sharing clean-up");
}

void SyncRuns::startOwedGatewayTeardowns()
{
    if (m_in.sharing) {
        m_tasks.start(m_in.sharing->gateways().runOwedGatewayTeardowns(), "owed gateway teardowns");
    }
}

QCoro::Task<void> SyncRuns::deviceTask(QString deviceId, SyncReason reason, QSet<QString>* failed)
{
    try {
        SyncResult result;
        // Manual reasons run once, without the pause and second try of syncWithRetry(), and only
        // manualFull itself asks for a full sync. Of the others, login, reconnect and unlock force
        // the roster exchange.
        if (reason == SyncReason::manual || reason == SyncReason::manualFull) {
            result = co_await runSync(deviceId, reason == SyncReason::manualFull, true);
        } else {
            const bool force = reason == SyncReason::login || reason == SyncReason::reconnect ||
                               reason == SyncReason::unlock;
            result = co_await syncWithRetry(deviceId, force);
        }
        // Only a failure that looks transient goes round again; a declined sync or another kind of
        // error waits for the next trigger.
        if (!result.success && !result.declined && isTransientResult(result)) {
            failed->insert(deviceId);
        }
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "SyncRuns: device sync failed:" << deviceId << e.what();
        failed->insert(deviceId);
    }
}

QCoro::Task<void> SyncRuns::contactTask(QString contactId)
{
    const auto alive = m_tasks.guard();
    if (m_in.sharing) {
        co_await m_in.sharing->contactSync().automaticShareSync(contactId);
        alive.check();
    }
    // Reached only when nothing threw; an exception goes to peerRun(), which counts the failure.
    // So the count covers failures in a row.
    m_retryCounts.succeeded(contactId);
}

QCoro::Task<SyncRuns::Targets> SyncRuns::resolveValidSyncTargets(const SyncEvent& event)
{
    // The event is taken by reference and read after a wait, so the caller has to keep it alive;
    // processSyncEvent() does so by awaiting this call.
    const auto alive = m_tasks.guard();
    QSet<QString> reachable;
    for (const auto& d : m_peers.online()) {
        reachable.insert(d.deviceId);
    }
    for (const QString& id : m_peers.devicesWithKnownAddress()) {
        reachable.insert(id);
    }
    Targets targets;
    for (const auto& device : m_peers.paired()) {
        // With devices A and B reachable and on auto sync, an event naming only A yields A, and
        // one without a device set yields both. An event naming neither yields no device but may
        // still match a contact below.
        if (device.autoSync && reachable.contains(device.deviceId) &&
            (!event.deviceIds || event.deviceIds->contains(device.deviceId))) {
            targets.deviceIds.append(device.deviceId);
        }
    }
    if (m_in.sharing) {
        QSet<QString> visible;
        for (const auto& d : m_services.discovery->currentSharingDevices()) {
            visible.insert(d.deviceId);
        }
        if (!visible.isEmpty()) {
            const auto contacts = co_await m_in.sharing->contacts().getActiveContacts();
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

QCoro::Task<SyncResult> SyncRuns::syncWithRetry(QString deviceId, bool forceSafetyNets)
{
    const auto alive = m_tasks.guard();
    SyncResult result = co_await runSync(deviceId, false, false, forceSafetyNets);
    alive.check();
    // One more try after two seconds. The second result replaces the first, so both attempts
    // together count as one failure in the retry counts.
    if (!result.removedByPeer && !result.declined && !result.success && !result.errors.isEmpty() &&
        looksTransient(result)) {
        co_await sleep(2000);
        alive.check();
        result = co_await runSync(deviceId, false, false, forceSafetyNets);
    }
    co_return result;
}

QCoro::Task<std::optional<SyncEndpoint>> SyncRuns::resolveVerifiedSyncTarget(QString deviceId)
{
    // The address the device is online at comes before the remembered one. Both may be the same,
    // and with neither known the list goes on empty.
    QList<SyncEndpoint> candidates;
    if (const auto online = m_peers.onlineEntry(deviceId)) {
        candidates.append(SyncEndpoint{online->host, online->port});
    }
    if (const auto known = m_peers.lastKnownAddress(deviceId)) {
        candidates.append(*known);
    }
    co_return co_await m_presence.findServerOf(deviceId, candidates, true);
}

void SyncRuns::markDeviceSyncing(const QString& deviceId, bool syncing)
{
    // The applied-items count is set to zero only when no other device is syncing, so overlapping
    // runs add to one total.
    if (syncing && m_watchdogs.isEmpty()) {
        m_itemsApplied = 0;
    }
    // An earlier watchdog goes first, so a repeated start begins a full interval again. When the
    // timer fires, the device only leaves the map and notify() is called; the run itself is not
    // cancelled.
    m_watchdogs.remove(deviceId);
    if (syncing) {
        m_watchdogs.insert(deviceId, std::shared_ptr<SyncTimerHandle>(m_in.timers.after(
                                         LocalSyncManager::kSyncWatchdogMs, [this, deviceId] {
                                             if (m_watchdogs.remove(deviceId) > 0) {
                                                 notify();
                                             }
                                         })));
    }
}

QCoro::Task<void> SyncRuns::recordSyncFailure(db::AllowedDevice device, SyncFailureReason reason)
{
    m_peers.recordFailure(SyncFailure{device.deviceId, device.deviceName, reason, now()});
    co_return;
}

QCoro::Task<SyncResult> SyncRuns::runSync(QString deviceId, bool full, bool manual, bool forceSafetyNets,
                                          bool justPaired)
{
    // Checked here and again after the waits below, since a stop may come while the device is
    // being looked up.
    if (m_flags.stopHeld) {
        co_return SyncResult::error(QStringLiteral("Local sync is stopped"));
    }
    // Taken before the first wait and held in the coroutine frame to the end, so that idle() has
    // this run to wait for.
    const WorkCount::Ticket work = m_syncWork.begin();
    const auto alive = m_tasks.guard();
    const auto loaded = co_await m_services.registry->getDevice(deviceId);
    alive.check();
    if (!loaded || !loaded->isActive) {
        co_return SyncResult::error(QStringLiteral("Device not found or inactive"));
    }
    const db::AllowedDevice device = *loaded;
    const auto at = co_await resolveVerifiedSyncTarget(deviceId);
    alive.check();
    if (!at) {
        co_return SyncResult::error(QStringLiteral("Device is not reachable"));
    }
    if (m_flags.stopHeld) {
        co_return SyncResult::error(QStringLiteral("Local sync is stopped"));
    }
    // From here on endRun() has to be reached, or the active count stays up and the status remains
    // syncing. That is why failures are caught below; the returns above come before the count is
    // raised.
    beginRun(device);
    SyncResult result;
    bool failed = true;
    bool thrown = false;
    try {
        Attempt attempt = co_await syncOnce(device, *at, full, manual, forceSafetyNets);
        alive.check();
        result = attempt.result;
        failed = co_await settleResult(device, *at, std::move(attempt), justPaired);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "SyncRuns: sync with" << deviceId << "failed:" << e.what();
        result = SyncResult::failed(std::current_exception(), QString::fromUtf8(e.what()));
        failed = true;
        thrown = true;
    }
    // A co_await is not allowed inside a catch block, so the handler only sets a flag and the
    // failure is recorded here.
    if (thrown) {
        co_await recordThrownFailure(device);
    }
    alive.check();
    endRun(deviceId, failed);
    co_return result;
}

QCoro::Task<QStringList> SyncRuns::owedFullSyncs()
{
    const auto alive = m_tasks.guard();
    co_await m_in.settings.ready();
    alive.check();
    QStringList owed = DeviceIdList::read(m_in.settings.find(setting::syncFullSyncOwedTo));
    if (m_in.settings.find(setting::syncFullSyncOwedFlag)) {
        // The earlier flag owed a full sync to the next run with any device: each one is owed it.
        if (m_in.settings.get(setting::syncFullSyncOwedFlag)) {
            for (const db::AllowedDevice& device : co_await m_services.registry->getAllDevicesForSync()) {
                owed.append(device.deviceId);
            }
            alive.check();
            // The ids are saved before the old flag is erased. If this stops in between, the flag
            // is still there and the step is repeated; the reverse order would lose the debt.
            co_await saveOwedFullSyncs(owed);
            alive.check();
        }
        co_await m_in.settings.erase(setting::syncFullSyncOwedFlag);
    }
    co_return owed;
}

QCoro::Task<void> SyncRuns::saveOwedFullSyncs(QStringList owed)
{
    // Sorted, so the same ids are written in the same order however they came in.
    owed.sort();
    if (owed.isEmpty()) {
        co_await m_in.settings.erase(setting::syncFullSyncOwedTo);
    } else {
        co_await m_in.settings.save(setting::syncFullSyncOwedTo, DeviceIdList::write(owed));
    }
}

QCoro::Task<void> SyncRuns::fillOwnGapsUnlessOwed(QStringList owed)
{
    // Own operations a restore took out come back by the full syncs it owed; whatever numbers
    // no device gave back once none is owed to a paired device any more are vacant for good.
    const auto alive = m_tasks.guard();
    // Say B and C are owed a full sync. While either is still an active device the gaps stay open;
    // once neither is, or the list is empty, they are filled.
    if (!owed.isEmpty()) {
        for (const db::AllowedDevice& device : co_await m_services.registry->getActiveDevices()) {
            if (owed.contains(device.deviceId)) {
                co_return;
            }
        }
        alive.check();
    }
    const int filled = co_await m_in.changeLog.fillOwnGaps();
    alive.check();
    if (filled > 0) {
        qCInfo(lcLocalSync) << "SyncRuns: filled" << filled
                            << "own sequence numbers no device holds with vacant operations";
    }
}

void SyncRuns::beginRun(const db::AllowedDevice& device)
{
    ++m_activeSyncCount;
    setStatus(SyncStatus::syncing);
    m_syncingWithDeviceName = device.deviceName;
    markDeviceSyncing(device.deviceId, true);
    notify();
}

QCoro::Task<SyncRuns::Attempt> SyncRuns::syncOnce(db::AllowedDevice device, SyncEndpoint at, bool full,
                                                  bool manual, bool forceSafetyNets)
{
    const auto alive = m_tasks.guard();
    Attempt attempt;
    const QStringList owed = co_await owedFullSyncs();
    alive.check();
    // A debt turns an ordinary run into a full one. The attempt carries the flag on, because
    // onSyncSucceeded() strikes the device off the owed list only after a full sync that
    // succeeded.
    const bool owedToDevice = !full && owed.contains(device.deviceId);
    co_await fillOwnGapsUnlessOwed(owed);
    alive.check();
    SyncRunOptions options;
    options.fullSync = full || owedToDevice;
    attempt.fullSync = options.fullSync;
    options.forceRosterExchange = forceSafetyNets || manual;
    options.manual = manual;
    options.skipHoleRepair = m_peers.isLegacyPeer(device.deviceId);
    attempt.result = co_await m_services.engine->sync(device, at, options);
    alive.check();
    m_notices.syncRunFinished(device.deviceId, attempt.result);
    co_return attempt;
}

QCoro::Task<bool> SyncRuns::settleResult(db::AllowedDevice device, SyncEndpoint at, Attempt attempt,
                                         bool justPaired)
{
    // The return value says whether the run counts as failed for the round's status. The order of
    // the cases matters if a result carries more than one flag: removal by the peer comes first,
    // and a transient result is handled before the other failures.
    const auto alive = m_tasks.guard();
    const SyncResult& result = attempt.result;
    const QString& id = device.deviceId;
    if (result.removedByPeer) {
        const auto adopted = m_rosterAdoptedAt.find(id);
        // Adopted 200 seconds ago counts as recent, 300 seconds or more does not. A device with no
        // adoption time noted is not recent.
        const bool recentlyAdopted =
            adopted != m_rosterAdoptedAt.end() && now() - *adopted < kRecentAdoptionMs;
        if (!recentlyAdopted && !justPaired && co_await stillPairedAsBefore(device)) {
            alive.check();
            co_await recordSyncFailure(device, SyncFailureReason::rePairNeeded);
        }
        co_return true;
    }
    if (result.transient) {
        // The address stays: where no discovery runs, the health checks find the device again
        // only there.
        m_peers.markOffline(id);
        m_peers.dropFailure(id);
        co_return true;
    }
    if (result.rePairRequired) {
        if (!justPaired && co_await stillPairedAsBefore(device)) {
            alive.check();
            co_await recordSyncFailure(device, SyncFailureReason::rePairNeeded);
        }
        co_return true;
    }
    // A declined sync does not turn the round's status to error, and a failure recorded earlier is
    // dropped.
    if (result.declined) {
        m_peers.dropFailure(id);
        co_return false;
    }
    if (!result.success) {
        if (co_await stillPairedAsBefore(device)) {
            alive.check();
            co_await recordSyncFailure(device, SyncFailureReason::other);
        }
        co_return true;
    }
    // result refers into the attempt, so it must not be read after this move.
    co_await onSyncSucceeded(device, at, std::move(attempt));
    co_return false;
}

QCoro::Task<void> SyncRuns::onSyncSucceeded(db::AllowedDevice device, SyncEndpoint at, Attempt attempt)
{
    const auto alive = m_tasks.guard();
    const QString& id = device.deviceId;
    if (attempt.fullSync) {
        // Read again and not carried over from syncOnce(): the list may have changed while the
        // sync was running.
        QStringList owed = co_await owedFullSyncs();
        alive.check();
        // The list can name an id twice, as owedFullSyncs() appends without looking for ids
        // already there, so each copy has to go.
        if (owed.removeAll(id) > 0) {
            co_await saveOwedFullSyncs(owed);
            alive.check();
        }
    }
    m_peers.dropFailure(id);
    m_retryCounts.succeeded(id);
    m_peers.noteBack(id);
    m_peers.rememberAddress(id, at);
    m_peers.markOnline(m_presence.presenceEntry(id, device.deviceName, at));
    co_await m_presence.refreshPairedDevices();
    alive.check();
    if (m_in.sharing) {
        // The device just synced may hold a connection to a person this device holds
        // too: the screens ask the user to keep one.
        try {
            co_await m_in.sharing->gateways().detectGatewayConflicts();
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "SyncRuns: gateway conflict check failed:" << e.what();
        }
        alive.check();
        startOwedGatewayTeardowns();
    }
    // Devices that came with the roster get a sync of their own at once, not awaited here. The
    // last argument, justPaired, keeps settleResult() from flagging them for a re-pair.
    for (const QString& adoptedId : attempt.result.rosterDeviceIds) {
        if (m_flags.active()) {
            m_tasks.start(runSync(adoptedId, false, false, false, true), "sync with adopted device");
        }
    }
    // Not awaited, so the run can end and the status change without waiting for the files.
    m_tasks.start(drainFileTransfers(device, at), "blob drain");
}

QCoro::Task<void> SyncRuns::recordThrownFailure(db::AllowedDevice device)
{
    const auto alive = m_tasks.guard();
    // If the lookup itself fails, nothing is recorded: it cannot be told whether the pairing is
    // still the same.
    bool record = false;
    try {
        record = co_await stillPairedAsBefore(device);
    } catch (const std::exception&) {
    }
    alive.check();
    if (record) {
        co_await recordSyncFailure(device, SyncFailureReason::other);
    }
}

void SyncRuns::endRun(const QString& deviceId, bool failed)
{
    markDeviceSyncing(deviceId, false);
    // Kept until the last overlapping run ends. If A fails and B succeeds after it, the round
    // closes as error; then the mark is cleared for the next round.
    if (failed) {
        m_roundHadFailure = true;
    }
    m_activeSyncCount = std::max(0, m_activeSyncCount - 1);
    if (m_activeSyncCount == 0) {
        setStatus(m_roundHadFailure ? SyncStatus::error : SyncStatus::idle);
        m_syncingWithDeviceName.reset();
        m_roundHadFailure = false;
    }
    notify();
}

QCoro::Task<bool> SyncRuns::stillPairedAsBefore(db::AllowedDevice device)
{
    const auto fresh = co_await m_services.registry->getDevice(device.deviceId);
    // A device paired anew during the run has another pairedAt, and a failure of the old pairing
    // must not be put on the new one. A device with no entry any more counts as unchanged.
    co_return !fresh || fresh->pairedAt == device.pairedAt;
}

QCoro::Task<void> SyncRuns::drainFileTransfers(db::AllowedDevice device, SyncEndpoint peer)
{
    // One drain per device: a second call while the first runs returns at once. The id is entered
    // below before the first wait, so two calls cannot both get past this test.
    if (m_flags.stopHeld || m_peers.isLegacyPeer(device.deviceId) ||
        m_fileDrainsRunning.contains(device.deviceId)) {
        co_return;
    }
    const WorkCount::Ticket work = m_syncWork.begin();
    const auto alive = m_tasks.guard();
    m_fileDrainsRunning.insert(device.deviceId);
    struct Done {
        SyncRuns* s;
        QString id;
        TaskGuard alive;
        ~Done()
        {
            if (alive.ownerAlive()) {
                s->m_fileDrainsRunning.remove(id);
            }
        }
    } done{this, device.deviceId, alive};
    const auto files = co_await m_services.engine->fileTransfers().pendingIncoming(50);
    alive.check();
    QSet<QString> arrivedItems;
    for (const auto& file : files) {
        // Asked again for each file, since syncing can be turned off or the vault closed between
        // two transfers. The files that arrived so far are still announced.
        if (!m_flags.enabled || m_flags.stopHeld || !vaultOpen()) {
            break;
        }
        try {
            const bool arrived =
                co_await m_services.engine->fetchFileBlob(file.checksum, file.id, device, peer);
            alive.check();
            if (arrived) {
                arrivedItems.insert(file.itemId);
                co_await onFileBlobReceived(file.id);
                alive.check();
            }
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "SyncRuns: blob" << file.id << "did not arrive:" << e.what();
        }
        alive.check();
    }
    // The people these items are shared with may pull the blobs from here now.
    if (m_in.sharing) {
        co_await m_in.sharing->fileDrains().announceArrivedSharedFiles(arrivedItems);
    }
}

void SyncRuns::attachSharedFileDrains()
{
    // Dereferences m_in.sharing without a test, so it may be called only when sharing is set. The
    // lambdas capture this and read the flags at the time of the call.
    sharing::SharedFileTransfers transfers;
    transfers.engine = m_services.engine.get();
    transfers.mayContinue = [this] { return m_flags.enabled && vaultOpen(); };
    transfers.blobArrived = [this] { return onFileBlobReceived(QString()); };
    transfers.syncOwnDevices = [this] { syncOwnDevicesNow(); };
    m_in.sharing->fileDrains().attach(std::move(transfers));
}

QCoro::Task<void> SyncRuns::drainFilesFromPeer(QString deviceId)
{
    const auto alive = m_tasks.guard();
    if (!m_flags.enabled || !vaultOpen()) {
        co_return;
    }
    // Asked first, so that with nothing pending the search for the device's address is spared.
    const auto pending = co_await m_services.engine->fileTransfers().pendingIncoming(1);
    alive.check();
    const auto device = m_peers.pairedDevice(deviceId);
    if (pending.isEmpty() || !device) {
        co_return;
    }
    const auto at = co_await resolveVerifiedSyncTarget(deviceId);
    alive.check();
    if (!at) {
        qCInfo(lcLocalSync) << "SyncRuns: missing blobs from" << deviceId << "wait for the next sync";
        co_return;
    }
    co_await drainFileTransfers(*device, *at);
}

QCoro::Task<void> SyncRuns::reindexItems(QStringList itemIds)
{
    // Without an open vault and a key nothing is indexed, counted or handed on. A dataKey function
    // that is not set is treated the same as no key.
    const SecretKeyPtr key = vaultOpen() && m_in.vault.dataKey ? m_in.vault.dataKey() : nullptr;
    if (!key) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    co_await m_in.items.reindexItems(itemIds, key);
    alive.check();
    m_itemsApplied += int(itemIds.size());
    notify();
    if (m_in.sharing) {
        // Edits and revocations made on another own device go on from here to the people the
        // items are shared with, when this device holds their connection.
        m_tasks.start(m_in.sharing->contactSync().cascadeSharesForPulledItems(itemIds),
                      "share cascade after a pull");
        m_tasks.start(m_in.sharing->revocation().flushPendingRevokesToOnlineContacts(),
                      "pending revocations after a pull");
    }
}

QCoro::Task<void> SyncRuns::onPeerPushed(QString deviceId)
{
    startOwedGatewayTeardowns();
    co_await drainFilesFromPeer(std::move(deviceId));
}

QCoro::Task<void> SyncRuns::onFileBlobReceived(QString)
{
    const auto alive = m_tasks.guard();
    if (m_hooks.rebuildMissingThumbnails) {
        try {
            co_await m_hooks.rebuildMissingThumbnails();
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "SyncRuns: thumbnail rebuild failed:" << e.what();
        }
        alive.check();
    }
    notify();
}

void SyncRuns::onInboundSyncActivity(QString deviceId, bool started, std::optional<QString> host,
                                     std::optional<int> port)
{
    m_peers.noteTraffic();
    markDeviceSyncing(deviceId, started);
    const auto device = m_peers.pairedDevice(deviceId);
    std::optional<SyncEndpoint> at;
    // An address reported with the call wins; otherwise the last known one serves. Without either,
    // or for a device that is not paired, the presence entry is left as it is.
    if (host && port) {
        at = SyncEndpoint{*host, *port};
    } else if (m_peers.hasLastKnownAddress(deviceId)) {
        at = *m_peers.lastKnownAddress(deviceId);
    }
    if (device && at) {
        m_peers.rememberAddress(deviceId, *at);
        m_peers.noteBack(deviceId);
        if (!m_peers.onlineEntry(deviceId)) {
            m_peers.markOnline(m_presence.presenceEntry(deviceId, device->deviceName, *at));
        }
    }
    if (started) {
        notify();
    } else {
        // The object goes in as a parameter, since a capture would die with the temporary lambda.
        // notify() waits for the refresh, so that listeners find the reloaded devices.
        m_tasks.start(
            [](SyncRuns& s) -> QCoro::Task<void> {
                const auto alive = s.m_tasks.guard();
                co_await s.m_presence.refreshPairedDevices();
                alive.check();
                s.notify();
            }(*this),
            "reload after inbound sync");
    }
}

QCoro::Task<void> SyncRuns::gcStaleDevices()
{
    const auto alive = m_tasks.guard();
    try {
        const QString own = co_await ownId();
        const auto devices = co_await m_services.registry->getAllDevicesForSync();
        alive.check();
        QStringList candidates;
        QMap<QString, qint64> lastSync;
        QMap<QString, qint64> pairedAt;
        for (const auto& device : devices) {
            if (device.deviceId == own) {
                continue;
            }
            candidates.append(device.deviceId);
            // A device that never synced gets no entry in lastSync, while pairedAt covers each
            // candidate.
            if (device.lastSyncAt) {
                lastSync.insert(device.deviceId, *device.lastSyncAt);
            }
            pairedAt.insert(device.deviceId, device.pairedAt);
        }
        // Ids that count as live: this device, those named in the local vector or in the vector of
        // a peer that is not retired, and those online now. Skipping retired peers keeps an id
        // named only by them from counting as live.
        QSet<QString> live{own};
        const VersionVector local = co_await m_services.vectors->localVector();
        for (const QString& origin : local.entries().keys()) {
            live.insert(origin);
        }
        const QSet<QString> retired = co_await m_services.registry->retired().retiredIds();
        const auto peerVectors = co_await m_services.vectors->allPeerVectors();
        alive.check();
        for (auto it = peerVectors.cbegin(); it != peerVectors.cend(); ++it) {
            if (retired.contains(it.key())) {
                continue;
            }
            for (const QString& origin : it->entries().keys()) {
                live.insert(origin);
            }
        }
        for (const auto& d : m_peers.online()) {
            live.insert(d.deviceId);
        }
        const QStringList gone = co_await m_services.registry->retired().garbageCollect(
            candidates, LocalSyncManager::kStaleDeviceAgeMs, lastSync, live, pairedAt);
        alive.check();
        for (const QString& id : gone) {
            co_await m_services.registry->removeDevice(
                id, QStringLiteral("stale device collected after 30 days"));
            co_await m_services.vectors->clearPeerVector(id);
            alive.check();
        }
        if (!gone.isEmpty()) {
            qCInfo(lcLocalSync) << "SyncRuns: retired" << gone.size() << "stale devices:" << gone;
        }
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "SyncRuns: stale device collection skipped:" << e.what();
    }
}

void SyncRuns::stopEvents()
{
    m_safetyNetTimer.reset();
    m_pipeline->clear();
    m_retryCounts.clear();
    // The runs under way end; none owed goes round after them.
    for (auto* runs : {&m_deviceRuns, &m_contactRuns}) {
        // The entries themselves stay, since each marks a run still under way and is removed by
        // that run. Emptying the maps would let a second run with the same peer start beside it.
        for (auto it = runs->begin(); it != runs->end(); ++it) {
            it.value().reset();
        }
    }
}

void SyncRuns::dispose()
{
    m_safetyNetTimer.reset();
    // Unlike the clear() in stopEvents() this is final: the pipeline ignores later events.
    m_pipeline->dispose();
    m_watchdogs.clear();
}

void SyncRuns::setStatus(SyncStatus status)
{
    if (m_status != status) {
        m_status = status;
        m_notices.syncStatusChanged(status);
    }
}

void SyncRuns::resetStatus()
{
    // The active count is left alone: runs still under way lower it themselves in endRun().
    setStatus(SyncStatus::idle);
    m_syncingWithDeviceName.reset();
    m_watchdogs.clear();
}

void SyncRuns::noteAdopted(const QStringList& deviceIds)
{
    for (const QString& id : deviceIds) {
        // settleResult() compares against this time; a repeated adoption sets it anew.
        m_rosterAdoptedAt.insert(id, now());
    }
}

QCoro::Task<void> SyncRuns::idle()
{
    // Waits on the tickets that runSync() and drainFileTransfers() hold; contactTask() takes none.
    co_await m_syncWork.idle();
}

QCoro::Task<void> SyncRuns::flagSharingKeyMismatch(QString senderId)
{
    if (!m_in.sharing) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const auto contact = co_await m_in.sharing->contacts().getContact(senderId);
    alive.check();
    if (contact && contact->isActive) {
        m_in.sharing->reach().flagSharingKeyMismatch(contact->contactId);
    }
}

// ---------------------------------------------------------------- requests

void SyncRuns::syncOwnDevicesNow()
{
    if (!m_flags.active()) {
        return;
    }
    QSet<QString> targets;
    for (const auto& device : m_peers.paired()) {
        if (device.autoSync && m_peers.reachableAt(device.deviceId)) {
            targets.insert(device.deviceId);
        }
    }
    // An empty set differs from a missing one: it would match no peer, where a missing one means
    // all. The reconnect reason skips the debounce and forces the roster exchange.
    if (!targets.isEmpty()) {
        enqueue(SyncEvent{SyncReason::reconnect, targets, {}});
    }
}

QCoro::Task<void> SyncRuns::syncWithAllDevices()
{
    const auto alive = m_tasks.guard();
    co_await m_presence.recheckPairedPresence();
    alive.check();
    // QCoro tasks start when they are called, so the runs overlap and the second loop only waits
    // for them. They go past the pipeline, as manual syncs, and a device's auto-sync setting is
    // not asked.
    std::vector<QCoro::Task<SyncResult>> runs;
    for (const auto& device : m_peers.paired()) {
        if (m_peers.onlineEntry(device.deviceId)) {
            runs.push_back(runSync(device.deviceId, false, true));
        }
    }
    for (auto& run : runs) {
        co_await std::move(run);
    }
}

QCoro::Task<void> SyncRuns::setAutoSync(QString deviceId, bool on)
{
    const auto alive = m_tasks.guard();
    // Stored first, as a refresh made before it could not show the new setting.
    co_await m_services.registry->setAutoSync(deviceId, on);
    alive.check();
    co_await m_presence.refreshPairedDevices();
    alive.check();
    notify();
}

QCoro::Task<void> SyncRuns::refreshAll()
{
    const auto alive = m_tasks.guard();
    if (!m_flags.enabled) {
        co_return;
    }
    // Devices and contacts are handled apart, so a failure with the devices is logged and the
    // contacts still get their turn.
    try {
        co_await syncWithAllDevices();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "SyncRuns: sync with own devices failed:" << e.what();
    }
    alive.check();
    if (m_in.sharing) {
        try {
            const auto contacts = co_await m_in.sharing->contacts().getActiveContacts();
            alive.check();
            if (!contacts.isEmpty()) {
                co_await m_in.sharing->contactSync().syncWithAllContacts();
            }
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "SyncRuns: sync with contacts failed:" << e.what();
        }
        alive.check();
    }
    notify();
}

} // namespace quorvan::sync
