#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_context.h"
#include "services/sharing/sharing_records.h"

#include <QObject>
#include <QStringList>

#include <functional>

namespace quorvan::sharing {

class SharingReach;
class SharingSender;

// How many shares a run delivered, out of how many it tried.
struct ShareSyncResult {
    int delivered = 0;
    int total = 0;
    ShareSyncResult& operator+=(const ShareSyncResult& other)
    {
        delivered += other.delivered;
        total += other.total;
        return *this;
    }
    bool operator==(const ShareSyncResult&) const = default;
};

// The runs that bring one contact up to date with every share between this user and that
// contact's person: own shares out, pending revocations, received edits back to their owner.
class ContactShareSync : public QObject {
    Q_OBJECT
  public:
    // Extra steps of the user-started runs (ping the contact, fetch the files it holds for us).
    using ContactStep = std::function<QCoro::Task<void>(QString contactId)>;

    ContactShareSync(SharingContext context, SharingReach& reach, SharingSender& sender,
                     QObject* parent = nullptr);

    void setPingStep(ContactStep step) { m_ping = std::move(step); }
    void setFileDrainStep(ContactStep step) { m_drain = std::move(step); }

    QCoro::Task<ShareSyncResult> pushActiveSharesToContact(QString contactId, bool automatic = true);
    QCoro::Task<void> pushReceivedEditsToOwner(QString contactId, bool manual = false);
    QCoro::Task<void> flushPendingRevokesToContact(QString contactId);
    // The run of a sync event for one sharing contact; throws when one of its steps failed.
    QCoro::Task<void> automaticShareSync(QString contactId);
    QCoro::Task<ShareSyncResult> pushToContactManually(QString contactId);
    void reciprocateManualSharingPing(const QString& contactId);
    QCoro::Task<ShareSyncResult> syncWithContact(QString contactId);
    QCoro::Task<ShareSyncResult> syncWithAllContacts();
    QCoro::Task<ShareSyncResult> pushAllSharedItemsToContact(QString contactId);
    QCoro::Task<ShareSyncResult> pushShares(QList<SharedItem> shares);
    QCoro::Task<ShareSyncResult> fullSyncSharedItemsOnPair(SharingContact contact);
    // A sharing pairing completed here, in either role; the pairing screens' first share sync
    // follows the signal.
    void announcePaired(const SharingContact& contact) { Q_EMIT sharingContactPaired(contact); }
    // Stores the contact's automatic-sync flag; switched on for a contact whose device is on the
    // network now, its active shares go out at once.
    QCoro::Task<void> setSharingContactAutoSync(QString contactId, bool enabled);
    QCoro::Task<void> cascadeSharesForPulledItems(QStringList itemIds);
    QCoro::Task<void> flushPendingRevokesForPulledItems(QStringList itemIds);

  Q_SIGNALS:
    void changed();
    void sharingContactPaired(const quorvan::sharing::SharingContact& contact);

  private:
    // Shares sent to one contact at the same time.
    static constexpr int kPushesInFlight = 16;
    // Sends those of the shares whose content the contact has not had yet; gives how many were
    // due and how many arrived.
    QCoro::Task<ShareSyncResult> deliverDue(SharingContact contact, QList<SharedItem> shares, bool manual);
    QCoro::Task<void> runStep(const ContactStep& step, QString contactId);
    // Shows the contact as syncing while the run lasts, also when it fails.
    QCoro::Task<ShareSyncResult> whileMarked(QString contactId,
                                             std::function<QCoro::Task<ShareSyncResult>()> run);

    SharingContext m_ctx;
    SharingReach& m_reach;
    SharingSender& m_sender;
    ContactStep m_ping;
    ContactStep m_drain;
    TaskScope m_tasks{QStringLiteral("ContactShareSync")};
};

} // namespace quorvan::sharing
