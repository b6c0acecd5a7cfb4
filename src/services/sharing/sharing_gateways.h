#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_records.h"

#include <QObject>
#include <QSet>

#include <functional>

namespace quorvan {
class DeviceIdentity;
namespace db {
class AppDatabase;
}
} // namespace quorvan

namespace quorvan::sharing {

class ConnectionRemoval;
class ContactLanes;
class SharingBookkeeping;
class SharingContactsRegistry;
class SharingRepository;

// Per person, the one keyed contact through which shares travel on this device: settled after
// a sharing pairing, moved when a connection moves between devices, promoted when missing,
// reported when two compete, and given up when a sibling device removed the connection.
class SharingGateways : public QObject {
    Q_OBJECT
  public:
    SharingGateways(db::AppDatabase& database, SharingRepository& shares, SharingContactsRegistry& contacts,
                    SharingBookkeeping& books, DeviceIdentity& device, ConnectionRemoval* removal,
                    QObject* parent = nullptr);

    // Whether local sync is enabled and the vault unlocked; owed teardowns wait otherwise.
    void setCanTearDown(std::function<bool()> can) { m_canTearDown = std::move(can); }

    // After a completed sharing pairing, in both roles.
    QCoro::Task<void> reconcileSharingContact(SharingContact contact);
    // The initiator moved an existing connection to this device.
    QCoro::Task<void> takeOverConnectionLocally(QString contactId, QString userIdHash);
    // The responder learnt that the other person moved the connection to another device.
    QCoro::Task<void> adoptSwitchedConnection(QString contactId, QString userIdHash);
    QCoro::Task<void> reHomeSharesToGateway(QString fromContactId, QString toContactId);
    QCoro::Task<void> promoteGatewaysWhereMissing();
    // After an own-device sync; the number of persons in conflict.
    QCoro::Task<int> detectGatewayConflicts();
    QCoro::Task<void> resolveGatewayConflict(QString chosenContactId);
    QCoro::Task<void> runOwedGatewayTeardowns();
    // The same queued in `lanes`, each contact's teardown in its own lane.
    QCoro::Task<void> queueOwedGatewayTeardowns(ContactLanes& lanes);

  Q_SIGNALS:
    // The competing gateway contacts of one person.
    void gatewayConflict(const QList<sharing::SharingContact>& contacts);

  private:
    QCoro::Task<void> tearDownOwed(QString id);

    db::AppDatabase& m_database;
    SharingRepository& m_shares;
    SharingContactsRegistry& m_contacts;
    SharingBookkeeping& m_books;
    DeviceIdentity& m_device;
    ConnectionRemoval* m_removal;
    std::function<bool()> m_canTearDown = [] { return true; };
    // Owed teardowns under way.
    QSet<QString> m_tearingDown;
    TaskScope m_tasks{QStringLiteral("SharingGateways")};
};

} // namespace quorvan::sharing
