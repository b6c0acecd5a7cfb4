/*
 * Stores directed links between items and marks the items at both ends as modified when a link is
 * added or removed. Writes go in a fixed order: the links row first, then touchItemsForSync for
 * item versions and the change log, then changed(). The public reads all go through select,
 * differing only in the condition they pass.
 */
#include "data/store/link_service.h"

#include "data/repositories/db_access.h"
#include "data/store/change_log_service.h"

#include <QDateTime>
#include <QUuid>

namespace quorvan {

namespace {
// These are spliced into the SQL text by select, so they must stay constants with exactly one
// placeholder for the bound id.
const QString kById = QStringLiteral("id = ?");
const QString kByFrom = QStringLiteral("from_id = ?");
const QString kByTo = QStringLiteral("to_id = ?");
} // namespace

LinkService::LinkService(db::AppDatabase& database, ChangeLogService& changeLog, QObject* parent)
    : QObject(parent), m_database(database), m_changeLog(changeLog)
{
}

QCoro::Task<void> LinkService::addLink(QString fromId, QString role, QString toId)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Counts UTF-16 units, not bytes: two 36-character ids and a 6-character role give 78.
    const qint64 size = fromId.size() + toId.size() + role.size();
    auto pending = onDb(m_database, [id, fromId, toId, role, now, size](db::Connection& c) {
        c.execute(
            QStringLiteral(
                "INSERT INTO links (id, from_id, to_id, role, created_at, size) VALUES (?, ?, ?, ?, ?, ?)"),
            {id, fromId, toId, role, now, size});
    });
    co_await pending;
    co_await touchItemsForSync(fromId, toId);
    Q_EMIT changed();
}

QCoro::Task<void> LinkService::removeLink(QString linkId)
{
    // Read before the delete, because the row is the source for the two item ids touched
    // afterwards.
    const QList<Link> found = co_await select(kById, linkId);
    auto pending2 = onDb(m_database, [linkId](db::Connection& c) {
        c.execute(QStringLiteral("DELETE FROM links WHERE id = ?"), {linkId});
    });
    co_await pending2;
    if (!found.isEmpty()) {
        co_await touchItemsForSync(found.first().fromId, found.first().toId);
    }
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
    // An empty condition makes select drop the WHERE clause and ignore the id.
    const QString none;
    co_return co_await select(none, none);
}

QCoro::Task<QList<Link>> LinkService::select(QString where, QString itemId)
{
    auto pending3 = onDb(m_database, [where, itemId](db::Connection& c) {
        const auto rows =
            c.query(QStringLiteral("SELECT id, from_id, to_id, role, created_at, size FROM links") +
                        (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where),
                    where.isEmpty() ? db::SqlArgs{} : db::SqlArgs{itemId});
        QList<Link> out;
        for (const auto& row : rows) {
            // Columns are read by position, so this order must match the SELECT list.
            out.append(Link{row.at(0).toText(), row.at(1).toText(), row.at(2).toText(), row.at(3).toText(),
                            row.at(4).toInt(), row.at(5).toInt()});
        }
        return out;
    });
    co_return co_await pending3;
}

QCoro::Task<void> LinkService::touchItemsForSync(QString firstId, QString secondId)
{
    QStringList ids(1, firstId);
    // A self-link touches its item once, raising version by 1 rather than 2.
    if (secondId != firstId) {
        ids.append(secondId);
    }
    for (const auto& id : ids) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        auto pending4 = onDb(m_database, [id, now](db::Connection& c) {
            return c.execute(
                QStringLiteral("UPDATE items SET version = version + 1, last_modified = ? WHERE id = ?"),
                {now, id});
        });
        const int touched = co_await pending4;
        // An id with no items row updates nothing and gets no change log entry.
        if (touched > 0) {
            co_await m_changeLog.recordItemTouch(id);
        }
    }
}

} // namespace quorvan
