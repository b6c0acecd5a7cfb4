/*
 * Serves the sync requests of paired devices: change pages in both directions, the device roster,
 * shares and contacts, attachment chunks and a changed sync key. A handler has `m_guard` open the
 * package and returns the guard's answer if there is one. Otherwise it works on the database and
 * registries, calls those hooks that are set and lets `m_guard` seal or sign the reply.
 * Negotiation also leaves a mark in `m_fullSyncSenders` that later pushes from the same sender
 * read, so it has to come before them.
 */
#include "services/sync/server/own_device_routes.h"

#include "database/db/app_database.h"
#include "foundation/crypto/base64.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/sync/device_attestation.h"
#include "services/sync/device_registries.h"
#include "services/sync/server/sync_package_guard.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_wire.h"
#include "store/logic/device_identity.h"
#include "store/sync/changelog_selector.h"
#include "store/sync/held_above_gaps.h"
#include "store/sync/json_fields.h"
#include "store/sync/remote_change_applier.h"
#include "store/sync/share_contact_appliers.h"
#include "store/sync/sync_data_error.h"
#include "store/sync/sync_log.h"
#include "store/sync/vault_identity.h"
#include "store/sync/version_vector_service.h"

#include <QCoro/QCoroFuture>

namespace quorvan::sync {

namespace {

// A missing key and a null both give an empty list, so callers that require the list must check
// for it themselves. A value of another type, or an element that is no object, goes to
// fields::mistyped; the loop relies on that call not returning.
QList<Json> objectList(const Payload& payload, const char* key)
{
    QList<Json> out;
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) {
        return out;
    }
    if (!it->is_array()) {
        fields::mistyped(key, "a list");
    }
    for (const auto& element : *it) {
        if (!element.is_object()) {
            fields::mistyped(key, "a list of objects");
        }
        out.append(element);
    }
    return out;
}

// A QSet has no defined order, so sorting gives the same set the same reply.
QStringList sortedList(const QSet<QString>& ids)
{
    QStringList list(ids.cbegin(), ids.cend());
    list.sort();
    return list;
}

Json stringArray(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list) {
        out.push_back(s.toStdString());
    }
    return out;
}

} // namespace

// Builds the answer to a request for a piece of an attachment. `fileId` is taken by value because
// the coroutine uses it after its first wait, when a caller's string could be gone; `in` and
// `tasks` are references and must outlive the call.
QCoro::Task<OutgoingPayload> storedChunkReply(SyncServerInputs& in, TaskScope& tasks, QString fileId,
                                              std::optional<qint64> offset)
{
    const auto alive = tasks.guard();
    const bool canServe = co_await in.files.canServe(fileId);
    alive.check();
    wire::FileChunkReply reply{fileId, canServe, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Without a usable offset the reply tells just whether the file can be served. A request with
    // no offset for a servable file therefore works as a plain availability question.
    if (!canServe || !offset || *offset < 0) {
        co_return reply.toPayload();
    }
    const auto* files = &in.database.vaultFiles();
    const auto row = co_await in.database.run([files, fileId](db::Connection& c) {
        const std::optional<db::VaultFileBlob> blob = files->blobOf(c, fileId);
        if (!blob) {
            // Size and checksum of the reply come from this row, so a missing one ends the request
            // instead of sending a chunk the receiver could not place.
            throw SyncDataError(QStringLiteral("no attachment row for a servable blob"));
        }
        return *blob;
    });
    alive.check();
    const QByteArray chunk = co_await in.files.readChunk(fileId, *offset);
    alive.check();
    reply.offset = *offset;
    reply.totalSize = row.cipherSize;
    reply.checksum = row.checksum;
    reply.data = chunk;
    co_return reply.toPayload();
}

OwnDeviceRoutes::OwnDeviceRoutes(const SyncServerContext& context, SyncPackageGuard& guard)
    : SyncServerPart(context), m_guard(guard)
{
}

// Handed to openBody() as an extra condition by the routes that automatic syncs use. None lets the
// request go on. A manual request passes even when the device has automatic sync turned off, while
// an automatic one without a device record is refused like one that is turned off.
std::optional<SyncReply> OwnDeviceRoutes::autoSyncGate(const SyncServerCall& call)
{
    if (call.isManual() || (call.device && call.device->autoSync)) {
        return std::nullopt;
    }
    return error(409, QStringLiteral("auto_sync_disabled"));
}

// Gives both address and port or neither. The port comes from a header because the source port of
// a connection is not the one the peer listens on. "8080" gives 8080, while a missing header,
// "abc", "0" and "70000" give none.
std::pair<std::optional<QString>, std::optional<int>>
OwnDeviceRoutes::senderReachableAddress(const SyncServerCall& call)
{
    const auto portText = call.request.header("X-Sync-Port");
    bool ok = false;
    const int port = portText ? portText->toInt(&ok) : 0;
    if (call.request.remoteAddress.isEmpty() || !ok || port <= 0 || port > 65535) {
        return {std::nullopt, std::nullopt};
    }
    return {call.request.remoteAddress, port};
}

QCoro::Task<SyncReply> OwnDeviceRoutes::handleNegotiate(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openBody(call, &OwnDeviceRoutes::autoSyncGate);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const QString sender = call.sender();
    if (m_in.hooks.onInboundSyncActivity) {
        const auto [host, port] = senderReachableAddress(call);
        m_in.hooks.onInboundSyncActivity(sender, true, host, port);
    }
    const auto request = wire::SyncNegotiationRequest::fromJson(*opened.payload);
    const auto& previous = request.previousDeviceId;
    bool fullSync = false;
    try {
        // A readable vector without entries means the sender has seen no change yet. Text that
        // cannot be read leaves `fullSync` false, so a damaged vector is not mistaken for a fresh
        // device.
        fullSync = VersionVector::fromText(request.versionVectorJson.value_or(QString())).entries().isEmpty();
    } catch (const SyncDataError&) {
    }
    // handlePush() reads this mark when a page does not say itself how to treat held operations.
    // Any other negotiation removes it, so an earlier full sync does not colour the pushes of a
    // later ordinary one.
    if (fullSync && call.isManual()) {
        m_fullSyncSenders.insert(sender);
    } else {
        m_fullSyncSenders.remove(sender);
    }
    // A device may name the id it had before. An empty id or the sender's present one is no
    // hand-off.
    if (previous && !previous->isEmpty() && *previous != sender) {
        const QString refusal = co_await handoffRefusal(call, *previous);
        alive.check();
        if (refusal.isEmpty()) {
            // Retired first and removed second: if the work stops between the two, the old id is
            // already on record as replaced by the sender. The retirement is written even when no
            // active entry for the old id is left, which is why the removal has its own condition.
            co_await m_in.devices.retired().retire(*previous, RetiredDeviceRecord::handoff,
                                                   QStringLiteral("wipe-supersede"), std::nullopt, sender);
            alive.check();
            const auto old = co_await m_in.devices.getDevice(*previous);
            alive.check();
            if (old && old->isActive) {
                co_await m_in.devices.removeDevice(*previous, QStringLiteral("superseded by ") + sender);
                alive.check();
            }
            co_await VersionVectorService(m_in.database).clearPeerVector(*previous);
            alive.check();
        } else {
            // A refused hand-off is logged and nothing more; the negotiation itself goes on.
            qCWarning(lcSync).noquote()
                << "SyncServer: ignoring the hand-off from" << sender << "to" << *previous << ":" << refusal;
        }
    }
    // Runs with or without a hand-off, as a device that negotiates now is in use again and must
    // not stay on the retired list.
    co_await m_in.devices.retired().unretire(sender);
    alive.check();
    const VersionVector vector = co_await VersionVectorService(m_in.database).localVector();
    alive.check();
    wire::SyncNegotiationResponse reply;
    reply.versionVectorJson = vector.toText();
    co_return co_await m_guard.sealed(call, reply.toJson());
}

// Returns the reason against a hand-off, or an empty text when it may go ahead. The checks run
// from the cheapest, which needs no wait, to those that read the account and the registry.
QCoro::Task<QString> OwnDeviceRoutes::handoffRefusal(SyncServerCall& call, QString previous)
{
    // A reinstalled device takes over its old id only for itself: never this device, only within
    // the same account, and never while the old id still answers as a live device.
    if (previous == call.ownId) {
        co_return QStringLiteral("it names this device");
    }
    const auto alive = m_tasks.guard();
    const auto ownEmail =
        m_in.account.userEmail ? co_await m_in.account.userEmail() : std::optional<QString>();
    alive.check();
    const auto senderEmail = call.device->userEmail;
    // Both addresses must be known, and they are compared through hashUserId(). An account without
    // an address of its own refuses every hand-off, since nothing could then tie the sender to it.
    if (!ownEmail || ownEmail->trimmed().isEmpty() || !senderEmail ||
        hashUserId(*senderEmail) != hashUserId(*ownEmail)) {
        co_return QStringLiteral("the sender is not known to belong to this account");
    }
    const auto old = co_await m_in.devices.getDevice(previous);
    alive.check();
    // An old id that is unknown here, or has no address on record, passes: this check refuses a
    // contradiction, not a gap in what is known.
    if (old && old->userEmail && hashUserId(*old->userEmail) != hashUserId(*ownEmail)) {
        co_return QStringLiteral("the named device belongs to another account");
    }
    // Where the hook is not set, this condition is skipped and the account checks alone decide.
    if (m_in.hooks.isPeerOnline && m_in.hooks.isPeerOnline(previous)) {
        co_return QStringLiteral("the named device is online");
    }
    co_return QString();
}

QCoro::Task<SyncReply> OwnDeviceRoutes::handlePush(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openBody(call, &OwnDeviceRoutes::autoSyncGate);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const auto changesIt = opened.payload->find("changes");
    if (changesIt == opened.payload->end() || !changesIt->is_array()) {
        throw SyncDataError(QStringLiteral("\"changes\" must be a list"));
    }
    QList<SyncChange> changes = changesFromJson(*changesIt);
    const QString sender = call.sender();
    // The page's own flag wins over the mark left by negotiation. A marked sender that sends false
    // gets `skip`, an unmarked one that sends true gets `settleRows`, and without the flag the
    // mark decides.
    const bool settleRows =
        fields::flag(*opened.payload, wire::kSettleRowsKey).value_or(m_fullSyncSenders.contains(sender));
    const BatchOutcome outcome = co_await RemoteChangeApplier(m_in.database)
                                     .applyBatch(changes, call.ownId,
                                                 settleRows ? RemoteChangeApplier::HeldOperations::settleRows
                                                            : RemoteChangeApplier::HeldOperations::skip);
    alive.check();
    // Returned before the hooks and the table announcement, so a refused page triggers no file
    // fetch and no reindexing. The operation's id goes back with the error so that the sender can
    // tell which one collided.
    if (outcome.collidingOpId) {
        qCWarning(lcSync) << "SyncServer: refusing a pushed page: operation" << *outcome.collidingOpId
                          << "collides with another one of the same origin and sequence";
        co_return json(409, Payload{{"error", wire::refusal::sequenceCollision.toStdString()},
                                    {"opId", outcome.collidingOpId->toStdString()}});
    }
    if (settleRows) {
        qCInfo(lcSync) << "SyncServer: a full sync's page from" << sender << "of" << changes.size()
                       << "operations applied or settled" << outcome.appliedItemIds.size() << "items";
    }
    // The sender's pending blobs are fetched after the answer: a drain waits on the sender,
    // which waits for this answer.
    if (m_in.hooks.onPeerPushed) {
        m_tasks.start(m_in.hooks.onPeerPushed(sender), "file drain after push");
    }
    const QStringList applied = sortedList(outcome.appliedItemIds);
    if (!applied.isEmpty() && m_in.hooks.onItemsChanged) {
        // The changes are already applied here, so a failing reindex is logged and the sender
        // still gets its normal answer. The check after the block stands outside it so that a
        // cancellation is not taken for a reindex failure.
        try {
            co_await m_in.hooks.onItemsChanged(applied);
        } catch (const std::exception& e) {
            qCWarning(lcSync) << "SyncServer: search reindex after push failed:" << e.what();
        }
        alive.check();
    }
    // Announced once the pushed items are searchable too, as after a pull.
    if (!applied.isEmpty()) {
        m_in.database.changes().announceTables(RemoteChangeApplier::writtenTables());
    }
    co_return co_await m_guard.sealed(call,
                                      Payload{{"applied", stringArray(applied)},
                                              {"conflicts", stringArray(sortedList(outcome.keptItemIds))}});
}

QCoro::Task<SyncReply> OwnDeviceRoutes::handlePull(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openBody(call, &OwnDeviceRoutes::autoSyncGate);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    VersionVector after;
    try {
        after = VersionVector::fromText(fields::text(*opened.payload, "afterVector").value_or(QString()));
    } catch (const SyncDataError&) {
        // An unreadable vector counts as an empty one, so the pull begins as if the sender had
        // nothing yet instead of failing.
        after = VersionVector();
    }
    const auto limit = fields::integer(*opened.payload, "limit");
    // Missing, zero and negative limits set no page limit of the caller's choosing. Larger ones
    // are capped before the cast, which keeps the value within int: 5,000,000 becomes 1,048,576.
    const std::optional<int> pageLimit =
        limit && *limit > 0 ? std::optional<int>(int(std::min<qint64>(*limit, 1 << 20))) : std::nullopt;
    const auto heldIt = opened.payload->find(HeldAboveGaps::kKey);
    const Json held = heldIt == opened.payload->end() ? Json() : *heldIt;
    // The starting point and the page are worked out in one database job over the same connection.
    // The lambda holds its own copies of the request's values.
    const ChangelogPage page = co_await m_in.database.run([after, held, pageLimit](db::Connection& c) {
        return ChangelogSelector::select(c, HeldAboveGaps::startAfter(c, after, held), pageLimit);
    });
    alive.check();
    Json changes = Json::array();
    for (const SyncChange& change : page.changes) {
        changes.push_back(change.toJson());
    }
    // Sealed before the exchange is recorded, so if sealing fails, the sender's last sync time
    // stays as it was.
    SyncReply answer =
        co_await m_guard.sealed(call, Payload{{"changes", std::move(changes)}, {"hasMore", page.hasMore}});
    alive.check();
    const QString sender = call.sender();
    const qint64 at = now();
    // Both records of the exchange in one commit: every page of a long pull writes them.
    db::AppDatabase* database = &m_in.database;
    co_await m_in.database.transaction([database, sender, at](db::Connection& c) {
        database->syncMetadata().recordExchange(c, sender, at);
        db::AllowedDevicesCompanion seen;
        seen.lastSyncAt = db::Nullable<qint64>(at);
        database->allowedDevices().update(c, seen, QStringLiteral("device_id = ?"), {sender});
    });
    alive.check();
    if (m_in.hooks.onInboundSyncActivity) {
        const auto [host, port] = senderReachableAddress(call);
        m_in.hooks.onInboundSyncActivity(sender, false, host, port);
    }
    co_return answer;
}

// Merges what the sender knows about devices and answers with the outcome. Retired records go in
// first, then the sender's attestation and vault title, and the device list last, so that the list
// is merged with the retirements already known. The reply is read from the registry after these
// steps and therefore holds the merged state, not the one from before the request.
QCoro::Task<SyncReply> OwnDeviceRoutes::handleDevices(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openBody(call);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const Payload& payload = *opened.payload;
    // Used when there is no attestation service, so the merge calls below need no null case. It is
    // declared here because `verifier` may refer to it through all the waits that follow.
    NoAttestations none;
    AttestationVerifier& verifier =
        m_in.attestations ? static_cast<AttestationVerifier&>(*m_in.attestations) : none;
    QList<RetiredDeviceRecord> retired;
    for (const Json& r : objectList(payload, "retired")) {
        retired.append(RetiredDeviceRecord::fromJson(r));
    }
    co_await m_in.devices.mergeRemoteRetired(retired, verifier, call.ownId);
    alive.check();
    const auto devicesIt = payload.find("devices");
    // objectList() would take a missing list as an empty one; for the roster, that has to be an
    // error.
    if (devicesIt == payload.end() || !devicesIt->is_array()) {
        throw SyncDataError(QStringLiteral("\"devices\" must be a list"));
    }
    QList<db::AllowedDevice> devices;
    for (const Json& d : objectList(payload, "devices")) {
        devices.append(rosterEntryFromJson(d));
    }
    const QString sender = call.sender();
    co_await m_in.devices.acceptAttestation(sender, fields::text(payload, "attestation"), verifier);
    alive.check();
    const auto titleIt = payload.find("vaultTitle");
    // A request without a title still makes the call, with none as the value.
    co_await m_in.devices.setVaultTitle(sender, titleIt == payload.end() ? std::nullopt
                                                                         : boundedVaultTitle(*titleIt));
    alive.check();
    co_await m_in.devices.mergeDeviceList(devices, verifier, call.ownId);
    alive.check();

    Payload reply;
    Json roster = Json::array();
    for (const db::AllowedDevice& d : co_await m_in.devices.getAllDevicesForSync()) {
        roster.push_back(rosterEntryToJson(d));
    }
    alive.check();
    Json retiredOut = Json::array();
    for (const RetiredDeviceRecord& r : co_await m_in.devices.retired().getAll()) {
        retiredOut.push_back(r.toJson());
    }
    alive.check();
    reply["devices"] = std::move(roster);
    reply["retired"] = std::move(retiredOut);
    if (m_in.hooks.vaultTitleProvider) {
        if (const auto title = co_await m_in.hooks.vaultTitleProvider()) {
            reply["vaultTitle"] = title->toStdString();
        }
        alive.check();
    }
    // Needs both a public key and the attestation service; otherwise, or when no attestation comes
    // back, the field is left out of the reply.
    if (!m_in.syncPublicKey.isEmpty() && m_in.attestations) {
        if (const auto own = co_await m_in.attestations->selfAttestation(call.ownId, m_in.syncPublicKey)) {
            reply["attestation"] = own->toStdString();
        }
        alive.check();
    }
    co_return co_await m_guard.sealed(call, std::move(reply));
}

QCoro::Task<SyncReply> OwnDeviceRoutes::handleAck(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openBody(call);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    // The time is the sender's and is required, unlike in handlePull(), which records this
    // device's own clock. The same value goes into the sync metadata and the device's entry, so
    // the two agree.
    const qint64 at = fields::requiredInteger(*opened.payload, "timestamp");
    const QString sender = call.sender();
    const auto* metadata = &m_in.database.syncMetadata();
    co_await m_in.database.run(
        [metadata, sender, at](db::Connection& c) { metadata->recordExchange(c, sender, at); });
    alive.check();
    co_await m_in.devices.updateLastSync(sender, at);
    alive.check();
    if (m_in.hooks.onInboundSyncActivity) {
        const auto [host, port] = senderReachableAddress(call);
        m_in.hooks.onInboundSyncActivity(sender, false, host, port);
    }
    co_return co_await m_guard.signedAck(call);
}

QCoro::Task<SyncReply> OwnDeviceRoutes::handleReconcileShares(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openBody(call);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    // Both lists are read before the first write, so a malformed contact list is reported while
    // the shares are still untouched.
    const QList<Json> shares = objectList(*opened.payload, "shares");
    const QList<Json> contacts = objectList(*opened.payload, "contacts");
    // Shares and contacts are applied in two transactions, each announced after its own commit. A
    // failure among the contacts therefore does not undo shares that are already in place.
    const QStringList itemIds = co_await m_in.database.transaction(
        [shares](db::Connection& c) { return ShareApplier::applyReconciledShares(c, shares); });
    alive.check();
    if (!itemIds.isEmpty() && m_in.hooks.onItemsChanged) {
        try {
            co_await m_in.hooks.onItemsChanged(itemIds);
        } catch (const std::exception& e) {
            qCWarning(lcSync) << "SyncServer: search reindex after share reconcile failed:" << e.what();
        }
        alive.check();
    }
    if (!itemIds.isEmpty()) {
        m_in.database.changes().announceTables({QStringLiteral("shared_items")});
    }
    const bool contactsChanged = co_await m_in.database.transaction(
        [contacts](db::Connection& c) { return ContactApplier::applyReconciledContacts(c, contacts); });
    alive.check();
    if (contactsChanged) {
        m_in.database.changes().announceTables({QStringLiteral("sharing_contacts")});
    }
    if (contactsChanged && m_in.hooks.onContactsReconciled) {
        try {
            co_await m_in.hooks.onContactsReconciled();
        } catch (const std::exception& e) {
            qCWarning(lcSync) << "SyncServer: sharing refresh after contact reconcile failed:" << e.what();
        }
        alive.check();
    }
    // Read after both merges, so the sender gets back the combined lists and can apply them on its
    // side.
    Json sharesOut = Json::array();
    for (const Json& s : co_await m_in.contacts.activeSharesForReconcile()) {
        sharesOut.push_back(s);
    }
    alive.check();
    Json contactsOut = Json::array();
    for (const Json& s : co_await m_in.contacts.activeContactsForReconcile(call.ownId)) {
        contactsOut.push_back(s);
    }
    alive.check();
    co_return co_await m_guard.sealed(
        call, Payload{{"shares", std::move(sharesOut)}, {"contacts", std::move(contactsOut)}});
}

// Serves both directions of an attachment transfer: with `want` set the sender asks for a chunk,
// without it the sender delivers one. The delivered chunk has to match the row this device holds
// before its bytes are decoded or stored.
QCoro::Task<SyncReply> OwnDeviceRoutes::handleFileChunk(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.openBody(call, &OwnDeviceRoutes::autoSyncGate);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    const Payload& p = *opened.payload;
    const auto wantIt = p.find("want");
    const bool want = wantIt != p.end() && wantIt->is_boolean() && wantIt->get<bool>();
    // Unlike the `fields` helpers, these two treat a value of the wrong type like a missing one,
    // so a single condition further down can answer 400 for both.
    const auto textIf = [&p](const char* key) -> std::optional<QString> {
        const auto it = p.find(key);
        return it != p.end() && it->is_string() ? std::optional<QString>(QString::fromStdString(*it))
                                                : std::nullopt;
    };
    const auto intIf = [&p](const char* key) -> std::optional<qint64> {
        const auto it = p.find(key);
        return it != p.end() && it->is_number_integer() ? std::optional<qint64>(it->get<qint64>())
                                                        : std::nullopt;
    };
    const auto fileId = textIf("fileId");
    const auto checksum = textIf("checksum");
    if (want) {
        if (!fileId || !checksum) {
            co_return error(400, QStringLiteral("Malformed file request"));
        }
        co_return co_await m_guard.sealed(call,
                                          co_await storedChunkReply(m_in, m_tasks, *fileId, intIf("offset")));
    }
    const auto offset = intIf("offset");
    const auto totalSize = intIf("totalSize");
    // The chunk's Base64 text is read where it stands, not copied into a QString.
    const auto dataIt = p.find(kPayloadBytesField);
    // Points into the opened payload, so `opened` must stay alive and unchanged until the text has
    // been decoded.
    const std::string* data =
        dataIt != p.end() && dataIt->is_string() ? &dataIt->get_ref<const std::string&>() : nullptr;
    if (!fileId || !checksum || !offset || !totalSize || !data || *offset < 0) {
        co_return error(400, QStringLiteral("Malformed file chunk"));
    }
    // A pushed chunk fills only a blob this device lacks, of a live attachment row, and only as
    // that row describes it; a blob already here is never replaced.
    const QString id = *fileId;
    const auto* files = &m_in.database.vaultFiles();
    const auto row =
        co_await m_in.database.run([files, id](db::Connection& c) { return files->blobOf(c, id); });
    alive.check();
    if (!row || row->tombstone || row->available || row->checksum != *checksum ||
        row->cipherSize != *totalSize) {
        co_return error(409, QStringLiteral("chunk_not_wanted"));
    }
    QByteArray bytes;
    try {
        // Decoded after the row check, so a chunk that is not wanted costs no decoding.
        bytes = base64::decodeView(QByteArrayView(data->data(), qsizetype(data->size())));
    } catch (const std::exception&) {
        co_return error(400, QStringLiteral("Malformed file chunk"));
    }
    Payload reply;
    try {
        const ChunkAccepted accepted =
            co_await m_in.files.acceptChunk(*checksum, bytes, id, *offset, call.sender(), *totalSize);
        alive.check();
        // Tells the sender where to go on. It is set before the hook runs, so a failing refresh
        // below cannot change what the sender learns about its chunk.
        reply = wire::FileChunkPushReply{accepted.nextOffset, accepted.complete, false}.toJson();
        if (accepted.complete && m_in.hooks.onFileBlobReceived) {
            try {
                co_await m_in.hooks.onFileBlobReceived(id);
            } catch (const std::exception& e) {
                qCWarning(lcSync) << "SyncServer: file chunk: post-complete refresh failed:" << e.what();
            }
            alive.check();
        }
    } catch (const ChunkIntegrityException&) {
        // A failed integrity check is still a sealed answer, not an HTTP error: next offset 0, not
        // complete, and the last flag set.
        reply = wire::FileChunkPushReply{0, false, true}.toJson();
    }
    co_return co_await m_guard.sealed(call, std::move(reply));
}

// Replaces a device's sync key once two things are shown: the stored key has countersigned the
// package, and the package opens under the new key. The new key arrives twice, next to the package
// and inside it, and the two must agree.
QCoro::Task<SyncReply> OwnDeviceRoutes::handleRekey(SyncServerCall& call)
{
    const Payload body = co_await m_guard.readJsonBody(call);
    const QString key = textOf(body, "syncPublicKey").value_or(QString());
    const auto packageIt = body.find("package");
    if (key.isEmpty() || packageIt == body.end() || !packageIt->is_object()) {
        co_return error(400, QStringLiteral("syncPublicKey and package are required"));
    }
    const SyncPackage package = SyncPackage::fromJson(*packageIt);
    // Sending the key that is already stored needs no countersignature and writes nothing, so a
    // device that missed the first answer can repeat its request.
    const bool changed = key != call.device->publicKey;
    if (changed) {
        const QString countersignature = textOf(body, "previousKeySignature").value_or(QString());
        // Checked against the key on record, not the one in the request; otherwise holding the new
        // key alone would be enough to replace the old one.
        if (!m_in.crypto.verifyCountersignature(package,
                                                PackagePurpose::request(QStringLiteral("/sync/rekey")),
                                                countersignature, call.device->publicKey)) {
            co_return json(401,
                           Payload{{"error", "invalid_signature"}, {"reason", "bad_previous_key_signature"}});
        }
    }
    const auto alive = m_tasks.guard();
    OpenedRequest opened = co_await m_guard.open(call, package, key, std::nullopt);
    alive.check();
    if (opened.answer) {
        co_return *opened.answer;
    }
    // The outer field lies outside the package, so it counts only if the payload repeats it. A
    // payload without the field fails as well, because an empty optional does not equal a text.
    if (fields::text(*opened.payload, "syncPublicKey") != key) {
        co_return json(401, Payload{{"error", "invalid_signature"}, {"reason", "key_mismatch"}});
    }
    if (changed) {
        // Written after the last check, so a refused request leaves the stored key as it was.
        co_await m_in.devices.updatePublicKey(call.sender(), key);
        alive.check();
    }
    // The new key is passed along explicitly, as `call.device` was loaded with the key from before
    // the change.
    co_return co_await m_guard.signedAck(call, key);
}

} // namespace quorvan::sync
