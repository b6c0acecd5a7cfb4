#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <QString>

namespace quorvan::db {
class AppDatabase;
}

namespace quorvan::sync {

// The senders whose requests this device expects: its active paired devices and its active
// sharing contacts, held in memory so that a request can be judged by its head before its body
// is read. Read again after every write to either table; a sender the auth gate admits is noted
// at once, so that a write this copy has not caught up with yet never holds a peer back.
class KnownSyncSenders : public QObject {
    Q_OBJECT
  public:
    explicit KnownSyncSenders(db::AppDatabase& database, QObject* parent = nullptr);

    // Starts reading the tables and following their writes.
    void start();
    QCoro::Task<void> reload();

    bool isDevice(const QString& id) const { return m_devices.contains(id); }
    bool isContact(const QString& id) const { return m_contacts.contains(id); }
    bool isKnown(const QString& id) const { return isDevice(id) || isContact(id); }
    void noteDevice(const QString& id) { m_devices.insert(id); }
    void noteContact(const QString& id) { m_contacts.insert(id); }

  private:
    db::AppDatabase& m_database;
    QSet<QString> m_devices;
    QSet<QString> m_contacts;
    bool m_following = false;
    TaskScope m_tasks{QStringLiteral("KnownSyncSenders")};
};

} // namespace quorvan::sync
