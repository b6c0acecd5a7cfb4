/*
 * Keeps directed, role-labelled links between items in the links table and lets the items at both
 * ends take part in sync. Adding or removing a link first changes the table, then raises the
 * version of the affected items and records them in the change log, and finally emits changed().
 * The lookups share one query helper that differs only in its filter. Database work is handed to
 * onDb() in lambdas that capture their values by copy.
 */
#include "domain/logic/link_service.h"

#include "data/repositories/db_access.h"
#include "domain/logic/change_log_service.h"

#include <QDateTime>
#include <QUuid>

namespace quorvan {

LinkService::LinkService(db::AppDatabase& database, ChangeLogService& changeLog, QObject* parent)
    : QObject(parent), m_database(database), m_changeLog(changeLog)
{
}

QCoro::Task<void> LinkService::addLink(QString fromId, QString role, QString toId)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Counts UTF-16 units, not bytes: two 36-character ids and the role "parent" give 78.
    const qint64 size = fromId.size() + toId.size() + role.size();
    co_await onDb(m_database, [id, fromId, toId, role, now, size](db::Connection& c) {
        c.execute(QStringLiteral("INSERT INTO links (id, from_id, to_id, role, created_at, size) VALUES (?, ?, ?, ?, ?, ?)"),
                  {id, fromId, toId, role, now, size});
    });
    co_await touchItemsForSync(fromId, toId);
    Q_EMIT changed();
}

QCoro::Task<void> LinkService::removeLink(QString linkId)
{
    // The row must be read before it is deleted, because its two item ids are needed afterwards.
    // For an unknown id no item is touched, yet changed() is still emitted.
    const QList<Link> found = co_await select(QStringLiteral("id = ?"), linkId);
    co_await onDb(m_database,
                  [linkId](db::Connection& c) { c.execute(QStringLiteral("DELETE FROM links WHERE id = ?"), {linkId}); });
    if (!found.isEmpty()) {
        co_await touchItemsForSync(found.first().fromId, found.first().toId);
    }
    Q_EMIT changed();
}

QCoro::Task<QList<Link>> LinkService::getForwardLinks(QString itemId)
{
    co_return co_await select(QStringLiteral("from_id = ?"), itemId);
}

QCoro::Task<QList<Link>> LinkService::getReverseLinks(QString itemId)
{
    co_return co_await select(QStringLiteral("to_id = ?"), itemId);
}

QCoro::Task<QList<Link>> LinkService::getAllLinks()
{
    co_return co_await select(QString(), QString());
}

// The where text becomes part of the SQL, so callers pass fixed fragments with one placeholder and
// the value is bound separately. An empty where drops both filter and argument, keeping their
// number equal. The selected columns must stay in the order in which Link is filled. No row order
// is requested.
QCoro::Task<QList<Link>> LinkService::select(QString where, QString itemId)
{
    co_return co_await onDb(m_database, [where, itemId](db::Connection& c) {
        const auto rows = c.query(QStringLiteral("SELECT id, from_id, to_id, role, created_at, size FROM links") +
                                      (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where),
                                  where.isEmpty() ? db::SqlArgs{} : db::SqlArgs{itemId});
        QList<Link> out;
        for (const auto& row : rows) {
            out.append(Link{row.at(0).toText(), row.at(1).toText(), row.at(2).toText(), row.at(3).toText(),
                            row.at(4).toInt(), row.at(5).toInt()});
        }
        return out;
    });
}

QCoro::Task<void> LinkService::touchItemsForSync(QString firstId, QString secondId)
{
    QStringList ids(1, firstId);
    // A link from an item to itself must raise its version once, not twice.
    if (secondId != firstId) {
        ids.append(secondId);
    }
    for (const auto& id : ids) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const int touched = co_await onDb(m_database, [id, now](db::Connection& c) {
            return c.execute(QStringLiteral("UPDATE items SET version = version + 1, last_modified = ? WHERE id = ?"),
                             {now, id});
        });
        // An id without a row in items updates nothing and so gets no change log entry.
        if (touched > 0) {
            co_await m_changeLog.recordItemTouch(id);
        }
    }
}

} // namespace quorvan
