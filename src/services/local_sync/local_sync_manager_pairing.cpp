// Pairing roles, device removal and unpair notices of LocalSyncManager.

#include "database/db/app_database.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/device_info_service.h"
#include "services/local_sync/local_sync_manager_state.h"
#include "services/local_sync/local_sync_network.h"
#include "services/sharing/sharing_services.h"
#include "store/repositories/settings_store.h"
#include "store/sync/sync_log.h"
#include "store/sync/vault_identity.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvan::sync {

namespace {

// Milliseconds for each request sent from here. The 3-second limits belong to notices whose
// failure is ignored (cancel, reject, forwarded unpair), so an absent peer holds the caller up
// only briefly. The direct unpair notice gets 60 seconds, and its outcome matters: removeDevice
// queues the notice for later when it was not delivered.
constexpr int kProbeTimeoutMs = 5'000;
constexpr int kInitiateTimeoutMs = 60'000;
constexpr int kConfirmTimeoutMs = 60'000;
constexpr int kCancelTimeoutMs = 3'000;
constexpr int kUnpairTimeoutMs = 60'000;
constexpr int kForwardTimeoutMs = 3'000;

// Reads an optional string out of a peer's JSON. A missing key and a value of another type both
// give nullopt, because get<std::string>() on a number or null would throw. For example
// {"existingDeviceName": 5} gives nullopt, while an empty string is returned as a present, empty
// QString.
std::optional<QString> textOf(const Json& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

// Builds the body and headers shared by the initiate and confirm calls. The request is not signed:
// it names the sender in X-Device-Id, and trust between the two sides comes from the pairing
// exchange instead. Control messages to devices already paired go through postSignedControl or
// signedControlBody.
SyncRequest jsonRequest(const QString& route, const Json& body, const QString& ownId)
{
    SyncRequest request;
    request.route = route;
    request.body = QByteArray::fromStdString(body.dump());
    request.setHeader("Content-Type", SyncTransport::kContentType);
    request.setHeader("X-Device-Id", ownId.toUtf8());
    return request;
}

} // namespace

// Gives nullopt when the vault callback is unset, no account address exists, or the address is
// blank. Without that check, accounts lacking an address would share one hash and look like the
// same person. Trimming serves the blank test alone; the address is hashed as the vault gave it.
std::optional<QString> LocalSyncManager::State::ownUserIdHash() const
{
    const auto email = in.vault.userEmail ? in.vault.userEmail() : std::nullopt;
    if (!email || email->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return hashUserId(*email);
}

// Finds an address where the wanted device answers right now, in two passes. The first tries the
// known addresses, the second scans the server ports on the same hosts, for a peer that restarted
// on another port. An address counts only when healthMatches confirms the device id, so a
// different device that took over the address is not used. The result keeps the id and name of the
// argument and changes host and port; nullopt means nothing answered.
QCoro::Task<std::optional<DiscoveredDevice>>
LocalSyncManager::State::resolveLivePairingTarget(DiscoveredDevice device)
{
    // Each co_await below may resume after the manager has gone, so the guard is checked after a
    // suspension and before members are touched again. The other coroutines here that take a guard
    // follow the same pattern; keep it when adding an await.
    const auto alive = guard();
    // The order is the order of trying: the address the caller passed, then the one discovery
    // shows now (own online, own nearby, sharing devices), then the last remembered one. Sources
    // often agree, and the tried list keeps a repeated address from being asked twice.
    QList<SyncEndpoint> candidates{SyncEndpoint{device.host, device.port}};
    std::optional<DiscoveredDevice> live = peers.onlineEntry(device.deviceId);
    if (!live) {
        live = peers.nearbyEntry(device.deviceId);
    }
    if (!live) {
        for (const auto& d : services.discovery->currentSharingDevices()) {
            if (d.deviceId == device.deviceId) {
                live = d;
            }
        }
    }
    if (live) {
        candidates.append(SyncEndpoint{live->host, live->port});
    }
    std::optional<SyncEndpoint> remembered = peers.lastKnownAddress(device.deviceId);
    if (!remembered) {
        remembered = peers.sharingAddress(device.deviceId);
    }
    if (remembered) {
        candidates.append(*remembered);
    }
    auto found = [&](const SyncEndpoint& at) {
        DiscoveredDevice d;
        d.deviceId = device.deviceId;
        d.deviceName = device.deviceName;
        d.host = at.host;
        d.port = at.port;
        return d;
    };
    QList<SyncEndpoint> tried;
    for (const SyncEndpoint& at : candidates) {
        if (at.host.isEmpty() || tried.contains(at) || presence.isOwnServer(at)) {
            continue;
        }
        tried.append(at);
        if (co_await presence.healthMatches(at, device.deviceId)) {
            alive.check();
            co_return found(at);
        }
        alive.check();
    }
    // Second pass: the same hosts without duplicates, on the other server ports, one after
    // another. With the default range 18440 to 18450 and a known address on port 18443 that stayed
    // silent, the scan asks the ten remaining ports of that host. Long lists of hosts therefore
    // add up in time.
    QStringList hosts;
    for (const SyncEndpoint& at : candidates) {
        if (!at.host.isEmpty() && !hosts.contains(at.host)) {
            hosts.append(at.host);
        }
    }
    for (const QString& host : hosts) {
        for (const int port : presence.scanPorts()) {
            const SyncEndpoint at{host, port};
            if (tried.contains(at) || presence.isOwnServer(at)) {
                continue;
            }
            tried.append(at);
            if (co_await presence.healthMatches(at, device.deviceId)) {
                alive.check();
                // Remembered because the known addresses were wrong, so the next lookup can start
                // from the new port. A hit in the first pass is not stored here; initiatePairing
                // and confirmIncomingPairing store the address they end up using for own devices.
                peers.rememberAddress(device.deviceId, at);
                co_return found(at);
            }
            alive.check();
        }
    }
    co_return std::nullopt;
}

// Asks, before an own-device pairing starts, whether both devices already hold a connection to the
// same other person, and returns that person's e-mail address or else name for the message. It is
// an early hint and not the deciding check: nullopt covers no clash as well as an unknown target,
// a failed request or an unreadable answer, and the pairing then goes on.
QCoro::Task<std::optional<QString>> LocalSyncManager::State::probeDoubleBridge(DiscoveredDevice device)
{
    const auto alive = guard();
    try {
        const QStringList mine = co_await services.contactBook->realBridgeUserHashes();
        alive.check();
        // Without bridges of its own this device cannot clash with anyone, so no request is sent.
        if (mine.isEmpty()) {
            co_return std::nullopt;
        }
        // Answered only to a device the target already knows, by a request signed as that
        // device; a target this device is not paired with is not asked, and the confirmation on
        // this device's own server catches a double bridge.
        const auto paired = peers.pairedDevice(device.deviceId);
        if (!paired) {
            co_return std::nullopt;
        }
        const QString own = co_await ownId();
        alive.check();
        const QString route = QStringLiteral("/sharing/bridges");
        const Json signedBody =
            co_await services.engine->signedControlBody(route, Payload::object(), *paired);
        alive.check();
        SyncRequest request;
        request.route = route;
        request.setHeader("X-Device-Id", own.toUtf8());
        request.setHeader("X-Target-Device-Id", device.deviceId.toUtf8());
        request.body = QByteArray::fromStdString(signedBody.dump());
        const SyncReply reply = co_await in.network.send(SyncEndpoint{device.host, device.port},
                                                         QByteArrayLiteral("GET"), request, kProbeTimeoutMs);
        alive.check();
        const auto body = reply.jsonObject();
        QSet<QString> theirs;
        if (body) {
            const auto list = body->find("bridgeUserHashes");
            if (list != body->end() && list->is_array()) {
                for (const auto& h : *list) {
                    if (h.is_string()) {
                        theirs.insert(QString::fromStdString(h.get<std::string>()));
                    }
                }
            }
        }
        // The first hash both sides hold decides the answer. With own hashes a, b and the peer's
        // b, c, the loop passes over a, matches b and looks up the gateway contact for b; later
        // hashes are not examined.
        for (const QString& hash : mine) {
            if (!theirs.contains(hash)) {
                continue;
            }
            const auto gateway = co_await services.contactBook->activeGatewayForUser(hash);
            alive.check();
            if (!gateway) {
                co_return std::nullopt;
            }
            if (gateway->contactEmail && !gateway->contactEmail->isEmpty()) {
                co_return *gateway->contactEmail;
            }
            co_return gateway->contactName.isEmpty() ? std::nullopt
                                                     : std::optional<QString>(gateway->contactName);
        }
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

// Starts a pairing as the device that shows the code. It checks the target, publishes the pairing
// state, sends the key share with /pair/initiate and returns the code once the other side accepts
// the request. The pairing is not complete then: the outcome arrives later through
// onPairCompleted, onPairCompletedSharing or onPairRejected. Besides PairingException a caller can
// get SyncHttpError, for an error status other than 409.
QCoro::Task<QString> LocalSyncManager::initiatePairing(DiscoveredDevice target, bool bridgeMove,
                                                       QString pairingType)
{
    State& s = *d;
    const auto alive = s.guard();
    const bool sharing = pairingType == SyncPairingService::kTypeSharing;
    const QString own = co_await s.ownId();
    const QString ownName = co_await s.in.deviceInfo.getDeviceName();
    // Sharing and own-device sync use separate key pairs, and the pairing type picks which public
    // key the other side receives and stores. confirmIncomingPairing makes the same choice for its
    // own key.
    const auto ownKey = co_await s.in.secureStore.read(sharing ? SyncKeyRotation::kSharingPublicKey
                                                               : SyncKeyRotation::kSyncPublicKey);
    alive.check();
    // Checked before anything is sent. The address is compared as well as the id, because the
    // target could carry another id and still point at this device's own server.
    if (target.deviceId == own || s.presence.isOwnServer(SyncEndpoint{target.host, target.port})) {
        throw PairingException(PairingFailureReason::selfDevice, sharing);
    }
    const auto live = co_await s.resolveLivePairingTarget(target);
    alive.check();
    if (!live) {
        throw PairingException(PairingFailureReason::unreachable, sharing);
    }
    if (!sharing) {
        if (const auto name = co_await s.probeDoubleBridge(*live)) {
            throw PairingException(PairingFailureReason::wouldDoubleBridge, false, name);
        }
        alive.check();
    }
    if (target.deviceId != own) {
        s.peers.rememberAddress(target.deviceId, SyncEndpoint{live->host, live->port});
    }
    // The state is set before the request goes out, because the other device can refuse while this
    // coroutine still waits for the reply. onPairRejected accepts a refusal only with an active
    // code, a matching target id and a matching host, so all three have to be in place. The host
    // is the one that answered the lookup, not the one the caller passed, which may be outdated.
    const QString code = s.services.pairing->generatePairingCode();
    m_activePairingCode = code;
    m_pairingRejected = false;
    m_pairingRefusal.reset();
    s.pairingTargetId = target.deviceId;
    s.pairingTargetHost = live->host;
    // A moved connection becomes this device's own once the other side confirms.
    s.takeOverOnPairComplete = sharing && bridgeMove;
    Q_EMIT pairingStateChanged();
    s.notify();

    const QString email = s.in.vault.userEmail ? s.in.vault.userEmail().value_or(QString()) : QString();
    const auto title = co_await ownVaultTitle();
    alive.check();
    const QString userHash = sharing ? hashUserId(email) : QString();
    // The responder rebuilds this identity from the body sent below, reading absent fields as
    // empty strings. Fields must therefore agree on both paths: the user hash is empty here
    // exactly when userIdHash is left out of the body, and a missing vault title is an empty
    // string here and absent there. Change one together with the other.
    const PairingIdentity identity{own,   ownName,  ownKey.value_or(QString()),
                                   email, userHash, title.value_or(QString())};
    // Yields the public share of the key exchange, which the body carries. The code itself is not
    // put into the body: it goes back to the caller to be shown, and the user types it on the
    // other device.
    const QString share =
        s.services.pairing->startInitiatorExchange(bridgeMove, identity, pairingType, target.deviceId);
    Json body{{"deviceId", own.toStdString()},
              {"deviceName", ownName.toStdString()},
              {"pairingType", pairingType.toStdString()},
              {"pairingShare", share.toStdString()},
              {"targetDeviceId", target.deviceId.toStdString()},
              {"env", "prod"},
              {"contactEmail", email.toStdString()}};
    body["syncPublicKey"] = ownKey ? Json(ownKey->toStdString()) : Json(nullptr);
    if (title) {
        body["vaultTitle"] = title->toStdString();
    }
    if (sharing) {
        body["userIdHash"] = userHash.toStdString();
    }
    if (bridgeMove) {
        body["bridgeMove"] = true;
    }
    // Undoes the visible part of a start that failed. With the code cleared, onPairRejected
    // ignores a refusal that arrives late for this attempt.
    auto failStart = [this]() {
        m_activePairingCode.reset();
        Q_EMIT pairingStateChanged();
        d->notify();
    };
    SyncReply reply;
    try {
        reply = co_await s.in.network.send(SyncEndpoint{live->host, live->port}, QByteArrayLiteral("POST"),
                                           jsonRequest(QStringLiteral("/pair/initiate"), body, own),
                                           kInitiateTimeoutMs);
    } catch (const SyncTransportError&) {
        alive.check();
        failStart();
        throw PairingException(PairingFailureReason::unreachable, sharing);
    }
    alive.check();
    if (reply.ok()) {
        co_return code;
    }
    failStart();
    // Only a 409 carries a pairing reason in its error code. Other statuses are passed on with
    // route and code as SyncHttpError. Within the 409 group, a code not listed below ends up as
    // selfDevice.
    if (reply.status != 409) {
        throw SyncHttpError(reply.status, QStringLiteral("/pair/initiate"), reply.errorCode());
    }
    const QString error = reply.errorCode().value_or(QString());
    if (error == QLatin1String("wrong_device")) {
        throw PairingException(PairingFailureReason::wrongDevice, sharing);
    }
    if (error == QLatin1String("wrong_environment")) {
        throw PairingException(PairingFailureReason::wrongEnvironment, sharing);
    }
    if (error == QLatin1String("same_user")) {
        throw PairingException(PairingFailureReason::sameUser, sharing);
    }
    if (error == QLatin1String("different_user")) {
        throw PairingException(PairingFailureReason::differentUser, sharing);
    }
    // This reason is reported as a sharing failure whatever the pairing type, and it brings the
    // name of the existing connection's device when the answer contains one as a string.
    if (error == QLatin1String("already_connected")) {
        const auto object = reply.jsonObject();
        throw PairingException(PairingFailureReason::alreadyConnected, true,
                               object ? textOf(*object, "existingDeviceName") : std::nullopt);
    }
    if (error == QLatin1String("pairing_in_progress")) {
        throw PairingException(PairingFailureReason::pairingBusy, sharing);
    }
    throw PairingException(PairingFailureReason::selfDevice, sharing);
}

// Completes a pairing as the device where the code is typed. It locates the initiator, answers its
// key share using the code, posts /pair/confirm and stores the peer only after the initiator's own
// confirmation has been verified. The pending request is cleared only on success: after a thrown
// failure or a false result this method leaves it in place, so the user can try again.
QCoro::Task<bool> LocalSyncManager::confirmIncomingPairing(QString code)
{
    State& s = *d;
    const auto alive = s.guard();
    if (!m_incomingPairRequest) {
        co_return false;
    }
    // Worked on as a copy, because onPairCancelled or onPairRequested can clear or replace the
    // member during any of the awaits below.
    const PairRequest request = *m_incomingPairRequest;
    const bool sharing = request.isSharing();
    const QString email = s.in.vault.userEmail ? s.in.vault.userEmail().value_or(QString()) : QString();
    const QString ownHash = hashUserId(email);
    const QString theirHash = request.userIdHash.value_or(QString());
    // The two pairing types treat a missing user hash differently. Sharing needs proof of another
    // person, so an absent hash is refused like an equal one. Own-device pairing refuses only a
    // hash that is present and different; an absent one passes, since initiatePairing sends none
    // for that type.
    if (sharing && (theirHash.isEmpty() || theirHash == ownHash)) {
        throw PairingException(PairingFailureReason::sameUser, true);
    }
    if (!sharing && !theirHash.isEmpty() && theirHash != ownHash) {
        throw PairingException(PairingFailureReason::differentUser, false);
    }
    const QString own = co_await s.ownId();
    const auto ownKey = co_await s.in.secureStore.read(sharing ? SyncKeyRotation::kSharingPublicKey
                                                               : SyncKeyRotation::kSyncPublicKey);
    alive.check();
    // The share and the own public key are dereferenced further down, so both must exist before
    // the exchange starts.
    if (!request.pairingShare || !ownKey) {
        throw PairingException(PairingFailureReason::notVerified, sharing);
    }
    // Looks for the initiator from the freshest source to the oldest: online, nearby, sharing
    // devices, then the address it last answered at. Whatever is found is merely a starting point,
    // as resolveLivePairingTarget still has to get an answer from it.
    std::optional<DiscoveredDevice> initiator = s.peers.onlineEntry(request.deviceId);
    if (!initiator) {
        initiator = s.peers.nearbyEntry(request.deviceId);
    }
    if (!initiator) {
        for (const auto& dd : s.services.discovery->currentSharingDevices()) {
            if (dd.deviceId == request.deviceId) {
                initiator = dd;
            }
        }
    }
    if (!initiator && s.peers.hasLastKnownAddress(request.deviceId)) {
        // Reached without discovery: the address it last answered at.
        initiator = s.presence.presenceEntry(request.deviceId, request.deviceName,
                                             *s.peers.lastKnownAddress(request.deviceId));
    }
    if (!initiator && !request.remoteAddress.isEmpty() && !s.in.discovery.isAvailable()) {
        // Discovery is off here: look for the initiator's server on the address the request came from.
        initiator = s.presence.presenceEntry(request.deviceId, request.deviceName,
                                             SyncEndpoint{request.remoteAddress, 0});
    }
    if (!initiator) {
        co_return false;
    }
    if (request.deviceId == own || s.presence.isOwnServer(SyncEndpoint{initiator->host, initiator->port})) {
        throw PairingException(PairingFailureReason::selfDevice, sharing);
    }
    const auto live = co_await s.resolveLivePairingTarget(*initiator);
    alive.check();
    if (!live) {
        throw PairingException(PairingFailureReason::unreachable, sharing);
    }
    const QString ownName = co_await s.in.deviceInfo.getDeviceName();
    const auto title = co_await ownVaultTitle();
    alive.check();
    // Mirrors the identity the initiator built in initiatePairing, in the same field order and
    // with empty strings for absent values. The responder identity follows the same rule: its hash
    // is filled for sharing alone, just as the body carries userIdHash for sharing alone.
    const PairingIdentity initiatorIdentity{request.deviceId,
                                            request.deviceName,
                                            request.syncPublicKey,
                                            request.contactEmail.value_or(QString()),
                                            theirHash,
                                            request.vaultTitle.value_or(QString())};
    const PairingIdentity responder{
        own, ownName, *ownKey, email, sharing ? ownHash : QString(), title.value_or(QString())};
    std::optional<ResponderKeys> keys;
    try {
        // Gives this side's share and the keys derived from the typed code. The body sends
        // confirmationB as this side's proof; the initiator's reply must later pass verifyA. An
        // exception here is reported as notVerified, and nothing has been sent or stored by then.
        keys = s.services.pairing->respondToInitiator(request.bridgeMove, code, initiatorIdentity,
                                                      *request.pairingShare, request.pairingType, responder);
    } catch (const std::exception&) {
        throw PairingException(PairingFailureReason::notVerified, sharing);
    }
    Json body{{"deviceId", own.toStdString()},
              {"deviceName", ownName.toStdString()},
              {"syncPublicKey", ownKey->toStdString()},
              {"pairingShare", keys->share.toStdString()},
              {"confirmation", QString::fromLatin1(keys->keys.confirmationB().toBase64()).toStdString()},
              {"targetDeviceId", request.deviceId.toStdString()},
              {"env", "prod"},
              {"pairingType", request.pairingType.toStdString()},
              {"contactEmail", email.toStdString()}};
    if (title) {
        body["vaultTitle"] = title->toStdString();
    }
    if (sharing) {
        body["userIdHash"] = ownHash.toStdString();
    } else {
        // Sent for own-device pairing only, so that the initiator can compare the people both
        // devices are connected to. It answers a clash with would_double_bridge, which is turned
        // into a PairingException below. This is the check that also covers devices
        // probeDoubleBridge could not ask.
        Json hashes = Json::array();
        for (const QString& h : co_await s.services.contactBook->realBridgeUserHashes()) {
            hashes.push_back(h.toStdString());
        }
        alive.check();
        body["bridgeUserHashes"] = hashes;
    }
    std::optional<SyncReply> reply;
    // Up to three attempts with the same body, repeated only when no answer came back; an HTTP
    // error is an answer and ends the loop. The pauses are 1 second after the first failure and 2
    // after the second, with none after the third. Should all three use up their 60 seconds, the
    // user waits about 183 seconds before unreachable is reported.
    for (int attempt = 1; attempt <= 3 && !reply; ++attempt) {
        try {
            reply = co_await s.in.network.send(
                SyncEndpoint{live->host, live->port}, QByteArrayLiteral("POST"),
                jsonRequest(QStringLiteral("/pair/confirm"), body, own), kConfirmTimeoutMs);
        } catch (const SyncTransportError&) {
        }
        alive.check();
        // The pause sits after the handler because C++ does not allow co_await inside a catch
        // block.
        if (!reply && attempt < 3) {
            co_await s.sleep(attempt * 1000);
            alive.check();
        }
    }
    if (!reply) {
        throw PairingException(PairingFailureReason::unreachable, sharing);
    }
    const auto answer = reply->jsonObject();
    if (!reply->ok()) {
        const QString error = reply->errorCode().value_or(QString());
        switch (reply->status) {
        case 401:
            // A 401 that brings a new share means the code was wrong but the initiator accepts
            // another try. The new share replaces the old one in the pending request, so the next
            // call answers the renewed exchange. A 401 without a share, like a 410, means this
            // code is finished and the other device has to show a new one.
            if (const auto renewed = answer ? textOf(*answer, "pairingShare") : std::nullopt) {
                m_incomingPairRequest->pairingShare = *renewed;
                throw PairingException(PairingFailureReason::invalidCode, sharing);
            }
            throw PairingException(PairingFailureReason::codeExpired, sharing);
        case 410:
            throw PairingException(PairingFailureReason::codeExpired, sharing);
        case 409:
            if (error == QLatin1String("wrong_environment")) {
                throw PairingException(PairingFailureReason::wrongEnvironment, sharing);
            }
            if (error == QLatin1String("would_double_bridge")) {
                throw PairingException(PairingFailureReason::wouldDoubleBridge, false,
                                       answer ? textOf(*answer, "existingDeviceName") : std::nullopt);
            }
            if (error == QLatin1String("already_connected")) {
                throw PairingException(PairingFailureReason::alreadyConnected, true,
                                       answer ? textOf(*answer, "existingDeviceName") : std::nullopt);
            }
            throw PairingException(PairingFailureReason::wrongDevice, sharing);
        default:
            throw PairingException(PairingFailureReason::notVerified, sharing);
        }
    }
    // The last check before anything is stored: the initiator must prove that it reached the same
    // keys. Decoding is strict, so a character outside the base64 alphabet fails the pairing
    // instead of being skipped. A missing confirmation becomes an empty byte array and is left to
    // verifyA.
    const auto confirmation = answer ? textOf(*answer, "confirmation") : std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(confirmation.value_or(QString()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !keys->keys.verifyA(decoded.decoded)) {
        throw PairingException(PairingFailureReason::notVerified, sharing);
    }
    // Stored pairing times are wall-clock times, as the server stamps its own.
    const qint64 at = QDateTime::currentMSecsSinceEpoch();
    if (sharing) {
        // A contact is identified by the other device's id, while userIdHash ties it to the person
        // behind that device. The contact is saved before reconcileSharingContact settles which
        // connection serves as that person's gateway, and the request's bridgeMove flag decides
        // whether a switched connection is adopted too.
        db::SharingContact contact;
        contact.contactId = request.deviceId;
        contact.contactName = request.deviceName;
        contact.publicKey = request.syncPublicKey;
        contact.userIdHash = theirHash;
        contact.contactEmail =
            request.contactEmail ? db::Nullable<QString>(*request.contactEmail) : db::Nullable<QString>();
        contact.pairedAt = at;
        contact.isActive = true;
        contact.autoSync = true;
        contact.isGateway = true;
        contact.vaultTitle =
            request.vaultTitle ? db::Nullable<QString>(*request.vaultTitle) : db::Nullable<QString>();
        co_await s.services.contactBook->addContact(contact);
        alive.check();
        co_await s.reconcileSharingContact(contact, request.bridgeMove);
        alive.check();
        if (s.in.sharing) {
            s.in.sharing->contactSync().announcePaired(contact);
        }
    } else {
        if (s.services.attestations) {
            co_await s.services.attestations->notePaired();
            alive.check();
        }
        db::AllowedDevice device;
        device.deviceId = request.deviceId;
        device.deviceName = request.deviceName;
        device.publicKey = request.syncPublicKey;
        device.pairedAt = at;
        device.autoSync = true;
        device.isActive = true;
        // An empty address is stored as null, so absent and empty do not become two different
        // states in the table.
        device.userEmail = request.contactEmail && !request.contactEmail->isEmpty()
                               ? db::Nullable<QString>(*request.contactEmail)
                               : db::Nullable<QString>();
        device.vaultTitle =
            request.vaultTitle ? db::Nullable<QString>(*request.vaultTitle) : db::Nullable<QString>();
        co_await s.services.registry->repairDevice(device);
        co_await s.services.registry->setVaultTitle(device.deviceId, request.vaultTitle);
        co_await s.services.registry->forgetPeerUnpairs(device.deviceId);
        alive.check();
        // Clears what is left over from an earlier pairing with the same device: its absence, a
        // running-sync mark and a recorded failure. onPairCompleted does the same on the
        // initiator's side. The address stored here is the one that has just answered.
        s.peers.noteBack(device.deviceId);
        s.runs.markDeviceSyncing(device.deviceId, false);
        s.peers.dropFailure(device.deviceId);
        s.peers.rememberAddress(device.deviceId, SyncEndpoint{live->host, live->port});
    }
    m_lastPairedPeer =
        PairedPeer{request.deviceId, request.deviceName, request.contactEmail, request.vaultTitle};
    // The request is held in two places, here and in the server, and both are cleared together.
    // The signals follow the awaited refresh of the paired devices, so slots that read the
    // manager's state run after the reload.
    m_incomingPairRequest.reset();
    s.services.server->clearPendingPairRequest();
    co_await s.presence.refreshPairedDevices();
    alive.check();
    Q_EMIT incomingPairRequestChanged();
    Q_EMIT pairingStateChanged();
    s.notify();
    if (!sharing) {
        s.presence.convergePeerPresence({request.deviceId});
    }
    co_await s.syncJustPairedPeer(request.deviceId, sharing, true);
    co_return true;
}

// Drops the request locally first, so the dialog can close at once whatever the network does. The
// notice to the initiator is a single attempt, sent only when discovery currently shows that
// device as online or nearby; an undelivered refusal is not retried.
QCoro::Task<void> LocalSyncManager::rejectIncomingPairing()
{
    State& s = *d;
    const auto alive = s.guard();
    const std::optional<PairRequest> request = m_incomingPairRequest;
    m_incomingPairRequest.reset();
    if (s.services.server) {
        s.services.server->clearPendingPairRequest();
    }
    Q_EMIT incomingPairRequestChanged();
    s.notify();
    if (!request) {
        co_return;
    }
    std::optional<DiscoveredDevice> initiator = s.peers.onlineEntry(request->deviceId);
    if (!initiator) {
        initiator = s.peers.nearbyEntry(request->deviceId);
    }
    if (!initiator) {
        co_return;
    }
    try {
        const QString own = co_await s.ownId();
        SyncRequest r;
        r.route = QStringLiteral("/pair/reject");
        r.setHeader("X-Device-Id", own.toUtf8());
        co_await s.in.network.send(SyncEndpoint{initiator->host, initiator->port}, QByteArrayLiteral("POST"),
                                   r, kCancelTimeoutMs);
    } catch (const std::exception&) {
    }
}

// Counts open dialogs instead of keeping a flag, so closing one of two still reports the request
// as shown. The count stops at zero: if an unmatched close took it to -1, the next open would give
// 0 and the visible dialog would be reported as hidden.
void LocalSyncManager::noteIncomingPairingShown(bool shown)
{
    m_incomingPairingDialogs = std::max(0, m_incomingPairingDialogs + (shown ? 1 : -1));
    if (d->services.server) {
        d->services.server->setPendingPairShown(m_incomingPairingDialogs > 0);
    }
}

// Ends a pairing this device started. Local state goes first: without a target id or code, a
// refusal arriving afterwards is ignored by onPairRejected, and the invalidated code is withdrawn
// from the pairing service. Telling the target is one attempt whose failure is dropped; with no
// target given the cancel stays local.
QCoro::Task<void> LocalSyncManager::cancelPairing(std::optional<DiscoveredDevice> target)
{
    State& s = *d;
    const auto alive = s.guard();
    m_activePairingCode.reset();
    s.pairingTargetId.reset();
    if (s.services.pairing) {
        s.services.pairing->invalidateCode();
    }
    Q_EMIT pairingStateChanged();
    s.notify();
    if (!target) {
        co_return;
    }
    try {
        const QString own = co_await s.ownId();
        SyncRequest r;
        r.route = QStringLiteral("/pair/cancel");
        r.setHeader("X-Device-Id", own.toUtf8());
        co_await s.in.network.send(SyncEndpoint{target->host, target->port}, QByteArrayLiteral("POST"), r,
                                   kCancelTimeoutMs);
    } catch (const std::exception&) {
    }
}

QList<DiscoveredDevice> LocalSyncManager::unpairedNearbyDevices() const
{
    return d->presence.unpairedNearbyDevices();
}

// ---------------------------------------------------------------- server pairing events

void LocalSyncManager::State::onPairRequested(PairRequest request)
{
    q.m_incomingPairRequest = std::move(request);
    Q_EMIT q.incomingPairRequestChanged();
    notify();
}

// Compares ids because a cancellation may arrive after another device's request has taken the
// place of the first; that newer request must stay.
void LocalSyncManager::State::onPairCancelled(QString deviceId)
{
    if (q.m_incomingPairRequest && q.m_incomingPairRequest->deviceId == deviceId) {
        q.m_incomingPairRequest.reset();
        Q_EMIT q.incomingPairRequestChanged();
        notify();
    }
}

void LocalSyncManager::State::onPairRejected(QString deviceId, QString remoteAddress)
{
    // Only the device this pairing was started with may reject it, from where it answered: its
    // id is advertised on the network, so the id alone proves nothing.
    if (!q.m_activePairingCode || !pairingTargetId || *pairingTargetId != deviceId ||
        !LocalSyncNetwork::isSameHost(pairingTargetHost, remoteAddress)) {
        qCInfo(lcSync) << "Ignoring a pairing refusal that does not come from the pairing's target";
        return;
    }
    q.m_activePairingCode.reset();
    q.m_pairingRejected = true;
    pairingTargetId.reset();
    services.pairing->invalidateCode();
    Q_EMIT q.pairingStateChanged();
    notify();
}

// The initiator's end of an own-device pairing, run once its server has accepted the confirmation.
// It matches the closing steps of confirmIncomingPairing: publish the peer, drop the leftovers of
// an earlier pairing, reload the paired devices, then signal and start the first sync.
QCoro::Task<void> LocalSyncManager::State::onPairCompleted(db::AllowedDevice device)
{
    const auto alive = guard();
    q.m_lastPairedPeer =
        PairedPeer{device.deviceId, device.deviceName,
                   device.userEmail ? std::optional<QString>(*device.userEmail) : std::nullopt,
                   device.vaultTitle ? std::optional<QString>(*device.vaultTitle) : std::nullopt};
    q.m_activePairingCode.reset();
    pairingTargetId.reset();
    peers.noteBack(device.deviceId);
    peers.dropFailure(device.deviceId);
    runs.markDeviceSyncing(device.deviceId, false);
    co_await presence.refreshPairedDevices();
    alive.check();
    Q_EMIT q.pairingStateChanged();
    notify();
    presence.convergePeerPresence({device.deviceId});
    co_await syncJustPairedPeer(device.deviceId, false, true);
}

// Does nothing in a setup without sharing. Failures are logged and not passed on, because both
// callers have already completed the pairing and still have to announce the contact and signal the
// views.
QCoro::Task<void> LocalSyncManager::State::reconcileSharingContact(db::SharingContact contact,
                                                                   bool adoptSwitched)
{
    if (!in.sharing) {
        co_return;
    }
    // The new connection becomes the person's gateway here; a failure leaves the pairing in place.
    try {
        co_await in.sharing->gateways().reconcileSharingContact(contact);
        if (adoptSwitched && !contact.userIdHash.isEmpty()) {
            co_await in.sharing->gateways().adoptSwitchedConnection(contact.contactId, contact.userIdHash);
        }
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Settling the new connection failed:" << e.what();
    }
}

// The initiator's end of a sharing pairing. It reconciles the contact without adoption, since a
// moved connection is taken over here by takeOverConnectionLocally, whereas the confirming side
// adopts it inside reconcileSharingContact. The contact is announced only after both steps.
QCoro::Task<void> LocalSyncManager::State::onPairCompletedSharing(db::SharingContact contact)
{
    q.m_lastPairedPeer =
        PairedPeer{contact.contactId, contact.contactName,
                   contact.contactEmail ? std::optional<QString>(*contact.contactEmail) : std::nullopt,
                   contact.vaultTitle ? std::optional<QString>(*contact.vaultTitle) : std::nullopt};
    q.m_activePairingCode.reset();
    pairingTargetId.reset();
    const auto alive = guard();
    co_await reconcileSharingContact(contact, false);
    alive.check();
    // The wish to take over, noted by initiatePairing, is read and reset in one step, so it
    // applies to one completion and cannot carry over to a later contact. A contact without a user
    // hash cannot be matched to a person and is not taken over.
    if (std::exchange(takeOverOnPairComplete, false) && in.sharing && !contact.userIdHash.isEmpty()) {
        try {
            co_await in.sharing->gateways().takeOverConnectionLocally(contact.contactId, contact.userIdHash);
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "Taking over the moved connection failed:" << e.what();
        }
        alive.check();
    }
    if (in.sharing) {
        in.sharing->contactSync().announcePaired(contact);
    }
    Q_EMIT q.pairingStateChanged();
    notify();
    co_return;
}

// Starts the first sync after a pairing, or does nothing while local sync is off or stopped. A new
// contact is covered by queueing an item-change run. A new own device gets its own run as a
// background task, so the pairing call returns without waiting for the data to be exchanged.
QCoro::Task<void> LocalSyncManager::State::syncJustPairedPeer(QString deviceId, bool isSharing, bool announce)
{
    if (!flags.running || !flags.enabled) {
        co_return;
    }
    if (isSharing) {
        runs.enqueue(SyncEvent{SyncReason::itemChange, std::nullopt, {}});
        co_return;
    }
    tasks.start(
        [](State& s, QString id, bool announce) -> QCoro::Task<void> {
            const auto alive = s.guard();
            const SyncResult result = co_await s.runs.runSync(id, false, false, false, true);
            alive.check();
            // The siblings are synced only after a successful first run, so a peer that could not
            // be reached does not set off runs with all the others.
            if (result.success && announce) {
                s.announcePairingToSiblings(id);
            }
        }(*this, deviceId, announce),
        "first sync after pairing");
}

// No special message exists for a new pairing; an ordinary sync run with each sibling that is
// online now does the job. The new device itself is left out because its run has just finished,
// and offline siblings are skipped rather than queued here.
void LocalSyncManager::State::announcePairingToSiblings(const QString& newId)
{
    for (const auto& device : peers.paired()) {
        if (device.deviceId != newId && peers.onlineEntry(device.deviceId)) {
            tasks.start(runs.runSync(device.deviceId, false, false, true), "announce pairing");
        }
    }
}

// ---------------------------------------------------------------- removal and unpair notices

QCoro::Task<void> LocalSyncManager::removeDevice(QString deviceId, bool everywhere)
{
    State& s = *d;
    const auto alive = s.guard();
    std::optional<db::AllowedDevice> device = s.peers.pairedDevice(deviceId);
    if (!device) {
        device = co_await s.services.registry->getDevice(deviceId);
        alive.check();
    }
    bool delivered = false;
    if (device) {
        delivered = co_await s.sendUnpairTo(*device, everywhere);
        alive.check();
    }
    // Gives a running sync time to end before the device's records are removed under it. The loop
    // makes at most 25 pauses of 200 ms, 5 seconds in all, and the removal then goes ahead even if
    // a run is still active.
    for (int waited = 0; d->runs.status() == SyncStatus::syncing && waited < 5'000; waited += 200) {
        co_await s.sleep(200);
        alive.check();
    }
    co_await s.services.registry->removeDevice(
        deviceId, everywhere ? QStringLiteral("user-initiated removal from all devices (removeDevice)")
                             : QStringLiteral("user-initiated disconnect from this device (removeDevice)"));
    co_await s.services.engine->fileTransfers().forgetPeer(deviceId);
    alive.check();
    // Removal everywhere goes further than a disconnect: the id is recorded as retired, its
    // version vector is forgotten and the siblings are told. After a plain disconnect those stay
    // as they are, since the device still belongs to the user's other devices.
    if (everywhere) {
        co_await s.services.registry->retired().retire(deviceId, RetiredDeviceRecord::handoff,
                                                       QStringLiteral("user-initiated removal"), s.now());
        co_await s.in.database.versionVectors().forget(deviceId);
        alive.check();
        co_await s.forwardUnpairToMesh(deviceId, deviceId);
        alive.check();
    }
    // Queued only now, after the registry removal. flushPendingDisconnects drops an id whose
    // device is still active, taking it for one paired again, so a notice queued earlier could be
    // lost to a flush running in between.
    if (!delivered) {
        co_await s.queuePendingDisconnect(deviceId, everywhere);
        alive.check();
    }
    co_await s.presence.refreshPairedDevices();
    alive.check();
    s.presence.reprobeAsUnpaired(deviceId);
    if (s.in.sharing && d->peers.paired().isEmpty()) {
        // The people reached only through other own devices are gone with the last of them.
        co_await s.in.sharing->cleanup().dropMeshOnlySharingIfAlone();
        alive.check();
    }
    s.notify();
}

// Returns false when no address is known or the request throws; the callers then keep the notice
// as owed. The body separates the two meanings: removedEverywhere tells the peer it was removed
// from all devices, an empty object that only this connection ended.
QCoro::Task<bool> LocalSyncManager::State::sendUnpairTo(db::AllowedDevice device, bool everywhere)
{
    std::optional<SyncEndpoint> at = peers.bestAddress(device.deviceId);
    if (!at) {
        co_return false;
    }
    try {
        co_await presence.postSignedControl(device, *at, QStringLiteral("/pair/unpair"),
                                            everywhere ? Json{{"removedEverywhere", true}} : Json::object(),
                                            kUnpairTimeoutMs);
        co_return true;
    } catch (const std::exception& e) {
        qCInfo(lcLocalSync) << "Unpair notice to" << device.deviceId << "not delivered:" << e.what();
        co_return false;
    }
}

// Tells the reachable siblings that a device was removed everywhere. The body names the removed
// device, unlike a direct notice, whose subject is the connection itself. Nothing is queued for
// siblings that are away or do not answer.
QCoro::Task<void> LocalSyncManager::State::forwardUnpairToMesh(QString removedId, QString exceptId)
{
    std::vector<QCoro::Task<void>> sends;
    for (const auto& device : peers.paired()) {
        if (device.deviceId == removedId || device.deviceId == exceptId) {
            continue;
        }
        std::optional<SyncEndpoint> at = peers.reachableAt(device.deviceId);
        if (!at) {
            continue;
        }
        // QCoro tasks start running when called, so this loop launches the sends side by side. The
        // values each send needs are passed as parameters, because captures would vanish with the
        // temporary lambda at the first suspension. Errors are caught inside, so one failing
        // sibling does not keep the loop below from awaiting the rest.
        sends.push_back(
            [](State& s, db::AllowedDevice d, SyncEndpoint at, QString removed) -> QCoro::Task<void> {
                try {
                    co_await s.presence.postSignedControl(d, at, QStringLiteral("/pair/unpair"),
                                                          Json{{"removedDeviceId", removed.toStdString()}},
                                                          kForwardTimeoutMs);
                } catch (const std::exception&) {
                }
            }(*this, device, *at, removedId));
    }
    // Waits for sends already under way, so the total is about that of the slowest one: four
    // silent siblings cost roughly 3 seconds, not 12.
    for (auto& send : sends) {
        co_await std::move(send);
    }
}

// The ids of devices still owed an unpair notice, oldest first. The setting is parsed with
// exceptions turned off, and text that is absent, broken or not an array reads as an empty list.
// Entries that are not strings are skipped: ["A", 5, "B"] gives A and B.
QCoro::Task<QStringList> LocalSyncManager::State::pendingDisconnects()
{
    co_await in.settings.ready();
    const auto text = in.settings.find(setting::syncPendingDisconnects);
    QStringList ids;
    if (text && !text->isEmpty()) {
        const auto json = Json::parse(text->toStdString(), nullptr, false);
        if (!json.is_discarded() && json.is_array()) {
            for (const auto& v : json) {
                if (v.is_string()) {
                    ids.append(QString::fromStdString(v.get<std::string>()));
                }
            }
        }
    }
    co_return ids;
}

// The owed notices that must say removed everywhere. It is kept as a setting of its own beside the
// list of owed ids, which alone decides whether a notice is sent; an id found only here has no
// effect on flushPendingDisconnects.
QCoro::Task<QSet<QString>> LocalSyncManager::State::pendingEverywhere()
{
    QStringList list;
    co_await in.settings.ready();
    const auto text = in.settings.find(setting::syncPendingRemovedEverywhere);
    if (text && !text->isEmpty()) {
        const auto json = Json::parse(text->toStdString(), nullptr, false);
        if (!json.is_discarded() && json.is_array()) {
            for (const auto& v : json) {
                if (v.is_string()) {
                    list.append(QString::fromStdString(v.get<std::string>()));
                }
            }
        }
    }
    co_return QSet<QString>(list.begin(), list.end());
}

QCoro::Task<void> LocalSyncManager::State::savePendingDisconnects(QStringList ids)
{
    Json list = Json::array();
    for (const QString& id : ids) {
        list.push_back(id.toStdString());
    }
    co_await in.settings.save(setting::syncPendingDisconnects, QString::fromStdString(list.dump()));
}

QCoro::Task<void> LocalSyncManager::State::savePendingEverywhere(QSet<QString> ids)
{
    // A QSet has no fixed iteration order, so the ids are sorted to give the same stored text for
    // the same set.
    QStringList sorted(ids.begin(), ids.end());
    sorted.sort();
    Json list = Json::array();
    for (const QString& id : sorted) {
        list.push_back(id.toStdString());
    }
    co_await in.settings.save(setting::syncPendingRemovedEverywhere, QString::fromStdString(list.dump()));
}

// Records an owed notice once per device and lets the latest request decide its kind. If A was
// queued as removed everywhere and is then queued as a plain disconnect, A keeps its place in the
// first list and leaves the second.
QCoro::Task<void> LocalSyncManager::State::queuePendingDisconnect(QString deviceId, bool everywhere)
{
    QStringList pending = co_await pendingDisconnects();
    if (!pending.contains(deviceId)) {
        pending.append(deviceId);
        co_await savePendingDisconnects(pending);
    }
    QSet<QString> all = co_await pendingEverywhere();
    if (everywhere) {
        if (!all.contains(deviceId)) {
            all.insert(deviceId);
            co_await savePendingEverywhere(all);
        }
    } else if (all.remove(deviceId)) {
        co_await savePendingEverywhere(all);
    }
}

// Delivers owed unpair notices to devices that are visible now and keeps the rest for a later
// call. One flush runs at a time: the flag is tested and set with no await in between, so a second
// call made while the first is suspended returns at once.
QCoro::Task<void> LocalSyncManager::State::flushPendingDisconnects(QSet<QString> visibleIds)
{
    if (flushingDisconnects || !flags.running) {
        co_return;
    }
    const auto alive = guard();
    flushingDisconnects = true;
    // Resets the flag on every way out, including the early return and an exception. It holds its
    // own copy of the guard because the coroutine may be torn down after the manager is gone, when
    // writing through the State pointer would touch freed memory.
    struct Release {
        State* s;
        TaskGuard alive;
        ~Release()
        {
            if (alive.ownerAlive()) {
                s->flushingDisconnects = false;
            }
        }
    } release{this, alive};
    try {
        const QStringList pending = co_await pendingDisconnects();
        alive.check();
        if (pending.isEmpty()) {
            co_return;
        }
        const QSet<QString> everywhere = co_await pendingEverywhere();
        alive.check();
        QStringList staying;
        for (const QString& id : pending) {
            const auto device = co_await services.registry->getDevice(id);
            alive.check();
            // Such a notice is no longer owed: the device is unknown to the registry, or it is
            // active again because it was paired anew, and an unpair notice would break that new
            // pairing. Leaving the id out of staying removes it from the queue.
            if (!device || device->isActive) {
                continue;
            }
            if (!visibleIds.contains(id)) {
                staying.append(id);
                continue;
            }
            if (!co_await sendUnpairTo(*device, everywhere.contains(id))) {
                staying.append(id);
            }
            alive.check();
        }
        // staying is drawn from pending, so a smaller size is enough to show a change, and an
        // unchanged queue is not rewritten. Example: of A, B and C, A was paired again, B received
        // its notice and C is not visible. C alone stays, and it keeps its everywhere mark if it
        // had one.
        if (staying.size() < pending.size()) {
            QSet<QString> reduced;
            for (const QString& id : staying) {
                if (everywhere.contains(id)) {
                    reduced.insert(id);
                }
            }
            co_await savePendingDisconnects(staying);
            co_await savePendingEverywhere(reduced);
        }
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "Flushing owed unpair notices failed:" << e.what();
    }
}

// Sends a plain unpair notice to the given devices side by side. The targets bring their addresses
// along, so nothing is looked up in the peer list here. Failures are dropped and not queued for
// later.
QCoro::Task<void> LocalSyncManager::State::notifyUnpairToAll(QList<UnpairTarget> targets)
{
    std::vector<QCoro::Task<void>> sends;
    for (const UnpairTarget& t : targets) {
        sends.push_back([](State& s, UnpairTarget t) -> QCoro::Task<void> {
            try {
                co_await s.presence.postSignedControl(t.device, t.at, QStringLiteral("/pair/unpair"),
                                                      Json::object(), kForwardTimeoutMs);
            } catch (const std::exception&) {
            }
        }(*this, t));
    }
    for (auto& send : sends) {
        co_await std::move(send);
    }
}

// Handles an unpair notice received from a peer. A forwarded one comes from a sibling and names a
// third device that was removed everywhere, so that id is retired and its vectors are cleared as
// well. In all cases the paired list is reloaded, old failures are dropped and the devices
// concerned are probed again as unpaired.
QCoro::Task<void> LocalSyncManager::State::onUnpaired(UnpairNotice notice)
{
    const auto alive = guard();
    if (notice.forwarded) {
        co_await services.registry->retired().retire(
            notice.removedDeviceId, RetiredDeviceRecord::handoff,
            QStringLiteral("user-initiated removal (forwarded /pair/unpair)"), now());
        co_await in.database.versionVectors().forget(notice.removedDeviceId);
        co_await services.vectors->clearPeerVector(notice.removedDeviceId);
        alive.check();
    }
    // Collected before the refresh reloads the paired list, since devices that drop out of it
    // there still need their failure cleared and a new probe. Being removed everywhere concerns
    // all own devices, otherwise just the one named in the notice.
    QStringList affected;
    if (notice.everywhere) {
        for (const auto& device : peers.paired()) {
            affected.append(device.deviceId);
        }
    } else {
        affected.append(notice.removedDeviceId);
    }
    co_await presence.refreshPairedDevices();
    alive.check();
    // When the whole paired list was taken, the named device may already be missing from it, so it
    // is added here without creating a duplicate.
    if (!affected.contains(notice.removedDeviceId)) {
        affected.append(notice.removedDeviceId);
    }
    for (const QString& id : affected) {
        peers.dropFailure(id);
        presence.reprobeAsUnpaired(id);
    }
    if (in.sharing && peers.paired().isEmpty()) {
        // The people reached only through the own device that just left are gone with it.
        co_await in.sharing->cleanup().dropMeshOnlySharingIfAlone();
        alive.check();
    }
    notify();
}

} // namespace quorvan::sync
