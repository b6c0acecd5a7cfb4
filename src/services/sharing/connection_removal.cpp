/*
 * Tells contacts that a connection was removed and takes down the shares and contact entries on
 * this side. A notice is sent at once if possible; otherwise it waits in a queue kept as JSON in
 * the settings, which a retry timer or a caller's lanes work through for the contacts that are
 * online. Removing one contact covers the active contacts of the same user, and an incoming notice
 * runs the same cascade without signalling back. Guards are taken before waits and checked
 * afterwards, because this object may be gone by then.
 */
#include "services/sharing/connection_removal.h"

#include "foundation/utils/json_input.h"
#include "services/sharing/contact_lanes.h"
#include "services/sharing/late_connection_removal.h"
#include "services/sharing/share_revocation.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_engine.h"
#include "services/sharing/sharing_log.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "store/repositories/settings_store.h"

#include <QScopeGuard>
#include <QSet>

namespace quorvan::sharing {

namespace {
QString errorText(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}
const QString kCascadeReason = QStringLiteral("user-initiated removal (cascade unshare)");
} // namespace

ConnectionRemoval::ConnectionRemoval(SharingContext context, SharingReach& reach, ShareRevocation& revocation,
                                     SettingsStore& settings, QObject* parent)
    : QObject(parent), m_ctx(std::move(context)), m_reach(reach), m_revocation(revocation),
      m_settings(settings), m_clock([] { return nowMs(); })
{
    // One-shot, because runDueRetry() decides from m_retryDueAt whether the timer has to run
    // again.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &ConnectionRemoval::runDueRetry);
}

// ---------------------------------------------------------------- queue

nlohmann::ordered_json ConnectionRemoval::readPendingConnectionRemovals() const
{
    const QString text = m_settings.get(setting::sharingPendingConnectionRemovals);
    if (text.isEmpty()) {
        return nlohmann::ordered_json::object();
    }
    auto parsed = parseJsonInput<nlohmann::ordered_json>(text.toUtf8());
    // JSON that is not an object counts as an empty queue, so callers can index the result by
    // contact id without checking its type.
    return parsed.is_object() ? parsed : nlohmann::ordered_json::object();
}

void ConnectionRemoval::saveQueue(const nlohmann::ordered_json& queue)
{
    m_settings.set(setting::sharingPendingConnectionRemovals, QString::fromStdString(queue.dump()));
}

// Reading, changing and writing the queue happen without a wait in between, so no other flow
// on the event loop can slip a change in and have it overwritten.
void ConnectionRemoval::enqueuePendingConnectionRemoval(const SharingContact& contact, qint64 removedAt)
{
    auto queue = readPendingConnectionRemovals();
    // The whole contact is stored, not just its id: the cascade removes the contact right after
    // signalling, and a later delivery has to manage with this copy.
    auto entry = contact.toJson();
    entry["removedAt"] = removedAt;
    // One member per contact id: a second removal of the same contact replaces the first, along
    // with its time.
    queue[contact.contactId.toStdString()] = entry;
    saveQueue(queue);
    qCDebug(lcSharing).noquote() << "Sharing: queued durable connection_removed for offline peer " +
                                        contact.contactId + " (user " + contact.userIdHash + ")";
}

void ConnectionRemoval::dequeuePendingConnectionRemoval(const QString& contactId)
{
    auto queue = readPendingConnectionRemovals();
    if (queue.erase(contactId.toStdString()) > 0) {
        saveQueue(queue);
    }
}

// ---------------------------------------------------------------- retry

void ConnectionRemoval::scheduleConnectionRemovalRetry(int delayMs)
{
    const qint64 now = m_clock();
    if (m_retryDueAt) {
        // With a retry already planned, a delay of kRetryDelayMs or more changes nothing, so
        // repeated failures cannot keep pushing the retry back. A shorter delay replaces the
        // planned time.
        if (delayMs >= kRetryDelayMs) {
            return;
        }
    }
    m_retryDueAt = now + delayMs;
    m_retryTimer.start(delayMs);
}

void ConnectionRemoval::runDueRetry()
{
    if (!m_retryDueAt) {
        return;
    }
    const qint64 now = m_clock();
    // The timer and m_clock may disagree. If the retry is due at 10000 and the clock reads 9990,
    // the timer is started again for the remaining 10 ms.
    if (now < *m_retryDueAt) {
        m_retryTimer.start(int(*m_retryDueAt - now));
        return;
    }
    // Cleared before the flush starts, so that a delivery failing during it can plan the next
    // retry.
    m_retryDueAt.reset();
    m_retryTimer.stop();
    // Without sync the retry lapses, but the queue stays in the settings for a later flush.
    if (!m_syncRunning()) {
        return;
    }
    // The object is passed as a parameter, which is copied into the coroutine frame. A capture
    // would live in the temporary lambda and be gone after the first suspension.
    m_tasks.start(
        [](ConnectionRemoval* self) -> QCoro::Task<void> {
            try {
                co_await self->flushPendingConnectionRemovals();
            } catch (const std::exception& e) {
                qCDebug(lcSharing).noquote()
                    << "ConnectionRemoval: retry of connection removals failed: " + errorText(e);
            }
        }(this),
        "connection removal retry");
}

// ---------------------------------------------------------------- delivering

QCoro::Task<bool> ConnectionRemoval::deliverConnectionRemoved(SharingContact contact,
                                                              std::optional<qint64> removedAt)
{
    const auto alive = m_tasks.guard();
    try {
        const auto stored = co_await m_ctx.contacts.getContact(contact.contactId);
        alive.check();
        // The stored contact wins while it is active and has a key, as it may be newer than the
        // queued copy. After a cascade has removed it, the copy passed in is used.
        const SharingContact used = stored && stored->isActive && stored->hasKey() ? *stored : contact;
        if (!used.hasKey()) {
            co_return true; // another own device holds that connection
        }
        // Tells the receiver whether this person has been paired again since the removal, in which
        // case it keeps the connection and drops only earlier shares. Without a removal time or
        // user hash this stays false.
        bool repairedSince = false;
        if (removedAt && !contact.userIdHash.isEmpty()) {
            const auto person = co_await m_ctx.contacts.getActiveContactsForUserId(contact.userIdHash);
            alive.check();
            repairedSince = repairedSinceRemoval(person, *removedAt);
        }
        const auto target = co_await m_reach.resolveVerifiedSharingTarget(used.contactId);
        alive.check();
        if (!target) {
            co_return false;
        }
        // The notice travels as a revoke request whose action names the connection; the share id
        // is therefore left empty.
        co_return co_await m_ctx.engine.revokeSharedItem(
            used, *target,
            RevokeRequest{.shareId = QString(),
                          .action = QStringLiteral("connection_removed"),
                          .removedAt = removedAt,
                          .repairedSince = repairedSince});
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote()
            << "ConnectionRemoval: removeContact: failed to signal connection removal to " +
                   contact.contactId + ": " + errorText(e);
        co_return false;
    }
}

QCoro::Task<void> ConnectionRemoval::signalConnectionRemovedToContact(QString contactId)
{
    const auto alive = m_tasks.guard();
    const auto contact = co_await m_ctx.contacts.getContact(contactId);
    alive.check();
    // The contact must still be stored at this point, which is why the cascade signals before it
    // removes the contact.
    if (!contact) {
        co_return;
    }
    // Taken once, before the attempt, so a notice delivered much later still carries the moment of
    // the removal and not that of its delivery.
    const qint64 removedAt = m_clock();
    const bool delivered = co_await deliverConnectionRemoved(*contact, removedAt);
    alive.check();
    if (delivered) {
        // An older notice for this contact may still be queued; the one just delivered makes it
        // needless.
        dequeuePendingConnectionRemoval(contactId);
        co_return;
    }
    enqueuePendingConnectionRemoval(*contact, removedAt);
    const auto online = m_ctx.presence.currentSharingDevices();
    // The timer is planned only for a contact that is online now. A flush skips offline contacts,
    // so for them a retry would do nothing.
    if (std::any_of(online.cbegin(), online.cend(), [&](const auto& d) { return d.deviceId == contactId; })) {
        scheduleConnectionRemovalRetry();
    }
}

QCoro::Task<void> ConnectionRemoval::flushPendingConnectionRemovals()
{
    ContactLanes lanes;
    queuePendingConnectionRemovals(lanes);
    co_await lanes.run();
}

// Only fills the lanes; the caller runs them. The queue is left unchanged here, and each delivery
// removes its own member once it is done.
void ConnectionRemoval::queuePendingConnectionRemovals(ContactLanes& lanes)
{
    const auto queue = readPendingConnectionRemovals();
    if (queue.empty()) {
        return;
    }
    QSet<QString> online;
    for (const auto& device : m_ctx.presence.currentSharingDevices()) {
        online.insert(device.deviceId);
    }
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        const QString contactId = QString::fromStdString(it.key());
        if (!online.contains(contactId)) {
            continue;
        }
        // Key and entry are captured by value because the deliveries run after this method has
        // returned and its copy of the queue is gone.
        lanes.add(contactId, m_tasks.guard(),
                  [this, key = it.key(), entry = it.value()] { return deliverQueued(key, entry); });
    }
}

QCoro::Task<void> ConnectionRemoval::deliverQueued(std::string key, nlohmann::ordered_json entry)
{
    const auto alive = m_tasks.guard();
    const QString contactId = QString::fromStdString(key);
    // A member an earlier pass is delivering now is not sent twice.
    if (m_delivering.contains(contactId)) {
        co_return;
    }
    m_delivering.insert(contactId);
    // Runs however the coroutine ends, even when its frame is destroyed after this object, hence
    // the check before the set is touched.
    const auto ended = qScopeGuard([this, alive, contactId] {
        if (alive.ownerAlive()) {
            m_delivering.remove(contactId);
        }
    });
    // Set when the member may leave the queue: after a delivery, or when the entry cannot be read
    // as a contact, which would fail the same way on every pass.
    bool done = false;
    try {
        const SharingContact contact = SharingContact::fromJson(nlohmann::json(entry));
        const auto& removed = entry.contains("removedAt") ? entry.at("removedAt") : nlohmann::ordered_json();
        // A missing or non-integer time does not stop the delivery; the notice then goes out
        // without one, and repairedSince stays false.
        const std::optional<qint64> removedAt =
            removed.is_number_integer() ? std::optional<qint64>(removed.get<qint64>()) : std::nullopt;
        const bool delivered = co_await deliverConnectionRemoved(contact, removedAt);
        alive.check();
        if (delivered) {
            done = true;
            qCDebug(lcSharing).noquote() << "Sharing: delivered queued connection_removed to " + contactId;
        } else {
            scheduleConnectionRemovalRetry();
        }
    } catch (const std::exception& e) {
        done = true;
        qCDebug(lcSharing).noquote() << "Sharing: bad pending connection_removal " + contactId + ": " +
                                            errorText(e);
    }
    if (!done) {
        co_return;
    }
    // The member as it was queued when delivered: a newer removal queued while this one waited
    // replaces the member and must stay.
    auto current = readPendingConnectionRemovals();
    // For example, while the entry with removedAt 1000 was being sent, one with 2000 took its
    // place. The two differ, so the newer one stays for the next pass.
    if (current.contains(key) && current.at(key) == entry) {
        current.erase(key);
        saveQueue(current);
    }
}

// ---------------------------------------------------------------- cascades

QCoro::Task<void> ConnectionRemoval::removeSharingContactCascade(QString contactId, bool signalPeer)
{
    const auto alive = m_tasks.guard();
    const auto contact = co_await m_ctx.contacts.getContact(contactId);
    alive.check();
    // The ids are gathered before anything is removed, the requested one first. An unknown contact
    // still gets its own cascade, so shares left under its id go too.
    QStringList ids{contactId};
    if (contact && !contact->userIdHash.isEmpty()) {
        for (const auto& other : co_await m_ctx.contacts.getActiveContactsForUserId(contact->userIdHash)) {
            if (!ids.contains(other.contactId)) {
                ids.append(other.contactId);
            }
        }
        alive.check();
    }
    for (const auto& id : ids) {
        co_await removeSingleSharingContactCascade(id, signalPeer);
        alive.check();
    }
}

// The order matters: shares first, then the notice to the peer, and the contact last, because
// signalling reads the stored contact.
QCoro::Task<void> ConnectionRemoval::removeSingleSharingContactCascade(QString contactId, bool signalPeer)
{
    const auto alive = m_tasks.guard();
    for (const auto& share : co_await m_ctx.shares.getOwnerSharesForRecipient(contactId)) {
        alive.check();
        // A share revoked earlier is not revoked or recorded again, but its recipient is still
        // notified and the share deleted.
        if (!share.isRevoked) {
            co_await m_ctx.shares.revokeShare(share.shareId);
            // Read again so that the recorded change shows the share as it is after revoking; the
            // earlier copy serves only if it can no longer be found.
            const auto stored = co_await m_ctx.shares.getShare(share.shareId);
            alive.check();
            co_await m_ctx.books.recordShareChange(stored.value_or(share), kShareRevoke);
        }
        co_await m_revocation.notifyRecipientOfRevoke(share);
        co_await m_ctx.shares.deleteShare(share.shareId);
        alive.check();
    }
    for (const auto& share : co_await m_ctx.shares.getReceivedSharesFromOwner(contactId)) {
        alive.check();
        // The owner is told while the received share still exists; it is dropped right after.
        co_await m_revocation.notifyOwnerOfDecline(share);
        co_await m_revocation.dropReceivedShareRetainingItem(share);
        alive.check();
    }
    if (signalPeer) {
        co_await signalConnectionRemovedToContact(contactId);
        alive.check();
    }
    // Fetched before the removal because the change recorded below needs the contact's data. If
    // there was none, nothing is recorded.
    const auto contact = co_await m_ctx.contacts.getContact(contactId);
    co_await m_ctx.contacts.removeContact(contactId, kCascadeReason);
    alive.check();
    if (contact) {
        co_await m_ctx.books.recordContactChange(*contact, kContactRevoke, signalPeer);
    }
}

QCoro::Task<void> ConnectionRemoval::handleConnectionRemoved(QString senderDeviceId,
                                                             std::optional<qint64> removedAt,
                                                             bool repairedSince)
{
    const auto alive = m_tasks.guard();
    const auto sender = co_await m_ctx.contacts.getContact(senderDeviceId);
    alive.check();
    if (!sender) {
        co_return;
    }
    // Both values are needed: without a removal time the earlier shares cannot be told from the
    // later ones, and the notice is handled as a full removal.
    if (repairedSince && removedAt) {
        co_await dropSharesReceivedBefore(*sender, *removedAt);
        co_return;
    }
    qCDebug(lcSharing).noquote() << "Sharing: peer " + senderDeviceId +
                                        " signalled connection removal - tearing down our contact for user " +
                                        sender->userIdHash;
    // Passing false keeps this side from answering the notice with one of its own. The cascade
    // still reaches the same user's other active contacts.
    co_await removeSharingContactCascade(senderDeviceId, false);
}

QCoro::Task<void> ConnectionRemoval::dropSharesReceivedBefore(SharingContact contact, qint64 removedAt)
{
    const auto alive = m_tasks.guard();
    // The list is complete before the first share is dropped, so the drops cannot disturb it. The
    // contact and its later shares are left as they are.
    const auto earlier = sharesFromBeforeRemoval(
        co_await m_ctx.shares.getReceivedSharesForOwnerIdentity(contact.contactId, contact.userIdHash),
        removedAt);
    alive.check();
    qCDebug(lcSharing).noquote()
        << "Sharing: " + contact.contactId +
               " removed us before we re-paired - keeping the new connection, withdrawing " +
               QString::number(earlier.size()) + " earlier share(s)";
    for (const auto& share : earlier) {
        co_await m_revocation.dropReceivedShareRetainingItem(share);
        alive.check();
    }
}

} // namespace quorvan::sharing
