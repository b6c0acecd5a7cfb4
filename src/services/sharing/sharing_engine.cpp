/*
 * Seals share, update, revoke and ping messages for one contact's device, posts them and turns the
 * answer into a ShareSendOutcome. Shares and updates meet in sendContent, which decrypts the item
 * and builds the body; together with revokes and pings they then go through post, which tells the
 * observer, and postOnce, which does the sealing and sending. A 200 counts as delivered only after
 * verifyAck has opened the reply as a package from that contact. The sharing private key must be
 * set before anything is sent, and failures on this device are kept apart from those of the
 * contact.
 */
#include "services/sharing/sharing_engine.h"

#include "foundation/utils/json_input.h"
#include "foundation/worker/item_cipher.h"
#include "services/sharing/sharing_log.h"
#include "services/sync/sync_crypto_service.h"
#include "store/logic/device_identity.h"

#include <QCoro/QCoroFuture>

#include <openssl/crypto.h>

namespace quorvan::sharing {

namespace {

using OJson = nlohmann::ordered_json;

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is freed
// right after. The size is in bytes, not characters: a QChar has two bytes, so a text of 10 needs
// 20.
void wipe(QString& text)
{
    if (!text.isEmpty()) {
        OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    }
    text.clear();
}

// The "error" member of a JSON object, else the body as text.
QString errorText(const QByteArray& body)
{
    const auto parsed = parseJsonInput<nlohmann::json>(
        body, JsonLimits(std::size_t(SharingHttpReply::kMaxBodyBytes), SharingHttpReply::kMaxJsonItems));
    // Only an object is searched for "error". Any other parse result falls through to the last
    // line, so a plain-text body can still be matched by the callers.
    if (parsed.is_object()) {
        const auto it = parsed.find("error");
        // An object without an error gives an empty text, not the raw body, so a word elsewhere in
        // the object cannot be taken for the error.
        if (it == parsed.end() || it->is_null()) {
            return QString();
        }
        // An error that is not a string is kept as its JSON text: {"error":{"code":5}} gives
        // {"code":5}.
        return it->is_string() ? QString::fromStdString(it->get<std::string>())
                               : QString::fromStdString(it->dump());
    }
    return QString::fromUtf8(body);
}

} // namespace

QString toString(ShareSendOutcome outcome)
{
    // There is no default branch, so compilers that check enum switches can point out an outcome
    // added later without a text here. The return after the switch serves a value outside the
    // named ones.
    switch (outcome) {
    case ShareSendOutcome::delivered:
        return QStringLiteral("delivered");
    case ShareSendOutcome::unreachable:
        return QStringLiteral("unreachable");
    case ShareSendOutcome::rejected:
        return QStringLiteral("rejected");
    case ShareSendOutcome::keyMismatch:
        return QStringLiteral("keyMismatch");
    case ShareSendOutcome::localError:
        return QStringLiteral("localError");
    case ShareSendOutcome::noLocalRoute:
        return QStringLiteral("noLocalRoute");
    }
    return QString();
}

SharingEngine::SharingEngine(CryptoService& crypto, sync::SyncCryptoService& syncCrypto,
                             DeviceIdentity& device, SharingRequestTransport& transport)
    : m_crypto(crypto), m_syncCrypto(syncCrypto), m_device(device), m_transport(transport)
{
}

SharingEngine::~SharingEngine()
{
    // Uses the setter so that the held key goes through wipe here too, instead of just being
    // freed.
    setSharingPrivateKey(std::nullopt);
}

// The old key has to be wiped before the assignment, which would otherwise release its text as it
// is. Passing nullopt leaves the engine without a key: later sends end as localError until one is
// set.
void SharingEngine::setSharingPrivateKey(std::optional<QString> privateKeyPem)
{
    if (m_privateKey) {
        wipe(*m_privateKey);
    }
    m_privateKey = std::move(privateKeyPem);
}

// An absent and an empty key are treated alike. The throw is caught by the callers: in postOnce it
// becomes localError, in verifyAck rejected.
QString SharingEngine::privateKey() const
{
    if (!m_privateKey || m_privateKey->isEmpty()) {
        throw SharingError(QStringLiteral("no sharing private key"));
    }
    return *m_privateKey;
}

// Tells whether an error answer means that the two sides hold different keys. With 401 the error
// must be exactly "invalid_signature"; with 400 it is enough that it contains "decrypt" in any
// case. So 400 with "Cannot Decrypt package" is a mismatch, while 401 with "expired" is not.
bool SharingEngine::isKeyMismatchResponse(int status, const QByteArray& body)
{
    const QString error = errorText(body);
    return (status == 401 && error == QLatin1String("invalid_signature")) ||
           (status == 400 && error.toLower().contains(QLatin1String("decrypt")));
}

nlohmann::ordered_json SharingEngine::shareBody(const ShareTerms& terms, const VaultItem& item,
                                                const QByteArray& plainPayload, const FileManifest& files)
{
    OJson body = OJson::object();
    body["shareId"] = terms.shareId.toStdString();
    body["itemId"] = item.id.toStdString();
    body["itemType"] = item.itemType.toStdString();
    body["itemName"] = item.itemName.value_or(QString()).toStdString();
    // The payload is raw bytes, which a JSON string cannot carry as they are, hence Base64: 3
    // bytes become 4 characters. This is the decrypted item, so the body must not leave the device
    // unsealed.
    body["itemData"] = plainPayload.toBase64().toStdString();
    body["accessLevel"] = terms.accessLevel.toStdString();
    body["expiresAt"] = jsonInteger(terms.expiresAt);
    body["sharedAt"] = terms.sharedAt;
    body["lastModified"] = qint64(item.lastModified);
    body["ownerEmail"] = jsonText(terms.ownerEmail);
    body["ownerUserIdHash"] = jsonText(terms.ownerUserIdHash);
    body["sharingSetupUpdatedAt"] = jsonInteger(terms.sharingSetupUpdatedAt);
    body["lastUpdatedByDeviceId"] = jsonText(terms.lastUpdatedByDeviceId);
    body["lastUpdatedAt"] = jsonInteger(terms.lastUpdatedAt);
    // No manifest leaves "files" out, while an empty manifest sends an empty array, so the two
    // cases stay distinct for the recipient.
    if (files) {
        OJson list = OJson::array();
        for (const auto& entry : *files) {
            list.push_back(entry);
        }
        body["files"] = std::move(list);
    }
    return body;
}

nlohmann::ordered_json SharingEngine::revokeBody(const RevokeRequest& request, const QString& senderDeviceId)
{
    OJson body = OJson::object();
    body["shareId"] = request.shareId.toStdString();
    body["itemId"] = jsonText(request.itemId);
    body["ownerUserIdHash"] = jsonText(request.ownerUserIdHash);
    body["action"] = request.action.toStdString();
    body["senderDeviceId"] = senderDeviceId.toStdString();
    // The optional members are left out when unset instead of being sent as null. The test is for
    // presence, so a time of 0 is still sent; repairedSince appears only as true.
    if (request.removedAt) {
        body["removedAt"] = *request.removedAt;
    }
    if (request.repairedSince) {
        body["repairedSince"] = true;
    }
    return body;
}

QCoro::Task<ShareSendOutcome> SharingEngine::shareItem(SharingContact contact, SharingTarget target,
                                                       SharedItem share, VaultItem item, SecretKeyPtr key,
                                                       FileManifest files, std::optional<QString> ownerEmail,
                                                       std::optional<QString> ownerUserIdHash, bool manual)
{
    // Without the contact's public key nothing can be sealed for it. Returning here also keeps the
    // observer out of it, since no request was made.
    if (!contact.hasKey()) {
        qCDebug(lcSharing).noquote() << "SharingEngine: skip share to keyless shadow contact " +
                                            contact.contactId;
        co_return ShareSendOutcome::noLocalRoute;
    }
    // The values are assigned by position, so their order must follow the declaration of
    // ShareTerms. Neighbours of the same type could be swapped without a compile error.
    ShareTerms terms{share.shareId,       share.accessLevel,           share.expiresAt,
                     share.sharedAt,      share.sharingSetupUpdatedAt, share.lastUpdatedByDeviceId,
                     share.lastUpdatedAt, std::move(ownerEmail),       std::move(ownerUserIdHash)};
    co_return co_await sendContent(kRouteSend, std::move(contact), std::move(target), std::move(terms),
                                   std::move(item), std::move(key), std::move(files), manual);
}

// Works like shareItem but on the update route, and takes ready terms from the caller instead of
// deriving them from a stored share.
QCoro::Task<ShareSendOutcome> SharingEngine::updateSharedItemDetailed(SharingContact contact,
                                                                      SharingTarget target, ShareTerms terms,
                                                                      VaultItem item, SecretKeyPtr key,
                                                                      FileManifest files, bool manual)
{
    if (!contact.hasKey()) {
        qCDebug(lcSharing).noquote() << "SharingEngine: skip update to keyless shadow contact " +
                                            contact.contactId;
        co_return ShareSendOutcome::noLocalRoute;
    }
    co_return co_await sendContent(kRouteUpdate, std::move(contact), std::move(target), std::move(terms),
                                   std::move(item), std::move(key), std::move(files), manual);
}

QCoro::Task<ShareSendOutcome> SharingEngine::sendContent(QString path, SharingContact contact,
                                                         SharingTarget target, ShareTerms terms,
                                                         VaultItem item, SecretKeyPtr key, FileManifest files,
                                                         bool manual)
{
    const TaskGuard alive = m_tasks.guard();
    const char* what = path == kRouteSend ? "share" : "update";
    // Declared outside the try because post needs both after it.
    QString deviceId;
    OJson body;
    try {
        deviceId = co_await m_device.deviceId();
        alive.check();
        // The key must be tested before it is dereferenced below. It is missing while the vault is
        // locked, and that ends as localError.
        if (!key) {
            throw SharingError(QStringLiteral("no data key"));
        }
        // The item's plaintext travels only inside the sealed package.
        const QByteArray plain = co_await ItemCipher(m_crypto).decryptPayload(
            item.encryptedBlob, *key, item.contentModifiedAt, item.id, item.itemType);
        body = shareBody(terms, item, plain, files);
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << QStringLiteral("SharingEngine: local error preparing %1: %2")
                                            .arg(QLatin1String(what), QString::fromUtf8(e.what()));
        // A missing device id, a missing key and a failed decryption all end here. Since post is
        // not reached, the observer hears nothing and the contact is not blamed.
        co_return ShareSendOutcome::localError;
    }
    alive.check();
    co_return co_await post(path, std::move(contact), std::move(target), std::move(body), deviceId, manual);
}

// Gives true when there is nothing left for this device to do: the contact confirmed the revoke,
// or has no key here. The caller cannot tell the failures apart, as unreachable, rejected,
// keyMismatch and localError all give false.
QCoro::Task<bool> SharingEngine::revokeSharedItem(SharingContact contact, SharingTarget target,
                                                  RevokeRequest request)
{
    if (!contact.hasKey()) {
        qCDebug(lcSharing).noquote() << "SharingEngine: skip revoke to keyless shadow contact " +
                                            contact.contactId;
        co_return true; // the own device that holds the connection tells them
    }
    const TaskGuard alive = m_tasks.guard();
    QString deviceId;
    try {
        deviceId = co_await m_device.deviceId();
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "SharingEngine: local error preparing revoke: " +
                                            QString::fromUtf8(e.what());
        co_return false;
    }
    alive.check();
    // The last argument marks each revoke as manual, so it carries the X-Manual-Sync header
    // whatever triggered it.
    const ShareSendOutcome outcome = co_await post(kRouteRevoke, std::move(contact), std::move(target),
                                                   revokeBody(request, deviceId), deviceId, true);
    co_return outcome == ShareSendOutcome::delivered;
}

QCoro::Task<ShareSendOutcome> SharingEngine::sendSyncPing(SharingContact contact, SharingTarget target,
                                                          bool manual)
{
    const TaskGuard alive = m_tasks.guard();
    const QString deviceId = co_await m_device.deviceId(); // a failure here reaches the caller
    alive.check();
    OJson body = OJson::object();
    // The title provider is optional, and calling an empty std::function would throw. Without one,
    // the member is still sent, as null.
    body["vaultTitle"] = m_vaultTitle ? jsonText(m_vaultTitle()) : OJson(nullptr);
    co_return co_await post(kRoutePing, std::move(contact), std::move(target), std::move(body), deviceId,
                            manual);
}

QCoro::Task<ShareSendOutcome> SharingEngine::post(QString path, SharingContact contact, SharingTarget target,
                                                  nlohmann::ordered_json body, QString deviceId, bool manual)
{
    const TaskGuard alive = m_tasks.guard();
    // Copied because contact is moved into postOnce below, while the observer needs the id
    // afterwards.
    const QString contactId = contact.contactId;
    std::optional<ShareSendOutcome> outcome =
        co_await postOnce(path, std::move(contact), std::move(target), std::move(body), deviceId, manual);
    // An answer that arrives after the engine went away (quit, sign-out) is dropped.
    alive.check();
    // A request that never left (local error) is not the contact's doing: the observer hears only
    // answered or unanswered requests.
    if (*outcome != ShareSendOutcome::localError && m_observer) {
        // The observer runs before the caller gets the outcome, so whatever it updates is already
        // in place when the sending flow goes on.
        m_observer(contactId, *outcome);
    }
    co_return *outcome;
}

// Makes one attempt: seal, post, judge the answer. It does not retry, and it turns failures of
// sealing and transport into outcomes instead of letting them through.
QCoro::Task<ShareSendOutcome> SharingEngine::postOnce(QString path, SharingContact contact,
                                                      SharingTarget target, nlohmann::ordered_json body,
                                                      QString deviceId, bool manual)
{
    const TaskGuard alive = m_tasks.guard();
    sync::SealedPackage sealed;
    try {
        QString key = privateKey();
        // The package is bound to the route and direction by its purpose: request(path) here,
        // response(path) when verifyAck opens the answer. Both must be built from the same path.
        sealed = co_await m_syncCrypto.sealForDevice(body, sync::PackagePurpose::request(path),
                                                     contact.contactId, contact.publicKey, deviceId, key);
        wipe(key);
    } catch (const std::exception& e) {
        // These words are only for the log. A route not listed falls to "revoke", so a new route
        // needs its own branch here.
        const QString what = path == kRouteSend     ? QStringLiteral("share")
                             : path == kRouteUpdate ? QStringLiteral("update")
                             : path == kRoutePing   ? QStringLiteral("ping")
                                                    : QStringLiteral("revoke");
        qCDebug(lcSharing).noquote() << "SharingEngine: local error preparing " + what + ": " +
                                            QString::fromUtf8(e.what());
        co_return ShareSendOutcome::localError;
    }
    alive.check();
    // Both ids travel outside the sealed text, so they can be read without opening the package.
    HttpHeaders headers{{QByteArrayLiteral("X-Device-Id"), deviceId.toUtf8()},
                        {QByteArrayLiteral("X-Target-Device-Id"), contact.contactId.toUtf8()}};
    if (manual) {
        // An automatic send leaves the header out altogether; there is no "0" form.
        headers.append({QByteArrayLiteral("X-Manual-Sync"), QByteArrayLiteral("1")});
    }
    SharingHttpReply reply;
    try {
        // Only the text is moved out of sealed; its package stays whole, because the request id is
        // read from it when the answer is verified.
        reply = co_await m_transport.post(target, path, headers, std::move(sealed.text));
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "SharingEngine: " + path + " failed: " + QString::fromUtf8(e.what());
        co_return ShareSendOutcome::unreachable;
    }
    alive.check();
    // No status means that no HTTP answer came back. This has to be tested before the status is
    // dereferenced below.
    if (!reply.status) {
        qCDebug(lcSharing).noquote() << "SharingEngine: " + path + " unreachable: " + reply.error;
        co_return ShareSendOutcome::unreachable;
    }
    // Only exactly 200 leads to the check of the reply. Another success code such as 204 goes to
    // classifyRejection and ends as rejected.
    if (*reply.status == 200) {
        co_return co_await verifyAck(path, std::move(contact), deviceId, sealed.package.requestId,
                                     reply.body);
    }
    co_return classifyRejection(path, *reply.status, reply.body);
}

// Sorts an answer other than 200, with the key mismatch tested first. For example, 401 with
// "invalid_signature" gives keyMismatch, 409 with "wrong_device" gives unreachable, and 409 with
// another error or a plain 500 gives rejected.
ShareSendOutcome SharingEngine::classifyRejection(const QString& path, int status,
                                                  const QByteArray& body) const
{
    // The body is cut to 512 bytes to keep the log short, and filled in last so that a "%1" inside
    // it is not taken for a placeholder.
    qCDebug(lcSharing).noquote() << QStringLiteral("SharingEngine: %1 rejected with %2: %3")
                                        .arg(path)
                                        .arg(status)
                                        .arg(QString::fromUtf8(body.left(512)));
    if (isKeyMismatchResponse(status, body)) {
        return ShareSendOutcome::keyMismatch;
    }
    // Another device answered at this address, so the contact itself was not reached and has
    // refused nothing.
    if (status == 409 && errorText(body).contains(QLatin1String("wrong_device"))) {
        return ShareSendOutcome::unreachable;
    }
    return ShareSendOutcome::rejected;
}

// A 200 alone does not show who answered, so the reply must open as a package for this device,
// this request and this contact. It takes no guard of its own: after the await only locals are
// touched, and post checks before it calls the observer.
QCoro::Task<ShareSendOutcome> SharingEngine::verifyAck(QString path, SharingContact contact, QString deviceId,
                                                       QString requestId, QByteArray body)
{
    try {
        const auto parsed =
            parseJsonInput<nlohmann::json>(body, JsonLimits(std::size_t(sync::SyncPackage::kMaxJsonBytes),
                                                            sync::SyncPackage::kMaxJsonItems));
        if (!parsed.is_object()) {
            throw SharingError(QStringLiteral("reply is not a JSON object"));
        }
        QString key = privateKey();
        // The opened content is not used; that opening succeeds is the whole confirmation.
        co_await m_syncCrypto.openPackage(deviceId, requestId, contact.contactId,
                                          sync::SyncPackage::fromJson(parsed),
                                          sync::PackagePurpose::response(path), contact.publicKey, key);
        wipe(key);
        co_return ShareSendOutcome::delivered;
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "SharingEngine: " + path + " reply not signed by the recipient: " +
                                            QString::fromUtf8(e.what());
        // A malformed reply, a missing private key and a package that does not open all count as
        // rejected, even though the status was 200.
        co_return ShareSendOutcome::rejected;
    }
}

} // namespace quorvan::sharing
