/*
 * Starts, stops, enables and disables local sync, and wipes its data. reconsider() compares the
 * switch and the vault with the running flag and launches start() or stop(), while enabling and
 * disabling go one at a time through m_enableChain. stop() keeps keys and pairings for the next
 * start; disabling deletes both. The state is shared through m_switch, which the other parts see
 * as read-only: `starting` keeps starts from overlapping, and `stopHeld` and `disposed` bar any
 * further start.
 */
#include "services/local_sync/local_sync_lifecycle.h"

#include "database/db/app_database.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/local_sync/device_pairing.h"
#include "services/local_sync/device_removal.h"
#include "services/local_sync/local_sync_network.h"
#include "services/local_sync/peer_presence.h"
#include "services/local_sync/sync_runs.h"
#include "services/sharing/sharing_services.h"
#include "store/files/secure_file_storage.h"
#include "store/records/change_log_service.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/settings_store.h"
#include "store/sync/vault_identity.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

namespace quorvan::sync {

namespace {

const QString kJoinedNotices = QStringLiteral("sync_joined_notices");

} // namespace

// m_switch gives write access to the flags that the base class offers only as const.
LocalSyncLifecycle::LocalSyncLifecycle(const LocalSyncContext& context, Parts parts,
                                       std::function<QCoro::Task<void>()> initialize)
    : LocalSyncPart(context), m_switch(context.flags), m_presence(parts.presence), m_runs(parts.runs),
      m_pairing(parts.pairing), m_removal(parts.removal), m_initialize(std::move(initialize))
{
}

// Reads what start() and the switch need from storage. The two repairs only log their failures, so
// a bad row does not keep the settings from being loaded.
QCoro::Task<void> LocalSyncLifecycle::loadState()
{
    const auto alive = m_tasks.guard();
    co_await m_services.peerAppVersions->load();
    alive.check();
    m_switch.initialized = true;
    try {
        // Goes before the recomputation, so that the operations it adds are in the change log when
        // the version vectors are worked out.
        co_await backfillOrphanedItemOps();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "LocalSyncLifecycle: orphaned item back-fill failed:" << e.what();
    }
    alive.check();
    try {
        co_await m_services.vectors->recomputeAll();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "LocalSyncLifecycle: version vector recomputation failed:" << e.what();
    }
    alive.check();
    co_await m_in.settings.ready();
    alive.check();
    m_switch.enabled = m_in.settings.get(setting::localSyncEnabled);
    m_enabledAt = m_in.settings.find(setting::localSyncEnabledAt);
    m_services.server->setSyncEnabledAt(m_enabledAt);
}

// ---------------------------------------------------------------- vault state, start and stop

void LocalSyncLifecycle::reconsider()
{
    if (m_switch.stopHeld || m_switch.disposed) {
        return;
    }
    // Acts only on a mismatch: enabled with an open vault but not running leads to a start,
    // running with a closed vault or switched off to a stop. A call during a start may launch
    // start() again; the `starting` test there ends the second one.
    const bool shouldRun = m_switch.enabled && vaultOpen();
    if (shouldRun && !m_switch.running) {
        m_tasks.start(start(), "start");
    } else if (!shouldRun && m_switch.running) {
        m_tasks.start(stop(), "stop");
    }
}

QCoro::Task<void> LocalSyncLifecycle::start()
{
    if (m_switch.stopHeld || m_switch.disposed) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    if (!m_switch.initialized) {
        co_await m_initialize();
        alive.check();
    }
    // Tested after the initialise, because another start may have got ahead while this one was
    // suspended. Nothing suspends between this test and setting `starting`.
    if (m_switch.running || m_switch.starting) {
        co_return;
    }
    m_switch.starting = true;
    // Clears `starting` on every exit, early returns and failures included; otherwise no later
    // start would get past the test above.
    struct StartingReset {
        LocalSyncLifecycle* s;
        TaskGuard alive;
        ~StartingReset()
        {
            if (alive.ownerAlive()) {
                s->m_switch.starting = false;
            }
        }
    } reset{this, alive};
    // Failures from here on are logged and not passed on, so callers such as ensureRunning() read
    // `running` to learn the outcome.
    try {
        const SecretKeyPtr key = m_in.vault.dataKey ? m_in.vault.dataKey() : nullptr;
        // Initialising can suspend, and the vault may have been locked meanwhile.
        if (!key || !vaultOpen()) {
            co_return;
        }
        co_await m_in.items.bindLegacyItems(key);
        alive.check();
        // The server and the engine get their keys before the server listens, so that no request
        // arrives without them.
        if (!co_await loadKeys()) {
            co_return;
        }
        alive.check();
        m_services.server->setSyncEnabledAt(m_enabledAt);
        co_await forgetJoinedNotices();
        alive.check();
        const int port = m_in.network.listen(*m_services.server);
        // The port is the one listen() settled on, so the engine and the advert take it from here
        // and not from the configured range.
        m_switch.serverPort = port;
        m_services.engine->setOwnPort(port);
        m_peers.forgetOnline();
        co_await ownId();
        alive.check();
        const QString ownName = co_await m_in.deviceInfo.getDeviceName();
        alive.check();
        // Fetched again instead of reusing `key`, as several suspensions lie between and the
        // vault's state may have changed.
        const SecretKeyPtr labelKey = m_in.vault.dataKey ? m_in.vault.dataKey() : nullptr;
        m_presence.openLabels(labelKey);
        // Failed advertising costs only the advert; the server is already listening and the start
        // carries on.
        try {
            co_await m_presence.advertise(port);
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "LocalSyncLifecycle: advertising failed:" << e.what();
        }
        alive.check();
        m_services.discovery->startBrowsing();
        // Stored rows are repaired before the paired devices are read, so that presence begins
        // with the repaired list.
        co_await repairStoredRows();
        alive.check();
        co_await m_presence.refreshPairedDevices();
        alive.check();
        co_await recoverInterruptedSyncs();
        alive.check();
        m_runs.startSafetyNetTimer();
        m_presence.startChecks();
        // Set once the preparations are through. `starting` is cleared here as well, ahead of
        // notify(), so that listeners see a finished start.
        m_switch.running = true;
        m_switch.starting = false;
        qCInfo(lcLocalSync) << "LocalSyncLifecycle: local sync running on port" << port;
        m_peers.forgetGoodbyes();
        notify();
        m_presence.startPostLoginConvergenceBurst(ownName, port);
        // The login run is queued last, when the timers, the checks and `running` are in place.
        m_runs.enqueue(SyncEvent{SyncReason::login, std::nullopt, {}});
    } catch (const VaultLockedException&) {
        // Locked while starting: the next unlock tries again.
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "LocalSyncLifecycle: local sync failed to start:" << e.what();
    }
}

// Hands the stored keys to the server, the engine and the sharing engine. If one of the three is
// missing it gives false, and start() ends without listening.
QCoro::Task<bool> LocalSyncLifecycle::loadKeys()
{
    const auto alive = m_tasks.guard();
    // Runs before the reads, so that they see the entries it leaves behind.
    co_await m_services.keyRotation->splitKeys();
    alive.check();
    const auto syncPrivate = co_await m_in.secureStore.read(SyncKeyRotation::kSyncPrivateKey);
    const auto syncPublic = co_await m_in.secureStore.read(SyncKeyRotation::kSyncPublicKey);
    const auto sharingPrivate = co_await m_in.secureStore.read(SyncKeyRotation::kSharingPrivateKey);
    alive.check();
    if (!syncPrivate || !syncPublic || !sharingPrivate) {
        qCWarning(lcLocalSync)
            << "LocalSyncLifecycle: sync keys not generated yet, the sync server cannot start";
        co_return false;
    }
    m_services.server->setKeys(*syncPrivate, *syncPublic, *sharingPrivate);
    m_services.engine->setKeys(SyncEngineKeys{*syncPrivate, *syncPublic, *sharingPrivate});
    if (m_in.sharing) {
        m_in.sharing->engine().setSharingPrivateKey(*sharingPrivate);
        // The pings to contacts carry the vault title, as the /sync/devices reply does.
        m_in.sharing->engine().setVaultTitleProvider(
            [title = m_in.vault.vaultTitle]() -> std::optional<QString> {
                // Asked on each call, so a title changed later is used without a restart. The
                // lambda holds its own copy of the vault function and not `this`.
                return boundedVaultTitle(customVaultTitle(title ? title() : std::nullopt));
            });
    }
    co_return true;
}

// Runs on every start, so each step has to cope with rows that are already repaired. The share
// steps need the sharing services; the device steps run without them.
QCoro::Task<void> LocalSyncLifecycle::repairStoredRows()
{
    const auto alive = m_tasks.guard();
    co_await m_services.registry->collapseDuplicateKeyDevices();
    alive.check();
    if (m_in.sharing) {
        // Repairs of the share rows; each logs its own failure.
        co_await m_in.sharing->cleanup().dropMeshOnlySharingIfAlone();
        alive.check();
        co_await m_in.sharing->repository().collapseDuplicateShares();
        alive.check();
    }
    co_await m_services.registry->retired().purgeEmailSweepRetirements();
    alive.check();
    if (m_in.sharing) {
        co_await m_in.sharing->cleanup().purgeSelfOwnedReceivedShares();
        alive.check();
        co_await m_in.sharing->cleanup().healStrandedReceivedShares();
        alive.check();
    }
}

// Peers are told first, while the server and the advert are still up; then the network goes and
// the state in memory is reset. Stored settings, keys and pairings are left alone.
QCoro::Task<void> LocalSyncLifecycle::stop()
{
    if (!m_switch.running) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    try {
        m_runs.stopEvents();
        m_presence.stopChecks();
        m_presence.stopBursts();
        // The task begins here and is awaited further down, so the withdrawal and the goodbyes
        // overlap instead of adding up.
        auto withdrawing = m_pairing.withdrawOutgoingPairing();
        co_await m_presence.sendGoodbyeToAll();
        alive.check();
        co_await std::move(withdrawing);
        alive.check();
        co_await m_services.discovery->stopAdvertising();
        alive.check();
        m_services.discovery->stopBrowsing();
        m_in.network.close(*m_services.server);
        // If an earlier step throws, `running` is still true and a later stop() can try again.
        m_switch.running = false;
        m_peers.noteTraffic();
        m_peers.forgetOnline();
        m_peers.setNearby({});
        m_presence.forgetLabels();
        m_switch.serverPort.reset();
        m_services.engine->setOwnPort(std::nullopt);
        m_pairing.clearPairingState();
        m_runs.resetStatus();
        m_runs.resetAuthoredOps();
        notify();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "LocalSyncLifecycle: stopping local sync failed:" << e.what();
    }
}

void LocalSyncLifecycle::onApplicationSuspending()
{
    // Only the goodbyes go out; the server and the flags stay as they are.
    if (m_switch.running) {
        m_tasks.start(m_presence.sendGoodbyeToAll(), "goodbye");
    }
}

// Holds the caller until the peers are told or the time is up. A local event loop keeps network
// replies coming in meanwhile.
void LocalSyncLifecycle::onApplicationQuitting()
{
    if (!m_switch.running) {
        return;
    }
    // After a time-out this method returns while the task may still be going. The flag is
    // therefore shared, and the loop is held through a QPointer, which turns null when the loop is
    // destroyed.
    auto finished = std::make_shared<bool>(false);
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    m_tasks.start(
        [](LocalSyncLifecycle& s, std::shared_ptr<bool> finished,
           QPointer<QEventLoop> waiting) -> QCoro::Task<void> {
            auto withdrawing = s.m_pairing.withdrawOutgoingPairing();
            co_await s.m_presence.sendGoodbyeToAll();
            co_await std::move(withdrawing);
            *finished = true;
            if (waiting) {
                waiting->quit();
            }
        }(*this, finished, waiting),
        "goodbye");
    // The task may be done before start() returns, if nothing in it suspends. Its quit() would
    // then come before exec() and be lost, so the flag is tested first.
    if (!*finished) {
        // Each goodbye gives up after its own time-out; the margin covers the replies in flight.
        QTimer::singleShot(LocalSyncManager::kGoodbyeWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// ---------------------------------------------------------------- enable and disable

QCoro::Task<void> LocalSyncLifecycle::enableLocalSync()
{
    co_await switchTo(true);
}

QCoro::Task<void> LocalSyncLifecycle::disableLocalSync()
{
    co_await switchTo(false);
}

// Overlapping switches take turns: the chain makes the second wait until the first is through, and
// `release` holds it to the end of this scope.
QCoro::Task<void> LocalSyncLifecycle::switchTo(bool on)
{
    const auto alive = m_tasks.guard();
    const auto release = co_await m_enableChain.acquire();
    alive.check();
    if (!m_switch.initialized) {
        co_await m_initialize();
        alive.check();
    }
    if (on) {
        co_await enableWork();
    } else {
        co_await disableWork();
    }
}

QCoro::Task<void> LocalSyncLifecycle::enableWork()
{
    const auto alive = m_tasks.guard();
    co_await m_in.settings.ready();
    alive.check();
    // Keys are generated once and kept while this flag is set; disabling resets it, so enabling
    // again makes new ones. The flag is saved after the generation, so a failure there leads to
    // another attempt next time.
    if (!m_in.settings.get(setting::localSyncKeyGenerated)) {
        co_await m_services.keyRotation->generateKeys();
        alive.check();
        co_await m_in.settings.save(setting::localSyncKeyGenerated, true);
    }
    alive.check();
    // Compared with pairing times the server stamps: the wall clock, as the server's.
    const qint64 at = QDateTime::currentMSecsSinceEpoch();
    // Both values are flushed before the switch in memory changes. If the flush throws, `enabled`
    // keeps its value and nothing is started.
    m_in.settings.set(setting::localSyncEnabled, true);
    m_in.settings.set(setting::localSyncEnabledAt, at);
    co_await m_in.settings.flush();
    alive.check();
    m_enabledAt = at;
    m_services.server->setSyncEnabledAt(at);
    m_switch.enabled = true;
    notify();
    // With a closed vault, local sync stays enabled but stopped until reconsider() finds the vault
    // open. The chain is held during this call, so start() must not acquire it.
    if (vaultOpen()) {
        co_await start();
    }
}

QCoro::Task<void> LocalSyncLifecycle::disableWork()
{
    const auto alive = m_tasks.guard();
    // Cleared first, so that neither reconsider() nor ensureRunning() starts local sync again
    // while it is taken down.
    m_switch.enabled = false;
    m_enabledAt.reset();
    m_services.server->setSyncEnabledAt(std::nullopt);
    m_runs.stopEvents();
    m_presence.stopChecks();

    // The addresses are collected before the peer book is emptied below; afterwards nobody could
    // be told. Peers without a reachable address get no notice.
    QList<DeviceRemoval::UnpairTarget> recipients;
    for (const auto& device : m_peers.paired()) {
        if (const auto at = m_peers.reachableAt(device.deviceId)) {
            recipients.append({device, *at});
        }
    }
    m_peers.forgetDevices();
    m_peers.forgetAddresses();
    m_pairing.clearPairingState();
    m_runs.resetAuthoredOps();
    notify();

    // Gives a running sync up to 50 waits of 200 ms, 10 s in all, then carries on regardless.
    for (int i = 0; i < 50 && m_runs.status() == SyncStatus::syncing; ++i) {
        co_await sleep(200);
        alive.check();
    }
    // The notices are signed requests, so they go out before the keys are deleted.
    try {
        co_await m_removal.notifyUnpairToAll(recipients);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "LocalSyncLifecycle: unpair notices on disable failed:" << e.what();
    }
    alive.check();
    // Caught on its own, so that a failure here does not keep the stored data from being deleted.
    try {
        co_await m_services.discovery->stopAdvertising();
        alive.check();
        m_services.discovery->stopBrowsing();
        m_in.network.close(*m_services.server);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "LocalSyncLifecycle: stopping the server on disable failed:" << e.what();
    }
    alive.check();
    m_switch.running = false;
    m_peers.noteTraffic();
    m_switch.serverPort.reset();
    m_services.engine->setOwnPort(std::nullopt);
    m_runs.resetStatus();

    co_await forgetSyncData();
    alive.check();
    // Deleting the stored keys does not reach the copies loadKeys() handed out, so each holder is
    // cleared separately.
    if (m_in.sharing) {
        m_in.sharing->engine().setSharingPrivateKey(std::nullopt);
    }
    m_services.server->setKeys(QString(), QString(), QString());
    m_services.engine->setKeys(std::nullopt);
    notify();
}

// Deletes the stored data in separate steps. Each logs its own failure, so the ones after it still
// run.
QCoro::Task<void> LocalSyncLifecycle::forgetSyncData()
{
    const auto alive = m_tasks.guard();
    // `step` is taken by value, so the closure with its captured `this` lives in this coroutine's
    // frame until the step is done.
    auto guarded = [](const char* what, auto step) -> QCoro::Task<void> {
        try {
            co_await step();
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "LocalSyncLifecycle: disabling local sync:" << what
                                   << "failed:" << e.what();
        }
    };
    co_await guarded("settings", [this]() -> QCoro::Task<void> {
        m_in.settings.set(setting::localSyncEnabled, false);
        m_in.settings.remove(setting::localSyncEnabledAt);
        co_await m_in.settings.flush();
    });
    alive.check();
    co_await guarded("paired data",
                     [this]() -> QCoro::Task<void> { co_await m_services.registry->clearAllPairedData(); });
    alive.check();
    co_await guarded("contacts and shares", [this]() -> QCoro::Task<void> {
        co_await m_in.database.sharingContacts().remove();
        if (m_in.sharing) {
            co_await m_in.sharing->repository().clearAllShares();
        } else {
            co_await m_in.database.sharedItems().remove();
        }
    });
    alive.check();
    co_await guarded("keys", [this]() -> QCoro::Task<void> {
        co_await m_services.keyRotation->deleteKeys();
        // Without an attestation service its entries may still be in the store, so they are
        // removed by name.
        if (m_services.attestations) {
            co_await m_services.attestations->clear();
        } else {
            co_await m_in.secureStore.remove(DeviceAttestationService::kSelfAttestation);
            co_await m_in.secureStore.remove(DeviceAttestationService::kLastPairedAt);
        }
        co_await forgetJoinedNotices();
        co_await m_in.settings.save(setting::localSyncKeyGenerated, false);
    });
}

QCoro::Task<bool> LocalSyncLifecycle::ensureRunning()
{
    const auto alive = m_tasks.guard();
    {
        // Held only for a moment: this waits out an enable or disable in progress and frees the
        // chain again before going on.
        const auto release = co_await m_enableChain.acquire();
    }
    alive.check();
    if (m_switch.running) {
        co_return true;
    }
    if (!m_switch.enabled || m_switch.stopHeld || !vaultOpen()) {
        co_return false;
    }
    if (!m_switch.starting) {
        co_await start();
        alive.check();
        co_return m_switch.running;
    }
    // Another caller's start is running: wait for its outcome, at most 20 s.
    bool decided = false;
    std::unique_ptr<SyncTimerHandle> deadline =
        m_in.timers.after(LocalSyncManager::kEnsureRunningWaitMs, [&decided] { decided = true; });
    // Looks every 50 ms. A failed start ends the loop too, because StartingReset clears
    // `starting`; after the deadline the current value of `running` is the answer.
    while (!decided && m_switch.starting && !m_switch.running) {
        co_await sleep(50);
        alive.check();
    }
    co_return m_switch.running;
}

QCoro::Task<void> LocalSyncLifecycle::stopServer()
{
    const auto alive = m_tasks.guard();
    // Set before stop(), so that an unlock in the meantime cannot start local sync again: start(),
    // reconsider() and ensureRunning() refuse while it is set.
    m_switch.stopHeld = true;
    co_await stop();
    alive.check();
    // A run, a blob drain or a pushed page that began before the stop still writes into the
    // vault: the caller is about to replace it, so none may be left.
    co_await m_runs.idle();
    alive.check();
    // The server is null until the first initialise has built the services.
    if (m_services.server) {
        co_await m_services.server->settled();
    }
}

// A synchronous teardown: no goodbyes are sent and nothing is awaited. A second call returns at
// once.
void LocalSyncLifecycle::dispose()
{
    if (m_switch.disposed) {
        return;
    }
    m_switch.disposed = true;
    m_switch.stopHeld = true;
    m_presence.stopBursts();
    m_runs.dispose();
    m_presence.stopChecks();
    if (m_services.discovery) {
        m_services.discovery->dispose();
    }
    if (m_services.server) {
        m_in.network.close(*m_services.server);
    }
    // The sharing services are not owned here and may live on, so their hooks are replaced by
    // answers that need nothing from local sync.
    if (m_in.sharing && m_switch.initialized) {
        m_in.sharing->setPresence(nullptr);
        m_in.sharing->gateways().setCanTearDown([] { return false; });
        if (sharing::ConnectionRemoval* removal = m_in.sharing->connectionRemoval()) {
            removal->setSyncRunning([] { return false; });
        }
        m_in.sharing->fileDrains().detach();
    }
    m_switch.running = false;
}

// ---------------------------------------------------------------- maintenance and wipe

QCoro::Task<void> LocalSyncLifecycle::forgetJoinedNotices()
{
    // A failure is only logged, so neither a start nor the removal of the keys stops because of
    // it.
    try {
        co_await m_in.secureStore.remove(kJoinedNotices);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "LocalSyncLifecycle: joined-device notices could not be forgotten:"
                               << e.what();
    }
}

// Records a touch for live items that have no change-log operation. Items that have one are not
// listed, so a later load passes over those already filled.
QCoro::Task<void> LocalSyncLifecycle::backfillOrphanedItemOps()
{
    const auto alive = m_tasks.guard();
    const QStringList ids = co_await m_in.database.items().liveIdsWithoutOperations();
    alive.check();
    for (const QString& id : ids) {
        co_await m_in.changeLog.recordItemTouch(id);
        alive.check();
    }
    if (!ids.isEmpty()) {
        qCInfo(lcLocalSync) << "LocalSyncLifecycle: back-filled change-log operations for" << ids.size()
                            << "items";
    }
}

// Sets sync records still marked as syncing back to idle. start() awaits this before it queues its
// login run, so that run does not meet a stale mark.
QCoro::Task<void> LocalSyncLifecycle::recoverInterruptedSyncs()
{
    const auto alive = m_tasks.guard();
    const QStringList ids = co_await m_in.database.syncMetadata().syncingDeviceIds();
    alive.check();
    for (const QString& id : ids) {
        co_await m_in.database.syncMetadata().markIdle(id);
        alive.check();
        qCInfo(lcLocalSync) << "LocalSyncLifecycle: reset interrupted sync with" << id;
    }
}

// Disabling comes first, so that peers are told and the server is down before the rest goes. Each
// step is guarded on its own: a failed one is logged and the others still run.
QCoro::Task<void> LocalSyncLifecycle::wipeAllLocalData()
{
    const auto alive = m_tasks.guard();
    auto guarded = [](const char* what, auto step) -> QCoro::Task<void> {
        try {
            co_await step();
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "LocalSyncLifecycle: local wipe:" << what << "failed:" << e.what();
        }
    };
    co_await guarded("disable", [this]() -> QCoro::Task<void> { co_await disableLocalSync(); });
    alive.check();
    // The disable step removes these as well; this covers the case that it failed before getting
    // there.
    co_await guarded("contacts and shares", [this]() -> QCoro::Task<void> {
        co_await m_in.database.sharingContacts().remove();
        co_await m_in.database.sharedItems().remove();
    });
    alive.check();
    co_await guarded("change log", [this]() -> QCoro::Task<void> { co_await m_in.changeLog.clearAll(); });
    alive.check();
    co_await guarded("blobs", [this]() -> QCoro::Task<void> {
        m_in.fileStorage.deleteAll();
        // deleteAll() is a plain call; the co_return makes this lambda a coroutine that guarded()
        // can await.
        co_return;
    });
    alive.check();
    // The change log forgets its id only after the new one exists, so that it cannot pick up the
    // old one again.
    co_await guarded("device id", [this]() -> QCoro::Task<void> {
        co_await m_in.deviceInfo.regenerateDeviceId();
        m_in.changeLog.forgetDeviceId();
    });
    alive.check();
    co_await guarded("peer versions", [this]() -> QCoro::Task<void> {
        // Still null if the disable step failed before the services were built.
        if (m_services.peerAppVersions) {
            co_await m_services.peerAppVersions->clear();
        }
    });
    alive.check();
    co_await guarded("key holders", [this]() -> QCoro::Task<void> {
        co_await m_in.settings.erase(setting::localSyncKeyHolders);
    });
    alive.check();
    // Clears the state in memory once more, in case the disable step ended early.
    m_peers.forgetDevices();
    m_pairing.clearPairingState();
    m_runs.resetStatus();
    m_runs.resetAuthoredOps();
    notify();
}

} // namespace quorvan::sync
