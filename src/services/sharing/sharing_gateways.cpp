#include "services/sharing/sharing_gateways.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "services/sharing/connection_removal.h"
#include "services/sharing/contact_lanes.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_log.h"
#include "services/sharing/sharing_repository.h"
#include "store/logic/device_identity.h"
#include "store/sync/share_contact_appliers.h"

#include <QHash>
#include <QScopeGuard>

namespace quorvan::sharing {

SharingGateways::SharingGateways(db::AppDatabase& database, SharingRepository& shares,
                                 SharingContactsRegistry& contacts, SharingBookkeeping& books,
                                 DeviceIdentity& device, ConnectionRemoval* removal, QObject* parent)
    : QObject(parent), m_database(database), m_shares(shares), m_contacts(contacts), m_books(books),
      m_device(device), m_removal(removal)
{
}

QCoro::Task<void> SharingGateways::reconcileSharingContact(SharingContact contact)
{
    const auto alive = m_tasks.guard();
    const QString hash = contact.userIdHash;
    if (hash.isEmpty()) {
        co_return;
    }
    if (m_removal) {
        m_removal->scheduleConnectionRemovalRetry(ConnectionRemoval::kRetryAfterPairingMs);
    }
    co_await m_contacts.setGateway(contact.contactId, contact.contactId, true);
    const auto others = co_await m_contacts.getOtherActiveContactsForUser(contact.contactId, hash);
    alive.check();
    QStringList otherIds;
    for (const auto& other : others) {
        otherIds.append(other.contactId);
        if (other.isGateway) {
            co_await m_contacts.setGateway(other.contactId, contact.contactId, false);
        }
    }
    alive.check();
    if (!others.isEmpty()) {
        qCDebug(lcSharing).noquote() << "Sharing: contact " + contact.contactId + " (user " + hash +
                                            ") is now the gateway; " + QString::number(others.size()) +
                                            " other same-user contact(s) [" +
                                            otherIds.join(QStringLiteral(", ")) + "] kept as non-gateway";
    }
    co_await m_contacts.removeShadowsForUser(hash, contact.contactId);
    const auto stored = co_await m_contacts.getContact(contact.contactId);
    alive.check();
    if (stored) {
        co_await m_books.recordContactChange(*stored, kContactUpsert);
    }
}

QCoro::Task<void> SharingGateways::takeOverConnectionLocally(QString contactId, QString userIdHash)
{
    const auto alive = m_tasks.guard();
    if (userIdHash.isEmpty()) {
        co_return;
    }
    co_await m_contacts.setGateway(contactId, contactId, true);
    const QString ownId = co_await m_device.deviceId();
    alive.check();
    for (const auto& share : co_await m_shares.getOwnerSharesForRecipient(contactId)) {
        if (share.gatewayOwnDeviceId != ownId) {
            co_await m_shares.updateGatewayOwnDeviceId(share.shareId, ownId);
        }
        const auto stored = co_await m_shares.getShare(share.shareId);
        alive.check();
        if (stored) {
            co_await m_books.recordShareChange(*stored, kShareUpsert);
        }
    }
    const auto contact = co_await m_contacts.getContact(contactId);
    alive.check();
    if (contact) {
        co_await m_books.recordContactChange(contact->copyWith(contactId), kContactDemote);
    }
}

QCoro::Task<void> SharingGateways::adoptSwitchedConnection(QString contactId, QString userIdHash)
{
    const auto alive = m_tasks.guard();
    if (userIdHash.isEmpty()) {
        co_return;
    }
    co_await m_contacts.setGateway(contactId, contactId, true);
    const auto others = co_await m_contacts.getOtherActiveContactsForUser(contactId, userIdHash);
    alive.check();
    for (const auto& old : others) {
        co_await reHomeSharesToGateway(old.contactId, contactId);
        co_await m_contacts.removeContact(old.contactId,
                                          QStringLiteral("counterpart switched connection to ") + contactId);
        alive.check();
        co_await m_books.recordContactChange(old, kContactRevoke);
    }
}

QCoro::Task<void> SharingGateways::reHomeSharesToGateway(QString fromContactId, QString toContactId)
{
    const auto alive = m_tasks.guard();
    const auto own = co_await m_shares.getOwnerSharesForRecipient(fromContactId);
    co_await m_shares.migrateContactShares(fromContactId, toContactId);
    alive.check();
    for (const auto& share : own) {
        const auto stored = co_await m_shares.getShare(share.shareId);
        alive.check();
        if (stored) {
            co_await m_books.recordShareChange(*stored, kShareUpsert);
        }
    }
}

QCoro::Task<void> SharingGateways::promoteGatewaysWhereMissing()
{
    const auto alive = m_tasks.guard();
    QStringList order;
    QHash<QString, QList<SharingContact>> groups;
    for (const auto& c : co_await m_contacts.getActiveContacts()) {
        if (c.userIdHash.isEmpty() || !c.hasKey()) {
            continue;
        }
        if (!groups.contains(c.userIdHash)) {
            order.append(c.userIdHash);
        }
        groups[c.userIdHash].append(c);
    }
    alive.check();
    for (const auto& hash : order) {
        auto group = groups.value(hash);
        if (std::any_of(group.cbegin(), group.cend(), [](const SharingContact& c) { return c.isGateway; })) {
            continue;
        }
        std::stable_sort(group.begin(), group.end(), [](const SharingContact& a, const SharingContact& b) {
            return a.lastSeenAt.value_or(0) > b.lastSeenAt.value_or(0);
        });
        const SharingContact& chosen = group.front();
        co_await m_contacts.setGateway(chosen.contactId, chosen.contactId, true);
        alive.check();
        qCDebug(lcSharing).noquote() << "Sharing: no gateway for user " + hash + " - promoting " +
                                            chosen.contactId + " (" + chosen.contactName + ")";
    }
}

QCoro::Task<int> SharingGateways::detectGatewayConflicts()
{
    const auto alive = m_tasks.guard();
    co_await promoteGatewaysWhereMissing();
    const auto conflicts = co_await m_contacts.getGatewayConflicts();
    alive.check();
    for (auto it = conflicts.cbegin(); it != conflicts.cend(); ++it) {
        QStringList ids;
        for (const auto& c : *it) {
            ids.append(c.contactId);
        }
        qCDebug(lcSharing).noquote() << "Sharing: gateway conflict for user " + it.key() + " - " +
                                            QString::number(it->size()) + " gateways [" +
                                            ids.join(QStringLiteral(", ")) + "]";
        Q_EMIT gatewayConflict(*it);
    }
    co_return int(conflicts.size());
}

QCoro::Task<void> SharingGateways::resolveGatewayConflict(QString chosenContactId)
{
    const auto alive = m_tasks.guard();
    const auto chosen = co_await m_contacts.getContact(chosenContactId);
    alive.check();
    if (!chosen) {
        co_return;
    }
    const auto person = co_await m_contacts.getActiveContactsForUserId(chosen->userIdHash);
    co_await m_contacts.setGateway(chosenContactId, chosenContactId, true);
    alive.check();
    for (const auto& other : person) {
        if (other.contactId == chosenContactId || !other.isGateway) {
            continue;
        }
        co_await reHomeSharesToGateway(other.contactId, chosenContactId);
        co_await m_contacts.setGateway(other.contactId, chosenContactId, false);
        alive.check();
    }
}

QCoro::Task<void> SharingGateways::runOwedGatewayTeardowns()
{
    ContactLanes lanes;
    co_await queueOwedGatewayTeardowns(lanes);
    co_await lanes.run();
}

QCoro::Task<void> SharingGateways::queueOwedGatewayTeardowns(ContactLanes& lanes)
{
    if (!m_canTearDown()) {
        co_return;
    }
    const auto alive = m_tasks.guard();
    const QStringList owed = co_await onDb(
        m_database, [](db::Connection& c) { return sync::ContactApplier::readOwedGatewayTeardowns(c); });
    alive.check();
    for (const auto& id : owed) {
        // One person's teardowns one after the other: each removes all of that person's contacts.
        const auto contact = co_await m_contacts.getContact(id);
        alive.check();
        const QString lane =
            contact && !contact->userIdHash.isEmpty() ? QStringLiteral("person:") + contact->userIdHash : id;
        lanes.add(lane, alive, [this, id] { return tearDownOwed(id); });
    }
}

QCoro::Task<void> SharingGateways::tearDownOwed(QString id)
{
    // A teardown an earlier run has under way now is not started twice.
    if (m_tearingDown.contains(id)) {
        co_return;
    }
    m_tearingDown.insert(id);
    const auto alive = m_tasks.guard();
    const auto ended = qScopeGuard([this, alive, id] {
        if (alive.ownerAlive()) {
            m_tearingDown.remove(id);
        }
    });
    try {
        const auto contact = co_await m_contacts.getContact(id);
        alive.check();
        if (contact && contact->isActive) {
            if (!m_removal) {
                co_return; // stays owed until the removal flow exists
            }
            qCDebug(lcSharing).noquote() << "Sharing: removing " + id + " (user " + contact->userIdHash +
                                                ") as its gateway, after a sibling removed the connection";
            co_await m_removal->removeSharingContactCascade(id);
            alive.check();
        }
        co_await onDb(m_database, [id](db::Connection& c) {
            sync::ContactApplier::clearOwedGatewayTeardown(c, id);
            return true;
        });
        alive.check();
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: owed teardown of " + id +
                                            " failed: " + QString::fromUtf8(e.what());
    }
}

} // namespace quorvan::sharing
