#include "foundation/worker/background_threads.h"

#include <QMutex>
#include <QThreadPool>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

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
// Pooled threads that ran a job and were not yet seen gone (guarded by poolsMutex).
std::vector<pid_t>& notedThreads()
{
    static std::vector<pid_t> noted;
    return noted;
}

// The calling thread was noted already, or is one its owner waits for.
thread_local bool tSeen = false;

bool threadListed(pid_t tid)
{
    // Signal 0 only asks whether the thread still exists in this process.
    return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}
} // namespace

void registerBackgroundPool(QThreadPool& pool)
{
    const QMutexLocker lock(&poolsMutex());
    pools().push_back(&pool);
}

pid_t currentKernelThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

void noteBackgroundThread()
{
    if (tSeen) {
        return;
    }
    tSeen = true;
    const pid_t self = currentKernelThreadId();
    if (self == getpid()) {
        return; // the main thread, which a map may borrow, ends with the process
    }
    const QMutexLocker lock(&poolsMutex());
    // Pool threads end when idle for a while, and the kernel hands their ids out again: what is
    // gone leaves the list, so it stays as short as the threads alive.
    std::vector<pid_t>& noted = notedThreads();
    std::erase_if(noted, [self](pid_t tid) { return tid == self || !threadListed(tid); });
    noted.push_back(self);
}

pid_t noteOwnedThread()
{
    tSeen = true;
    return currentKernelThreadId();
}

bool waitUntilThreadGone(pid_t tid, QDeadlineTimer deadline)
{
    if (tid <= 0) {
        return true;
    }
    if (tid == currentKernelThreadId()) {
        return false; // asked by the thread itself, which cannot wait for its own end
    }
    // The kernel tells no one when a detached thread is gone, and what is left of its exit is a
    // matter of microseconds: a short sleep between looks lets it run even on a single CPU.
    while (threadListed(tid)) {
        if (deadline.hasExpired()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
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
    std::vector<pid_t> noted;
    {
        const QMutexLocker lock(&poolsMutex());
        noted.swap(notedThreads());
    }
    const QDeadlineTimer deadline(5000);
    std::erase_if(noted, [&deadline](pid_t tid) { return waitUntilThreadGone(tid, deadline); });
    // One that a job started while the pools ended is still there: a later stop waits for it.
    const QMutexLocker lock(&poolsMutex());
    notedThreads().insert(notedThreads().end(), noted.begin(), noted.end());
}

} // namespace quorvan
