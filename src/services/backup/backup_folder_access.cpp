/*
 * Turns a chosen backup folder into something backups can use, whether it is an ordinary path or a
 * document tree reached over a channel. Each method branches on the folder's kind: it checks
 * access, builds the matching destination or lists the folders below. Failed access checks and
 * listings are logged and come back as no folder or an empty list.
 */
#include "services/backup/backup_folder_access.h"

#include "services/backup/backup_log.h"
#include "services/backup/document_tree.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace quorvan {

bool isBackupSetId(const QString& name)
{
    // Only lower-case hex digits match: 0123456789abcdef is a set id, 0123456789ABCDEF is not.
    // Being static, the pattern is built once.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{16}$"));
    return pattern.match(name).hasMatch();
}

std::optional<BackupFolder> BackupFolderAccess::open(const BackupFolder& folder) const
{
    if (folder.isDocumentTree()) {
        // A check that throws is treated like a refused one, so the caller sees a single outcome
        // for a folder it cannot use.
        try {
            if (DocumentTree(m_channel).hasAccess(folder.path)) {
                return folder;
            }
        } catch (const std::exception& error) {
            qCDebug(lcBackup) << "BackupFolderAccess: folder access check failed:" << error.what();
        }
        return std::nullopt;
    }
    if (QFileInfo(folder.path).isDir()) {
        return folder;
    }
    return std::nullopt;
}

std::unique_ptr<BackupDestination> BackupFolderAccess::destination(const BackupFolder& folder,
                                                                   const QStringList& segments) const
{
    if (folder.isDocumentTree()) {
        // The staging folder takes the last segment's name, which is the set id for segments from
        // backupSetSegments, so sets with different ids do not share one. Without segments the
        // picked folder itself is the destination.
        const QString staging =
            QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                .filePath(QStringLiteral("auto_backup/") +
                          (segments.isEmpty() ? QStringLiteral("_picked") : segments.last()));
        return std::make_unique<DocumentTreeBackupDestination>(m_channel, folder.path, segments, staging);
    }
    // cleanPath drops a trailing slash, which would leave fileName() empty. /home/a/Backups/ is
    // split into the parent /home/a and the name Backups, which then leads the segments.
    const QFileInfo info(QDir::cleanPath(folder.path));
    return std::make_unique<DirectoryBackupDestination>(info.absolutePath(),
                                                        QStringList{info.fileName()} + segments);
}

QStringList BackupFolderAccess::subfolders(const BackupFolder& folder, const QStringList& segments) const
{
    // Done outside the try block, so files that are not downloaded reach the caller as an
    // exception instead of looking like an empty folder.
    if (!folder.isDocumentTree()) {
        const QFileInfo info(QDir::cleanPath(folder.path));
        CloudFiles::ensureFoldersLocal(info.absolutePath(), QStringList{info.fileName()} + segments);
    }
    try {
        QStringList names;
        if (folder.isDocumentTree()) {
            DocumentTree tree(m_channel);
            const auto dir = tree.findDir(folder.path, segments);
            // A path that does not exist gives an empty list, as it does for an ordinary folder
            // below.
            if (!dir) {
                return {};
            }
            for (const DocumentTreeEntry& entry : tree.list(*dir)) {
                if (entry.isDir) {
                    names << entry.name;
                }
            }
            return names;
        }
        const QDir dir(QDir::cleanPath(folder.path + QLatin1Char('/') + segments.join(QLatin1Char('/'))));
        if (!dir.exists()) {
            return {};
        }
        // Hidden folders are included and the order is not defined, so a caller that needs one has
        // to sort.
        return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    } catch (const std::exception& error) {
        qCDebug(lcBackup) << "BackupFolderAccess: could not list" << segments << ":" << error.what();
        return {};
    }
}

} // namespace quorvan
