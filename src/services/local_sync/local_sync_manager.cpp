/*
 * Puts local sync behind one QObject and leaves the work to parts for presence, sync runs,
 * pairing, removal and lifecycle. The parts share one context of inputs, services, run flags, peer
 * book and notices, so a flag set by the lifecycle is what the getters here report. Calls from
 * outside go down to a part; news comes back through callbacks that emit this object's signals.
 * Initialising has a fixed order: build the services, install the hooks, load the stored state,
 * connect the signals, then let the lifecycle decide whether to start. Disposing cuts those
 * connections before the lifecycle shuts down.
 */
#include "services/local_sync/local_sync_manager.h"

#include "database/db/app_database.h"
#include "services/app/device_info_service.h"
#include "services/local_sync/device_pairing.h"
#include "services/local_sync/device_removal.h"
#include "services/local_sync/local_sync_context.h"
#include "services/local_sync/local_sync_lifecycle.h"
#include "services/local_sync/local_sync_network.h"
#include "services/local_sync/peer_book.h"
#include "services/local_sync/peer_presence.h"
#include "services/local_sync/sync_runs.h"
#include "services/sharing/sharing_server_link.h"
#include "services/sharing/sharing_services.h"
#include "store/records/change_log_service.h"
#include "store/sync/vault_identity.h"

namespace quorvan::sync {

namespace {

QString pairingReasonText(PairingFailureReason reason)
{
    // Indexed by the enum's integer value, so the names must stand in the order of
    // PairingFailureReason: value 0 gives "selfDevice", value 7 gives "codeExpired". The 12
    // entries cover values 0 to 11; a new reason needs its name at the matching place here.
    static const char* const names[] = {"selfDevice",        "unreachable",   "wrongDevice",
                                        "sameUser",          "differentUser", "alreadyConnected",
                                        "wouldDoubleBridge", "codeExpired",   "invalidCode",
                                        "wrongEnvironment",  "notVerified",   "pairingBusy"};
    return QString::fromLatin1(names[int(reason)]);
}

const QString kJoinedNotices = QStringLiteral("sync_joined_notices");

} // namespace

// The reason ends up both in the message, as in "Pairing failed: codeExpired", and in a field, so
// callers can branch on the field without parsing text.
PairingException::PairingException(PairingFailureReason reason, bool isSharing,
                                   std::optional<QString> existingDeviceName)
    : QuorvanError(QStringLiteral("Pairing failed: ") + pairingReasonText(reason)), m_reason(reason),
      m_isSharing(isSharing), m_existingDeviceName(std::move(existingDeviceName))
{
}

// What the sharing flows learn of discovery and the server from the manager.
class ManagerSharingPresence : public sharing::SharingPresence {
  public:
    QList<sharing::NearbySharingDevice> currentSharingDevices() const override { return devices(); }
    int ownServerPort() const override { return port(); }
    bool isLegacyPeer(const QString& deviceId) const override { return legacy(deviceId); }

    // Calling an empty std::function throws, so all three are filled in the Parts constructor,
    // well before initialize() hands this object to the sharing side.
    std::function<QList<sharing::NearbySharingDevice>()> devices;
    std::function<int()> port;
    std::function<bool(const QString&)> legacy;
};

// The parts behind the facade, made in the order they use each other.
struct LocalSyncManager::Parts {
    // Member order is construction order here: the context is built from the five members above
    // it, and the parts below take the context. Destruction runs in reverse, so the parts go
    // before the state they work on. Keep both in mind when moving a member.
    Parts(LocalSyncManager& owner, LocalSyncInputs inputs);

    // The manager owns this struct through a unique_ptr, so the back reference stays valid for as
    // long as the struct lives.
    LocalSyncManager& q;
    LocalSyncInputs in;
    // Its discovery and server pointers stay null until initialize() calls build(); code that can
    // run earlier has to test them.
    SyncMachinery services;
    LocalSyncRunFlags flags;
    LocalSyncNotices notices;
    // The second callback uses runs, which is declared further down and does not exist yet at this
    // point. It may fire only once the whole struct is constructed.
    PeerBook peers{[this] { Q_EMIT q.changed(); }, [this](const QString& id) { runs.onPeerCameOnline(id); }};
    LocalSyncContext context{in, services, flags, peers, notices};
    PeerPresence presence;
    SyncRuns runs;
    DevicePairing pairing;
    DeviceRemoval removal;
    LocalSyncLifecycle lifecycle;
    ManagerSharingPresence sharingPresence;
};

// Presence needs runs and removal, while both of those take presence in their constructors. The
// cycle is broken by giving presence lambdas that look the members up when called. The owner's
// pointer to this struct is not set until this constructor returns, so nothing here may call a
// manager method that goes through it; the initialize callback is only stored for later.
LocalSyncManager::Parts::Parts(LocalSyncManager& owner, LocalSyncInputs inputs)
    : q(owner), in(std::move(inputs)),
      presence(context, PeerPresence::Hooks{[this](SyncEvent event) { runs.enqueue(std::move(event)); },
                                            [this](QSet<QString> ids) {
                                                return removal.flushPendingDisconnects(std::move(ids));
                                            }}),
      runs(context, presence, SyncRuns::Hooks{owner.rebuildMissingThumbnails}),
      pairing(context, presence, runs), removal(context, presence, runs),
      lifecycle(context, LocalSyncLifecycle::Parts{presence, runs, pairing, removal},
                [&owner] { return owner.initialize(); })
{
    // The parts report through these callbacks and need not know the manager, whose signals are
    // emitted here on their behalf.
    notices.changed = [this] { Q_EMIT q.changed(); };
    notices.syncStatusChanged = [this](SyncStatus status) { Q_EMIT q.syncStatusChanged(status); };
    notices.syncRunFinished = [this](const QString& id, const SyncResult& result) {
        Q_EMIT q.syncRunFinished(id, result);
    };
    notices.incomingPairRequestChanged = [this] { Q_EMIT q.incomingPairRequestChanged(); };
    notices.pairingStateChanged = [this] { Q_EMIT q.pairingStateChanged(); };
    sharingPresence.devices = [this] {
        QList<sharing::NearbySharingDevice> list;
        // Before the services are built there is no discovery, and the sharing side gets an empty
        // list.
        if (services.discovery) {
            for (const auto& d : services.discovery->currentSharingDevices()) {
                list.append(sharing::NearbySharingDevice{d.deviceId, d.host, d.port});
            }
        }
        return list;
    };
    // The sharing interface has no optional port, so 0 stands for a server without one.
    sharingPresence.port = [this] { return flags.serverPort.value_or(0); };
    sharingPresence.legacy = [this](const QString& id) { return peers.isLegacyPeer(id); };
}

// ---------------------------------------------------------------- construction and initialise

LocalSyncManager::LocalSyncManager(LocalSyncInputs inputs, QObject* parent)
    : QObject(parent), d(std::make_unique<Parts>(*this, std::move(inputs)))
{
}

// Disposing here cuts the connections while the parts still exist. If the owner has disposed
// already, the flag turns this call into a no-op.
LocalSyncManager::~LocalSyncManager()
{
    dispose();
}

// Passed to the lifecycle as a callback, which starting waits for, and also started by
// initializeInBackground(). Returns at once when the initialized flag is set.
QCoro::Task<void> LocalSyncManager::initialize()
{
    if (d->flags.initialized) {
        co_return;
    }
    Parts& p = *d;
    // Taken before the first suspension and checked after the await below, because the manager may
    // be destroyed while the stored state is loading.
    const auto alive = m_tasks.guard();
    SyncMachinery::Hooks hooks;
    // The hooks are moved into build(), so they have to be complete before that call.
    hooks.isOwnDevice = [&p](DiscoveredDevice device) { return p.presence.isOwnDevice(std::move(device)); };
    hooks.adopted = [this, &p](const QStringList& ids) {
        // Noted at once, before the task below starts reloading the paired devices.
        p.runs.noteAdopted(ids);
        // The lambda captures nothing and takes its state as parameters: a coroutine keeps its
        // parameters in its frame, but captures would die with this temporary closure.
        m_tasks.start(
            [](Parts& st, TaskGuard alive, QStringList adopted) -> QCoro::Task<void> {
                // The reload comes before changed(), so listeners that read pairedDevices() see
                // the new list. Presence is converged last, for the adopted ids only.
                co_await st.presence.refreshPairedDevices();
                alive.check();
                Q_EMIT st.q.changed();
                st.presence.convergePeerPresence(adopted);
            }(p, m_tasks.guard(), ids),
            "roster adoption");
    };
    // The ids are ignored because the whole paired list is reloaded anyway.
    hooks.switchedOff = [this, &p](const QStringList&) {
        m_tasks.start(
            [](Parts& st, TaskGuard alive) -> QCoro::Task<void> {
                co_await st.presence.refreshPairedDevices();
                alive.check();
                Q_EMIT st.q.changed();
            }(p, m_tasks.guard()),
            "switch-off reload");
    };
    // Creates the server and the engine that installHooks() dereferences, so it has to come first.
    p.services.build(p.in, std::move(hooks));
    installHooks();
    if (p.in.sharing) {
        p.in.sharing->setPresence(&p.sharingPresence);
        // Owed teardowns and connection-removed notices wait while local sync is off or locked.
        // The sharing side may ask after this manager is gone: its ticket answers for it.
        const TaskGuard owner = m_tasks.guard();
        const auto syncReady = [this, owner] {
            // The guard is tested first so that the short circuit keeps d from being touched once
            // the manager is gone. The vault's isOpen is an optional function: when it is not set,
            // the vault counts as closed.
            return owner && d->flags.enabled && d->in.vault.isOpen && d->in.vault.isOpen();
        };
        p.in.sharing->gateways().setCanTearDown(syncReady);
        if (sharing::ConnectionRemoval* removal = p.in.sharing->connectionRemoval()) {
            // Unlike the readiness test above, this one asks for a running server and does not
            // look at the vault itself.
            removal->setSyncRunning([this, owner] { return owner && d->flags.running && d->flags.enabled; });
        }
        p.runs.attachSharedFileDrains();
    }
    co_await p.lifecycle.loadState();
    alive.check();

    // From here on the connections name this object as receiver, which is what lets dispose() drop
    // them all per sender.
    connect(p.services.discovery.get(), &SyncDiscoveryService::devicesChanged, this,
            [&p](const QList<DiscoveredDevice>& devices) { p.presence.onOwnDevices(devices); });
    connect(p.services.discovery.get(), &SyncDiscoveryService::sharingDevicesChanged, this,
            [&p](const QList<DiscoveredDevice>& devices) { p.presence.onSharingDevices(devices); });
    // "Discovery is off" turns into the search for devices as soon as the daemon runs.
    connect(p.services.discovery.get(), &SyncDiscoveryService::availabilityChanged, this,
            [this] { Q_EMIT changed(); });
    connect(p.services.server.get(), &SyncServer::pairRequested, this,
            [&p](const PairRequest& request) { p.pairing.onPairRequested(request); });
    connect(p.services.server.get(), &SyncServer::pairCancelled, this,
            [&p](const QString& id) { p.pairing.onPairCancelled(id); });
    // A request that lapses is handled exactly like one the other device cancelled.
    connect(p.services.server.get(), &SyncServer::pairRequestLapsed, this,
            [&p](const QString& id) { p.pairing.onPairCancelled(id); });
    connect(p.services.server.get(), &SyncServer::pairRejected, this,
            [&p](const QString& id, const QString& address) { p.pairing.onPairRejected(id, address); });
    connect(p.services.server.get(), &SyncServer::pairCompleted, this,
            [this, &p](const db::AllowedDevice& device) {
                // A slot cannot await, so the coroutine goes to the task scope; the contact
                // pairing and the unpair notice below do the same.
                m_tasks.start(p.pairing.onPairCompleted(device), "pairing completion");
            });
    connect(p.services.server.get(), &SyncServer::pairCompletedSharing, this,
            [this, &p](const db::SharingContact& contact) {
                m_tasks.start(p.pairing.onPairCompletedSharing(contact), "sharing pairing completion");
            });
    connect(p.services.server.get(), &SyncServer::unpaired, this, [this, &p](const UnpairNotice& notice) {
        m_tasks.start(p.removal.onUnpaired(notice), "unpair notice");
    });
    connect(p.services.server.get(), &SyncServer::goodbye, this,
            [&p](const QString& id) { p.presence.onGoodbye(id); });
    connect(p.services.server.get(), &SyncServer::hello, this,
            [&p](const SyncHello& hello) { p.presence.onHello(hello); });
    connect(&p.in.changeLog, &ChangeLogService::localChanges, this, [&p] { p.runs.onLocalChange(); });
    // Comes last so that the handlers are connected before a server can start. It also picks up
    // vault changes that onVaultStateChanged() skipped during initialising.
    p.lifecycle.reconsider();
}

// For callers that cannot await; the task scope holds the running coroutine.
void LocalSyncManager::initializeInBackground()
{
    m_tasks.start(initialize(), "initialize");
}

// Needs the built services. The server's hooks are filled in place through a reference, while the
// engine's callbacks are collected first and moved in at the end. Both use the same source for the
// vault title.
void LocalSyncManager::installHooks()
{
    SyncServerHooks& h = d->services.server->hooks();
    auto title = [this]() { return ownVaultTitle(); };
    h.vaultTitleProvider = title;
    h.onItemsChanged = [this](QStringList ids) { return d->runs.reindexItems(std::move(ids)); };
    h.onPeerPushed = [this](QString id) { return d->runs.onPeerPushed(std::move(id)); };
    h.onFileBlobReceived = [this](QString id) { return d->runs.onFileBlobReceived(std::move(id)); };
    // Has nothing to await, but the hook's type asks for a task, so it emits and finishes.
    h.onContactsReconciled = [this]() -> QCoro::Task<void> {
        Q_EMIT changed();
        co_return;
    };
    h.onInboundSyncActivity = [this](QString id, bool started, std::optional<QString> host,
                                     std::optional<int> port) {
        d->runs.onInboundSyncActivity(std::move(id), started, std::move(host), port);
    };
    h.onInboundKeyMismatch = [this](QString sender) {
        qCInfo(lcLocalSync) << "LocalSyncManager: inbound request could not be opened, keys out of step with"
                            << sender;
        // The hook returns nothing and cannot await, so the flagging runs as a task. The next hook
        // is the counterpart that clears the mismatch once a sender is verified.
        m_tasks.start(d->runs.flagSharingKeyMismatch(std::move(sender)), "key mismatch flag");
    };
    h.onSenderVerified = [this](QString sender) {
        // Sharing is optional; without it there is no mismatch record to clear.
        if (d->in.sharing) {
            d->in.sharing->reach().clearSharingKeyMismatch(sender);
        }
    };
    h.onAlreadyConnected = [this](QString existingName) {
        d->pairing.onAlreadyConnected(std::move(existingName));
    };
    h.isPeerOnline = [this](QString id) { return isDeviceOnline(id); };
    // A contact's share is stored before the server acknowledges it, and files are served only
    // where a live share allows them.
    if (d->in.sharing) {
        sharing::linkSharingRoutes(h, d->in.sharing->manager(), d->in.database);
    }

    SyncEngine::Callbacks callbacks;
    callbacks.ownVaultTitle = title;
    callbacks.reindexItems = [this](QStringList ids) { return d->runs.reindexItems(std::move(ids)); };
    callbacks.contactsReconciled = [this]() -> QCoro::Task<void> {
        Q_EMIT changed();
        co_return;
    };
    // The own device id is fetched first because the contact query takes it as an argument. The
    // engine gets the state only when both lists have been read.
    callbacks.shareState = [this]() -> QCoro::Task<ShareReconcileState> {
        const QString own = co_await d->in.deviceInfo.getDeviceId();
        ShareReconcileState state;
        state.shares = co_await d->services.contactBook->activeSharesForReconcile();
        state.contacts = co_await d->services.contactBook->activeContactsForReconcile(own);
        co_return state;
    };
    d->services.engine->setCallbacks(std::move(callbacks));
}

// ---------------------------------------------------------------- lifecycle

void LocalSyncManager::onVaultStateChanged()
{
    // Changes before initialising are dropped without loss, since initialize() ends by
    // reconsidering the vault's state itself.
    if (d->flags.initialized) {
        d->lifecycle.reconsider();
    }
}

void LocalSyncManager::onApplicationSuspending()
{
    d->lifecycle.onApplicationSuspending();
}

void LocalSyncManager::onApplicationQuitting()
{
    d->lifecycle.onApplicationQuitting();
}

QCoro::Task<void> LocalSyncManager::enableLocalSync()
{
    // The lifecycle's task is returned as it is, without a coroutine in between; most forwarding
    // methods below work this way.
    return d->lifecycle.enableLocalSync();
}

QCoro::Task<void> LocalSyncManager::disableLocalSync()
{
    return d->lifecycle.disableLocalSync();
}

QCoro::Task<bool> LocalSyncManager::ensureRunning()
{
    return d->lifecycle.ensureRunning();
}

QCoro::Task<void> LocalSyncManager::stopServer()
{
    return d->lifecycle.stopServer();
}

void LocalSyncManager::dispose()
{
    if (d->flags.disposed) {
        return;
    }
    // Disposing may come before initialising, when discovery and server are still null. The
    // connections go first so that signals sent during shutdown no longer reach the parts.
    if (d->services.discovery) {
        disconnect(d->services.discovery.get(), nullptr, this, nullptr);
    }
    if (d->services.server) {
        disconnect(d->services.server.get(), nullptr, this, nullptr);
    }
    // The change log is one of the inputs and exists from construction, so it needs no null test.
    disconnect(&d->in.changeLog, nullptr, this, nullptr);
    d->lifecycle.dispose();
}

QCoro::Task<void> LocalSyncManager::wipeAllLocalData()
{
    return d->lifecycle.wipeAllLocalData();
}

// ---------------------------------------------------------------- public presence operations

bool LocalSyncManager::isDeviceOnline(const QString& deviceId) const
{
    // A device is online exactly when the peer book holds an online entry for it; the server's
    // peer check uses this same answer.
    return d->peers.onlineEntry(deviceId).has_value();
}

int LocalSyncManager::onlineDeviceCount() const
{
    // Counts paired devices only: with three paired and two of them holding an online entry the
    // result is 2, however many other devices are nearby.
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
    // Requires a running server as well as a built discovery, so results from before a stop are
    // not shown.
    return d->services.discovery && d->flags.running ? d->services.discovery->currentSharingDevices()
                                                     : QList<DiscoveredDevice>{};
}

std::optional<DiscoveredDevice> LocalSyncManager::getDiscoveredSharingDevice(const QString& deviceId) const
{
    // Searches the list above and therefore finds nothing while sync is stopped.
    for (const DiscoveredDevice& device : nearbySharingDevices()) {
        if (device.deviceId == deviceId) {
            return device;
        }
    }
    return std::nullopt;
}

std::optional<QString> LocalSyncManager::peerAppVersion(const QString& deviceId) const
{
    // The version store is missing until the services are built; until then the version is
    // unknown.
    return d->services.peerAppVersions ? d->services.peerAppVersions->versionOf(deviceId) : std::nullopt;
}

void LocalSyncManager::refreshDiscovery()
{
    // Discovery needs no null test here, because starting waits for initialising and so the
    // running flag implies built services.
    if (d->flags.running && d->flags.enabled) {
        d->services.discovery->startBrowsing();
    }
}

void LocalSyncManager::refreshAdvertisedLabel()
{
    if (d->flags.running && d->presence.labelsOpen()) {
        m_tasks.start(d->presence.advertise(std::nullopt), "advertise");
    }
}

// ---------------------------------------------------------------- accessors

// ---------------------------------------------------------------- pairing and removal

QCoro::Task<QString> LocalSyncManager::initiatePairing(DiscoveredDevice target, bool bridgeMove,
                                                       QString pairingType)
{
    // The target and the type are taken by value and moved on, so the pairing does not depend on
    // the caller's objects while it is suspended.
    return d->pairing.initiatePairing(std::move(target), bridgeMove, std::move(pairingType));
}

QCoro::Task<bool> LocalSyncManager::confirmIncomingPairing(QString code)
{
    return d->pairing.confirmIncomingPairing(std::move(code));
}

QCoro::Task<void> LocalSyncManager::rejectIncomingPairing()
{
    return d->pairing.rejectIncomingPairing();
}

void LocalSyncManager::noteIncomingPairingShown(bool shown)
{
    d->pairing.noteIncomingPairingShown(shown);
}

QCoro::Task<void> LocalSyncManager::cancelPairing(std::optional<DiscoveredDevice> target)
{
    return d->pairing.cancelPairing(std::move(target));
}

QList<DiscoveredDevice> LocalSyncManager::unpairedNearbyDevices() const
{
    return d->presence.unpairedNearbyDevices();
}

QCoro::Task<void> LocalSyncManager::removeDevice(QString deviceId, bool everywhere)
{
    return d->removal.removeDevice(std::move(deviceId), everywhere);
}

// Hands out a reference into the pairing part, as the next getters do. It follows later changes,
// so a caller that suspends should take its own copy first.
const std::optional<PairRequest>& LocalSyncManager::incomingPairRequest() const
{
    return d->pairing.incomingPairRequest();
}

const std::optional<PairedPeer>& LocalSyncManager::lastPairedPeer() const
{
    return d->pairing.lastPairedPeer();
}

const std::optional<QString>& LocalSyncManager::activePairingCode() const
{
    return d->pairing.activePairingCode();
}

bool LocalSyncManager::pairingRejected() const
{
    return d->pairing.pairingRejected();
}

const std::optional<PairingException>& LocalSyncManager::pairingRefusal() const
{
    return d->pairing.pairingRefusal();
}

// ---------------------------------------------------------------- sync runs

QList<SyncFailure> LocalSyncManager::syncFailures() const
{
    return d->peers.failures();
}

std::optional<SyncFailure> LocalSyncManager::lastSyncFailure() const
{
    // Calling last() on an empty list is not allowed, hence the test. The newest position in the
    // list decides, not a comparison of times.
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
    // Differs from fullSyncWithDevice() only in the second argument, which is true there.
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

// Reports the switch, not the server: while the vault is locked this can be true and
// isServerRunning() false.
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
    // Asks the discovery given as input, not the service built from it, so there is an answer
    // before initialising too.
    return d->in.discovery.isAvailable();
}

std::optional<std::chrono::milliseconds> LocalSyncManager::pairingCodeTimeRemaining() const
{
    return d->pairing.pairingCodeTimeRemaining();
}

// Null until the services are built. The services keep ownership, so the pointer must not be
// deleted or kept beyond this manager.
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

// Empty when there is no port, whereas the sharing side is told 0 in that case.
std::optional<int> LocalSyncManager::serverPort() const
{
    return d->flags.serverPort;
}

// Never suspends; it is a coroutine because the server and the engine expect a task from their
// title callbacks. An unset vaultTitle function counts as no stored title, and the empty value
// still passes through both helpers.
QCoro::Task<std::optional<QString>> LocalSyncManager::ownVaultTitle()
{
    std::optional<QString> stored = d->in.vault.vaultTitle ? d->in.vault.vaultTitle() : std::nullopt;
    co_return boundedVaultTitle(customVaultTitle(stored));
}

} // namespace quorvan::sync
