#pragma once

// BackupService: writes, verifies, lists, copies, pins, deletes and restores the encrypted
// backup archives of the vault (format: backup_format.h). Created once by the composition
// root. Archive, file and crypto work runs on worker threads; the service's coroutines resume
// on the main thread. A backup run and a restore take one exclusive slot, so a restore waits
// for a running backup and no backup starts while a restore runs.

#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"
#include "services/backup/backup_copy_files.h"
#include "services/backup/backup_format.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

class AuthService;
class BackupBlobStore;
class DeviceIdentity;
class RsaKeyService;
class SecureFileStorage;
namespace db {
class AppDatabase;
}
namespace backup {
struct RestorePlan;
}

// Progress of a long backup operation: a share from 0 to 1 and an English step text.
using BackupProgressFn = std::function<void(double fraction, const QString& text)>;
// Set to true to stop a backup or restore at its next step; a restore stops only before it
// changes the vault.
using BackupCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The moments of a restore between which a process may die: before its transaction, inside it
// (its rows written, not committed), after the commit, with the old attachment store moved
// aside, with the restored one in place, and with the old one removed.
enum class RestoreStep {
    beforeTransaction,
    inTransaction,
    committed,
    storeMovedAside,
    storePutInPlace,
    oldStoreRemoved
};
using RestoreStepHook = std::function<void(RestoreStep)>;

struct BackupCreateOptions {
    std::shared_ptr<BackupBlobStore> blobStore; // where external blobs go
    bool externalBlobs = false;                 // true without a store: "blobs" in the folder
    BackupProgressFn progress;
    BackupCancelFlag cancel;
};

class BackupService : public QObject {
    Q_OBJECT
  public:
    using CreateOptions = BackupCreateOptions;

    // Fetches the account key pair from the account service (SessionManager::recoverPPK).
    using KeyRecovery = std::function<QCoro::Task<>()>;

    BackupService(db::AppDatabase& database, AuthService& auth, SecureFileStorage& storage,
                  DeviceIdentity& device, const RsaKeyService& rsa, QObject* parent = nullptr);
    ~BackupService() override;

    // The account client: whether a remote session exists and how to fetch the key pair.
    void setKeyRecovery(std::function<bool()> hasRemoteSession, KeyRecovery recover);
    // The folder of backups made by hand ("Quorvan/backups" in the documents folder).
    QString localBackupsDir() const;
    // Test seams: the folder of backups made by hand, and the version an archive names; the application uses
    // the documents folder's one and its own version.
    void setLocalBackupsDirForTesting(const QString& dir) { m_localBackupsDir = dir; }
    void setAppVersionForTesting(std::optional<QString> version) { m_appVersion = std::move(version); }
    // Test seam: the crash tests stop the process at a named step of a restore (inside the
    // transaction on the database's worker); the application uses none.
    void setRestoreStepHookForTesting(RestoreStepHook hook) { m_restoreStepHook = std::move(hook); }
    // Test seam: the time a new backup is stamped with; the application uses the system clock.
    void setClockForTesting(std::function<QDateTime()> now) { m_now = std::move(now); }

    // Writes one archive into `directory`; blobs embedded unless a store is given or asked for.
    QCoro::Task<backup::BackupInfo> createBackup(QString directory, CreateOptions options = {});
    // Checks an archive against its manifest; gives the manifest, none for an archive without one.
    QCoro::Task<std::optional<backup::Manifest>>
    verifyBackup(QString archivePath, std::shared_ptr<BackupBlobStore> blobStore = {});
    // The archives lying directly in a folder, newest first, with their pinned flags; archives
    // of `known` whose size is unchanged are not opened again, those in `skip` not at all.
    QCoro::Task<QList<backup::BackupInfo>>
    listBackupsIn(QString folder, QHash<QString, backup::BackupInfo> known = {}, QSet<QString> skip = {});
    QCoro::Task<QList<backup::BackupInfo>> listLocalBackups(QHash<QString, backup::BackupInfo> known = {});
    // The external blob names the archive relies on; none when its manifest cannot be read.
    QCoro::Task<std::optional<QSet<QString>>> externalBlobsOf(QString archivePath);
    // Replaces the vault's contents with the archive's, all or nothing.
    QCoro::Task<backup::BackupInfo> restoreBackup(QString archivePath, BackupProgressFn progress = {},
                                                  BackupCancelFlag cancel = {});
    // A self-contained copy with every blob embedded, written through "<target>.partial", which
    // goes whenever the copy does not finish: on a failure, on `cancel`, and when the caller stops
    // waiting. A file at the target is replaced in one step once the copy has verified.
    QCoro::Task<void> writeStandaloneCopy(QString sourcePath, QString targetPath,
                                          BackupCancelFlag cancel = {});
    // A plain copy of an archive to where the user saves it, written the same way: through
    // "<target>.partial", a file at the target staying whole until the copy is on the disk.
    QCoro::Task<void> saveArchiveCopy(QString sourcePath, QString targetPath, BackupCancelFlag cancel = {});
    // A private folder in `parent` for the copy a download makes, gone when released; one a
    // killed process left goes at the next start, with the other copies noted in "copy_notes".
    std::unique_ptr<backup::DownloadFolder> makeDownloadFolder(const QString& parent);
    QCoro::Task<void> setKeep(QString archivePath, bool keep);
    QCoro::Task<void> deleteBackup(QString archivePath);

    bool restoreInProgress() const { return m_restoreInProgress; }
    // A backup or restore holds the slot.
    bool isBusy() const { return m_slotBusy; }

  Q_SIGNALS:
    void restoreInProgressChanged(bool running);
    void busyChanged(bool busy);
    void slotReleased();

  private:
    class Slot;
    QCoro::Task<std::shared_ptr<Slot>> acquireSlot();
    template <typename T, typename Fn> QCoro::Task<T> withKey(Fn operation);
    QCoro::Task<backup::BackupInfo> createWithKey(QString directory, CreateOptions options, SecretKeyPtr key);
    QCoro::Task<backup::BackupInfo> restoreWithKey(QString archivePath, BackupProgressFn progress,
                                                   BackupCancelFlag cancel, SecretKeyPtr key);
    // The steps of a restore after the archive's metadata is read.
    class RestoreInProgress;
    QCoro::Task<void> checkRestoreOwner(QString sealedUserId, SecretKeyPtr key);
    QCoro::Task<std::shared_ptr<backup::RestorePlan>>
    prepareRestorePlan(QString archivePath, SecretKeyPtr key, std::optional<QString> backupVersion,
                       BackupProgressFn progress, BackupCancelFlag cancel);
    QCoro::Task<void> applyRestorePlan(std::shared_ptr<backup::RestorePlan> plan, BackupCancelFlag cancel);
    void reachedRestoreStep(RestoreStep step) const;
    QCoro::Task<std::optional<QString>> privateKeyPem(SecretKeyPtr key, bool forRestore);
    QCoro::Task<std::optional<backup::BackupOrigin>> thisDevice();
    // Posts a progress report from any thread to the main thread.
    BackupProgressFn onMainThread(BackupProgressFn progress);

    db::AppDatabase& m_database;
    AuthService& m_auth;
    SecureFileStorage& m_storage;
    DeviceIdentity& m_device;
    const RsaKeyService& m_rsa;
    std::function<bool()> m_hasRemoteSession;
    KeyRecovery m_recoverKeys;
    QString m_localBackupsDir;
    std::optional<std::optional<QString>> m_appVersion;
    RestoreStepHook m_restoreStepHook;
    std::function<QDateTime()> m_now = [] { return QDateTime::currentDateTime(); };
    bool m_restoreInProgress = false;
    bool m_slotBusy = false;
    TaskScope m_tasks{QStringLiteral("BackupService")};
};

} // namespace quorvan
