#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/sharing/sharing_records.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace quorvan {
class ChangeLogService;
class DeviceIdentity;
namespace db {
class AppDatabase;
class Connection;
} // namespace db
} // namespace quorvan

namespace quorvan::sharing {

class SharingContactsRegistry;

inline const QString kShareUpsert = QStringLiteral("share_upsert");
inline const QString kShareRevoke = QStringLiteral("share_revoke");
inline const QString kContactUpsert = QStringLiteral("contact_upsert");
inline const QString kContactDemote = QStringLiteral("contact_demote");
inline const QString kContactRevoke = QStringLiteral("contact_revoke");

// What the sync side does when sharing changed something: queue an item-change sync of the own
// devices. Both do nothing while local sync is off or not running. The registry hands local
// sync's in; without them a share or contact change reaches the own devices only with their next
// sync for another reason.
struct SharingSyncHooks {
    std::function<void()> onLocalChange;       // after a recorded change-log operation
    std::function<void()> syncSharedChangeNow; // a share change worth sending at once
};

// The bookkeeping every sharing flow ends with: the change-log operation that carries the change
// to the own devices, the raised item version, the queued sync and the time a contact was last
// seen. The views hear of each change from the vault's feed, where the share store and the change
// log announce what they wrote.
class SharingBookkeeping : public QObject {
    Q_OBJECT
  public:
    static constexpr qint64 kLastSeenStepMs = 1000;

    SharingBookkeeping(db::AppDatabase& database, ChangeLogService& changeLog, DeviceIdentity& device,
                       SharingContactsRegistry& contacts, SharingSyncHooks syncHooks,
                       QObject* parent = nullptr);

    QCoro::Task<void> touchSharedItem(QString itemId);
    QCoro::Task<void> recordShareChange(SharedItem share, QString operation);
    // A share write and its change-log operation in one transaction (one commit instead of two):
    // `change` runs on the database worker and gives the share as it is stored, which is recorded
    // as recordShareChange does. Gives the stored share; none when `change` found nothing.
    using ShareWrite = std::function<std::optional<SharedItem>(db::Connection&)>;
    QCoro::Task<std::optional<SharedItem>> writeShareRecorded(ShareWrite change, QString operation);
    void syncSharedChangeNow();
    // Sets the contact's last-seen time; within a second of the last time written here, nothing is
    // written (a run of shares with one contact would otherwise write it once per share).
    QCoro::Task<void> touchSharingContact(QString contactId, std::optional<qint64> time = std::nullopt);
    QCoro::Task<void> recordContactChange(SharingContact contact, QString opType, bool removedByUser = false);

  private:
    void localChange();

    db::AppDatabase& m_database;
    ChangeLogService& m_changeLog;
    DeviceIdentity& m_device;
    SharingContactsRegistry& m_contacts;
    SharingSyncHooks m_hooks;
    QHash<QString, qint64> m_lastSeenWritten;
    TaskScope m_tasks{QStringLiteral("SharingBookkeeping")};
};

} // namespace quorvan::sharing
