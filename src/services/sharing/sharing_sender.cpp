/*
 * Sends shared items from this device to contacts, and pushes an edited item back to its owner. A
 * send resolves a verified target through SharingReach, loads the item with the data key, gathers
 * its file manifest and hands all of it to the sharing engine; a delivery then advances the
 * share's sync time. SharingReach also keeps the marks that stop automatic pushes of own shares
 * from sending the same version twice. File changes start a timer per item, which ends in
 * pushUpdatesForItem and from there in the detailed push methods. An own share whose item is found
 * tombstoned during a send is revoked instead.
 */
#include "services/sharing/sharing_sender.h"

#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_log.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "store/logic/device_identity.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"

namespace quorvan::sharing {

// The reach is held by reference, so it has to outlive this object and the pushes it has running.
SharingSender::SharingSender(SharingContext context, SharingReach& reach, QObject* parent)
    : QObject(parent), m_ctx(std::move(context)), m_reach(reach)
{
}

// The owner fields come from this device's user, which fits an own share;
// pushReceivedItemEditDetailed replaces the owner hash and the last-updated fields for a received
// one. The email callback may be unset, and the terms then carry no email.
ShareTerms SharingSender::termsOf(const SharedItem& share) const
{
    return ShareTerms{share.shareId,
                      share.accessLevel,
                      share.expiresAt,
                      share.sharedAt,
                      share.sharingSetupUpdatedAt,
                      share.lastUpdatedByDeviceId,
                      share.lastUpdatedAt,
                      m_ctx.userEmail ? m_ctx.userEmail() : std::nullopt,
                      m_ctx.ownUserIdHash()};
}

// Sends to the contact the caller chose, so neither isActive nor autoSync is tested here, unlike
// in pushSharedItemUpdateDetailed; manual is only passed on to the engine. The arguments are taken
// by value because the coroutine goes on using them after the caller's own objects may be gone.
QCoro::Task<ShareSendOutcome> SharingSender::sendSharedItemDetailed(SharingContact contact, SharedItem share,
                                                                    bool manual)
{
    // Taken before the first suspension, since this object may go away while the coroutine waits.
    // A new co_await that is followed by use of m_ctx or m_reach needs the check after it.
    const auto alive = m_tasks.guard();
    if (!contact.hasKey()) {
        co_return ShareSendOutcome::noLocalRoute;
    }
    const auto target = co_await m_reach.resolveVerifiedSharingTarget(contact.contactId);
    alive.check();
    if (!target) {
        qCDebug(lcSharing).noquote() << "SharingSender: sendSharedItem: recipient " + contact.contactId +
                                            " is offline";
        co_return ShareSendOutcome::unreachable;
    }
    // Fetched after the wait for the target, so a key that became unavailable in the meantime ends
    // the send here.
    const SecretKeyPtr key = m_ctx.dataKey();
    if (!key) {
        qCDebug(lcSharing).noquote() << "SharingSender: sendSharedItem: no data key (app locked?)";
        co_return ShareSendOutcome::localError;
    }
    const auto item = co_await m_ctx.items.getItem(share.itemId, key);
    alive.check();
    if (!item) {
        qCDebug(lcSharing).noquote() << "SharingSender: sendSharedItem: item " + share.itemId + " not found";
        co_return ShareSendOutcome::localError;
    }
    if (item->tombstone) {
        qCDebug(lcSharing).noquote() << "SharingSender: sendSharedItem: item " + share.itemId +
                                            " is tombstoned - revoking instead of re-pushing";
        co_await revokeStalePushTarget(share);
        // Still localError when the revoke reached the recipient: the outcome speaks of the item,
        // and that was not sent.
        co_return ShareSendOutcome::localError;
    }
    // Sent whatever else is under way, and known as on its way and then as delivered, as an
    // automatic run's push is: a run that a later event sets off (a device found again, the
    // safety net) would otherwise send the same version again, and a copy arriving after the
    // recipient acted on the first (a view-only copy deleted there) would undo that. A run that
    // began the push itself holds the mark already and settles it.
    const QString print = m_reach.fingerprint(share, item->lastModified, contact.contactId);
    const bool marked = m_reach.beginPush(share.shareId, contact.contactId, print);
    ShareSendOutcome outcome = ShareSendOutcome::localError;
    // The exception is held back until the mark is settled and is then rethrown, so success and
    // failure both pass through endPush.
    std::exception_ptr failure;
    try {
        const auto files = co_await shareFilesManifest(share.itemId, key);
        alive.check();
        const ShareTerms terms = termsOf(share);
        outcome = co_await m_ctx.engine.shareItem(contact, *target, share, *item, key, files,
                                                  terms.ownerEmail, terms.ownerUserIdHash, manual);
    } catch (...) {
        failure = std::current_exception();
    }
    // After an exception the outcome is still its initial localError, so the mark ends as not
    // delivered and a later run can send this version. When beginPush returned false the mark
    // belongs to another run and is left to it.
    if (marked && alive) {
        m_reach.endPush(share.shareId, contact.contactId, print, outcome == ShareSendOutcome::delivered);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    alive.check();
    if (outcome == ShareSendOutcome::delivered) {
        const qint64 now = nowMs();
        co_await m_ctx.shares.updateLastSynced(share.shareId, now);
        co_await m_ctx.books.touchSharingContact(contact.contactId, now);
    }
    co_return outcome;
}

QCoro::Task<bool> SharingSender::sendSharedItem(SharingContact contact, SharedItem share, bool manual)
{
    co_return (co_await sendSharedItemDetailed(std::move(contact), std::move(share), manual)) ==
        ShareSendOutcome::delivered;
}

// Sends an owner's update and finds the recipient's contact itself. noLocalRoute stands for three
// cases: no contact here, an inactive one, or an automatic push while the contact's autoSync is
// off. A manual push passes that last test.
QCoro::Task<ShareSendOutcome> SharingSender::pushSharedItemUpdateDetailed(SharedItem share, bool manual)
{
    const auto alive = m_tasks.guard();
    if (share.isReceived()) {
        co_return ShareSendOutcome::localError;
    }
    const auto contact = co_await m_reach.resolveLocalRecipientContact(share);
    alive.check();
    if (!contact || !contact->isActive) {
        co_return ShareSendOutcome::noLocalRoute; // another own device holds the connection
    }
    if (!manual && !contact->autoSync) {
        qCDebug(lcSharing).noquote() << "SharingSender: pushSharedItemUpdate: skipping auto push to " +
                                            contact->contactId + " (Auto Sync off for this contact)";
        co_return ShareSendOutcome::noLocalRoute;
    }
    // Done before the target is looked up, so this device is noted as the gateway even when the
    // recipient turns out to be offline.
    co_await stampGatewayOwnDeviceIfNeeded(share);
    alive.check();
    const auto target = co_await m_reach.resolveVerifiedSharingTarget(contact->contactId);
    alive.check();
    if (!target) {
        qCDebug(lcSharing).noquote() << "SharingSender: pushSharedItemUpdate: recipient " +
                                            contact->contactId + " offline";
        co_return ShareSendOutcome::unreachable;
    }
    const SecretKeyPtr key = m_ctx.dataKey();
    // Stays empty without a key, so a locked vault and a missing item both end as localError
    // below.
    std::optional<VaultItem> item;
    if (key) {
        item = co_await m_ctx.items.getItem(share.itemId, key);
        alive.check();
    }
    if (!item) {
        co_return ShareSendOutcome::localError;
    }
    if (item->tombstone) {
        qCDebug(lcSharing).noquote() << "SharingSender: pushSharedItemUpdate: item " + share.itemId +
                                            " is tombstoned - revoking instead of re-pushing";
        co_await revokeStalePushTarget(share);
        co_return ShareSendOutcome::localError;
    }
    // An automatic push leaves content to the one already delivered or on its way; the user
    // asking for a push always sends.
    std::optional<QString> print;
    if (!manual) {
        print = m_reach.fingerprint(share, item->lastModified, contact->contactId);
        // A refused mark is reported as delivered although this call sends nothing, so
        // pushUpdatesForItem counts no failure for it. The sync time is left alone on this path.
        if (!m_reach.beginPush(share.shareId, contact->contactId, *print)) {
            co_return ShareSendOutcome::delivered;
        }
    }
    ShareSendOutcome outcome = ShareSendOutcome::localError;
    std::exception_ptr failure;
    try {
        const auto files = co_await shareFilesManifest(share.itemId, key);
        alive.check();
        outcome = co_await m_ctx.engine.updateSharedItemDetailed(*contact, *target, termsOf(share), *item,
                                                                 key, files, manual);
    } catch (...) {
        failure = std::current_exception();
    }
    // print is set only for an automatic push that obtained the mark; a manual push has none to
    // settle.
    if (print && alive) {
        m_reach.endPush(share.shareId, contact->contactId, *print, outcome == ShareSendOutcome::delivered);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    alive.check();
    if (outcome == ShareSendOutcome::delivered) {
        co_await m_ctx.shares.updateLastSynced(share.shareId, nowMs());
    }
    co_return outcome;
}

QCoro::Task<bool> SharingSender::pushSharedItemUpdate(SharedItem share, bool manual)
{
    co_return (co_await pushSharedItemUpdateDetailed(std::move(share), manual)) ==
        ShareSendOutcome::delivered;
}

// Carries a recipient's edit back to the owner, for received shares with edit access only. It
// takes no mark from SharingReach, so two calls for the same version send it twice.
QCoro::Task<ShareSendOutcome> SharingSender::pushReceivedItemEditDetailed(SharedItem share, bool manual)
{
    const auto alive = m_tasks.guard();
    if (share.isOwn() || !share.isEditable()) {
        co_return ShareSendOutcome::localError;
    }
    const auto contact = co_await m_reach.resolveLocalOwnerContact(share);
    alive.check();
    if (!contact || !contact->isActive) {
        qCDebug(lcSharing).noquote()
            << "SharingSender: pushReceivedItemEdit: no active gateway for owner (contactId " +
                   share.ownerContactId.value_or(QString()) +
                   ") on this device - leaving to a paired sibling";
        co_return ShareSendOutcome::noLocalRoute;
    }
    if (!manual && !contact->autoSync) {
        qCDebug(lcSharing).noquote() << "SharingSender: pushReceivedItemEdit: skipping auto push-back to " +
                                            contact->contactId + " (Auto Sync off for this contact)";
        co_return ShareSendOutcome::noLocalRoute;
    }
    const auto target = co_await m_reach.resolveVerifiedSharingTarget(contact->contactId);
    alive.check();
    if (!target) {
        qCDebug(lcSharing).noquote() << "SharingSender: pushReceivedItemEdit: owner " + contact->contactId +
                                            " offline";
        co_return ShareSendOutcome::unreachable;
    }
    const SecretKeyPtr key = m_ctx.dataKey();
    std::optional<VaultItem> item;
    if (key) {
        item = co_await m_ctx.items.getItem(share.itemId, key);
        alive.check();
    }
    if (!item) {
        co_return ShareSendOutcome::localError;
    }
    if (item->tombstone) {
        qCDebug(lcSharing).noquote() << "SharingSender: pushReceivedItemEdit: item " + share.itemId +
                                            " is tombstoned - skipping push-back to owner";
        co_return ShareSendOutcome::localError; // the share is the owner's to end
    }
    const QString deviceId = co_await m_ctx.device.deviceId();
    const auto files = co_await shareFilesManifest(share.itemId, key);
    alive.check();
    // termsOf describes this user as the owner, but here this user is the recipient: the owner
    // hash has to come from the share, and the edit is signed with this device and the current
    // time.
    ShareTerms terms = termsOf(share);
    terms.lastUpdatedByDeviceId = deviceId;
    terms.lastUpdatedAt = nowMs();
    terms.ownerUserIdHash = share.ownerUserIdHash;
    const ShareSendOutcome outcome =
        co_await m_ctx.engine.updateSharedItemDetailed(*contact, *target, terms, *item, key, files, manual);
    alive.check();
    const qint64 after = nowMs();
    // Written whatever the outcome, so an edit that did not reach the owner is still noted as made
    // on this device. The sync time below moves only on delivery.
    co_await m_ctx.shares.setLastUpdated(share.shareId, after, deviceId);
    if (outcome == ShareSendOutcome::delivered) {
        co_await m_ctx.shares.updateLastSynced(share.shareId, after);
    }
    co_return outcome;
}

// Pushes one item over its live shares, one after another. With one share delivered, one
// unreachable and one without a local route, the result is attempted 2, delivered 1, outcome
// unreachable. If nothing was attempted the outcome keeps its default of delivered, so read it
// together with attempted. An exception from one push ends the loop before the remaining shares.
QCoro::Task<ItemPushResult> SharingSender::pushUpdatesForItem(QString itemId)
{
    const auto alive = m_tasks.guard();
    ItemPushResult result;
    const auto shares = co_await m_ctx.shares.getSharesForItem(itemId);
    alive.check();
    const qint64 now = nowMs();
    for (const auto& share : shares) {
        if (!share.isLiveAt(now)) {
            continue;
        }
        // A view-only received share has no edit to send back; passed on, it would return
        // localError and count as a failed attempt.
        if (share.isReceived() && !share.isEditable()) {
            continue;
        }
        const ShareSendOutcome outcome = share.isOwn() ? co_await pushSharedItemUpdateDetailed(share)
                                                       : co_await pushReceivedItemEditDetailed(share);
        alive.check();
        // Not a failure of this device: another own device may hold the connection, or autoSync is
        // off for the contact.
        if (outcome == ShareSendOutcome::noLocalRoute) {
            continue;
        }
        ++result.attempted;
        if (outcome == ShareSendOutcome::delivered) {
            ++result.delivered;
        } else {
            result.outcome = outcome; // the last failure wins
        }
    }
    co_return result;
}

// Each call starts the wait anew. With the default delay of 1500 ms, changes at 0 ms and 1000 ms
// give one push at about 2500 ms. The timer map has no lock, so calls belong on this object's
// thread.
void SharingSender::onLocalFileChange(const QString& itemId)
{
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    connect(timer.get(), &QTimer::timeout, this, [this, itemId] {
        // Removed before the push starts, so pendingFileChangePushes counts only waiting items and
        // a change made during the push gets a timer of its own.
        m_fileChangeTimers.remove(itemId);
        // The object and the id go in as parameters, not captures: parameters are copied into the
        // coroutine frame, while captures would die with the temporary lambda at the first
        // suspension.
        m_tasks.start(
            [](SharingSender* self, QString id) -> QCoro::Task<void> {
                try {
                    co_await self->pushUpdatesForItem(id);
                } catch (const std::exception& e) {
                    qCDebug(lcSharing).noquote()
                        << "Sharing: push after File change failed: " + QString::fromUtf8(e.what());
                }
            }(this, itemId),
            "push after a file change");
    });
    timer->start(m_fileChangeDelayMs);
    m_fileChangeTimers.insert(itemId, timer); // a pending timer of the item stops as it is replaced
}

// An empty list means the item has no files to list; nullopt means that there is no file
// repository or that building the manifest failed. A failure is logged and not passed on, so the
// item itself still goes out.
QCoro::Task<FileManifest> SharingSender::shareFilesManifest(QString itemId, SecretKeyPtr key)
{
    VaultFilesRepository* files = m_ctx.files();
    if (!files) {
        co_return std::nullopt;
    }
    try {
        QList<nlohmann::ordered_json> out;
        for (const auto& entry : co_await files->buildShareManifest(itemId, key)) {
            out.append(entry.toJson());
        }
        co_return out;
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: Files left out of share for " + itemId + ": " +
                                            QString::fromUtf8(e.what());
        co_return std::nullopt;
    }
}

QCoro::Task<void> SharingSender::stampGatewayOwnDeviceIfNeeded(SharedItem share)
{
    const auto alive = m_tasks.guard();
    const QString deviceId = co_await m_ctx.device.deviceId();
    alive.check();
    // An unset gateway compares unequal to the id and is stamped as well. Leaving early when it
    // already matches spares a recorded write on every push.
    if (share.gatewayOwnDeviceId == deviceId) {
        co_return;
    }
    // The job runs on the database worker, so it captures the database pointer and copies of the
    // ids instead of this.
    db::AppDatabase* database = &m_ctx.database;
    co_await m_ctx.books.writeShareRecorded(
        [database, shareId = share.shareId, deviceId](db::Connection& c) {
            return SharingRepository::setGatewayOwnDevice(*database, c, shareId, deviceId);
        },
        kShareUpsert);
}

// Ends an own share in a fixed order: revoke in the store, record it for the own devices, tell the
// recipient, delete the row. A further call for a share already revoked skips the first two steps
// and only tries the telling again.
QCoro::Task<void> SharingSender::revokeStalePushTarget(SharedItem share)
{
    const auto alive = m_tasks.guard();
    if (share.isReceived()) {
        co_return;
    }
    if (!share.isRevoked) {
        co_await m_ctx.shares.revokeShare(share.shareId);
        const auto stored = co_await m_ctx.shares.getShare(share.shareId);
        alive.check();
        // The row is read back so that the record holds its state after the revoke; the caller's
        // copy serves only if the row is gone.
        co_await m_ctx.books.recordShareChange(stored.value_or(share), kShareRevoke);
    }
    const bool told = co_await notifyRecipientOfRevoke(share);
    alive.check();
    // The row is what a later attempt needs to reach the recipient, so it stays, revoked, until
    // the recipient has heard.
    if (told) {
        co_await m_ctx.shares.deleteShare(share.shareId);
    }
    Q_EMIT changed();
}

// False covers no contact, no verified target and a revoke the engine reports as not done. Unlike
// the pushes it tests neither isActive nor autoSync, and it needs no data key because only ids and
// the owner hash are sent.
QCoro::Task<bool> SharingSender::notifyRecipientOfRevoke(SharedItem share)
{
    const auto alive = m_tasks.guard();
    const auto contact = co_await m_reach.resolveLocalRecipientContact(share);
    alive.check();
    if (!contact) {
        co_return false;
    }
    const auto target = co_await m_reach.resolveVerifiedSharingTarget(contact->contactId);
    alive.check();
    if (!target) {
        co_return false;
    }
    co_return co_await m_ctx.engine.revokeSharedItem(*contact, *target,
                                                     RevokeRequest{.shareId = share.shareId,
                                                                   .itemId = share.itemId,
                                                                   .ownerUserIdHash = m_ctx.ownUserIdHash()});
}

} // namespace quorvan::sharing
