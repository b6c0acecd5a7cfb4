/*
 * Keeps the contact list in memory and answers synchronous questions from it, such as whom to
 * share with or who is syncing, while its coroutines pass the real work to the services in m_s.
 * Share changes in the vault and new pairings start a reload of the contacts, and changed() tells
 * the interface to read again. Changes to shares are written first, then noted in the bookkeeping
 * and sent to the contact. Coroutines that use members across a suspension take a guard from
 * m_tasks and check it after resuming, because the object may be closed in the meantime.
 */
#include "viewmodels/sharing_view_model.h"

#include "foundation/runtime/signal_wait.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "services/sharing/connection_removal.h"
#include "services/sharing/contact_share_sync.h"
#include "services/sharing/share_revocation.h"
#include "services/sharing/sharing_bookkeeping.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "services/sharing/sharing_gateways.h"
#include "services/sharing/sharing_reach.h"
#include "services/sharing/sharing_repository.h"
#include "services/sharing/sharing_services.h"
#include "store/logic/device_identity.h"

#include <QHash>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <chrono>

namespace quorvan {

using namespace sharing;

namespace {

// How long the first share sync after a pairing waits for the new contact to be announced.
constexpr std::chrono::seconds kPairedAnnouncementWait{10};

// People in the order their hashes were first met, sorted by lower-case label.
QList<SharingUser> groupIntoUsers(const QList<SharingContact>& contacts)
{
    // The hash maps a user to a position in the list, not to a pointer, because append() may move
    // the elements. Contacts with hashes A, B, A give A position 0 and B position 1, so the result
    // is A with two contacts and B with one.
    QList<SharingUser> users;
    QHash<QString, qsizetype> index;
    for (const auto& c : contacts) {
        auto it = index.find(c.userIdHash);
        if (it == index.end()) {
            it = index.insert(c.userIdHash, users.size());
            users.append(SharingUser{c.userIdHash, std::nullopt, {}});
        }
        users[*it].contacts.append(c);
    }
    // The first contact with a non-empty email supplies the user's address. This has to run before
    // the sort, since displayLabel() prefers the email.
    for (auto& user : users) {
        for (const auto& c : user.contacts) {
            if (hasText(c.contactEmail)) {
                user.email = c.contactEmail;
                break;
            }
        }
    }
    // The stable sort keeps the first-met order for labels that differ only in case, such as "Ann"
    // and "ann", so rows do not swap between reloads of the same list.
    std::stable_sort(users.begin(), users.end(), [](const SharingUser& a, const SharingUser& b) {
        return a.displayLabel().toLower() < b.displayLabel().toLower();
    });
    return users;
}

} // namespace

// Falls back from the email to the first contact's name, and to the raw hash when the user has no
// contacts.
QString SharingUser::displayLabel() const
{
    if (hasText(email)) {
        return *email;
    }
    return contacts.isEmpty() ? userIdHash : contacts.first().contactName;
}

// The values are matched to the struct's members by position, so a change in the member order has
// to be repeated here. The empty braces leave their member at its default.
SharingViewModelServices SharingViewModelServices::from(SharingServices& services, DeviceIdentity& device)
{
    return SharingViewModelServices{services.repository(),
                                    services.contacts(),
                                    services.bookkeeping(),
                                    services.sender(),
                                    services.reach(),
                                    services.revocation(),
                                    services.contactSync(),
                                    services.connectionRemoval(),
                                    device,
                                    {},
                                    &services.gateways()};
}

SharingViewModel::SharingViewModel(SharingViewModelServices services, QObject* parent)
    : QObject(parent), m_s(std::move(services))
{
    // Shares and contacts written anywhere in this vault: a flow here, a peer's share, a sync run.
    VaultChangeNotifier::follow(this, m_s.shares.changes(), VaultChangeKind::shares,
                                [this] { onSharingChanged(); });
    connect(&m_s.reach, &SharingReach::changed, this, &SharingViewModel::changed);
    // The contact is stored before the reload starts, because fullSyncOnPair() picks it up from
    // m_pendingPaired. This connection is older than the one made by a waiting fullSyncOnPair(),
    // and Qt calls slots in connection order, so the contact is already in place when that wait
    // ends.
    connect(&m_s.contactSync, &ContactShareSync::sharingContactPaired, this,
            [this](const SharingContact& contact) {
                m_pendingPaired = contact;
                m_tasks.start(loadContacts(), "reloading contacts");
            });
    // Gateways are optional, and without them the conflict signal is simply not forwarded.
    if (m_s.gateways) {
        connect(m_s.gateways, &SharingGateways::gatewayConflict, this, &SharingViewModel::gatewayConflict);
    }
    m_tasks.start(loadLocalDeviceId(), "reading this device's id");
}

// Listeners are told at once, and again as each of the two loads finishes, so one vault change can
// emit changed() three times. Handlers should be cheap to repeat.
void SharingViewModel::onSharingChanged()
{
    Q_EMIT changed();
    m_tasks.start(loadContacts(), "reloading contacts");
    m_tasks.start(loadSharedItemIds(), "reloading shared items");
}

QCoro::Task<void> SharingViewModel::loadLocalDeviceId()
{
    const auto alive = m_tasks.guard();
    const QString id = co_await m_s.device.deviceId();
    // The check comes before the first use of a member after the suspension. Until this load
    // finishes, isLocalGatewayForShare() has no device id and relies on its route test.
    alive.check();
    m_localDeviceId = id;
    Q_EMIT changed();
}

// ---------------------------------------------------------------- state

QList<SharingContact> SharingViewModel::contacts() const
{
    // Contacts without a key are left out here, although usersToShareWith() can still include
    // them.
    QList<SharingContact> out;
    std::copy_if(m_loaded.cbegin(), m_loaded.cend(), std::back_inserter(out),
                 [](const SharingContact& c) { return c.hasKey(); });
    return out;
}

QList<SharingUser> SharingViewModel::usersToShareWith() const
{
    // A key is not required, but a user hash is: contacts with an empty hash would otherwise be
    // merged into one person.
    QList<SharingContact> people;
    std::copy_if(m_loaded.cbegin(), m_loaded.cend(), std::back_inserter(people),
                 [](const SharingContact& c) { return c.isActive && !c.userIdHash.isEmpty(); });
    return groupIntoUsers(people);
}

QList<SharingUser> SharingViewModel::siblingManagedShareUsers() const
{
    // Collects the people reachable through an active contact with a key, so that the second pass
    // can leave them out. Someone with one keyed and one keyless active contact is dropped, while
    // someone with keyless active contacts alone is kept. An inactive keyed contact does not
    // count.
    QSet<QString> keyed;
    for (const auto& c : m_loaded) {
        if (c.isActive && c.hasKey()) {
            keyed.insert(c.userIdHash);
        }
    }
    QList<SharingContact> people;
    std::copy_if(
        m_loaded.cbegin(), m_loaded.cend(), std::back_inserter(people), [&](const SharingContact& c) {
            return c.isActive && !c.hasKey() && !c.userIdHash.isEmpty() && !keyed.contains(c.userIdHash);
        });
    return groupIntoUsers(people);
}

std::optional<SharingContact> SharingViewModel::getContactById(const QString& contactId) const
{
    for (const auto& c : m_loaded) {
        if (c.contactId == contactId) {
            return c;
        }
    }
    return std::nullopt;
}

bool SharingViewModel::isContactOnline(const QString& contactId) const
{
    return m_s.reach.getDiscoveredSharingDevice(contactId).has_value();
}

bool SharingViewModel::isContactSyncing(const QString& contactId) const
{
    return m_s.reach.isContactSyncing(contactId);
}

bool SharingViewModel::contactNeedsRePair(const QString& contactId) const
{
    return m_s.reach.sharingContactNeedsRePair(contactId);
}

bool SharingViewModel::isSyncing() const
{
    return std::any_of(m_loaded.cbegin(), m_loaded.cend(),
                       [this](const SharingContact& c) { return isContactSyncing(c.contactId); });
}

std::optional<QString> SharingViewModel::syncingWithContactName() const
{
    // When several contacts are syncing, the first in the loaded order is named, by email if it
    // has one.
    for (const auto& c : m_loaded) {
        if (isContactSyncing(c.contactId)) {
            return hasText(c.contactEmail) ? *c.contactEmail : c.contactName;
        }
    }
    return std::nullopt;
}

std::optional<QString> SharingViewModel::ownDeviceLabel(const std::optional<QString>& deviceId) const
{
    // The label lookup is an optional callback, and calling an empty one would throw, so it is
    // tested along with the id.
    if (!hasText(deviceId) || !m_s.ownDeviceLabel) {
        return std::nullopt;
    }
    return m_s.ownDeviceLabel(*deviceId);
}

std::optional<QString> SharingViewModel::gatewayDeviceLabelForShare(const SharedItem& share) const
{
    return ownDeviceLabel(share.gatewayOwnDeviceId);
}

bool SharingViewModel::isLocalGatewayForShare(const SharedItem& share) const
{
    // A share with an owner contact was received from someone else, so this device is not its
    // gateway, whatever the later tests would say.
    if (share.ownerContactId) {
        return false;
    }
    // The local id has to be tested first, because two empty optionals compare equal and a share
    // without a gateway would then match before the id is loaded.
    if (m_localDeviceId && share.gatewayOwnDeviceId == m_localDeviceId) {
        return true;
    }
    if (!hasText(share.recipientUserIdHash)) {
        return false;
    }
    // Without a matching device id, the share still counts as local when a loaded contact with a
    // local route belongs to the same recipient.
    return std::any_of(m_loaded.cbegin(), m_loaded.cend(), [&](const SharingContact& c) {
        return c.isLocalRoute() && c.userIdHash == *share.recipientUserIdHash;
    });
}

// ---------------------------------------------------------------- operations

QCoro::Task<void> SharingViewModel::loadContacts()
{
    const auto alive = m_tasks.guard();
    auto loaded = co_await m_s.contacts.getActiveContacts();
    alive.check();
    // The list is replaced in one step after the await, so getters called during the load still
    // see the previous contacts.
    m_loaded = std::move(loaded);
    Q_EMIT changed();
}

QCoro::Task<void> SharingViewModel::loadSharedItemIds()
{
    const auto alive = m_tasks.guard();
    co_await m_s.shares.getSharedItemIds();
    alive.check();
    Q_EMIT changed();
}

QCoro::Task<QList<SharedItem>> SharingViewModel::sharesForItem(QString itemId)
{
    co_return co_await m_s.shares.getSharesForItem(itemId);
}

// Shares with all active contacts of one person in turn. One delivery is enough for the whole call
// to count as delivered: a failure followed by a delivery returns delivered, while two failures
// return the second one.
QCoro::Task<ShareSendOutcome> SharingViewModel::shareWithUser(QString accessLevel,
                                                              std::optional<qint64> expiresAt,
                                                              QStringList itemIds, QString userIdHash)
{
    const auto alive = m_tasks.guard();
    const auto person = co_await m_s.contacts.getActiveContactsForUserId(userIdHash);
    alive.check();
    if (person.isEmpty()) {
        co_return ShareSendOutcome::localError;
    }
    bool delivered = false;
    ShareSendOutcome lastOther = ShareSendOutcome::delivered;
    for (const auto& contact : person) {
        const auto outcome = co_await shareWithContacts(accessLevel, contact.contactId, expiresAt, itemIds);
        alive.check();
        if (outcome == ShareSendOutcome::delivered) {
            delivered = true;
        } else {
            lastOther = outcome;
        }
    }
    co_return delivered ? ShareSendOutcome::delivered : lastOther;
}

QCoro::Task<ShareSendOutcome> SharingViewModel::shareWithContacts(QString accessLevel, QString contactId,
                                                                  std::optional<qint64> expiresAt,
                                                                  QStringList itemIds)
{
    const auto alive = m_tasks.guard();
    const QString deviceId = co_await m_s.device.deviceId();
    const auto contact = co_await m_s.contacts.getContact(contactId);
    alive.check();
    ShareItemsRequest request{itemIds, contactId, accessLevel, expiresAt, deviceId, {}, {}, {}};
    if (contact) {
        request.recipientEmail = contact->contactEmail;
        request.recipientUserIdHash = contact->userIdHash;
        // This device is named as the gateway just for a gateway contact whose key is held here;
        // otherwise the field stays empty.
        if (contact->isGateway && contact->hasKey()) {
            request.gatewayOwnDeviceId = deviceId;
        }
    }
    const auto made = co_await m_s.shares.shareItems(request);
    alive.check();
    // The new shares are recorded before anything is sent, so a failed delivery still leaves them
    // in the bookkeeping.
    for (const auto& share : made) {
        co_await m_s.books.recordShareChange(share, kShareUpsert);
    }
    // Repeated ids are touched once: a, b, a touches a and then b.
    QStringList touched;
    for (const auto& id : itemIds) {
        if (!touched.contains(id)) {
            touched.append(id);
            co_await m_s.books.touchSharedItem(id);
        }
    }
    alive.check();
    ShareSendOutcome outcome = ShareSendOutcome::delivered;
    // Without a contact there is no one to send to, so the result is a local error, though the
    // shares above have been made and recorded.
    if (!contact) {
        outcome = ShareSendOutcome::localError;
    } else {
        for (const auto& share : made) {
            const auto sent = co_await m_s.sender.sendSharedItemDetailed(*contact, share);
            alive.check();
            // A later success does not clear an earlier failure, and the last failure is the one
            // returned. This is stricter than shareWithUser(), where one delivery suffices. If no
            // shares were made, the result stays delivered.
            if (sent != ShareSendOutcome::delivered) {
                outcome = sent;
            }
        }
    }
    co_await loadSharedItemIds();
    co_return outcome;
}

QCoro::Task<ShareSendOutcome> SharingViewModel::changeAccessLevel(SharedItem share, QString accessLevel)
{
    const auto alive = m_tasks.guard();
    const SharedItem kept = co_await m_s.shares.applyOwnerAccessLevel(share, accessLevel);
    alive.check();
    co_await m_s.books.touchSharedItem(share.itemId);
    const QString deviceId = co_await m_s.device.deviceId();
    alive.check();
    co_await m_s.shares.setLastUpdated(kept.shareId, nowMs(), deviceId);
    // The share is read again after setLastUpdated(), so that the record and the push below carry
    // the new time and device. If it can no longer be found, the copy returned by
    // applyOwnerAccessLevel() is used.
    const SharedItem current = (co_await m_s.shares.getShare(kept.shareId)).value_or(kept);
    alive.check();
    co_await m_s.books.recordShareChange(current, kShareUpsert);
    const auto outcome = co_await m_s.sender.pushSharedItemUpdateDetailed(current);
    alive.check();
    // Called after the change is recorded, so that the run it asks for can include it.
    m_s.books.syncSharedChangeNow();
    co_await loadSharedItemIds();
    Q_EMIT changed();
    co_return outcome;
}

QCoro::Task<bool> SharingViewModel::removeShares(QList<SharedItem> shares)
{
    const auto alive = m_tasks.guard();
    bool all = true;
    for (const auto& share : shares) {
        // The removal is awaited before its result is combined, so one contact that could not be
        // told does not stop the remaining removals. An empty list returns true.
        const bool told = co_await m_s.revocation.removeShare(share);
        alive.check();
        all = all && told;
    }
    // Several shares can belong to one item, so items are touched once, after all removals: shares
    // of items a, a, b touch a and b.
    QStringList touched;
    for (const auto& share : shares) {
        if (!touched.contains(share.itemId)) {
            touched.append(share.itemId);
            co_await m_s.books.touchSharedItem(share.itemId);
            alive.check();
        }
    }
    m_s.books.syncSharedChangeNow();
    Q_EMIT changed();
    co_return all;
}

QCoro::Task<bool> SharingViewModel::removeShare(SharedItem share)
{
    const auto alive = m_tasks.guard();
    const bool told = co_await m_s.revocation.removeShare(share);
    co_await m_s.books.touchSharedItem(share.itemId);
    alive.check();
    m_s.books.syncSharedChangeNow();
    Q_EMIT changed();
    co_return told;
}

QCoro::Task<ShareSendOutcome> SharingViewModel::pushUpdate(SharedItem share)
{
    const auto alive = m_tasks.guard();
    const auto outcome = co_await m_s.sender.pushSharedItemUpdateDetailed(share);
    alive.check();
    Q_EMIT changed();
    co_return outcome;
}

QCoro::Task<ShareSendOutcome> SharingViewModel::pushReceivedEdit(SharedItem share)
{
    const auto alive = m_tasks.guard();
    const auto outcome = co_await m_s.sender.pushReceivedItemEditDetailed(share);
    alive.check();
    Q_EMIT changed();
    co_return outcome;
}

QCoro::Task<ItemPushResult> SharingViewModel::pushUpdatesForItem(QString itemId)
{
    const auto alive = m_tasks.guard();
    const auto result = co_await m_s.sender.pushUpdatesForItem(itemId);
    alive.check();
    // With no push attempted there is nothing new to show, so listeners are left alone.
    if (result.attempted > 0) {
        Q_EMIT changed();
    }
    co_return result;
}

QCoro::Task<void> SharingViewModel::setContactAutoSync(QString contactId, bool enabled)
{
    const auto alive = m_tasks.guard();
    co_await m_s.contactSync.setSharingContactAutoSync(contactId, enabled);
    alive.check();
    co_await loadContacts();
}

QCoro::Task<void> SharingViewModel::removeContact(QString contactId)
{
    const auto alive = m_tasks.guard();
    // The removal service is optional. Without it no contact is removed, but the sync request and
    // the reload still run.
    if (m_s.removal) {
        co_await m_s.removal->removeSharingContactCascade(contactId);
        alive.check();
    }
    m_s.books.syncSharedChangeNow();
    co_await loadContacts();
}

QCoro::Task<void> SharingViewModel::removeUser(QString userIdHash)
{
    if (userIdHash.isEmpty()) {
        co_return;
    }
    std::optional<SharingContact> chosen;
    for (const auto& c : m_loaded) {
        // The first active contact wins, and the first inactive one serves as a fallback. For
        // inactive X, inactive Y, active Z, X is taken, Y is skipped because a choice exists, and
        // Z replaces X and ends the loop.
        if (c.userIdHash == userIdHash && (c.isActive || !chosen)) {
            if (c.isActive) {
                chosen = c;
                break;
            }
            chosen = c;
        }
    }
    // A hash with no loaded contact is an error for the caller, unlike an empty hash, which
    // returns quietly above.
    if (!chosen) {
        throw SharingError(QStringLiteral("no contact for user ") + userIdHash);
    }
    co_await removeContact(chosen->contactId);
}

QCoro::Task<void> SharingViewModel::resolveGatewayConflict(QString contactId)
{
    const auto alive = m_tasks.guard();
    if (m_s.gateways) {
        co_await m_s.gateways->resolveGatewayConflict(contactId);
        alive.check();
    }
    co_await loadContacts();
}

QCoro::Task<void> SharingViewModel::fullSyncOnPair()
{
    const auto alive = m_tasks.guard();
    // The contact runs may end first when the session closes; nothing is left to sync with then.
    const QPointer<ContactShareSync> contactSync(&m_s.contactSync);
    // If the pairing was announced before this call, the contact is already stored and waiting for
    // another signal would just run into the timeout.
    if (!m_pendingPaired) {
        // The pairing screen sees the code taken a moment before the new contact is settled and
        // announced; the announcement follows within that moment.
        co_await signalOrDestroyed(contactSync.data(), &ContactShareSync::sharingContactPaired,
                                   kPairedAnnouncementWait);
        alive.check();
    }
    // The wait can end by signal, timeout or destruction, so both conditions are tested again
    // before the service is used.
    if (!m_pendingPaired || !contactSync) {
        co_return;
    }
    // Works on a copy, because another pairing may overwrite m_pendingPaired while the sync is
    // suspended.
    const SharingContact contact = *m_pendingPaired;
    co_await m_s.contactSync.fullSyncSharedItemsOnPair(contact);
    alive.check();
    // Cleared after the sync succeeds, so a later call waits for a new pairing. If the sync
    // throws, the contact stays stored and the next call can try it again without waiting.
    m_pendingPaired.reset();
    co_await loadContacts();
}

} // namespace quorvan
