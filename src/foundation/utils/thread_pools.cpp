#include "foundation/utils/thread_pools.h"

#include "foundation/worker/background_threads.h"

#include <QCoreApplication>
#include <QThread>

namespace quorvan {

namespace {

thread_local const QThreadPool* tJobPool = nullptr;
thread_local bool tFanOutItem = false;

QThreadPool& makePool(QThreadPool& pool, const char* name)
{
    pool.setObjectName(QString::fromLatin1(name));
    // QThreadPool starts with the CPUs this process may use (its affinity, a container's CPU
    // set): one CPU gives one thread, which is what a small machine gets too.
    pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
    registerBackgroundPool(pool);
    return pool;
}

} // namespace

QThreadPool& jobPool()
{
    static QThreadPool pool;
    static QThreadPool& made = makePool(pool, "quorvan jobs");
    return made;
}

QThreadPool& fanOutPool()
{
    static QThreadPool pool;
    static QThreadPool& made = makePool(pool, "quorvan fan-out");
    return made;
}

namespace pool_detail {

bool runsJobOf(const QThreadPool& pool)
{
    return tJobPool == &pool;
}

bool inFanOutItem()
{
    return tFanOutItem;
}

bool mayWaitForFanOut()
{
    if (tFanOutItem) {
        return false;
    }
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() != app->thread();
}

JobMark::JobMark(const QThreadPool& pool) : m_outer(tJobPool)
{
    noteBackgroundThread();
    tJobPool = &pool;
}

JobMark::~JobMark()
{
    tJobPool = m_outer;
}

FanOutMark::FanOutMark() : m_outer(tFanOutItem)
{
    noteBackgroundThread();
    tFanOutItem = true;
}

FanOutMark::~FanOutMark()
{
    tFanOutItem = m_outer;
}

} // namespace pool_detail

} // namespace quorvan
