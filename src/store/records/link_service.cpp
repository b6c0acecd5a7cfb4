/*
 * Adds, removes and reads links between items. A write first awaits the device id, then changes
 * the links, touches the items at their ends and appends the change-log operations in one
 * transaction. Only when that has completed are the operations announced and changed() emitted, so
 * listeners hear of stored data. The read methods share select, which takes a condition or an
 * empty string for all links.
 */
#include "store/records/link_service.h"

#include "database/db/db_access.h"
#include "database/models/item_store_log.h"
#include "store/records/change_log_service.h"

#include <QDateTime>
#include <QUuid>

namespace quorvan {

namespace {
// Each condition has exactly one placeholder, matching the single argument that select and
// removeLink bind.
const QString kById = QStringLiteral("id = ?");
const QString kByFrom = QStringLiteral("from_id = ?");
const QString kByTo = QStringLiteral("to_id = ?");

// On the worker, inside the link change's transaction: each end that exists is raised and gets
// one "update" operation, however many of the change's links it holds. Recording never fails the
// change: a failure rolls back only the touches (a savepoint) and is logged.
QList<ChangeOperation> touchEnds(db::Connection& c, const db::AppDatabase& database, const QStringList& ends,
                                 const QString& deviceId, qint64 now)
{
    try {
        db::Transaction record(c);
        QList<ChangeOperation> ops;
        QStringList unique = ends;
        // Adding A to B and A to C gives the ends A, B, A, C; reduced to A, B, C, they raise A
        // once.
        unique.removeDuplicates();
        for (const QString& id : unique) {
            if (database.items().touchEdited(c, id, now, deviceId) > 0) {
                ops.append(ChangeLogService::newOperation(id, QStringLiteral("update"), std::nullopt));
            }
        }
        ChangeLogService::append(c, deviceId, ops, now);
        record.commit();
        // Returned instead of announced here, because the caller's transaction can still roll
        // back.
        return ops;
    } catch (const std::exception& e) {
        qCWarning(lcItemStore).noquote()
            << "LinkService: touching the linked items failed (non-fatal): " + QString::fromUtf8(e.what());
        // With an empty list the caller's transaction goes on and commits the link change without
        // any operation.
        return {};
    }
}

} // namespace

// For a copy C of A, with links A to B and D to A, the result is C to B and D to C. The ids stay
// empty because addLinks makes new ones. A link from A to itself, present in both lists, becomes C
// to A and A to C.
QList<Link> linksOfCopy(const QString& copyId, const QList<Link>& forward, const QList<Link>& reverse)
{
    QList<Link> links;
    for (const Link& link : forward) {
        links.append(Link{QString(), copyId, link.toId, link.role});
    }
    for (const Link& link : reverse) {
        links.append(Link{QString(), link.fromId, copyId, link.role});
    }
    return links;
}

LinkService::LinkService(db::AppDatabase& database, ChangeLogService& changeLog, QObject* parent)
    : QObject(parent), m_database(database), m_changeLog(changeLog)
{
}

QCoro::Task<void> LinkService::addLink(QString fromId, QString role, QString toId)
{
    // Link takes both ends before the role, unlike this method's own parameter order.
    co_await addLinks({Link{QString(), std::move(fromId), std::move(toId), std::move(role)}});
}

QCoro::Task<void> LinkService::addLinks(QList<Link> links)
{
    if (links.isEmpty()) {
        co_return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<db::LinksCompanion> rows;
    QStringList ends;
    for (const Link& link : links) {
        auto row = db::LinksCompanion::insert(QUuid::createUuid().toString(QUuid::WithoutBraces), link.fromId,
                                              link.toId, link.role, now);
        // Counts UTF-16 code units, not bytes: ends of 2 and 3 units with a role of 10 give 15.
        row.size = qint64(link.fromId.size() + link.toId.size() + link.role.size());
        rows.append(row);
        ends << link.fromId << link.toId;
    }
    // Awaited before the transaction, whose callback is an ordinary function and cannot await.
    const QString deviceId = co_await m_changeLog.getDeviceId();
    // The links, their ends' touches and their operations: one transaction, so that no reader
    // sees some of the links without the others.
    auto pending =
        inTransaction(m_database, [db = &m_database, rows, ends, deviceId, now](db::Connection& c) {
            for (const db::LinksCompanion& row : rows) {
                db->links().insert(c, row);
            }
            return touchEnds(c, *db, ends, deviceId, now);
        });
    const QList<ChangeOperation> recorded = co_await pending;
    // If the transaction throws, the await above rethrows, and neither the announcement nor the
    // signal happens.
    m_changeLog.announce(recorded);
    Q_EMIT changed();
}

QCoro::Task<void> LinkService::removeLink(QString linkId)
{
    const QString deviceId = co_await m_changeLog.getDeviceId();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    auto pending = inTransaction(m_database, [db = &m_database, linkId, deviceId, now](db::Connection& c) {
        // Read before the removal, since the row is the only source here for the two ends to
        // touch. An unknown id changes nothing and gives no operations, though changed() is still
        // emitted.
        const auto found = db->links().selectOne(c, kById, {linkId});
        if (!found) {
            return QList<ChangeOperation>();
        }
        db->links().remove(c, kById, {linkId});
        return touchEnds(c, *db, {found->fromId, found->toId}, deviceId, now);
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
    // An empty condition makes select bind no argument and return every link.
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
