/*
 * Records local edits as numbered operations in the change log and tells listeners about them. The
 * record functions build a payload and pass it to recordPlain, which fetches the device id, runs
 * append in a transaction of its own and calls announce once that has finished. Writers with their
 * own transaction use newOperation and append directly, and call announce after their commit. The
 * coroutines hold a guard from m_tasks, where they use members after a wait, because the service
 * may be gone when they resume. The device id is cached until forgetDeviceId clears it.
 */
#include "store/records/change_log_service.h"

#include "database/db/db_access.h"
#include "database/models/item_payload.h"
#include "database/models/item_store_log.h"
#include "database/models/own_sequence.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/worker/crypto_service.h"
#include "store/logic/device_identity.h"
#include "store/sync/sync_change.h"

#include <QDateTime>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace quorvan {

// The three references are kept for the service's lifetime, so their objects must outlive it.
ChangeLogService::ChangeLogService(db::AppDatabase& database, CryptoService& crypto, DeviceIdentity& device,
                                   QObject* parent)
    : QObject(parent), m_database(database), m_crypto(crypto), m_device(device)
{
}

QCoro::Task<QString> ChangeLogService::getDeviceId()
{
    if (!m_deviceId) {
        const auto alive = m_tasks.guard();
        QString fetched = co_await m_device.deviceId();
        // The id is still good for the caller when the service has gone, but the cache is a member
        // and must not be written then.
        if (!alive) {
            co_return fetched;
        }
        m_deviceId = std::move(fetched);
    }
    // co_return of this QCoro version moves from what it is given: hand it a copy.
    const QString id = *m_deviceId;
    co_return id;
}

QByteArray ChangeLogService::itemCopyPlaintext(const std::optional<QByteArray>& payload,
                                               const std::optional<QString>& name)
{
    OrderedJson copy = OrderedJson::object();
    // A missing name is written as null, so the member is there in each copy.
    copy["name"] = name ? OrderedJson(toStd(*name)) : OrderedJson(nullptr);
    if (!payload) {
        copy["content"] = nullptr;
    } else if (auto parsed = parseJsonBytes(*payload)) {
        copy["content"] = std::move(*parsed);
    } else {
        // Content that is not JSON cannot be embedded as it is, so it travels as a base64 string.
        copy["content"] = payload->toBase64().toStdString();
    }
    return toJsonBytes(copy);
}

// The sequence stays 0 until append assigns the real one inside the transaction.
ChangeOperation ChangeLogService::newOperation(const QString& itemId, const QString& opType,
                                               std::optional<QByteArray> payload, bool notifies)
{
    return ChangeOperation{
        QUuid::createUuid().toString(QUuid::WithoutBraces), itemId, opType, std::move(payload), notifies, 0};
}

void ChangeLogService::append(db::Connection& c, const QString& deviceId, QList<ChangeOperation>& operations,
                              qint64 now)
{
    if (operations.isEmpty()) {
        return;
    }
    // Table objects only describe their statements: the ones given a connection need no database.
    const db::ChangeLogTable log(nullptr);
    const db::VersionVectorsTable vectors(nullptr);
    const qint64 entry = vectors.entry(c, deviceId);
    // Continue above the highest number ever issued, so no number comes back.
    qint64 sequence = highestOwnSequence(c, deviceId);
    // Below a gap (own operations a restore took out, still to come back from the other devices)
    // the entry stays where the log is unbroken, so that they are asked for.
    const bool unbroken = entry >= sequence;
    // With entry 7 and highest number 7, two operations get 8 and 9 and the entry becomes 9. With
    // entry 5 and highest number 7 they also get 8 and 9, but the entry is recomputed from the log
    // instead. The numbers are written into the caller's list too.
    for (auto& op : operations) {
        op.sequence = ++sequence;
        auto row = db::ChangeLogCompanion::insert(op.opId, op.itemId, op.opType, now, deviceId);
        row.payload = op.payload;
        row.sequence = op.sequence;
        log.insert(c, row);
    }
    if (unbroken) {
        vectors.setEntry(c, deviceId, sequence);
    } else {
        vectors.recomputeContiguous(c, deviceId);
    }
}

void ChangeLogService::announce(const QList<ChangeOperation>& operations, FeedNotice feed)
{
    if (feed == FeedNotice::each) {
        VaultChange change;
        for (const ChangeOperation& op : operations) {
            // Contact operations carry the contact's id in itemId, so they leave the loop before
            // that id could be listed as an item.
            if (sync::SyncChange::isContactOpType(op.opType)) {
                change.kinds |= VaultChangeKind::shares; // names a contact, not an item
                continue;
            }
            if (sync::SyncChange::isShareOpType(op.opType)) {
                change.kinds |= VaultChangeKind::shares;
            } else if (sync::SyncChange::isFileOpType(op.opType)) {
                // A file operation also marks items as changed, so that listeners for either kind
                // hear of it.
                change.kinds |= VaultChangeKinds(VaultChangeKind::files) | VaultChangeKind::items;
            } else {
                // Item operations also stand for link edits (recorded as the item's update).
                change.kinds |= VaultChange::itemContent() | VaultChangeKind::links;
            }
            // Each item is listed once, however many of its operations are in the batch.
            if (!op.itemId.isEmpty() && !change.itemIds.contains(op.itemId)) {
                change.itemIds.append(op.itemId);
            }
        }
        m_database.changes().announce(change);
    }
    // One notice per written batch: listeners re-read what changed, so a bulk write of many
    // items must not wake them once per item.
    if (std::any_of(operations.cbegin(), operations.cend(),
                    [](const ChangeOperation& op) { return op.notifies; })) {
        // This does not depend on `feed`: FeedNotice::byCaller silences only the change feed
        // above.
        Q_EMIT localChanges();
    }
}

// The common path of the record functions. `operationName` is a bare pointer used after
// suspensions, so it must outlive them, as the string literals passed here do.
QCoro::Task<void> ChangeLogService::recordPlain(QString itemId, QString opType,
                                                std::optional<QByteArray> payload, bool notifies,
                                                const char* operationName)
{
    // The store may close while a write waits (the database answers its queue as it shuts down):
    // the operation is then written or not, but nobody is left to tell.
    const auto alive = m_tasks.guard();
    try {
        // Fetching the id inside the try block means that its failure is logged like a failed
        // write and does not reach the caller.
        const QString deviceId = co_await getDeviceId();
        if (!alive) {
            co_return;
        }
        QList<ChangeOperation> ops(1, newOperation(itemId, opType, std::move(payload), notifies));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The lambda works on its own copies and calls the static append, so it needs nothing from
        // the service while it runs. It returns the list because the sequences are set in its
        // copy.
        auto pending = inTransaction(m_database, [ops, deviceId, now](db::Connection& c) mutable {
            append(c, deviceId, ops, now);
            return ops;
        });
        ops = co_await pending;
        // Reached only after the transaction has succeeded, so listeners are not told of an
        // operation that was rolled back.
        if (alive) {
            announce(ops);
        }
    } catch (const std::exception& e) {
        qCWarning(lcItemStore).noquote() << "ChangeLogService: " + QLatin1String(operationName) +
                                                "() failed (non-fatal): " + QString::fromUtf8(e.what());
    }
}

QCoro::Task<void> ChangeLogService::record(std::optional<QByteArray> payload, QString itemId,
                                           SecretKeyPtr key, std::optional<QString> itemName, QString opType)
{
    const auto alive = m_tasks.guard();
    std::optional<QByteArray> sealed;
    // Only a delete without a payload goes unsealed and needs no key. Any other type without a
    // payload is still sealed, as the name with null content.
    if (payload || opType != QLatin1String("delete")) {
        try {
            // The throw lands in the catch below, so a missing key is logged and nothing is
            // recorded.
            if (!key) {
                throw QuorvanError(QStringLiteral("no data key"));
            }
            const QByteArray copy = itemCopyPlaintext(payload, itemName);
            sealed = co_await m_crypto.encrypt(copy, *key);
        } catch (const std::exception& e) {
            qCWarning(lcItemStore).noquote()
                << "ChangeLogService: record() failed (non-fatal): " + QString::fromUtf8(e.what());
            // Stopping here keeps an operation from being logged without its sealed copy.
            co_return;
        }
    }
    // recordPlain is a member and takes its own guard, so the service must still exist when it is
    // called.
    if (alive) {
        co_await recordPlain(itemId, opType, std::move(sealed), true, "record");
    }
}

QCoro::Task<void> ChangeLogService::recordDelete(QString itemId)
{
    const QString kind = QStringLiteral("delete");
    co_await recordPlain(itemId, kind, std::nullopt, true, "recordDelete");
}

QCoro::Task<void> ChangeLogService::recordItemTouch(QString itemId)
{
    // An update without a payload says that the item changed but carries no copy of it.
    const QString kind = QStringLiteral("update");
    co_await recordPlain(itemId, kind, std::nullopt, true, "recordItemTouch");
}

QCoro::Task<void> ChangeLogService::recordFileOp(OrderedJson payload, QString itemId, QString opType)
{
    const QByteArray bytes = toJsonBytes(payload);
    co_await recordPlain(itemId, opType, bytes, true, "recordFileOp");
}

QCoro::Task<void> ChangeLogService::recordShareOp(QString itemId, QString opType, OrderedJson payload)
{
    const QByteArray bytes = toJsonBytes(payload);
    // With notifies false, localChanges stays quiet for shares, while the change feed still hears
    // of them through announce.
    co_await recordPlain(itemId, opType, bytes, false, "recordShareOp");
}

QCoro::Task<void> ChangeLogService::recordContactOp(OrderedJson payload, QString contactId, QString opType)
{
    const QByteArray bytes = toJsonBytes(payload);
    co_await recordPlain(contactId, opType, bytes, false, "recordContactOp");
}

int ChangeLogService::fillOwnGaps(db::Connection& c, const QString& deviceId, qint64 now)
{
    const db::ChangeLogTable log(nullptr);
    const db::VersionVectorsTable vectors(nullptr);
    const auto newest = log.newestOf(c, deviceId);
    const qint64 reached = vectors.entry(c, deviceId);
    // No own operation lies above the entry, so there is no gap to fill.
    if (!newest || newest->sequence <= reached) {
        return 0;
    }
    // The numbers present are read once, so the loop needs no query per number.
    QSet<qint64> held;
    for (const db::QueryRow& r : c.query(
             QStringLiteral("SELECT DISTINCT sequence FROM change_log WHERE device_id = ? AND sequence > ?"),
             {deviceId, reached})) {
        held.insert(r.at(0).toInt());
    }
    int filled = 0;
    // With the entry at 3, the newest at 8 and only 5 and 8 held, this fills 4, 6 and 7 and gives
    // 3. The newest number is in the log by definition, so the loop ends below it.
    for (qint64 sequence = reached + 1; sequence < newest->sequence; ++sequence) {
        if (held.contains(sequence)) {
            continue;
        }
        // A vacant operation names no item and has no payload; it only occupies its number.
        auto row = db::ChangeLogCompanion::insert(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                  QString(), sync::op::vacant, now, deviceId);
        row.sequence = sequence;
        log.insert(c, row);
        ++filled;
    }
    // This has to follow the inserts, so that the recount sees the filled numbers.
    vectors.recomputeContiguous(c, deviceId);
    return filled;
}

// Unlike the record functions, this one lets errors reach the caller.
QCoro::Task<int> ChangeLogService::fillOwnGaps()
{
    const auto alive = m_tasks.guard();
    const QString deviceId = co_await getDeviceId();
    alive.check();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Finding the gaps and filling them share one transaction, so they are committed or rolled
    // back together.
    auto pending = inTransaction(
        m_database, [deviceId, now](db::Connection& c) { return fillOwnGaps(c, deviceId, now); });
    co_return co_await pending;
}

QCoro::Task<int> ChangeLogService::clearAll()
{
    // One transaction empties all three tables, so the log never goes without its version vectors
    // and peer knowledge. Only the change_log count is returned.
    auto pending = inTransaction(m_database, [db = &m_database](db::Connection& c) {
        const int removed = db->changeLog().remove(c);
        db->versionVectors().remove(c);
        db->peerKnowledge().remove(c);
        return removed;
    });
    co_return co_await pending;
}

} // namespace quorvan
