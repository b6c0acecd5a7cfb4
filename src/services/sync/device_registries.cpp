/*
 * Keeps the tables of allowed and retired devices, converts their rows to and from JSON, and
 * merges in what peers send. mergeDeviceList can add or bring back a device on a valid
 * attestation, while mergeRemoteRetired takes over peers' retirements and switches off the active
 * devices they hit. Conflicts are settled by time: an attestation undoes a retirement or a
 * switch-off only when it is strictly newer. The retire and unretire that take a connection join a
 * running transaction, and their task namesakes open one. The merges call their listener once,
 * after the writes, with the ids concerned.
 */
#include "services/sync/device_registries.h"

#include "database/db/app_database.h"
#include "services/sync/device_attestation.h"
#include "store/sync/json_fields.h"
#include "store/sync/sync_log.h"
#include "store/sync/vault_identity.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>

#include <algorithm>

namespace quorvan::sync {

namespace {

// None becomes an explicit null, so the key is present in the object either way.
Json textOrNull(const std::optional<QString>& v)
{
    return v ? Json(v->toStdString()) : Json(nullptr);
}

RetiredDeviceRecord recordOf(const db::RetiredDevice& row)
{
    return RetiredDeviceRecord{row.retiredId, row.supersededBy, row.retiredAt, row.confidence, row.reason};
}

// Shared by both registries. The result is compared with times from peers, so an injected clock
// must also give milliseconds since the epoch.
qint64 systemNow(const std::function<qint64()>& clock)
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// ---------------------------------------------------------------- records and roster entries

Json RetiredDeviceRecord::toJson() const
{
    Json j;
    j["retiredId"] = retiredId.toStdString();
    j["supersededBy"] = textOrNull(supersededBy);
    j["retiredAt"] = retiredAt;
    j["confidence"] = confidence.toStdString();
    j["reason"] = textOrNull(reason);
    return j;
}

// Throws SyncDataError for anything but an object. Without retiredAt the record keeps its default
// time.
RetiredDeviceRecord RetiredDeviceRecord::fromJson(const Json& o)
{
    if (!o.is_object()) {
        throw SyncDataError(QStringLiteral("retired record is not an object"));
    }
    RetiredDeviceRecord r;
    r.retiredId = fields::requiredText(o, "retiredId");
    r.supersededBy = fields::text(o, "supersededBy");
    if (const auto* at = fields::find(o, "retiredAt")) {
        if (!at->is_number()) {
            fields::mistyped("retiredAt", "a number");
        }
        // A fraction is cut off, so 1700.9 becomes 1700. Reading *n further down relies on
        // mistyped not returning.
        const auto n = jsonInt64(at->is_number_float() ? Json(std::trunc(at->get<double>())) : *at);
        if (!n) {
            fields::mistyped("retiredAt", "a number");
        }
        r.retiredAt = *n;
    }
    // A record without a confidence counts as handoff, the level that retire does not let others
    // replace.
    r.confidence = fields::text(o, "confidence").value_or(handoff);
    r.reason = fields::text(o, "reason");
    return r;
}

Json rosterEntryToJson(const db::AllowedDevice& d)
{
    Json j;
    j["deviceId"] = d.deviceId.toStdString();
    j["deviceName"] = d.deviceName.toStdString();
    j["publicKey"] = d.publicKey.toStdString();
    j["pairedAt"] = d.pairedAt;
    j["lastSyncAt"] = d.lastSyncAt ? Json(*d.lastSyncAt) : Json(nullptr);
    j["autoSync"] = d.autoSync;
    j["isActive"] = d.isActive;
    j["userEmail"] = textOrNull(d.userEmail);
    j["attestation"] = textOrNull(d.attestation);
    // Left out when none, unlike the other optional fields, which are written as null.
    if (d.vaultTitle) {
        j["vaultTitle"] = d.vaultTitle->toStdString();
    }
    return j;
}

db::AllowedDevice rosterEntryFromJson(const Json& o)
{
    if (!o.is_object()) {
        throw SyncDataError(QStringLiteral("roster entry is not an object"));
    }
    db::AllowedDevice d;
    d.deviceId = fields::requiredText(o, "deviceId");
    d.deviceName = fields::requiredText(o, "deviceName");
    // A missing key becomes an empty string, which mergeDeviceList refuses for a device it does
    // not know yet.
    d.publicKey = fields::text(o, "publicKey").value_or(QString());
    d.pairedAt = fields::requiredInteger(o, "pairedAt");
    d.lastSyncAt = fields::integer(o, "lastSyncAt");
    d.autoSync = fields::flag(o, "autoSync").value_or(false);
    // A missing flag means active, while a missing autoSync means off.
    d.isActive = fields::flag(o, "isActive").value_or(true);
    d.userEmail = fields::text(o, "userEmail");
    d.attestation = fields::text(o, "attestation");
    const auto* title = fields::find(o, "vaultTitle");
    // The title passes through boundedVaultTitle and is not taken over as the raw JSON value.
    d.vaultTitle = title ? boundedVaultTitle(*title) : std::nullopt;
    return d;
}

// ---------------------------------------------------------------- retired devices

RetiredDevicesRegistry::RetiredDevicesRegistry(db::AppDatabase& database, std::function<qint64()> clock)
    : m_database(database), m_clock(std::move(clock))
{
}

qint64 RetiredDevicesRegistry::now() const
{
    return systemNow(m_clock);
}

// Writes the record inside the caller's transaction. A handoff record is not replaced by a weaker
// one; in other cases the new time and confidence win, even if the time is older.
void RetiredDevicesRegistry::retire(db::Connection& c, const RetiredDeviceRecord& record)
{
    const std::optional<db::RetiredDevice> existing = db::RetiredDevicesTable::find(c, record.retiredId);
    if (existing && existing->confidence == RetiredDeviceRecord::handoff &&
        record.confidence != RetiredDeviceRecord::handoff) {
        return;
    }
    db::RetiredDevice row{record.retiredId, record.supersededBy, record.retiredAt, record.confidence,
                          record.reason};
    // A new record does not erase what it leaves open. A gc row with the reason "unreachable-gc"
    // that gets a handoff without a reason becomes handoff and keeps that reason.
    if (existing) {
        if (!record.supersededBy) {
            row.supersededBy = existing->supersededBy;
        }
        if (!record.reason) {
            row.reason = existing->reason;
        }
    }
    db::RetiredDevicesTable::upsert(c, row);
}

bool RetiredDevicesRegistry::unretire(db::Connection& c, const QString& retiredId)
{
    return db::RetiredDevicesTable::unretire(c, retiredId);
}

QCoro::Task<void> RetiredDevicesRegistry::retire(QString retiredId, QString confidence,
                                                 std::optional<QString> reason,
                                                 std::optional<qint64> retiredAt,
                                                 std::optional<QString> supersededBy)
{
    // The time is settled before the transaction starts, so waiting for the database does not
    // shift it.
    const RetiredDeviceRecord record{retiredId, supersededBy, retiredAt.value_or(now()), confidence, reason};
    co_await m_database.transaction([record](db::Connection& c) { retire(c, record); });
}

QCoro::Task<bool> RetiredDevicesRegistry::unretire(QString retiredId)
{
    co_return co_await m_database.transaction(
        [retiredId](db::Connection& c) { return unretire(c, retiredId); });
}

QCoro::Task<bool> RetiredDevicesRegistry::isRetired(QString retiredId)
{
    co_return (co_await m_database.retiredDevices().selectOne(QStringLiteral("retired_id = ?"), {retiredId}))
        .has_value();
}

QCoro::Task<QSet<QString>> RetiredDevicesRegistry::retiredIds()
{
    QSet<QString> out;
    for (const auto& r : co_await m_database.retiredDevices().select()) {
        out.insert(r.retiredId);
    }
    co_return out;
}

QCoro::Task<QMap<QString, RetiredDeviceRecord>> RetiredDevicesRegistry::retiredMap()
{
    QMap<QString, RetiredDeviceRecord> out;
    for (const auto& r : co_await m_database.retiredDevices().select()) {
        out.insert(r.retiredId, recordOf(r));
    }
    co_return out;
}

// Sorted by id, so the order does not depend on how the rows are stored.
QCoro::Task<QList<RetiredDeviceRecord>> RetiredDevicesRegistry::getAll()
{
    QList<RetiredDeviceRecord> out;
    for (const auto& r :
         co_await m_database.retiredDevices().select(QString(), {}, QStringLiteral("retired_id"))) {
        out.append(recordOf(r));
    }
    co_return out;
}

// Applies peers' retirements in one transaction and tells whether a row was written. activeIds are
// the devices active here, and attestedAt holds the times of those whose attestation verified.
// Devices that are not active here need no proof to be retired.
QCoro::Task<bool> RetiredDevicesRegistry::mergeRemote(QList<RetiredDeviceRecord> remote,
                                                      QSet<QString> activeIds,
                                                      QMap<QString, qint64> attestedAt, QString localDeviceId)
{
    co_return co_await m_database.transaction([=](db::Connection& c) {
        bool changed = false;
        for (const RetiredDeviceRecord& r : remote) {
            // This device never takes its own retirement from a peer: it is plainly here.
            if (r.reason == kWipeRepaired || r.retiredId == localDeviceId) {
                // Records with the kWipeRepaired reason are the ones purgeEmailSweepRetirements
                // deletes, so taking them from a peer would bring them back.
                continue;
            }
            if (activeIds.contains(r.retiredId)) {
                if (!r.supersededBy) {
                    // An active device without a valid attestation keeps working, as there is no
                    // time to weigh the retirement against. With a retirement at 100, an
                    // attestation at 100 gives way and one at 101 holds.
                    if (!attestedAt.contains(r.retiredId) || attestedAt.value(r.retiredId) > r.retiredAt) {
                        continue;
                    }
                } else {
                    // A supersession retires a working device: only a newer valid attestation of
                    // the device that claims to replace it stands for that.
                    if (!attestedAt.contains(*r.supersededBy) ||
                        (attestedAt.contains(r.retiredId) &&
                         attestedAt.value(*r.supersededBy) <= attestedAt.value(r.retiredId))) {
                        // Here retiredAt plays no part. With the old device attested at 150, a
                        // replacement at 200 is accepted and one at 150 is not. If the old device
                        // has no valid attestation, any valid one of the replacement is enough.
                        // The replacement must itself be active here, since attestedAt covers only
                        // such devices.
                        continue;
                    }
                }
            }
            // An id already retired here is touched only when a weaker local record meets a
            // handoff one. Receiving the same list again therefore writes nothing and reports no
            // change, although retire itself would overwrite a record of equal level.
            const std::optional<QString> local = db::RetiredDevicesTable::confidenceOf(c, r.retiredId);
            if (!local) {
                retire(c, r);
                changed = true;
            } else if (*local != RetiredDeviceRecord::handoff &&
                       r.confidence == RetiredDeviceRecord::handoff) {
                retire(c, r);
                changed = true;
            }
        }
        return changed;
    });
}

// Retires the candidates that have been out of reach for at least maxAge and returns their ids.
// Live and already retired devices are passed over, so an earlier record keeps its time and
// reason.
QCoro::Task<QStringList> RetiredDevicesRegistry::garbageCollect(QStringList candidates, qint64 maxAge,
                                                                QMap<QString, qint64> lastSyncAt,
                                                                QSet<QString> liveIds,
                                                                QMap<QString, qint64> pairedAt)
{
    // Read once, so every candidate is measured against the same moment.
    const qint64 at = now();
    co_return co_await m_database.transaction([=](db::Connection& c) {
        QStringList retired;
        for (const QString& id : candidates) {
            if (liveIds.contains(id) || db::RetiredDevicesTable::isRetired(c, id)) {
                continue;
            }
            // The last sync counts if there is one, and the pairing time otherwise.
            const std::optional<qint64> since =
                lastSyncAt.contains(id) ? std::optional<qint64>(lastSyncAt.value(id))
                : pairedAt.contains(id) ? std::optional<qint64>(pairedAt.value(id))
                                        : std::nullopt;
            // A device with neither time gets exactly maxAge and is retired at once. With maxAge
            // at 30 days and today as day 100, a last sync on day 70 gives 30 and retires, while
            // day 71 gives 29 and stays.
            const qint64 age = since ? at - *since : maxAge;
            if (age >= maxAge) {
                retire(c, RetiredDeviceRecord{id, std::nullopt, at, RetiredDeviceRecord::gc,
                                              QStringLiteral("unreachable-gc")});
                retired.append(id);
            }
        }
        return retired;
    });
}

QCoro::Task<QStringList> RetiredDevicesRegistry::purgeEmailSweepRetirements()
{
    co_return co_await m_database.transaction([](db::Connection& c) {
        // The ids are read before the delete and in the same transaction, so the list returned
        // matches the rows removed.
        const QStringList ids = db::RetiredDevicesTable::idsWithReason(c, kWipeRepaired);
        if (!ids.isEmpty()) {
            db::RetiredDevicesTable::removeWithReason(c, kWipeRepaired);
        }
        return ids;
    });
}

// ---------------------------------------------------------------- allowed devices

AllowedDevicesRegistry::AllowedDevicesRegistry(db::AppDatabase& database, Listener onAdopted,
                                               Listener onSwitchedOff, std::function<qint64()> clock)
    : m_database(database), m_retired(database, clock), m_onAdopted(std::move(onAdopted)),
      m_onSwitchedOff(std::move(onSwitchedOff)), m_clock(std::move(clock))
{
}

qint64 AllowedDevicesRegistry::now() const
{
    return systemNow(m_clock);
}

QCoro::Task<std::optional<db::AllowedDevice>> AllowedDevicesRegistry::getDevice(QString deviceId)
{
    co_return co_await m_database.allowedDevices().selectOne(QStringLiteral("device_id = ?"), {deviceId});
}

QCoro::Task<QList<db::AllowedDevice>> AllowedDevicesRegistry::getActiveDevices()
{
    const auto& table = m_database.allowedDevices();
    co_return co_await m_database.run([&table](db::Connection& c) { return table.devices(c, true); });
}

// Switched-off devices are included. mergeDeviceList needs them to tell a device that was switched
// off here from one it has not met.
QCoro::Task<QList<db::AllowedDevice>> AllowedDevicesRegistry::getAllDevicesForSync()
{
    const auto& table = m_database.allowedDevices();
    co_return co_await m_database.run([&table](db::Connection& c) { return table.devices(c, false); });
}

// Inserts the device or updates the row already there. vaultTitle is not written here and needs a
// call to setVaultTitle.
QCoro::Task<void> AllowedDevicesRegistry::addDevice(db::AllowedDevice device)
{
    db::AllowedDevicesCompanion h = db::AllowedDevicesCompanion::insert(device.deviceId, device.deviceName,
                                                                        device.publicKey, device.pairedAt);
    h.lastSyncAt = device.lastSyncAt;
    h.autoSync = device.autoSync;
    h.isActive = device.isActive;
    h.userEmail = device.userEmail;
    h.attestation = device.attestation;
    co_await m_database.allowedDevices().insertOnConflictUpdate(h);
}

// Puts a device back as freshly paired, in one transaction, so that it is not left half restored.
// Its retirement goes first, then the devices found under the same public key, then the sync
// metadata and peer knowledge held about it, so that sync does not build on the state from before.
// The pairing itself is written last.
QCoro::Task<void> AllowedDevicesRegistry::repairDevice(db::AllowedDevice device)
{
    const db::AppDatabase* database = &m_database;
    co_await m_database.transaction([database, device](db::Connection& c) {
        RetiredDevicesRegistry::unretire(c, device.deviceId);
        const db::AllowedDevicesTable& devices = database->allowedDevices();
        for (const QString& id : devices.idsWithKey(c, device.publicKey, device.deviceId)) {
            devices.forgetDevice(c, id);
        }
        database->syncMetadata().removeOf(c, device.deviceId);
        database->peerKnowledge().removeOf(c, device.deviceId);
        devices.restorePairing(c, device);
    });
}

// Switches the device off at the current time and does not retire it, so a later attestation can
// bring it back through mergeDeviceList. The reason goes only to the log.
QCoro::Task<void> AllowedDevicesRegistry::removeDevice(QString deviceId, QString reason)
{
    const qint64 at = now();
    const auto& table = m_database.allowedDevices();
    co_await m_database.transaction(
        [&table, deviceId, at](db::Connection& c) { table.switchOff(c, deviceId, at); });
    qCInfo(lcSync).noquote() << "AllowedDevicesRegistry: device" << deviceId << "switched off:" << reason;
}

// A none argument leaves its column out of the update, so this call can change a name or email but
// not clear one.
QCoro::Task<void> AllowedDevicesRegistry::updateIdentity(QString deviceId, std::optional<QString> name,
                                                         std::optional<QString> email)
{
    db::AllowedDevicesCompanion h;
    if (name) {
        h.deviceName = *name;
    }
    if (email) {
        h.userEmail = db::Nullable<QString>(*email);
    }
    co_await m_database.allowedDevices().update(h, QStringLiteral("device_id = ?"), {deviceId});
}

QCoro::Task<void> AllowedDevicesRegistry::updatePublicKey(QString deviceId, QString publicKey)
{
    db::AllowedDevicesCompanion h;
    h.publicKey = publicKey;
    // The old attestation names the old key and would fail verify, so it is dropped in the same
    // update.
    h.attestation = db::Nullable<QString>();
    co_await m_database.allowedDevices().update(h, QStringLiteral("device_id = ?"), {deviceId});
}

QCoro::Task<void> AllowedDevicesRegistry::setVaultTitle(QString deviceId, std::optional<QString> title)
{
    db::AllowedDevicesCompanion h;
    h.vaultTitle = title;
    co_await m_database.allowedDevices().update(h, QStringLiteral("device_id = ?"), {deviceId});
}

QCoro::Task<void> AllowedDevicesRegistry::setAutoSync(QString deviceId, bool on)
{
    db::AllowedDevicesCompanion h;
    h.autoSync = on;
    co_await m_database.allowedDevices().update(h, QStringLiteral("device_id = ?"), {deviceId});
}

QCoro::Task<void> AllowedDevicesRegistry::updateLastSync(QString deviceId, qint64 at)
{
    db::AllowedDevicesCompanion h;
    h.lastSyncAt = db::Nullable<qint64>(at);
    co_await m_database.allowedDevices().update(h, QStringLiteral("device_id = ?"), {deviceId});
}

// Stores a peer's attestation for a known device if it is valid and not older than the valid one
// held. Returns true only when it was stored.
QCoro::Task<bool> AllowedDevicesRegistry::acceptAttestation(QString deviceId,
                                                            std::optional<QString> attestation,
                                                            AttestationVerifier& verifier)
{
    if (!attestation) {
        co_return false;
    }
    const auto device = co_await getDevice(deviceId);
    // An identical text ends here, before any signature is checked.
    if (!device || device->attestation == attestation) {
        co_return false;
    }
    // Checked against the key stored here, so a peer cannot slip in another key along with its
    // attestation.
    const auto fresh = co_await verifier.verify(attestation, deviceId, device->publicKey);
    if (!fresh) {
        co_return false;
    }
    const auto stored = co_await verifier.verify(device->attestation, deviceId, device->publicKey);
    // With a valid stored time of 200, a new 199 is refused and a new 200 is taken. A stored text
    // that no longer verifies does not stand in the way.
    if (stored && fresh->attestedAt < stored->attestedAt) {
        co_return false;
    }
    db::AllowedDevicesCompanion h;
    h.attestation = db::Nullable<QString>(*attestation);
    co_await m_database.allowedDevices().update(h, QStringLiteral("device_id = ?"), {deviceId});
    co_return true;
}

// Sorts each entry by what is known here (retired, unknown, active or switched off) and returns
// the ids added or brought back. Apart from name and email changes on active devices, an entry has
// effect only through a valid attestation.
QCoro::Task<QStringList> AllowedDevicesRegistry::mergeDeviceList(QList<db::AllowedDevice> remote,
                                                                 AttestationVerifier& verifier,
                                                                 QString localDeviceId)
{
    QMap<QString, db::AllowedDevice> local;
    for (const auto& d : co_await getAllDevicesForSync()) {
        local.insert(d.deviceId, d);
    }
    // Like the local devices, read once before the loop, so entries are sorted by the state from
    // before the merge.
    const QMap<QString, RetiredDeviceRecord> retired = co_await m_retired.retiredMap();
    QStringList result;
    for (const db::AllowedDevice& entry : remote) {
        if (entry.deviceId == localDeviceId) {
            continue;
        }
        // Devices taken in or brought back start with auto sync on, whatever the peer's own
        // setting was.
        const auto repaired = [&entry] {
            db::AllowedDevice d = entry;
            d.autoSync = true;
            return d;
        };
        if (const auto r = retired.constFind(entry.deviceId); r != retired.cend()) {
            // A device that was replaced by another stays retired, however new its attestation is.
            if (!entry.isActive || r->supersededBy) {
                continue;
            }
            const auto a = co_await verifier.verify(entry.attestation, entry.deviceId, entry.publicKey);
            // Strictly newer: after a retirement at 500, an attestation at 501 brings the device
            // back and one at 500 does not. repairDevice also deletes the retirement.
            if (a && a->attestedAt > r->retiredAt) {
                co_await repairDevice(repaired());
                if (entry.vaultTitle) {
                    co_await setVaultTitle(entry.deviceId, entry.vaultTitle);
                }
                result.append(entry.deviceId);
            }
            continue;
        }
        const auto known = local.constFind(entry.deviceId);
        if (known == local.cend()) {
            // The cheap checks run first, so an entry with no key or marked inactive costs no
            // signature check.
            if (entry.publicKey.isEmpty() || !entry.isActive ||
                !co_await verifier.verify(entry.attestation, entry.deviceId, entry.publicKey)) {
                continue;
            }
            db::AllowedDevice d = repaired();
            d.isActive = true;
            // The peer's last sync with that device says nothing about syncs from here.
            d.lastSyncAt.reset();
            co_await addDevice(d);
            co_await setVaultTitle(entry.deviceId, entry.vaultTitle);
            result.append(entry.deviceId);
            continue;
        }
        if (!entry.isActive) {
            continue; // a peer's switch-off does not switch a device off here
        }
        // For a device active here, only the attestation, name and email can change. A different
        // public key in the entry is not taken over, and empty names and emails are ignored.
        if (known->isActive) {
            co_await acceptAttestation(entry.deviceId, entry.attestation, verifier);
            const bool nameDiffers = !entry.deviceName.isEmpty() && entry.deviceName != known->deviceName;
            const bool emailDiffers =
                entry.userEmail && !entry.userEmail->isEmpty() && entry.userEmail != known->userEmail;
            if (nameDiffers || emailDiffers) {
                co_await updateIdentity(entry.deviceId,
                                        nameDiffers ? std::optional<QString>(entry.deviceName) : std::nullopt,
                                        emailDiffers ? entry.userEmail : std::nullopt);
            }
            continue;
        }
        // A switched-off device without a recorded time stays off, as there is nothing to compare
        // the attestation with.
        if (known->deactivatedAt) {
            const auto a = co_await verifier.verify(entry.attestation, entry.deviceId, entry.publicKey);
            if (a && a->attestedAt > *known->deactivatedAt) {
                co_await repairDevice(repaired());
                result.append(entry.deviceId);
            }
        }
    }
    if (!result.isEmpty() && m_onAdopted) {
        m_onAdopted(result);
    }
    co_return result;
}

// Takes over peers' retirements, then switches off the active devices that are now retired and
// returns their ids.
QCoro::Task<QStringList> AllowedDevicesRegistry::mergeRemoteRetired(QList<RetiredDeviceRecord> remote,
                                                                    AttestationVerifier& verifier,
                                                                    QString localDeviceId)
{
    const QList<db::AllowedDevice> active = co_await getActiveDevices();
    QSet<QString> activeIds;
    QMap<QString, qint64> attestedAt;
    for (const auto& d : active) {
        activeIds.insert(d.deviceId);
        // A device whose attestation fails is still listed in activeIds but gets no time, and
        // mergeRemote then refuses a plain retirement of it.
        if (const auto a = co_await verifier.verify(d.attestation, d.deviceId, d.publicKey)) {
            attestedAt.insert(d.deviceId, a->attestedAt);
        }
    }
    co_await m_retired.mergeRemote(remote, activeIds, attestedAt, localDeviceId);
    // The whole table is read again, not just what the merge changed, so a device that was already
    // retired here but still active is switched off too.
    const QSet<QString> retiredNow = co_await m_retired.retiredIds();
    QStringList switchedOff;
    for (const auto& d : active) {
        if (retiredNow.contains(d.deviceId)) {
            co_await removeDevice(d.deviceId, QStringLiteral("retired by a peer"));
            // Goes along with the switch-off, so no version vector of the retired device stays
            // behind.
            co_await m_database.versionVectors().remove(QStringLiteral("device_id = ?"), {d.deviceId});
            switchedOff.append(d.deviceId);
        }
    }
    if (!switchedOff.isEmpty() && m_onSwitchedOff) {
        m_onSwitchedOff(switchedOff);
    }
    co_return switchedOff;
}

// Leaves one active device per public key. Rows with the same key must arrive next to each other,
// with the one to keep in front: for (a, K1), (b, K1), (c, K2) only b is removed.
QCoro::Task<QStringList> AllowedDevicesRegistry::collapseDuplicateKeyDevices()
{
    const auto& table = m_database.allowedDevices();
    co_return co_await m_database.transaction([&table](db::Connection& c) {
        QStringList removed;
        QString lastKey;
        bool first = true;
        for (const auto& [id, key] : table.activeKeyDuplicates(c)) {
            // The first flag makes the opening row count as a new key even if its key equals the
            // initial lastKey; otherwise that device would be removed.
            if (first || key != lastKey) {
                lastKey = key;
                first = false;
                continue; // the newest pairing of each key stays
            }
            table.removeWithSyncState(c, id);
            removed.append(id);
        }
        return removed;
    });
}

QCoro::Task<QStringList> AllowedDevicesRegistry::forgetPeerUnpairs(QString deviceId)
{
    const auto& table = m_database.allowedDevices();
    co_return co_await m_database.transaction(
        [&table, deviceId](db::Connection& c) { return table.forgetPeerUnpairs(c, deviceId); });
}

// Unlike the merges, this calls no listener, so a caller that must react to the devices going away
// has to do so itself.
QCoro::Task<void> AllowedDevicesRegistry::clearAllPairedData()
{
    const auto& table = m_database.allowedDevices();
    co_await m_database.transaction([&table](db::Connection& c) { table.clearAllPairedData(c); });
}

} // namespace quorvan::sync
