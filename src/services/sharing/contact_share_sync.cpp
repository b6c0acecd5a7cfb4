/*
 * Brings sharing contacts up to date in three steps: own active shares go out, pending revokes are
 * told to the recipient and their rows then deleted, and edits to received shares go back to the
 * owner. Automatic sync, manual sync, pairing and the cascade after pulled items combine these
 * steps differently. SharingReach holds the state they share, namely which content was pushed to
 * whom and which contacts are marked as syncing, while SharingSender does the sending. The methods
 * are coroutines, so they take a guard from m_tasks before waiting and check it after resuming,
 * when this object may already be gone.
 */
#include "services/sharing/contact_share_sync.h"

#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_log.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "services/sharing/sharing_sender.h"

namespace quorvan::sharing {

ContactShareSync::ContactShareSync(SharingContext context, SharingReach& reach, SharingSender& sender,
                                   QObject* parent)
    : QObject(parent), m_ctx(std::move(context)), m_reach(reach), m_sender(sender)
{
}

// The step is taken by reference, so it must outlive the wait; the callers here pass members and
// await at once. A step that was not set is skipped.
QCoro::Task<void> ContactShareSync::runStep(const ContactStep& step, QString contactId)
{
    if (step) {
        co_await step(contactId);
    }
}

QCoro::Task<ShareSyncResult> ContactShareSync::pushActiveSharesToContact(QString contactId, bool automatic)
{
    const auto alive = m_tasks.guard();
    const auto contact = co_await m_ctx.contacts.getContact(contactId);
    alive.check();
    // Auto-sync gates only the automatic push: with it switched off, an automatic call ends here
    // with an empty result while a manual one goes on.
    if (!contact || !contact->isActive || !contact->isGateway || (automatic && !contact->autoSync)) {
        co_return ShareSyncResult{};
    }
    const auto shares =
        co_await m_ctx.shares.getActiveSharesForRecipientIdentity(contactId, contact->userIdHash);
    alive.check();
    const ShareSyncResult result = co_await deliverDue(*contact, shares, !automatic);
    alive.check();
    // Zero means that no send was begun, not that sends failed, so there is nothing to log or
    // announce.
    if (result.total == 0) {
        co_return ShareSyncResult{};
    }
    qCDebug(lcSharing).noquote() << QStringLiteral("Sharing: pushed %1 of %2 active share(s) to %3")
                                        .arg(result.delivered)
                                        .arg(result.total)
                                        .arg(contact->contactId);
    if (result.delivered > 0) {
        Q_EMIT changed();
    }
    co_return result;
}

// Each share is its own sealed request; several travel at once so that one share's reading,
// signing, network wait and the contact's storing overlap with the others'. A share whose
// content the contact already got from this run's predecessors is not counted.
QCoro::Task<ShareSyncResult> ContactShareSync::deliverDue(SharingContact contact, QList<SharedItem> shares,
                                                          bool manual)
{
    // Shared by all lanes of one call: `next` is the index of the first share not yet taken, and
    // `failure` keeps the first exception.
    struct Run {
        QList<SharedItem> shares;
        qsizetype next = 0;
        ShareSyncResult result;
        std::exception_ptr failure;
    };
    auto run = std::make_shared<Run>();
    run->shares = std::move(shares);
    // The lambda captures nothing and receives its state as by-value parameters, which are copied
    // into each lane's coroutine frame and stay valid across its waits.
    auto lane = [](ContactShareSync* self, SharingContact to, std::shared_ptr<Run> r,
                   bool manualPush) -> QCoro::Task<void> {
        try {
            const auto alive = self->m_tasks.guard();
            // No co_await stands between this bound check and the increment, so lanes interleaving
            // on the event loop cannot take the same share twice. Once a failure is set, the other
            // lanes finish the share they hold and take no more.
            while (r->next < r->shares.size() && !r->failure) {
                const SharedItem share = r->shares.at(r->next++);
                const auto print = co_await self->m_reach.shareContentToPush(share, to.contactId);
                alive.check();
                // Skipped shares stay out of the total: with 5 shares, 2 skipped here and 1 of the
                // rest not delivered, the result is 2 delivered of 3.
                if (!print || !self->m_reach.beginPush(share.shareId, to.contactId, *print)) {
                    continue;
                }
                ++r->result.total;
                bool delivered = false;
                try {
                    co_await self->m_sender.stampGatewayOwnDeviceIfNeeded(share);
                    delivered = co_await self->m_sender.sendSharedItem(to, share, manualPush);
                } catch (...) {
                    // A begun push has to be ended on the error path too, as not delivered. The
                    // guard is tested rather than checked, since reaching m_reach needs a living
                    // object and the exception in flight must be the one that is passed on.
                    if (alive) {
                        self->m_reach.endPush(share.shareId, to.contactId, *print, false);
                    }
                    throw;
                }
                alive.check();
                self->m_reach.endPush(share.shareId, to.contactId, *print, delivered);
                if (delivered) {
                    ++r->result.delivered;
                }
            }
        } catch (...) {
            // The exception is kept instead of leaving the lane, so awaiting one lane below cannot
            // throw and leave the others unawaited.
            if (!r->failure) {
                r->failure = std::current_exception();
            }
        }
    };
    std::vector<QCoro::Task<void>> lanes;
    // Never more lanes than shares; an empty list starts none and returns the untouched result.
    const int count = int(std::min<qsizetype>(kPushesInFlight, run->shares.size()));
    lanes.reserve(count);
    for (int i = 0; i < count; ++i) {
        lanes.push_back(lane(this, contact, run, manual));
    }
    // Every lane ends before this frame does, whatever happened in the others.
    for (auto& task : lanes) {
        co_await task;
    }
    // Rethrown only after all lanes have ended. The caller then gets the exception instead of the
    // counts, even if some shares were delivered.
    if (run->failure) {
        std::rethrow_exception(run->failure);
    }
    co_return run->result;
}

// Auto-sync is not consulted here, unlike in pushActiveSharesToContact: an active contact with a
// key is enough. `manual` is only handed on to the sender.
QCoro::Task<void> ContactShareSync::pushReceivedEditsToOwner(QString contactId, bool manual)
{
    const auto alive = m_tasks.guard();
    const auto contact = co_await m_ctx.contacts.getContact(contactId);
    alive.check();
    if (!contact || !contact->isActive || !contact->hasKey()) {
        co_return;
    }
    // Runs before the query below, which looks shares up by the owner's identity as well as by
    // contact id.
    if (!contact->userIdHash.isEmpty()) {
        co_await m_ctx.shares.healNullOwnerUserIdHash(contactId, contact->contactEmail, contact->userIdHash);
    }
    const auto shares =
        co_await m_ctx.shares.getReceivedEditableSharesForOwnerIdentity(contactId, contact->userIdHash);
    alive.check();
    const qint64 now = nowMs();
    // Pairs each share with the print of the content found due, so that exactly this print is
    // remembered after the send.
    QList<QPair<SharedItem, QString>> due;
    for (const auto& share : shares) {
        if (!share.isLiveAt(now)) {
            continue;
        }
        const auto print = co_await m_reach.shareContentToPush(share, contactId);
        alive.check();
        if (print) {
            due.append({share, *print});
        }
    }
    if (due.isEmpty()) {
        co_return;
    }
    qCDebug(lcSharing).noquote() << QStringLiteral("Sharing: pushing %1 received edit(s) back to owner %2")
                                        .arg(due.size())
                                        .arg(contact->contactId);
    int delivered = 0;
    for (const auto& [share, print] : due) {
        const auto outcome = co_await m_sender.pushReceivedItemEditDetailed(share, manual);
        alive.check();
        // Any other outcome leaves the print unremembered, so the edit is not recorded as pushed.
        if (outcome == ShareSendOutcome::delivered) {
            m_reach.rememberPushed(share.shareId, contactId, print);
            ++delivered;
        }
    }
    if (delivered > 0) {
        Q_EMIT changed();
    }
}

// Collects revokes by contact id and, when the contact's user is known, by user as well. Without a
// contact record the ones stored under the id are still sent.
QCoro::Task<void> ContactShareSync::flushPendingRevokesToContact(QString contactId)
{
    const auto alive = m_tasks.guard();
    const auto contact = co_await m_ctx.contacts.getContact(contactId);
    auto pending = co_await m_ctx.shares.getPendingRevokedSharesForContact(contactId);
    if (contact && !contact->userIdHash.isEmpty()) {
        for (const auto& share : co_await m_ctx.shares.getPendingRevokedSharesForUser(contact->userIdHash)) {
            // The same share can come from both queries; without this test its recipient would be
            // told twice.
            if (!pending.contains(share)) {
                pending.append(share);
            }
        }
    }
    alive.check();
    for (const auto& share : pending) {
        const bool told = co_await m_sender.notifyRecipientOfRevoke(share);
        alive.check();
        // The row is the only reminder that the recipient must still be told, so it goes only
        // after the notice succeeded; otherwise a later flush finds it again.
        if (told) {
            co_await m_ctx.shares.deleteShare(share.shareId);
        }
    }
}

// The steps run strictly in turn, and one that throws ends the sequence. The arguments not given
// here keep their defaults.
QCoro::Task<void> ContactShareSync::automaticShareSync(QString contactId)
{
    co_await pushActiveSharesToContact(contactId);
    co_await flushPendingRevokesToContact(contactId);
    co_await pushReceivedEditsToOwner(contactId);
}

// Passes false for `automatic`, so a contact with auto-sync off is served too. The result counts
// only the own shares pushed; revokes and returned edits are not in it.
QCoro::Task<ShareSyncResult> ContactShareSync::pushToContactManually(QString contactId)
{
    const auto result = co_await pushActiveSharesToContact(contactId, false);
    co_await flushPendingRevokesToContact(contactId);
    co_await pushReceivedEditsToOwner(contactId, true);
    co_return result;
}

// Answers with the pushes alone and not with syncWithContact, so the m_ping step is not run in
// reply to a ping.
void ContactShareSync::reciprocateManualSharingPing(const QString& contactId)
{
    // The id is copied into the coroutine's parameter because the caller's reference may end
    // before the task does.
    m_tasks.start(
        [](ContactShareSync* self, QString id) -> QCoro::Task<void> {
            try {
                co_await self->pushToContactManually(id);
            } catch (const std::exception& e) {
                qCDebug(lcSharing).noquote() << "ContactShareSync: reciprocal manual push to " + id +
                                                    " failed: " + QString::fromUtf8(e.what());
            }
        }(this, contactId),
        "reciprocal manual push");
}

// `run` is taken by value on purpose: the callers pass a temporary lambda that is itself a
// coroutine using its captures, and this frame keeps them alive until it ends.
QCoro::Task<ShareSyncResult> ContactShareSync::whileMarked(QString contactId,
                                                           std::function<QCoro::Task<ShareSyncResult>()> run)
{
    const auto alive = m_tasks.guard();
    m_reach.markContactSyncing(contactId, true);
    try {
        const auto result = co_await run();
        alive.check();
        m_reach.markContactSyncing(contactId, false);
        co_return result;
    } catch (const std::exception&) {
        // The mark is taken back on failure as well, but only while this object lives.
        if (alive) {
            m_reach.markContactSyncing(contactId, false);
        }
        throw;
    }
}

QCoro::Task<ShareSyncResult> ContactShareSync::syncWithContact(QString contactId)
{
    return whileMarked(contactId, [this, contactId]() -> QCoro::Task<ShareSyncResult> {
        const auto result = co_await pushToContactManually(contactId);
        co_await runStep(m_ping, contactId);
        co_await runStep(m_drain, contactId);
        co_return result;
    });
}

QCoro::Task<ShareSyncResult> ContactShareSync::syncWithAllContacts()
{
    const auto alive = m_tasks.guard();
    ShareSyncResult total;
    QStringList seen;
    // Contacts are synced one after the other, and a device id listed twice is synced once.
    for (const auto& device : m_ctx.presence.currentSharingDevices()) {
        if (seen.contains(device.deviceId)) {
            continue;
        }
        seen << device.deviceId;
        total += co_await syncWithContact(device.deviceId);
        alive.check();
    }
    co_return total;
}

// Sends every active share for the contact without asking shareContentToPush, so content that was
// already pushed goes out again. An unknown contact is looked up by its id alone.
QCoro::Task<ShareSyncResult> ContactShareSync::pushAllSharedItemsToContact(QString contactId)
{
    return whileMarked(contactId, [this, contactId]() -> QCoro::Task<ShareSyncResult> {
        const auto contact = co_await m_ctx.contacts.getContact(contactId);
        const auto shares = co_await m_ctx.shares.getActiveSharesForRecipientIdentity(
            contactId, contact ? std::optional<QString>(contact->userIdHash) : std::nullopt);
        co_return co_await pushShares(shares);
    });
}

QCoro::Task<ShareSyncResult> ContactShareSync::pushShares(QList<SharedItem> shares)
{
    const auto alive = m_tasks.guard();
    // The total is fixed up front, so undelivered shares count: 5 shares with 3 delivered give 3
    // of 5.
    ShareSyncResult result{0, int(shares.size())};
    for (const auto& share : shares) {
        if (co_await m_sender.pushSharedItemUpdate(share, true)) {
            ++result.delivered;
        }
        alive.check();
    }
    if (result.delivered > 0) {
        Q_EMIT changed();
    }
    co_return result;
}

QCoro::Task<ShareSyncResult> ContactShareSync::fullSyncSharedItemsOnPair(SharingContact contact)
{
    const auto alive = m_tasks.guard();
    m_reach.clearSharingKeyMismatch(contact.contactId);
    m_reach.markContactSyncing(contact.contactId, true);
    ShareSyncResult result;
    try {
        if (!contact.userIdHash.isEmpty()) {
            const auto shares = co_await m_ctx.shares.getActiveSharesForRecipientIdentity(contact.contactId,
                                                                                          contact.userIdHash);
            for (const auto& share : shares) {
                // Found through the user's identity but still addressed to another contact id;
                // these are moved to the newly paired one, and shares already addressed to it need
                // no change.
                if (share.recipientContactId == contact.contactId) {
                    continue;
                }
                co_await m_ctx.shares.reassignOwnerShareRecipient(contact.contactId, share.shareId);
                // Read again because `share` still carries the old recipient; the change recorded
                // must be the row as reassigned.
                if (const auto stored = co_await m_ctx.shares.getShare(share.shareId)) {
                    co_await m_ctx.books.recordShareChange(*stored, kShareUpsert);
                }
                alive.check();
            }
        }
        result = co_await pushAllSharedItemsToContact(contact.contactId);
        co_await pushReceivedEditsToOwner(contact.contactId, true);
        co_await runStep(m_ping, contact.contactId);
        co_await runStep(m_drain, contact.contactId);
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: on-pair Full Sync with " + contact.contactId +
                                            " failed: " + QString::fromUtf8(e.what());
        // A failure is logged and not passed on; the caller sees an empty result even if some
        // shares had gone out.
        result = ShareSyncResult{};
    }
    if (alive) {
        m_reach.markContactSyncing(contact.contactId, false);
    }
    co_return result;
}

QCoro::Task<void> ContactShareSync::setSharingContactAutoSync(QString contactId, bool enabled)
{
    const auto alive = m_tasks.guard();
    // Stored before the push, because pushActiveSharesToContact reads the contact again and would
    // turn an automatic push away while the old setting stood.
    co_await m_ctx.contacts.setAutoSync(contactId, enabled);
    alive.check();
    if (enabled && m_reach.getDiscoveredSharingDevice(contactId)) {
        co_await pushActiveSharesToContact(contactId);
        alive.check();
    }
    Q_EMIT changed();
}

QCoro::Task<void> ContactShareSync::flushPendingRevokesForPulledItems(QStringList itemIds)
{
    const auto alive = m_tasks.guard();
    for (const QString& itemId : itemIds) {
        for (const auto& share : co_await m_ctx.shares.getSharesForItem(itemId)) {
            alive.check();
            if (!share.isOwn() || !share.isRevoked) {
                continue;
            }
            const auto local = co_await m_reach.resolveLocalRecipientContact(share);
            // The notice is sent only if the recipient resolves to an active local contact. In any
            // other case the revoked row stays for a later flush.
            if (local && local->isActive && co_await m_sender.notifyRecipientOfRevoke(share)) {
                co_await m_ctx.shares.deleteShare(share.shareId);
                alive.check();
                Q_EMIT changed();
            }
        }
    }
}

QCoro::Task<void> ContactShareSync::cascadeSharesForPulledItems(QStringList itemIds)
{
    const auto alive = m_tasks.guard();
    if (itemIds.isEmpty()) {
        co_return;
    }
    try {
        // Revokes go first, and the time for the liveness test is read only after them.
        co_await flushPendingRevokesForPulledItems(itemIds);
        const qint64 now = nowMs();
        for (const QString& itemId : itemIds) {
            for (const auto& share : co_await m_ctx.shares.getSharesForItem(itemId)) {
                alive.check();
                // Own shares pass when live; received ones must be editable too, since only then
                // is there an edit to return.
                if (!share.isLiveAt(now) || (share.isReceived() && !share.isEditable())) {
                    continue;
                }
                // The other side depends on direction: the recipient for an own share, the owner
                // for a received one.
                const auto local = share.isOwn() ? co_await m_reach.resolveLocalRecipientContact(share)
                                                 : co_await m_reach.resolveLocalOwnerContact(share);
                alive.check();
                if (!local || !m_reach.getDiscoveredSharingDevice(local->contactId)) {
                    continue;
                }
                const auto print = co_await m_reach.shareContentToPush(share, local->contactId);
                alive.check();
                if (!print) {
                    continue;
                }
                const auto outcome = share.isOwn() ? co_await m_sender.pushSharedItemUpdateDetailed(share)
                                                   : co_await m_sender.pushReceivedItemEditDetailed(share);
                alive.check();
                // Having no local route is remembered like a delivery here, whereas
                // pushReceivedEditsToOwner remembers deliveries only.
                if (outcome == ShareSendOutcome::delivered || outcome == ShareSendOutcome::noLocalRoute) {
                    m_reach.rememberPushed(share.shareId, local->contactId, *print);
                }
            }
        }
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote()
            << "ContactShareSync: share cascade after local-sync pull failed (non-fatal): " +
                   QString::fromUtf8(e.what());
    }
}

} // namespace quorvan::sharing
