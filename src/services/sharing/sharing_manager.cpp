#include "services/sharing/sharing_manager.h"

#include "services/sharing/share_revocation.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_log.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "services/sharing/sharing_sender.h"
#include "store/logic/device_identity.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"

namespace quorvan::sharing {

namespace {

using Json = nlohmann::json;

// Reads a key with its JSON type; a value of another type is the handler's error.
std::optional<QString> textOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw SharingError(QStringLiteral("\"%1\" must be a text").arg(QLatin1String(key)));
    }
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> integerOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_number()) {
        throw SharingError(QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key)));
    }
    return it->is_number_float() ? qint64(it->get<double>()) : it->get<qint64>();
}

QString requiredText(const Json& object, const char* key)
{
    const auto value = textOf(object, key);
    if (!value) {
        throw SharingError(QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    }
    return *value;
}

// The owner bookkeeping a sender may claim: its own hash, or none.
std::optional<QString> acceptedOwnerHash(const std::optional<QString>& claimed, const SharingContact& sender)
{
    if (hasText(claimed) && !sender.userIdHash.isEmpty() && *claimed == sender.userIdHash) {
        return claimed;
    }
    return std::nullopt;
}

} // namespace

SharingManager::SharingManager(SharingContext context, SharingReach& reach, SharingSender& sender,
                               ShareRevocation& revocation, QObject* parent)
    : QObject(parent), m_ctx(std::move(context)), m_reach(reach), m_sender(sender), m_revocation(revocation)
{
}

void SharingManager::syncOwnDevices()
{
    m_ctx.books.syncSharedChangeNow();
}

QCoro::Task<ShareInboxStatus> SharingManager::receive(QString path, QString senderId, Json object)
{
    const auto alive = m_tasks.guard();
    if (!object.is_object()) {
        co_return ShareInboxStatus::accepted; // nothing to apply; the sender gets no retry for garbage
    }
    if (path == kRouteRevoke) {
        co_await onShareRevoked(senderId, std::move(object));
        co_return ShareInboxStatus::accepted;
    }
    // Without the data key nothing can be stored: say so rather than acknowledge and drop it.
    if (!m_ctx.dataKey()) {
        co_return ShareInboxStatus::locked;
    }
    object["senderDeviceId"] = senderId.toStdString();
    if (path == kRouteSend) {
        co_await onShareReceived(std::move(object));
    } else if (path == kRouteUpdate) {
        co_await onShareUpdated(std::move(object));
    }
    alive.check();
    co_return ShareInboxStatus::accepted;
}

void SharingManager::onPing(const QString& contactId, bool manual)
{
    m_reach.markContactSyncing(contactId, true);
    m_reach.markContactSyncing(contactId, false);
    if (m_ping) {
        m_ping(contactId, manual);
    }
}

QCoro::Task<std::optional<SharingContact>> SharingManager::activeSender(const Json& object)
{
    const auto senderId = textOf(object, "senderDeviceId");
    if (!senderId) {
        co_return std::nullopt;
    }
    const auto contact = co_await m_ctx.contacts.getContact(*senderId);
    co_return contact && contact->isActive ? contact : std::nullopt;
}

QCoro::Task<std::optional<IncomingShare>> SharingManager::incomingShare(const Json& object, bool wholeItem)
{
    const auto shareId = textOf(object, "shareId");
    const auto own = m_ctx.ownUserIdHash();
    if (!shareId || (hasText(own) && textOf(object, "ownerUserIdHash") == own)) {
        co_return std::nullopt; // a recipient's edit of this user's own item: not a received share
    }
    co_return IncomingShare{*shareId, textOf(object, "itemId"), integerOf(object, "sharingSetupUpdatedAt"),
                            co_await activeSender(object), wholeItem};
}

QCoro::Task<bool> SharingManager::refusedAsDeclined(const Json& object, bool wholeItem)
{
    const auto alive = m_tasks.guard();
    const auto incoming = co_await incomingShare(object, wholeItem);
    alive.check();
    if (!incoming) {
        co_return false;
    }
    const GivenUpShare verdict = co_await m_ctx.shares.givenUp(*incoming);
    alive.check();
    if (!verdict.refused) {
        co_return false;
    }
    logRefused(*incoming);
    for (const auto& declined : verdict.owed) {
        co_await m_revocation.tellDeclineTo(*incoming->sender, declined);
        alive.check();
    }
    co_return true;
}

bool SharingManager::admitted(db::AppDatabase& database, db::Connection& c,
                              const std::optional<IncomingShare>& incoming)
{
    if (!incoming || !SharingRepository::givenUpIn(database, c, *incoming).refused) {
        return true;
    }
    logRefused(*incoming);
    return false;
}

void SharingManager::logRefused(const IncomingShare& incoming)
{
    qCDebug(lcSharing).noquote() << "Sharing: refused share " + incoming.shareId + " from " +
                                        (incoming.sender ? incoming.sender->contactId
                                                         : QStringLiteral("(unknown)")) +
                                        ": declined here";
}

QCoro::Task<SharedItemAuthority> SharingManager::sharedItemAuthority(Json object)
{
    const auto alive = m_tasks.guard();
    const auto itemId = textOf(object, "itemId");
    const auto sender = co_await activeSender(object);
    alive.check();
    if (!itemId || !sender) {
        co_return SharedItemAuthority::reject;
    }
    bool live = false;
    if (const SecretKeyPtr key = m_ctx.dataKey()) {
        const auto item = co_await m_ctx.items.getItem(*itemId, key);
        alive.check();
        live = item && !item->tombstone;
    }
    const auto shares = co_await m_ctx.shares.getSharesForItem(*itemId);
    alive.check();
    const auto authority = classifyIncomingSharedItem(textOf(object, "ownerUserIdHash"), live,
                                                      m_ctx.ownUserIdHash(), *sender, shares, nowMs());
    if (authority == SharedItemAuthority::reject) {
        qCDebug(lcSharing).noquote() << "Sharing: ignored item " + *itemId + " from " + sender->contactId +
                                            ": no share gives it authority here (our own item without a live "
                                            "editable share to them, or an owner that is not the sender)";
    }
    co_return authority;
}

QCoro::Task<bool> SharingManager::receiveSharedItemIntoVault(Json object, bool wholeItem)
{
    const auto alive = m_tasks.guard();
    const SecretKeyPtr key = m_ctx.dataKey();
    if (!key) {
        qCDebug(lcSharing).noquote()
            << "SharingManager: receiveSharedItemIntoVault: no data key (app locked?)";
        co_return false;
    }
    const auto itemId = textOf(object, "itemId");
    const auto itemType = textOf(object, "itemType");
    const auto itemData = textOf(object, "itemData");
    if (!itemId || !itemType || !itemData) {
        qCDebug(lcSharing).noquote() << "SharingManager: receiveSharedItemIntoVault: malformed payload";
        co_return false;
    }
    const QByteArray payload = QByteArray::fromBase64(itemData->toLatin1());
    const std::optional<qint64> sentTime = integerOf(object, "lastModified");
    const qint64 incoming = sentTime.value_or(0);
    const auto shares = co_await m_ctx.shares.getSharesForItem(*itemId);
    const auto local = co_await m_ctx.items.getItem(*itemId, key);
    alive.check();
    const qint64 now = nowMs();
    QList<SharedItem> editable;
    for (const auto& share : shares) {
        if (share.isLiveAt(now) && share.isEditable()) {
            editable.append(share);
        }
    }
    if (!editable.isEmpty() && local && local->lastModified >= incoming) {
        qCDebug(lcSharing).noquote()
            << QStringLiteral("SharingManager: receiveSharedItemIntoVault: keeping local edit of %1 "
                              "(local %2 >= incoming %3)")
                   .arg(*itemId)
                   .arg(local->lastModified)
                   .arg(incoming);
        if (local->lastModified > incoming) {
            for (const auto& share : editable) {
                if (share.isOwn()) {
                    co_await m_sender.pushSharedItemUpdateDetailed(share);
                } else {
                    co_await m_sender.pushReceivedItemEditDetailed(share);
                }
                alive.check();
            }
        }
        co_return false;
    }
    const auto sender = co_await activeSender(object);
    const auto offer = co_await incomingShare(object, wholeItem);
    alive.check();
    std::optional<QString> label = textOf(object, "senderEmail");
    if (!label && sender) {
        label = sender->contactEmail;
    }
    const bool written = co_await m_ctx.items.importItem(
        *itemId, key, sentTime.value_or(now), textOf(object, "itemName"), payload, true, *itemType, 1,
        textOf(object, "senderDeviceId"), label,
        [database = &m_ctx.database, offer](db::Connection& c) { return admitted(*database, c, offer); });
    alive.check();
    if (!written) {
        co_return false;
    }
    m_ctx.books.syncSharedChangeNow();
    co_return true;
}

QCoro::Task<std::optional<SharedFilesApplyResult>> SharingManager::applyReceivedShareFiles(Json object)
{
    const auto alive = m_tasks.guard();
    VaultFilesRepository* files = m_ctx.files();
    const SecretKeyPtr key = m_ctx.dataKey();
    const auto list = object.find("files");
    const auto itemId = textOf(object, "itemId");
    if (!files || !key || list == object.end() || !list->is_array() || !itemId) {
        co_return std::nullopt;
    }
    const auto sender = co_await activeSender(object);
    const auto item = co_await m_ctx.items.getItem(*itemId, key);
    alive.check();
    if (!sender || !item || item->tombstone) {
        co_return std::nullopt;
    }
    const auto shares = co_await m_ctx.shares.getSharesForItem(*itemId);
    alive.check();
    const auto grant = SharedFileAccess::liveGrantFrom(shares, *sender, nowMs());
    if (!grant) {
        qCDebug(lcSharing).noquote() << "Sharing: Files for " + *itemId + " from " + sender->contactId +
                                            " ignored: no editable or owner share of it between us";
        co_return std::nullopt;
    }
    QList<Json> entries(list->begin(), list->end());
    const auto result = co_await files->applyShareManifest(grant->grantedAt, *itemId, entries,
                                                           sender->contactId, grant->fromOwner, key);
    alive.check();
    if (result.added + result.updated + result.removed > 0) {
        qCDebug(lcSharing).noquote() << QStringLiteral("Sharing: Files for %1: +%2 ~%3 -%4")
                                            .arg(*itemId)
                                            .arg(result.added)
                                            .arg(result.updated)
                                            .arg(result.removed);
        syncOwnDevices();
    }
    // The blobs are not in the list: they are pulled from the sender afterwards.
    if (m_filesApplied) {
        m_filesApplied(*sender);
    }
    co_return result;
}

QCoro::Task<void> SharingManager::storeReceivedShare(Json object, SharingContact sender, bool wholeItem)
{
    const auto alive = m_tasks.guard();
    const QString deviceId = co_await m_ctx.device.deviceId();
    alive.check();
    ReceivedShare share;
    share.shareId = requiredText(object, "shareId");
    share.itemId = requiredText(object, "itemId");
    share.ownerContactId = sender.contactId;
    share.accessLevel = textOf(object, "accessLevel").value_or(kAccessRead);
    share.expiresAt = integerOf(object, "expiresAt");
    share.sharedAt = integerOf(object, "sharedAt").value_or(nowMs());
    share.sharingSetupUpdatedAt = integerOf(object, "sharingSetupUpdatedAt");
    share.originDeviceId = deviceId;
    share.ownerEmail = textOf(object, "ownerEmail");
    share.ownerUserIdHash = acceptedOwnerHash(textOf(object, "ownerUserIdHash"), sender);
    share.lastUpdatedByDeviceId = textOf(object, "lastUpdatedByDeviceId").value_or(sender.contactId);
    share.lastUpdatedAt = integerOf(object, "lastUpdatedAt");
    if (!share.lastUpdatedAt) {
        share.lastUpdatedAt = integerOf(object, "sharedAt");
    }
    db::AppDatabase* database = &m_ctx.database;
    const auto incoming = co_await incomingShare(object, wholeItem);
    alive.check();
    co_await m_ctx.books.writeShareRecorded(
        [database, share, incoming](db::Connection& c) {
            return admitted(*database, c, incoming) ? SharingRepository::storeReceived(*database, c, share)
                                                    : std::nullopt;
        },
        kShareUpsert);
    alive.check();
    co_await applyReceivedShareFiles(object);
}

QCoro::Task<void> SharingManager::onShareReceived(Json object)
{
    const auto alive = m_tasks.guard();
    const QString senderId = textOf(object, "senderDeviceId").value_or(QString());
    m_reach.markContactSyncing(senderId, true);
    try {
        const bool refused = co_await refusedAsDeclined(object, false);
        alive.check();
        const auto sender = refused ? std::nullopt : co_await activeSender(object);
        const auto authority = refused ? SharedItemAuthority::reject : co_await sharedItemAuthority(object);
        alive.check();
        if (sender && authority == SharedItemAuthority::ownerUpdate) {
            if (!co_await receiveSharedItemIntoVault(object, false)) {
                qCDebug(lcSharing).noquote() << "SharingManager: could not store received item into vault";
            } else {
                co_await storeReceivedShare(object, *sender, false);
                co_await m_ctx.books.touchSharingContact(senderId);
                alive.check();
                syncOwnDevices();
                Q_EMIT changed();
            }
        }
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "SharingManager: error receiving shared item: " +
                                            QString::fromUtf8(e.what());
    }
    if (alive) {
        m_reach.markContactSyncing(senderId, false);
    }
}

QCoro::Task<bool> SharingManager::applyOwnerShareMetadata(SharedItem existing, Json object)
{
    const auto alive = m_tasks.guard();
    if (!existing.isReceived()) {
        co_return false; // an own share's terms never change by a recipient's object
    }
    bool changedTerms = false;
    const auto level = textOf(object, "accessLevel");
    if (level && *level != existing.accessLevel) {
        co_await m_ctx.shares.updateAccessLevel(existing.shareId, *level);
        changedTerms = true;
    }
    if (object.contains("expiresAt")) {
        const auto expiry = integerOf(object, "expiresAt");
        if (expiry != existing.expiresAt) {
            co_await m_ctx.shares.updateExpiry(existing.shareId, expiry);
            changedTerms = true;
        }
    }
    co_return changedTerms;
}

QCoro::Task<void> SharingManager::propagateOwnerCopyToOthers(QString senderId, QString itemId)
{
    const auto alive = m_tasks.guard();
    const qint64 now = nowMs();
    for (const auto& share : co_await m_ctx.shares.getSharesForItem(itemId)) {
        alive.check();
        if (share.isOwn() && share.isLiveAt(now) && share.recipientContactId != senderId) {
            co_await m_sender.pushSharedItemUpdate(share);
        }
    }
}

QCoro::Task<void> SharingManager::onShareUpdated(Json object)
{
    const auto alive = m_tasks.guard();
    const QString senderId = textOf(object, "senderDeviceId").value_or(QString());
    m_reach.markContactSyncing(senderId, true);
    try {
        const bool refused = co_await refusedAsDeclined(object, true);
        alive.check();
        const auto authority = refused ? SharedItemAuthority::reject : co_await sharedItemAuthority(object);
        alive.check();
        if (authority != SharedItemAuthority::reject) {
            const bool written = co_await receiveSharedItemIntoVault(object, true);
            const auto shareId = textOf(object, "shareId");
            std::optional<SharedItem> existing;
            if (shareId) {
                existing = co_await m_ctx.shares.getShare(*shareId);
            }
            const auto sender = co_await activeSender(object);
            alive.check();
            if (written) {
                if (!existing && sender && authority == SharedItemAuthority::ownerUpdate) {
                    co_await storeReceivedShare(object, *sender, true); // first heard of through an update
                } else if (existing) {
                    co_await m_ctx.shares.updateLastSynced(existing->shareId, nowMs());
                    alive.check();
                    if (existing->isReceived()) {
                        const auto by = textOf(object, "lastUpdatedByDeviceId").value_or(senderId);
                        auto at = integerOf(object, "lastUpdatedAt");
                        if (!at) {
                            at = integerOf(object, "sharedAt");
                        }
                        if (at) {
                            co_await m_ctx.shares.setLastUpdated(existing->shareId, *at, by);
                            alive.check();
                        }
                    }
                    co_await applyOwnerShareMetadata(*existing, object);
                    alive.check();
                    if (existing->isReceived()) {
                        if (const auto stored = co_await m_ctx.shares.getShare(existing->shareId)) {
                            alive.check();
                            co_await m_ctx.books.recordShareChange(*stored, kShareUpsert);
                        }
                    }
                    co_await applyReceivedShareFiles(object);
                    alive.check();
                    if (existing->isOwn()) {
                        co_await propagateOwnerCopyToOthers(senderId, existing->itemId);
                    }
                }
                alive.check();
                co_await m_ctx.books.touchSharingContact(senderId);
                alive.check();
                syncOwnDevices();
                Q_EMIT changed();
            } else if (existing) {
                co_await applyOwnerShareMetadata(*existing, object);
                const auto files = co_await applyReceivedShareFiles(object);
                alive.check();
                if (existing->isOwn() && files && files->added + files->updated + files->removed > 0) {
                    co_await propagateOwnerCopyToOthers(senderId, existing->itemId);
                }
                if (existing->isReceived()) {
                    co_await m_ctx.shares.updateLastSynced(existing->shareId, nowMs());
                    if (const auto stored = co_await m_ctx.shares.getShare(existing->shareId)) {
                        co_await m_ctx.books.recordShareChange(*stored, kShareUpsert);
                    }
                    co_await m_ctx.books.touchSharingContact(senderId);
                    alive.check();
                    syncOwnDevices();
                    Q_EMIT changed();
                }
            }
        }
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "SharingManager: error updating shared item: " +
                                            QString::fromUtf8(e.what());
    }
    if (alive) {
        m_reach.markContactSyncing(senderId, false);
    }
}

QCoro::Task<void> SharingManager::onShareRevoked(QString senderId, Json object)
{
    const auto alive = m_tasks.guard();
    try {
        const QString action = textOf(object, "action").value_or(QStringLiteral("revoke"));
        if (action == QLatin1String("connection_removed")) {
            if (!senderId.isEmpty() && m_connectionRemoved) {
                m_connectionRemoved(senderId, integerOf(object, "removedAt"),
                                    object.value("repairedSince", Json()).is_boolean() &&
                                        object.at("repairedSince").get<bool>());
            }
        } else if (action == QLatin1String("declined")) {
            co_await handleDeclinedShare(senderId, requiredText(object, "shareId"));
        } else {
            co_await handleRevokedShare(senderId, requiredText(object, "shareId"), textOf(object, "itemId"),
                                        textOf(object, "ownerUserIdHash"));
        }
        alive.check();
        syncOwnDevices();
        Q_EMIT changed();
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "SharingManager: error handling share revoke: " +
                                            QString::fromUtf8(e.what());
    }
}

QCoro::Task<void> SharingManager::handleRevokedShare(QString senderId, QString shareId,
                                                     std::optional<QString> itemId,
                                                     std::optional<QString> ownerUserIdHash)
{
    const auto alive = m_tasks.guard();
    const auto sender = co_await m_ctx.contacts.getContact(senderId);
    alive.check();
    if (!sender || !sender->isActive) {
        co_return;
    }
    auto share = co_await m_ctx.shares.getShare(shareId);
    alive.check();
    if (!share && itemId) {
        for (const auto& candidate : co_await m_ctx.shares.getSharesForItem(*itemId)) {
            if (candidate.isReceived() &&
                (!hasText(ownerUserIdHash) || candidate.ownerUserIdHash == ownerUserIdHash)) {
                qCDebug(lcSharing).noquote() << "SharingManager: handleRevokedShare: matched received row " +
                                                    candidate.shareId + " by (item, owner) after shareId " +
                                                    shareId + " missed";
                share = candidate;
                break;
            }
        }
        alive.check();
    }
    // Only the owner's person ends a received share.
    if (!share || !share->isReceived() ||
        !SharedFileAccess::isPerson(share->ownerUserIdHash, share->ownerContactId, *sender)) {
        co_return;
    }
    co_await dropReceivedShareRetainingItem(*share);
}

QCoro::Task<void> SharingManager::handleDeclinedShare(QString senderId, QString shareId)
{
    const auto alive = m_tasks.guard();
    const auto sender = co_await m_ctx.contacts.getContact(senderId);
    const auto share = co_await m_ctx.shares.getShare(shareId);
    alive.check();
    // Only the recipient's person gives up an own share.
    if (!sender || !sender->isActive || !share || !share->isOwn() ||
        !SharedFileAccess::isPerson(share->recipientUserIdHash, share->recipientContactId, *sender)) {
        co_return;
    }
    if (!share->isRevoked) {
        co_await m_ctx.shares.revokeShare(shareId);
        const auto stored = co_await m_ctx.shares.getShare(shareId);
        alive.check();
        co_await m_ctx.books.recordShareChange(stored.value_or(*share), kShareRevoke);
    }
    co_await m_ctx.shares.deleteShare(shareId);
}

QCoro::Task<void> SharingManager::dropReceivedShareRetainingItem(SharedItem share)
{
    const auto alive = m_tasks.guard();
    co_await m_ctx.books.recordShareChange(share, kShareRevoke);
    alive.check();
    if (m_dropper) {
        co_await m_dropper(share);
    } else {
        co_await m_ctx.shares.deleteShare(share.shareId);
    }
    alive.check();
}

} // namespace quorvan::sharing
