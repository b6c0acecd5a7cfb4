#pragma once

#include "foundation/runtime/task_scope.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <list>
#include <optional>

namespace quorvan {

class SecureFileStorage;
class ItemsRepository;
class StoreWriteGate;
class VaultFilesRepository;

// Decrypted attachment bytes kept in memory (least recently used first out, 32 MiB in all),
// forgotten the moment the vault locks; and the one-time start-up sweep of the attachment store.
//
// Seams: the cache holds no reference to the key holder. Its owner forwards every change of the
// key holder's state to onKeyHolderChanged(signedIn, locked), and installs the five hooks
// (installRepositoryHooks binds them to the attachments repository and to a data-key loan).
// Main thread only; lives as long as the application root.
class FileCache : public QObject {
    Q_OBJECT
  public:
    static constexpr qint64 kCapacity = 33554432;

    // Runs `task` with the data key on loan; fails with the key holder's locked error when there
    // is none (thumbnailRebuildHook then gives 0).
    using DataKeyLoan =
        std::function<QCoro::Task<int>(std::function<QCoro::Task<int>(std::shared_ptr<class SecretKey>)>)>;
    // Whether an exception thrown by a DataKeyLoan means "locked or signed out".
    using IsLockedError = std::function<bool(const std::exception&)>;

    FileCache(SecureFileStorage& storage, bool initiallyLocked, QObject* parent = nullptr);
    ~FileCache() override;

    // The stored array itself (no copy), now most recently used.
    std::optional<QByteArray> get(const QString& key);
    // Arrays above the capacity are not stored.
    void put(const QString& key, QByteArray bytes);
    // A failing loader stores nothing and its error propagates; a load that a lock or clear
    // overtook is handed back but not stored.
    QCoro::Task<QByteArray> getOrLoad(QString key, std::function<QCoro::Task<QByteArray>()> loader);
    void evict(const QString& key);
    void clear();
    // Stops listening and clears.
    void dispose();

    qint64 totalBytes() const { return m_total; }
    int count() const { return int(m_entries.size()); }
    // Keys from least to most recently used.
    QStringList keys() const;

    // The key holder's state changed (connect the key holder's change signal here).
    void onKeyHolderChanged(bool signedIn, bool locked);

    std::function<QCoro::Task<QSet<QString>>()> liveFileIdsHook;
    std::function<QCoro::Task<int>(QSet<QString>)> markBlobsMissingHook;
    std::function<QCoro::Task<int>()> backfillHook;
    std::function<QCoro::Task<int>()> thumbnailRebuildHook;
    // Finishes item deletes a crash left half done; runs first, so the blobs they leave behind
    // are swept in the same pass.
    std::function<QCoro::Task<int>()> interruptedDeletesHook;
    void installRepositoryHooks(VaultFilesRepository& repository, DataKeyLoan withDataKey,
                                IsLockedError isLocked);
    void installItemStoreHook(ItemsRepository& items);
    // Writes the thumbnails that attachments should have and lack (blobs that arrived by sync);
    // the number written, 0 while locked or without hooks.
    QCoro::Task<int> rebuildMissingThumbnails();

    // Test seam: the gate the sweep is held against adds through; the application uses
    // StoreWriteGate::shared().
    void setWriteGate(StoreWriteGate& gate) { m_gate = &gate; }
    bool sweepStarted() const { return m_sweepStarted; }
    // The start-up sweep itself; never fails. Normally started by onKeyHolderChanged.
    QCoro::Task<void> runStartupSweep();

  Q_SIGNALS:
    void startupSweepFinished();

  private:
    void evictToFit();

    SecureFileStorage& m_storage;
    StoreWriteGate* m_gate;
    std::list<std::pair<QString, QByteArray>> m_entries;
    QHash<QString, std::list<std::pair<QString, QByteArray>>::iterator> m_index;
    qint64 m_total = 0;
    quint64 m_clears = 0;
    bool m_lastLocked;
    bool m_sweepStarted = false;
    bool m_disposed = false;
    std::optional<QCoro::Task<void>> m_sweep;
    TaskScope m_tasks{QStringLiteral("FileCache")};
};

} // namespace quorvan
