#include "store/records/link_service.h"

#include "database/db/db_access.h"
#include "database/models/item_store_log.h"
#include "store/records/change_log_service.h"

#include <QDateTime>
#include <QUuid>

namespace quorvan {

namespace {
const QString kById = QStringLiteral("id = ?");
const QString kByFrom = QStringLiteral("from_id = ?");
const QString kByTo = QStringLiteral("to_id = ?");

// On the worker, inside the link change's transaction: each end that exists is raised and gets
// one "update" operation. Recording never fails the change: a failure rolls back only the
// touches (a savepoint) and is logged.
QList<ChangeOperation> touchEnds(db::Connection& c, const db::AppDatabase& database, const QString& fromId,
                                 const QString& toId, const QString& deviceId, qint64 now)
{
    try {
        db::Transaction record(c);
        QList<ChangeOperation> ops;
        for (const QString& id : fromId == toId ? QStringList{fromId} : QStringList{fromId, toId}) {
            if (database.items().touchEdited(c, id, now, deviceId) > 0) {
                ops.append(ChangeLogService::newOperation(id, QStringLiteral("update"), std::nullopt));
            }
        }
        ChangeLogService::append(c, deviceId, ops, now);
        record.commit();
        return ops;
    } catch (const std::exception& e) {
        qCWarning(lcItemStore).noquote()
            << "LinkService: touching the linked items failed (non-fatal): " + QString::fromUtf8(e.what());
        return {};
    }
}
} // namespace

LinkService::LinkService(db::AppDatabase& database, ChangeLogService& changeLog, QObject* parent)
    : QObject(parent), m_database(database), m_changeLog(changeLog)
{
}

QCoro::Task<void> LinkService::addLink(QString fromId, QString role, QString toId)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    auto row = db::LinksCompanion::insert(id, fromId, toId, role, now);
    row.size = qint64(fromId.size() + toId.size() + role.size());
    const QString deviceId = co_await m_changeLog.getDeviceId();
    // The link, both ends' touches and their operations: one transaction.
    auto pending =
        inTransaction(m_database, [db = &m_database, row, fromId, toId, deviceId, now](db::Connection& c) {
            db->links().insert(c, row);
            return touchEnds(c, *db, fromId, toId, deviceId, now);
        });
    const QList<ChangeOperation> recorded = co_await pending;
    m_changeLog.announce(recorded);
    Q_EMIT changed();
}

QCoro::Task<void> LinkService::removeLink(QString linkId)
{
    const QString deviceId = co_await m_changeLog.getDeviceId();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    auto pending = inTransaction(m_database, [db = &m_database, linkId, deviceId, now](db::Connection& c) {
        const auto found = db->links().selectOne(c, kById, {linkId});
        if (!found) {
            return QList<ChangeOperation>();
        }
        db->links().remove(c, kById, {linkId});
        return touchEnds(c, *db, found->fromId, found->toId, deviceId, now);
    });
    const QList<ChangeOperation> recorded = co_await pending;
    m_changeLog.announce(recorded);
    Q_EMIT changed();
}

QCoro::Task<QList<Link>> LinkService::getForwardLinks(QString itemId)
{
    co_return co_await select(kByFrom, itemId);
}

QCoro::Task<QList<Link>> LinkService::getReverseLinks(QString itemId)
{
    co_return co_await select(kByTo, itemId);
}

QCoro::Task<QList<Link>> LinkService::getAllLinks()
{
    const QString none;
    co_return co_await select(none, none);
}

QCoro::Task<QList<Link>> LinkService::select(QString where, QString itemId)
{
    auto pending3 = onDb(m_database, [db = &m_database, where, itemId](db::Connection& c) {
        QList<Link> out;
        for (const db::Link& row :
             db->links().select(c, where, where.isEmpty() ? db::SqlArgs{} : db::SqlArgs{itemId})) {
            out.append(Link{row.id, row.fromId, row.toId, row.role, row.createdAt, row.size});
        }
        return out;
    });
    co_return co_await pending3;
}

} // namespace quorvan
