#include "services/backup/backup_blob_store.h"

#include "foundation/runtime/file_writes.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_format.h"
#include "services/backup/zip_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quorvan {

namespace {

QString pathIn(const QString& folder, const QString& name)
{
    if (!backup::isValidBlobName(name)) {
        throw BackupError(QStringLiteral("Invalid blob name: ") + name.left(80));
    }
    return QDir(folder).filePath(name);
}

// Copies by hand rather than with QFile::copy, which tells no full disk from any other failure.
void copyInto(const QString& sourcePath, const QString& partial, const QString& target)
{
    QFile in(sourcePath);
    QFile out(partial);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw BackupStorageError(QStringLiteral("Cannot copy blob"), target);
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    const auto fail = [&](bool written) {
        const bool full = written && writeStoppedForSpace(out);
        out.close();
        QFile::remove(partial);
        if (full) {
            throw BackupDiskFullError(QStringLiteral("Cannot copy blob"), target);
        }
        throw BackupStorageError(QStringLiteral("Cannot copy blob"), target);
    };
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0) {
            fail(false);
        }
        if (n == 0) {
            break;
        }
        if (out.write(buffer.constData(), n) != n) {
            fail(true);
        }
    }
    if (!out.flush()) {
        fail(true);
    }
    out.close();
}

} // namespace

void DirectoryBlobStore::put(const QString& name, const QString& sourcePath)
{
    const QString target = pathIn(m_folder, name);
    if (!QDir().mkpath(m_folder)) {
        throw BackupStorageError(QStringLiteral("Cannot create blob folder"), m_folder);
    }
    const QString partial = target + QLatin1String(backup::kPartialSuffix);
    QFile::remove(partial);
    copyInto(sourcePath, partial, target);
    const auto source = digestOfFile(sourcePath);
    const auto copy = digestOfFile(partial);
    if (!source || !copy || source->sha256 != copy->sha256 || source->size != copy->size) {
        QFile::remove(partial);
        throw BackupStorageError(QStringLiteral("Copy was corrupted"), target);
    }
    QFile::remove(target);
    if (!QFile::rename(partial, target)) {
        QFile::remove(partial);
        throw BackupStorageError(QStringLiteral("Cannot finish blob copy"), target);
    }
}

std::optional<qint64> DirectoryBlobStore::sizeOf(const QString& name)
{
    const QFileInfo info(pathIn(m_folder, name));
    if (!info.exists() || !info.isFile()) {
        return std::nullopt;
    }
    return info.size();
}

} // namespace quorvan
