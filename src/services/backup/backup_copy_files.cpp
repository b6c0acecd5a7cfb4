#include "services/backup/backup_copy_files.h"

#include "foundation/runtime/file_writes.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_format.h"
#include "services/backup/backup_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan::backup {

namespace {

constexpr const char* kNoteSuffix = ".note";
constexpr const char* kCopyKind = "copy";
constexpr const char* kFolderKind = "folder";
constexpr const char* kFolderPrefix = "backup_download-";

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

bool isDownloadFolderName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^backup_download-[A-Za-z0-9]{6}$"));
    return pattern.match(name).hasMatch();
}

// The note's lock without waiting; -1 while its copy runs (or the note cannot be opened).
int lockNote(const QString& path)
{
    return openLocked(path, O_RDWR);
}

struct Note {
    QByteArray kind;
    QString path;
};

Note readNote(int fd)
{
    QByteArray text(8192, Qt::Uninitialized);
    const ssize_t n = ::pread(fd, text.data(), size_t(text.size()), 0);
    text.truncate(n > 0 ? n : 0);
    const qsizetype newline = text.indexOf('\n');
    if (newline < 0) {
        return {};
    }
    const QString path = QFile::decodeName(text.mid(newline + 1));
    if (!QFileInfo(path).isAbsolute()) {
        return {};
    }
    return Note{text.left(newline), QDir::cleanPath(path)};
}

bool ownRegularFile(const QString& path)
{
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Removes a killed copy's working files beside `target`; false when its folder is out of reach.
bool removeWorkingFiles(const QString& target)
{
    const QFileInfo info(target);
    const QDir folder(info.absolutePath());
    if (!QFileInfo(folder.absolutePath()).isDir()) {
        return false;
    }
    const QString working = info.fileName() + QLatin1String(kPartialSuffix);
    QStringList names{working};
    names +=
        folder.entryList({working + QStringLiteral(".??????")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QString path = folder.filePath(name);
        if (isPartialName(name) && ownRegularFile(path)) {
            QFile::remove(path);
        }
    }
    return true;
}

// Removes a killed download's private folder; only a folder of ours by that name is touched.
void removeDownloadFolder(const QString& path)
{
    struct stat st {};
    if (isDownloadFolderName(QFileInfo(path).fileName()) && ::lstat(native(path).constData(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
        QDir(path).removeRecursively();
    }
}

QString randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    for (int i = 0; i < 6; ++i) {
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
    while (!QFileInfo(at).exists()) {
        missing.prepend(at);
        const QString up = QFileInfo(at).absolutePath();
        if (up == at) {
            break;
        }
        at = up;
    }
    for (const QString& folder : missing) {
        if (::mkdir(native(folder).constData(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    if (::stat(native(clean).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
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

// ---------------------------------------------------------------- CopyNotes

CopyNotes::Held::~Held()
{
    ::unlink(native(m_note).constData());
    ::close(m_lock);
}

CopyNotes::Folder::~Folder()
{
    QDir(m_path).removeRecursively();
}

std::unique_ptr<CopyNotes::Held> CopyNotes::hold(const QByteArray& text) const
{
    if (!makeOwnerFolder(m_folder)) {
        throw BackupStorageError(QStringLiteral("Cannot note backup copy"), m_folder);
    }
    const QString note =
        QDir(m_folder).filePath(QUuid::createUuid().toString(QUuid::Id128) + QLatin1String(kNoteSuffix));
    const int fd = ::open(native(note).constData(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw BackupStorageError(QStringLiteral("Cannot note backup copy"), note);
    }
    auto held = std::make_unique<Held>(note, fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::write(fd, text.constData(), size_t(text.size())) != text.size()) {
        if (errno == ENOSPC || errno == EDQUOT) {
            throw BackupDiskFullError(QStringLiteral("Cannot note backup copy"), note);
        }
        throw BackupStorageError(QStringLiteral("Cannot note backup copy"), note);
    }
    return held;
}

std::unique_ptr<CopyNotes::Held> CopyNotes::noteCopy(const QString& target) const
{
    return hold(QByteArray(kCopyKind) + '\n' + native(QFileInfo(target).absoluteFilePath()));
}

std::unique_ptr<CopyNotes::Folder> CopyNotes::makeFolder(const QString& parent) const
{
    if (!makeOwnerFolder(parent)) {
        throw BackupStorageError(QStringLiteral("Cannot create download folder"), parent);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path = QDir(QFileInfo(parent).absoluteFilePath())
                                 .filePath(QLatin1String(kFolderPrefix) + randomSuffix());
        // Noted before it is made: a crash leaves no folder the next start does not know of.
        auto note = hold(QByteArray(kFolderKind) + '\n' + native(path));
        if (::mkdir(native(path).constData(), 0700) == 0) {
            return std::unique_ptr<Folder>(new Folder(path, std::move(note)));
        }
        if (errno != EEXIST) {
            break;
        }
    }
    throw BackupStorageError(QStringLiteral("Cannot create download folder"), parent);
}

int CopyNotes::sweep() const
{
    const QDir dir(m_folder);
    const QStringList names = dir.entryList({QStringLiteral("*") + QLatin1String(kNoteSuffix)},
                                            QDir::Files | QDir::Hidden | QDir::System);
    // What the copies still running write is theirs, whatever a dead note names.
    QSet<QString> running;
    QList<std::pair<QString, int>> dead;
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        const int lock = lockNote(path);
        if (lock < 0) {
            const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                running.insert(readNote(fd).path);
                ::close(fd);
            }
            continue;
        }
        dead.append({path, lock});
    }
    int cleared = 0;
    int kept = 0;
    for (const auto& [path, lock] : dead) {
        const Note note = readNote(lock);
        bool done = true;
        if (running.contains(note.path)) {
            done = false;
        } else if (note.kind == kCopyKind) {
            done = removeWorkingFiles(note.path);
        } else if (note.kind == kFolderKind) {
            removeDownloadFolder(note.path);
        }
        if (done) {
            ::unlink(native(path).constData());
            ++cleared;
        } else {
            ++kept;
        }
        ::close(lock);
    }
    if (cleared > 0) {
        qCInfo(lcBackup) << "Backups: removed what" << cleared << "interrupted copy(ies) left";
    }
    if (kept > 0) {
        qCInfo(lcBackup) << "Backups:" << kept
                         << "interrupted copy(ies) out of reach, noted for a later start";
    }
    return cleared;
}

} // namespace quorvan::backup
