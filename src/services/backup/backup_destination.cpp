/*
 * Keeps a backup set tidy and implements it over a local folder. The base class decides what may
 * go, working from the archives list() could read and the names found in storage, and calls the
 * storage hooks to delete it. Pruning runs in a fixed order: archives, leftovers, stale markers,
 * then blobs, because blobs can be judged only against the archives that remain. Clean-up steps
 * log their failures and go on, while deleting or pinning one chosen archive reports them to the
 * caller. The directory kind looks its folders up through CloudFiles before it writes, lists,
 * restores or measures.
 */
#include "services/backup/backup_destination.h"

#include "services/backup/backup_copy_files.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_log.h"
#include "services/backup/backup_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace quorvan {

using namespace backup;

// ---------------------------------------------------------------- CloudFiles

QStringList CloudFiles::notDownloaded(const QStringList&)
{
    return {};
}

void CloudFiles::waitUntilDownloaded(const QStringList& paths)
{
    // With an empty list from notDownloaded the count is 0, so this returns at once and does not
    // throw.
    if (const int missing = int(notDownloaded(paths).size()); missing > 0) {
        throw CloudFilesNotDownloadedException(missing);
    }
}

void CloudFiles::ensureFoldersLocal(const QString& parent, const QStringList& names)
{
    QDir dir(parent);
    // Goes down one level at a time, waiting for each folder before the next name is looked up in
    // it. A level that does not exist ends the walk without an error, as a set not yet written has
    // no folders.
    for (const QString& name : names) {
        if (!QFileInfo(dir.filePath(name)).isDir()) {
            return;
        }
        dir.cd(name);
        waitUntilDownloaded({dir.path()});
    }
}

QStringList backupSetSegments(const QString& email, const QString& setId)
{
    // Outermost folder first, the order in which DirectoryBackupDestination joins them. An empty
    // e-mail still gives a folder of its own, so the number of levels stays three.
    return {QStringLiteral("Quorvan Backup"),
            fileSafeEmail(email.isEmpty() ? QStringLiteral("unknown") : email), setId};
}

// ---------------------------------------------------------------- BackupDestination

void BackupDestination::quietly(const char* what, const std::function<void()>& step)
{
    // Only exceptions derived from std::exception are held back here; others reach the caller.
    try {
        step();
    } catch (const std::exception& e) {
        qCDebug(lcBackup).noquote() << "BackupDestination:" << what << "failed:" << e.what();
    }
}

QCoro::Task<int> BackupDestination::prune(BackupService& service, PruneSelector select)
{
    const QList<BackupInfo> listed = co_await list(service);
    QList<BackupInfo> unpinned;
    for (const auto& info : listed) {
        if (!info.keep) {
            unpinned.append(info);
        }
    }
    // An empty selector deletes no archive, but the clean-up below still runs.
    const QList<BackupInfo> doomed = select ? select(unpinned) : QList<BackupInfo>();
    QSet<QString> deleted;
    for (const auto& info : doomed) {
        // The selector may return anything, so pinned archives are checked for once more.
        if (info.keep) {
            continue;
        }
        quietly("deleting an archive", [&] {
            deleteArchive(info);
            // Reached only when the deletion did not throw. An archive that could not be deleted
            // therefore stays in `remaining`, and its blobs stay referenced.
            deleted.insert(info.filePath);
        });
    }
    sweepLeftovers();
    QList<BackupInfo> remaining;
    for (const auto& info : listed) {
        if (!deleted.contains(info.filePath)) {
            remaining.append(info);
        }
    }
    quietly("deleting stale markers", [&] {
        // The names are read after the archives are deleted, so a marker whose archive has just
        // gone counts as stale too.
        const QSet<QString> names = fileNames();
        for (const QString& name : names) {
            if (name.endsWith(QLatin1String(kKeepSuffix))) {
                // Cutting the suffix off gives the archive's name, the reverse of how setKeep
                // builds the marker's name.
                const QString archive = name.chopped(int(qstrlen(kKeepSuffix)));
                if (!names.contains(archive)) {
                    deleteFile(name);
                }
            }
        }
    });
    co_await collectGarbage(service, remaining);
    co_return int(deleted.size());
}

QCoro::Task<void> BackupDestination::collectGarbage(BackupService& service, QList<BackupInfo> listed)
{
    QStringList blobs;
    int count = 0;
    try {
        blobs = blobNames();
        // Counted from storage rather than from `listed`, to show up archives that list() left
        // out. With 3 archive files and 2 listed, the third may name blobs nobody has seen, so
        // nothing is deleted.
        count = archiveCount();
    } catch (const std::exception& e) {
        qCDebug(lcBackup).noquote() << "BackupDestination: garbage collection skipped:" << e.what();
        co_return;
    }
    // An archive that could not be listed may still need its blobs.
    if (blobs.isEmpty() || count != listed.size()) {
        co_return;
    }
    QSet<QString> referenced;
    for (const auto& info : listed) {
        const auto names = co_await service.externalBlobsOf(info.filePath);
        // One unreadable manifest stops the whole collection. The deletions start only after every
        // archive has been read, so stopping here leaves all blobs in place.
        if (!names) {
            co_return;
        }
        referenced.unite(*names);
    }
    for (const QString& name : blobs) {
        if (!referenced.contains(name)) {
            quietly("deleting a blob", [&] { deleteBlob(name); });
        }
    }
}

QCoro::Task<void> BackupDestination::remove(BackupService& service, BackupInfo info, bool collect)
{
    // The marker in storage decides, not info.keep, which may be older than the last pin. This
    // check and the deletion are not run quietly, so their failures reach the caller.
    if (fileNames().contains(info.fileName + QLatin1String(kKeepSuffix))) {
        throw BackupKeptException();
    }
    deleteArchive(info);
    if (collect) {
        // Listed again after the deletion, so that the blobs only this archive named are no longer
        // referenced.
        const QList<BackupInfo> remaining = co_await list(service);
        co_await collectGarbage(service, remaining);
    }
}

void BackupDestination::setKeep(const BackupInfo& info, bool keep)
{
    if (keep) {
        // Without this check a marker could be written for an archive that is gone, and the next
        // prune would delete it as stale.
        if (!fileNames().contains(info.fileName)) {
            throw BackupStorageError(QStringLiteral("Backup not found"), info.filePath);
        }
        writeMarker(info.fileName);
    } else {
        deleteFile(info.fileName + QLatin1String(kKeepSuffix));
    }
}

void BackupDestination::sweepLeftovers()
{
    quietly("deleting leftovers", [&] { deleteLeftovers(); });
}

void BackupDestination::removeSetIfEmpty()
{
    quietly("removing an empty set", [&] {
        for (const QString& name : fileNames()) {
            // Markers and blobs alone do not keep a set. The return leaves only the lambda, which
            // skips removeSet; a failure to read the names skips it as well.
            if (isArchiveName(name) || isPartialName(name)) {
                return;
            }
        }
        removeSet();
    });
}

// ---------------------------------------------------------------- DirectoryBackupDestination

DirectoryBackupDestination::DirectoryBackupDestination(QString parent, QStringList names)
    : m_parent(std::move(parent)), m_names(std::move(names))
{
    // A parent of /home/a with the names Backups, Quorvan Backup, x and id gives
    // /home/a/Backups/Quorvan Backup/x/id.
    m_setFolder = QDir::cleanPath(m_parent + QLatin1Char('/') + m_names.join(QLatin1Char('/')));
}

void DirectoryBackupDestination::ensureLocal()
{
    // The blobs folder comes last because it lies inside the set folder.
    CloudFiles::ensureFoldersLocal(m_parent, m_names + QStringList{QLatin1String(kBlobsFolder)});
}

QCoro::Task<BackupInfo> DirectoryBackupDestination::write(BackupService& service)
{
    ensureLocal();
    // Creates the missing levels on the first write and narrows the set folder to its owner when
    // it is there already.
    if (!backup::makeOwnerFolder(m_setFolder)) {
        throw BackupStorageError(QStringLiteral("Backup folder unavailable"), m_setFolder);
    }
    BackupService::CreateOptions options;
    options.externalBlobs = true;
    co_return co_await service.createBackup(m_setFolder, options);
}

QCoro::Task<QList<BackupInfo>> DirectoryBackupDestination::list(BackupService& service,
                                                                QHash<QString, BackupInfo> known)
{
    ensureLocal();
    // A set that was never written is an empty list, not an error.
    if (!QFileInfo(m_setFolder).isDir()) {
        co_return QList<BackupInfo>();
    }
    QStringList archives;
    for (const QFileInfo& file : QDir(m_setFolder).entryInfoList(QDir::Files | QDir::Hidden)) {
        if (isArchiveName(file.fileName())) {
            archives << file.absoluteFilePath();
        }
    }
    const QStringList pending = CloudFiles::notDownloaded(archives);
    if (!pending.isEmpty()) {
        qCDebug(lcBackup) << "DirectoryBackupDestination:" << pending.size()
                          << "backup(s) not downloaded yet, skipped";
    }
    // The pending paths go along so that the service can tell them from archives that are local.
    co_return co_await service.listBackupsIn(m_setFolder, std::move(known),
                                             QSet<QString>(pending.begin(), pending.end()));
}

QCoro::Task<QString> DirectoryBackupDestination::prepareRestore(BackupService& service, BackupInfo info)
{
    ensureLocal();
    CloudFiles::waitUntilDownloaded({info.filePath});
    if (const auto names = co_await service.externalBlobsOf(info.filePath); names && !names->isEmpty()) {
        QStringList present;
        const QDir blobs(QDir(m_setFolder).filePath(QLatin1String(kBlobsFolder)));
        for (const QString& name : *names) {
            // A blob that is named but not there is left out of the wait and raises no error at
            // this point.
            if (isValidBlobName(name) && QFileInfo::exists(blobs.filePath(name))) {
                present << blobs.filePath(name);
            }
        }
        CloudFiles::waitUntilDownloaded(present);
    }
    co_return info.filePath;
}

qint64 DirectoryBackupDestination::size()
{
    ensureLocal();
    qint64 total = 0;
    // Counts everything below the set folder: archives, markers, blobs and unfinished files.
    QDirIterator it(m_setFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

void DirectoryBackupDestination::deleteArchive(const BackupInfo& info)
{
    // An archive that is already gone counts as deleted; only a file that is there and cannot be
    // removed is an error.
    if (QFileInfo::exists(info.filePath) && !QFile::remove(info.filePath)) {
        throw BackupStorageError(QStringLiteral("Cannot delete backup"), info.filePath);
    }
}

void DirectoryBackupDestination::deleteFile(const QString& name)
{
    const QString path = QDir(m_setFolder).filePath(name);
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        throw BackupStorageError(QStringLiteral("Cannot delete file"), path);
    }
}

void DirectoryBackupDestination::deleteBlob(const QString& name)
{
    // blobNames() also returns files whose names are not valid blob names. collectGarbage finds
    // them unreferenced, and this check leaves them in place.
    if (!isValidBlobName(name)) {
        return;
    }
    const QString path = QDir(m_setFolder).filePath(QLatin1String(kBlobsFolder) + QLatin1Char('/') + name);
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        throw BackupStorageError(QStringLiteral("Cannot delete blob"), path);
    }
}

QStringList DirectoryBackupDestination::blobNames()
{
    QStringList out;
    const QDir blobs(QDir(m_setFolder).filePath(QLatin1String(kBlobsFolder)));
    if (!blobs.exists()) {
        return out;
    }
    for (const QString& name : blobs.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        // Partial blobs are left to deleteLeftovers.
        if (!isAppleDoubleFile(name) && !isPartialName(name)) {
            out << name;
        }
    }
    return out;
}

QSet<QString> DirectoryBackupDestination::fileNames()
{
    QSet<QString> out;
    const QDir dir(m_setFolder);
    if (!dir.exists()) {
        return out;
    }
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        if (!isAppleDoubleFile(name)) {
            out.insert(name);
        }
    }
    return out;
}

int DirectoryBackupDestination::archiveCount()
{
    int count = 0;
    for (const QString& name : fileNames()) {
        // Judged by name alone without opening the file, so a damaged archive is counted too;
        // collectGarbage relies on that.
        if (isArchiveName(name)) {
            ++count;
        }
    }
    return count;
}

void DirectoryBackupDestination::writeMarker(const QString& archiveName)
{
    // The marker is an empty file whose presence is the pin, so pinning twice changes nothing.
    QFile marker(QDir(m_setFolder).filePath(archiveName + QLatin1String(kKeepSuffix)));
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        !marker.flush()) {
        throw BackupStorageError(QStringLiteral("Cannot pin backup"), marker.fileName());
    }
}

void DirectoryBackupDestination::removeSet()
{
    if (QFileInfo(m_setFolder).isDir()) {
        QDir(m_setFolder).removeRecursively();
    }
}

void DirectoryBackupDestination::deleteLeftovers()
{
    // Partial archives lie in the set folder and partial blobs in the folder below it, and
    // entryList does not descend, so both are visited.
    for (const QString& folder : {m_setFolder, QDir(m_setFolder).filePath(QLatin1String(kBlobsFolder))}) {
        const QDir dir(folder);
        if (!dir.exists()) {
            continue;
        }
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
            if (isPartialName(name)) {
                // Each file has its own quiet step, so one that cannot be removed is logged and
                // the rest are still tried.
                quietly("deleting a leftover", [&] {
                    if (!QFile::remove(dir.filePath(name))) {
                        throw BackupStorageError(QStringLiteral("Cannot delete leftover"),
                                                 dir.filePath(name));
                    }
                });
            }
        }
    }
}

} // namespace quorvan
