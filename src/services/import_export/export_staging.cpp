#include "services/import_export/export_staging.h"

#include "foundation/runtime/file_writes.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/import_export_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan {

namespace {

constexpr const char* kArchiveName = "export.zip.part";
// The note of the hidden copy a move across file systems writes beside the target.
constexpr const char* kCopyNote = "copy-target";
constexpr const char* kCopyPrefix = ".quorvan-export-";
constexpr const char* kCopySuffix = ".part";

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// A hidden copy's name, or the staging folder earlier versions made beside the target.
bool isCopyName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.quorvan-export-[0-9a-f]{32}\\.part$"));
    return pattern.match(name).hasMatch();
}

bool isOldStagingName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\.quorvan-export-[0-9a-f]{32}$"));
    return pattern.match(name).hasMatch();
}

// Removes a hidden copy that no export holds.
bool removeStaleCopy(const QString& path)
{
    const int fd = openLocked(path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool removed = ::unlink(native(path).constData()) == 0;
    ::close(fd);
    return removed;
}

// The note names the copy itself, the file and the folder it was made in:
// "file <device> <inode> <folder inode>\n<copy path>". Notes of earlier versions hold the device of
// the folder ("<device>\n<copy path>") or the path alone.
QByteArray noteText(const struct stat& file, const struct stat& folder, const QString& copy)
{
    return "file " + QByteArray::number(qulonglong(file.st_dev)) + ' ' +
           QByteArray::number(qulonglong(file.st_ino)) + ' ' + QByteArray::number(qulonglong(folder.st_ino)) +
           '\n' + native(copy);
}

struct CopyNote {
    QString copy;
    std::optional<dev_t> device;
    // The copy's own identity and that of the folder it was made in.
    std::optional<ino_t> inode;
    std::optional<ino_t> folderInode;
};

std::optional<CopyNote> readNote(const QString& path)
{
    QFile note(path);
    if (!note.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray text = note.read(4096);
    CopyNote parsed;
    if (text.startsWith('/')) {
        parsed.copy = QFile::decodeName(text);
    } else {
        const qsizetype newline = text.indexOf('\n');
        if (newline < 0) {
            return std::nullopt;
        }
        QList<QByteArray> head = text.left(newline).split(' ');
        const bool identity = head.size() == 4 && head.front() == "file";
        if (!identity && head.size() != 1) {
            return std::nullopt;
        }
        bool ok = true;
        const auto number = [&ok](const QByteArray& digits) {
            bool one = false;
            const qulonglong value = digits.toULongLong(&one);
            ok = ok && one;
            return value;
        };
        parsed.device = dev_t(number(head.value(identity ? 1 : 0)));
        if (identity) {
            parsed.inode = ino_t(number(head.value(2)));
            parsed.folderInode = ino_t(number(head.value(3)));
        }
        if (!ok) {
            return std::nullopt;
        }
        parsed.copy = QFile::decodeName(text.mid(newline + 1));
    }
    // Only a hidden copy's own name is taken from the note: it names nothing else.
    if (!QFileInfo(parsed.copy).isAbsolute() || !isCopyName(QFileInfo(parsed.copy).fileName())) {
        return std::nullopt;
    }
    return parsed;
}

bool sameFile(const struct stat& st, dev_t device, ino_t inode)
{
    return st.st_dev == device && st.st_ino == inode;
}

// The folder the copy was made in, wherever its path now leads: the folder at the noted path, or
// one beside it it was renamed to. None when it is out of reach (gone, unmounted, moved further).
std::optional<QString> folderOfCopy(const CopyNote& note)
{
    const QFileInfo copy(note.copy);
    const QString noted = copy.absolutePath();
    struct stat st {};
    if (::stat(native(noted).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        sameFile(st, *note.device, *note.folderInode)) {
        return noted;
    }
    const QFileInfo folder(noted);
    const QFileInfoList siblings =
        QDir(folder.absolutePath())
            .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& sibling : siblings) {
        if (!sibling.isSymLink() && ::lstat(native(sibling.absoluteFilePath()).constData(), &st) == 0 &&
            sameFile(st, *note.device, *note.folderInode)) {
            return sibling.absoluteFilePath();
        }
    }
    return std::nullopt;
}

// Removes the noted copy when it is there; true once it is gone for certain. A folder that cannot
// be reached, or that another folder stands in for (a drive not mounted over its mount point, a
// folder renamed away and made anew), may still hold it.
bool copyGone(const CopyNote& note)
{
    struct stat st {};
    if (note.inode) {
        // The copy is known by its own identity: only that file is removed, wherever its folder went.
        const auto folder = folderOfCopy(note);
        if (!folder) {
            return false;
        }
        const QString path = *folder + QLatin1Char('/') + QFileInfo(note.copy).fileName();
        if (::lstat(native(path).constData(), &st) == 0) {
            return !sameFile(st, *note.device, *note.inode) || removeStaleCopy(path);
        }
        return errno == ENOENT;
    }
    if (::lstat(native(note.copy).constData(), &st) == 0) {
        return removeStaleCopy(note.copy);
    }
    if (errno != ENOENT) {
        return false;
    }
    struct stat folder {};
    if (::stat(native(QFileInfo(note.copy).absolutePath()).constData(), &folder) != 0 ||
        !S_ISDIR(folder.st_mode)) {
        return false;
    }
    return !note.device || folder.st_dev == *note.device;
}

// Empties an interrupted export's staging folder but for its note.
void keepOnlyNote(const QString& dir)
{
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == QLatin1String(kCopyNote)) {
            continue;
        }
        if (entry.isDir() && !entry.isSymLink()) {
            QDir(entry.absoluteFilePath()).removeRecursively();
        } else {
            QFile::remove(entry.absoluteFilePath());
        }
    }
}

bool isDiskFull(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

[[noreturn]] void copyFailed(int error, const QString& target)
{
    if (isDiskFull(error)) {
        throw ImportExportDiskFullError(QStringLiteral("Could not move the export to ") + target +
                                        QStringLiteral(": the disk is full"));
    }
    throw ImportExportError(QStringLiteral("Could not move the export to ") + target);
}

} // namespace

ExportStaging::ExportStaging(const QString& stagingRoot, const QString& target)
{
    m_target = QFileInfo(target).absoluteFilePath();
    const QString dir = QDir(stagingRoot).filePath(QUuid::createUuid().toString(QUuid::Id128));
    if (::mkdir(native(dir).constData(), 0700) != 0) {
        throw ImportExportError(QStringLiteral("Could not create the export's staging folder"));
    }
    m_dir = dir;
    m_lock = openLocked(m_dir, O_RDONLY | O_DIRECTORY);
    if (m_lock < 0) {
        remove();
        throw ImportExportError(QStringLiteral("Could not lock the export's staging folder"));
    }
    m_file = m_dir + QLatin1Char('/') + QLatin1String(kArchiveName);
    const int fd = ::open(native(m_file).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        remove();
        throw ImportExportError(QStringLiteral("Could not create the export file"));
    }
    ::close(fd);
}

ExportStaging::~ExportStaging()
{
    remove();
}

QString ExportStaging::scratchPath(const QString& name)
{
    const QString dir = m_dir + QStringLiteral("/scratch-") + QString::number(++m_scratch);
    if (::mkdir(native(dir).constData(), 0700) != 0) {
        throw ImportExportError(QStringLiteral("Could not create the export's staging folder"));
    }
    QString clean = QFileInfo(name).fileName().trimmed();
    if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String("..")) {
        clean = QStringLiteral("file");
    }
    return dir + QLatin1Char('/') + clean;
}

void ExportStaging::commit()
{
    ::chmod(native(m_file).constData(), 0600);
    if (::rename(native(m_file).constData(), native(m_target).constData()) == 0) {
        return;
    }
    if (errno != EXDEV) {
        throw ImportExportError(QStringLiteral("Could not move the export to ") + m_target);
    }
    copyAcross();
}

void ExportStaging::copyAcross()
{
    const QString folder = QFileInfo(m_target).absolutePath();
    const QString hidden = folder + QLatin1Char('/') + QLatin1String(kCopyPrefix) +
                           QUuid::createUuid().toString(QUuid::Id128) + QLatin1String(kCopySuffix);
    struct stat folderStat {};
    if (::stat(native(folder).constData(), &folderStat) != 0) {
        copyFailed(errno, m_target);
    }
    // Where the file system allows, the copy has no name until it is whole: a crash leaves
    // nothing. Elsewhere it is made empty under its hidden name, and noted by its own identity
    // before a byte of the vault goes into it.
    bool nameless = true;
    int out = ::open(native(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (out < 0) {
        nameless = false;
        out = ::open(native(hidden).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (out < 0) {
            copyFailed(errno, m_target);
        }
        m_copy = hidden;
    }
    const auto fail = [&](int error) {
        ::close(out);
        if (!m_copy.isEmpty()) {
            ::unlink(native(m_copy).constData());
            m_copy.clear();
        }
        copyFailed(error, m_target);
    };
    struct stat fileStat {};
    if (::fstat(out, &fileStat) != 0 || ::flock(out, LOCK_EX | LOCK_NB) != 0) {
        fail(errno);
    }
    const auto writeNote = [&] {
        const QByteArray text = noteText(fileStat, folderStat, hidden);
        QFile note(m_dir + QLatin1Char('/') + QLatin1String(kCopyNote));
        if (!note.open(QIODevice::WriteOnly) || note.write(text) != text.size() || !note.flush()) {
            fail(note.error() == QFileDevice::ResourceError ? ENOSPC : EIO);
        }
    };
    if (!nameless) {
        writeNote();
    }
    const int in = ::open(native(m_file).constData(), O_RDONLY | O_CLOEXEC);
    int error = in < 0 ? errno : copyDescriptor(in, out);
    if (in >= 0) {
        ::close(in);
    }
    if (error == 0 && ::fsync(out) != 0) {
        error = errno;
    }
    if (error == 0 && nameless) {
        // The whole copy takes its hidden name, noted first, then the target's.
        writeNote();
        const QByteArray fdPath = "/proc/self/fd/" + QByteArray::number(out);
        if (::linkat(AT_FDCWD, fdPath.constData(), AT_FDCWD, native(hidden).constData(), AT_SYMLINK_FOLLOW) !=
                0 &&
            ::linkat(out, "", AT_FDCWD, native(hidden).constData(), AT_EMPTY_PATH) != 0) {
            error = errno;
        } else {
            m_copy = hidden;
        }
    }
    if (error == 0 && ::rename(native(m_copy).constData(), native(m_target).constData()) != 0) {
        error = errno;
    }
    if (error != 0) {
        fail(error);
    }
    ::close(out);
    m_copy.clear();
}

void ExportStaging::remove()
{
    if (!m_copy.isEmpty()) {
        ::unlink(native(m_copy).constData());
        m_copy.clear();
    }
    if (!m_dir.isEmpty()) {
        QDir(m_dir).removeRecursively();
        m_dir.clear();
    }
    if (m_lock >= 0) {
        ::close(m_lock);
        m_lock = -1;
    }
}

int ExportStaging::sweep(const QString& stagingRoot)
{
    int removed = 0;
    int kept = 0;
    const QFileInfoList entries =
        QDir(stagingRoot).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink()) {
            continue;
        }
        const int lock = openLocked(entry.absoluteFilePath(), O_RDONLY | O_DIRECTORY);
        if (lock < 0) {
            continue; // its export is still running
        }
        const auto note = readNote(entry.absoluteFilePath() + QLatin1Char('/') + QLatin1String(kCopyNote));
        if (note && !copyGone(*note)) {
            // The only trace of a copy on a folder out of reach (an unplugged drive): the note
            // stays for a later start, the archive does not.
            keepOnlyNote(entry.absoluteFilePath());
            ++kept;
        } else if (QDir(entry.absoluteFilePath()).removeRecursively()) {
            ++removed;
        }
        ::close(lock);
    }
    if (removed > 0) {
        qCInfo(lcImportExport) << "Export: removed" << removed << "staging folder(s) of interrupted exports";
    }
    if (kept > 0) {
        qCInfo(lcImportExport) << "Export:" << kept
                               << "interrupted copy(ies) in folders out of reach, noted for a later start";
    }
    return removed;
}

int ExportStaging::sweepDestination(const QString& folder)
{
    int removed = 0;
    const QFileInfoList entries = QDir(folder).entryInfoList({QLatin1String(kCopyPrefix) + QLatin1Char('*')},
                                                             QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot |
                                                                 QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink()) {
            continue;
        }
        if (entry.isFile() && isCopyName(entry.fileName())) {
            removed += removeStaleCopy(entry.absoluteFilePath()) ? 1 : 0;
        } else if (entry.isDir() && isOldStagingName(entry.fileName())) {
            removed += QDir(entry.absoluteFilePath()).removeRecursively() ? 1 : 0;
        }
    }
    if (removed > 0) {
        qCInfo(lcImportExport) << "Export: removed" << removed << "leftover(s) of interrupted exports";
    }
    return removed;
}

} // namespace quorvan
