// Health, control notices (hello, goodbye, unpair) and the four pairing routes.

#include "services/sync/device_attestation.h"
#include "services/sync/device_registries.h"
#include "services/sync/server/sync_server.h"
#include "services/sync/server/sync_server_call.h"
#include "services/sync/sync_pairing_service.h"
#include "store/logic/device_identity.h"
#include "store/sync/json_fields.h"
#include "store/sync/sync_log.h"
#include "store/sync/vault_identity.h"

namespace quorvan::sync {

namespace {

std::optional<QString> textOf(const Payload& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

bool hasText(const Payload& body, const char* key)
{
    const auto it = body.find(key);
    return it != body.end() && it->is_string() && !it->get<std::string>().empty();
}

// A missing or empty "env" counts as this environment; a value that is not a text does not.
bool isSameEnvironment(const Payload& body)
{
    const auto it = body.find("env");
    if (it == body.end() || it->is_null()) {
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    const std::string env = it->get<std::string>();
    return env.empty() || QString::fromStdString(env) == SyncServer::kEnvironment;
}

} // namespace

QCoro::Task<SyncReply> SyncServer::handleHealth(Call& call)
{
    const auto alive = m_tasks.guard();
    const QString own = co_await m_device.deviceId();
    alive.check();
    const bool open = m_account.isOpen && m_account.isOpen();
    const bool match = call.request.query.hasQueryItem(QStringLiteral("expect")) &&
                       call.request.query.queryItemValue(QStringLiteral("expect"), QUrl::FullyDecoded) == own;
    co_return json(200, Payload{{"status", open ? "ready" : "locked"},
                                {"match", match},
                                {"version", kProtocolVersion},
                                {"env", kEnvironment.toStdString()}});
}

QCoro::Task<SyncReply> SyncServer::handleHello(Call& call)
{
    const Payload body = co_await readJsonBody(call);
    const auto it = body.find("package");
    if (it == body.end() || !it->is_object()) {
        co_return json(401, Payload{{"error", "invalid_signature"}, {"reason", "unsigned"}});
    }
    const auto alive = m_tasks.guard();
    Opened opened = co_await decryptOrError(call, SyncPackage::fromJson(*it), std::nullopt,
                                            textOf(body, "previousKeySignature"));
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const auto name = fields::text(*opened.payload, "deviceName");
    const auto port = fields::integer(*opened.payload, "port");
    const QString host = call.request.remoteAddress;
    if (host.isEmpty() || !port) {
        co_return error(400, QStringLiteral("Missing fields"));
    }
    SyncHello notice{call.sender(), name && !name->isEmpty() ? *name : call.device->deviceName, host,
                     int(*port)};
    emitLater([this, notice] { Q_EMIT hello(notice); });
    co_return co_await signedAck(call);
}

QCoro::Task<SyncReply> SyncServer::handleGoodbye(Call& call)
{
    const auto alive = m_tasks.guard();
    Control control = co_await openControl(call);
    alive.check();
    if (control.answer) {
        co_return *control.answer;
    }
    const QString sender = control.device->deviceId;
    emitLater([this, sender] { Q_EMIT goodbye(sender); });
    co_return json(200, Payload{{"success", true}});
}

QCoro::Task<SyncReply> SyncServer::handlePairUnpair(Call& call)
{
    if (rateLimited(m_unpairLog, call.request.remoteAddress, kMaxUnpairPerWindow)) {
        co_return error(429, QStringLiteral("Too many unpair requests"));
    }
    const auto alive = m_tasks.guard();
    Control control = co_await openControl(call);
    alive.check();
    if (control.answer) {
        co_return *control.answer;
    }
    const QString sender = control.device->deviceId;
    const Payload& payload = *control.payload;
    const auto removed = textOf(payload, "removedDeviceId");
    const bool forwarded = removed && !removed->isEmpty() && *removed != sender;
    const QString target = forwarded ? *removed : sender;
    const QString own = co_await m_device.deviceId();
    alive.check();
    if (forwarded && target == own) {
        qCInfo(lcSync) << "SyncServer: ignoring a forwarded unpair notice that names this device";
        co_return json(200, Payload{{"success", true}});
    }
    co_await m_devices.removeDevice(target, QStringLiteral("peer sent an explicit unpair"));
    alive.check();
    const auto everywhereIt = payload.find("removedEverywhere");
    const bool everywhere = !forwarded && everywhereIt != payload.end() && everywhereIt->is_boolean() &&
                            everywhereIt->get<bool>();
    if (everywhere) {
        const auto remaining = co_await m_devices.getActiveDevices();
        alive.check();
        for (const db::AllowedDevice& d : remaining) {
            co_await m_devices.removeDevice(d.deviceId,
                                            QStringLiteral("removed from all devices by ") + sender);
            alive.check();
        }
    }
    const UnpairNotice notice{everywhere, forwarded, target};
    emitLater([this, notice] { Q_EMIT unpaired(notice); });
    co_return json(200, Payload{{"success", true}});
}

QCoro::Task<SyncReply> SyncServer::handlePairInitiate(Call& call)
{
    const QString from = call.request.remoteAddress;
    // Every request counts towards the flood bar, which a device asking again while it waits
    // stays well below; only requests that took or renewed the slot count towards the holds.
    if (pairAskFlood(from, now()) || rateLimited(m_initiateLog, from, kMaxInitiatePerWindow, false)) {
        co_return error(429, QStringLiteral("Too many pairing requests"));
    }
    const Payload body = co_await readJsonBody(call);
    if (!hasText(body, "deviceId") || !hasText(body, "deviceName") || !hasText(body, "syncPublicKey")) {
        co_return error(400, QStringLiteral("deviceId, deviceName, and syncPublicKey are required"));
    }
    if (pairSlotBusy(*textOf(body, "deviceId"), from, now())) {
        co_return error(409, QStringLiteral("pairing_in_progress"));
    }
    const auto alive = m_tasks.guard();
    const QString own = co_await m_device.deviceId();
    alive.check();
    PairRequest request;
    request.deviceId = *textOf(body, "deviceId");
    request.deviceName = *textOf(body, "deviceName");
    request.syncPublicKey = *textOf(body, "syncPublicKey");
    if (request.deviceId == own) {
        co_return error(409, QStringLiteral("Cannot pair with self"));
    }
    if (const auto target = textOf(body, "targetDeviceId"); target && *target != own) {
        co_return wrongDevice(*target, own);
    }
    if (!isSameEnvironment(body)) {
        co_return error(409, QStringLiteral("wrong_environment"));
    }
    request.pairingType = textOf(body, "pairingType").value_or(SyncPairingService::kTypeSync);
    request.userIdHash = textOf(body, "userIdHash");
    request.contactEmail = textOf(body, "contactEmail");
    const auto bridgeMove = body.find("bridgeMove");
    request.bridgeMove = bridgeMove != body.end() && bridgeMove->is_boolean() && bridgeMove->get<bool>();
    request.pairingShare = textOf(body, "pairingShare");
    const auto title = body.find("vaultTitle");
    request.vaultTitle = title == body.end() ? std::nullopt : boundedVaultTitle(*title);

    // Who is on each side. A sync initiator sends no hash of its own: the e-mail address it
    // binds into the pairing transcript stands for it.
    const auto ownEmail = m_account.userEmail ? co_await m_account.userEmail() : std::optional<QString>();
    alive.check();
    const QString ownHash = ownEmail && !ownEmail->trimmed().isEmpty() ? hashUserId(*ownEmail) : QString();
    QString peerHash = request.userIdHash.value_or(QString());
    if (peerHash.isEmpty() && request.pairingType == SyncPairingService::kTypeSync && request.contactEmail &&
        !request.contactEmail->trimmed().isEmpty()) {
        peerHash = hashUserId(*request.contactEmail);
    }
    const bool bothKnown = !ownHash.isEmpty() && !peerHash.isEmpty();
    const bool sameUser = bothKnown && ownHash == peerHash;
    if (request.pairingType == SyncPairingService::kTypeSharing && (!bothKnown || sameUser)) {
        co_return error(409, QStringLiteral("same_user"));
    }
    if (request.pairingType == SyncPairingService::kTypeSync && bothKnown && !sameUser) {
        co_return error(409, QStringLiteral("different_user"));
    }
    if (request.pairingType == SyncPairingService::kTypeSharing && !request.bridgeMove) {
        const auto gateway = co_await m_contacts.activeGatewayForUser(peerHash);
        alive.check();
        if (gateway && gateway->contactId != request.deviceId && !gateway->publicKey.isEmpty()) {
            co_return json(409, Payload{{"error", "already_connected"},
                                        {"existingDeviceName", gateway->contactName.toStdString()}});
        }
    }
    // A request waiting for this user's answer is not pushed aside, and only its own device,
    // from where it asked, may renew it: a renewal keeps the time of the first request, so that
    // nobody holds the slot for longer than its hold by asking again. The slot may have been
    // taken while this request was checked.
    const qint64 at = now();
    if (pairSlotBusy(request.deviceId, from, at)) {
        co_return error(409, QStringLiteral("pairing_in_progress"));
    }
    if (m_pendingPair) {
        request.receivedAt = m_pendingPair->receivedAt;
    } else {
        request.receivedAt = at;
        m_pendingPairShown = false;
        m_pendingPairUnseenSince = at;
        m_pairHolds.append(at);
        m_pairLine.removeIf([&](const PairWaiter& w) { return w.address == from; });
    }
    rateLimited(m_initiateLog, from, kMaxInitiatePerWindow, true);
    request.remoteAddress = from;
    m_pendingPair = request;
    watchPendingPair();
    emitLater([this, request] { Q_EMIT pairRequested(request); });
    co_return json(200, Payload{{"status", "pending"}});
}

bool SyncServer::pairSlotBusy(const QString& deviceId, const QString& address, qint64 at)
{
    // An address whose request the user refused waits outside the line for longer.
    m_rejectedPairAddresses.removeIf(
        [at](const auto& entry) { return at - entry.value() >= kRejectedPairAddressMs; });
    if (m_rejectedPairAddresses.contains(address)) {
        return true;
    }
    if (m_pendingPair && at >= pendingPairLapsesAt()) {
        lapsePendingPair(pendingPairLapsesAt());
    }
    if (m_pendingPair) {
        const bool busy = m_pendingPair->deviceId != deviceId || m_pendingPair->remoteAddress != address;
        if (busy) {
            joinPairLine(address, at);
        }
        return busy;
    }
    // The free slot is the turn of the first in line; a waiter that stopped asking leaves, and
    // one whose turn passed unused makes way for the next.
    const QString first = m_pairLine.isEmpty() ? QString() : m_pairLine.first().address;
    m_pairLine.removeIf([at](const PairWaiter& w) { return at - w.askedAt > kPairWaiterMs; });
    if (!m_pairLine.isEmpty() && m_pairLine.first().address != first) {
        m_pairTurnSince = std::max(m_pairTurnSince, at);
    }
    while (!m_pairLine.isEmpty() && at - m_pairTurnSince >= kPairTurnMs) {
        m_pairLine.removeFirst();
        m_pairTurnSince += kPairTurnMs;
    }
    m_pairHolds.removeIf([at](qint64 t) { return t < at - kRateWindowMs; });
    // An address whose request lapsed unconfirmed waits, outside the line, before it holds again.
    if (address == m_lapsedPairAddress && at - m_lapsedPairAt < kUnattendedRequestHoldMs) {
        return true;
    }
    const bool othersFirst = !m_pairLine.isEmpty() && m_pairLine.first().address != address;
    if (othersFirst || m_pairHolds.size() >= kMaxPairHoldsPerWindow) {
        joinPairLine(address, at);
        return true;
    }
    return false;
}

void SyncServer::lapsePendingPair(qint64 at)
{
    m_lapsedPairAddress = m_pendingPair->remoteAddress;
    m_lapsedPairAt = at;
    const QString id = m_pendingPair->deviceId;
    m_pendingPair.reset();
    m_pendingPairWatch->stop();
    freePairSlot(m_lapsedPairAt);
    emitLater([this, id] { Q_EMIT pairRequestLapsed(id); });
}

void SyncServer::watchPendingPair()
{
    if (!m_pendingPair) {
        m_pendingPairWatch->stop();
        return;
    }
    const qint64 left = pendingPairLapsesAt() - now();
    if (left <= 0) {
        lapsePendingPair(pendingPairLapsesAt());
        return;
    }
    m_pendingPairWatch->start(int(std::min<qint64>(left, 1000)));
}

void SyncServer::joinPairLine(const QString& address, qint64 at)
{
    for (PairWaiter& w : m_pairLine) {
        if (w.address == address) {
            w.askedAt = at;
            return;
        }
    }
    if (m_pairLine.size() >= kMaxPairLine) {
        return;
    }
    if (m_pairLine.isEmpty() && !m_pendingPair) {
        m_pairTurnSince = at;
    }
    m_pairLine.append(PairWaiter{address, at});
}

void SyncServer::freePairSlot(qint64 at)
{
    m_pairTurnSince = at;
}

bool SyncServer::pairAskFlood(const QString& address, qint64 at)
{
    // Refused requests count as well: an address keeps its bar for as long as it floods.
    if (m_pairAskLog.size() >= 1024) {
        m_pairAskLog.removeIf([at](const auto& entry) {
            return entry.value().isEmpty() || entry.value().last() < at - kRateWindowMs;
        });
    }
    if (!rateLimited(m_pairAskLog, address, kMaxPairAsksPerWindow)) {
        return false;
    }
    const bool first = !m_pairLine.isEmpty() && m_pairLine.first().address == address;
    m_pairLine.removeIf([&](const PairWaiter& w) { return w.address == address; });
    if (first) {
        m_pairTurnSince = at;
    }
    if (m_pendingPair && m_pendingPair->remoteAddress == address && !m_pendingPairShown) {
        lapsePendingPair(at);
    }
    return true;
}

void SyncServer::rejectPendingPairRequest()
{
    if (m_pendingPair) {
        m_rejectedPairAddresses.insert(m_pendingPair->remoteAddress, now());
    }
    clearPendingPairRequest();
}

void SyncServer::clearPendingPairRequest()
{
    if (m_pendingPair) {
        m_pendingPair.reset();
        m_pendingPairWatch->stop();
        freePairSlot(now());
    }
}

qint64 SyncServer::pendingPairLapsesAt() const
{
    if (!m_pendingPair) {
        return 0;
    }
    const qint64 held = m_pendingPair->receivedAt + kPendingRequestHoldMs;
    return m_pendingPairShown ? held : std::min(held, m_pendingPairUnseenSince + kUnattendedRequestHoldMs);
}

void SyncServer::setPendingPairShown(bool shown)
{
    if (shown != m_pendingPairShown) {
        m_pendingPairShown = shown;
        if (!shown) {
            m_pendingPairUnseenSince = now();
        }
        watchPendingPair();
    }
}

QCoro::Task<SyncReply> SyncServer::handlePairConfirm(Call& call)
{
    const Payload body = co_await readJsonBody(call);
    if (!hasText(body, "deviceId") || !hasText(body, "deviceName") || !hasText(body, "syncPublicKey") ||
        !hasText(body, "pairingShare") || !hasText(body, "confirmation")) {
        co_return error(
            400,
            QStringLiteral("deviceId, deviceName, syncPublicKey, pairingShare and confirmation required"));
    }
    const auto alive = m_tasks.guard();
    const QString own = co_await m_device.deviceId();
    alive.check();
    if (const auto target = textOf(body, "targetDeviceId"); target && *target != own) {
        co_return wrongDevice(*target, own);
    }
    if (!isSameEnvironment(body)) {
        co_return error(409, QStringLiteral("wrong_environment"));
    }
    const QString deviceId = *textOf(body, "deviceId");
    const QString share = *textOf(body, "pairingShare");
    if (const auto repeated = m_pairing.repeatedConfirmation(share)) {
        co_return json(200, Payload{{"success", true}, {"confirmation", repeated->toStdString()}});
    }
    const QString type = textOf(body, "pairingType").value_or(SyncPairingService::kTypeSync);
    const QString userIdHash = textOf(body, "userIdHash").value_or(QString());
    if (type == SyncPairingService::kTypeSync) {
        QSet<QString> theirs;
        if (const auto list = body.find("bridgeUserHashes"); list != body.end() && list->is_array()) {
            for (const auto& h : *list) {
                if (h.is_string()) {
                    theirs.insert(QString::fromStdString(h.get<std::string>()));
                }
            }
        }
        const QStringList mine = co_await m_contacts.realBridgeUserHashes();
        alive.check();
        for (const QString& hash : mine) {
            if (!theirs.contains(hash)) {
                continue;
            }
            const auto gateway = co_await m_contacts.activeGatewayForUser(hash);
            alive.check();
            Payload answer{{"error", "would_double_bridge"}, {"existingDeviceName", nullptr}};
            if (gateway) {
                const QString name = gateway->contactEmail && !gateway->contactEmail->isEmpty()
                                         ? *gateway->contactEmail
                                         : gateway->contactName;
                if (!name.isEmpty()) {
                    answer["existingDeviceName"] = name.toStdString();
                }
            }
            co_return json(409, answer);
        }
    }
    if (type == SyncPairingService::kTypeSharing && m_pairing.isExchangeWith(deviceId)) {
        const auto gateway = co_await m_contacts.activeGatewayForUser(userIdHash);
        alive.check();
        if (gateway && gateway->contactId != deviceId) {
            m_pairing.invalidateCode();
            if (m_hooks.onAlreadyConnected) {
                m_hooks.onAlreadyConnected(gateway->contactName);
            }
            co_return json(409, Payload{{"error", "already_connected"},
                                        {"existingDeviceName", gateway->contactName.toStdString()}});
        }
    }
    const auto titleIt = body.find("vaultTitle");
    const auto title = titleIt == body.end() ? std::nullopt : boundedVaultTitle(*titleIt);
    const auto email = textOf(body, "contactEmail");
    const PairingIdentity responder{
        deviceId,   *textOf(body, "deviceName"), *textOf(body, "syncPublicKey"), email.value_or(QString()),
        userIdHash, title.value_or(QString())};
    const PairingConfirmResult result =
        m_pairing.confirmResponder(*textOf(body, "confirmation"), type, responder, share);
    switch (result.outcome) {
    case PairingConfirmOutcome::wrongDevice:
        co_return error(409, QStringLiteral("wrong_device"));
    case PairingConfirmOutcome::expired:
        co_return error(410, QStringLiteral("Pairing code expired or invalid"));
    case PairingConfirmOutcome::wrongCode:
        if (result.renewedShare) {
            co_return json(401, Payload{{"error", "Invalid pairing code"},
                                        {"pairingShare", result.renewedShare->toStdString()}});
        }
        co_return error(401, QStringLiteral("Too many attempts"));
    case PairingConfirmOutcome::confirmed:
        break;
    }
    const qint64 at = now();
    if (type == SyncPairingService::kTypeSharing) {
        db::SharingContact contact;
        contact.contactId = deviceId;
        contact.contactName = responder.deviceName;
        contact.publicKey = responder.syncPublicKey;
        contact.userIdHash = userIdHash;
        contact.contactEmail = email ? db::Nullable<QString>(*email) : db::Nullable<QString>();
        contact.pairedAt = at;
        contact.isActive = true;
        contact.autoSync = true;
        contact.isGateway = true;
        contact.vaultTitle = title ? db::Nullable<QString>(*title) : db::Nullable<QString>();
        co_await m_contacts.addContact(contact);
        alive.check();
        emitLater([this, contact] { Q_EMIT pairCompletedSharing(contact); });
    } else {
        db::AllowedDevice device;
        device.deviceId = deviceId;
        device.deviceName = responder.deviceName;
        device.publicKey = responder.syncPublicKey;
        device.pairedAt = at;
        device.autoSync = true;
        device.isActive = true;
        device.userEmail =
            email && !email->isEmpty() ? db::Nullable<QString>(*email) : db::Nullable<QString>();
        device.vaultTitle = title ? db::Nullable<QString>(*title) : db::Nullable<QString>();
        if (m_attestations) {
            co_await m_attestations->notePaired();
            alive.check();
        }
        co_await m_devices.repairDevice(device);
        alive.check();
        co_await m_devices.setVaultTitle(deviceId, title);
        alive.check();
        co_await m_devices.forgetPeerUnpairs(deviceId);
        alive.check();
        emitLater([this, device] { Q_EMIT pairCompleted(device); });
    }
    const QString confirmation = result.initiatorConfirmation.value_or(QString());
    m_pairing.completeExchange(share, confirmation);
    co_return json(200, Payload{{"success", true}, {"confirmation", confirmation.toStdString()}});
}

QCoro::Task<SyncReply> SyncServer::handlePairCancel(Call& call)
{
    // Only the device that started the request, from where it started it, may withdraw it.
    const auto sender = call.request.header("X-Device-Id");
    if (sender && m_pendingPair && m_pendingPair->deviceId == *sender &&
        m_pendingPair->remoteAddress == call.request.remoteAddress) {
        clearPendingPairRequest();
        const QString id = *sender;
        emitLater([this, id] { Q_EMIT pairCancelled(id); });
    }
    co_return json(200, Payload{{"success", true}});
}

QCoro::Task<SyncReply> SyncServer::handlePairReject(Call& call)
{
    if (const auto sender = call.request.header("X-Device-Id")) {
        const QString id = *sender;
        const QString address = call.request.remoteAddress;
        emitLater([this, id, address] { Q_EMIT pairRejected(id, address); });
    }
    co_return json(200, Payload{{"success", true}});
}

} // namespace quorvan::sync
