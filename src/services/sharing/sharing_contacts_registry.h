#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_records.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan::db {
class AppDatabase;
class Connection;
class SharingContactsTable;
struct SharingContact;
} // namespace quorvan::db

namespace quorvan::sharing {

// The store of sharing contacts over sharing_contacts: the look-ups that the sharing flows use to
// find the device standing for a person. Like the share store it records nothing in the change
// log and announces each write on the vault's feed, where the views that show contacts hear of it.
class SharingContactsRegistry : public QObject {
    Q_OBJECT
  public:
    explicit SharingContactsRegistry(db::AppDatabase& database, QObject* parent = nullptr);

    // ---- reads (an empty user id hash selects nothing and does not touch the store) ----
    QCoro::Task<std::optional<SharingContact>> getContact(QString contactId);
    QCoro::Task<QList<SharingContact>> getActiveContacts();
    QCoro::Task<QList<SharingContact>> getActiveContactsForReconcile();
    QCoro::Task<QList<SharingContact>> getActiveContactsForUserId(QString userIdHash);
    QCoro::Task<QList<SharingContact>> getOtherActiveContactsForUser(QString contactId, QString userIdHash);
    // The person's gateway on this device: active, a gateway, with a key, the latest seen first.
    QCoro::Task<std::optional<SharingContact>> getActiveGatewayForUser(QString userIdHash);
    // Every keyless contact, active or not.
    QCoro::Task<QList<SharingContact>> getShadowContacts();
    // Hashes of the active keyed contacts; the empty text stands for such a contact without one.
    QCoro::Task<QSet<QString>> getRealContactUserHashes();
    // The people this device itself connects: as above without the empty text.
    QCoro::Task<QSet<QString>> getRealBridgeUserHashes();
    // Persons with two or more active keyed gateways, by hash as stored.
    QCoro::Task<QMap<QString, QList<SharingContact>>> getGatewayConflicts();

    // ---- writes ----
    // Inserts or overwrites the row; an existing row keeps the device that holds its connection.
    QCoro::Task<void> addContact(SharingContact contact);
    QCoro::Task<void> setGateway(QString contactId, std::optional<QString> gatewayDeviceId, bool isGateway);
    QCoro::Task<void> setAutoSync(QString contactId, bool enabled);
    QCoro::Task<void> setVaultTitle(QString contactId, std::optional<QString> title);
    QCoro::Task<void> updateLastSeen(QString contactId, qint64 time);
    // Marks the contact removed; the row stays.
    QCoro::Task<void> removeContact(QString contactId, QString reason);
    QCoro::Task<void> removeShadowsForUser(QString userIdHash, QString keepContactId);
    QCoro::Task<void> deleteContacts(QStringList contactIds);
    QCoro::Task<void> clearAllContacts();

  private:
    // Runs job(table, connection) on the database worker.
    template <class F> auto onTable(F job);
    QCoro::Task<QList<SharingContact>>
    list(QList<db::SharingContact> (db::SharingContactsTable::*read)(db::Connection&) const);
    void announceContacts() const;

    db::AppDatabase& m_database;
    // Ends work still waiting on the database when the registry goes (a window closing, a restore
    // putting a new registry in its place), before it reaches the freed store.
    TaskScope m_tasks{QStringLiteral("SharingContactsRegistry")};
};

} // namespace quorvan::sharing
