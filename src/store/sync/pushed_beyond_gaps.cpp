/*
 * Remembers what each peer already took above a gap, so that a later push can start higher. A push
 * calls pushFrom for its starting vector and, once through, pushed with the numbers it reached;
 * the row bound kept in m_pushStartedAt links the two calls.
 */
#include "store/sync/pushed_beyond_gaps.h"

#include "database/db/app_database.h"

#include <QCoro/QCoroFuture>

namespace quorvan::sync {

QCoro::Task<VersionVector> PushedBeyondGaps::pushFrom(QString peerId, VersionVector peerVector)
{
    struct Checked {
        qint64 rowBound = 0;
        QHash<QString, Mark> kept;
    };
    const QHash<QString, Mark> marks = m_marks.value(peerId);
    // The check and the bound are read together, so that no row falls between them.
    const Checked checked = co_await m_database.run([marks, peerVector](db::Connection& c) {
        Checked out;
        out.rowBound = c.queryValue(QStringLiteral("SELECT COALESCE(MAX(rowid), 0) FROM change_log"))
                           .value_or(db::SqlValue(qint64(0)))
                           .toInt();
        for (auto it = marks.cbegin(); it != marks.cend(); ++it) {
            const Mark& mark = it.value();
            if (peerVector.at(it.key()) != mark.peerEntry) {
                continue;
            }
            // Take a mark with entry 5, reached 9 and row bound 100: operation 7 stored at row 101
            // was not in that push, so the mark is dropped and the next push starts from 5.
            const bool arrived =
                c.queryValue(QStringLiteral("SELECT 1 FROM change_log WHERE device_id = ? AND sequence > ? "
                                            "AND sequence <= ? AND rowid > ? LIMIT 1"),
                             {it.key(), mark.peerEntry, mark.reached, mark.rowBound})
                    .has_value();
            if (!arrived) {
                out.kept.insert(it.key(), mark);
            }
        }
        return out;
    });
    m_pushStartedAt.insert(peerId, checked.rowBound);
    if (checked.kept.isEmpty()) {
        m_marks.remove(peerId);
    } else {
        m_marks.insert(peerId, checked.kept);
    }
    VersionVector from = peerVector;
    for (auto it = checked.kept.cbegin(); it != checked.kept.cend(); ++it) {
        from.raise(it.key(), it.value().reached);
    }
    co_return from;
}

void PushedBeyondGaps::pushed(const QString& peerId, const VersionVector& peerVector,
                              const VersionVector& reached)
{
    const auto started = m_pushStartedAt.constFind(peerId);
    // The bound is used up by one call, so each pushed needs its own pushFrom. After a forget in
    // between there is no bound, and no mark is set.
    if (started == m_pushStartedAt.cend()) {
        return;
    }
    const qint64 rowBound = *started;
    m_pushStartedAt.erase(started);
    QHash<QString, Mark>& marks = m_marks[peerId];
    for (auto it = reached.entries().cbegin(); it != reached.entries().cend(); ++it) {
        const qint64 entry = peerVector.at(it.key());
        if (it.value() > entry) {
            // The bound predates the push's selection, so a row arriving meanwhile within the
            // range has a higher rowid and undoes the mark at the next pushFrom.
            marks.insert(it.key(), Mark{entry, it.value(), rowBound});
        }
    }
    if (marks.isEmpty()) {
        m_marks.remove(peerId);
    }
}

void PushedBeyondGaps::forget(const QString& peerId)
{
    m_marks.remove(peerId);
    m_pushStartedAt.remove(peerId);
}

} // namespace quorvan::sync
