/*
 * Ends shares in both directions. An own share is marked revoked and its recipient told; a
 * received share is marked revoked as a decline and its owner told. The row then stands for the
 * debt: it is deleted after a confirmation and otherwise stays for the flush methods to retry.
 * Deleting an item enters through startRevokingSharesForDeletedItem, and ownersToldOfDeletedItem
 * waits for that run. The expiry sweep and the flush to online contacts put their work into
 * ContactLanes.
 */
#include "services/sharing/share_revocation.h"

#include "foundation/runtime/signal_wait.h"
#include "services/sharing/contact_lanes.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_log.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "store/repositories/items_repository.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSet>

namespace quorvan::sharing {

namespace {
QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}
} // namespace

ShareRevocation::ShareRevocation(SharingContext context, SharingReach& reach, QObject* parent)
    : QObject(parent), m_ctx(std::move(context)), m_reach(reach), m_clock([] { return nowMs(); })
{
}

// Marks the share revoked, then reads it back so that the recorded change carries the state after
// the revoke. If the row is gone by then, the caller's copy is recorded instead. That copy keeps
// its old isRevoked value.
QCoro::Task<void> ShareRevocation::revokeAndRecord(SharedItem share)
{
    const auto alive = m_tasks.guard();
    co_await m_ctx.shares.revokeShare(share.shareId);
    const auto stored = co_await m_ctx.shares.getShare(share.shareId);
    alive.check();
    co_await m_ctx.books.recordShareChange(stored.value_or(share), kShareRevoke);
}

// Tells the devices of the recipient's person that the share has ended; true when at least one
// confirmed. With one device confirming and one unreachable the result is true, and the callers
// delete the row. Unreachable devices, a rejection and an error alike count as not told.
QCoro::Task<bool> ShareRevocation::notifyRecipientOfRevoke(SharedItem share)
{
    const auto alive = m_tasks.guard();
    if (share.isReceived()) {
        co_return false;
    }
    std::optional<SharingContact> recipient;
    if (share.recipientContactId) {
        recipient = co_await m_ctx.contacts.getContact(*share.recipientContactId);
        alive.check();
    }
    QString hash = share.recipientUserIdHash.value_or(QString());
    if (hash.isEmpty() && recipient) {
        hash = recipient->userIdHash;
    }
    QList<SharingContact> candidates = co_await m_ctx.contacts.getActiveContactsForUserId(hash);
    alive.check();
    // The contact the share names is tried even when it is not among the person's active contacts.
    if (recipient && !candidates.contains(*recipient)) {
        candidates.append(*recipient);
    }
    if (candidates.isEmpty()) {
        qCDebug(lcSharing).noquote() << "ShareRevocation: revoke " + share.shareId +
                                            ": no recipient contacts resolved (userIdHash=\"" +
                                            (hash.isEmpty() ? QStringLiteral("(none)")
                                                            : QStringLiteral("set")) +
                                            "\")";
        co_return false;
    }
    bool told = false;
    for (const auto& candidate : candidates) {
        if (!candidate.hasKey()) {
            continue;
        }
        try {
            const auto target = co_await m_reach.resolveVerifiedSharingTarget(candidate.contactId);
            alive.check();
            if (!target) {
                qCDebug(lcSharing).noquote() << "ShareRevocation: revoke " + share.shareId + ": " +
                                                    candidate.contactId + " unreachable";
                continue;
            }
            const bool confirmed = co_await m_ctx.engine.revokeSharedItem(
                candidate, *target,
                RevokeRequest{.shareId = share.shareId,
                              .itemId = share.itemId,
                              .ownerUserIdHash = m_ctx.ownUserIdHash()});
            alive.check();
            qCDebug(lcSharing).noquote()
                << "ShareRevocation: revoke " + share.shareId + " -> " + candidate.contactId + ": " +
                       (confirmed ? QStringLiteral("delivered") : QStringLiteral("rejected"));
            // The loop goes on after a confirmation, so the person's other devices are tried too;
            // notifyOwnerOfDecline stops at the first.
            told = told || confirmed;
        } catch (const std::exception& e) {
            qCDebug(lcSharing).noquote() << "ShareRevocation: removeShare: failed to notify recipient " +
                                                candidate.contactId + ": " + errorText(e);
        }
    }
    co_return told;
}

// Sends one device the decline through the engine's revoke call, with the action "declined". An
// unreachable device and a failed send both give false, so callers can go on to the next device.
QCoro::Task<bool> ShareRevocation::sendDecline(SharingContact owner, QString shareId)
{
    const auto alive = m_tasks.guard();
    try {
        const auto target = co_await m_reach.resolveVerifiedSharingTarget(owner.contactId);
        alive.check();
        if (!target) {
            co_return false;
        }
        co_return co_await m_ctx.engine.revokeSharedItem(
            owner, *target, RevokeRequest{.shareId = shareId, .action = QStringLiteral("declined")});
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "ShareRevocation: failed to tell " + owner.contactId +
                                            " of the decline of " + shareId + ": " + errorText(e);
        co_return false;
    }
}

// Offers the decline to the contact that shared, then to the person's other active devices, and
// stops at the first confirmation. A share without an owner contact gives false at once, even if
// it carries an owner hash.
QCoro::Task<bool> ShareRevocation::notifyOwnerOfDecline(SharedItem share)
{
    const auto alive = m_tasks.guard();
    if (!share.ownerContactId) {
        co_return false;
    }
    const auto owner = co_await m_ctx.contacts.getContact(*share.ownerContactId);
    alive.check();
    QList<SharingContact> candidates;
    if (owner) {
        candidates.append(*owner);
    }
    const QString hash =
        hasText(share.ownerUserIdHash) ? *share.ownerUserIdHash : (owner ? owner->userIdHash : QString());
    if (!hash.isEmpty()) {
        // The device that shared it may be away while another device of the same person is here.
        for (const auto& other : co_await m_ctx.contacts.getActiveContactsForUserId(hash)) {
            if (!candidates.contains(other)) {
                candidates.append(other);
            }
        }
        alive.check();
    }
    for (const auto& candidate : candidates) {
        if (!candidate.hasKey()) {
            continue;
        }
        if (co_await sendDecline(candidate, share.shareId)) {
            co_return true;
        }
        alive.check();
    }
    co_return false;
}

// Ends a decline the owner has confirmed. The share is a copy, so its removal can still be
// recorded after the row is deleted.
QCoro::Task<void> ShareRevocation::forgetDecline(SharedItem share)
{
    const auto alive = m_tasks.guard();
    co_await m_ctx.shares.deleteShare(share.shareId);
    alive.check();
    co_await m_ctx.books.recordShareChange(share, kShareRevoke);
}

// Declines a share and returns whether the owner confirmed. On true the row is gone; on false a
// stored row stays marked revoked, and flushOwedDeclinesToContact tries again. The item itself is
// left to the caller.
QCoro::Task<bool> ShareRevocation::declineReceivedShare(SharedItem share)
{
    const auto alive = m_tasks.guard();
    // Declined before the owner is told: what the owner sends meanwhile is refused, and once the
    // row goes its removal keeps out what the owner had sent before it took the decline.
    if (!share.isRevoked) {
        co_await m_ctx.shares.revokeShare(share.shareId);
        alive.check();
    }
    const bool told = co_await notifyOwnerOfDecline(share);
    alive.check();
    if (told) {
        co_await forgetDecline(share);
        co_return true;
    }
    // Without its row the owner's next update would be taken for a share first heard of, and
    // the item would come back; the own devices keep the row too, for the same reason.
    const auto stored = co_await m_ctx.shares.getShare(share.shareId);
    alive.check();
    if (stored) {
        co_await m_ctx.books.recordShareChange(*stored, kShareUpsert);
    }
    qCDebug(lcSharing).noquote() << "Sharing: decline of " + share.shareId +
                                        " not confirmed by the owner - kept owed for retry";
    co_return false;
}

QCoro::Task<bool> ShareRevocation::tellDeclineTo(SharingContact owner, QString shareId)
{
    const auto alive = m_tasks.guard();
    if (!owner.hasKey() || !co_await sendDecline(owner, shareId)) {
        co_return false;
    }
    alive.check();
    const auto stored = co_await m_ctx.shares.getShare(shareId);
    alive.check();
    // The row is read again because the send took time: if it no longer stands as declined by now,
    // it is kept.
    if (stored && stored->isDeclined()) {
        co_await forgetDecline(*stored);
    }
    co_return true;
}

// Retries the declines owed to this contact or its person. For an inactive or keyless contact
// nothing is sent and the rows stay owed.
QCoro::Task<void> ShareRevocation::flushOwedDeclinesToContact(QString contactId)
{
    const auto alive = m_tasks.guard();
    const auto contact = co_await m_ctx.contacts.getContact(contactId);
    alive.check();
    if (!contact || !contact->isActive || !contact->hasKey()) {
        co_return;
    }
    const auto owed =
        co_await m_ctx.shares.getDeclinedSharesFromOwnerIdentity(contactId, contact->userIdHash);
    alive.check();
    for (const auto& share : owed) {
        const bool told = co_await tellDeclineTo(*contact, share.shareId);
        alive.check();
        qCDebug(lcSharing).noquote() << "Sharing: owed decline of " + share.shareId + " to " + contactId +
                                            (told ? QStringLiteral(" told") : QStringLiteral(" still owed"));
    }
}

// Tells whether a received row describes one of the user's own items: it names the user's hash as
// owner, or another row of the item is an own share. The caller must pass the rows of
// share.itemId.
QCoro::Task<bool> ShareRevocation::isOwnItem(SharedItem share, QList<SharedItem> sharesOfItem)
{
    const auto own = m_ctx.ownUserIdHash();
    // The hasText test matters: two absent hashes would compare equal and make a share with an
    // unknown owner pass for an own item.
    if (hasText(own) && share.ownerUserIdHash == own) {
        co_return true;
    }
    co_return std::any_of(sharesOfItem.cbegin(), sharesOfItem.cend(),
                          [](const SharedItem& s) { return s.isOwn(); });
}

// Ends a received share without telling anyone. The cases are tried in order: a declined row goes
// alone; a row for an own item goes and the item stays; another live share keeps the item; another
// active device of the owner takes the share over, so row and item stay. Otherwise both go.
QCoro::Task<void> ShareRevocation::dropReceivedShareRetainingItem(SharedItem share)
{
    const auto alive = m_tasks.guard();
    if (share.isDeclined()) {
        co_await m_ctx.shares.deleteShare(share.shareId); // its item went with the decline
        co_return;
    }
    const auto sharesOfItem = co_await m_ctx.shares.getSharesForItem(share.itemId);
    alive.check();
    if (co_await isOwnItem(share, sharesOfItem)) {
        qCDebug(lcSharing).noquote() << "Sharing: " + share.shareId + ": \"received\" row for our own item " +
                                            share.itemId + " - dropping the row, keeping the item";
        co_await m_ctx.shares.deleteShare(share.shareId);
        co_return;
    }
    const qint64 now = m_clock();
    // With shares s1 and s2 on one item and s1 being dropped, a live s2 keeps the item, while an
    // s2 that is not live at now does not.
    const bool keptByAnother =
        std::any_of(sharesOfItem.cbegin(), sharesOfItem.cend(),
                    [&](const SharedItem& s) { return s.shareId != share.shareId && s.isLiveAt(now); });
    if (keptByAnother) {
        co_await m_ctx.shares.deleteShare(share.shareId);
        co_return;
    }
    if (share.ownerContactId) {
        const auto owner = co_await m_ctx.contacts.getContact(*share.ownerContactId);
        alive.check();
        if (owner && !owner->userIdHash.isEmpty()) {
            const auto others =
                co_await m_ctx.contacts.getOtherActiveContactsForUser(owner->contactId, owner->userIdHash);
            alive.check();
            if (!others.isEmpty()) {
                co_await m_ctx.shares.reassignReceivedShareOwner(others.first().contactId, share.shareId);
                co_return;
            }
        }
    }
    co_await m_ctx.shares.deleteShare(share.shareId);
    co_await m_ctx.items.deleteItem(share.itemId);
}

// Ends a share from the user's side and returns whether the other side confirmed. An own share
// already revoked skips the marking and is announced again, so a repeated call acts as a retry. An
// unconfirmed revoke keeps its row for flushPendingRevokesToContact.
QCoro::Task<bool> ShareRevocation::removeShare(SharedItem share)
{
    const auto alive = m_tasks.guard();
    if (share.isOwn()) {
        if (!share.isRevoked) {
            co_await revokeAndRecord(share);
        }
        const bool told = co_await notifyRecipientOfRevoke(share);
        alive.check();
        if (told) {
            co_await m_ctx.shares.deleteShare(share.shareId);
            alive.check();
        }
        co_return told;
    }
    const auto sharesOfItem = co_await m_ctx.shares.getSharesForItem(share.itemId);
    alive.check();
    // A received row for an own item is deleted whatever the answer, so no decline stays owed; the
    // item is not touched.
    if (co_await isOwnItem(share, sharesOfItem)) {
        const bool told = co_await notifyOwnerOfDecline(share);
        co_await m_ctx.shares.deleteShare(share.shareId);
        co_return told;
    }
    const bool told = co_await declineReceivedShare(share);
    alive.check();
    const qint64 now = m_clock();
    const bool keptByAnother =
        std::any_of(sharesOfItem.cbegin(), sharesOfItem.cend(),
                    [&](const SharedItem& s) { return s.shareId != share.shareId && s.isLiveAt(now); });
    // The item goes even when the owner was not reached; the declined row stays behind and carries
    // the debt.
    if (!keptByAnother) {
        co_await m_ctx.items.deleteItem(share.itemId);
    }
    co_return told;
}

// Ends the shares of an item the user has deleted: own shares are revoked and announced, received
// ones declined unless the item is the user's own. Own shares revoked earlier are left to the
// pending-revoke flush.
QCoro::Task<void> ShareRevocation::revokeSharesForDeletedItem(QString itemId)
{
    const auto alive = m_tasks.guard();
    bool declined = false;
    const QList<SharedItem> shares = co_await m_ctx.shares.getSharesForItem(itemId);
    for (const auto& share : shares) {
        alive.check();
        // Every flow that ends a received share drops its row before the item; a row still here
        // means the user deleted an item shared with them. Kept, the owner's next edit would bring
        // the item back: the share is declined, as giving it up does.
        if (share.isReceived()) {
            if (share.isDeclined()) {
                continue; // owed to the owner: stays until their person heard of it
            }
            if (co_await isOwnItem(share, shares)) {
                co_await m_ctx.shares.deleteShare(share.shareId);
            } else {
                co_await declineReceivedShare(share);
            }
            alive.check();
            declined = true;
            continue;
        }
        if (!share.isOwn() || share.isRevoked) {
            continue;
        }
        co_await revokeAndRecord(share);
        if (co_await notifyRecipientOfRevoke(share)) {
            co_await m_ctx.shares.deleteShare(share.shareId);
        }
        alive.check();
    }
    // Runs once after the loop, however many received rows were handled; a run that met just own
    // shares or declines already owed skips it.
    if (declined) {
        co_await m_ctx.books.touchSharedItem(itemId);
        alive.check();
        m_ctx.books.syncSharedChangeNow();
    }
}

// Counts the run before starting it, so ownersToldOfDeletedItem called right afterwards finds the
// item and waits. It is a count, not a flag: with two runs for one item it goes 2, 1, 0, and the
// entry is removed at 0.
void ShareRevocation::startRevokingSharesForDeletedItem(const QString& itemId)
{
    ++m_endingSharesOf[itemId];
    m_tasks.start(endSharesOfDeletedItem(itemId), "revoking the shares of a deleted item");
}

// Wraps revokeSharesForDeletedItem so that its end is counted and signalled. The scope guard holds
// a QPointer because it may run when the object is already gone.
QCoro::Task<void> ShareRevocation::endSharesOfDeletedItem(QString itemId)
{
    // However the run ends, a screen waiting for its outcome goes on.
    const auto ended = qScopeGuard([self = QPointer<ShareRevocation>(this), itemId] {
        if (!self) {
            return;
        }
        if (--self->m_endingSharesOf[itemId] <= 0) {
            self->m_endingSharesOf.remove(itemId);
        }
        Q_EMIT self->deletedItemSharesEnded(itemId);
    });
    co_await revokeSharesForDeletedItem(itemId);
}

// Waits until no run is ending shares of the item, then returns true when no declined row is left,
// which includes an item without shares. If the object is destroyed while waiting, it returns
// false and touches no member after that.
QCoro::Task<bool> ShareRevocation::ownersToldOfDeletedItem(QString itemId)
{
    // The signal serves every item and is also sent while a second run for this item goes on, so
    // each wake-up checks the entry again.
    while (m_endingSharesOf.contains(itemId)) {
        if (!co_await signalOrDestroyed(this, &ShareRevocation::deletedItemSharesEnded)) {
            co_return false;
        }
    }
    const auto alive = m_tasks.guard();
    const QList<SharedItem> shares = co_await m_ctx.shares.getSharesForItem(itemId);
    alive.check();
    // A decline an owner has not heard of keeps its row until a device of theirs confirms it.
    co_return std::none_of(shares.cbegin(), shares.cend(),
                           [](const SharedItem& s) { return s.isDeclined(); });
}

QCoro::Task<void> ShareRevocation::sweepExpiredShares()
{
    ContactLanes lanes;
    co_await queueExpiredShares(lanes);
    co_await lanes.run();
}

// Revokes one expired own share. If the notice is not confirmed, the row stays revoked: the next
// sweep passes it over, and the pending-revoke flush retries it.
QCoro::Task<void> ShareRevocation::revokeExpired(SharedItem share)
{
    const auto alive = m_tasks.guard();
    co_await revokeAndRecord(share);
    alive.check();
    if (co_await notifyRecipientOfRevoke(share)) {
        alive.check();
        co_await m_ctx.shares.deleteShare(share.shareId);
    }
}

// Adds a job to the lanes for each expired own share not yet revoked, but ends expired received
// shares on the spot, without telling their owner.
QCoro::Task<void> ShareRevocation::queueExpiredShares(ContactLanes& lanes)
{
    const auto alive = m_tasks.guard();
    // One time serves the whole pass, so a share cannot count as live in one test and expired in a
    // later one.
    const qint64 now = m_clock();
    for (const auto& share : co_await m_ctx.shares.getSharedByMe()) {
        alive.check();
        if (share.isRevoked || !share.isExpiredAt(now)) {
            continue;
        }
        // A share that names no recipient device has a lane of its own.
        const QString recipient =
            hasText(share.recipientContactId) ? *share.recipientContactId : share.shareId;
        // The job may run after this loop has moved on, so it holds its own copy of the share.
        lanes.add(recipient, alive, [this, share] { return revokeExpired(share); });
    }
    for (const auto& share : co_await m_ctx.shares.getSharedWithMe()) {
        alive.check();
        if (!share.isReceived() || !share.isExpiredAt(now)) {
            continue;
        }
        const auto sharesOfItem = co_await m_ctx.shares.getSharesForItem(share.itemId);
        alive.check();
        const bool keptByAnother =
            std::any_of(sharesOfItem.cbegin(), sharesOfItem.cend(),
                        [&](const SharedItem& s) { return s.shareId != share.shareId && s.isLiveAt(now); });
        // An expired "received" row can point at one of the user's own items; the item stays.
        const bool dropItem = !keptByAnother && !co_await isOwnItem(share, sharesOfItem);
        // The row goes first: the item store keeps the items of view-only shares from deletes.
        co_await m_ctx.shares.deleteShare(share.shareId);
        if (dropItem) {
            co_await m_ctx.items.deleteItem(share.itemId);
        }
        alive.check();
    }
}

// Retries unconfirmed revokes for a contact and its person. The rows are sent through
// notifyRecipientOfRevoke, which tries the person's other devices as well, and a confirmed one is
// deleted.
QCoro::Task<void> ShareRevocation::flushPendingRevokesToContact(QString contactId)
{
    const auto alive = m_tasks.guard();
    const auto contact = co_await m_ctx.contacts.getContact(contactId);
    alive.check();
    if (!contact || !contact->isActive) {
        co_return;
    }
    const auto byContact = co_await m_ctx.shares.getPendingRevokedSharesForContact(contactId);
    const auto byUser = co_await m_ctx.shares.getPendingRevokedSharesForUser(contact->userIdHash);
    alive.check();
    // Rows found just by user hash are kept: another device of the person that has a key can still
    // take them.
    if (!contact->hasKey()) {
        // Nothing can be sent from here: what is pinned to a keyless contact cannot be delivered.
        for (const auto& share : byContact) {
            co_await m_ctx.shares.deleteShare(share.shareId);
        }
        alive.check();
        if (!byContact.isEmpty()) {
            qCDebug(lcSharing).noquote()
                << "Sharing: cleared " + QString::number(byContact.size()) +
                       " undeliverable pending revoke(s) pinned to keyless shadow contact " + contactId;
        }
        co_return;
    }
    QList<SharedItem> pending;
    QSet<QString> seen;
    // A row can be in both lists. With s1 and s2 by contact and s2 and s3 by user, pending becomes
    // s1, s2, s3, and s2 is handled once.
    for (const auto& share : byContact + byUser) {
        if (!seen.contains(share.shareId)) {
            seen.insert(share.shareId);
            pending.append(share);
        }
    }
    if (pending.isEmpty()) {
        co_return;
    }
    qCDebug(lcSharing).noquote() << "Sharing: flushing " + QString::number(pending.size()) +
                                        " pending revoke(s) to " + contact->contactName + " (" +
                                        QString::number(byContact.size()) + " by contactId, " +
                                        QString::number(byUser.size()) + " by userIdHash)";
    for (const auto& share : pending) {
        if (co_await notifyRecipientOfRevoke(share)) {
            co_await m_ctx.shares.deleteShare(share.shareId);
        } else {
            qCDebug(lcSharing).noquote() << "Sharing: revoke of " + share.shareId +
                                                " not confirmed delivered - left pending for retry";
        }
        alive.check();
    }
}

QCoro::Task<void> ShareRevocation::flushPendingRevokesToOnlineContacts()
{
    ContactLanes lanes;
    queuePendingRevokesToOnlineContacts(lanes);
    co_await lanes.run();
}

QCoro::Task<void> ShareRevocation::flushOwedToContact(QString contactId)
{
    const auto alive = m_tasks.guard();
    using Flush = QCoro::Task<void> (ShareRevocation::*)(QString);
    const std::pair<const char*, Flush> flushes[] = {
        {"pending-revoke", &ShareRevocation::flushPendingRevokesToContact},
        {"owed-decline", &ShareRevocation::flushOwedDeclinesToContact},
    };
    for (const auto& [what, flush] : flushes) {
        // Each flush has its own try, so a failed revoke flush does not hold back the declines.
        try {
            co_await (this->*flush)(contactId);
        } catch (const std::exception& e) {
            qCDebug(lcSharing).noquote() << "ShareRevocation: " + QLatin1String(what) + " flush to " +
                                                contactId + " failed (non-fatal): " + errorText(e);
        }
        alive.check();
    }
}

// Queues one flushOwedToContact job per online sharing device. The device id serves as lane key
// and as contact id; queueExpiredShares keys by recipient contact id, so when both fill the same
// lanes, work for one device lands under one key.
void ShareRevocation::queuePendingRevokesToOnlineContacts(ContactLanes& lanes)
{
    for (const auto& device : m_ctx.presence.currentSharingDevices()) {
        lanes.add(device.deviceId, m_tasks.guard(),
                  [this, id = device.deviceId] { return flushOwedToContact(id); });
    }
}

} // namespace quorvan::sharing
