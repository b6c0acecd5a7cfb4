#pragma once

#include "store/sync/version_vector.h"

#include <QCoro/QCoroTask>
#include <QMap>

namespace quorvan::db {
class AppDatabase;
}

namespace quorvan::sync {

// This device's version vector (version_vectors) and its peers' stored vectors (peer_knowledge).
class VersionVectorService {
  public:
    explicit VersionVectorService(db::AppDatabase& database) : m_database(database) {}

    QCoro::Task<VersionVector> localVector() const;
    // Recomputes and stores the contiguous end of one origin's sequences; gives it.
    QCoro::Task<qint64> recomputeContiguous(QString origin) const;
    // Every origin present in the change log, one after the other.
    QCoro::Task<void> recomputeAll() const;
    // Throws SyncDataError when a stored vector is not valid JSON.
    QCoro::Task<QMap<QString, VersionVector>> allPeerVectors() const;
    QCoro::Task<void> clearPeerVector(QString peerId) const;

  private:
    db::AppDatabase& m_database;
};

// File operations that arrived without their payload, to be fetched again.
class ChangelogHoles {
  public:
    explicit ChangelogHoles(db::AppDatabase& database) : m_database(database) {}
    // Per origin, the lowest sequence among its holes; origins without holes are absent.
    QCoro::Task<QMap<QString, qint64>> lowestPerOrigin() const;

  private:
    db::AppDatabase& m_database;
};

} // namespace quorvan::sync
