#include "services/local_sync/device_pairing.h"

#include "database/db/app_database.h"
#include "foundation/runtime/secure_store.h"
#include "services/app/device_info_service.h"
#include "services/local_sync/local_sync_network.h"
#include "services/local_sync/peer_presence.h"
#include "services/local_sync/sync_runs.h"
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

constexpr int kProbeTimeoutMs = 5'000;
constexpr int kInitiateTimeoutMs = 60'000;
constexpr int kConfirmTimeoutMs = 60'000;
constexpr int kCancelTimeoutMs = 3'000;
// While the asked device is pairing with another, this device asks again well within the time
// the asked device keeps its place in line, for as long as a user waits with the screen open.
constexpr qint64 kAskAgainMs = 5'000;
constexpr qint64 kBusyWaitMs = 120'000;
constexpr qint64 kWaitStepMs = 250;

bool isBusyReply(const SyncReply& reply)
{
    return reply.status == 409 && reply.errorCode() == QLatin1String("pairing_in_progress");
}

std::optional<QString> textOf(const Json& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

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

DevicePairing::DevicePairing(const LocalSyncContext& context, PeerPresence& presence, SyncRuns& runs)
    : LocalSyncPart(context), m_presence(presence), m_runs(runs)
{
}

QString DevicePairing::ownEmail() const
{
    return m_in.vault.userEmail ? m_in.vault.userEmail().value_or(QString()) : QString();
}

std::optional<std::chrono::milliseconds> DevicePairing::pairingCodeTimeRemaining() const
{
    if (!m_services.pairing || !m_activePairingCode) {
        return std::nullopt;
    }
    return m_services.pairing->codeTimeRemaining();
}

void DevicePairing::clearPairingState()
{
    const bool hadRequest = m_incomingPairRequest.has_value();
    m_incomingPairRequest.reset();
    m_activePairingCode.reset();
    m_pairingRefusal.reset();
    m_pairingRejected = false;
    m_pairingTargetId.reset();
    if (m_services.pairing) {
        m_services.pairing->invalidateCode();
    }
    if (m_services.server) {
        m_services.server->pairingDesk().clear();
    }
    if (hadRequest) {
        m_notices.incomingPairRequestChanged();
    }
    m_notices.pairingStateChanged();
}

void DevicePairing::onAlreadyConnected(QString existingName)
{
    m_activePairingCode.reset();
    m_pairingRefusal = PairingException(PairingFailureReason::alreadyConnected, true, existingName);
    m_notices.pairingStateChanged();
    notify();
}

QCoro::Task<std::optional<DiscoveredDevice>> DevicePairing::resolveLivePairingTarget(DiscoveredDevice device)
{
    const auto alive = m_tasks.guard();
    QList<SyncEndpoint> candidates{SyncEndpoint{device.host, device.port}};
    std::optional<DiscoveredDevice> live = m_peers.onlineEntry(device.deviceId);
    if (!live) {
        live = m_peers.nearbyEntry(device.deviceId);
    }
    if (!live) {
        for (const auto& d : m_services.discovery->currentSharingDevices()) {
            if (d.deviceId == device.deviceId) {
                live = d;
            }
        }
    }
    if (live) {
        candidates.append(SyncEndpoint{live->host, live->port});
    }
    std::optional<SyncEndpoint> remembered = m_peers.lastKnownAddress(device.deviceId);
    if (!remembered) {
        remembered = m_peers.sharingAddress(device.deviceId);
    }
    if (remembered) {
        candidates.append(*remembered);
    }
    const auto at = co_await m_presence.findServerOf(device.deviceId, candidates, false);
    alive.check();
    if (!at) {
        co_return std::nullopt;
    }
    co_return m_presence.presenceEntry(device.deviceId, device.deviceName, *at);
}

QCoro::Task<std::optional<QString>> DevicePairing::probeDoubleBridge(DiscoveredDevice device)
{
    const auto alive = m_tasks.guard();
    try {
        const QStringList mine = co_await m_services.contactBook->realBridgeUserHashes();
        alive.check();
        if (mine.isEmpty()) {
            co_return std::nullopt;
        }
        // Answered only to a device the target already knows, by a request signed as that
        // device; a target this device is not paired with is not asked, and the confirmation on
        // this device's own server catches a double bridge.
        const auto paired = m_peers.pairedDevice(device.deviceId);
        if (!paired) {
            co_return std::nullopt;
        }
        const QString own = co_await ownId();
        alive.check();
        const QString route = QStringLiteral("/sharing/bridges");
        const Json signedBody =
            co_await m_services.engine->signedControlBody(route, Payload::object(), *paired);
        alive.check();
        SyncRequest request;
        request.route = route;
        request.setHeader("X-Device-Id", own.toUtf8());
        request.setHeader("X-Target-Device-Id", device.deviceId.toUtf8());
        request.body = QByteArray::fromStdString(signedBody.dump());
        const SyncReply reply = co_await m_in.network.send(
            SyncEndpoint{device.host, device.port}, QByteArrayLiteral("GET"), request, kProbeTimeoutMs);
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
        for (const QString& hash : mine) {
            if (!theirs.contains(hash)) {
                continue;
            }
            const auto gateway = co_await m_services.contactBook->activeGatewayForUser(hash);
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

QCoro::Task<QString> DevicePairing::initiatePairing(DiscoveredDevice target, bool bridgeMove,
                                                    QString pairingType)
{
    const auto alive = m_tasks.guard();
    const bool sharing = pairingType == SyncPairingService::kTypeSharing;
    const QString own = co_await ownId();
    const QString ownName = co_await m_in.deviceInfo.getDeviceName();
    const auto ownKey = co_await m_in.secureStore.read(sharing ? SyncKeyRotation::kSharingPublicKey
                                                               : SyncKeyRotation::kSyncPublicKey);
    alive.check();
    if (target.deviceId == own || m_presence.isOwnServer(SyncEndpoint{target.host, target.port})) {
        throw PairingException(PairingFailureReason::selfDevice, sharing);
    }
    const auto live = co_await resolveLivePairingTarget(target);
    alive.check();
    if (!live) {
        throw PairingException(PairingFailureReason::unreachable, sharing);
    }
    if (!sharing) {
        if (const auto name = co_await probeDoubleBridge(*live)) {
            throw PairingException(PairingFailureReason::wouldDoubleBridge, false, name);
        }
        alive.check();
    }
    if (target.deviceId != own) {
        m_peers.rememberAddress(target.deviceId, SyncEndpoint{live->host, live->port});
    }
    // A new code replaces the running one: the device that one was shown for is told so.
    if (m_activePairingCode && m_pairingTargetId && *m_pairingTargetId != target.deviceId) {
        m_tasks.start(sendPairCancel(SyncEndpoint{m_pairingTargetHost, m_pairingTargetPort}),
                      "withdrawing the earlier pairing request");
    }
    const QString code = m_services.pairing->generatePairingCode();
    m_activePairingCode = code;
    m_pairingRejected = false;
    m_pairingRefusal.reset();
    m_pairingTargetId = target.deviceId;
    m_pairingTargetHost = live->host;
    m_pairingTargetPort = live->port;
    // A moved connection becomes this device's own once the other side confirms.
    m_takeOverOnPairComplete = sharing && bridgeMove;
    m_notices.pairingStateChanged();
    notify();

    const QString email = ownEmail();
    const auto title = ownVaultTitle();
    alive.check();
    const QString userHash = sharing ? hashUserId(email) : QString();
    const PairingIdentity identity{own,   ownName,  ownKey.value_or(QString()),
                                   email, userHash, title.value_or(QString())};
    const QString share =
        m_services.pairing->startInitiatorExchange(bridgeMove, identity, pairingType, target.deviceId);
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
    auto failStart = [this]() {
        m_activePairingCode.reset();
        m_notices.pairingStateChanged();
        notify();
    };
    // Cancelled, or replaced by a pairing started since: what shows now is not this one's.
    const auto stillOurs = [this, code] { return m_activePairingCode == code; };
    const qint64 waitEnds = now() + kBusyWaitMs;
    SyncReply reply;
    for (;;) {
        try {
            reply = co_await m_in.network.send(
                SyncEndpoint{live->host, live->port}, QByteArrayLiteral("POST"),
                jsonRequest(QStringLiteral("/pair/initiate"), body, own), kInitiateTimeoutMs);
        } catch (const SyncTransportError&) {
            alive.check();
            if (stillOurs()) {
                failStart();
            }
            throw PairingException(PairingFailureReason::unreachable, sharing);
        }
        alive.check();
        if (!isBusyReply(reply) || now() >= waitEnds) {
            break;
        }
        for (qint64 waited = 0; waited < kAskAgainMs && stillOurs(); waited += kWaitStepMs) {
            co_await sleep(kWaitStepMs);
            alive.check();
        }
        if (!stillOurs()) {
            throw PairingException(PairingFailureReason::pairingBusy, sharing);
        }
    }
    if (!stillOurs()) {
        if (reply.ok()) {
            m_tasks.start(sendPairCancel(SyncEndpoint{live->host, live->port}),
                          "withdrawing a pairing request cancelled while it was asked");
        }
        throw PairingException(PairingFailureReason::pairingBusy, sharing);
    }
    if (reply.ok()) {
        co_return code;
    }
    failStart();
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

QCoro::Task<bool> DevicePairing::confirmIncomingPairing(QString code)
{
    const auto alive = m_tasks.guard();
    if (!m_incomingPairRequest) {
        co_return false;
    }
    const PairRequest request = *m_incomingPairRequest;
    const bool sharing = request.isSharing();
    const QString email = ownEmail();
    const QString ownHash = hashUserId(email);
    checkUsersMatch(request, ownHash);
    const QString own = co_await ownId();
    const auto ownKey = co_await m_in.secureStore.read(sharing ? SyncKeyRotation::kSharingPublicKey
                                                               : SyncKeyRotation::kSyncPublicKey);
    alive.check();
    if (!request.pairingShare || !ownKey) {
        throw PairingException(PairingFailureReason::notVerified, sharing);
    }
    const auto initiator = locateInitiator(request);
    if (!initiator) {
        co_return false;
    }
    if (request.deviceId == own || m_presence.isOwnServer(SyncEndpoint{initiator->host, initiator->port})) {
        throw PairingException(PairingFailureReason::selfDevice, sharing);
    }
    const auto live = co_await resolveLivePairingTarget(*initiator);
    alive.check();
    if (!live) {
        throw PairingException(PairingFailureReason::unreachable, sharing);
    }
    const QString ownName = co_await m_in.deviceInfo.getDeviceName();
    alive.check();
    const auto title = ownVaultTitle();
    const PairingIdentity responder{
        own, ownName, *ownKey, email, sharing ? ownHash : QString(), title.value_or(QString())};
    const ResponderKeys keys = respondToInitiator(*m_services.pairing, request, code, responder);
    const Json body = co_await confirmationBody(request, responder, keys, title);
    alive.check();
    const SyncEndpoint at{live->host, live->port};
    const SyncReply reply = co_await sendConfirmation(at, body, own, sharing);
    alive.check();
    checkConfirmation(reply, keys, sharing);
    // Stored pairing times are wall-clock times, as the server stamps its own.
    const qint64 pairedAt = QDateTime::currentMSecsSinceEpoch();
    if (sharing) {
        co_await storeContact(request, pairedAt);
    } else {
        co_await storeOwnDevice(request, at, pairedAt);
    }
    alive.check();
    co_await finishIncomingPairing(request);
    co_return true;
}

void DevicePairing::checkUsersMatch(const PairRequest& request, const QString& ownHash)
{
    const QString theirHash = request.userIdHash.value_or(QString());
    if (request.isSharing() && (theirHash.isEmpty() || theirHash == ownHash)) {
        throw PairingException(PairingFailureReason::sameUser, true);
    }
    if (!request.isSharing() && !theirHash.isEmpty() && theirHash != ownHash) {
        throw PairingException(PairingFailureReason::differentUser, false);
    }
}

std::optional<DiscoveredDevice> DevicePairing::locateInitiator(const PairRequest& request) const
{
    if (auto online = m_peers.onlineEntry(request.deviceId)) {
        return online;
    }
    if (auto nearby = m_peers.nearbyEntry(request.deviceId)) {
        return nearby;
    }
    std::optional<DiscoveredDevice> initiator;
    for (const auto& device : m_services.discovery->currentSharingDevices()) {
        if (device.deviceId == request.deviceId) {
            initiator = device;
        }
    }
    if (initiator) {
        return initiator;
    }
    if (const auto known = m_peers.lastKnownAddress(request.deviceId)) {
        // Reached without discovery: the address it last answered at.
        return m_presence.presenceEntry(request.deviceId, request.deviceName, *known);
    }
    if (!request.remoteAddress.isEmpty() && !m_in.discovery.isAvailable()) {
        // Discovery is off here: look for the initiator's server on the address the request came from.
        return m_presence.presenceEntry(request.deviceId, request.deviceName,
                                        SyncEndpoint{request.remoteAddress, 0});
    }
    return std::nullopt;
}

ResponderKeys DevicePairing::respondToInitiator(SyncPairingService& pairing, const PairRequest& request,
                                                const QString& code, const PairingIdentity& responder)
{
    const PairingIdentity initiator{request.deviceId,
                                    request.deviceName,
                                    request.syncPublicKey,
                                    request.contactEmail.value_or(QString()),
                                    request.userIdHash.value_or(QString()),
                                    request.vaultTitle.value_or(QString())};
    try {
        return pairing.respondToInitiator(request.bridgeMove, code, initiator, *request.pairingShare,
                                          request.pairingType, responder);
    } catch (const std::exception&) {
        throw PairingException(PairingFailureReason::notVerified, request.isSharing());
    }
}

QCoro::Task<Json> DevicePairing::confirmationBody(PairRequest request, PairingIdentity responder,
                                                  ResponderKeys keys, std::optional<QString> title)
{
    const auto alive = m_tasks.guard();
    Json body{{"deviceId", responder.deviceId.toStdString()},
              {"deviceName", responder.deviceName.toStdString()},
              {"syncPublicKey", responder.syncPublicKey.toStdString()},
              {"pairingShare", keys.share.toStdString()},
              {"confirmation", QString::fromLatin1(keys.keys.confirmationB().toBase64()).toStdString()},
              {"targetDeviceId", request.deviceId.toStdString()},
              {"env", "prod"},
              {"pairingType", request.pairingType.toStdString()},
              {"contactEmail", responder.contactEmail.toStdString()}};
    if (title) {
        body["vaultTitle"] = title->toStdString();
    }
    if (request.isSharing()) {
        body["userIdHash"] = responder.userIdHash.toStdString();
    } else {
        Json hashes = Json::array();
        for (const QString& h : co_await m_services.contactBook->realBridgeUserHashes()) {
            hashes.push_back(h.toStdString());
        }
        alive.check();
        body["bridgeUserHashes"] = hashes;
    }
    co_return body;
}

QCoro::Task<SyncReply> DevicePairing::sendConfirmation(SyncEndpoint at, Json body, QString own, bool sharing)
{
    const auto alive = m_tasks.guard();
    std::optional<SyncReply> reply;
    for (int attempt = 1; attempt <= 3 && !reply; ++attempt) {
        try {
            reply = co_await m_in.network.send(at, QByteArrayLiteral("POST"),
                                               jsonRequest(QStringLiteral("/pair/confirm"), body, own),
                                               kConfirmTimeoutMs);
        } catch (const SyncTransportError&) {
        }
        alive.check();
        if (!reply && attempt < 3) {
            co_await sleep(attempt * 1000);
            alive.check();
        }
    }
    if (!reply) {
        throw PairingException(PairingFailureReason::unreachable, sharing);
    }
    co_return *reply;
}

void DevicePairing::checkConfirmation(const SyncReply& reply, const ResponderKeys& keys, bool sharing)
{
    const auto answer = reply.jsonObject();
    if (!reply.ok()) {
        const QString error = reply.errorCode().value_or(QString());
        switch (reply.status) {
        case 401:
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
    const auto confirmation = answer ? textOf(*answer, "confirmation") : std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(confirmation.value_or(QString()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !keys.keys.verifyA(decoded.decoded)) {
        throw PairingException(PairingFailureReason::notVerified, sharing);
    }
}

QCoro::Task<void> DevicePairing::storeContact(PairRequest request, qint64 pairedAt)
{
    const auto alive = m_tasks.guard();
    db::SharingContact contact;
    contact.contactId = request.deviceId;
    contact.contactName = request.deviceName;
    contact.publicKey = request.syncPublicKey;
    contact.userIdHash = request.userIdHash.value_or(QString());
    contact.contactEmail =
        request.contactEmail ? db::Nullable<QString>(*request.contactEmail) : db::Nullable<QString>();
    contact.pairedAt = pairedAt;
    contact.isActive = true;
    contact.autoSync = true;
    contact.isGateway = true;
    contact.vaultTitle =
        request.vaultTitle ? db::Nullable<QString>(*request.vaultTitle) : db::Nullable<QString>();
    co_await m_services.contactBook->addContact(contact);
    alive.check();
    co_await reconcileSharingContact(contact, request.bridgeMove);
    alive.check();
    if (m_in.sharing) {
        m_in.sharing->contactSync().announcePaired(contact);
    }
}

QCoro::Task<void> DevicePairing::storeOwnDevice(PairRequest request, SyncEndpoint at, qint64 pairedAt)
{
    const auto alive = m_tasks.guard();
    if (m_services.attestations) {
        co_await m_services.attestations->notePaired();
        alive.check();
    }
    db::AllowedDevice device;
    device.deviceId = request.deviceId;
    device.deviceName = request.deviceName;
    device.publicKey = request.syncPublicKey;
    device.pairedAt = pairedAt;
    device.autoSync = true;
    device.isActive = true;
    device.userEmail = request.contactEmail && !request.contactEmail->isEmpty()
                           ? db::Nullable<QString>(*request.contactEmail)
                           : db::Nullable<QString>();
    device.vaultTitle =
        request.vaultTitle ? db::Nullable<QString>(*request.vaultTitle) : db::Nullable<QString>();
    co_await m_services.registry->repairDevice(device);
    co_await m_services.registry->setVaultTitle(device.deviceId, request.vaultTitle);
    co_await m_services.registry->forgetPeerUnpairs(device.deviceId);
    alive.check();
    m_peers.noteBack(device.deviceId);
    m_runs.markDeviceSyncing(device.deviceId, false);
    m_peers.dropFailure(device.deviceId);
    m_peers.rememberAddress(device.deviceId, at);
}

QCoro::Task<void> DevicePairing::finishIncomingPairing(PairRequest request)
{
    const auto alive = m_tasks.guard();
    m_lastPairedPeer =
        PairedPeer{request.deviceId, request.deviceName, request.contactEmail, request.vaultTitle};
    m_incomingPairRequest.reset();
    m_services.server->pairingDesk().clear();
    co_await m_presence.refreshPairedDevices();
    alive.check();
    m_notices.incomingPairRequestChanged();
    m_notices.pairingStateChanged();
    notify();
    if (!request.isSharing()) {
        m_presence.convergePeerPresence({request.deviceId});
    }
    co_await syncJustPairedPeer(request.deviceId, request.isSharing(), true);
}

QCoro::Task<void> DevicePairing::rejectIncomingPairing()
{
    const auto alive = m_tasks.guard();
    const std::optional<PairRequest> request = m_incomingPairRequest;
    m_incomingPairRequest.reset();
    if (m_services.server) {
        m_services.server->pairingDesk().reject();
    }
    m_notices.incomingPairRequestChanged();
    notify();
    if (!request) {
        co_return;
    }
    std::optional<DiscoveredDevice> initiator = m_peers.onlineEntry(request->deviceId);
    if (!initiator) {
        initiator = m_peers.nearbyEntry(request->deviceId);
    }
    if (!initiator) {
        co_return;
    }
    try {
        const QString own = co_await ownId();
        SyncRequest r;
        r.route = QStringLiteral("/pair/reject");
        r.setHeader("X-Device-Id", own.toUtf8());
        co_await m_in.network.send(SyncEndpoint{initiator->host, initiator->port}, QByteArrayLiteral("POST"),
                                   r, kCancelTimeoutMs);
    } catch (const std::exception&) {
    }
}

void DevicePairing::noteIncomingPairingShown(bool shown)
{
    m_incomingPairingDialogs = std::max(0, m_incomingPairingDialogs + (shown ? 1 : -1));
    if (m_services.server) {
        m_services.server->pairingDesk().setShown(m_incomingPairingDialogs > 0);
    }
}

QCoro::Task<void> DevicePairing::cancelPairing(std::optional<DiscoveredDevice> target)
{
    const auto alive = m_tasks.guard();
    m_activePairingCode.reset();
    m_pairingTargetId.reset();
    if (m_services.pairing) {
        m_services.pairing->invalidateCode();
    }
    m_notices.pairingStateChanged();
    notify();
    if (target) {
        co_await sendPairCancel(SyncEndpoint{target->host, target->port});
    }
}

QCoro::Task<void> DevicePairing::withdrawOutgoingPairing()
{
    if (!m_activePairingCode || !m_pairingTargetId) {
        co_return;
    }
    co_await sendPairCancel(SyncEndpoint{m_pairingTargetHost, m_pairingTargetPort});
}

QCoro::Task<void> DevicePairing::sendPairCancel(SyncEndpoint at)
{
    const auto alive = m_tasks.guard();
    try {
        const QString own = co_await ownId();
        alive.check();
        SyncRequest r;
        r.route = QStringLiteral("/pair/cancel");
        r.setHeader("X-Device-Id", own.toUtf8());
        co_await m_in.network.send(at, QByteArrayLiteral("POST"), r, kCancelTimeoutMs);
    } catch (const std::exception&) {
    }
}

// ---------------------------------------------------------------- server pairing events

void DevicePairing::onPairRequested(PairRequest request)
{
    m_incomingPairRequest = std::move(request);
    m_notices.incomingPairRequestChanged();
    notify();
}

void DevicePairing::onPairCancelled(QString deviceId)
{
    if (m_incomingPairRequest && m_incomingPairRequest->deviceId == deviceId) {
        m_incomingPairRequest.reset();
        m_notices.incomingPairRequestChanged();
        notify();
    }
}

void DevicePairing::onPairRejected(QString deviceId, QString remoteAddress)
{
    // Only the device this pairing was started with may reject it, from where it answered: its
    // id is advertised on the network, so the id alone proves nothing.
    if (!m_activePairingCode || !m_pairingTargetId || *m_pairingTargetId != deviceId ||
        !LocalSyncNetwork::isSameHost(m_pairingTargetHost, remoteAddress)) {
        qCInfo(lcSync)
            << "DevicePairing: ignoring a pairing refusal that does not come from the pairing's target";
        return;
    }
    m_activePairingCode.reset();
    m_pairingRejected = true;
    m_pairingTargetId.reset();
    m_services.pairing->invalidateCode();
    m_notices.pairingStateChanged();
    notify();
}

QCoro::Task<void> DevicePairing::onPairCompleted(db::AllowedDevice device)
{
    const auto alive = m_tasks.guard();
    m_lastPairedPeer = PairedPeer{device.deviceId, device.deviceName, device.userEmail, device.vaultTitle};
    m_activePairingCode.reset();
    m_pairingTargetId.reset();
    m_peers.noteBack(device.deviceId);
    m_peers.dropFailure(device.deviceId);
    m_runs.markDeviceSyncing(device.deviceId, false);
    co_await m_presence.refreshPairedDevices();
    alive.check();
    m_notices.pairingStateChanged();
    notify();
    m_presence.convergePeerPresence({device.deviceId});
    co_await syncJustPairedPeer(device.deviceId, false, true);
}

QCoro::Task<void> DevicePairing::reconcileSharingContact(db::SharingContact contact, bool adoptSwitched)
{
    if (!m_in.sharing) {
        co_return;
    }
    // The new connection becomes the person's gateway here; a failure leaves the pairing in place.
    try {
        co_await m_in.sharing->gateways().reconcileSharingContact(contact);
        if (adoptSwitched && !contact.userIdHash.isEmpty()) {
            co_await m_in.sharing->gateways().adoptSwitchedConnection(contact.contactId, contact.userIdHash);
        }
    } catch (const std::exception& e) {
        qCWarning(lcLocalSync) << "DevicePairing: settling the new connection failed:" << e.what();
    }
}

QCoro::Task<void> DevicePairing::onPairCompletedSharing(db::SharingContact contact)
{
    m_lastPairedPeer =
        PairedPeer{contact.contactId, contact.contactName, contact.contactEmail, contact.vaultTitle};
    m_activePairingCode.reset();
    m_pairingTargetId.reset();
    const auto alive = m_tasks.guard();
    co_await reconcileSharingContact(contact, false);
    alive.check();
    if (std::exchange(m_takeOverOnPairComplete, false) && m_in.sharing && !contact.userIdHash.isEmpty()) {
        try {
            co_await m_in.sharing->gateways().takeOverConnectionLocally(contact.contactId,
                                                                        contact.userIdHash);
        } catch (const std::exception& e) {
            qCWarning(lcLocalSync) << "DevicePairing: taking over the moved connection failed:" << e.what();
        }
        alive.check();
    }
    if (m_in.sharing) {
        m_in.sharing->contactSync().announcePaired(contact);
    }
    m_notices.pairingStateChanged();
    notify();
    co_return;
}

QCoro::Task<void> DevicePairing::syncJustPairedPeer(QString deviceId, bool isSharing, bool announce)
{
    if (!m_flags.active()) {
        co_return;
    }
    if (isSharing) {
        m_runs.enqueue(SyncEvent{SyncReason::itemChange, std::nullopt, {}});
        co_return;
    }
    m_tasks.start(
        [](DevicePairing& s, QString id, bool announce) -> QCoro::Task<void> {
            const auto alive = s.m_tasks.guard();
            const SyncResult result = co_await s.m_runs.runSync(id, false, false, false, true);
            alive.check();
            if (result.success && announce) {
                s.announcePairingToSiblings(id);
            }
        }(*this, deviceId, announce),
        "first sync after pairing");
}

void DevicePairing::announcePairingToSiblings(const QString& newId)
{
    for (const auto& device : m_peers.paired()) {
        if (device.deviceId != newId && m_peers.onlineEntry(device.deviceId)) {
            m_tasks.start(m_runs.runSync(device.deviceId, false, false, true), "announce pairing");
        }
    }
}

} // namespace quorvan::sync
