/*
 * Records sharing changes for the own devices and tells sync about them. touchSharedItem and
 * writeShareRecorded put the data change and its change-log entry into one transaction and
 * announce the entry after it, while recordShareChange and recordContactChange have the change log
 * write an entry only. The share and contact recorders then call the local-change hook. Last-seen
 * times go straight to the contacts registry, thinned out by an in-memory map.
 */
#include "services/sharing/sharing_bookkeeping.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "database/models/item_payload.h"
#include "services/sharing/sharing_contacts_registry.h"
#include "store/logic/device_identity.h"
#include "store/records/change_log_service.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>

namespace quorvan::sharing {

SharingBookkeeping::SharingBookkeeping(db::AppDatabase& database, ChangeLogService& changeLog,
                                       DeviceIdentity& device, SharingContactsRegistry& contacts,
                                       SharingSyncHooks syncHooks, QObject* parent)
    : QObject(parent), m_database(database), m_changeLog(changeLog), m_device(device), m_contacts(contacts),
      m_hooks(std::move(syncHooks))
{
}

void SharingBookkeeping::localChange()
{
    // Hooks are optional, and calling an empty std::function would throw.
    if (m_hooks.onLocalChange) {
        m_hooks.onLocalChange();
    }
}

QCoro::Task<void> SharingBookkeeping::touchSharedItem(QString itemId)
{
    const auto alive = m_tasks.guard();
    // Fetched before the transaction because its callback is a plain function that cannot await.
    const QString deviceId = co_await m_device.deviceId();
    alive.check();
    // Version and time only: the content stamp stays, so nothing is encrypted again. The new
    // version and its change-log entry commit together, so no version exists that peers never
    // hear of.
    const QList<ChangeOperation> recorded =
        co_await inTransaction(m_database, [db = &m_database, itemId, deviceId](db::Connection& c) {
            QList<ChangeOperation> ops;
            const qint64 now = nowMs();
            // No row touched means there is no item to report: the list stays empty, and nothing
            // is logged or announced.
            if (db->items().touchEdited(c, itemId, now, deviceId) == 0) {
                return ops;
            }
            ops.append(ChangeLogService::newOperation(itemId, QStringLiteral("update"), std::nullopt));
            ChangeLogService::append(c, deviceId, ops, now);
            return ops;
        });
    alive.check();
    if (recorded.isEmpty()) {
        co_return;
    }
    // Announced only once the transaction is over, so nobody is told of a version that did not get
    // stored.
    m_changeLog.announce(recorded);
}

QCoro::Task<void> SharingBookkeeping::recordShareChange(SharedItem share, QString operation)
{
    const auto alive = m_tasks.guard();
    // Adds the log entry only; the share row itself is not written here. Where both must stand or
    // fall together, writeShareRecorded does it.
    co_await m_changeLog.recordShareOp(share.itemId, operation, share.toJson());
    alive.check();
    localChange();
}

QCoro::Task<std::optional<SharedItem>> SharingBookkeeping::writeShareRecorded(ShareWrite change,
                                                                              QString operation)
{
    const auto alive = m_tasks.guard();
    const QString deviceId = co_await m_device.deviceId();
    alive.check();
    using Written = std::pair<std::optional<SharedItem>, QList<ChangeOperation>>;
    const Written written = co_await inTransaction(
        m_database, [change = std::move(change), operation, deviceId](db::Connection& c) {
            // The caller's write runs inside the transaction and returns the share as it now
            // stands, which becomes the entry's payload. Returning no value means nothing changed:
            // no entry, no announcement, no hook, and the caller gets the empty result back.
            Written out{change(c), {}};
            if (out.first) {
                out.second.append(ChangeLogService::newOperation(out.first->itemId, operation,
                                                                 toJsonBytes(out.first->toJson()), false));
                ChangeLogService::append(c, deviceId, out.second, QDateTime::currentMSecsSinceEpoch());
            }
            return out;
        });
    alive.check();
    if (written.first) {
        m_changeLog.announce(written.second);
        localChange();
    }
    co_return written.first;
}

void SharingBookkeeping::syncSharedChangeNow()
{
    if (m_hooks.syncSharedChangeNow) {
        m_hooks.syncSharedChangeNow();
    }
}

QCoro::Task<void> SharingBookkeeping::touchSharingContact(QString contactId, std::optional<qint64> time)
{
    const auto alive = m_tasks.guard();
    const qint64 at = time.value_or(nowMs());
    const auto written = m_lastSeenWritten.constFind(contactId);
    // Skips a time less than kLastSeenStepMs after the last one written: after 1000, the time 1000
    // + step - 1 is dropped and 1000 + step is stored. A time earlier than the last is written as
    // well, so a clock set back does not block updates.
    if (written != m_lastSeenWritten.cend() && at >= *written && at - *written < kLastSeenStepMs) {
        co_return;
    }
    // Noted before the wait, so that a second call during the write is already held back. The map
    // lives in memory only, so the first touch of a contact in each new object is written.
    m_lastSeenWritten.insert(contactId, at);
    co_await m_contacts.updateLastSeen(contactId, at);
    alive.check();
}

QCoro::Task<void> SharingBookkeeping::recordContactChange(SharingContact contact, QString opType,
                                                          bool removedByUser)
{
    const auto alive = m_tasks.guard();
    // A keyless contact is somebody else's connection: the own devices learn of it from its holder.
    if (opType != kContactUpsert || contact.hasKey()) {
        const QString deviceId = co_await m_device.deviceId();
        alive.check();
        nlohmann::ordered_json payload = contact.toJsonForSiblings(deviceId);
        payload["publicKey"] = ""; // the key belongs to this device's connection, never to the siblings
        if (removedByUser) {
            // The field is present only when true; readers of the entry must take its absence as
            // false.
            payload["removedByUser"] = true;
        }
        co_await m_changeLog.recordContactOp(payload, contact.contactId, opType);
        alive.check();
    }
    // Runs also for a keyless upsert, which left no entry in the change log.
    localChange();
}

} // namespace quorvan::sharing
