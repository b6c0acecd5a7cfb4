#pragma once

#include <QSemaphore>
#include <QThreadPool>

namespace quorvan::test {

// Holds every thread of the global thread pool, so that work handed to it waits in the pool's
// queue until release(): the way to let an owner go while its work is still on the way. Releasing
// waits until the pool has run what it held, so its answers are posted once this returns.
class PoolHold {
  public:
    PoolHold() : m_threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < m_threads; ++i) {
            QThreadPool::globalInstance()->start([this] {
                m_holding.release();
                m_release.acquire();
            });
        }
        m_holding.acquire(m_threads);
    }
    ~PoolHold() { release(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

    void release()
    {
        if (m_released) {
            return;
        }
        m_released = true;
        m_release.release(m_threads);
        QThreadPool::globalInstance()->waitForDone();
    }

  private:
    const int m_threads;
    bool m_released = false;
    QSemaphore m_holding;
    QSemaphore m_release;
};

} // namespace quorvan::test
