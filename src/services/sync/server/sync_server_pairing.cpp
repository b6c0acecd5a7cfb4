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

// An empty text comes back as a value and not as none, so callers that need content test isEmpty()
// or go through hasText() first. A number such as 5 gives none.
std::optional<QString> textOf(const Payload& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

// Stands before the unchecked *textOf(...) uses in the pairing handlers: once it holds for a key,
// textOf() of that key has a value. The text is not trimmed, so a single blank passes.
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
    // The comparison is exact, including case.
    return env.empty() || QString::fromStdString(env) == SyncServer::kEnvironment;
}

} // namespace

// Answers 200 whether the vault is open or not; the caller has to read "status" and "match" from
// the body.
QCoro::Task<SyncReply> SyncServer::handleHealth(Call& call)
{
    // The guard is taken before the coroutine suspends and checked right after it resumes, before
    // members are used again. Keep this pair around a new co_await, since the server's state may
    // have changed or ended in between.
    const auto alive = m_tasks.guard();
    const QString own = co_await m_device.deviceId();
    alive.check();
    const bool open = m_account.isOpen && m_account.isOpen();
    // Without an "expect" item the match is false, as it is for another device's id, so a caller
    // learns that it reached the right device only by naming it.
    const bool match = call.request.query.hasQueryItem(QStringLiteral("expect")) &&
                       call.request.query.queryItemValue(QStringLiteral("expect"), QUrl::FullyDecoded) == own;
    co_return json(200, Payload{{"status", open ? "ready" : "locked"},
                                {"match", match},
                                {"version", kProtocolVersion},
                                {"env", kEnvironment.toStdString()}});
}

// Opens the package inside the body, takes name and port from the opened payload, and tells
// listeners where the peer listens. The reply is a signed acknowledgement, unlike the plain
// success the other notices get.
QCoro::Task<SyncReply> SyncServer::handleHello(Call& call)
{
    const Payload body = co_await readJsonBody(call);
    const auto it = body.find("package");
    if (it == body.end() || !it->is_object()) {
        // A body without a package object is answered as unsigned and never reaches decryption.
        co_return json(401, Payload{{"error", "invalid_signature"}, {"reason", "unsigned"}});
    }
    const auto alive = m_tasks.guard();
    // The previous key's signature is read from the outer body, since it travels beside the
    // package and not inside it.
    Opened opened = co_await decryptOrError(call, SyncPackage::fromJson(*it), std::nullopt,
                                            textOf(body, "previousKeySignature"));
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const auto name = fields::text(*opened.payload, "deviceName");
    const auto port = fields::integer(*opened.payload, "port");
    // The host is the address the request came from, not something the payload states; only the
    // port has to be announced.
    const QString host = call.request.remoteAddress;
    if (host.isEmpty() || !port) {
        co_return error(400, QStringLiteral("Missing fields"));
    }
    // An absent or empty name falls back to the name stored for the paired device, so listeners
    // are not handed a blank from the payload.
    SyncHello notice{call.sender(), name && !name->isEmpty() ? *name : call.device->deviceName, host,
                     int(*port)};
    emitLater([this, notice] { Q_EMIT hello(notice); });
    co_return co_await signedAck(call);
}

// The device named to listeners is the one openControl() returned, not an id read here from a
// header. If opening fails, its answer goes back and no signal is raised.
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

// Removes either the sender itself or a third device the sender reports as removed, and optionally
// the remaining active devices after it. The signal is raised once at the end, also when several
// devices were removed.
QCoro::Task<SyncReply> SyncServer::handlePairUnpair(Call& call)
{
    // The address is noted before the package is opened, so requests that later fail to open count
    // towards the window as well.
    if (m_unpairLog.note(call.request.remoteAddress, kMaxUnpairPerWindow, now())) {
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
    // Sender A naming B gives forwarded = true and target B. With A's own id, an empty text or no
    // member at all, forwarded is false and the target is A.
    const bool forwarded = removed && !removed->isEmpty() && *removed != sender;
    const QString target = forwarded ? *removed : sender;
    const QString own = co_await m_device.deviceId();
    alive.check();
    // Dropping itself on another device's word makes no sense here, so nothing is removed and no
    // signal is raised; the sender still gets a success.
    if (forwarded && target == own) {
        qCInfo(lcSync) << "SyncServer: ignoring a forwarded unpair notice that names this device";
        co_return json(200, Payload{{"success", true}});
    }
    co_await m_devices.removeDevice(target, QStringLiteral("peer sent an explicit unpair"));
    alive.check();
    const auto everywhereIt = payload.find("removedEverywhere");
    // Only the sender's own departure can widen to all devices. A forwarded notice removes just
    // its target, even with the flag set, and a flag that is not a boolean counts as false.
    const bool everywhere = !forwarded && everywhereIt != payload.end() && everywhereIt->is_boolean() &&
                            everywhereIt->get<bool>();
    if (everywhere) {
        // Read after the target was removed, so this list holds the others that are still active.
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

// Checks a pairing request from the cheapest test to the dearest, then parks it at the pairing
// desk and answers "pending". Nothing is stored as paired here; that happens in
// handlePairConfirm().
QCoro::Task<SyncReply> SyncServer::handlePairInitiate(Call& call)
{
    const QString from = call.request.remoteAddress;
    if (m_pairingDesk.refusesAsk(from, now())) {
        co_return error(429, QStringLiteral("Too many pairing requests"));
    }
    const Payload body = co_await readJsonBody(call);
    if (!hasText(body, "deviceId") || !hasText(body, "deviceName") || !hasText(body, "syncPublicKey")) {
        co_return error(400, QStringLiteral("deviceId, deviceName, and syncPublicKey are required"));
    }
    // An early refusal that spares the lookups below. It does not reserve the slot, which is why
    // the test is repeated before hold().
    if (m_pairingDesk.slotBusy(*textOf(body, "deviceId"), from, now())) {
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
    // The target is optional: a request without it skips this test, while one meant for another
    // device learns both ids.
    if (const auto target = textOf(body, "targetDeviceId"); target && *target != own) {
        co_return wrongDevice(*target, own);
    }
    if (!isSameEnvironment(body)) {
        co_return error(409, QStringLiteral("wrong_environment"));
    }
    // A request that names no type is a sync pairing.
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
    // Stays empty when nobody is signed in or the address is blank; an empty hash means "unknown"
    // in the tests below.
    const QString ownHash = ownEmail && !ownEmail->trimmed().isEmpty() ? hashUserId(*ownEmail) : QString();
    QString peerHash = request.userIdHash.value_or(QString());
    // Only a sync request may have its hash derived from the e-mail address. A sharing request
    // without a hash keeps an empty peerHash and is refused just below.
    if (peerHash.isEmpty() && request.pairingType == SyncPairingService::kTypeSync && request.contactEmail &&
        !request.contactEmail->trimmed().isEmpty()) {
        peerHash = hashUserId(*request.contactEmail);
    }
    const bool bothKnown = !ownHash.isEmpty() && !peerHash.isEmpty();
    const bool sameUser = bothKnown && ownHash == peerHash;
    // Sharing needs two known, different people. If either hash is missing, the answer is
    // "same_user" too, so that error does not prove that the accounts are equal.
    if (request.pairingType == SyncPairingService::kTypeSharing && (!bothKnown || sameUser)) {
        co_return error(409, QStringLiteral("same_user"));
    }
    // Sync is refused only when both hashes are known and differ. With one side unknown, as when
    // this device has no account address, the request goes on.
    if (request.pairingType == SyncPairingService::kTypeSync && bothKnown && !sameUser) {
        co_return error(409, QStringLiteral("different_user"));
    }
    // One person gets one gateway: a second device of theirs is turned away unless it asks to move
    // the bridge. The same device asking again passes, as its id equals the gateway's contactId.
    if (request.pairingType == SyncPairingService::kTypeSharing && !request.bridgeMove) {
        const auto gateway = co_await m_contacts.activeGatewayForUser(peerHash);
        alive.check();
        if (gateway && gateway->contactId != request.deviceId && !gateway->publicKey.isEmpty()) {
            co_return json(409, Payload{{"error", "already_connected"},
                                        {"existingDeviceName", gateway->contactName.toStdString()}});
        }
    }
    // The slot may have been taken while this request was checked.
    const qint64 at = now();
    if (m_pairingDesk.slotBusy(request.deviceId, from, at)) {
        co_return error(409, QStringLiteral("pairing_in_progress"));
    }
    request.remoteAddress = from;
    // No co_await stands between the last slot test and this call, so no other handler can be
    // resumed in the gap. Keep it that way when adding steps.
    const PairRequest held = m_pairingDesk.hold(std::move(request), at);
    emitLater([this, held] { Q_EMIT pairRequested(held); });
    co_return json(200, Payload{{"status", "pending"}});
}

// Finishes a pairing: it checks the target, looks for bridge conflicts, lets the pairing service
// judge the confirmation, then stores the peer and returns this side's confirmation. The conflict
// checks come first, so a refusal there never reaches confirmResponder().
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
    // A peer that lost the first reply may send the same share again. It gets the recorded
    // confirmation back, without a second attempt at the code or a second write.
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
        // Looks for a person whom both devices already bridge to. With mine = {A, B} and theirs =
        // {B, C}, A is skipped and B ends the request with a 409; with no common hash the pairing
        // goes on.
        for (const QString& hash : mine) {
            if (!theirs.contains(hash)) {
                continue;
            }
            const auto gateway = co_await m_contacts.activeGatewayForUser(hash);
            alive.check();
            // The name stays null when no gateway is found or it has neither an e-mail address nor
            // a name; the refusal stands either way.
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
    // Asked only for the device this exchange is with, so another caller does not learn the
    // gateway's name from this branch.
    if (type == SyncPairingService::kTypeSharing && m_pairing.isExchangeWith(deviceId)) {
        const auto gateway = co_await m_contacts.activeGatewayForUser(userIdHash);
        alive.check();
        if (gateway && gateway->contactId != deviceId) {
            // The code is dropped because this pairing cannot succeed while another device is the
            // person's gateway.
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
    // The identity goes in as the peer sent it, with absent optional fields as empty texts,
    // together with the type and share.
    const PairingConfirmResult result =
        m_pairing.confirmResponder(*textOf(body, "confirmation"), type, responder, share);
    switch (result.outcome) {
    case PairingConfirmOutcome::wrongDevice:
        // Carries the same error text as wrongDevice() but no "expected" and "actual" ids.
        co_return error(409, QStringLiteral("wrong_device"));
    case PairingConfirmOutcome::expired:
        co_return error(410, QStringLiteral("Pairing code expired or invalid"));
    case PairingConfirmOutcome::wrongCode:
        // A renewed share means that another try is possible, and the peer needs it for that try.
        // Without one the attempts are used up, though the status is 401 in both cases.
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
        // Awaited before the signal is queued, so listeners of pairCompletedSharing find the
        // contact already written.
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
        // Attestations are optional; without the service the device is stored directly.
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
    // Recorded only after the writes above succeeded, since a failure there leaves by exception. A
    // repeated request is therefore not told of a success that was never stored.
    m_pairing.completeExchange(share, confirmation);
    co_return json(200, Payload{{"success", true}, {"confirmation", confirmation.toStdString()}});
}

QCoro::Task<SyncReply> SyncServer::handlePairCancel(Call& call)
{
    // Only the device that started the request, from where it started it, may withdraw it.
    const auto sender = call.request.header("X-Device-Id");
    // The desk decides whether id and address match the held request. The reply is 200 either way,
    // and only a real withdrawal raises the signal.
    if (sender && m_pairingDesk.cancel(*sender, call.request.remoteAddress)) {
        const QString id = *sender;
        emitLater([this, id] { Q_EMIT pairCancelled(id); });
    }
    co_return json(200, Payload{{"success", true}});
}

// Passes the id from the header on together with the address it came from, so listeners can
// compare both. Without the header nothing is raised, and the answer is the same.
QCoro::Task<SyncReply> SyncServer::handlePairReject(Call& call)
{
    if (const auto sender = call.request.header("X-Device-Id")) {
        const QString id = *sender;
        const QString address = call.request.remoteAddress;
        // Captures copies, because the signal is raised after the handler has answered and the
        // call may be gone by then.
        emitLater([this, id, address] { Q_EMIT pairRejected(id, address); });
    }
    co_return json(200, Payload{{"success", true}});
}

} // namespace quorvan::sync
