/*
 * Answers the four requests of a device pairing: initiate, confirm, cancel and reject. An initiate
 * is checked, takes the one slot of the pairing desk and is announced through the notices, while
 * its caller is told only that it is pending. A confirm goes through the pairing service, which
 * checks the code's proof, and then stores the other side as a sharing contact or as an own
 * device. Cancel frees the slot again, and reject passes on the other side's refusal. The handlers
 * are coroutines, so desk or service state read before a co_await may have changed after it.
 */
#include "services/sync/server/pairing_routes.h"

#include "services/sync/device_attestation.h"
#include "services/sync/device_registries.h"
#include "services/sync/server/sync_package_guard.h"
#include "services/sync/sync_pairing_service.h"
#include "store/logic/device_identity.h"
#include "store/sync/vault_identity.h"

#include <QSet>

namespace quorvan::sync {

namespace {

// A missing key, null, a number and "" all give false, while a text of blanks passes. The handlers
// dereference textOf for their required fields without a further test, so each such field has to
// be named in a hasText check first.
bool hasText(const Payload& body, const char* key)
{
    const auto it = body.find(key);
    return it != body.end() && it->is_string() && !it->get<std::string>().empty();
}

// A missing or empty "env" counts as this environment; a value that is not a text does not.
bool isSameEnvironment(const Payload& body)
{
    const auto it = body.find("env");
    // An explicit null is let through here like a missing key; without that it would fail the text
    // test below and be refused.
    if (it == body.end() || it->is_null()) {
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    const std::string env = it->get<std::string>();
    return env.empty() || QString::fromStdString(env) == SyncServerPart::kEnvironment;
}

} // namespace

PairingRoutes::PairingRoutes(const SyncServerContext& context, SyncPackageGuard& guard)
    : SyncServerPart(context), m_guard(guard),
      m_desk([&in = context.in] { return in.now(); },
             [&notices = context.notices](QString id) { notices.pairRequestLapsed(id); })
{
}

QCoro::Task<SyncReply> PairingRoutes::handlePairInitiate(SyncServerCall& call)
{
    const QString from = call.request.remoteAddress;
    // Asked before the body is read, so malformed requests count towards the limit too. Going over
    // the ask limit also costs the address its place in line, and its pending request if that is
    // not on screen.
    if (m_desk.refusesAsk(from, now())) {
        co_return error(429, QStringLiteral("Too many pairing requests"));
    }
    const Payload body = co_await m_guard.readJsonBody(call);
    if (!hasText(body, "deviceId") || !hasText(body, "deviceName") || !hasText(body, "syncPublicKey")) {
        co_return error(400, QStringLiteral("deviceId, deviceName, and syncPublicKey are required"));
    }
    // This is more than a query: when another request holds the slot, it puts the address in the
    // waiting line, where asking again within 60 seconds keeps its place.
    if (m_desk.slotBusy(*textOf(body, "deviceId"), from, now())) {
        co_return error(409, QStringLiteral("pairing_in_progress"));
    }
    // Taken before the first await that follows, and checked after each later one before members
    // are used again.
    const auto alive = m_tasks.guard();
    const QString own = co_await m_in.device.deviceId();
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
    // Only a JSON true counts; the text "true" or the number 1 leaves the flag off.
    request.bridgeMove = bridgeMove != body.end() && bridgeMove->is_boolean() && bridgeMove->get<bool>();
    request.pairingShare = textOf(body, "pairingShare");
    const auto title = body.find("vaultTitle");
    request.vaultTitle = title == body.end() ? std::nullopt : boundedVaultTitle(*title);

    // Who is on each side. A sync initiator sends no hash of its own: the e-mail address it
    // binds into the pairing transcript stands for it.
    const auto ownEmail =
        m_in.account.userEmail ? co_await m_in.account.userEmail() : std::optional<QString>();
    alive.check();
    const QString ownHash = ownEmail && !ownEmail->trimmed().isEmpty() ? hashUserId(*ownEmail) : QString();
    // An empty hash stands for an unknown user. Only a sync request falls back to its e-mail
    // address; a sharing request without a hash stays unknown.
    QString peerHash = request.userIdHash.value_or(QString());
    if (peerHash.isEmpty() && request.pairingType == SyncPairingService::kTypeSync && request.contactEmail &&
        !request.contactEmail->trimmed().isEmpty()) {
        peerHash = hashUserId(*request.contactEmail);
    }
    // Sharing needs two known, different users, while sync is refused only when both are known and
    // differ. With own hash A, a peer A may sync but not share, a peer B may share but not sync,
    // and an unknown peer may sync but gets same_user for sharing.
    const bool bothKnown = !ownHash.isEmpty() && !peerHash.isEmpty();
    const bool sameUser = bothKnown && ownHash == peerHash;
    if (request.pairingType == SyncPairingService::kTypeSharing && (!bothKnown || sameUser)) {
        co_return error(409, QStringLiteral("same_user"));
    }
    if (request.pairingType == SyncPairingService::kTypeSync && bothKnown && !sameUser) {
        co_return error(409, QStringLiteral("different_user"));
    }
    // One user is reached through one gateway device. The device that already is the gateway may
    // pair again, a gateway without a public key does not count, and a bridge move skips the
    // check.
    if (request.pairingType == SyncPairingService::kTypeSharing && !request.bridgeMove) {
        const auto gateway = co_await m_in.contacts.activeGatewayForUser(peerHash);
        alive.check();
        if (gateway && gateway->contactId != request.deviceId && !gateway->publicKey.isEmpty()) {
            co_return json(409, Payload{{"error", "already_connected"},
                                        {"existingDeviceName", gateway->contactName.toStdString()}});
        }
    }
    // The slot may have been taken while this request was checked.
    const qint64 at = now();
    // hold() overwrites the pending request without looking whose it is, so this check must stay
    // directly before it, with no co_await between them.
    if (m_desk.slotBusy(request.deviceId, from, at)) {
        co_return error(409, QStringLiteral("pairing_in_progress"));
    }
    // Set before hold(), which logs the address and clears its place in line; a later cancel must
    // come from the same address.
    request.remoteAddress = from;
    const PairRequest held = m_desk.hold(std::move(request), at);
    // Announces the request as held: one first received at 0 s and renewed at 20 s is announced
    // again, still with the time of 0 s.
    m_notices.pairRequested(held);
    co_return json(200, Payload{{"status", "pending"}});
}

QCoro::Task<SyncReply> PairingRoutes::handlePairConfirm(SyncServerCall& call)
{
    const Payload body = co_await m_guard.readJsonBody(call, SyncPackage::kMaxRequestFormItems);
    if (!hasText(body, "deviceId") || !hasText(body, "deviceName") || !hasText(body, "syncPublicKey") ||
        !hasText(body, "pairingShare") || !hasText(body, "confirmation")) {
        co_return error(
            400,
            QStringLiteral("deviceId, deviceName, syncPublicKey, pairingShare and confirmation required"));
    }
    const auto alive = m_tasks.guard();
    const QString own = co_await m_in.device.deviceId();
    alive.check();
    if (const auto target = textOf(body, "targetDeviceId"); target && *target != own) {
        co_return wrongDevice(*target, own);
    }
    if (!isSameEnvironment(body)) {
        co_return error(409, QStringLiteral("wrong_environment"));
    }
    const QString deviceId = *textOf(body, "deviceId");
    const QString share = *textOf(body, "pairingShare");
    // A confirm repeated with the same share gets the earlier answer again, before any check or
    // write below runs a second time.
    if (const auto repeated = m_in.pairing.repeatedConfirmation(share)) {
        co_return json(200, Payload{{"success", true}, {"confirmation", repeated->toStdString()}});
    }
    const QString type = textOf(body, "pairingType").value_or(SyncPairingService::kTypeSync);
    const QString userIdHash = textOf(body, "userIdHash").value_or(QString());
    // Two own devices must not both bridge to the same user. If the responder lists A and B and
    // this device has B and C, the shared B refuses the pairing. A missing list counts as no
    // overlap.
    if (type == SyncPairingService::kTypeSync) {
        QSet<QString> theirs;
        if (const auto list = body.find("bridgeUserHashes"); list != body.end() && list->is_array()) {
            for (const auto& h : *list) {
                if (h.is_string()) {
                    theirs.insert(QString::fromStdString(h.get<std::string>()));
                }
            }
        }
        const QStringList mine = co_await m_in.contacts.realBridgeUserHashes();
        alive.check();
        for (const QString& hash : mine) {
            if (!theirs.contains(hash)) {
                continue;
            }
            const auto gateway = co_await m_in.contacts.activeGatewayForUser(hash);
            alive.check();
            // The shared hash alone decides the refusal; without a gateway or a usable name, the
            // device name stays null.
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
    // Looks for a gateway again, since one may have been added after the code was made. Only a
    // confirm that isExchangeWith accepts can end the code here.
    if (type == SyncPairingService::kTypeSharing && m_in.pairing.isExchangeWith(deviceId)) {
        const auto gateway = co_await m_in.contacts.activeGatewayForUser(userIdHash);
        alive.check();
        if (gateway && gateway->contactId != deviceId) {
            m_in.pairing.invalidateCode();
            if (m_in.hooks.onAlreadyConnected) {
                m_in.hooks.onAlreadyConnected(gateway->contactName);
            }
            co_return json(409, Payload{{"error", "already_connected"},
                                        {"existingDeviceName", gateway->contactName.toStdString()}});
        }
    }
    const auto titleIt = body.find("vaultTitle");
    const auto title = titleIt == body.end() ? std::nullopt : boundedVaultTitle(*titleIt);
    const auto email = textOf(body, "contactEmail");
    // Absent values enter the identity as empty texts, whereas the rows stored below keep them as
    // null.
    const PairingIdentity responder{
        deviceId,   *textOf(body, "deviceName"), *textOf(body, "syncPublicKey"), email.value_or(QString()),
        userIdHash, title.value_or(QString())};
    const PairingConfirmResult result =
        m_in.pairing.confirmResponder(*textOf(body, "confirmation"), type, responder, share);
    switch (result.outcome) {
    case PairingConfirmOutcome::wrongDevice:
        co_return error(409, QStringLiteral("wrong_device"));
    case PairingConfirmOutcome::expired:
        co_return error(410, QStringLiteral("Pairing code expired or invalid"));
    case PairingConfirmOutcome::wrongCode:
        // A renewed share lets the responder try again with it; without one the attempts are used
        // up.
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
        co_await m_in.contacts.addContact(contact);
        alive.check();
        m_notices.pairCompletedSharing(contact);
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
        if (m_in.attestations) {
            co_await m_in.attestations->notePaired();
            alive.check();
        }
        // The completion notice and completeExchange come after these writes, so if one of them
        // throws, neither announces or records a finished pairing.
        co_await m_in.devices.repairDevice(device);
        alive.check();
        co_await m_in.devices.setVaultTitle(deviceId, title);
        alive.check();
        co_await m_in.devices.forgetPeerUnpairs(deviceId);
        alive.check();
        m_notices.pairCompleted(device);
    }
    const QString confirmation = result.initiatorConfirmation.value_or(QString());
    // Recorded last, so that the confirmation is kept for a repeated request only once the peer is
    // stored.
    m_in.pairing.completeExchange(share, confirmation);
    co_return json(200, Payload{{"success", true}, {"confirmation", confirmation.toStdString()}});
}

QCoro::Task<SyncReply> PairingRoutes::handlePairCancel(SyncServerCall& call)
{
    // Only the device that started the request, from where it started it, may withdraw it.
    const auto sender = call.request.header("X-Device-Id");
    // The notice goes out only if a pending request was really dropped; the caller gets the same
    // success either way.
    if (sender && m_desk.cancel(*sender, call.request.remoteAddress)) {
        m_notices.pairCancelled(*sender);
    }
    co_return json(200, Payload{{"success", true}});
}

QCoro::Task<SyncReply> PairingRoutes::handlePairReject(SyncServerCall& call)
{
    // The other side refused a request of this device, so the desk, which holds incoming requests,
    // is left alone; the listener gets the id and address to match against.
    if (const auto sender = call.request.header("X-Device-Id")) {
        m_notices.pairRejected(*sender, call.request.remoteAddress);
    }
    co_return json(200, Payload{{"success", true}});
}

} // namespace quorvan::sync
