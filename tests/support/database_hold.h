#pragma once

#include "database/db/app_database.h"

#include <QFuture>
#include <QSemaphore>

namespace quorvan::test {

// Holds the database's worker with a job of its own, so that the jobs queued behind it wait until
// release(): the way to keep a load or a write under way while the test does something beside it.
class DatabaseHold {
  public:
    explicit DatabaseHold(db::AppDatabase& database)
        : m_holding(database.run([this](db::Connection&) { m_release.acquire(); }))
    {
    }
    ~DatabaseHold() { release(); }
    DatabaseHold(const DatabaseHold&) = delete;
    DatabaseHold& operator=(const DatabaseHold&) = delete;

    // Lets the worker go on; the held job has ended once this returns.
    void release()
    {
        if (m_released) {
            return;
        }
        m_released = true;
        m_release.release();
        m_holding.waitForFinished();
    }

  private:
    QSemaphore m_release;
    bool m_released = false;
    QFuture<void> m_holding;
};

} // namespace quorvan::test
