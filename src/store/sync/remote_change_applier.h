#pragma once

#include "store/sync/sync_change.h"

#include <QCoro/QCoroTask>
#include <QSet>

#include <optional>

namespace quorvan::db {
class AppDatabase;
class Connection;
} // namespace quorvan::db

namespace quorvan::sync {

// What one applied batch did: the items it changed (to re-index) and the items whose incoming
// change lost to the local row or was refused as unbound (the run's conflict count).
struct BatchOutcome {
    QSet<QString> appliedItemIds;
    QSet<QString> keptItemIds;
    // Set when an operation collides with another one this device holds under the same origin
    // and sequence; nothing of the batch was applied then.
    std::optional<QString> collidingOpId;
};

// Applies a batch of operations received from an own device, all in one transaction: items
// under the conflict rule, attachments, shares and contacts through their appliers, each
// operation recorded in the change log and each origin's version-vector entry recomputed once.
// Shared by the pulling engine and the server that takes pushes. Any failure (a malformed body,
// strict Base64, inconsistent ids, a database error) rolls the whole batch back.
class RemoteChangeApplier {
  public:
    // What becomes of an operation held here already. Normally it is passed over. A full sync
    // the user starts also settles each item whose row here differs from the sender's row the
    // operation carries: the state the conflict rule prefers stays, on both sides alike, the
    // change log as it is. It repairs rows that no longer follow from the log (as an earlier
    // version's restore left them).
    enum class HeldOperations { skip, settleRows };

    explicit RemoteChangeApplier(db::AppDatabase& database) : m_database(database) {}

    // One database job; the outcome's sets are those of the committed batch.
    QCoro::Task<BatchOutcome> applyBatch(QList<SyncChange> changes, QString ownDeviceId,
                                         HeldOperations held = HeldOperations::skip) const;
    // The same inside the caller's transaction on the database worker.
    static BatchOutcome applyBatch(db::Connection& c, const QList<SyncChange>& changes,
                                   const QString& ownDeviceId, HeldOperations held = HeldOperations::skip);
    // The tables a batch may write, as announced to the screens.
    static const QStringList& writtenTables();

    // True when the change's origin and sequence name another operation held here.
    static bool collidesWithLocalStream(db::Connection& c, const SyncChange& change);
    // Records an item change without applying it (null payload); the caller recomputes the vector.
    static void recordChangelogOnly(db::Connection& c, const SyncChange& change);

  private:
    db::AppDatabase& m_database;
};

} // namespace quorvan::sync
