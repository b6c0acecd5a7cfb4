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

Q_LOGGING_CATEGORY(lcLocalSync, "quorvan.sync.manager")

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

QCoro::Task<QList<Json>> ManagerContactBook::activeSharesForReconcile()
{
    QList<Json> list;
    if (m_sharing) {
        for (const auto& share : co_await m_sharing->repository().getActiveSharesForReconcile()) {
            list.append(share.toJson());
        }
    }
    co_return list;
}

QCoro::Task<QList<Json>> ManagerContactBook::activeContactsForReconcile(QString ownDeviceId)
{
    QList<Json> list;
    if (m_sharing) {
        for (const auto& contact : co_await m_sharing->contacts().getActiveContacts()) {
            list.append(contact.toJsonForSiblings(ownDeviceId));
        }
    }
    co_return list;
}

// ---------------------------------------------------------------- state helpers

LocalSyncManager::State::State(LocalSyncManager& owner, LocalSyncInputs inputs)
    : q(owner), in(std::move(inputs))
{
    sharingPresence.devices = [this] {
        QList<sharing::NearbySharingDevice> list;
        if (discovery) {
            for (const auto& d : discovery->currentSharingDevices()) {
                list.append(sharing::NearbySharingDevice{d.deviceId, d.host, d.port});
            }
        }
        return list;
    };
    sharingPresence.port = [this] { return ownPort.value_or(0); };
    sharingPresence.legacy = [this](const QString& id) { return isLegacyPeer(id); };
    pipeline = std::make_unique<SyncPipeline>(in.timers, [this](SyncEvent event) -> QCoro::Task<void> {
        co_await processSyncEvent(std::move(event));
    });
}

LocalSyncManager::State::~State() = default;

void LocalSyncManager::State::notify()
{
    Q_EMIT q.changed();
}

void LocalSyncManager::State::setStatus(SyncStatus status)
{
    if (q.m_syncStatus != status) {
        q.m_syncStatus = status;
        Q_EMIT q.syncStatusChanged(status);
    }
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

std::optional<db::AllowedDevice> LocalSyncManager::State::pairedDevice(const QString& id) const
{
    for (const auto& d : q.m_pairedDevices) {
        if (d.deviceId == id) {
            return d;
        }
    }
    return std::nullopt;
}

std::optional<DiscoveredDevice> LocalSyncManager::State::onlineEntry(const QString& id) const
{
    for (const auto& d : q.m_onlineDevices) {
        if (d.deviceId == id) {
            return d;
        }
    }
    return std::nullopt;
}

std::optional<DiscoveredDevice> LocalSyncManager::State::nearbyEntry(const QString& id) const
{
    for (const auto& d : q.m_nearbyDevices) {
        if (d.deviceId == id) {
            return d;
        }
    }
    return std::nullopt;
}

void LocalSyncManager::State::dropFailure(const QString& id)
{
    syncFailures.removeIf([&](const SyncFailure& f) { return f.deviceId == id; });
}

void LocalSyncManager::State::clearPairingState()
{
    const bool hadRequest = q.m_incomingPairRequest.has_value();
    q.m_incomingPairRequest.reset();
    q.m_activePairingCode.reset();
    q.m_pairingRefusal.reset();
    q.m_pairingRejected = false;
    pairingTargetId.reset();
    if (pairing) {
        pairing->invalidateCode();
    }
    if (server) {
        server->clearPendingPairRequest();
    }
    if (hadRequest) {
        Q_EMIT q.incomingPairRequestChanged();
    }
    Q_EMIT q.pairingStateChanged();
}

void LocalSyncManager::State::cancelWatchdogs()
{
    deviceSyncWatchdogs.clear();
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
    if (m_initialized) {
        co_return;
    }
    State& s = *d;
    const auto alive = s.guard();
    auto clock = [&s] { return s.now(); };
    s.pairing = std::make_unique<SyncPairingService>(s.in.rsa, clock);
    s.registry = std::make_unique<AllowedDevicesRegistry>(
        s.in.database,
        [&s](const QStringList& ids) {
            for (const QString& id : ids) {
                s.rosterAdoptedAt.insert(id, s.now());
            }
            s.tasks.start(
                [](State& st, QStringList adopted) -> QCoro::Task<void> {
                    const auto alive = st.guard();
                    co_await st.refreshPairedDevices();
                    alive.check();
                    st.notify();
                    st.convergePeerPresence(adopted);
                }(s, ids),
                "roster adoption");
        },
        [&s](const QStringList&) {
            s.tasks.start(
                [](State& st) -> QCoro::Task<void> {
                    const auto alive = st.guard();
                    co_await st.refreshPairedDevices();
                    alive.check();
                    st.notify();
                }(s),
                "switch-off reload");
        },
        clock);
    s.contactBook = std::make_unique<ManagerContactBook>(s.in.database, s.in.sharing);
    s.discovery = std::make_unique<SyncDiscoveryService>(
        s.in.discovery, [&s](DiscoveredDevice device) { return s.isOwnDevice(std::move(device)); },
        [&s](qint64 ms) { return s.sleep(ms); });
    s.packageCrypto = std::make_unique<SyncCryptoService>(s.in.crypto, s.in.rsa);
    s.engine = std::make_unique<SyncEngine>(*s.packageCrypto, s.in.database, s.in.deviceInfo,
                                            s.in.fileStorage, *s.registry, s.in.network.transport(), clock);
    s.serverFiles = std::make_unique<FilesOverTransferService>(s.engine->fileTransfers());
    SyncServerAccount account{[&s] { return s.vaultOpen(); },
                              [&s]() -> QCoro::Task<std::optional<QString>> {
                                  co_return s.in.vault.userEmail ? s.in.vault.userEmail() : std::nullopt;
                              }};
    s.server =
        std::make_unique<SyncServer>(account, *s.packageCrypto, s.in.database, s.in.settings, s.in.deviceInfo,
                                     *s.pairing, *s.registry, *s.contactBook, *s.serverFiles);
    // Package stamps are wall-clock times: the server judges their freshness by the same clock.
    s.server->setPortRange(s.in.firstPort, s.in.lastPort);
    s.vectors = std::make_unique<VersionVectorService>(s.in.database);
    s.keyRotation = std::make_unique<SyncKeyRotation>(s.in.settings, s.in.secureStore,
                                                      [&s] { return s.pairing->generateSyncKeyPair(); });
    if (s.in.accountKey) {
        s.attestations =
            std::make_unique<DeviceAttestationService>(*s.in.accountKey, s.in.rsa, s.in.secureStore, clock);
    }
    s.server->setKeyRotation(s.keyRotation.get());
    s.engine->setKeyRotation(s.keyRotation.get());
    if (s.attestations) {
        s.server->setAttestations(s.attestations.get());
        s.engine->setAttestation(s.attestations.get());
    }
    s.installHooks();
    if (s.in.sharing) {
        s.in.sharing->setPresence(&s.sharingPresence);
        // Owed teardowns and connection-removed notices wait while local sync is off or locked.
        // The sharing side may ask after this manager is gone: its ticket answers for it.
        const TaskGuard owner = m_tasks.guard();
        const auto syncReady = [this, owner] {
            return owner && m_enabled && d->in.vault.isOpen && d->in.vault.isOpen();
        };
        s.in.sharing->gateways().setCanTearDown(syncReady);
        if (sharing::ConnectionRemoval* removal = s.in.sharing->connectionRemoval()) {
            removal->setSyncRunning([this, owner] { return owner && m_running && m_enabled; });
        }
        s.attachSharedFileDrains();
    }
    s.peerAppVersions = std::make_unique<PeerAppVersions>(s.in.settings);
    co_await s.peerAppVersions->load();
    alive.check();
    m_initialized = true;
    try {
        co_await s.backfillOrphanedItemOps();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Orphaned item back-fill failed:" << e.what();
    }
    alive.check();
    try {
        co_await s.vectors->recomputeAll();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Version vector recomputation failed:" << e.what();
    }
    alive.check();
    co_await s.in.settings.ready();
    alive.check();
    m_enabled = s.in.settings.get(setting::localSyncEnabled);
    s.enabledAt = s.in.settings.find(setting::localSyncEnabledAt);
    s.server->setSyncEnabledAt(s.enabledAt);

    connect(s.discovery.get(), &SyncDiscoveryService::devicesChanged, this,
            [&s](const QList<DiscoveredDevice>& devices) { s.onOwnDevices(devices); });
    connect(s.discovery.get(), &SyncDiscoveryService::sharingDevicesChanged, this,
            [&s](const QList<DiscoveredDevice>& devices) { s.onSharingDevices(devices); });
    connect(s.server.get(), &SyncServer::pairRequested, this,
            [&s](const PairRequest& request) { s.onPairRequested(request); });
    connect(s.server.get(), &SyncServer::pairCancelled, this,
            [&s](const QString& id) { s.onPairCancelled(id); });
    connect(s.server.get(), &SyncServer::pairRejected, this,
            [&s](const QString& id, const QString& address) { s.onPairRejected(id, address); });
    connect(s.server.get(), &SyncServer::pairCompleted, this, [&s](const db::AllowedDevice& device) {
        s.tasks.start(s.onPairCompleted(device), "pairing completion");
    });
    connect(s.server.get(), &SyncServer::pairCompletedSharing, this, [&s](const db::SharingContact& contact) {
        s.tasks.start(s.onPairCompletedSharing(contact), "sharing pairing completion");
    });
    connect(s.server.get(), &SyncServer::unpaired, this,
            [&s](const UnpairNotice& notice) { s.tasks.start(s.onUnpaired(notice), "unpair notice"); });
    connect(s.server.get(), &SyncServer::goodbye, this, [&s](const QString& id) { s.onGoodbye(id); });
    connect(s.server.get(), &SyncServer::hello, this, [&s](const SyncHello& hello) { s.onHello(hello); });
    connect(&s.in.changeLog, &ChangeLogService::localChanges, this, [&s] { s.onLocalChange(); });
    s.onAuthStateChanged();
}

void LocalSyncManager::initializeInBackground()
{
    d->tasks.start(initialize(), "initialize");
}

void LocalSyncManager::State::installHooks()
{
    SyncServerHooks& h = server->hooks();
    auto title = [this]() { return q.ownVaultTitle(); };
    h.vaultTitleProvider = title;
    h.onItemsChanged = [this](QStringList ids) { return reindexItems(std::move(ids)); };
    h.onPeerPushed = [this](QString id) { return onPeerPushed(std::move(id)); };
    h.onFileBlobReceived = [this](QString id) { return onFileBlobReceived(std::move(id)); };
    h.onContactsReconciled = [this]() -> QCoro::Task<void> {
        notify();
        co_return;
    };
    h.onInboundSyncActivity = [this](QString id, bool started, std::optional<QString> host,
                                     std::optional<int> port) {
        onInboundSyncActivity(std::move(id), started, std::move(host), port);
    };
    h.onInboundKeyMismatch = [this](QString sender) {
        qCInfo(lcLocalSync) << "Inbound request could not be opened: keys out of step with" << sender;
        tasks.start(flagSharingKeyMismatch(std::move(sender)), "key mismatch flag");
    };
    h.onSenderVerified = [this](QString sender) {
        if (in.sharing) {
            in.sharing->reach().clearSharingKeyMismatch(sender);
        }
    };
    h.onAlreadyConnected = [this](QString existingName) {
        q.m_activePairingCode.reset();
        q.m_pairingRefusal = PairingException(PairingFailureReason::alreadyConnected, true, existingName);
        Q_EMIT q.pairingStateChanged();
        notify();
    };
    h.isPeerOnline = [this](QString id) { return q.isDeviceOnline(id); };
    // A contact's share is stored before the server acknowledges it, and files are served only
    // where a live share allows them.
    if (in.sharing) {
        sharing::linkSharingRoutes(h, in.sharing->manager(), in.database);
    }

    SyncEngine::Callbacks callbacks;
    callbacks.ownVaultTitle = title;
    callbacks.reindexItems = [this](QStringList ids) { return reindexItems(std::move(ids)); };
    callbacks.contactsReconciled = [this]() -> QCoro::Task<void> {
        notify();
        co_return;
    };
    callbacks.shareState = [this]() -> QCoro::Task<ShareReconcileState> {
        const QString own = co_await ownId();
        ShareReconcileState state;
        state.shares = co_await contactBook->activeSharesForReconcile();
        state.contacts = co_await contactBook->activeContactsForReconcile(own);
        co_return state;
    };
    engine->setCallbacks(std::move(callbacks));
}

// A person's device whose requests no longer open here needs a new pairing; the screens say so.
QCoro::Task<void> LocalSyncManager::State::flagSharingKeyMismatch(QString senderId)
{
    if (!in.sharing) {
        co_return;
    }
    const auto alive = guard();
    const auto contact = co_await in.sharing->contacts().getContact(senderId);
    alive.check();
    if (contact && contact->isActive) {
        in.sharing->reach().flagSharingKeyMismatch(contact->contactId);
    }
}

// ---------------------------------------------------------------- vault state, start and stop

void LocalSyncManager::onVaultStateChanged()
{
    if (m_initialized) {
        d->onAuthStateChanged();
    }
}

void LocalSyncManager::State::onAuthStateChanged()
{
    if (stopHeld || disposed) {
        return;
    }
    const bool shouldRun = q.m_enabled && vaultOpen();
    if (shouldRun && !q.m_running) {
        tasks.start(start(), "start");
    } else if (!shouldRun && q.m_running) {
        tasks.start(stop(), "stop");
    }
}

QCoro::Task<void> LocalSyncManager::State::start()
{
    if (stopHeld || disposed) {
        co_return;
    }
    const auto alive = guard();
    if (!q.m_initialized) {
        co_await q.initialize();
        alive.check();
    }
    if (q.m_running || q.m_starting) {
        co_return;
    }
    q.m_starting = true;
    struct StartingReset {
        State* s;
        TaskGuard alive;
        ~StartingReset()
        {
            if (alive.ownerAlive()) {
                s->q.m_starting = false;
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
        co_await keyRotation->splitKeys();
        alive.check();
        const auto syncPrivate = co_await in.secureStore.read(SyncKeyRotation::kSyncPrivateKey);
        const auto syncPublic = co_await in.secureStore.read(SyncKeyRotation::kSyncPublicKey);
        const auto sharingPrivate = co_await in.secureStore.read(SyncKeyRotation::kSharingPrivateKey);
        alive.check();
        if (!syncPrivate || !syncPublic || !sharingPrivate) {
            qCWarning(lcLocalSync) << "Sync keys not generated yet - cannot start sync server";
            co_return;
        }
        server->setKeys(*syncPrivate, *syncPublic, *sharingPrivate);
        engine->setKeys(SyncEngineKeys{*syncPrivate, *syncPublic, *sharingPrivate});
        if (in.sharing) {
            in.sharing->engine().setSharingPrivateKey(*sharingPrivate);
            // The pings to contacts carry the vault title, as the /sync/devices reply does.
            in.sharing->engine().setVaultTitleProvider(
                [title = in.vault.vaultTitle]() -> std::optional<QString> {
                    return boundedVaultTitle(customVaultTitle(title ? title() : std::nullopt));
                });
        }
        server->setSyncEnabledAt(enabledAt);
        co_await forgetJoinedNotices();
        alive.check();
        const int port = in.network.listen(*server);
        ownPort = port;
        engine->setOwnPort(port);
        q.m_onlineDevices.clear();
        readyUnpairedDevices.clear();
        const QString own = co_await ownId();
        alive.check();
        const QString ownName = co_await in.deviceInfo.getDeviceName();
        alive.check();
        const SecretKeyPtr labelKey = in.vault.dataKey ? in.vault.dataKey() : nullptr;
        if (labelKey) {
            labelCipher.emplace(DiscoveryLabelCipher::derive(*labelKey));
        }
        openedLabels.clear();
        try {
            co_await advertise(port);
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "Advertising failed:" << e.what();
        }
        alive.check();
        discovery->startBrowsing();
        co_await registry->collapseDuplicateKeyDevices();
        alive.check();
        if (in.sharing) {
            // Repairs of the share rows; each logs its own failure.
            co_await in.sharing->cleanup().dropMeshOnlySharingIfAlone();
            alive.check();
            co_await in.sharing->repository().collapseDuplicateShares();
            alive.check();
        }
        co_await registry->retired().purgeEmailSweepRetirements();
        alive.check();
        if (in.sharing) {
            co_await in.sharing->cleanup().purgeSelfOwnedReceivedShares();
            alive.check();
            co_await in.sharing->cleanup().healStrandedReceivedShares();
            alive.check();
        }
        co_await refreshPairedDevices();
        alive.check();
        co_await recoverInterruptedSyncs();
        alive.check();
        startSafetyNetTimer();
        startHealthCheckTimer();
        startDiscoveryRefreshTimer();
        q.m_running = true;
        q.m_starting = false;
        qCInfo(lcLocalSync) << "Local sync running on port" << port;
        goodbyeDevices.clear();
        notify();
        startPostLoginConvergenceBurst(ownName, port);
        enqueue(SyncEvent{SyncReason::login, std::nullopt, {}});
        Q_UNUSED(own);
    } catch (const VaultLockedException&) {
        // Locked while starting: the next unlock tries again.
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Failed to start local sync:" << e.what();
    }
}

QCoro::Task<void> LocalSyncManager::State::stop()
{
    if (!q.m_running) {
        co_return;
    }
    const auto alive = guard();
    try {
        safetyNetTimer.reset();
        pipeline->clear();
        retryCounts.clear();
        healthCheckTimer.reset();
        discoveryRefreshTimer.reset();
        loginBurstTimers.clear();
        convergenceTimers.clear();
        co_await sendGoodbyeToAll();
        alive.check();
        co_await discovery->stopAdvertising();
        alive.check();
        discovery->stopBrowsing();
        in.network.close(*server);
        q.m_running = false;
        clearBlockDetection();
        q.m_onlineDevices.clear();
        q.m_nearbyDevices.clear();
        labelCipher.reset();
        openedLabels.clear();
        advertisedPort.reset();
        readyUnpairedDevices.clear();
        ownPort.reset();
        engine->setOwnPort(std::nullopt);
        clearPairingState();
        setStatus(SyncStatus::idle);
        q.m_syncingWithDeviceName.reset();
        cancelWatchdogs();
        authoredOps.reset();
        notify();
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Error stopping local sync:" << e.what();
    }
}

void LocalSyncManager::onApplicationSuspending()
{
    if (m_running) {
        d->tasks.start(d->sendGoodbyeToAll(), "goodbye");
    }
}

void LocalSyncManager::onApplicationQuitting()
{
    if (!m_running) {
        return;
    }
    auto finished = std::make_shared<bool>(false);
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    d->tasks.start(
        [](State& s, std::shared_ptr<bool> finished, QPointer<QEventLoop> waiting) -> QCoro::Task<void> {
            co_await s.sendGoodbyeToAll();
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
    if (!m_initialized) {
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
    if (!m_initialized) {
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
        co_await keyRotation->generateKeys();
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
    server->setSyncEnabledAt(at);
    q.m_enabled = true;
    notify();
    if (vaultOpen()) {
        co_await start();
    }
}

QCoro::Task<void> LocalSyncManager::State::disableWork()
{
    const auto alive = guard();
    q.m_enabled = false;
    enabledAt.reset();
    server->setSyncEnabledAt(std::nullopt);
    safetyNetTimer.reset();
    pipeline->clear();
    retryCounts.clear();
    healthCheckTimer.reset();
    discoveryRefreshTimer.reset();

    QList<UnpairTarget> recipients;
    for (const auto& device : q.m_pairedDevices) {
        if (const auto online = onlineEntry(device.deviceId)) {
            recipients.append({device, SyncEndpoint{online->host, online->port}});
        } else if (lastKnownAddresses.contains(device.deviceId)) {
            recipients.append({device, lastKnownAddresses.value(device.deviceId)});
        }
    }
    q.m_pairedDevices.clear();
    q.m_onlineDevices.clear();
    q.m_nearbyDevices.clear();
    readyUnpairedDevices.clear();
    syncFailures.clear();
    goodbyeDevices.clear();
    lastKnownAddresses.clear();
    sharingAddresses.clear();
    visibleSharingDeviceIds.clear();
    clearPairingState();
    authoredOps.reset();
    notify();

    for (int i = 0; i < 50 && q.m_syncStatus == SyncStatus::syncing; ++i) {
        co_await sleep(200);
        alive.check();
    }
    try {
        co_await notifyUnpairToAll(recipients);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Unpair notices on disable failed:" << e.what();
    }
    alive.check();
    try {
        co_await discovery->stopAdvertising();
        alive.check();
        discovery->stopBrowsing();
        in.network.close(*server);
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Stopping the server on disable failed:" << e.what();
    }
    alive.check();
    q.m_running = false;
    clearBlockDetection();
    ownPort.reset();
    engine->setOwnPort(std::nullopt);
    setStatus(SyncStatus::idle);
    q.m_syncingWithDeviceName.reset();
    cancelWatchdogs();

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
                     [this]() -> QCoro::Task<void> { co_await registry->clearAllPairedData(); });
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
        co_await keyRotation->deleteKeys();
        if (attestations) {
            co_await attestations->clear();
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
    server->setKeys(QString(), QString(), QString());
    engine->setKeys(std::nullopt);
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
    if (m_running) {
        co_return true;
    }
    if (!m_enabled || s.stopHeld || !s.vaultOpen()) {
        co_return false;
    }
    if (!m_starting) {
        co_await s.start();
        alive.check();
        co_return m_running;
    }
    // Another caller's start is running: wait for its outcome, at most 20 s.
    bool decided = false;
    std::unique_ptr<SyncTimerHandle> deadline =
        s.in.timers.after(kEnsureRunningWaitMs, [&decided] { decided = true; });
    QMetaObject::Connection watch = connect(this, &LocalSyncManager::changed, this, [this, &decided] {
        if (m_running || !m_starting) {
            decided = true;
        }
    });
    while (!decided && m_starting && !m_running) {
        co_await s.sleep(50);
        alive.check();
    }
    disconnect(watch);
    co_return m_running;
}

QCoro::Task<void> LocalSyncManager::stopServer()
{
    const auto alive = d->guard();
    d->stopHeld = true;
    co_await d->stop();
    alive.check();
    // A run, a blob drain or a pushed page that began before the stop still writes into the
    // vault: the caller is about to replace it, so none may be left.
    co_await d->syncWork.idle();
    alive.check();
    if (d->server) {
        co_await d->server->settled();
    }
}

void LocalSyncManager::dispose()
{
    State& s = *d;
    if (s.disposed) {
        return;
    }
    s.disposed = true;
    s.stopHeld = true;
    s.loginBurstTimers.clear();
    s.convergenceTimers.clear();
    s.safetyNetTimer.reset();
    s.pipeline->dispose();
    s.healthCheckTimer.reset();
    s.discoveryRefreshTimer.reset();
    s.deviceSyncWatchdogs.clear();
    if (s.discovery) {
        disconnect(s.discovery.get(), nullptr, this, nullptr);
        s.discovery->dispose();
    }
    if (s.server) {
        disconnect(s.server.get(), nullptr, this, nullptr);
        s.in.network.close(*s.server);
    }
    disconnect(&s.in.changeLog, nullptr, this, nullptr);
    if (s.in.sharing && m_initialized) {
        s.in.sharing->setPresence(nullptr);
        s.in.sharing->gateways().setCanTearDown([] { return false; });
        if (sharing::ConnectionRemoval* removal = s.in.sharing->connectionRemoval()) {
            removal->setSyncRunning([] { return false; });
        }
        s.in.sharing->fileDrains().detach();
    }
    m_running = false;
}

// ---------------------------------------------------------------- maintenance and wipe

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

QCoro::Task<void> LocalSyncManager::State::gcStaleDevices()
{
    const auto alive = guard();
    try {
        const QString own = co_await ownId();
        const auto devices = co_await registry->getAllDevicesForSync();
        alive.check();
        QStringList candidates;
        QMap<QString, qint64> lastSync;
        QMap<QString, qint64> pairedAt;
        for (const auto& device : devices) {
            if (device.deviceId == own) {
                continue;
            }
            candidates.append(device.deviceId);
            if (device.lastSyncAt) {
                lastSync.insert(device.deviceId, *device.lastSyncAt);
            }
            pairedAt.insert(device.deviceId, device.pairedAt);
        }
        QSet<QString> live{own};
        const VersionVector local = co_await vectors->localVector();
        for (const QString& origin : local.entries().keys()) {
            live.insert(origin);
        }
        const QSet<QString> retired = co_await registry->retired().retiredIds();
        const auto peers = co_await vectors->allPeerVectors();
        alive.check();
        for (auto it = peers.cbegin(); it != peers.cend(); ++it) {
            if (retired.contains(it.key())) {
                continue;
            }
            for (const QString& origin : it->entries().keys()) {
                live.insert(origin);
            }
        }
        for (const auto& d : q.m_onlineDevices) {
            live.insert(d.deviceId);
        }
        const QStringList gone = co_await registry->retired().garbageCollect(candidates, kStaleDeviceAgeMs,
                                                                             lastSync, live, pairedAt);
        alive.check();
        for (const QString& id : gone) {
            co_await registry->removeDevice(id, QStringLiteral("stale device collected after 30 days"));
            co_await vectors->clearPeerVector(id);
            alive.check();
        }
        if (!gone.isEmpty()) {
            qCInfo(lcLocalSync) << "Retired" << gone.size() << "stale devices:" << gone;
        }
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Stale device collection skipped:" << e.what();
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
        if (s.peerAppVersions) {
            co_await s.peerAppVersions->clear();
        }
    });
    alive.check();
    co_await guarded("key holders", [&s]() -> QCoro::Task<void> {
        co_await s.in.settings.erase(setting::localSyncKeyHolders);
    });
    alive.check();
    m_pairedDevices.clear();
    m_onlineDevices.clear();
    m_nearbyDevices.clear();
    s.readyUnpairedDevices.clear();
    s.syncFailures.clear();
    s.goodbyeDevices.clear();
    s.clearPairingState();
    s.cancelWatchdogs();
    s.setStatus(SyncStatus::idle);
    m_syncingWithDeviceName.reset();
    s.authoredOps.reset();
    s.notify();
}

// ---------------------------------------------------------------- accessors

bool LocalSyncManager::isDiscoveryAvailable() const
{
    return d->in.discovery.isAvailable();
}

std::optional<std::chrono::milliseconds> LocalSyncManager::pairingCodeTimeRemaining() const
{
    if (!d->pairing || !m_activePairingCode) {
        return std::nullopt;
    }
    return d->pairing->codeTimeRemaining();
}

SyncServer* LocalSyncManager::syncServer() const
{
    return d->server.get();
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
    return d->ownPort;
}

QCoro::Task<std::optional<QString>> LocalSyncManager::ownVaultTitle()
{
    std::optional<QString> stored = d->in.vault.vaultTitle ? d->in.vault.vaultTitle() : std::nullopt;
    co_return boundedVaultTitle(customVaultTitle(stored));
}

} // namespace quorvan::sync
