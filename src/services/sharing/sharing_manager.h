#pragma once

#include "database/models/shared_file_entry.h"
#include "foundation/runtime/task_scope.h"
#include "services/sharing/shared_item_authority.h"
#include "services/sharing/sharing_context.h"
#include "services/sharing/sharing_records.h"
#include "services/sharing/sharing_repository.h"

#include <QObject>

#include <nlohmann/json.hpp>

#include <functional>

namespace quorvan::sharing {

class ShareRevocation;
class SharingReach;
class SharingSender;

// What the sync server answers for an opened sharing request.
enum class ShareInboxStatus {
    accepted, // acknowledged with a signed reply
    locked,   // this device cannot store it now: answered with an error, the sender tries again later
};

// Applies what contacts send this device: shares, updates and revocations, after deciding that
// the sender may change the item here. The sender is always the authenticated package sender
// handed in by the server; a sender named in the body is never trusted.
class SharingManager : public QObject {
    Q_OBJECT
  public:
    using ConnectionRemovedHandler =
        std::function<void(const QString& senderId, std::optional<qint64> removedAt, bool repairedSince)>;
    using PingHandler = std::function<void(const QString& contactId, bool manual)>;

    SharingManager(SharingContext context, SharingReach& reach, SharingSender& sender,
                   ShareRevocation& revocation, QObject* parent = nullptr);

    void setConnectionRemovedHandler(ConnectionRemovedHandler handler)
    {
        m_connectionRemoved = std::move(handler);
    }
    void setPingHandler(PingHandler handler) { m_ping = std::move(handler); }
    // Runs after a received share's file list was applied, with the contact that sent it.
    using FilesAppliedHandler = std::function<void(const SharingContact& sender)>;
    void setFilesAppliedHandler(FilesAppliedHandler handler) { m_filesApplied = std::move(handler); }
    // How a received share that ended is dropped (and its item with it when nothing else keeps
    // it); without one only the row goes.
    using ReceivedShareDropper = std::function<QCoro::Task<void>(SharedItem)>;
    void setReceivedShareDropper(ReceivedShareDropper dropper) { m_dropper = std::move(dropper); }

    // The seam of the server's sharing routes: one opened request of an active, known contact.
    QCoro::Task<ShareInboxStatus> receive(QString path, QString senderId, nlohmann::json object);
    void onPing(const QString& contactId, bool manual);

    QCoro::Task<SharedItemAuthority> sharedItemAuthority(nlohmann::json object);
    // `wholeItem` as for refusedAsDeclined: the object is an update.
    QCoro::Task<bool> receiveSharedItemIntoVault(nlohmann::json object, bool wholeItem);
    QCoro::Task<std::optional<SharedFilesApplyResult>> applyReceivedShareFiles(nlohmann::json object);
    QCoro::Task<void> handleRevokedShare(QString senderId, QString shareId, std::optional<QString> itemId,
                                         std::optional<QString> ownerUserIdHash);
    QCoro::Task<void> handleDeclinedShare(QString senderId, QString shareId);

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<void> onShareReceived(nlohmann::json object);
    QCoro::Task<void> onShareUpdated(nlohmann::json object);
    QCoro::Task<void> onShareRevoked(QString senderId, nlohmann::json object);
    QCoro::Task<void> storeReceivedShare(nlohmann::json object, SharingContact sender, bool wholeItem);
    QCoro::Task<bool> applyOwnerShareMetadata(SharedItem existing, nlohmann::json object);
    QCoro::Task<void> propagateOwnerCopyToOthers(QString senderId, QString itemId);
    QCoro::Task<void> dropReceivedShareRetainingItem(SharedItem share);
    QCoro::Task<std::optional<SharingContact>> activeSender(const nlohmann::json& object);
    // A share or update of a share this user gave up is refused, and the sender, a device of the
    // owner's person that is here now, is told of the decline again. An update is refused also
    // under another share id of an item declined from the same person; a share under a new id
    // is a new offer and is taken.
    // The same is asked again in the transactions that take the item and the share: a decline
    // taken while the object was being handled keeps them out too.
    QCoro::Task<bool> refusedAsDeclined(const nlohmann::json& object, bool wholeItem);
    // The object as a share received from its owner; none for a recipient's edit of an own item.
    QCoro::Task<std::optional<IncomingShare>> incomingShare(const nlohmann::json& object, bool wholeItem);
    // Whether the transaction about to take the object may, by the same rule.
    static bool admitted(db::AppDatabase& database, db::Connection& c,
                         const std::optional<IncomingShare>& incoming);
    static void logRefused(const IncomingShare& incoming);
    void syncOwnDevices();

    SharingContext m_ctx;
    SharingReach& m_reach;
    SharingSender& m_sender;
    ShareRevocation& m_revocation;
    ConnectionRemovedHandler m_connectionRemoved;
    PingHandler m_ping;
    FilesAppliedHandler m_filesApplied;
    ReceivedShareDropper m_dropper;
    TaskScope m_tasks{QStringLiteral("SharingManager")};
};

} // namespace quorvan::sharing
