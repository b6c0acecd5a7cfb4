/*
 * Creates the owner-only files and folders that backup copies grow in, with POSIX calls so that
 * errno tells why a step failed. A copy keeps the first error it meets, closes its descriptors,
 * removes the working file and only then throws. Noted files and download folders are made
 * exclusively and then recorded through CopyNotes; one that cannot be recorded is removed again.
 */
#include "services/backup/backup_copy_files.h"

#include "foundation/runtime/file_writes.h"
#include "services/backup/backup_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan::backup {

namespace {

constexpr const char* kFolderPrefix = "backup_download-";

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

QString randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    for (int i = 0; i < 6; ++i) {
        // sizeof counts the closing NUL, so one is taken off: 63 - 1 = 62, and bounded(62) gives
        // an index from 0 to 61.
        out += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof(letters) - 1))]);
    }
    return out;
}

} // namespace

bool makeOwnerFolder(const QString& path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    QString at = clean;
    // Collects the missing folders outermost first, the order mkdir needs: when only /a exists,
    // /a/b/c gives /a/b, then /a/b/c. At the root the parent equals the path itself, which ends
    // the walk.
    while (!QFileInfo(at).exists()) {
        missing.prepend(at);
        const QString up = QFileInfo(at).absolutePath();
        if (up == at) {
            break;
        }
        at = up;
    }
    for (const QString& folder : missing) {
        // EEXIST is no failure, since another process may have made the folder after the check;
        // the stat below still refuses a `path` that is not a folder.
        if (::mkdir(native(folder).constData(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    if (::stat(native(clean).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    // A folder owned by another user is accepted with the mode it has.
    if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid()) {
        ::chmod(native(clean).constData(), 0700);
    }
    return true;
}

void makeOwnerFile(const QString& path)
{
    ::chmod(native(path).constData(), 0600);
}

// By hand rather than with QFile::copy, which tells no full disk from any other failure.
void copyFileInto(const QString& source, const QString& working, const QString& target, const QString& what)
{
    const int in = ::open(native(source).constData(), O_RDONLY | O_CLOEXEC);
    const int out =
        in < 0 ? -1 : ::open(native(working).constData(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    // Read before any other call can overwrite errno. When the source does not open, the working
    // file is not tried, so the error is still the source's.
    int error = in < 0 || out < 0 ? errno : 0;
    if (out >= 0 && ::fchmod(out, 0600) != 0) { // a file already there kept its mode
        error = errno;
    }
    if (error == 0) {
        error = copyDescriptor(in, out);
    }
    if (in >= 0) {
        ::close(in);
    }
    // close can be the first call to report a failed write, so its result counts, but it never
    // replaces an earlier error.
    if (out >= 0 && ::close(out) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        if (out >= 0) {
            ::unlink(native(working).constData());
        }
        if (error == ENOSPC || error == EDQUOT) {
            throw BackupDiskFullError(what, target);
        }
        throw BackupStorageError(what, target);
    }
}

// ---------------------------------------------------------------- noted copies

std::unique_ptr<CopyNotes::Held> makeNotedWorkingFile(const QString& working, const QString& target,
                                                      const QString& notes)
{
    const QString what = QStringLiteral("Cannot write backup copy");
    // O_EXCL refuses a file that is already there, so the unlink below can only remove one made by
    // this call.
    const int fd = ::open(native(working).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : 0;
    std::unique_ptr<CopyNotes::Held> noted;
    if (fd >= 0) {
        try {
            noted = CopyNotes(notes).noteFile(fd, working);
        } catch (const std::system_error& e) {
            error = e.code().value();
            ::unlink(native(working).constData());
        }
        ::close(fd);
    }
    if (error == ENOSPC || error == EDQUOT) {
        throw BackupDiskFullError(what, target);
    }
    if (!noted) {
        throw BackupStorageError(what, target);
    }
    return noted;
}

DownloadFolder::DownloadFolder(const QString& parent, const QString& notes)
{
    if (!makeOwnerFolder(parent)) {
        throw BackupStorageError(QStringLiteral("Cannot create download folder"), parent);
    }
    // mkdir is both the test and the creation, so two processes cannot take the same name. Only a
    // name already taken is worth another draw; other errors end the loop at once.
    for (int attempt = 0; attempt < 100 && m_path.isEmpty(); ++attempt) {
        const QString path = QDir(QFileInfo(parent).absoluteFilePath())
                                 .filePath(QLatin1String(kFolderPrefix) + randomSuffix());
        if (::mkdir(native(path).constData(), 0700) == 0) {
            m_path = path;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (m_path.isEmpty()) {
        throw BackupStorageError(QStringLiteral("Cannot create download folder"), parent);
    }
    // Without a note the folder would outlive a killed process, so it is removed again; it is
    // still empty, which rmdir requires.
    try {
        m_note = CopyNotes(notes).noteFolder(m_path);
    } catch (const std::system_error&) {
        ::rmdir(native(m_path).constData());
        throw BackupStorageError(QStringLiteral("Cannot note download folder"), m_path);
    }
}

DownloadFolder::~DownloadFolder()
{
    // The body runs before m_note is destroyed, so the note outlasts the folder and a process
    // killed during the removal still leaves it noted.
    QDir(m_path).removeRecursively();
}

} // namespace quorvan::backup
