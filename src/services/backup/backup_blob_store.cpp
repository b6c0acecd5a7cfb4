/*
 * Keeps blobs as plain files in one folder, writing each under a partial name and renaming it to
 * its final name only once its digest matches the source.
 */
#include "services/backup/backup_blob_store.h"

#include "services/backup/backup_copy_files.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_format.h"
#include "services/backup/zip_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quorvan {

namespace {

// Checks the name before joining it to the folder, so both put and sizeOf throw on an invalid one;
// the message quotes at most 80 characters of it.
QString pathIn(const QString& folder, const QString& name)
{
    if (!backup::isValidBlobName(name)) {
        throw BackupError(QStringLiteral("Invalid blob name: ") + name.left(80));
    }
    return QDir(folder).filePath(name);
}

} // namespace

void DirectoryBlobStore::put(const QString& name, const QString& sourcePath)
{
    const QString target = pathIn(m_folder, name);
    if (!backup::makeOwnerFolder(m_folder)) {
        throw BackupStorageError(QStringLiteral("Cannot create blob folder"), m_folder);
    }
    const QString partial = target + QLatin1String(backup::kPartialSuffix);
    QFile::remove(partial);
    backup::copyFileInto(sourcePath, partial, target, QStringLiteral("Cannot copy blob"));
    // Both files are read back from disk; a digest that cannot be computed counts as a mismatch.
    const auto source = digestOfFile(sourcePath);
    const auto copy = digestOfFile(partial);
    if (!source || !copy || source->sha256 != copy->sha256 || source->size != copy->size) {
        QFile::remove(partial);
        throw BackupStorageError(QStringLiteral("Copy was corrupted"), target);
    }
    // QFile::rename does not overwrite, so an existing blob of that name has to go first.
    QFile::remove(target);
    if (!QFile::rename(partial, target)) {
        QFile::remove(partial);
        throw BackupStorageError(QStringLiteral("Cannot finish blob copy"), target);
    }
}

std::optional<qint64> DirectoryBlobStore::sizeOf(const QString& name)
{
    const QFileInfo info(pathIn(m_folder, name));
    // A directory of that name counts as absent, whereas an empty file gives 0.
    if (!info.exists() || !info.isFile()) {
        return std::nullopt;
    }
    return info.size();
}

} // namespace quorvan
