#pragma once

#include "store/sync/sync_change.h"
#include "store/sync/version_vector.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>

#include <optional>

namespace quorvan::db {
class AppDatabase;
class Connection;
struct ChangeLogData;
} // namespace quorvan::db

namespace quorvan::sync {

// One page of the operations a peer lacks, and how far it reached in each origin's stream
// (rows that produced no wire change count too, so they are not offered again).
struct ChangelogPage {
    QList<SyncChange> changes;
    bool hasMore = false;
    QMap<QString, qint64> maxSequencePerDevice;
};

// Picks, for a peer's version vector, the change-log operations it lacks, ordered by origin
// and sequence, bounded by a count and by an estimated body size.
class ChangelogSelector {
  public:
    static constexpr qint64 kSizeBudget = 4 * 1024 * 1024;
    static constexpr qint64 kBaseEstimate = 256;
    static constexpr qint64 kLinkEstimate = 192;
    static constexpr qint64 kShareEstimate = 512;
    static constexpr qint64 kContactEstimate = 1024;
    static constexpr qint64 kFileEstimate = 128;

    explicit ChangelogSelector(db::AppDatabase& database) : m_database(database) {}

    // limit absent, zero or negative: no count limit.
    QCoro::Task<ChangelogPage> select(VersionVector peer, std::optional<int> limit = std::nullopt) const;
    // The same on the database worker.
    static ChangelogPage select(db::Connection& c, const VersionVector& peer, std::optional<int> limit);

    static qint64 estimateSize(const SyncChange& change);
    // The JSON object a stored payload holds, or none.
    static std::optional<Json> decodePayload(const std::optional<QByteArray>& payload);

  private:
    db::AppDatabase& m_database;
};

} // namespace quorvan::sync
