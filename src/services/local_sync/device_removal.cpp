/*
 * Unpairs devices in both directions: it carries out a removal asked for on this device and reacts
 * to a notice that came from a peer. A removal first tries to tell the device, then drops it from
 * the registry, and records the notice as owed if it did not get through;
 * flushPendingDisconnects() later retries the owed ones for devices that are visible again. The
 * owed notices live in two settings, the ids and the subset that was removed everywhere, which
 * PendingDisconnects updates together.
 */
#include "services/local_sync/device_removal.h"

#include "database/db/app_database.h"
#include "foundation/utils/device_id_list.h"
#include "foundation/utils/json_input.h"
#include "services/local_sync/peer_presence.h"
#include "services/local_sync/sync_runs.h"
#include "services/sharing/sharing_services.h"
#include "store/repositories/settings_store.h"

#include <QCoro/QCoroFuture>

#include <vector>

namespace quorvan::sync {

namespace {

// One removed device gets this long to answer, because the outcome decides whether its notice is
// owed.
constexpr int kUnpairTimeoutMs = 60'000;
// For notices sent to several peers at once, whose failures are ignored.
constexpr int kForwardTimeoutMs = 3'000;

} // namespace

DeviceRemoval::DeviceRemoval(const LocalSyncContext& context, PeerPresence& presence, SyncRuns& runs)
    : LocalSyncPart(context), m_presence(presence), m_runs(runs), m_pending(m_in.settings)
{
}

// ---------------------------------------------------------------- removal and unpair notices

QCoro::Task<void> DeviceRemoval::removeDevice(QString deviceId, bool everywhere)
{
    // The notice goes out before the registry changes, while the device record and its address can
    // still be looked up, and only its outcome tells whether m_pending has to take it.
    const auto alive = m_tasks.guard();
    // A device the peer book does not hold may still have a registry row. If neither knows it,
    // nothing is sent and the notice is recorded as owed; a flush drops it when it finds no row
    // either.
    std::optional<db::AllowedDevice> device = m_peers.pairedDevice(deviceId);
    if (!device) {
        device = co_await m_services.registry->getDevice(deviceId);
        alive.check();
    }
    bool delivered = false;
    if (device) {
        delivered = co_await sendUnpairTo(*device, everywhere);
        alive.check();
    }
    // Lets a running sync finish before the device goes, for at most 25 waits of 200 ms (5 s).
    // After that the removal goes ahead even if the status is still syncing.
    for (int waited = 0; m_runs.status() == SyncStatus::syncing && waited < 5'000; waited += 200) {
        co_await sleep(200);
        alive.check();
    }
    co_await m_services.registry->removeDevice(
        deviceId, everywhere ? QStringLiteral("user-initiated removal from all devices (removeDevice)")
                             : QStringLiteral("user-initiated disconnect from this device (removeDevice)"));
    co_await m_services.engine->fileTransfers().forgetPeer(deviceId);
    alive.check();
    if (everywhere) {
        co_await m_services.registry->retired().retire(deviceId, RetiredDeviceRecord::handoff,
                                                       QStringLiteral("user-initiated removal"), now());
        co_await m_in.database.versionVectors().forget(deviceId);
        alive.check();
        // The removed device is skipped in this round, as sendUnpairTo() has already addressed it.
        co_await forwardUnpairToMesh(deviceId, deviceId);
        alive.check();
    }
    // Covers both a missing address and a failed send.
    if (!delivered) {
        co_await m_pending.add(deviceId, everywhere);
        alive.check();
    }
    // The steps below go by the peer book, so it has to be brought up to date first.
    co_await m_presence.refreshPairedDevices();
    alive.check();
    m_presence.reprobeAsUnpaired(deviceId);
    if (m_in.sharing && m_peers.paired().isEmpty()) {
        // The people reached only through other own devices are gone with the last of them.
        co_await m_in.sharing->cleanup().dropMeshOnlySharingIfAlone();
        alive.check();
    }
    notify();
}

// True only when the signed request went through without an exception. A missing address and a
// failed request both give false, on which removeDevice() records the notice as owed and a flush
// keeps it.
QCoro::Task<bool> DeviceRemoval::sendUnpairTo(db::AllowedDevice device, bool everywhere)
{
    std::optional<SyncEndpoint> at = m_peers.bestAddress(device.deviceId);
    if (!at) {
        co_return false;
    }
    try {
        co_await m_presence.postSignedControl(device, *at, QStringLiteral("/pair/unpair"),
                                              everywhere ? Json{{"removedEverywhere", true}} : Json::object(),
                                              kUnpairTimeoutMs);
        co_return true;
    } catch (const std::exception& e) {
        qCInfo(lcLocalSync) << "DeviceRemoval: unpair notice to" << device.deviceId
                            << "not delivered:" << e.what();
        co_return false;
    }
}

// Tells the other paired devices that `removedId` is gone, with that id in the body. A peer
// without a reachable address is skipped, and no owed notice is recorded for it.
QCoro::Task<void> DeviceRemoval::forwardUnpairToMesh(QString removedId, QString exceptId)
{
    std::vector<QCoro::Task<void>> sends;
    for (const auto& device : m_peers.paired()) {
        if (device.deviceId == removedId || device.deviceId == exceptId) {
            continue;
        }
        std::optional<SyncEndpoint> at = m_peers.reachableAt(device.deviceId);
        if (!at) {
            continue;
        }
        // QCoro tasks start when called, so the requests overlap and four silent peers cost about
        // 3 s rather than 12. The lambda captures nothing: its parameters are kept in the
        // coroutine frame, while captures would go with the temporary closure at the end of the
        // statement.
        sends.push_back(
            [](DeviceRemoval& s, db::AllowedDevice d, SyncEndpoint at, QString removed) -> QCoro::Task<void> {
                try {
                    co_await s.m_presence.postSignedControl(d, at, QStringLiteral("/pair/unpair"),
                                                            Json{{"removedDeviceId", removed.toStdString()}},
                                                            kForwardTimeoutMs);
                } catch (const std::exception&) {
                }
            }(*this, device, *at, removedId));
    }
    // The tasks use this object through `s`, so they are all awaited before returning. A failed
    // request was caught inside its task and does not cut the loop short.
    for (auto& send : sends) {
        co_await std::move(send);
    }
}

// ---------------------------------------------------------------- owed notices

QCoro::Task<QStringList> PendingDisconnects::devices()
{
    co_await m_settings.ready();
    co_return DeviceIdList::read(m_settings.find(setting::syncPendingDisconnects));
}

QCoro::Task<QSet<QString>> PendingDisconnects::removedEverywhere()
{
    co_await m_settings.ready();
    const QStringList list = DeviceIdList::read(m_settings.find(setting::syncPendingRemovedEverywhere));
    co_return QSet<QString>(list.begin(), list.end());
}

QCoro::Task<void> PendingDisconnects::saveDevices(QStringList ids)
{
    co_await m_settings.save(setting::syncPendingDisconnects, DeviceIdList::write(ids));
}

// A QSet has no stable order; sorting makes equal sets give the same stored value.
QCoro::Task<void> PendingDisconnects::saveEverywhere(QSet<QString> ids)
{
    QStringList sorted(ids.begin(), ids.end());
    sorted.sort();
    co_await m_settings.save(setting::syncPendingRemovedEverywhere, DeviceIdList::write(sorted));
}

// Keeps one entry per device and lets the latest removal decide its kind: add(A, true) followed by
// add(A, false) leaves A in the list once and takes it out of the removed-everywhere set. A list
// is written only when it changed.
QCoro::Task<void> PendingDisconnects::add(QString deviceId, bool everywhere)
{
    QStringList pending = co_await devices();
    if (!pending.contains(deviceId)) {
        pending.append(deviceId);
        co_await saveDevices(pending);
    }
    QSet<QString> all = co_await removedEverywhere();
    if (everywhere) {
        if (!all.contains(deviceId)) {
            all.insert(deviceId);
            co_await saveEverywhere(all);
        }
    } else if (all.remove(deviceId)) {
        co_await saveEverywhere(all);
    }
}

// `everywhere` is the set as read before and is cut down to the ids that stay: staying [A, B] with
// everywhere {B, C} saves [A, B] and {B}. Otherwise a mark would outlast its notice.
QCoro::Task<void> PendingDisconnects::keepOnly(QStringList staying, QSet<QString> everywhere)
{
    QSet<QString> reduced;
    for (const QString& id : staying) {
        if (everywhere.contains(id)) {
            reduced.insert(id);
        }
    }
    co_await saveDevices(staying);
    co_await saveEverywhere(reduced);
}

QCoro::Task<void> DeviceRemoval::flushPendingDisconnects(QSet<QString> visibleIds)
{
    // Nothing suspends between this test and setting the flag, so two calls cannot send the same
    // notices side by side.
    if (m_flushingDisconnects || !m_flags.running) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    m_flushingDisconnects = true;
    // Frees the flag on every way out, early returns and exceptions included. The member is
    // touched only while the owner still exists.
    struct Release {
        DeviceRemoval* s;
        TaskGuard alive;
        ~Release()
        {
            if (alive.ownerAlive()) {
                s->m_flushingDisconnects = false;
            }
        }
    } release{this, alive};
    try {
        const QStringList pending = co_await m_pending.devices();
        alive.check();
        if (pending.isEmpty()) {
            co_return;
        }
        const QSet<QString> everywhere = co_await m_pending.removedEverywhere();
        alive.check();
        QStringList staying;
        for (const QString& id : pending) {
            const auto device = co_await m_services.registry->getDevice(id);
            alive.check();
            // Either no row is left to address, or the device is active again and a notice now
            // would undo that. The entry is dropped in both cases.
            if (!device || device->isActive) {
                continue;
            }
            // No attempt is made for a device out of sight; it stays owed for a later flush.
            if (!visibleIds.contains(id)) {
                staying.append(id);
                continue;
            }
            if (!co_await sendUnpairTo(*device, everywhere.contains(id))) {
                staying.append(id);
            }
            alive.check();
        }
        // An id is appended at most once, so a shorter list means something was settled: 3 owed
        // and 1 delivered leaves 2 to save. With equal sizes the settings stay untouched.
        if (staying.size() < pending.size()) {
            co_await m_pending.keepOnly(staying, everywhere);
        }
    } catch (const std::exception& e) {
        // When a step before keepOnly() throws, nothing has been saved, so the owed list is still
        // complete for the next flush.
        qCWarning(lcLocalSync) << "DeviceRemoval: flushing owed unpair notices failed:" << e.what();
    }
}

// The targets bring their own addresses, since disabling local sync empties the peer book before
// this runs.
QCoro::Task<void> DeviceRemoval::notifyUnpairToAll(QList<UnpairTarget> targets)
{
    std::vector<QCoro::Task<void>> sends;
    for (const UnpairTarget& t : targets) {
        sends.push_back([](DeviceRemoval& s, UnpairTarget t) -> QCoro::Task<void> {
            try {
                co_await s.m_presence.postSignedControl(t.device, t.at, QStringLiteral("/pair/unpair"),
                                                        Json::object(), kForwardTimeoutMs);
            } catch (const std::exception&) {
            }
        }(*this, t));
    }
    for (auto& send : sends) {
        co_await std::move(send);
    }
}

// A forwarded notice is about a device that another peer removed, which is retired here as well.
// With `everywhere` all paired devices are affected, otherwise only the one named.
QCoro::Task<void> DeviceRemoval::onUnpaired(UnpairNotice notice)
{
    const auto alive = m_tasks.guard();
    if (notice.forwarded) {
        co_await m_services.registry->retired().retire(
            notice.removedDeviceId, RetiredDeviceRecord::handoff,
            QStringLiteral("user-initiated removal (forwarded /pair/unpair)"), now());
        co_await m_in.database.versionVectors().forget(notice.removedDeviceId);
        co_await m_services.vectors->clearPeerVector(notice.removedDeviceId);
        alive.check();
    }
    QStringList affected;
    if (notice.everywhere) {
        // Collected before the refresh, which may take these devices out of the peer book.
        for (const auto& device : m_peers.paired()) {
            affected.append(device.deviceId);
        }
    } else {
        affected.append(notice.removedDeviceId);
    }
    co_await m_presence.refreshPairedDevices();
    alive.check();
    // The named device may be missing from the paired list; it is added here without being handled
    // twice.
    if (!affected.contains(notice.removedDeviceId)) {
        affected.append(notice.removedDeviceId);
    }
    for (const QString& id : affected) {
        m_peers.dropFailure(id);
        m_presence.reprobeAsUnpaired(id);
    }
    if (m_in.sharing && m_peers.paired().isEmpty()) {
        // The people reached only through the own device that just left are gone with it.
        co_await m_in.sharing->cleanup().dropMeshOnlySharingIfAlone();
        alive.check();
    }
    notify();
}

} // namespace quorvan::sync
