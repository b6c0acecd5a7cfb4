#pragma once

#include "store/sync/version_vector.h"

#include <QCoro/QCoroTask>
#include <QHash>

namespace quorvan::db {
class AppDatabase;
} // namespace quorvan::db

namespace quorvan::sync {

// What pushes gave each peer of an origin beyond the peer's unbroken run of it. A peer's version
// vector names only that run, so operations above a gap it cannot close yet (its missing numbers
// held by a device that stays off, as after a restore) would be offered again by every run, the
// more the longer the gap stays. A mark says: the peer took every operation of the origin this
// device held up to `reached`; it holds while the peer's entry stays where it was and no
// operation of the origin up to there has arrived here since. Kept in memory: after a restart
// the first run offers them once more.
class PushedBeyondGaps {
  public:
    explicit PushedBeyondGaps(db::AppDatabase& database) : m_database(database) {}

    // The vector a push to the peer selects from: the peer's, raised where a mark still holds.
    // Marks that no longer hold are dropped.
    QCoro::Task<VersionVector> pushFrom(QString peerId, VersionVector peerVector);
    // After every page of the push went through: how far it reached in each origin.
    void pushed(const QString& peerId, const VersionVector& peerVector, const VersionVector& reached);
    // A full sync offers everything, and a peer that went back to a backup lacks what it took.
    void forget(const QString& peerId);

  private:
    struct Mark {
        qint64 peerEntry = 0;
        qint64 reached = 0;
        // Change-log rows past this one arrived after the push that set the mark.
        qint64 rowBound = 0;
    };
    db::AppDatabase& m_database;
    QHash<QString, QHash<QString, Mark>> m_marks;
    // The newest change-log row when the peer's current push began.
    QHash<QString, qint64> m_pushStartedAt;
};

} // namespace quorvan::sync
