#pragma once

#include "core/sharing/sharing_records.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace quorvan::db {
class AppDatabase;
}

namespace quorvan::sharing {

// The store of sharing contacts over sharing_contacts: the look-ups that the sharing flows use to
// find the device standing for a person. Like the share store it records and notifies nothing.
class SharingContactsRegistry : public QObject {
    Q_OBJECT
  public:
    explicit SharingContactsRegistry(db::AppDatabase& database, QObject* parent = nullptr);

    QCoro::Task<std::optional<SharingContact>> getContact(QString contactId);
    QCoro::Task<QList<SharingContact>> getActiveContacts();
    // The person's gateway on this device: active, a gateway, with a key, the latest seen first.
    QCoro::Task<std::optional<SharingContact>> getActiveGatewayForUser(QString userIdHash);
    QCoro::Task<void> addContact(SharingContact contact);
    QCoro::Task<void> updateLastSeen(QString contactId, qint64 time);

  private:
    db::AppDatabase& m_database;
};

} // namespace quorvan::sharing
