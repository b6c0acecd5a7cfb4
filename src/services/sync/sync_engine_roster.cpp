// The two sets a run exchanges whole: the device roster and the sharing state.

#include "database/db/app_database.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/sync/device_attestation.h"
#include "services/sync/device_registries.h"
#include "services/sync/sync_engine.h"
#include "services/sync/sync_wire.h"
#include "store/sync/share_contact_appliers.h"
#include "store/sync/sync_data_error.h"
#include "store/sync/sync_log.h"
#include "store/sync/vault_identity.h"

#include <QCoro/QCoroFuture>

namespace quorvan::sync {

namespace {

// The objects of an optional list; absent or null is empty, anything else but a list of objects
// is refused.
QList<Json> objectList(const Json& payload, const char* key, bool required)
{
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) {
        // Being required concerns presence only: a missing or null list is refused, while an empty
        // one passes.
        if (required) {
            throw SyncDataError(QStringLiteral("\"%1\" must be a list").arg(QLatin1String(key)));
        }
        return {};
    }
    if (!it->is_array()) {
        throw SyncDataError(QStringLiteral("\"%1\" must be a list").arg(QLatin1String(key)));
    }
    QList<Json> out;
    for (const auto& element : *it) {
        // One wrong element refuses the whole list, so callers do not get a partial one.
        if (!element.is_object()) {
            throw SyncDataError(QStringLiteral("\"%1\" must hold objects").arg(QLatin1String(key)));
        }
        out.append(element);
    }
    return out;
}

// Starting from an explicit array makes an empty list serialize as [] rather than null.
Json toArray(const QList<Json>& list)
{
    Json array = Json::array();
    for (const Json& element : list) {
        array.push_back(element);
    }
    return array;
}

} // namespace

// Sends this device's known and retired devices with an optional title and attestation, then
// applies the peer's answer in a fixed order: retirements, the peer's attestation, its title, and
// last the device list. Returns what mergeDeviceList reports as adopted.
QCoro::Task<QStringList> SyncEngine::syncDevices(SyncEndpoint peer, QString ownId, db::AllowedDevice device)
{
    const auto alive = m_tasks.guard();
    Payload request;
    Json devices = Json::array();
    for (const db::AllowedDevice& known : co_await m_devices.getAllDevicesForSync()) {
        devices.push_back(rosterEntryToJson(known));
    }
    alive.check();
    Json retired = Json::array();
    for (const RetiredDeviceRecord& record : co_await m_devices.retired().getAll()) {
        retired.push_back(record.toJson());
    }
    alive.check();
    request["devices"] = std::move(devices);
    request["retired"] = std::move(retired);
    if (m_callbacks.ownVaultTitle) {
        const auto title = co_await m_callbacks.ownVaultTitle();
        alive.check();
        // Without a title the key is left out of the request instead of being sent empty; the
        // attestation below is handled the same way.
        if (title) {
            request["vaultTitle"] = title->toStdString();
        }
    }
    // A self attestation covers the sync public key, so both the loaded keys and the attestation
    // object are needed.
    if (m_keys && m_attestation) {
        const auto attestation = co_await m_attestation->selfAttestation(ownId, m_keys->syncPublicKey);
        alive.check();
        if (attestation) {
            request["attestation"] = attestation->toStdString();
        }
    }

    const Payload reply =
        co_await exchange(syncCall(peer, wire::route::devices, ownId, device, false), std::move(request));
    alive.check();

    // The fallback verifier is a local of the coroutine, so it outlives the awaits that use the
    // reference. The cast gives both arms of the conditional one lvalue type, which lets the
    // reference bind to the object itself.
    NoAttestations none;
    AttestationVerifier& verifier = m_attestation ? static_cast<AttestationVerifier&>(*m_attestation) : none;
    QList<RetiredDeviceRecord> remoteRetired;
    for (const Json& element : objectList(reply, "retired", false)) {
        remoteRetired.append(RetiredDeviceRecord::fromJson(element));
    }
    // Retirements are merged before the device list, so that mergeDeviceList runs against the
    // updated retired set.
    co_await m_devices.mergeRemoteRetired(remoteRetired, verifier, ownId);
    alive.check();
    QList<db::AllowedDevice> remoteDevices;
    for (const Json& element : objectList(reply, "devices", true)) {
        remoteDevices.append(rosterEntryFromJson(element));
    }
    // Filed under the id of the device this call was made for, not under an id taken from the
    // reply, and done before the list that is merged with the same verifier.
    co_await m_devices.acceptAttestation(device.deviceId, fields::text(reply, "attestation"), verifier);
    alive.check();
    const auto titleIt = reply.find("vaultTitle");
    // A missing title is passed on as a null value, so absent and present titles take the same
    // bounded path.
    co_await m_devices.setVaultTitle(device.deviceId,
                                     boundedVaultTitle(titleIt == reply.end() ? Json() : *titleIt));
    alive.check();
    const QStringList adopted = co_await m_devices.mergeDeviceList(remoteDevices, verifier, ownId);
    alive.check();
    // Announced even when nothing was adopted, because the retirements, the attestation or the
    // title may still have changed. It comes after the last write, so listeners that read again
    // find the merged state.
    m_database.changes().announceTables(
        {QStringLiteral("allowed_devices"), QStringLiteral("retired_devices")});
    co_return adopted;
}

// Exchanges shares and contacts in one request, then applies each set in its own transaction. A
// failed follow-up, reindexing or the contacts callback, is logged and does not undo what was
// written.
QCoro::Task<void> SyncEngine::reconcileShares(SyncEndpoint peer, QString ownId, db::AllowedDevice device)
{
    const auto alive = m_tasks.guard();
    ShareReconcileState own;
    // Without this callback the peer is still asked, with a default state in place of the own
    // lists.
    if (m_callbacks.shareState) {
        own = co_await m_callbacks.shareState();
        alive.check();
    }
    const Payload reply =
        co_await exchange(syncCall(peer, wire::route::reconcileShares, ownId, device, false),
                          Payload{{"shares", toArray(own.shares)}, {"contacts", toArray(own.contacts)}});
    alive.check();
    // Both lists are checked before either is written, so a malformed contact list also keeps the
    // shares from being applied.
    const QList<Json> shares = objectList(reply, "shares", false);
    const QList<Json> contacts = objectList(reply, "contacts", false);

    if (!shares.isEmpty()) {
        // The lambda holds its own copy of the list, so it does not depend on this frame while the
        // transaction runs.
        const QStringList changed = co_await m_database.transaction(
            [shares](db::Connection& c) { return ShareApplier::applyReconciledShares(c, shares); });
        alive.check();
        if (!changed.isEmpty()) {
            if (m_callbacks.reindexItems) {
                // The message is copied out of the handler so that the engine is checked before
                // anything else happens. Only std::exception is absorbed here; other types still
                // propagate.
                QString failure;
                try {
                    // An item touched by several shares is reindexed once: a, b, a becomes a, b.
                    QStringList unique = changed;
                    unique.removeDuplicates();
                    co_await m_callbacks.reindexItems(unique);
                } catch (const std::exception& e) {
                    failure = QString::fromUtf8(e.what());
                }
                alive.check();
                if (!failure.isEmpty()) {
                    qCWarning(lcSync).noquote()
                        << "SyncEngine: search reindex after share reconcile failed: " + failure;
                }
            }
            // Sent after the reindex attempt, so listeners that search in response come after it.
            // A failed reindex does not hold the announcement back.
            m_database.changes().announceTables({QStringLiteral("shared_items")});
        }
    }
    if (!contacts.isEmpty()) {
        const bool changed = co_await m_database.transaction(
            [contacts](db::Connection& c) { return ContactApplier::applyReconciledContacts(c, contacts); });
        alive.check();
        if (changed) {
            // Here the announcement precedes the callback, the reverse of the shares branch, so
            // table listeners are told before the sharing refresh starts.
            m_database.changes().announceTables({QStringLiteral("sharing_contacts")});
            if (m_callbacks.contactsReconciled) {
                QString failure;
                try {
                    co_await m_callbacks.contactsReconciled();
                } catch (const std::exception& e) {
                    failure = QString::fromUtf8(e.what());
                }
                alive.check();
                if (!failure.isEmpty()) {
                    qCWarning(lcSync).noquote()
                        << "SyncEngine: sharing refresh after contact reconcile failed: " + failure;
                }
            }
        }
    }
}

} // namespace quorvan::sync
