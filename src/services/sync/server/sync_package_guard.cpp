/*
 * Opens the sealed packages that devices and contacts send to the sync server and seals the
 * answers to them. A body is read as JSON away from the main loop, then decrypted and verified,
 * checked for age and replay, and matched against the key the sender is known to hold; an address
 * counts as proven only after all of that. Opening leaves the own id, the request id and the
 * previous-key mark in the call, and sealing reads them back, so a request must be opened before
 * its answer is sealed. Most refusals come back as a ready answer in the result, while a malformed
 * body throws.
 */
#include "services/sync/server/sync_package_guard.h"

#include "foundation/utils/json_input.h"
#include "services/sync/device_registries.h"
#include "services/sync/package_thread.h"
#include "services/sync/server/sender_addresses.h"
#include "services/sync/server/sync_auth_gate.h"
#include "services/sync/sync_crypto_service.h"
#include "services/sync/sync_key_rotation.h"
#include "store/logic/device_identity.h"
#include "store/repositories/settings_store.h"
#include "store/sync/sync_data_error.h"
#include "store/sync/sync_log.h"

namespace quorvan::sync {

namespace {

// Runs `read` over a request's body off the main loop: a proven sender's on the package thread,
// anyone else's apart from it, so that forgeries never queue before a proven peer's packages.
template <class F> auto readOffLoop(bool proven, F read)
{
    return proven ? onPackageThread(std::move(read)) : movedOffThread(std::move(read));
}

} // namespace

// The replay guard reads its clock through a reference into the context, so the object behind it
// must outlive this one.
SyncPackageGuard::SyncPackageGuard(const SyncServerContext& context, SenderAddresses& addresses)
    : SyncServerPart(context), m_addresses(addresses), m_replay([&in = context.in] { return in.now(); })
{
}

QCoro::Task<Payload> SyncPackageGuard::readJsonBody(const SyncServerCall& call, std::size_t maxItems)
{
    // The body is captured by value, so the reader on the other thread never touches the call. An
    // empty or blank body counts as an empty object; any other JSON value that is not an object
    // throws.
    auto read = [body = call.request.body, maxItems] {
        if (body.trimmed().isEmpty()) {
            return Payload::object();
        }
        auto value = parseJsonInput<Payload>(
            body, JsonLimits(std::size_t(SyncAuthGate::kAuthenticatedBodyLimit), maxItems));
        if (!value.is_object()) {
            throw SyncFormatError(QStringLiteral("request body is not a JSON object"));
        }
        return value;
    };
    const auto alive = m_tasks.guard();
    Payload body = co_await readOffLoop(m_addresses.isProven(call.request.remoteAddress, call.sender()),
                                        std::move(read));
    alive.check();
    co_return body;
}

QString SyncPackageGuard::ownPrivateKey(const SyncServerCall& call) const
{
    return call.isSharing() ? m_in.sharingPrivateKey : m_in.syncPrivateKey;
}

QString SyncPackageGuard::replyKey(const SyncServerCall& call) const
{
    // The mark is set when a package opened only with the sharing key. Such a sender is not known
    // to hold the sync key, so its answer is made with the sharing key too.
    return call.previousKeyMark ? m_in.sharingPrivateKey : ownPrivateKey(call);
}

QString SyncPackageGuard::callerPublicKey(const SyncServerCall& call)
{
    // A device's key goes before a contact's. The result is empty when the call has neither.
    if (call.device) {
        return call.device->publicKey;
    }
    if (call.contact) {
        return call.contact->publicKey;
    }
    return {};
}

// An empty result means the package may go on. An expired package answers 400, any other refusal
// 409.
QCoro::Task<std::optional<SyncReply>> SyncPackageGuard::refuseStaleOrReplayed(const SyncPackage& package)
{
    if (!m_replayRestored) {
        const auto alive = m_tasks.guard();
        co_await m_in.settings.ready();
        alive.check();
        // Asked again after the wait: another request may have restored the window meanwhile, and
        // a second restore could undo what was noted since.
        if (!m_replayRestored) {
            m_replay.restore(m_in.settings.get(setting::localSyncReplayWindow));
            m_replayRestored = true;
        }
    }
    if (const auto refusal = m_replay.refuseStaleOrReplayed(package)) {
        co_return error(*refusal == PackageReplayGuard::expired ? 400 : 409, *refusal);
    }
    m_in.settings.set(setting::localSyncReplayWindow, m_replay.saved());
    co_return std::nullopt;
}

// The common end of the opening methods. A given sender key takes the place of the one found in
// the call.
QCoro::Task<OpenedRequest> SyncPackageGuard::open(SyncServerCall& call, SyncPackage package,
                                                  std::optional<QString> senderKey,
                                                  std::optional<QString> countersignature)
{
    const auto alive = m_tasks.guard();
    if (call.ownId.isEmpty()) {
        call.ownId = co_await m_in.device.deviceId();
        alive.check();
    }
    const QString sender = call.request.header("X-Device-Id").value_or(QString());
    const QString key = senderKey ? *senderKey : callerPublicKey(call);
    const bool sharing = call.isSharing();
    std::optional<QString> fallback;
    // Only a call that is not sharing needs the second key, as a sharing call already opens with
    // the sharing key as its own.
    if (!sharing && m_in.rotation && !m_in.sharingPrivateKey.isEmpty()) {
        fallback = m_in.sharingPrivateKey;
    }
    OpenedPackage opened;
    bool undecryptable = false;
    try {
        opened = co_await m_in.crypto.openPackageWithFallback(
            call.ownId, sender, fallback, package, ownPrivateKey(call), PackagePurpose::request(call.route),
            key, countersignature);
    } catch (const PackageAuthException& e) {
        alive.check();
        m_addresses.noteFailed(call.request.remoteAddress);
        co_return OpenedRequest{std::nullopt, json(401, Payload{{"error", "invalid_signature"},
                                                                {"reason", e.reason().toStdString()}})};
    } catch (const std::exception&) {
        // Anything else while opening: the session key or the payload did not decrypt.
        undecryptable = true;
    }
    if (undecryptable) {
        // Comes before the failure is noted, because a cancelled wait can end in the catch above
        // as well and says nothing about the sender's keys.
        alive.check();
        m_addresses.noteFailed(call.request.remoteAddress);
        if (m_in.hooks.onInboundKeyMismatch) {
            m_in.hooks.onInboundKeyMismatch(package.senderDeviceId);
        }
        co_return OpenedRequest{
            std::nullopt,
            error(400,
                  QStringLiteral("Failed to decrypt package - keys may be out of sync, re-pair required"))};
    }
    alive.check();
    // Done only after the package has been verified, so that a forged one cannot enter its request
    // id in the replay window.
    auto refusal = co_await refuseStaleOrReplayed(package);
    alive.check();
    if (refusal) {
        m_addresses.noteFailed(call.request.remoteAddress);
        co_return OpenedRequest{std::nullopt, std::move(refusal)};
    }
    call.requestId = package.requestId;
    if (m_in.rotation && !sharing) {
        // The package needed the older key. If the sender is on record as holding the sync key,
        // the record is dropped and the answer is 409 stale_key; its next package under the older
        // key then finds no record, passes and sets the mark. A package opened with the sync key
        // puts the sender on record.
        if (opened.usedFallback) {
            const bool holder = co_await m_in.rotation->holdsSyncKey(sender);
            alive.check();
            if (holder) {
                co_await m_in.rotation->forgetHolder(sender);
                alive.check();
                co_return OpenedRequest{std::nullopt, error(409, QStringLiteral("stale_key"))};
            }
            call.previousKeyMark = true;
        } else {
            co_await m_in.rotation->markHolder(sender);
            alive.check();
        }
    }
    // Reached only when nothing refused the package. From here on, bodies from this address and
    // sender are read on the package thread.
    m_addresses.noteProven(call.request.remoteAddress, sender);
    if (m_in.hooks.onSenderVerified) {
        m_in.hooks.onSenderVerified(package.senderDeviceId);
    }
    co_return OpenedRequest{std::move(opened.payload), std::nullopt};
}

QCoro::Task<OpenedRequest> SyncPackageGuard::openBody(SyncServerCall& call, Gate gate)
{
    // The gate judges the call before its body is parsed, so a refused request costs no reading.
    if (gate) {
        if (auto refusal = gate(call)) {
            co_return OpenedRequest{std::nullopt, std::move(refusal)};
        }
    }
    // Pushed pages and file chunks are large: their text is read off the main thread.
    const auto alive = m_tasks.guard();
    auto read = [body = call.request.body] {
        if (body.trimmed().isEmpty()) {
            return SyncPackage::fromJson(nlohmann::json::object());
        }
        auto read = SyncPackage::readText(body);
        if (!read) {
            throw SyncFormatError(QStringLiteral("request body is not a JSON object"));
        }
        return std::move(*read);
    };
    SyncPackage package = co_await readOffLoop(
        m_addresses.isProven(call.request.remoteAddress, call.sender()), std::move(read));
    alive.check();
    co_return co_await open(call, std::move(package), std::nullopt, std::nullopt);
}

// Here the package is a member of the body, and the previous key's signature stands beside it as
// the countersignature. Without a package object the answer is 401, unsigned.
QCoro::Task<OpenedRequest> SyncPackageGuard::openForm(SyncServerCall& call)
{
    const auto alive = m_tasks.guard();
    const Payload body = co_await readJsonBody(call);
    alive.check();
    const auto it = body.find("package");
    if (it == body.end() || !it->is_object()) {
        co_return OpenedRequest{std::nullopt,
                                json(401, Payload{{"error", "invalid_signature"}, {"reason", "unsigned"}})};
    }
    co_return co_await open(call, SyncPackage::fromJson(*it), std::nullopt,
                            textOf(body, "previousKeySignature"));
}

QCoro::Task<OpenedControl> SyncPackageGuard::openControl(SyncServerCall& call)
{
    const auto sender = call.request.header("X-Device-Id");
    if (!sender) {
        co_return OpenedControl{std::nullopt, std::nullopt,
                                error(400, QStringLiteral("Missing X-Device-Id header"))};
    }
    const auto alive = m_tasks.guard();
    auto device = co_await m_in.devices.getDevice(*sender);
    alive.check();
    // A notice from an unpaired or inactive device is answered with success, but its body is not
    // read and the result holds neither device nor payload.
    if (!device || !device->isActive) {
        qCInfo(lcSync) << "SyncServer: control notice from a device that is not paired:" << *sender;
        co_return OpenedControl{std::nullopt, std::nullopt, json(200, Payload{{"success", true}})};
    }
    Payload body = Payload::object();
    try {
        // Cancellation must pass through. Any other failure to read leaves an empty object, which
        // then gets the same 401 as a body without a package.
        body = co_await readJsonBody(call);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        body = Payload::object();
    }
    alive.check();
    const auto it = body.find("package");
    if (it == body.end() || !it->is_object()) {
        co_return OpenedControl{std::nullopt, std::nullopt,
                                json(401, Payload{{"error", "invalid_signature"}, {"reason", "unsigned"}})};
    }
    // Set before opening, so that a later answer sealed without an explicit recipient key finds
    // this device's key in the call.
    call.device = device;
    OpenedRequest opened = co_await open(call, SyncPackage::fromJson(*it), device->publicKey,
                                         textOf(body, "previousKeySignature"));
    alive.check();
    if (opened.answer) {
        co_return OpenedControl{std::nullopt, std::nullopt, std::move(opened.answer)};
    }
    co_return OpenedControl{std::move(device), std::move(opened.payload), std::nullopt};
}

// The package is bound to the response side of the route and to the request id taken from the
// opened package. Without a recipient key the caller's own is used.
QCoro::Task<SyncReply> SyncPackageGuard::sealed(SyncServerCall& call, OutgoingPayload payload,
                                                std::optional<QString> recipientKey)
{
    const auto alive = m_tasks.guard();
    if (call.ownId.isEmpty()) {
        call.ownId = co_await m_in.device.deviceId();
        alive.check();
    }
    const QString recipient = call.request.header("X-Device-Id").value_or(QString());
    SealedPackage package = co_await m_in.crypto.sealForDevice(
        std::move(payload), PackagePurpose::response(call.route), recipient,
        recipientKey ? *recipientKey : callerPublicKey(call), call.ownId, replyKey(call), call.requestId);
    alive.check();
    co_return SyncReply{200, std::move(package.text)};
}

QCoro::Task<SyncReply> SyncPackageGuard::signedAck(SyncServerCall& call, std::optional<QString> recipientKey)
{
    co_return co_await sealed(call, Payload{{"success", true}}, std::move(recipientKey));
}

} // namespace quorvan::sync
