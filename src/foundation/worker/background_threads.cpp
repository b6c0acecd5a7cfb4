#include "foundation/worker/background_threads.h"

#include <QMutex>
#include <QThreadPool>

#include <vector>

namespace quorvan {

namespace {
QMutex& poolsMutex()
{
    static QMutex mutex;
    return mutex;
}
std::vector<QThreadPool*>& pools()
{
    static std::vector<QThreadPool*> registered;
    return registered;
}
} // namespace

void registerBackgroundPool(QThreadPool& pool)
{
    const QMutexLocker lock(&poolsMutex());
    pools().push_back(&pool);
}

void stopBackgroundThreads()
{
    // Each waits for its running jobs, then ends every one of its threads.
    QThreadPool::globalInstance()->waitForDone();
    std::vector<QThreadPool*> registered;
    {
        const QMutexLocker lock(&poolsMutex());
        registered = pools();
    }
    for (QThreadPool* pool : registered) {
        pool->waitForDone();
    }
}

} // namespace quorvan
