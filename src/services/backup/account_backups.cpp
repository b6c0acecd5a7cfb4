/*
 * Finds and deletes the backups on disk that belong to one account. They lie in two places: a
 * folder named after the address inside the sets folder, and single archives directly in the
 * backups folder, recognised by file name. accountBackupPaths only collects the paths;
 * removeAccountBackups deletes them and then clears away folders left empty.
 */
#include "services/backup/account_backups.h"

#include "services/app/local_account_wipe.h"
#include "services/backup/backup_format.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace quorvan {

namespace {

const QString kSetsFolder = QStringLiteral("Quorvan Backup");

// An archive made by hand for `safeEmail` (archiveBaseName, a counter from the second of one
// second on), or its keep marker or unfinished write.
QRegularExpression handMadeArchiveName(const QString& safeEmail)
{
    // The address is escaped so that a dot in it matches only a dot, and the pattern is anchored
    // at both ends so that an archive of another account with a longer name does not match.
    return QRegularExpression(
        QStringLiteral("^Quorvan_backup_") + QRegularExpression::escape(safeEmail) +
            QStringLiteral("_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}(_\\d+)?") +
            QRegularExpression::escape(QLatin1String(backup::kArchiveSuffix)) + QStringLiteral("(") +
            QRegularExpression::escape(QLatin1String(backup::kKeepSuffix)) + QStringLiteral("|") +
            QRegularExpression::escape(QLatin1String(backup::kPartialSuffix)) + QStringLiteral(")?$"),
        QRegularExpression::CaseInsensitiveOption);
}

// Names in `folder` (links included, never followed) equal to `name` but for case.
QStringList entriesNamed(const QString& folder, const QString& name, QDir::Filters kinds)
{
    QStringList out;
    for (const QString& entry :
         QDir(folder).entryList(kinds | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0) {
            out << QDir(folder).filePath(entry);
        }
    }
    return out;
}

void removeIfEmpty(const QString& folder)
{
    const QFileInfo info(folder);
    // Hidden and system entries count as content, and a link is left alone even when the folder it
    // points to is empty.
    if (info.isDir() && !info.isSymLink() &&
        QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        QDir().rmdir(folder);
    }
}

} // namespace

QStringList accountBackupPaths(const QString& backupsFolder, const QString& email)
{
    // A blank address matches no account, so the list is empty and removeAccountBackups deletes no
    // backups.
    if (email.trimmed().isEmpty() || !QFileInfo(backupsFolder).isDir()) {
        return {};
    }
    const QString safeEmail = backup::fileSafeEmail(email.trimmed());
    QStringList out = entriesNamed(QDir(backupsFolder).filePath(kSetsFolder), safeEmail, QDir::AllEntries);
    const QRegularExpression handMade = handMadeArchiveName(safeEmail);
    for (const QString& entry :
         QDir(backupsFolder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (handMade.match(entry).hasMatch()) {
            out << QDir(backupsFolder).filePath(entry);
        }
    }
    return out;
}

bool removeAccountBackups(const QString& backupsFolder, const QString& email)
{
    bool removed = true;
    for (const QString& path : accountBackupPaths(backupsFolder, email)) {
        // The removal stands left of && so that it still runs after an earlier path has failed;
        // one failure makes the result false but does not stop the rest.
        removed = removeBackupsFolder(path) && removed;
    }
    // The sets folder goes first, because the backups folder can only be empty once it is gone.
    removeIfEmpty(QDir(backupsFolder).filePath(kSetsFolder));
    removeIfEmpty(backupsFolder);
    return removed;
}

} // namespace quorvan
