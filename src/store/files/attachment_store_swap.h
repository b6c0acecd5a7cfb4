#pragma once

// A restore replaces the whole attachment store: the restored store is staged beside the current
// one, its rows are committed, and then the staged store is put in place. The swap is owed from
// that commit on, so the same transaction records it; a process that dies before the swap is done
// has it finished at the next start, before anything reads the store. A staging folder without a
// record is what a restore that never committed left, and goes.

#include <QFuture>
#include <QString>

#include <functional>

namespace quorvan::db {
class AppDatabase;
class Connection;
} // namespace quorvan::db

namespace quorvan {

class AttachmentStoreSwap {
  public:
    // The steps between the renames, for the test seam that stops a process there.
    enum class Step { movedAside, putInPlace, oldRemoved };
    using StepHook = std::function<void(Step)>;

    // `root` is the store's path (SecureFileStorage::rootPath()).
    explicit AttachmentStoreSwap(QString root) : m_root(std::move(root)) {}

    const QString& root() const { return m_root; }
    // Where the restored store is staged, and where the old one waits while it is swapped out.
    QString stagingDir() const { return m_root + QStringLiteral(".restoring"); }
    QString replacedDir() const { return m_root + QStringLiteral(".replaced"); }

    // An empty, owner-only staging folder, whatever an earlier attempt left there. Throws
    // FileStoreError when it cannot be made.
    void makeStagingDir() const;

    // Inside the restore's transaction, once its rows are written: the swap is owed from the
    // commit on.
    static void recordOwed(db::Connection& c, const db::AppDatabase& database);
    // Puts the staged store in place and removes the old one. Every step can be taken again from
    // wherever a dead process left it: the staged store stays whole until its rename, and the old
    // one is never needed once the rows are committed. Throws FileStoreError when a rename fails.
    void perform(const StepHook& stopAt = {}) const;
    // Drops the record once perform() is done.
    static QFuture<void> forget(db::AppDatabase& database);

    // At start: finishes the swap a record owes and drops the record, or removes a staging folder
    // no record owns; a leftover old store goes in either case. Queued on the database's worker
    // before anything of the store is made, it runs before every later job of that database, so
    // every reader of the store, which reads its rows first, finds the store whole. Never fails.
    QFuture<void> finishInterrupted(db::AppDatabase& database) const;

  private:
    QString m_root;
};

} // namespace quorvan
