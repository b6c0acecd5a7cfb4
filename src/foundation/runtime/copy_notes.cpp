#include "foundation/runtime/copy_notes.h"

#include "foundation/runtime/file_writes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace quorvan {

Q_LOGGING_CATEGORY(lcCopyNotes, "quorvan.copynotes")

namespace {

constexpr const char* kNoteSuffix = ".note";
constexpr const char* kFileKind = "file";
constexpr const char* kFolderKind = "folder";

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

enum class Kind { file, folder, namedCopy, namedFolder };

struct Note {
    Kind kind = Kind::file;
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
    ino_t folderInode = 0;

    bool identifies(const struct stat& st) const { return st.st_dev == device && st.st_ino == inode; }
};

QByteArray noteText(const char* kind, const struct stat& own, const struct stat& folder, const QString& path)
{
    return QByteArray(kind) + ' ' + QByteArray::number(qulonglong(own.st_dev)) + ' ' +
           QByteArray::number(qulonglong(own.st_ino)) + ' ' + QByteArray::number(qulonglong(folder.st_ino)) +
           '\n' + native(path);
}

std::optional<Note> parseNote(const QByteArray& text)
{
    const qsizetype newline = text.indexOf('\n');
    if (newline < 0) {
        return std::nullopt;
    }
    Note note;
    note.path = QFile::decodeName(text.mid(newline + 1));
    if (!QFileInfo(note.path).isAbsolute()) {
        return std::nullopt;
    }
    note.path = QDir::cleanPath(note.path);
    const QList<QByteArray> head = text.left(newline).split(' ');
    // Notes of earlier versions named a backup copy's target or a download's folder alone.
    if (head.size() == 1 && (head.front() == "copy" || head.front() == "folder")) {
        note.kind = head.front() == "copy" ? Kind::namedCopy : Kind::namedFolder;
        return note;
    }
    if (head.size() != 4 || (head.front() != kFileKind && head.front() != kFolderKind)) {
        return std::nullopt;
    }
    bool ok = true;
    const auto number = [&ok](const QByteArray& digits) {
        bool one = false;
        const qulonglong value = digits.toULongLong(&one);
        ok = ok && one;
        return value;
    };
    note.kind = head.front() == kFileKind ? Kind::file : Kind::folder;
    note.device = dev_t(number(head.at(1)));
    note.inode = ino_t(number(head.at(2)));
    note.folderInode = ino_t(number(head.at(3)));
    if (!ok) {
        return std::nullopt;
    }
    return note;
}

std::optional<Note> readNote(int fd)
{
    QByteArray text(8192, Qt::Uninitialized);
    const ssize_t n = ::pread(fd, text.data(), size_t(text.size()), 0);
    text.truncate(n > 0 ? n : 0);
    return parseNote(text);
}

bool ownRegularFile(const QString& path)
{
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Removes the temporary files a library made beside `path` under its name and six more letters.
void removeTemporariesOf(const QDir& folder, const QString& name)
{
    static const QRegularExpression letters(QStringLiteral("^\\.[A-Za-z0-9]{6}$"));
    const QStringList found =
        folder.entryList({name + QStringLiteral(".??????")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : found) {
        const QString path = folder.filePath(entry);
        if (letters.match(entry.mid(name.size())).hasMatch() && ownRegularFile(path)) {
            QFile::remove(path);
        }
    }
}

// The folder the noted file or folder was made in, wherever its path now leads: the folder at
// the noted path, or one beside it it was renamed to. None when it is out of reach (gone,
// unmounted, moved further, another folder standing at its path).
std::optional<QString> folderMadeIn(const Note& note)
{
    const QString noted = QFileInfo(note.path).absolutePath();
    struct stat st {};
    if (::stat(native(noted).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == note.device &&
        st.st_ino == note.folderInode) {
        return noted;
    }
    const QFileInfoList siblings =
        QDir(QFileInfo(noted).absolutePath())
            .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& sibling : siblings) {
        if (!sibling.isSymLink() && ::lstat(native(sibling.absoluteFilePath()).constData(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_dev == note.device && st.st_ino == note.folderInode) {
            return sibling.absoluteFilePath();
        }
    }
    return std::nullopt;
}

// Whether something is mounted at `path`, hiding what its own file system holds there.
bool isMountRoot(const QString& path, const struct stat& st, const struct stat& parent)
{
    struct statx sx {};
    if (::statx(AT_FDCWD, native(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    return st.st_dev != parent.st_dev;
}

// A folder that folderMadeIn() cannot find is gone for good when the file system it lay on is
// there and it is not found beside its old place (the user deleted it, a temporary folder was
// emptied), or when a fresh memory file system stands where it lay (a reboot emptied it). It is
// only out of reach while its parent is missing, its parent lies on another file system (the
// drive it lay on is not mounted) or another folder is mounted over its place.
bool madeInFolderGoneForGood(const Note& note)
{
    const QString noted = QFileInfo(note.path).absolutePath();
    const QString parentPath = QFileInfo(noted).absolutePath();
    struct stat parent {};
    if (noted == parentPath || ::stat(native(parentPath).constData(), &parent) != 0 ||
        !S_ISDIR(parent.st_mode)) {
        return false;
    }
    struct stat standing {};
    const bool occupied = ::lstat(native(noted).constData(), &standing) == 0;
    const bool mountedOver = occupied && isMountRoot(noted, standing, parent);
    if (parent.st_dev == note.device) {
        return !mountedOver;
    }
    struct statfs fs {};
    return mountedOver && standing.st_dev != note.device && ::statfs(native(noted).constData(), &fs) == 0 &&
           (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// Removes what a note names; true once it is gone for certain.
bool removeNoted(const Note& note)
{
    const QFileInfo noted(note.path);
    struct stat st {};
    if (note.kind == Kind::file || note.kind == Kind::folder) {
        const auto folder = folderMadeIn(note);
        if (!folder) {
            // Nothing it made can be left where nothing of its folder is left.
            return madeInFolderGoneForGood(note);
        }
        const QString path = QDir(*folder).filePath(noted.fileName());
        if (::lstat(native(path).constData(), &st) != 0) {
            return errno == ENOENT;
        }
        if (!note.identifies(st)) {
            return true; // another took its name: the one noted went
        }
        if (note.kind == Kind::folder) {
            return S_ISDIR(st.st_mode) && QDir(path).removeRecursively();
        }
        removeTemporariesOf(QDir(*folder), noted.fileName());
        return ::unlink(native(path).constData()) == 0 || errno == ENOENT;
    }
    // The earlier notes by name alone: only what such a copy made by that name is touched.
    const QString folder = noted.absolutePath();
    if (note.kind == Kind::namedFolder) {
        static const QRegularExpression download(QStringLiteral("^backup_download-[A-Za-z0-9]{6}$"));
        if (download.match(noted.fileName()).hasMatch() && ::lstat(native(note.path).constData(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            QDir(note.path).removeRecursively();
        }
        return true;
    }
    if (!QFileInfo(folder).isDir()) {
        // A download's private folder goes with its own note: nothing of the copy can be left.
        return QFileInfo(folder).fileName().startsWith(QLatin1String("backup_download-"));
    }
    const QString working = noted.fileName() + QStringLiteral(".partial");
    if (ownRegularFile(QDir(folder).filePath(working))) {
        QFile::remove(QDir(folder).filePath(working));
    }
    removeTemporariesOf(QDir(folder), working);
    return true;
}

[[noreturn]] void cannotNote(int error)
{
    throw std::system_error(error, std::generic_category(), "Cannot note the copy");
}

} // namespace

CopyNotes::Held::~Held()
{
    ::unlink(native(m_note).constData());
    ::close(m_lock);
}

std::unique_ptr<CopyNotes::Held> CopyNotes::hold(const QByteArray& text) const
{
    if (!QDir().mkpath(m_folder)) {
        cannotNote(EACCES);
    }
    const QString note =
        QDir(m_folder).filePath(QUuid::createUuid().toString(QUuid::Id128) + QLatin1String(kNoteSuffix));
    const int fd = ::open(native(note).constData(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        cannotNote(errno);
    }
    auto held = std::make_unique<Held>(note, fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::write(fd, text.constData(), size_t(text.size())) != text.size() || ::fsync(fd) != 0) {
        cannotNote(errno == 0 ? EIO : errno);
    }
    return held;
}

std::unique_ptr<CopyNotes::Held> CopyNotes::noteFile(int fd, const QString& path) const
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    struct stat own {};
    struct stat folder {};
    if (::fstat(fd, &own) != 0 ||
        ::stat(native(QFileInfo(absolute).absolutePath()).constData(), &folder) != 0) {
        cannotNote(errno);
    }
    return hold(noteText(kFileKind, own, folder, absolute));
}

std::unique_ptr<CopyNotes::Held> CopyNotes::noteFolder(const QString& path) const
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    struct stat own {};
    struct stat parent {};
    if (::lstat(native(absolute).constData(), &own) != 0 ||
        ::stat(native(QFileInfo(absolute).absolutePath()).constData(), &parent) != 0) {
        cannotNote(errno);
    }
    return hold(noteText(kFolderKind, own, parent, absolute));
}

bool CopyNotes::adoptDeadNote(const QByteArray& text) const
{
    const auto note = parseNote(text);
    if (!note || (note->kind != Kind::file && note->kind != Kind::folder) || !QDir().mkpath(m_folder)) {
        return false;
    }
    const QString path =
        QDir(m_folder).filePath(QUuid::createUuid().toString(QUuid::Id128) + QLatin1String(kNoteSuffix));
    const int fd =
        ::open(native(path).constData(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written =
        ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(native(path).constData());
    }
    return written;
}

int CopyNotes::sweep() const
{
    const QDir dir(m_folder);
    const QStringList names = dir.entryList({QStringLiteral("*") + QLatin1String(kNoteSuffix)},
                                            QDir::Files | QDir::Hidden | QDir::System);
    // What the copies still running made is theirs, whatever a dead note names.
    QSet<QString> runningPaths;
    QSet<QPair<qulonglong, qulonglong>> runningIds;
    struct Dead {
        QString path;
        int lock;
        std::optional<Note> note;
    };
    QList<Dead> dead;
    for (const QString& name : names) {
        const QString path = dir.filePath(name);
        const int lock = openLocked(path, O_RDWR);
        if (lock >= 0) {
            dead.append({path, lock, readNote(lock)});
            continue;
        }
        const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (const auto note = readNote(fd)) {
                runningPaths.insert(note->path);
                runningIds.insert({qulonglong(note->device), qulonglong(note->inode)});
            }
            ::close(fd);
        }
    }
    // A file a copy wrote into a folder of another copy goes before that folder: afterwards it
    // could no longer be told from one whose folder is out of reach.
    std::stable_sort(dead.begin(), dead.end(), [](const Dead& a, const Dead& b) {
        const auto rank = [](const Dead& d) {
            return d.note && (d.note->kind == Kind::folder || d.note->kind == Kind::namedFolder) ? 1 : 0;
        };
        return rank(a) < rank(b);
    });
    int cleared = 0;
    int kept = 0;
    for (const Dead& d : dead) {
        bool done = true;
        if (d.note) {
            const bool running =
                runningPaths.contains(d.note->path) ||
                ((d.note->kind == Kind::file || d.note->kind == Kind::folder) &&
                 runningIds.contains({qulonglong(d.note->device), qulonglong(d.note->inode)}));
            done = !running && removeNoted(*d.note);
        }
        if (done) {
            ::unlink(native(d.path).constData());
            ++cleared;
        } else {
            ++kept;
        }
        ::close(d.lock);
    }
    if (cleared > 0) {
        qCInfo(lcCopyNotes) << "Copies: removed what" << cleared << "interrupted copy(ies) left";
    }
    if (kept > 0) {
        qCInfo(lcCopyNotes) << "Copies:" << kept
                            << "interrupted copy(ies) out of reach, noted for a later start";
    }
    return cleared;
}

} // namespace quorvan
