#pragma once

#include "database/models/share_direction.h"
#include "services/sharing/sharing_records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan {
class VaultChangeNotifier;
}

namespace quorvan::db {
class AppDatabase;
class Connection;
} // namespace quorvan::db

namespace quorvan::sharing {

// What an own share of several items with one person is made of.
struct ShareItemsRequest {
    QStringList itemIds;
    QString recipientContactId;
    QString accessLevel;
    std::optional<qint64> expiresAt;
    QString deviceId; // this device
    std::optional<QString> recipientEmail;
    std::optional<QString> recipientUserIdHash;
    std::optional<QString> gatewayOwnDeviceId;
};

// A share as its owner sent it, to be stored on the recipient's device.
struct ReceivedShare {
    QString shareId;
    QString itemId;
    QString ownerContactId; // the device that sent it
    QString accessLevel;
    std::optional<qint64> expiresAt;
    qint64 sharedAt = 0;
    std::optional<qint64> sharingSetupUpdatedAt;
    QString originDeviceId; // this device
    std::optional<QString> ownerEmail;
    std::optional<QString> ownerUserIdHash;
    std::optional<QString> lastUpdatedByDeviceId;
    std::optional<qint64> lastUpdatedAt;
};

// An owner's share or update as it arrives, for the question whether it is of a share given up here.
struct IncomingShare {
    QString shareId;
    std::optional<QString> itemId;
    std::optional<qint64> sharingSetupUpdatedAt;
    std::optional<SharingContact> sender; // when a known, active contact
    // An update: refused also under another share id of an item declined from the same person.
    bool wholeItem = false;
};

// Whether an incoming share is refused, and the declines the sender's person is owed for it.
struct GivenUpShare {
    bool refused = false;
    QStringList owed;
};

// The store of shares over shared_items. It writes no change-log operation: the flow that changes
// a share records it for the own devices. Each write that changes what the screens show of a share
// is announced on the vault's feed. Database errors reach the caller unchanged.
class SharingRepository : public QObject {
    Q_OBJECT
  public:
    using Clock = std::function<qint64()>;
    explicit SharingRepository(db::AppDatabase& database, QObject* parent = nullptr);
    // Test seam: tests pin "now" to catch the boundary of an expiry; the application uses the system clock.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // The feed of this vault's changes, for the views that show shares and contacts.
    VaultChangeNotifier& changes() const;

    // ---- reads ----
    QCoro::Task<std::optional<SharedItem>> getShare(QString shareId);
    QCoro::Task<QList<SharedItem>> getSharesForItem(QString itemId);
    QCoro::Task<QList<SharedItem>> getSharedWithMe();
    QCoro::Task<QList<SharedItem>> getSharedByMe();
    QCoro::Task<QSet<QString>> getSharedItemIds();
    QCoro::Task<QHash<QString, ShareDirection>> getSharedItemDirections();
    QCoro::Task<QHash<QString, QString>> getSharedItemOrigins();
    QCoro::Task<QSet<QString>> getReadOnlyReceivedItemIds();
    QCoro::Task<QList<SharedItem>> getOwnerSharesForRecipient(QString contactId);
    QCoro::Task<QList<SharedItem>> getReceivedSharesFromOwner(QString contactId);
    QCoro::Task<QList<SharedItem>> getReceivedSharesForOwnerIdentity(QString contactId, QString userIdHash);
    QCoro::Task<QList<SharedItem>> getReceivedEditableSharesForOwnerIdentity(QString contactId,
                                                                             QString userIdHash);
    QCoro::Task<QList<SharedItem>> getActiveSharesForRecipientIdentity(QString contactId,
                                                                       std::optional<QString> userIdHash);
    QCoro::Task<QList<SharedItem>> getActiveSharesForReconcile();
    QCoro::Task<QList<SharedItem>> getPendingRevokedSharesForUser(QString userIdHash);
    QCoro::Task<QList<SharedItem>> getPendingRevokedSharesForContact(QString contactId);
    // The received shares given up here that the owner's person has not heard of yet.
    QCoro::Task<QList<SharedItem>> getDeclinedSharesFromOwnerIdentity(QString contactId, QString userIdHash);
    // Whether an incoming copy is of a share given up here (givenUpIn). A share removed here after
    // the terms the copy was set up with (a copy without a setup time counts as older) is one: such
    // a copy is a late echo, not a new offer.
    QCoro::Task<GivenUpShare> givenUp(IncomingShare incoming);

    // ---- everyday writes ----
    QCoro::Task<QList<SharedItem>> shareItems(ShareItemsRequest request);
    QCoro::Task<void> receiveSharedItem(ReceivedShare share);
    QCoro::Task<void> revokeShare(QString shareId);
    QCoro::Task<void> deleteShare(QString shareId);
    QCoro::Task<void> updateLastSynced(QString shareId, qint64 time);
    QCoro::Task<void> setLastUpdated(QString shareId, qint64 time, QString deviceId);
    QCoro::Task<void> updateAccessLevel(QString shareId, QString accessLevel);
    QCoro::Task<void> updateExpiry(QString shareId, std::optional<qint64> expiresAt);
    QCoro::Task<SharedItem> applyOwnerAccessLevel(SharedItem share, QString accessLevel);
    QCoro::Task<void> clearAllShares();

    // ---- identity repair ----
    QCoro::Task<int> collapseDuplicateShares();
    QCoro::Task<void> migrateContactShares(QString oldContactId, QString newContactId);
    QCoro::Task<int> healNullOwnerUserIdHash(QString ownerContactId, std::optional<QString> ownerEmail,
                                             QString userIdHash);
    QCoro::Task<QList<SharedItem>> getReceivedSharesMissingOwnerIdentity();
    QCoro::Task<void> updateOwnerUserIdHash(QString shareId, std::optional<QString> hash);
    QCoro::Task<void> updateGatewayOwnDeviceId(QString shareId, std::optional<QString> deviceId);
    QCoro::Task<void> reassignReceivedShareOwner(QString newOwnerContactId, QString shareId);
    QCoro::Task<void> reassignOwnerShareRecipient(QString newRecipientContactId, QString shareId);
    QCoro::Task<int> deleteReceivedSharesOwnedBy(QString userIdHash);
    QCoro::Task<QSet<QString>> dropSharesWithPeopleLocally(QSet<QString> contactIds,
                                                           QSet<QString> userIdHashes);

    // ---- inside a caller's transaction (on the database worker) ----
    static std::optional<SharedItem> shareIn(db::AppDatabase& database, db::Connection& c,
                                             const QString& shareId);
    // What receiveSharedItem writes; gives the stored row.
    static std::optional<SharedItem> storeReceived(db::AppDatabase& database, db::Connection& c,
                                                   const ReceivedShare& share);
    // A share this user gave up, or is giving up: declined, removed after the terms the copy was
    // set up with, or received for an item the user deleted here, whose decline is under way. Read
    // in the transaction that would take the copy, so that a decline taken while the copy was on
    // its way is seen.
    static GivenUpShare givenUpIn(db::AppDatabase& database, db::Connection& c,
                                  const IncomingShare& incoming);
    // What updateGatewayOwnDeviceId writes; gives the stored row.
    static std::optional<SharedItem> setGatewayOwnDevice(db::AppDatabase& database, db::Connection& c,
                                                         const QString& shareId,
                                                         const std::optional<QString>& deviceId);

  private:
    // Runs job(table, connection) on the database worker.
    template <class F> auto onTable(F job);
    // The rows job(table, connection) reads, as records.
    template <class F> QCoro::Task<QList<SharedItem>> list(F read);
    QCoro::Task<QList<SharedItem>> selectLive();
    // Whether a write changes what screens show of a share (bookkeeping of sync times does not).
    enum class Shown { yes, no };
    QCoro::Task<void> change(QString shareId, db::SharedItemsCompanion changes, Shown shown = Shown::yes);
    // Tells the vault's change feed that shares changed, once the write is stored.
    void announceShares() const;

    db::AppDatabase& m_database;
    Clock m_clock;
};

} // namespace quorvan::sharing
