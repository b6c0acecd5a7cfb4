#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_context.h"
#include "services/sharing/sharing_records.h"

#include <QHash>
#include <QObject>

#include <functional>

namespace quorvan::sharing {

class ContactLanes;
class SharingReach;

// How shares end: the owner stops one, its item is deleted, it expires, or the recipient declines
// it. A stopped own share stays as a pending revocation until a device of the recipient's person
// confirmed it; a declined received share stays, revoked, until a device of the owner's person
// confirmed it; its item goes unless something else keeps the item.
class ShareRevocation : public QObject {
    Q_OBJECT
  public:
    using Clock = std::function<qint64()>;

    ShareRevocation(SharingContext context, SharingReach& reach, QObject* parent = nullptr);
    // Test seam: "now" for the expiry sweep; the application uses the system clock.
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // Stops an own share or gives up a received one; true when the other side heard of it.
    QCoro::Task<bool> removeShare(SharedItem share);
    // After the item was deleted here: its own shares are revoked, shares of it received declined.
    QCoro::Task<void> revokeSharesForDeletedItem(QString itemId);
    // The same without waiting, on the item store's notice: every way of deleting an item here
    // ends in it, and nothing else declines for a deleted item.
    void startRevokingSharesForDeletedItem(const QString& itemId);
    // Once the shares of the deleted item have been ended: whether every owner of a share of it
    // received here heard of the decline (true when there was none).
    QCoro::Task<bool> ownersToldOfDeletedItem(QString itemId);
    QCoro::Task<void> sweepExpiredShares();
    // The same, with each expired own share's revocation queued for its recipient in `lanes`;
    // expired received shares go at once.
    QCoro::Task<void> queueExpiredShares(ContactLanes& lanes);
    QCoro::Task<void> flushPendingRevokesToContact(QString contactId);
    // Pending revocations and owed declines to every sharing device on the network now.
    QCoro::Task<void> flushPendingRevokesToOnlineContacts();
    // The same queued in `lanes`, each device's revocations before its declines.
    void queuePendingRevokesToOnlineContacts(ContactLanes& lanes);
    // The declines the contact's person is owed, told through that contact.
    QCoro::Task<void> flushOwedDeclinesToContact(QString contactId);

    // Every active device of the recipient's person is told; true when one confirmed.
    QCoro::Task<bool> notifyRecipientOfRevoke(SharedItem share);
    // Any active device of the owner's person is told; true when one confirmed.
    QCoro::Task<bool> notifyOwnerOfDecline(SharedItem share);
    // Gives up a received share: told at once when a device of the owner's person answers, else
    // kept owed (and so on the own devices) until one does. True when told.
    QCoro::Task<bool> declineReceivedShare(SharedItem share);
    // Tells one device of the owner's person that the share was declined; a declined row here
    // goes once it confirmed. True when confirmed.
    QCoro::Task<bool> tellDeclineTo(SharingContact owner, QString shareId);
    QCoro::Task<void> dropReceivedShareRetainingItem(SharedItem share);

  Q_SIGNALS:
    // A run ending the shares of a deleted item is over.
    void deletedItemSharesEnded(const QString& itemId);

  private:
    QCoro::Task<void> endSharesOfDeletedItem(QString itemId);
    QCoro::Task<void> revokeAndRecord(SharedItem share);
    QCoro::Task<void> revokeExpired(SharedItem share);
    QCoro::Task<void> flushOwedToContact(QString contactId);
    // The decline was heard: the row goes here and on the own devices.
    QCoro::Task<void> forgetDecline(SharedItem share);
    QCoro::Task<bool> sendDecline(SharingContact owner, QString shareId);
    // The item is this user's own: never deleted on account of a received row.
    QCoro::Task<bool> isOwnItem(SharedItem share, QList<SharedItem> sharesOfItem);

    SharingContext m_ctx;
    SharingReach& m_reach;
    Clock m_clock;
    // The runs for deleted items under way, by item.
    QHash<QString, int> m_endingSharesOf;
    TaskScope m_tasks{QStringLiteral("ShareRevocation")};
};

} // namespace quorvan::sharing
