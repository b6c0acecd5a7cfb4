/*
 * Runs the byte cache and its start-up sweep against a real storage in fresh folders. A key-holder
 * change to (true, false) starts the sweep, which goes through the hooks in the order backfill,
 * thumbnails, live ids, missing blobs; a change to (true, true) is the lock, which empties the
 * cache. The recording hooks append to one list in the fixture, so a test can compare the whole
 * order at once. Adds and the orphan sweep meet at a shared write gate, and the end of a sweep is
 * known from its signal.
 */
#include "store/files/secure_file_storage.h"
#include "store/files/store_write_gate.h"
#include "store/repositories/file_cache.h"

#include "support/await_task.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

namespace quorvan {
namespace {

constexpr qint64 kMiB = 1048576;

// The fill byte tells entries of equal size apart, as the eviction test does with '1' to '4'.
QByteArray bytesOf(qint64 size, char fill = 'x')
{
    return QByteArray(size, fill);
}

// Makes the parent folders first, because opening a QFile creates no directories. A failed
// ASSERT_TRUE returns from this helper alone: the test is marked failed, but the caller carries
// on.
void touchFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// The order of the members matters: C++ builds them as declared and destroys them in reverse, and
// the cache is constructed with the storage and is later handed the gate, so both stand before it.
class FileCacheTest : public ::testing::Test {
  protected:
    SecureFileStorage storage{test::freshDir(QStringLiteral("support")),
                              test::freshDir(QStringLiteral("temp"))};
    StoreWriteGate gate;
    FileCache cache{storage, true};
    QStringList calls;

    void SetUp() override { cache.setWriteGate(gate); }

    // The hooks are lambdas that are coroutines, so their captures stay in the closure and not in
    // the coroutine's frame. A hook must therefore not be replaced while one of its tasks is
    // suspended.
    void installRecordingHooks(QSet<QString> live)
    {
        cache.backfillHook = [this]() -> QCoro::Task<int> {
            calls.append(QStringLiteral("backfill"));
            co_return 0;
        };
        cache.thumbnailRebuildHook = [this]() -> QCoro::Task<int> {
            calls.append(QStringLiteral("thumbnails"));
            co_return 0;
        };
        cache.liveFileIdsHook = [this, live]() -> QCoro::Task<QSet<QString>> {
            calls.append(QStringLiteral("live"));
            QSet<QString> copy = live; // QCoro 0.8 moves from the returned expression
            co_return copy;
        };
        // A QSet has no fixed order, so the ids are sorted before they are joined: b and a are
        // recorded as "missing:a,b" on each run.
        cache.markBlobsMissingHook = [this](QSet<QString> ids) -> QCoro::Task<int> {
            QStringList sorted(ids.begin(), ids.end());
            sorted.sort();
            calls.append(QStringLiteral("missing:") + sorted.join(QLatin1Char(',')));
            co_return int(ids.size());
        };
    }

    // Brings the cache to signed in and unlocked and returns when its first sweep has ended. The
    // signal is connected before the change, so that a sweep ending within the call is noticed
    // too. The sweep runs once per cache, so a second call in one test would time out.
    void unlockAndWaitForSweep()
    {
        bool finished = false;
        QObject::connect(&cache, &FileCache::startupSweepFinished, [&] { finished = true; });
        cache.onKeyHolderChanged(true, false);
        ASSERT_TRUE(test::waitUntil([&] { return finished; }));
    }
};

TEST_F(FileCacheTest, AnArrayOfExactlyTheCapacityEvictsEverythingElse)
{
    // Two small entries are in place first, so the exact fit has something to push out. The limit
    // is inclusive: an array of kCapacity bytes is stored, alone.
    cache.put(QStringLiteral("a"), bytesOf(kMiB));
    cache.put(QStringLiteral("b"), bytesOf(kMiB));
    cache.put(QStringLiteral("full"), bytesOf(FileCache::kCapacity));
    EXPECT_EQ(cache.keys(), QStringList{QStringLiteral("full")});
    EXPECT_EQ(cache.totalBytes(), FileCache::kCapacity);

    // One byte over the capacity is the smallest size refused. The same key shows that the refusal
    // does not drop the older array, the new key that nothing is stored for it.
    cache.put(QStringLiteral("full"), bytesOf(FileCache::kCapacity + 1));
    EXPECT_EQ(cache.keys(), QStringList{QStringLiteral("full")}) << "an oversized put keeps the stored entry";
    cache.put(QStringLiteral("big"), bytesOf(FileCache::kCapacity + 1));
    EXPECT_FALSE(cache.get(QStringLiteral("big")));
}

TEST_F(FileCacheTest, CountsOnlyTheLatestArrayOfAKey)
{
    // Replacing an array has to take its old size off the total: 10 and then 25 bytes count as 25,
    // not 35.
    cache.put(QStringLiteral("k"), bytesOf(10));
    cache.put(QStringLiteral("k"), bytesOf(25));
    EXPECT_EQ(cache.totalBytes(), 25);
    cache.evict(QStringLiteral("k"));
    EXPECT_EQ(cache.totalBytes(), 0);
}

TEST_F(FileCacheTest, EvictsTheLeastRecentlyUsed)
{
    // The division drops at most two bytes, so three thirds fit together and a fourth does not.
    const qint64 third = FileCache::kCapacity / 3;
    cache.put(QStringLiteral("file:1"), bytesOf(third, '1'));
    cache.put(QStringLiteral("file:2"), bytesOf(third, '2'));
    cache.put(QStringLiteral("file:3"), bytesOf(third, '3'));
    // Reading file:1 makes it the newest, which leaves file:2 as the oldest and the one to go. The
    // keys are then listed from the least to the most recently used: 3, 1, 4.
    ASSERT_EQ(cache.get(QStringLiteral("file:1")), bytesOf(third, '1'));
    cache.put(QStringLiteral("file:4"), bytesOf(third, '4'));
    EXPECT_EQ(cache.keys(),
              (QStringList{QStringLiteral("file:3"), QStringLiteral("file:1"), QStringLiteral("file:4")}));
    EXPECT_LE(cache.totalBytes(), FileCache::kCapacity);
}

TEST_F(FileCacheTest, GetOrLoadStoresOnlySuccessfulLoads)
{
    int loads = 0;
    const auto loader = [&]() -> QCoro::Task<QByteArray> {
        ++loads;
        co_return QByteArray("bytes");
    };
    EXPECT_EQ(quorvan::test::awaitTask(cache.getOrLoad(QStringLiteral("thumb:1"), loader)),
              QByteArray("bytes"));
    EXPECT_EQ(quorvan::test::awaitTask(cache.getOrLoad(QStringLiteral("thumb:1"), loader)),
              QByteArray("bytes"));
    // The second call was answered from the cache, without running the loader again.
    EXPECT_EQ(loads, 1);
    // The co_return after the throw is what makes this lambda a coroutine. Without it the
    // exception would leave the call itself instead of being carried by the task.
    const auto failing = []() -> QCoro::Task<QByteArray> {
        throw std::runtime_error("boom");
        co_return QByteArray();
    };
    // Caught inside a coroutine: QCoro::waitFor does not return from a task that threw.
    const auto threw = [&]() -> QCoro::Task<bool> {
        try {
            co_await cache.getOrLoad(QStringLiteral("thumb:2"), failing);
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_TRUE(quorvan::test::awaitTask(threw()));
    EXPECT_FALSE(cache.get(QStringLiteral("thumb:2")));
}

TEST_F(FileCacheTest, ALoadThatEndsAfterALockIsNotKept)
{
    unlockAndWaitForSweep();
    // The promise holds the loader in the middle of its work, so that the lock can fall between
    // the start and the end of the load. It is shared because a QPromise cannot be copied and both
    // the test and the loader need it.
    auto decrypting = std::make_shared<QPromise<void>>();
    decrypting->start();
    const auto loader = [decrypting]() -> QCoro::Task<QByteArray> {
        co_await decrypting->future();
        co_return QByteArray("plaintext");
    };
    QCoro::Task<QByteArray> load = cache.getOrLoad(QStringLiteral("file:1"), loader);
    cache.onKeyHolderChanged(true, true);
    decrypting->finish();
    // The caller that asked before the lock still gets its bytes; they are just not put into the
    // cache afterwards.
    EXPECT_EQ(test::awaitTask(std::move(load)), QByteArray("plaintext"));
    EXPECT_FALSE(cache.get(QStringLiteral("file:1"))) << "decrypted bytes outlive the lock";
    EXPECT_EQ(cache.totalBytes(), 0);
}

TEST_F(FileCacheTest, ClearsOnceOnLockAndSweepsTheOpenDirectory)
{
    // The start-up sweep has to be over before the copy is made. Otherwise the sweep, and not the
    // lock, could be what removes it.
    unlockAndWaitForSweep();
    cache.put(QStringLiteral("a"), bytesOf(5));
    const QString copy = storage.allocateOpenPath(QStringLiteral("a.pdf"));
    touchFile(copy);
    cache.onKeyHolderChanged(true, true);
    EXPECT_EQ(cache.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(copy));
    // Clearing belongs to the change from unlocked to locked, not to the locked state, so an entry
    // put after the lock survives a repeated notification.
    cache.put(QStringLiteral("b"), bytesOf(5));
    cache.onKeyHolderChanged(true, true);
    EXPECT_EQ(cache.count(), 1) << "a second lock notification clears nothing";
    cache.onKeyHolderChanged(true, false);
    EXPECT_EQ(cache.count(), 1) << "unlocking clears nothing";
}

TEST_F(FileCacheTest, SweepWithoutHooksSweepsTheScratchDirectories)
{
    // With no hook set there are no live ids to compare blobs with, yet the scratch folders are
    // emptied and the end is still signalled.
    touchFile(storage.allocateOpenPath(QStringLiteral("a.txt")));
    touchFile(storage.captureDir() + QStringLiteral("/p.jpg"));
    unlockAndWaitForSweep();
    EXPECT_TRUE(QDir(storage.openDir()).isEmpty());
    EXPECT_TRUE(QDir(storage.captureDir()).isEmpty());
}

TEST_F(FileCacheTest, SweepRunsOnceInOrderAndMarksMissingBlobs)
{
    // The disk holds live and orphan, the rows name live and lost. The blob without a row is
    // deleted, and the row without a blob is passed to the mark hook.
    touchFile(storage.blobPath(QStringLiteral("live")));
    touchFile(storage.blobPath(QStringLiteral("orphan")));
    installRecordingHooks({QStringLiteral("live"), QStringLiteral("lost")});
    // A change with nobody signed in must not use up the one sweep.
    cache.onKeyHolderChanged(false, false);
    EXPECT_FALSE(cache.sweepStarted()) << "nobody signed in";
    unlockAndWaitForSweep();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("backfill"), QStringLiteral("thumbnails"),
                                  QStringLiteral("live"), QStringLiteral("missing:lost")}));
    EXPECT_FALSE(storage.blobExists(QStringLiteral("orphan")));
    EXPECT_TRUE(storage.blobExists(QStringLiteral("live")));

    calls.clear();
    cache.onKeyHolderChanged(true, true);
    cache.onKeyHolderChanged(true, false);
    // Gives a sweep started by mistake the chance to run and record its calls before the list is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls.isEmpty()) << "the start-up sweep runs once per cache";
}

TEST_F(FileCacheTest, NoMissingBlobsRunsNoMarkHook)
{
    touchFile(storage.blobPath(QStringLiteral("live")));
    installRecordingHooks({QStringLiteral("live")});
    unlockAndWaitForSweep();
    // Disk and rows agree, so the live ids are the last thing asked for and no "missing:" entry
    // follows.
    EXPECT_EQ(calls.last(), QStringLiteral("live"));
}

TEST_F(FileCacheTest, FailingHooksDoNotStopTheSweep)
{
    installRecordingHooks({});
    // The replacement records nothing, so thumbnails becomes the first entry when the sweep goes
    // on after the exception.
    cache.backfillHook = []() -> QCoro::Task<int> {
        throw std::runtime_error("backfill broke");
        co_return 0;
    };
    touchFile(storage.blobPath(QStringLiteral("orphan")));
    unlockAndWaitForSweep();
    EXPECT_EQ(calls.first(), QStringLiteral("thumbnails"));
    EXPECT_FALSE(storage.blobExists(QStringLiteral("orphan")));
}

TEST_F(FileCacheTest, AnAddInFlightKeepsItsBlob)
{
    installRecordingHooks({});
    QSet<QString> rows;
    // Reads the rows when the sweep asks, not when the hook is installed, so a row inserted later
    // still counts.
    cache.liveFileIdsHook = [&]() -> QCoro::Task<QSet<QString>> {
        QSet<QString> copy = rows;
        co_return copy;
    };

    // An add has written its blob but not yet its row when the vault unlocks.
    auto lease = std::make_unique<StoreWriteGate::Lease>(quorvan::test::awaitTask(gate.enterWrite()));
    touchFile(storage.blobPath(QStringLiteral("adding")));
    bool finished = false;
    QObject::connect(&cache, &FileCache::startupSweepFinished, [&] { finished = true; });
    cache.onKeyHolderChanged(true, false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(finished) << "the orphan sweep waits for the add";

    // A second add arriving now waits for the sweep.
    bool secondEntered = false;
    // The closure is kept in a variable because the suspended coroutine goes on using its captures
    // through it.
    auto second = [&]() -> QCoro::Task<void> {
        StoreWriteGate::Lease l = co_await gate.enterWrite();
        secondEntered = true;
        EXPECT_FALSE(gate.sweeping());
    };
    auto secondTask = second();
    QCoreApplication::processEvents();
    EXPECT_FALSE(secondEntered);

    // The row has to be there before the lease is given up. In the reverse order the sweep could
    // enter the gate, find a blob without a row and delete it.
    rows.insert(QStringLiteral("adding"));
    lease.reset();
    ASSERT_TRUE(test::waitUntil([&] { return finished && secondEntered; }));
    EXPECT_TRUE(storage.blobExists(QStringLiteral("adding")));
}

TEST_F(FileCacheTest, MissingThumbnailsAreRebuiltWheneverAskedNotOnlyByTheSweep)
{
    EXPECT_EQ(test::awaitTask(cache.rebuildMissingThumbnails()), 0) << "nothing to call yet";
    installRecordingHooks({});
    unlockAndWaitForSweep();
    // The sweep recorded a rebuild of its own, which must not be counted with the two asked for
    // below.
    calls.clear();
    test::awaitTask(cache.rebuildMissingThumbnails());
    test::awaitTask(cache.rebuildMissingThumbnails());
    EXPECT_EQ(calls, (QStringList{QStringLiteral("thumbnails"), QStringLiteral("thumbnails")}));
}

} // namespace
} // namespace quorvan
