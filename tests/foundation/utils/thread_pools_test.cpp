#include "foundation/utils/off_thread.h"
#include "foundation/utils/thread_pools.h"
#include "foundation/worker/background_threads.h"
#include "foundation/worker/worker_service.h"
#include "support/await_task.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>

namespace quorvan {
namespace {

using namespace std::chrono_literals;

template <class T> QCoro::Task<T> awaited(QFuture<T> future)
{
    co_return co_await future;
}

// Every result of a map, once it has ended.
template <class T> QCoro::Task<QList<T>> allOf(QFuture<T> future)
{
    co_await QFuture<void>(future);
    co_return future.results();
}

// What a machine with one CPU gives the process: one thread in each pool.
class OneThreadPools : public ::testing::Test {
  protected:
    void SetUp() override
    {
        jobPool().setMaxThreadCount(1);
        fanOutPool().setMaxThreadCount(1);
    }
    void TearDown() override
    {
        jobPool().setMaxThreadCount(m_jobs);
        fanOutPool().setMaxThreadCount(m_fanOut);
    }

  private:
    int m_jobs = jobPool().maxThreadCount();
    int m_fanOut = fanOutPool().maxThreadCount();
};

QList<int> numbers(int count)
{
    QList<int> out(count);
    std::iota(out.begin(), out.end(), 0);
    return out;
}

TEST_F(OneThreadPools, JobsWaitForTheirMapsAndForTheJobsTheyStartWithoutFreezing)
{
    // Two jobs at once, each waiting for a map whose items map again, and for a job of its own.
    auto job = [](int base) {
        return offThread([base] {
            const QList<int> sums = mappedInParallel<QList<int>>(numbers(50), [base](int i) {
                const QList<int> inner =
                    mappedInParallel<QList<int>>(numbers(4), [i](int j) { return i + j; });
                return base + std::accumulate(inner.begin(), inner.end(), 0);
            });
            QList<int> squares = numbers(50);
            mapInParallel(squares, [](int& n) { n *= n; });
            const int started = offThread([] { return 7; }).result();
            return std::accumulate(sums.begin(), sums.end(), 0) +
                   std::accumulate(squares.begin(), squares.end(), 0) + started;
        });
    };
    auto first = job(0);
    auto second = job(1000);
    // sum over i < 50 of (4i + 6) plus base * 50, the squares below 50, and the job's 7.
    const int expected = 4 * 1225 + 6 * 50 + 40425 + 7;
    EXPECT_EQ(test::awaitTask(awaited(first), 20s), expected);
    EXPECT_EQ(test::awaitTask(awaited(second), 20s), expected + 50 * 1000);
}

TEST_F(OneThreadPools, OurWorkNeitherQueuesBehindQtsGlobalPoolNorHoldsItsThreads)
{
    // Qt's painter splits image work on the global pool and the painting thread waits for it:
    // our jobs run while that pool is full, and the pool runs while every thread of ours is busy.
    QThreadPool& global = *QThreadPool::globalInstance();
    // Shared with the jobs, which may still be leaving a semaphore when the test has gone on.
    const auto globalHeld = std::make_shared<QSemaphore>();
    const auto globalBusy = std::make_shared<QSemaphore>();
    const int globalThreads = global.maxThreadCount();
    for (int i = 0; i < globalThreads; ++i) {
        global.start([globalHeld, globalBusy] {
            globalBusy->release();
            globalHeld->acquire();
        });
    }
    globalBusy->acquire(globalThreads);
    auto mapped =
        offThread([] { return mappedInParallel<QList<int>>(numbers(20), [](int i) { return i * 2; }); });
    const QList<int> doubled = test::awaitTask(awaited(mapped), 20s);
    EXPECT_EQ(doubled.size(), 20);
    EXPECT_EQ(doubled.last(), 38);
    const QList<int> awaitedMap =
        test::awaitTask(allOf(mappedOnFanOut(numbers(20), [](int i) { return i + 1; })), 20s);
    EXPECT_EQ(awaitedMap.last(), 20);
    globalHeld->release(globalThreads);
    EXPECT_TRUE(global.waitForDone(20000));

    const auto ourHeld = std::make_shared<QSemaphore>();
    auto holding = offThread([ourHeld] { ourHeld->acquire(); });
    const auto paintDone = std::make_shared<QSemaphore>();
    global.start([paintDone] { paintDone->release(); });
    EXPECT_TRUE(paintDone->tryAcquire(1, 20000));
    ourHeld->release();
    test::awaitTask(awaited(holding), 20s);
}

TEST(ThreadPools, TheMainThreadRunsAMapItselfInsteadOfWaitingForOne)
{
    QThread* const here = QThread::currentThread();
    const QList<bool> onMain =
        mappedInParallel<QList<bool>>(numbers(8), [here](int) { return QThread::currentThread() == here; });
    EXPECT_EQ(onMain, QList<bool>(8, true));
}

// The threads the kernel lists for this process, with the names they gave themselves.
QHash<pid_t, QByteArray> listedThreads()
{
    QHash<pid_t, QByteArray> listed;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& entry : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(entry) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly)) {
            listed.insert(pid_t(entry.toInt()), comm.readAll().trimmed());
        }
    }
    return listed;
}

TEST(BackgroundThreads, NoThreadThatRanAJobOrAMapItemIsLeftOnceTheyStop)
{
    QSet<pid_t> ran;
    for (int i = 0; i < 8; ++i) {
        ran.insert(test::awaitTask(awaited(offThread([] { return currentKernelThreadId(); })), 20s));
    }
    for (const pid_t tid : test::awaitTask(
             allOf(mappedOnFanOut(numbers(64), [](int) { return currentKernelThreadId(); })), 20s)) {
        ran.insert(tid);
    }
    ASSERT_FALSE(ran.contains(currentKernelThreadId()));

    stopBackgroundThreads();
    const QHash<pid_t, QByteArray> listed = listedThreads();
    for (const pid_t tid : ran) {
        EXPECT_FALSE(listed.contains(tid)) << "thread " << tid << " is still listed";
    }
    // The pools start threads again for later work.
    EXPECT_EQ(test::awaitTask(awaited(offThread([] { return 7; })), 20s), 7);
}

TEST(BackgroundThreads, TheCryptoWorkerIsGoneOnceItsOwnerShutsItDown)
{
    const auto workers = [] {
        QSet<pid_t> named;
        for (const auto& [tid, name] : listedThreads().asKeyValueRange()) {
            if (name == "CryptoWorker") {
                named.insert(tid);
            }
        }
        return named;
    };
    const QSet<pid_t> before = workers();
    WorkerService worker;
    const QByteArray key(32, 'k');
    const QByteArray box = test::awaitTask(awaited(worker.encrypt("text", key, "aad")), 20s);
    EXPECT_EQ(test::awaitTask(awaited(worker.decrypt(box, key, "aad")), 20s), "text");
    const QSet<pid_t> started = workers() - before;
    ASSERT_EQ(started.size(), 1);

    worker.shutdown();
    EXPECT_FALSE(listedThreads().contains(*started.begin()));
}

} // namespace
} // namespace quorvan
