#include "services/local_sync/local_sync_manager.h"

#include "database/db/app_database.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/runtime/secure_store.h"
#include "foundation/worker/crypto_service.h"
#include "services/app/auth_service.h"
#include "services/app/device_info_service.h"
#include "services/local_sync/local_sync_manager_state.h"
#include "services/sharing/sharing_server_link.h"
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

QString pairingReasonText(PairingFailureReason reason)
{
    static const char* const names[] = {"selfDevice",        "unreachable",   "wrongDevice",
                                        "sameUser",          "differentUser", "alreadyConnected",
                                        "wouldDoubleBridge", "codeExpired",   "invalidCode",
                                        "wrongEnvironment",  "notVerified",   "pairingBusy"};
    return QString::fromLatin1(names[int(reason)]);
}

const QString kJoinedNotices = QStringLiteral("sync_joined_notices");

} // namespace

PairingException::PairingException(PairingFailureReason reason, bool isSharing,
                                   std::optional<QString> existingDeviceName)
    : QuorvanError(QStringLiteral("Pairing failed: ") + pairingReasonText(reason)), m_reason(reason),
      m_isSharing(isSharing), m_existingDeviceName(std::move(existingDeviceName))
{
}

AsyncChain::~AsyncChain()
{
    *m_alive = false;
    // From the event loop, after the manager is gone: each finds its manager's guard dead and ends.
    for (const std::coroutine_handle<> waiter : m_waiters) {
        QTimer::singleShot(0, [waiter] { waiter.resume(); });
    }
}

void AsyncChain::release()
{
    if (m_waiters.empty()) {
        m_held = false;
        return;
    }
    const std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    // The next holder resumes from the event loop, not inside the releasing frame. It resumes
    // even if the chain has died by then, so that it can end.
    QTimer::singleShot(0, [next] { next.resume(); });
}

// ---------------------------------------------------------------- state helpers

LocalSyncManager::State::State(LocalSyncManager& owner, LocalSyncInputs inputs)
    : q(owner), in(std::move(inputs)),
      presence(context, PeerPresence::Hooks{[this](SyncEvent event) { runs.enqueue(std::move(event)); },
                                            [this](QSet<QString> ids) {
                                                return removal.flushPendingDisconnects(std::move(ids));
                                            }}),
      runs(context, presence, SyncRuns::Hooks{owner.rebuildMissingThumbnails}),
      devicePairing(context, presence, runs), removal(context, presence, runs)
{
    notices.changed = [this] { Q_EMIT q.changed(); };
    notices.dataChanged = [this] { raiseDataRevision(); };
    notices.syncStatusChanged = [this](SyncStatus status) { Q_EMIT q.syncStatusChanged(status); };
    notices.syncRunFinished = [this](const QString& id, const SyncResult& result) {
        Q_EMIT q.syncRunFinished(id, result);
    };
    notices.incomingPairRequestChanged = [this] { Q_EMIT q.incomingPairRequestChanged(); };
    notices.pairingStateChanged = [this] { Q_EMIT q.pairingStateChanged(); };
    sharingPresence.devices = [this] {
        QList<sharing::NearbySharingDevice> list;
        if (services.discovery) {
            for (const auto& d : services.discovery->currentSharingDevices()) {
                list.append(sharing::NearbySharingDevice{d.deviceId, d.host, d.port});
            }
        }
        return list;
    };
    sharingPresence.port = [this] { return flags.serverPort.value_or(0); };
    sharingPresence.legacy = [this](const QString& id) { return peers.isLegacyPeer(id); };
}

LocalSyncManager::State::~State() = default;

void LocalSyncManager::State::notify()
{
    Q_EMIT q.changed();
}

void LocalSyncManager::State::raiseDataRevision()
{
    ++q.m_dataRevision;
    Q_EMIT q.dataRevisionChanged(q.m_dataRevision);
}

qint64 LocalSyncManager::State::now() const
{
    return in.timers.now();
}

TaskGuard LocalSyncManager::State::guard() const
{
    return tasks.guard();
}

QCoro::Task<void> LocalSyncManager::State::sleep(qint64 ms)
{
    co_await in.timers.sleep(ms);
}

QCoro::Task<QString> LocalSyncManager::State::ownId()
{
    co_return co_await in.deviceInfo.getDeviceId();
}

// ---------------------------------------------------------------- construction and initialise

LocalSyncManager::LocalSyncManager(LocalSyncInputs inputs, QObject* parent)
    : QObject(parent), d(std::make_unique<State>(*this, std::move(inputs)))
{
}

LocalSyncManager::~LocalSyncManager()
{
    dispose();
}

QCoro::Task<void> LocalSyncManager::initialize()
{
    if (d->flags.initialized) {
        co_return;
    }
    State& s = *d;
    const auto alive = s.guard();
    SyncMachinery::Hooks hooks;
    hooks.isOwnDevice = [&s](DiscoveredDevice device) { return s.presence.isOwnDevice(std::move(device)); };
    hooks.adopted = [&s](const QStringList& ids) {
        s.runs.noteAdopted(ids);
        s.tasks.start(
            [](State& st, QStringList adopted) -> QCoro::Task<void> {
                const auto alive = st.guard();
                co_await st.presence.refreshPairedDevices();
                alive.check();
                st.notify();
                st.presence.convergePeerPresence(adopted);
            }(s, ids),
            "roster adoption");
    };
    hooks.switchedOff = [&s](const QStringList&) {
        s.tasks.start(
            [](State& st) -> QCoro::Task<void> {
                const auto alive = st.guard();
                co_await st.presence.refreshPairedDevices();
                alive.check();
                st.notify();
            }(s),
            "switch-off reload");
    };
    s.services.build(s.in, std::move(hooks));
    s.installHooks();
    if (s.in.sharing) {
        s.in.sharing->setPresence(&s.sharingPresence);
        // Owed teardowns and connection-removed notices wait while local sync is off or locked.
        // The sharing side may ask after this manager is gone: its ticket answers for it.
        const TaskGuard owner = m_tasks.guard();
        const auto syncReady = [this, owner] {
            return owner && d->flags.enabled && d->in.vault.isOpen && d->in.vault.isOpen();
        };
        s.in.sharing->gateways().setCanTearDown(syncReady);
        if (sharing::ConnectionRemoval* removal = s.in.sharing->connectionRemoval()) {
            removal->setSyncRunning([this, owner] { return owner && d->flags.running && d->flags.enabled; });
        }
        s.runs.attachSharedFileDrains();
    }
    co_await s.services.peerAppVersions->load();
    alive.check();
    d->flags.initialized = true;
    try {
        co_await s.backfillOrphanedItemOps();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Orphaned item back-fill failed:" << e.what();
    }
    alive.check();
    try {
        co_await s.services.vectors->recomputeAll();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Version vector recomputation failed:" << e.what();
    }
    alive.check();
    co_await s.in.settings.ready();
    alive.check();
    d->flags.enabled = s.in.settings.get(setting::localSyncEnabled);
    s.enabledAt = s.in.settings.find(setting::localSyncEnabledAt);
    s.services.server->setSyncEnabledAt(s.enabledAt);

    connect(s.services.discovery.get(), &SyncDiscoveryService::devicesChanged, this,
            [&s](const QList<DiscoveredDevice>& devices) { s.presence.onOwnDevices(devices); });
    connect(s.services.discovery.get(), &SyncDiscoveryService::sharingDevicesChanged, this,
            [&s](const QList<DiscoveredDevice>& devices) { s.presence.onSharingDevices(devices); });
    connect(s.services.server.get(), &SyncServer::pairRequested, this,
            [&s](const PairRequest& request) { s.devicePairing.onPairRequested(request); });
    connect(s.services.server.get(), &SyncServer::pairCancelled, this,
            [&s](const QString& id) { s.devicePairing.onPairCancelled(id); });
    connect(s.services.server.get(), &SyncServer::pairRejected, this,
            [&s](const QString& id, const QString& address) { s.devicePairing.onPairRejected(id, address); });
    connect(s.services.server.get(), &SyncServer::pairCompleted, this, [&s](const db::AllowedDevice& device) {
        s.tasks.start(s.devicePairing.onPairCompleted(device), "pairing completion");
    });
    connect(s.services.server.get(), &SyncServer::pairCompletedSharing, this,
            [&s](const db::SharingContact& contact) {
                s.tasks.start(s.devicePairing.onPairCompletedSharing(contact), "sharing pairing completion");
            });
    connect(s.services.server.get(), &SyncServer::unpaired, this, [&s](const UnpairNotice& notice) {
        s.tasks.start(s.removal.onUnpaired(notice), "unpair notice");
    });
    connect(s.services.server.get(), &SyncServer::goodbye, this,
            [&s](const QString& id) { s.presence.onGoodbye(id); });
    connect(s.services.server.get(), &SyncServer::hello, this,
            [&s](const SyncHello& hello) { s.presence.onHello(hello); });
    connect(&s.in.changeLog, &ChangeLogService::localChanges, this, [&s] { s.runs.onLocalChange(); });
    s.onAuthStateChanged();
}

void LocalSyncManager::initializeInBackground()
{
    d->tasks.start(initialize(), "initialize");
}

void LocalSyncManager::State::installHooks()
{
    SyncServerHooks& h = services.server->hooks();
    auto title = [this]() { return q.ownVaultTitle(); };
    h.vaultTitleProvider = title;
    h.onItemsChanged = [this](QStringList ids) { return runs.reindexItems(std::move(ids)); };
    h.onPeerPushed = [this](QString id) { return runs.onPeerPushed(std::move(id)); };
    h.onFileBlobReceived = [this](QString id) { return runs.onFileBlobReceived(std::move(id)); };
    h.onContactsReconciled = [this]() -> QCoro::Task<void> {
        raiseDataRevision();
        notify();
        co_return;
    };
    h.onInboundSyncActivity = [this](QString id, bool started, std::optional<QString> host,
                                     std::optional<int> port) {
        runs.onInboundSyncActivity(std::move(id), started, std::move(host), port);
    };
    h.onInboundKeyMismatch = [this](QString sender) {
        qCInfo(lcLocalSync) << "Inbound request could not be opened: keys out of step with" << sender;
        tasks.start(runs.flagSharingKeyMismatch(std::move(sender)), "key mismatch flag");
    };
    h.onSenderVerified = [this](QString sender) {
        if (in.sharing) {
            in.sharing->reach().clearSharingKeyMismatch(sender);
        }
    };
    h.onAlreadyConnected = [this](QString existingName) {
        devicePairing.onAlreadyConnected(std::move(existingName));
    };
    h.isPeerOnline = [this](QString id) { return q.isDeviceOnline(id); };
    // A contact's share is stored before the server acknowledges it, and files are served only
    // where a live share allows them.
    if (in.sharing) {
        sharing::linkSharingRoutes(h, in.sharing->manager(), in.database);
    }

    SyncEngine::Callbacks callbacks;
    callbacks.ownVaultTitle = title;
    callbacks.reindexItems = [this](QStringList ids) { return runs.reindexItems(std::move(ids)); };
    callbacks.contactsReconciled = [this]() -> QCoro::Task<void> {
        raiseDataRevision();
        notify();
        co_return;
    };
    callbacks.shareState = [this]() -> QCoro::Task<ShareReconcileState> {
        const QString own = co_await ownId();
        ShareReconcileState state;
        state.shares = co_await services.contactBook->activeSharesForReconcile();
        state.contacts = co_await services.contactBook->activeContactsForReconcile(own);
        co_return state;
    };
    services.engine->setCallbacks(std::move(callbacks));
}

// ---------------------------------------------------------------- vault state, start and stop

void LocalSyncManager::onVaultStateChanged()
{
    if (d->flags.initialized) {
        d->onAuthStateChanged();
    }
}

void LocalSyncManager::State::onAuthStateChanged()
{
    if (flags.stopHeld || flags.disposed) {
        return;
    }
    const bool shouldRun = flags.enabled && vaultOpen();
    if (shouldRun && !flags.running) {
        tasks.start(start(), "start");
    } else if (!shouldRun && flags.running) {
        tasks.start(stop(), "stop");
    }
}

QCoro::Task<void> LocalSyncManager::State::start()
{
    if (flags.stopHeld || flags.disposed) {
        co_return;
    }
    const auto alive = guard();
    if (!flags.initialized) {
        co_await q.initialize();
        alive.check();
    }
    if (flags.running || flags.starting) {
        co_return;
    }
    flags.starting = true;
    struct StartingReset {
        State* s;
        TaskGuard alive;
        ~StartingReset()
        {
            if (alive.ownerAlive()) {
                s->flags.starting = false;
            }
        }
    } reset{this, alive};
    try {
        const SecretKeyPtr key = in.vault.dataKey ? in.vault.dataKey() : nullptr;
        if (!key || !vaultOpen()) {
            co_return;
        }
        co_await in.items.bindLegacyItems(key);
        alive.check();
        co_await services.keyRotation->splitKeys();
        alive.check();
        const auto syncPrivate = co_await in.secureStore.read(SyncKeyRotation::kSyncPrivateKey);
        const auto syncPublic = co_await in.secureStore.read(SyncKeyRotation::kSyncPublicKey);
        const auto sharingPrivate = co_await in.secureStore.read(SyncKeyRotation::kSharingPrivateKey);
        alive.check();
        if (!syncPrivate || !syncPublic || !sharingPrivate) {
            qCWarning(lcLocalSync) << "Sync keys not generated yet - cannot start sync server";
            co_return;
        }
        services.server->setKeys(*syncPrivate, *syncPublic, *sharingPrivate);
        services.engine->setKeys(SyncEngineKeys{*syncPrivate, *syncPublic, *sharingPrivate});
        if (in.sharing) {
            in.sharing->engine().setSharingPrivateKey(*sharingPrivate);
            // The pings to contacts carry the vault title, as the /sync/devices reply does.
            in.sharing->engine().setVaultTitleProvider(
                [title = in.vault.vaultTitle]() -> std::optional<QString> {
                    return boundedVaultTitle(customVaultTitle(title ? title() : std::nullopt));
                });
        }
        services.server->setSyncEnabledAt(enabledAt);
        co_await forgetJoinedNotices();
        alive.check();
        const int port = in.network.listen(*services.server);
        flags.serverPort = port;
        services.engine->setOwnPort(port);
        peers.forgetOnline();
        const QString own = co_await ownId();
        alive.check();
        const QString ownName = co_await in.deviceInfo.getDeviceName();
        alive.check();
        const SecretKeyPtr labelKey = in.vault.dataKey ? in.vault.dataKey() : nullptr;
        presence.openLabels(labelKey);
        try {
            co_await presence.advertise(port);
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "Advertising failed:" << e.what();
        }
        alive.check();
        services.discovery->startBrowsing();
        co_await services.registry->collapseDuplicateKeyDevices();
        alive.check();
        if (in.sharing) {
            // Repairs of the share rows; each logs its own failure.
            co_await in.sharing->cleanup().dropMeshOnlySharingIfAlone();
            alive.check();
            if (co_await in.sharing->repository().collapseDuplicateShares() > 0) {
                alive.check();
                raiseDataRevision();
            }
        }
        co_await services.registry->retired().purgeEmailSweepRetirements();
        alive.check();
        if (in.sharing) {
            co_await in.sharing->cleanup().purgeSelfOwnedReceivedShares();
            alive.check();
            co_await in.sharing->cleanup().healStrandedReceivedShares();
            alive.check();
        }
        co_await presence.refreshPairedDevices();
        alive.check();
        co_await recoverInterruptedSyncs();
        alive.check();
        runs.startSafetyNetTimer();
        presence.startChecks();
        flags.running = true;
        flags.starting = false;
        qCInfo(lcLocalSync) << "Local sync running on port" << port;
        peers.forgetGoodbyes();
        notify();
        presence.startPostLoginConvergenceBurst(ownName, port);
        runs.enqueue(SyncEvent{SyncReason::login, std::nullopt, {}});
        Q_UNUSED(own);
    } catch (const VaultLockedException&) {
        // Locked while starting: the next unlock tries again.
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Failed to start local sync:" << e.what();
    }
}

QCoro::Task<void> LocalSyncManager::State::stop()
{
    if (!flags.running) {
        co_return;
    }
    const auto alive = guard();
    try {
        runs.stopEvents();
        presence.stopChecks();
        presence.stopBursts();
        co_await presence.sendGoodbyeToAll();
        alive.check();
        co_await services.discovery->stopAdvertising();
        alive.check();
        services.discovery->stopBrowsing();
        in.network.close(*services.server);
        flags.running = false;
        peers.noteTraffic();
        peers.forgetOnline();
        peers.setNearby({});
        presence.forgetLabels();
        flags.serverPort.reset();
        services.engine->setOwnPort(std::nullopt);
        devicePairing.clearPairingState();
        runs.resetStatus();
        runs.resetAuthoredOps();
        notify();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Error stopping local sync:" << e.what();
    }
}

void LocalSyncManager::onApplicationSuspending()
{
    if (d->flags.running) {
        d->tasks.start(d->presence.sendGoodbyeToAll(), "goodbye");
    }
}

void LocalSyncManager::onApplicationQuitting()
{
    if (!d->flags.running) {
        return;
    }
    auto finished = std::make_shared<bool>(false);
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    d->tasks.start(
        [](State& s, std::shared_ptr<bool> finished, QPointer<QEventLoop> waiting) -> QCoro::Task<void> {
            co_await s.presence.sendGoodbyeToAll();
            *finished = true;
            if (waiting) {
                waiting->quit();
            }
        }(*d, finished, waiting),
        "goodbye");
    if (!*finished) {
        // Each goodbye gives up after its own time-out; the margin covers the replies in flight.
        QTimer::singleShot(kGoodbyeWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// ---------------------------------------------------------------- enable and disable

QCoro::Task<void> LocalSyncManager::enableLocalSync()
{
    const auto alive = d->guard();
    const auto release = co_await d->enableChain.acquire();
    alive.check();
    if (!d->flags.initialized) {
        co_await initialize();
        alive.check();
    }
    co_await d->enableWork();
}

QCoro::Task<void> LocalSyncManager::disableLocalSync()
{
    const auto alive = d->guard();
    const auto release = co_await d->enableChain.acquire();
    alive.check();
    if (!d->flags.initialized) {
        co_await initialize();
        alive.check();
    }
    co_await d->disableWork();
}

QCoro::Task<void> LocalSyncManager::State::enableWork()
{
    const auto alive = guard();
    co_await in.settings.ready();
    alive.check();
    if (!in.settings.get(setting::localSyncKeyGenerated)) {
        co_await services.keyRotation->generateKeys();
        alive.check();
        co_await in.settings.save(setting::localSyncKeyGenerated, true);
    }
    alive.check();
    // Compared with pairing times the server stamps: the wall clock, as the server's.
    const qint64 at = QDateTime::currentMSecsSinceEpoch();
    in.settings.set(setting::localSyncEnabled, true);
    in.settings.set(setting::localSyncEnabledAt, at);
    co_await in.settings.flush();
    alive.check();
    enabledAt = at;
    services.server->setSyncEnabledAt(at);
    flags.enabled = true;
    notify();
    if (vaultOpen()) {
        co_await start();
    }
}

QCoro::Task<void> LocalSyncManager::State::disableWork()
{
    const auto alive = guard();
    flags.enabled = false;
    enabledAt.reset();
    services.server->setSyncEnabledAt(std::nullopt);
    runs.stopEvents();
    presence.stopChecks();

    QList<DeviceRemoval::UnpairTarget> recipients;
    for (const auto& device : peers.paired()) {
        if (const auto at = peers.reachableAt(device.deviceId)) {
            recipients.append({device, *at});
        }
    }
    peers.forgetDevices();
    peers.forgetAddresses();
    devicePairing.clearPairingState();
    runs.resetAuthoredOps();
    notify();

    for (int i = 0; i < 50 && runs.status() == SyncStatus::syncing; ++i) {
        co_await sleep(200);
        alive.check();
    }
    try {
        co_await removal.notifyUnpairToAll(recipients);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Unpair notices on disable failed:" << e.what();
    }
    alive.check();
    try {
        co_await services.discovery->stopAdvertising();
        alive.check();
        services.discovery->stopBrowsing();
        in.network.close(*services.server);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Stopping the server on disable failed:" << e.what();
    }
    alive.check();
    flags.running = false;
    peers.noteTraffic();
    flags.serverPort.reset();
    services.engine->setOwnPort(std::nullopt);
    runs.resetStatus();

    auto guarded = [](const char* what, auto step) -> QCoro::Task<void> {
        try {
            co_await step();
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "Disabling local sync:" << what << "failed:" << e.what();
        }
    };
    co_await guarded("settings", [this]() -> QCoro::Task<void> {
        in.settings.set(setting::localSyncEnabled, false);
        in.settings.remove(setting::localSyncEnabledAt);
        co_await in.settings.flush();
    });
    alive.check();
    co_await guarded("paired data",
                     [this]() -> QCoro::Task<void> { co_await services.registry->clearAllPairedData(); });
    alive.check();
    co_await guarded("contacts and shares", [this]() -> QCoro::Task<void> {
        co_await in.database.sharingContacts().remove();
        if (in.sharing) {
            co_await in.sharing->repository().clearAllShares();
        } else {
            co_await in.database.sharedItems().remove();
        }
    });
    alive.check();
    co_await guarded("keys", [this]() -> QCoro::Task<void> {
        co_await services.keyRotation->deleteKeys();
        if (services.attestations) {
            co_await services.attestations->clear();
        } else {
            co_await in.secureStore.remove(DeviceAttestationService::kSelfAttestation);
            co_await in.secureStore.remove(DeviceAttestationService::kLastPairedAt);
        }
        co_await forgetJoinedNotices();
        co_await in.settings.save(setting::localSyncKeyGenerated, false);
    });
    alive.check();
    if (in.sharing) {
        in.sharing->engine().setSharingPrivateKey(std::nullopt);
    }
    services.server->setKeys(QString(), QString(), QString());
    services.engine->setKeys(std::nullopt);
    notify();
}

QCoro::Task<bool> LocalSyncManager::ensureRunning()
{
    State& s = *d;
    const auto alive = s.guard();
    {
        const auto release = co_await s.enableChain.acquire();
    }
    alive.check();
    if (d->flags.running) {
        co_return true;
    }
    if (!d->flags.enabled || s.flags.stopHeld || !s.vaultOpen()) {
        co_return false;
    }
    if (!d->flags.starting) {
        co_await s.start();
        alive.check();
        co_return d->flags.running;
    }
    // Another caller's start is running: wait for its outcome, at most 20 s.
    bool decided = false;
    std::unique_ptr<SyncTimerHandle> deadline =
        s.in.timers.after(kEnsureRunningWaitMs, [&decided] { decided = true; });
    QMetaObject::Connection watch = connect(this, &LocalSyncManager::changed, this, [this, &decided] {
        if (d->flags.running || !d->flags.starting) {
            decided = true;
        }
    });
    while (!decided && d->flags.starting && !d->flags.running) {
        co_await s.sleep(50);
        alive.check();
    }
    disconnect(watch);
    co_return d->flags.running;
}

QCoro::Task<void> LocalSyncManager::stopServer()
{
    const auto alive = d->guard();
    d->flags.stopHeld = true;
    co_await d->stop();
    alive.check();
    // A run, a blob drain or a pushed page that began before the stop still writes into the
    // vault: the caller is about to replace it, so none may be left.
    co_await d->runs.idle();
    alive.check();
    if (d->services.server) {
        co_await d->services.server->settled();
    }
}

void LocalSyncManager::dispose()
{
    State& s = *d;
    if (s.flags.disposed) {
        return;
    }
    s.flags.disposed = true;
    s.flags.stopHeld = true;
    s.presence.stopBursts();
    s.runs.dispose();
    s.presence.stopChecks();
    if (s.services.discovery) {
        disconnect(s.services.discovery.get(), nullptr, this, nullptr);
        s.services.discovery->dispose();
    }
    if (s.services.server) {
        disconnect(s.services.server.get(), nullptr, this, nullptr);
        s.in.network.close(*s.services.server);
    }
    disconnect(&s.in.changeLog, nullptr, this, nullptr);
    if (s.in.sharing && d->flags.initialized) {
        s.in.sharing->setPresence(nullptr);
        s.in.sharing->gateways().setCanTearDown([] { return false; });
        if (sharing::ConnectionRemoval* removal = s.in.sharing->connectionRemoval()) {
            removal->setSyncRunning([] { return false; });
        }
        s.in.sharing->fileDrains().detach();
    }
    d->flags.running = false;
}

// ---------------------------------------------------------------- maintenance and wipe

QCoro::Task<void> LocalSyncManager::State::forgetJoinedNotices()
{
    try {
        co_await in.secureStore.remove(kJoinedNotices);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Joined-device notices could not be forgotten:" << e.what();
    }
}

QCoro::Task<void> LocalSyncManager::State::backfillOrphanedItemOps()
{
    const auto alive = guard();
    const QStringList ids = co_await in.database.items().liveIdsWithoutOperations();
    alive.check();
    for (const QString& id : ids) {
        co_await in.changeLog.recordItemTouch(id);
        alive.check();
    }
    if (!ids.isEmpty()) {
        qCInfo(lcLocalSync) << "Back-filled change-log operations for" << ids.size() << "items";
    }
}

QCoro::Task<void> LocalSyncManager::State::recoverInterruptedSyncs()
{
    const auto alive = guard();
    const QStringList ids = co_await in.database.syncMetadata().syncingDeviceIds();
    alive.check();
    for (const QString& id : ids) {
        co_await in.database.syncMetadata().markIdle(id);
        alive.check();
        qCInfo(lcLocalSync) << "Reset interrupted sync with" << id;
    }
}

QCoro::Task<void> LocalSyncManager::wipeAllLocalData()
{
    State& s = *d;
    const auto alive = s.guard();
    auto guarded = [](const char* what, auto step) -> QCoro::Task<void> {
        try {
            co_await step();
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "Local wipe:" << what << "failed:" << e.what();
        }
    };
    co_await guarded("disable", [this]() -> QCoro::Task<void> { co_await disableLocalSync(); });
    alive.check();
    co_await guarded("contacts and shares", [&s]() -> QCoro::Task<void> {
        co_await s.in.database.sharingContacts().remove();
        co_await s.in.database.sharedItems().remove();
    });
    alive.check();
    co_await guarded("change log", [&s]() -> QCoro::Task<void> { co_await s.in.changeLog.clearAll(); });
    alive.check();
    co_await guarded("blobs", [&s]() -> QCoro::Task<void> {
        s.in.fileStorage.deleteAll();
        co_return;
    });
    alive.check();
    co_await guarded("device id", [&s]() -> QCoro::Task<void> {
        co_await s.in.deviceInfo.regenerateDeviceId();
        s.in.changeLog.forgetDeviceId();
    });
    alive.check();
    co_await guarded("peer versions", [&s]() -> QCoro::Task<void> {
        if (s.services.peerAppVersions) {
            co_await s.services.peerAppVersions->clear();
        }
    });
    alive.check();
    co_await guarded("key holders", [&s]() -> QCoro::Task<void> {
        co_await s.in.settings.erase(setting::localSyncKeyHolders);
    });
    alive.check();
    s.peers.forgetDevices();
    s.devicePairing.clearPairingState();
    s.runs.resetStatus();
    s.runs.resetAuthoredOps();
    s.notify();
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
    return d->services.discovery && d->flags.running ? d->services.discovery->currentSharingDevices()
                                                     : QList<DiscoveredDevice>{};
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
    return d->services.peerAppVersions ? d->services.peerAppVersions->versionOf(deviceId) : std::nullopt;
}

void LocalSyncManager::refreshDiscovery()
{
    if (d->flags.running && d->flags.enabled) {
        d->services.discovery->startBrowsing();
    }
}

void LocalSyncManager::refreshAdvertisedLabel()
{
    if (d->flags.running && d->presence.labelsOpen()) {
        d->tasks.start(d->presence.advertise(std::nullopt), "advertise");
    }
}

// ---------------------------------------------------------------- accessors

// ---------------------------------------------------------------- pairing and removal

QCoro::Task<QString> LocalSyncManager::initiatePairing(DiscoveredDevice target, bool bridgeMove,
                                                       QString pairingType)
{
    return d->devicePairing.initiatePairing(std::move(target), bridgeMove, std::move(pairingType));
}

QCoro::Task<bool> LocalSyncManager::confirmIncomingPairing(QString code)
{
    return d->devicePairing.confirmIncomingPairing(std::move(code));
}

QCoro::Task<void> LocalSyncManager::rejectIncomingPairing()
{
    return d->devicePairing.rejectIncomingPairing();
}

void LocalSyncManager::noteIncomingPairingShown(bool shown)
{
    d->devicePairing.noteIncomingPairingShown(shown);
}

QCoro::Task<void> LocalSyncManager::cancelPairing(std::optional<DiscoveredDevice> target)
{
    return d->devicePairing.cancelPairing(std::move(target));
}

QList<DiscoveredDevice> LocalSyncManager::unpairedNearbyDevices() const
{
    return d->presence.unpairedNearbyDevices();
}

QCoro::Task<void> LocalSyncManager::removeDevice(QString deviceId, bool everywhere)
{
    return d->removal.removeDevice(std::move(deviceId), everywhere);
}

const std::optional<PairRequest>& LocalSyncManager::incomingPairRequest() const
{
    return d->devicePairing.incomingPairRequest();
}

const std::optional<PairedPeer>& LocalSyncManager::lastPairedPeer() const
{
    return d->devicePairing.lastPairedPeer();
}

const std::optional<QString>& LocalSyncManager::activePairingCode() const
{
    return d->devicePairing.activePairingCode();
}

bool LocalSyncManager::pairingRejected() const
{
    return d->devicePairing.pairingRejected();
}

const std::optional<PairingException>& LocalSyncManager::pairingRefusal() const
{
    return d->devicePairing.pairingRefusal();
}

// ---------------------------------------------------------------- sync runs

QList<SyncFailure> LocalSyncManager::syncFailures() const
{
    return d->peers.failures();
}

std::optional<SyncFailure> LocalSyncManager::lastSyncFailure() const
{
    if (d->peers.failures().isEmpty()) {
        return std::nullopt;
    }
    return d->peers.failures().last();
}

bool LocalSyncManager::isAnySyncing() const
{
    return d->runs.isAnySyncing();
}

bool LocalSyncManager::isDeviceSyncing(const QString& deviceId) const
{
    return d->runs.isDeviceSyncing(deviceId);
}

void LocalSyncManager::onLocalChange()
{
    d->runs.onLocalChange();
}

void LocalSyncManager::syncOwnDevicesNow()
{
    d->runs.syncOwnDevicesNow();
}

QCoro::Task<void> LocalSyncManager::syncWithAllDevices()
{
    return d->runs.syncWithAllDevices();
}

QCoro::Task<SyncResult> LocalSyncManager::syncWithDevice(QString deviceId)
{
    return d->runs.runSync(std::move(deviceId), false, true);
}

QCoro::Task<SyncResult> LocalSyncManager::fullSyncWithDevice(QString deviceId)
{
    return d->runs.runSync(std::move(deviceId), true, true);
}

QCoro::Task<void> LocalSyncManager::setAutoSync(QString deviceId, bool on)
{
    return d->runs.setAutoSync(std::move(deviceId), on);
}

QCoro::Task<void> LocalSyncManager::refreshAll()
{
    return d->runs.refreshAll();
}

// ---------------------------------------------------------------- state

SyncStatus LocalSyncManager::syncStatus() const
{
    return d->runs.status();
}

const std::optional<QString>& LocalSyncManager::syncingWithDeviceName() const
{
    return d->runs.syncingWithDeviceName();
}

int LocalSyncManager::syncItemsApplied() const
{
    return d->runs.itemsApplied();
}

bool LocalSyncManager::isInitialized() const
{
    return d->flags.initialized;
}

bool LocalSyncManager::isEnabled() const
{
    return d->flags.enabled;
}

bool LocalSyncManager::isServerRunning() const
{
    return d->flags.running;
}

bool LocalSyncManager::isStarting() const
{
    return d->flags.starting;
}

const QList<db::AllowedDevice>& LocalSyncManager::pairedDevices() const
{
    return d->peers.paired();
}

const QList<DiscoveredDevice>& LocalSyncManager::nearbyDevices() const
{
    return d->peers.nearby();
}

const QList<DiscoveredDevice>& LocalSyncManager::onlineDevices() const
{
    return d->peers.online();
}

bool LocalSyncManager::networkLikelyBlocked() const
{
    return d->peers.networkLikelyBlocked();
}

bool LocalSyncManager::isDiscoveryAvailable() const
{
    return d->in.discovery.isAvailable();
}

std::optional<std::chrono::milliseconds> LocalSyncManager::pairingCodeTimeRemaining() const
{
    return d->devicePairing.pairingCodeTimeRemaining();
}

SyncServer* LocalSyncManager::syncServer() const
{
    return d->services.server.get();
}

QCoro::Task<QString> LocalSyncManager::getLocalDeviceId()
{
    co_return co_await d->in.deviceInfo.getDeviceId();
}

QCoro::Task<QString> LocalSyncManager::getLocalDeviceName()
{
    co_return co_await d->in.deviceInfo.getDeviceName();
}

std::optional<int> LocalSyncManager::serverPort() const
{
    return d->flags.serverPort;
}

QCoro::Task<std::optional<QString>> LocalSyncManager::ownVaultTitle()
{
    std::optional<QString> stored = d->in.vault.vaultTitle ? d->in.vault.vaultTitle() : std::nullopt;
    co_return boundedVaultTitle(customVaultTitle(stored));
}

} // namespace quorvan::sync
