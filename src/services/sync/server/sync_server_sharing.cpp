// The routes of the people this device shares with. What their payloads mean belongs to the
// sharing area: these routes check, open and hand on.

#include "services/sync/server/sync_server.h"
#include "services/sync/server/sync_server_call.h"
#include "store/sync/sync_log.h"
#include "store/sync/vault_identity.h"

namespace quorvan::sync {

std::optional<SyncReply> SyncServer::sharingAutoSyncGate(const Call& call) const
{
    if (call.contact && !isManual(call) && !call.contact->autoSync) {
        return error(409, QStringLiteral("auto_sync_disabled"));
    }
    return std::nullopt;
}

QCoro::Task<SyncReply> SyncServer::handleSharingPayload(Call& call, void (SyncServer::*signal)(const Json&))
{
    const auto alive = m_tasks.guard();
    Opened opened = co_await commonOpening(call, &SyncServer::sharingAutoSyncGate);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    // The sender is the contact whose signature was verified, whatever the payload says.
    Json payload = std::move(*opened.payload);
    payload["senderDeviceId"] = call.sender().toStdString();
    // Applied before the acknowledgement: an acknowledged share counts as delivered for good, so
    // one this device cannot store now is refused and comes again. With the hook installed the
    // signal stays silent, so that nothing applies a payload twice.
    if (m_hooks.receiveSharing) {
        const bool taken =
            co_await m_hooks.receiveSharing(QLatin1Char('/') + call.route, call.sender(), payload);
        alive.check();
        if (!taken) {
            co_return error(503, QStringLiteral("vault_locked"));
        }
    } else {
        emitLater([this, signal, payload] { Q_EMIT(this->*signal)(payload); });
    }
    co_return co_await signedAck(call);
}

QCoro::Task<SyncReply> SyncServer::handleSharingReceive(Call& call)
{
    co_return co_await handleSharingPayload(call, &SyncServer::sharingReceived);
}

QCoro::Task<SyncReply> SyncServer::handleSharingUpdate(Call& call)
{
    co_return co_await handleSharingPayload(call, &SyncServer::sharingUpdated);
}

QCoro::Task<SyncReply> SyncServer::handleSharingRevoke(Call& call)
{
    co_return co_await handleSharingPayload(call, &SyncServer::sharingRevoked);
}

QCoro::Task<SyncReply> SyncServer::handleSharingPing(Call& call)
{
    const Payload body = co_await readJsonBody(call);
    if (body.empty()) {
        co_return json(401, Payload{{"error", "invalid_signature"}, {"reason", "unsigned"}});
    }
    const auto alive = m_tasks.guard();
    Opened opened = co_await decryptOrError(call, SyncPackage::fromJson(body), std::nullopt, std::nullopt);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const QString sender = call.sender();
    if (const auto it = opened.payload->find("vaultTitle"); it != opened.payload->end()) {
        co_await m_contacts.setVaultTitle(sender, boundedVaultTitle(*it));
        alive.check();
    }
    if (m_hooks.onSharingPing) {
        m_hooks.onSharingPing(sender, isManual(call));
    }
    co_return co_await signedAck(call);
}

QCoro::Task<SyncReply> SyncServer::handleSharingFileChunk(Call& call)
{
    if (!call.contact || call.contact->publicKey.isEmpty()) {
        co_return error(403, QStringLiteral("Device not authorized for sharing"));
    }
    const auto alive = m_tasks.guard();
    Opened opened = co_await commonOpening(call, nullptr);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const Payload& p = *opened.payload;
    const auto want = p.find("want");
    const auto fileId = p.find("fileId");
    const auto offset = p.find("offset");
    if (want == p.end() || !want->is_boolean() || !want->get<bool>() || fileId == p.end() ||
        !fileId->is_string() || offset == p.end() || !offset->is_number_integer() ||
        offset->get<qint64>() < 0) {
        co_return error(400, QStringLiteral("Malformed file request"));
    }
    const QString id = QString::fromStdString(fileId->get<std::string>());
    bool may = false;
    if (m_hooks.mayServeSharedFile) {
        may = co_await m_hooks.mayServeSharedFile(*call.contact, id);
        alive.check();
    }
    OutgoingPayload reply(Payload{{"fileId", id.toStdString()}, {"canServe", false}});
    if (may) {
        reply = co_await chunkReply(id, offset->get<qint64>());
        alive.check();
    } else {
        qCInfo(lcSync) << "SyncServer: shared file request refused for contact" << call.sender();
    }
    co_return co_await sealed(call, std::move(reply));
}

QCoro::Task<SyncReply> SyncServer::handleSharingBridges(Call& call)
{
    // The list says whom this person is connected to: only for an own device or a contact whose
    // signed request proves it is one, and only while the vault is open.
    if (!m_account.isOpen || !m_account.isOpen()) {
        co_return error(503, QStringLiteral("App is locked or not signed in"));
    }
    const Payload body = co_await readJsonBody(call);
    const auto it = body.find("package");
    if (it == body.end() || !it->is_object()) {
        co_return json(401, Payload{{"error", "invalid_signature"}, {"reason", "unsigned"}});
    }
    std::optional<QString> countersignature;
    if (const auto cs = body.find("previousKeySignature"); cs != body.end() && cs->is_string()) {
        countersignature = QString::fromStdString(cs->get<std::string>());
    }
    const auto alive = m_tasks.guard();
    Opened opened =
        co_await decryptOrError(call, SyncPackage::fromJson(*it), std::nullopt, std::move(countersignature));
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const QStringList hashes = co_await m_contacts.realBridgeUserHashes();
    alive.check();
    Json list = Json::array();
    for (const QString& h : hashes) {
        list.push_back(h.toStdString());
    }
    co_return json(200, Payload{{"bridgeUserHashes", std::move(list)}});
}

} // namespace quorvan::sync
