/*
 * Serves the sharing requests once they are admitted. A handler has m_guard open the call, returns
 * the guard's ready answer if there is one, and only then acts on the payload through a hook, a
 * notice or the contact store. Receive, update and revoke share one path; ping, file chunks and
 * bridges have their own. Since the handlers suspend, alive.check() follows the awaited steps
 * before members are used again.
 */
#include "services/sync/server/sharing_routes.h"

#include "services/sync/server/own_device_routes.h"
#include "services/sync/server/sync_package_guard.h"
#include "store/sync/sync_log.h"
#include "store/sync/vault_identity.h"

namespace quorvan::sync {

SharingRoutes::SharingRoutes(const SyncServerContext& context, SyncPackageGuard& guard)
    : SyncServerPart(context), m_guard(guard)
{
}

// Handed to openBody() as an extra condition of the payload routes. A manual call passes even when
// the contact has automatic sync off, and so does a call without a contact record; the rest get
// 409.
std::optional<SyncReply> SharingRoutes::autoSyncGate(const SyncServerCall& call)
{
    if (call.contact && !call.isManual() && !call.contact->autoSync) {
        return error(409, QStringLiteral("auto_sync_disabled"));
    }
    return std::nullopt;
}

QCoro::Task<SyncReply> SharingRoutes::handleSharingPayload(SyncServerCall& call, Notice notice)
{
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openBody(call, &SharingRoutes::autoSyncGate);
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
    if (m_in.hooks.receiveSharing) {
        // A route is kept without its leading slash, so it is put back here to give the hook a
        // path.
        const bool taken =
            co_await m_in.hooks.receiveSharing(QLatin1Char('/') + call.route, call.sender(), payload);
        alive.check();
        if (!taken) {
            co_return error(503, QStringLiteral("vault_locked"));
        }
    } else {
        (m_notices.*notice)(payload);
    }
    co_return co_await m_guard.signedAck(call);
}

// This route and the next two differ only in the notice they name, which is raised when no
// receiveSharing hook is installed.
QCoro::Task<SyncReply> SharingRoutes::handleSharingReceive(SyncServerCall& call)
{
    co_return co_await handleSharingPayload(call, &SyncServerNotices::sharingReceived);
}

QCoro::Task<SyncReply> SharingRoutes::handleSharingUpdate(SyncServerCall& call)
{
    co_return co_await handleSharingPayload(call, &SyncServerNotices::sharingUpdated);
}

QCoro::Task<SyncReply> SharingRoutes::handleSharingRevoke(SyncServerCall& call)
{
    co_return co_await handleSharingPayload(call, &SyncServerNotices::sharingRevoked);
}

QCoro::Task<SyncReply> SharingRoutes::handleSharingPing(SyncServerCall& call)
{
    const Payload body = co_await m_guard.readJsonBody(call);
    // The body is read ahead of opening so that an empty one gets its own answer, 401 with the
    // reason "unsigned", and never reaches open().
    if (body.empty()) {
        co_return json(401, Payload{{"error", "invalid_signature"}, {"reason", "unsigned"}});
    }
    const auto alive = m_tasks.guard();
    OpenedRequest opened =
        co_await m_guard.open(call, SyncPackage::fromJson(body), std::nullopt, std::nullopt);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const QString sender = call.sender();
    // The title is optional: a ping without one leaves the stored title as it is.
    if (const auto it = opened.payload->find("vaultTitle"); it != opened.payload->end()) {
        co_await m_in.contacts.setVaultTitle(sender, boundedVaultTitle(*it));
        alive.check();
    }
    if (m_in.hooks.onSharingPing) {
        m_in.hooks.onSharingPing(sender, call.isManual());
    }
    co_return co_await m_guard.signedAck(call);
}

QCoro::Task<SyncReply> SharingRoutes::handleSharingFileChunk(SyncServerCall& call)
{
    // Refused before any opening work: the hook below needs the contact record, which admission
    // leaves unset for a sender that is not a contact.
    if (!call.contact || call.contact->publicKey.isEmpty()) {
        co_return error(403, QStringLiteral("Device not authorized for sharing"));
    }
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openBody(call);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const Payload& p = *opened.payload;
    const auto want = p.find("want");
    const auto fileId = p.find("fileId");
    const auto offset = p.find("offset");
    // Each type is tested before its get(), which would throw on a mismatch, so the order of these
    // conditions matters. An offset of 0 passes; -1, 1.5 or "0" is answered 400, as is a "want"
    // that is anything but true.
    if (want == p.end() || !want->is_boolean() || !want->get<bool>() || fileId == p.end() ||
        !fileId->is_string() || offset == p.end() || !offset->is_number_integer() ||
        offset->get<qint64>() < 0) {
        co_return error(400, QStringLiteral("Malformed file request"));
    }
    const QString id = QString::fromStdString(fileId->get<std::string>());
    // Without the hook this stays false: no file is served unless something says that it may be.
    bool may = false;
    if (m_in.hooks.mayServeSharedFile) {
        may = co_await m_in.hooks.mayServeSharedFile(*call.contact, id);
        alive.check();
    }
    // A refusal is a normal sealed reply with canServe false, not an HTTP error. It stands unless
    // the stored chunk's reply replaces it below.
    OutgoingPayload reply(Payload{{"fileId", id.toStdString()}, {"canServe", false}});
    if (may) {
        reply = co_await storedChunkReply(m_in, m_tasks, id, offset->get<qint64>());
        alive.check();
    } else {
        qCInfo(lcSync) << "SyncServer: shared file request refused for contact" << call.sender();
    }
    co_return co_await m_guard.sealed(call, std::move(reply));
}

QCoro::Task<SyncReply> SharingRoutes::handleSharingBridges(SyncServerCall& call)
{
    // The list says whom this person is connected to: only for an own device or a contact whose
    // signed request proves it is one, and only while the vault is open.
    if (!m_in.account.isOpen || !m_in.account.isOpen()) {
        co_return error(503, QStringLiteral("App is locked or not signed in"));
    }
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openForm(call);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const QStringList hashes = co_await m_in.contacts.realBridgeUserHashes();
    alive.check();
    // Made an array explicitly, so that a list without entries goes out as [] and not as null.
    Json list = Json::array();
    for (const QString& h : hashes) {
        list.push_back(h.toStdString());
    }
    co_return json(200, Payload{{"bridgeUserHashes", std::move(list)}});
}

} // namespace quorvan::sync
