/*
 * Brings this device and one paired peer to the same set of changes over signed, sealed requests,
 * and turns whatever goes wrong into a SyncResult. A run makes sure the peer holds the sync key,
 * trades version vectors, pushes what the peer lacks, pulls what this device lacks, asks again for
 * holes, and now and then exchanges the roster. Ordinary messages pass through one path that
 * seals, posts with a deadline, and opens a reply bound to its request; the rekey and the hello
 * build their bodies by hand. Keys must be set before a run or a hello. Between runs the engine
 * remembers, for each peer, the last roster exchange, the last hole repair and how far pushes
 * went.
 */
#include "services/sync/sync_engine.h"

#include "database/db/app_database.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/app/device_info_service.h"
#include "services/sync/device_registries.h"
#include "services/sync/package_thread.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_key_rotation.h"
#include "services/sync/sync_wire.h"
#include "store/sync/held_above_gaps.h"
#include "store/sync/remote_change_applier.h"
#include "store/sync/sync_data_error.h"
#include "store/sync/sync_log.h"

#include <QDateTime>
#include <QSet>
#include <QTimer>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

#include <coroutine>
#include <utility>

namespace quorvan::sync {

namespace {

// The tables a pulled batch may write, announced once it has committed.
const QStringList& batchTables()
{
    // The whole list is announced whatever the batch touched, so a listener on one of these tables
    // may reload without a change of its own. A table the applier starts to write has to be added
    // here, or its listeners are not told.
    static const QStringList tables{QStringLiteral("items"),
                                    QStringLiteral("links"),
                                    QStringLiteral("task_indices"),
                                    QStringLiteral("note_indices"),
                                    QStringLiteral("vault_files"),
                                    QStringLiteral("shared_items"),
                                    QStringLiteral("sharing_contacts"),
                                    QStringLiteral("change_log")};
    return tables;
}

// Entries are compared by their JSON text: ["a","b","a"] counts 2, and the string "1" differs from
// the number 1. A missing key or a value that is no list throws and so ends the run, rather than
// counting as 0.
int distinctCount(const Json& payload, const char* key)
{
    const auto it = payload.find(key);
    if (it == payload.end() || !it->is_array()) {
        throw SyncDataError(QStringLiteral("\"%1\" must be a list").arg(QLatin1String(key)));
    }
    QSet<QString> seen;
    for (const auto& entry : *it) {
        seen.insert(QString::fromStdString(entry.dump()));
    }
    return int(seen.size());
}

} // namespace

// The clock is moved into m_clock, so m_fileTransfers has to be given the member and not the
// parameter. That works only while m_clock is declared before m_fileTransfers in the class, since
// members are initialised in the order of their declaration.
SyncEngine::SyncEngine(SyncCryptoService& crypto, db::AppDatabase& database, DeviceInfoService& deviceInfo,
                       SecureFileStorage& storage, AllowedDevicesRegistry& devices, SyncTransport& transport,
                       std::function<qint64()> clock)
    : m_crypto(crypto), m_database(database), m_deviceInfo(deviceInfo), m_devices(devices),
      m_transport(transport), m_clock(std::move(clock)), m_vectors(database), m_holes(database),
      m_selector(database), m_pushedBeyondGaps(database), m_fileTransfers(database, storage, m_clock)
{
}

SyncEngine::~SyncEngine() = default;

// Without an injected clock the system time is used. The spacing checks compare these values with
// earlier ones, so both must come from the same clock.
qint64 SyncEngine::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

// The reference points into m_keys. Code that needs the keys after a co_await takes a copy, so
// that one message is signed, countersigned and opened with the same set even if the keys are
// replaced meanwhile.
const SyncEngineKeys& SyncEngine::requireKeys() const
{
    if (!m_keys) {
        throw SyncNotReadyError(QStringLiteral("Sync keys are not set (the sync server has not started)"));
    }
    return *m_keys;
}

// ---------------------------------------------------------------- one exchange

QList<std::pair<QByteArray, QByteArray>> SyncEngine::syncHeaders(const QString& ownId, const QString& peerId,
                                                                 bool manualMark) const
{
    // The peer's id goes along with the own one, so that a device reached at a stale address can
    // tell that the request was meant for another.
    QList<std::pair<QByteArray, QByteArray>> headers{{wire::header::deviceId, ownId.toUtf8()},
                                                     {wire::header::targetDeviceId, peerId.toUtf8()}};
    if (manualMark) {
        headers.append({wire::header::manualSync, QByteArrayLiteral("1")});
    }
    // Left out while the own port is not known, rather than sent as 0.
    if (m_ownPort) {
        headers.append({wire::header::syncPort, QByteArray::number(*m_ownPort)});
    }
    headers.append({wire::header::contentType, SyncTransport::kContentType});
    return headers;
}

// Takes the key and the peer's data by value, so an exchange under way does not depend on the
// engine's current keys. Each call reads the keys anew, which lets a run carry on with a replaced
// key from its next request.
SyncEngine::Exchange SyncEngine::syncCall(const SyncEndpoint& peer, const QString& route,
                                          const QString& ownId, const db::AllowedDevice& device,
                                          bool manualMark) const
{
    return Exchange{peer,
                    route,
                    device.deviceId,
                    device.publicKey,
                    ownId,
                    requireKeys().syncPrivateKey,
                    syncHeaders(ownId, device.deviceId, manualMark)};
}

QCoro::Task<SyncReply> SyncEngine::postWithDeadline(SyncEndpoint endpoint, SyncRequest request)
{
    // The transport answers or fails; the deadline makes sure a run never waits longer than the
    // receive time-out for either, whatever the transport does. Whichever comes first resumes the
    // run at once: an answer given while the application winds down (a cancelled request) has no
    // event loop left to wake it.
    struct Pending {
        // Shared between the waiting run and the posted request, whichever ends last. After a
        // time-out the request still writes its late answer here, so this must not live in the
        // run's frame alone.
        QTimer deadline;
        std::optional<SyncReply> reply;
        std::exception_ptr error;
        bool timedOut = false;
        std::coroutine_handle<> waiter;
        bool settled() const { return reply || error || timedOut; }
        // The handle is taken out before it is resumed, so a second wake finds nothing and does no
        // harm. Resuming a coroutine twice from one suspension would be undefined behaviour.
        void wake()
        {
            if (const std::coroutine_handle<> h = std::exchange(waiter, {})) {
                h.resume();
            }
        }
    };
    struct Settled {
        Pending& p;
        // The transport may answer before the run reaches its co_await. Without this test the run
        // would then suspend with its wake already spent and wait for the deadline instead.
        bool await_ready() const noexcept { return p.settled(); }
        void await_suspend(std::coroutine_handle<> h) noexcept { p.waiter = h; }
        void await_resume() const noexcept {}
    };
    const int limitMs = m_receiveTimeoutMs;
    auto pending = std::make_shared<Pending>();
    pending->deadline.setSingleShot(true);
    // Takes a plain pointer because the timer is part of Pending: a shared pointer held by the
    // timer's own connection would keep Pending alive for good.
    QObject::connect(&pending->deadline, &QTimer::timeout, [p = pending.get()] {
        p->timedOut = true;
        p->wake();
    });
    pending->deadline.start(limitMs);
    // The lambda captures nothing and gets everything as parameters. Parameters are kept in the
    // coroutine's frame, while captures would die with the closure as soon as this function
    // returns.
    auto post = [](SyncTransport& transport, SyncEndpoint e, SyncRequest r,
                   std::shared_ptr<Pending> p) -> QCoro::Task<> {
        try {
            p->reply = co_await transport.post(std::move(e), std::move(r));
        } catch (...) {
            p->error = std::current_exception();
        }
        p->wake();
    };
    // Started as a task of its own and not awaited, so the deadline can end the wait while the
    // transport is still busy.
    m_tasks.start(post(m_transport, endpoint, std::move(request), pending), "sync request");
    co_await Settled{*pending};
    pending->deadline.stop();
    // The transport's own error goes to the caller as it was thrown, so a failed connection is not
    // reported as a time-out.
    if (pending->error) {
        std::rethrow_exception(pending->error);
    }
    // With no error and no reply, only the deadline can have ended the wait.
    if (!pending->reply) {
        throw SyncTransportError(QStringLiteral("Receive timed out after %1 ms").arg(limitMs));
    }
    co_return std::move(*pending->reply);
}

// Seals, posts, reads and opens in that order. The signing key also decrypts the reply, since the
// peer seals to the public half of the same key pair.
QCoro::Task<Payload> SyncEngine::exchange(Exchange call, Payload payload)
{
    const auto alive = m_tasks.guard();
    SealedPackage request = co_await m_crypto.sealForDevice(
        std::move(payload), PackagePurpose::request(call.route), call.recipientId, call.recipientPublicKey,
        call.ownId, call.signingKey);
    alive.check();
    SyncRequest http{call.route, call.headers, std::move(request.text), {}};
    SyncReply reply = co_await postWithDeadline(call.endpoint, std::move(http));
    alive.check();
    // Checked before the body is read as a package, so the status and the refusal code reach
    // resultForHttpError instead of a format error.
    if (!reply.ok()) {
        throw SyncHttpError(reply.status, call.route, reply.errorCode());
    }
    SyncPackage answer = co_await readReply(call.route, std::move(reply.body));
    alive.check();
    // The reply must carry the id of the request just sent, come from the recipient and be signed
    // for this route's response. An old reply or one to another request is therefore refused, even
    // with a valid signature.
    Payload opened = co_await m_crypto.openPackage(call.ownId, request.package.requestId, call.recipientId,
                                                   std::move(answer), PackagePurpose::response(call.route),
                                                   call.recipientPublicKey, call.signingKey);
    alive.check();
    co_return opened;
}

QCoro::Task<SyncPackage> SyncEngine::readReply(QString route, QByteArray body)
{
    // A reply can carry a file chunk: its text is read on the pool rather than the main loop.
    co_return co_await onPackageThread([route = std::move(route), body = std::move(body)] {
        // The size is tested before any parsing, so an oversized reply costs no parse. A body of
        // exactly kMaxJsonBytes still passes.
        if (body.size() > SyncPackage::kMaxJsonBytes) {
            throw SyncFormatError(QStringLiteral("The reply of %1 is too large").arg(route));
        }
        auto package = SyncPackage::readText(body);
        if (!package) {
            throw SyncFormatError(QStringLiteral("The reply of %1 is not a JSON object").arg(route));
        }
        return std::move(*package);
    });
}

// ---------------------------------------------------------------- a run

QCoro::Task<SyncResult> SyncEngine::sync(db::AllowedDevice device, SyncEndpoint peer, SyncRunOptions options)
{
    // The guard is taken before the first co_await and checked after the later ones, before
    // members are used again, because the engine can end while a coroutine is suspended. A new
    // co_await here needs its own check.
    const auto alive = m_tasks.guard();
    const QString ownId = co_await m_deviceInfo.getDeviceId();
    alive.check();

    // What was caught is kept in locals and handled below, because C++ allows no co_await inside a
    // catch block and the HTTP case has to await. The handlers run from the special to the
    // general; std::exception placed first would swallow the other two.
    std::optional<SyncHttpError> httpError;
    QString failure;
    std::exception_ptr thrown;
    bool transportFailure = false;
    try {
        SyncResult result = co_await run(ownId, device, peer, options);
        co_return result;
    } catch (const SyncHttpError& e) {
        httpError = e;
    } catch (const SyncTransportError& e) {
        transportFailure = true;
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
        thrown = std::current_exception();
    }
    // The handlers above may have caught a failed check from inside the run, so the engine is
    // checked once more before its members are used.
    alive.check();
    if (httpError) {
        co_return co_await resultForHttpError(*httpError, device.deviceId);
    }
    qCWarning(lcSync) << "SyncEngine: sync with" << device.deviceId << "failed:" << failure;
    co_return transportFailure ? SyncResult::connectionError(QStringLiteral("Network error: ") + failure)
                               : SyncResult::failed(thrown, failure);
}

// Maps the peer's status and refusal code to what the caller can act on: pair again, try again
// later, or note that the peer dropped this device. A 400 or 401 with an unlisted code leaves the
// switch and ends as a plain failure.
QCoro::Task<SyncResult> SyncEngine::resultForHttpError(SyncHttpError error, QString peerId)
{
    const auto code = error.errorCode().value_or(QString());
    qCWarning(lcSync) << "SyncEngine: sync with" << peerId << "refused:" << error.message();
    auto rePair = [] {
        SyncResult r = SyncResult::error(QStringLiteral("Keys out of sync - re-pair required"));
        r.rePairRequired = true;
        return r;
    };
    switch (error.status()) {
    // The status alone decides here, whatever code came with it.
    case 403: {
        SyncResult r = SyncResult::error(QStringLiteral("Device not authorized"));
        r.removedByPeer = true;
        co_return r;
    }
    // Treated as a passing state of the peer, hence a connection error and not a failed sync.
    case 503:
        co_return SyncResult::connectionError(QStringLiteral("SocketException: temporarily unavailable"));
    case 409:
        if (code == wire::refusal::staleKey) {
            co_return SyncResult::failed(std::make_exception_ptr(error),
                                         QStringLiteral("Waiting for the peer's new sync key"));
        }
        if (code == wire::refusal::replayed) {
            co_return SyncResult::failed(std::make_exception_ptr(error),
                                         QStringLiteral("Request already seen by the peer"));
        }
        // The peer was reached and chose not to sync, so this is a success with declined set. A
        // caller that wants to know whether data moved must look at declined too.
        if (code == wire::refusal::autoSyncDisabled) {
            SyncResult r;
            r.success = true;
            r.declined = true;
            co_return r;
        }
        if (code == wire::refusal::sequenceCollision) {
            // The peer was reached and read the page: the connection is fine, a retry would be
            // refused the same way.
            co_return SyncResult::failed(
                std::make_exception_ptr(error),
                QStringLiteral(
                    "Pushed changes refused by the peer: an operation collides with one it holds"));
        }
        co_return SyncResult::connectionError(QStringLiteral("Connection misrouted (wrong_device) - retry"));
    case 400:
        // Matched as a part of the code, unlike the other refusals, so a longer code that contains
        // it also asks for pairing again.
        if (code.contains(wire::refusal::keysOutOfSync)) {
            co_return rePair();
        }
        break;
    case 401:
        // The peer could not verify this device's signature, so the note that it holds the sync
        // key cannot stand. Once forgotten, ensurePeerHoldsSyncKey can offer the key again on a
        // later run.
        if (code == wire::refusal::invalidSignature) {
            if (m_rotation) {
                const auto alive = m_tasks.guard();
                co_await m_rotation->forgetHolder(peerId);
                alive.check();
            }
            co_return rePair();
        }
        break;
    default:
        break;
    }
    co_return SyncResult::failed(std::make_exception_ptr(error),
                                 QStringLiteral("Network error: ") + error.message());
}

// The steps depend on their order: the peer needs the key before it can verify anything, its
// vector decides what is pushed and which holes it can fill, and the own vector is read only after
// the push. An exception from a required step leaves the run at once, and the sync time is then
// not recorded.
QCoro::Task<SyncResult> SyncEngine::run(QString ownId, db::AllowedDevice device, SyncEndpoint peer,
                                        SyncRunOptions options)
{
    const auto alive = m_tasks.guard();
    // Called for its exception alone, so a run without keys fails before anything is sent.
    requireKeys();
    co_await ensurePeerHoldsSyncKey(peer, ownId, device);
    alive.check();
    const VersionVector peerVector = co_await negotiate(peer, ownId, device, options);
    alive.check();

    SyncResult result;
    // Push: pages of what the peer lacks, the working copy raised by what each page sent.
    if (options.fullSync) {
        m_pushedBeyondGaps.forget(device.deviceId);
    }
    // An empty vector makes the selector start from the beginning, so a full sync offers
    // everything again. Otherwise the start comes from the peer's vector together with what
    // earlier runs noted.
    VersionVector working = options.fullSync
                                ? VersionVector()
                                : co_await m_pushedBeyondGaps.pushFrom(device.deviceId, peerVector);
    alive.check();
    // Only a full sync started by hand settles rows for operations already held; pullLoop applies
    // the same condition to its side.
    const bool settleRows = options.fullSync && options.manual;
    // Each round selects past the working vector and then raises it. A page that ends at 12 for
    // origin A and 4 for B leaves A:12, B:4, and the next select starts after those. Without the
    // raise the same page would be sent forever.
    for (;;) {
        const ChangelogPage page = co_await m_selector.select(working, wire::kPageLimit);
        alive.check();
        if (page.changes.isEmpty()) {
            break;
        }
        Json changes = Json::array();
        for (const SyncChange& change : page.changes) {
            changes.push_back(change.toJson());
        }
        const Payload reply =
            co_await exchange(syncCall(peer, wire::route::push, ownId, device, options.manual),
                              Payload{{"changes", std::move(changes)}, {wire::kSettleRowsKey, settleRows}});
        alive.check();
        // Offered counts the changes sent, pushed the distinct entries the peer reports as
        // applied: a page of 10 with 7 of them applied adds 10 and 7. Entries are distinct within
        // one page only, so one named in two replies counts twice.
        result.offered += int(page.changes.size());
        result.pushed += distinctCount(reply, "applied");
        result.conflicts += distinctCount(reply, "conflicts");
        for (auto it = page.maxSequencePerDevice.begin(); it != page.maxSequencePerDevice.end(); ++it) {
            working.raise(it.key(), it.value());
        }
        if (!page.hasMore) {
            break;
        }
    }
    // Notes how far this run pushed against the vector the peer named, for pushFrom at the next
    // run. A full sync is left out, as its working vector did not start from that of the peer.
    if (!options.fullSync) {
        m_pushedBeyondGaps.pushed(device.deviceId, peerVector, working);
    }

    // Pull from the own vector as it stands now.
    PullTotals totals;
    VersionVector from = options.fullSync ? VersionVector() : co_await m_vectors.localVector();
    alive.check();
    // A full sync asks for everything, and a hole repair for operations held here already.
    co_await pullLoop(peer, ownId, device, options, from, !options.fullSync, totals);
    alive.check();

    // Runs after the normal pull, which may already have filled some holes, and adds to the same
    // totals.
    if (!options.fullSync && !options.skipHoleRepair) {
        const auto cursor = co_await holeRepairCursor(device.deviceId, peerVector);
        alive.check();
        if (cursor) {
            co_await pullLoop(peer, ownId, device, options, *cursor, false, totals);
            alive.check();
        }
    }
    // Pull conflicts are added to those of the push, while pulled and received come from the pull
    // alone.
    result.pulled = totals.pulled;
    result.received = totals.received;
    result.conflicts += totals.conflicts;

    const auto last = m_lastRosterExchange.constFind(device.deviceId);
    // Due at the first run with this peer since the engine was made, after the spacing has passed,
    // or when the options ask for it.
    const bool rosterDue = options.fullSync || options.forceRosterExchange ||
                           last == m_lastRosterExchange.cend() || now() - *last >= kRosterSpacingMs;
    if (rosterDue) {
        // Noted before the exchange, so an exchange that fails also counts towards the spacing.
        m_lastRosterExchange.insert(device.deviceId, now());
        result.rosterDeviceIds = co_await syncDevices(peer, ownId, device);
        alive.check();
        // A failed share reconcile is only logged, whereas a failure of syncDevices above ends the
        // run.
        QString shareFailure;
        try {
            co_await reconcileShares(peer, ownId, device);
        } catch (const std::exception& e) {
            shareFailure = QString::fromUtf8(e.what());
        }
        alive.check();
        if (!shareFailure.isEmpty()) {
            qCWarning(lcSync).noquote() << "SyncEngine: share reconcile skipped (non-fatal): " + shareFailure;
        }
    }

    // Read once, so that the acknowledgement, the stored exchange and the device's last sync all
    // carry the same time.
    const qint64 syncTime = now();
    // Not awaited: the result does not depend on the acknowledgement, and a slow peer does not
    // hold up the end of the run. The task takes its arguments by value because it may outlive
    // this frame.
    m_tasks.start(ack(peer, ownId, device, syncTime), "sync ack");
    // The job holds the database's own table, not the engine: a quit may end the engine while the
    // job still waits in the database's queue, which runs every job before it closes.
    co_await m_database.run([metadata = &m_database.syncMetadata(), peerId = device.deviceId,
                             syncTime](db::Connection& c) { metadata->recordExchange(c, peerId, syncTime); });
    alive.check();
    co_await m_devices.updateLastSync(device.deviceId, syncTime);
    alive.check();
    result.success = true;
    co_return result;
}

// Sends the current sync public key to a peer not yet marked as holding it, and marks it once the
// reply verifies. The body has fields beside the package, which exchange has no room for, so the
// steps are done by hand here.
QCoro::Task<void> SyncEngine::ensurePeerHoldsSyncKey(SyncEndpoint peer, QString ownId,
                                                     db::AllowedDevice device)
{
    if (!m_rotation) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    if (co_await m_rotation->holdsSyncKey(device.deviceId)) {
        co_return;
    }
    alive.check();
    const SyncEngineKeys keys = requireKeys();
    const QString purpose = PackagePurpose::request(wire::route::rekey);
    const SyncPackage package = co_await m_crypto.encryptForDevice(
        Payload{{"syncPublicKey", keys.syncPublicKey.toStdString()}}, purpose, device.deviceId,
        device.publicKey, ownId, keys.syncPrivateKey);
    alive.check();
    // The key stands in the open as well as inside the package: the package is signed with its
    // private half, and a peer that lacks the key needs it to check that signature.
    Json body;
    body["syncPublicKey"] = keys.syncPublicKey.toStdString();
    body["package"] = package.toJson();
    // A peer that knows only the previous public key cannot verify the package's own signature.
    // The previous key therefore signs the same package for the same purpose, which links the new
    // key to the one the peer already accepts.
    if (keys.previousPrivateKey) {
        body["previousKeySignature"] =
            m_crypto.countersign(package, purpose, *keys.previousPrivateKey).toStdString();
    }
    SyncRequest http{wire::route::rekey,
                     syncHeaders(ownId, device.deviceId, false),
                     QByteArray::fromStdString(body.dump()),
                     {}};
    const SyncReply reply = co_await postWithDeadline(peer, std::move(http));
    alive.check();
    if (!reply.ok()) {
        throw SyncHttpError(reply.status, wire::route::rekey, reply.errorCode());
    }
    SyncPackage answer = co_await readReply(wire::route::rekey, reply.body);
    alive.check();
    // Only the verification counts, the payload is dropped. Marking the peer before this point
    // would leave it without the key whenever the request or its reply was lost.
    co_await m_crypto.openPackage(ownId, package.requestId, device.deviceId, std::move(answer),
                                  PackagePurpose::response(wire::route::rekey), device.publicKey,
                                  keys.syncPrivateKey);
    alive.check();
    co_await m_rotation->markHolder(device.deviceId);
}

// Tells the peer how far this device has come and returns the peer's own vector. A full sync names
// an empty vector, as if nothing were held here.
QCoro::Task<VersionVector> SyncEngine::negotiate(SyncEndpoint peer, QString ownId, db::AllowedDevice device,
                                                 SyncRunOptions options)
{
    const auto alive = m_tasks.guard();
    auto previous = co_await m_deviceInfo.getPreviousDeviceId();
    alive.check();
    // A hand-off names the id this installation had before, never the one it has now.
    if (previous && (previous->isEmpty() || *previous == ownId)) {
        previous.reset();
    }
    const VersionVector own = options.fullSync ? VersionVector() : co_await m_vectors.localVector();
    alive.check();
    wire::SyncNegotiationRequest request;
    request.deviceId = ownId;
    request.versionVectorJson = own.toText();
    request.previousDeviceId = previous;
    const Payload reply = co_await exchange(
        syncCall(peer, wire::route::negotiate, ownId, device, options.manual), request.toJson());
    alive.check();
    // Cleared only after the peer's reply was verified, so a failed attempt names the old id again
    // at the next run.
    if (previous) {
        co_await m_deviceInfo.clearPreviousDeviceId();
        alive.check();
    }
    const auto response = wire::SyncNegotiationResponse::fromJson(reply);
    co_return VersionVector::fromText(response.versionVectorJson.value_or(QString()));
}

// Asks for one page of changes after the given vector. With sayHeld the request also describes
// operations held above a gap; the key is left out when there are none to describe.
QCoro::Task<Payload> SyncEngine::askPull(Exchange call, VersionVector after, bool sayHeld)
{
    const auto alive = m_tasks.guard();
    Payload request{{"afterVector", after.toText().toStdString()}, {"limit", wire::kPageLimit}};
    if (sayHeld) {
        const std::optional<Json> held =
            co_await m_database.run([after](db::Connection& c) { return HeldAboveGaps::describe(c, after); });
        alive.check();
        if (held) {
            request[HeldAboveGaps::kKey] = *held;
        }
    }
    co_return co_await exchange(std::move(call), std::move(request));
}

// Pulls page by page until the peer has no more, a page is empty, or an operation collides. At
// most one further page is under way while one is being applied, and the loop settles it before it
// returns or throws.
QCoro::Task<void> SyncEngine::pullLoop(SyncEndpoint peer, QString ownId, db::AllowedDevice device,
                                       SyncRunOptions options, VersionVector from, bool sayHeld,
                                       PullTotals& totals)
{
    const auto alive = m_tasks.guard();
    // Only builds the call and hands copies to askPull, so the references captured here are not
    // used once the task is suspended. A QCoro task starts running when it is made, which is what
    // lets the next request go out early.
    const auto ask = [&](const VersionVector& after) {
        return askPull(syncCall(peer, wire::route::pull, ownId, device, options.manual), after, sayHeld);
    };
    // The next page is asked for as soon as this one is opened (its vector is known then), so
    // that the peer's reading and sealing of it overlap with the applying of this one.
    std::optional<QCoro::Task<Payload>> asked = ask(from);
    std::exception_ptr failure;
    try {
        while (asked) {
            // Taken out of asked, so the loop ends by itself unless this round asks for another
            // page.
            QCoro::Task<Payload> current = std::move(*asked);
            asked.reset();
            const Payload reply = co_await std::move(current);
            alive.check();
            const auto changesIt = reply.find("changes");
            if (changesIt == reply.end()) {
                throw SyncDataError(QStringLiteral("\"changes\" must be a list"));
            }
            const QList<SyncChange> changes = changesFromJson(*changesIt);
            const bool hasMore = fields::flag(reply, "hasMore").value_or(false);
            // Ends the loop even if the peer says there is more: with no changes the vector cannot
            // advance, and the same page would be asked for again.
            if (changes.isEmpty()) {
                break;
            }
            totals.received += int(changes.size());
            // With from at A:3, a page holding A:4, A:6 and B:2 gives highest A:6, B:2, and the
            // next page starts after those. The missing A:5 is not asked for again in this loop;
            // it is left to the hole repair.
            QMap<QString, qint64> highest;
            for (const SyncChange& change : changes) {
                highest[change.sourceDeviceId] = qMax(highest.value(change.sourceDeviceId), change.sequence);
            }
            VersionVector after = from;
            for (auto it = highest.begin(); it != highest.end(); ++it) {
                after.raise(it.key(), it.value());
            }
            if (hasMore) {
                asked = ask(after);
            }

            const BatchOutcome outcome = co_await RemoteChangeApplier(m_database)
                                             .applyBatch(changes, ownId,
                                                         options.fullSync && options.manual
                                                             ? RemoteChangeApplier::HeldOperations::settleRows
                                                             : RemoteChangeApplier::HeldOperations::skip);
            alive.check();
            // A collision stops the pull but is no error, so the run goes on. The page counts as
            // received but not as pulled, and from is not moved past it.
            if (outcome.collidingOpId) {
                qCWarning(lcSync) << "SyncEngine: pull from" << device.deviceId << "stopped: operation"
                                  << *outcome.collidingOpId << "collides with this device's stream of origins"
                                  << highest.keys();
                break;
            }
            // These count items, not operations: three applied changes to one item in a page add 1
            // to pulled and 3 to received.
            totals.pulled += int(outcome.appliedItemIds.size());
            totals.conflicts += int(outcome.keptItemIds.size());
            if (!outcome.appliedItemIds.isEmpty() && m_callbacks.reindexItems) {
                // The changes are committed by now, so a failed reindex is logged and the pull
                // goes on.
                QString reindexFailure;
                try {
                    co_await m_callbacks.reindexItems(outcome.appliedItemIds.values());
                } catch (const std::exception& e) {
                    reindexFailure = QString::fromUtf8(e.what());
                }
                alive.check();
                if (!reindexFailure.isEmpty()) {
                    qCWarning(lcSync).noquote()
                        << "SyncEngine: search reindex after pull failed: " + reindexFailure;
                }
            }
            // Announced once the pulled items are searchable too, so that a list under a search
            // reloads once and finds them; a page of operations held here already changed nothing.
            if (!outcome.appliedItemIds.isEmpty()) {
                m_database.changes().announceTables(batchTables());
            }
            // The applier recomputed each origin's contiguous end in the batch's transaction.
            from = std::move(after);
        }
    } catch (...) {
        // Kept instead of rethrown at once, because the page still under way has to be awaited
        // first and a catch block cannot do that.
        failure = std::current_exception();
    }
    // No request outlives the loop; a page asked for and no longer wanted is dropped.
    if (asked) {
        // A failure of the dropped page is swallowed, so that the caller sees the one that ended
        // the loop, if there was one.
        try {
            co_await std::move(*asked);
        } catch (...) {
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Finds where to pull from again so that this peer can fill missing operations, or nothing if it
// cannot help or was asked a short while ago.
QCoro::Task<std::optional<VersionVector>> SyncEngine::holeRepairCursor(QString peerId,
                                                                       VersionVector peerVector)
{
    const auto alive = m_tasks.guard();
    const QMap<QString, qint64> lowest = co_await m_holes.lowestPerOrigin();
    alive.check();
    QMap<QString, qint64> kept;
    for (auto it = lowest.begin(); it != lowest.end(); ++it) {
        // A hole at A:7 is kept if the peer's vector has A at 7 or more; a hole at A:12 with the
        // peer at A:9 is dropped, as the peer does not claim to have it.
        if (it.value() <= peerVector.at(it.key())) {
            kept.insert(it.key(), it.value());
        }
    }
    if (kept.isEmpty()) {
        co_return std::nullopt;
    }
    // The holes as one text, such as A:7,B:3, to compare with the last request. QMap iterates in
    // key order, so the same holes give the same text.
    QStringList parts;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        parts << it.key() + QLatin1Char(':') + QString::number(it.value());
    }
    const QString holes = parts.join(QLatin1Char(','));
    const auto previous = m_holeRepairCursors.constFind(peerId);
    // The same holes are not asked of the same peer again within the spacing, since it may be
    // unable to fill them. Once a hole closes or a new one becomes the lowest, the text differs
    // and the repair runs at once.
    if (previous != m_holeRepairCursors.cend() && previous->holes == holes &&
        now() - previous->at < kHoleRepairSpacingMs) {
        co_return std::nullopt;
    }
    m_holeRepairCursors.insert(peerId, HoleCursor{now(), holes});
    VersionVector cursor = co_await m_vectors.localVector();
    alive.check();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        // The cursor names the last sequence held, so a hole at 7 needs 6 for the answer to begin
        // with 7. Origins without a kept hole stay at the local vector.
        cursor.set(it.key(), it.value() - 1);
    }
    co_return cursor;
}

// Runs as a detached task with no caller to receive an exception, so a failure ends here in a log
// line.
QCoro::Task<void> SyncEngine::ack(SyncEndpoint peer, QString ownId, db::AllowedDevice device, qint64 syncTime)
{
    QString failure;
    try {
        co_await exchange(syncCall(peer, wire::route::ack, ownId, device, false),
                          Payload{{"timestamp", syncTime}});
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        qCWarning(lcSync).noquote() << "SyncEngine: sync ack (async) failed (non-fatal): " + failure;
    }
}

// ---------------------------------------------------------------- control messages

QCoro::Task<Json> SyncEngine::signedControlBody(QString route, Payload payload, db::AllowedDevice device)
{
    const auto alive = m_tasks.guard();
    const SyncEngineKeys keys = requireKeys();
    const QString ownId = co_await m_deviceInfo.getDeviceId();
    alive.check();
    const QString purpose = PackagePurpose::request(route);
    const SyncPackage package = co_await m_crypto.encryptForDevice(
        std::move(payload), purpose, device.deviceId, device.publicKey, ownId, keys.syncPrivateKey);
    alive.check();
    Json body;
    body["package"] = package.toJson();
    // Added only while the peer is not marked as holding the current key; after that the package's
    // own signature is enough for it.
    if (m_rotation && keys.previousPrivateKey) {
        const bool holds = co_await m_rotation->holdsSyncKey(device.deviceId);
        alive.check();
        if (!holds) {
            body["previousKeySignature"] =
                m_crypto.countersign(package, purpose, *keys.previousPrivateKey).toStdString();
        }
    }
    co_return body;
}

// Returns true if the reply verifies and false if the peer answered but the reply could not be
// opened. A refusal or a transport failure throws instead, so false still means that something
// answered at this address.
QCoro::Task<bool> SyncEngine::sendHello(SyncEndpoint peer, QString ownDeviceName, int ownPort,
                                        db::AllowedDevice device)
{
    const auto alive = m_tasks.guard();
    const SyncEngineKeys keys = requireKeys();
    const QString ownId = co_await m_deviceInfo.getDeviceId();
    alive.check();
    const Json body = co_await signedControlBody(
        wire::route::hello, Payload{{"deviceName", ownDeviceName.toStdString()}, {"port", ownPort}}, device);
    alive.check();
    // Read back from the finished body, because signedControlBody returns only the JSON. The reply
    // is checked against this id below.
    const QString requestId = QString::fromStdString(body.at("package").at("requestId").get<std::string>());
    SyncRequest http{wire::route::hello,
                     {{wire::header::deviceId, ownId.toUtf8()},
                      {wire::header::targetDeviceId, device.deviceId.toUtf8()},
                      {wire::header::contentType, SyncTransport::kContentType}},
                     QByteArray::fromStdString(body.dump()),
                     {}};
    const SyncReply reply = co_await postWithDeadline(peer, std::move(http));
    alive.check();
    // A refusal is plain JSON, never a package: the peer answered, it did not sign.
    if (reply.status < 200 || reply.status >= 300) {
        throw SyncHttpError(reply.status, wire::route::hello, reply.errorCode());
    }
    QString failure;
    try {
        // A peer that has not yet taken the new key seals its reply to the old one, hence the
        // previous private key as fallback. No countersignature is passed, so the reply's own
        // signature must verify against the peer's known key. A body that is no package throws
        // inside this try and also gives false.
        co_await m_crypto.openPackageWithFallback(ownId, device.deviceId, keys.previousPrivateKey,
                                                  SyncPackage::fromJsonText(reply.body), keys.syncPrivateKey,
                                                  PackagePurpose::response(wire::route::hello),
                                                  device.publicKey, std::nullopt, requestId);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    alive.check();
    if (!failure.isEmpty()) {
        qCWarning(lcSync).noquote() << "Hello: reply from " + device.deviceName + " not signed: " + failure;
        co_return false;
    }
    co_return true;
}

} // namespace quorvan::sync
