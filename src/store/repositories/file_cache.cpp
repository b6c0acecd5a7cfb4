/*
 * Keeps decrypted bytes in a list ordered by use, finds them through a hash of list iterators and
 * counts their total size; whatever adds or removes an entry must change all three together. A
 * step from unlocked to locked empties the cache, and the first signed-in, unlocked state starts
 * the sweep. The sweep calls the installed hooks one after another, then compares the stored blobs
 * with the live file ids. Its coroutines may outlast the cache, so after a wait they look at their
 * guard before touching members.
 */
#include "store/repositories/file_cache.h"

#include "foundation/crypto/secret_key.h"
#include "store/files/files_log.h"
#include "store/files/secure_file_storage.h"
#include "store/files/store_write_gate.h"
#include "store/repositories/items_repository.h"
#include "store/repositories/vault_files_repository.h"

#include <QPointer>

namespace quorvan {

namespace {

QCoro::Task<int> rebuildThumbnails(QPointer<VaultFilesRepository> repo, FileCache::DataKeyLoan withDataKey,
                                   FileCache::IsLockedError isLocked)
{
    try {
        std::function<QCoro::Task<int>(SecretKeyPtr)> rebuild = [repo](SecretKeyPtr key) -> QCoro::Task<int> {
            // Checked when the key arrives, not earlier, because the repository can be destroyed
            // while the loan is pending.
            if (!repo) {
                co_return 0;
            }
            co_return co_await repo->regenerateMissingThumbnails(std::move(key));
        };
        co_return co_await withDataKey(std::move(rebuild));
    } catch (const std::exception& e) {
        // Being locked counts as nothing written and gives 0; without an isLocked function, or for
        // another kind of error, the exception goes on to the caller.
        if (isLocked && isLocked(e)) {
            co_return 0;
        }
        throw;
    }
}

} // namespace

FileCache::FileCache(SecureFileStorage& storage, bool initiallyLocked, QObject* parent)
    : QObject(parent), m_storage(storage), m_gate(&StoreWriteGate::shared()), m_lastLocked(initiallyLocked)
{
}

FileCache::~FileCache() = default;

std::optional<QByteArray> FileCache::get(const QString& key)
{
    const auto found = m_index.constFind(key);
    if (found == m_index.constEnd()) {
        return std::nullopt;
    }
    // splice moves the node without copying it or invalidating its iterator, so the one held in
    // m_index stays right.
    m_entries.splice(m_entries.end(), m_entries, *found);
    return m_entries.back().second;
}

void FileCache::put(const QString& key, QByteArray bytes)
{
    if (bytes.size() > kCapacity) {
        return;
    }
    // The old entry under this key goes first; otherwise its size would stay in m_total and its
    // node would lie in the list with no index entry.
    evict(key);
    m_total += bytes.size();
    m_entries.emplace_back(key, std::move(bytes));
    m_index.insert(key, std::prev(m_entries.end()));
    // With 30 MiB held, adding 5 MiB gives 35, so entries go from the front until at most 32
    // remain. The new one sits at the back and fits by itself, so it stays.
    evictToFit();
}

QCoro::Task<QByteArray> FileCache::getOrLoad(QString key, std::function<QCoro::Task<QByteArray>()> loader)
{
    if (auto cached = get(key)) {
        co_return *cached;
    }
    const auto alive = m_tasks.guard();
    // Comparing this count also catches a lock that was followed by an unlock during the load.
    const quint64 clearsBefore = m_clears;
    QByteArray bytes = co_await loader();
    // A lock (or clear) while the bytes were being decrypted: the caller gets them, the cache
    // does not keep them past the lock.
    if (alive && m_clears == clearsBefore) {
        put(key, bytes);
    }
    co_return bytes;
}

void FileCache::evict(const QString& key)
{
    const auto found = m_index.constFind(key);
    if (found == m_index.constEnd()) {
        return;
    }
    // The size is read through the list node, so this comes before the node is erased.
    m_total -= (*found)->second.size();
    m_entries.erase(*found);
    m_index.erase(found);
}

void FileCache::clear()
{
    // Raised even when the cache is empty, so that loads still under way do not store their result
    // afterwards.
    ++m_clears;
    m_entries.clear();
    m_index.clear();
    m_total = 0;
}

void FileCache::dispose()
{
    m_disposed = true;
    clear();
}

QStringList FileCache::keys() const
{
    QStringList out;
    for (const auto& entry : m_entries) {
        out.append(entry.first);
    }
    return out;
}

void FileCache::evictToFit()
{
    while (m_total > kCapacity && !m_entries.empty()) {
        m_total -= m_entries.front().second.size();
        m_index.remove(m_entries.front().first);
        m_entries.pop_front();
    }
}

void FileCache::onKeyHolderChanged(bool signedIn, bool locked)
{
    if (m_disposed) {
        return;
    }
    // Only the change to locked clears; repeated notices while locked do nothing.
    if (locked && !m_lastLocked) {
        clear();
        m_storage.sweepOpenDir();
        qCDebug(lcFiles).noquote() << "FileCache: cleared on vault lock";
    }
    m_lastLocked = locked;
    if (signedIn && !locked && !m_sweepStarted) {
        // Set before the call, since a QCoro task runs at once up to its first wait; later unlocks
        // find it set and start no second sweep.
        m_sweepStarted = true;
        // Kept, awaited by nobody; it checks after every wait that the cache still exists.
        m_sweep = runStartupSweep();
    }
}

void FileCache::installRepositoryHooks(VaultFilesRepository& repository, DataKeyLoan withDataKey,
                                       IsLockedError isLocked)
{
    QPointer<VaultFilesRepository> repo(&repository);
    liveFileIdsHook = [repo]() -> QCoro::Task<QSet<QString>> {
        if (!repo) {
            co_return QSet<QString>();
        }
        co_return co_await repo->liveFileIds();
    };
    markBlobsMissingHook = [repo](QSet<QString> ids) -> QCoro::Task<int> {
        if (!repo) {
            co_return 0;
        }
        co_return co_await repo->markBlobsMissing(std::move(ids));
    };
    backfillHook = [repo]() -> QCoro::Task<int> {
        if (!repo) {
            co_return 0;
        }
        co_return co_await repo->backfillMissingFileOps();
    };
    // The hook only starts the work: a lambda's captures live in the hook, which goes with this
    // cache, while the coroutine's parameters live as long as the work itself.
    thumbnailRebuildHook = [repo, withDataKey, isLocked]() {
        return rebuildThumbnails(repo, withDataKey, isLocked);
    };
}

void FileCache::installItemStoreHook(ItemsRepository& items)
{
    QPointer<ItemsRepository> repo(&items);
    interruptedDeletesHook = [repo]() -> QCoro::Task<int> {
        if (!repo) {
            co_return 0;
        }
        co_return co_await repo->finishInterruptedDeletes();
    };
}

QCoro::Task<int> FileCache::rebuildMissingThumbnails()
{
    if (!thumbnailRebuildHook) {
        co_return 0;
    }
    // The hook's task holds what it needs; nothing of this cache is touched after the wait.
    co_return co_await thumbnailRebuildHook();
}

QCoro::Task<void> FileCache::runStartupSweep()
{
    const auto alive = m_tasks.guard();
    const auto step = [](const char* what, const std::exception& e) {
        qCDebug(lcFiles).noquote() << QString::fromLatin1(what) + QString::fromUtf8(e.what());
    };
    try {
        m_storage.sweepOpenDir();
        m_storage.sweepCaptureDir();
        // Nothing has waited yet, so the guard needs no look here. Each hook has its own try, so
        // one failure is logged and the next step still runs.
        if (interruptedDeletesHook) {
            try {
                co_await interruptedDeletesHook();
            } catch (const std::exception& e) {
                step("FileCache: finishing interrupted deletes failed: ", e);
            }
        }
        if (alive && backfillHook) {
            try {
                co_await backfillHook();
            } catch (const std::exception& e) {
                step("FileCache: file-op backfill failed: ", e);
            }
        }
        if (alive && thumbnailRebuildHook) {
            try {
                co_await thumbnailRebuildHook();
            } catch (const std::exception& e) {
                step("FileCache: thumbnail rebuild failed: ", e);
            }
        }
        if (alive && liveFileIdsHook) {
            // Adds wait while this runs, and the disk is listed before the rows are read, so a
            // blob whose row is on its way is never taken for an orphan.
            StoreWriteGate::Lease lease = co_await m_gate->enterSweep();
            if (!alive) {
                co_return;
            }
            const QSet<QString> listed = m_storage.listBlobIds();
            const QSet<QString> live = co_await liveFileIdsHook();
            if (!alive) {
                co_return;
            }
            const OrphanSweepResult swept = m_storage.sweepOrphans(live, listed);
            // The lease is held to the end of this block, so adds keep waiting while the missing
            // blobs are marked.
            if (!swept.missing.isEmpty() && markBlobsMissingHook) {
                co_await markBlobsMissingHook(swept.missing);
            }
        }
    } catch (const std::exception& e) {
        step("FileCache: startup sweep failed: ", e);
    }
    // Emitted after failed steps too: the signal means that the sweep ended, not that it
    // succeeded.
    if (alive) {
        Q_EMIT startupSweepFinished();
    }
}

} // namespace quorvan
