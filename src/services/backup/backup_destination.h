#pragma once

// Where one backup set lives: the archives of one account written by one installation, their
// keep markers and their shared blobs. The base class holds the clean-up every destination
// shares (pruning, garbage collection of blobs, pin, delete, removing an empty set); the kinds
// implement the hooks over their storage.

#include "services/backup/backup_format.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace quorvan {

class BackupService;
class BackupBlobStore;

// Waits for files of a cloud-synchronised folder to become local. This platform keeps no
// cloud placeholders, so nothing is ever waited for; the waits stay so that a folder reached
// through a synchronising client keeps the same order of steps.
class CloudFiles {
  public:
    // Paths still only in the cloud: none here.
    static QStringList notDownloaded(const QStringList& paths);
    static void waitUntilDownloaded(const QStringList& paths);
    static void ensureFoldersLocal(const QString& parent, const QStringList& names);
};

class BackupDestination {
  public:
    virtual ~BackupDestination() = default;

    // Writes one new archive into the set and gives its info.
    virtual QCoro::Task<backup::BackupInfo> write(BackupService& service) = 0;
    // The readable archives of the set, pinned ones marked, reusing `known` infos.
    virtual QCoro::Task<QList<backup::BackupInfo>> list(BackupService& service,
                                                        QHash<QString, backup::BackupInfo> known = {}) = 0;
    // A local path the restore can read, with its blobs beside it.
    virtual QCoro::Task<QString> prepareRestore(BackupService& service, backup::BackupInfo info) = 0;
    virtual void endRestore() {}
    // Total bytes of the set.
    virtual qint64 size() = 0;

    // Deletes the archives `select` picks among the unpinned ones, then leftovers, markers
    // without an archive and blobs no archive names; gives the archives deleted.
    using PruneSelector = std::function<QList<backup::BackupInfo>(const QList<backup::BackupInfo>& unpinned)>;
    QCoro::Task<int> prune(BackupService& service, PruneSelector select);
    // Deletes one archive (BackupKeptException for a pinned one); collects unreferenced blobs
    // when asked. The set folder stays: whether an emptied set goes is the caller's choice.
    QCoro::Task<void> remove(BackupService& service, backup::BackupInfo info, bool collect = true);
    // Pins or unpins; pinning an archive that is not there fails with "Backup not found".
    void setKeep(const backup::BackupInfo& info, bool keep);
    // Removes the set when it holds no archive and no unfinished write.
    void removeSetIfEmpty();
    // Deletes what interrupted writes left in the set: partial archives, the ZIP library's
    // temporary copies beside them and partial blobs. Never fails; no write of the set may run.
    void sweepLeftovers();
    // Deletes blobs no archive of the set names; nothing when an archive's manifest cannot be
    // read or an archive could not be listed.
    QCoro::Task<void> collectGarbage(BackupService& service, QList<backup::BackupInfo> listed);

  protected:
    virtual void deleteArchive(const backup::BackupInfo& info) = 0;
    virtual void deleteFile(const QString& name) = 0;
    virtual void deleteBlob(const QString& name) = 0;
    virtual QStringList blobNames() = 0;
    virtual QSet<QString> fileNames() = 0;
    virtual int archiveCount() = 0;
    virtual void writeMarker(const QString& archiveName) = 0;
    virtual void removeSet() = 0;
    virtual void deleteLeftovers() = 0;
    // Runs a clean-up step; a failure is logged and the next step runs.
    static void quietly(const char* what, const std::function<void()>& step);
};

// A set in an ordinary local folder: <folder>/Quorvan Backup/<safe e-mail>/<set id>, with the
// blobs in its "blobs" folder.
class DirectoryBackupDestination : public BackupDestination {
  public:
    // `parent` is the folder F's parent; `names` run from F's own name down to the set id.
    DirectoryBackupDestination(QString parent, QStringList names);
    const QString& setFolder() const { return m_setFolder; }

    QCoro::Task<backup::BackupInfo> write(BackupService& service) override;
    QCoro::Task<QList<backup::BackupInfo>> list(BackupService& service,
                                                QHash<QString, backup::BackupInfo> known = {}) override;
    QCoro::Task<QString> prepareRestore(BackupService& service, backup::BackupInfo info) override;
    qint64 size() override;

  protected:
    void deleteArchive(const backup::BackupInfo& info) override;
    void deleteFile(const QString& name) override;
    void deleteBlob(const QString& name) override;
    QStringList blobNames() override;
    QSet<QString> fileNames() override;
    int archiveCount() override;
    void writeMarker(const QString& archiveName) override;
    void removeSet() override;
    void deleteLeftovers() override;

  private:
    void ensureLocal();
    QString m_parent;
    QStringList m_names;
    QString m_setFolder;
};

// The three folder names of a set below the chosen folder.
QStringList backupSetSegments(const QString& email, const QString& setId);

} // namespace quorvan
