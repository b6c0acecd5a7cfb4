#include "services/import_export/export_staging.h"

#include "services/import_export/import_export_error.h"
#include "services/import_export/import_export_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <optional>
#include <vector>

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

// Opens `path` (never through a link) and takes its lock without waiting; -1 when it cannot be
// opened or another export holds it.
int lockFree(const QString& path, int flags)
{
    const int fd = ::open(native(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes a hidden copy that no export holds.
bool removeStaleCopy(const QString& path)
{
    const int fd = lockFree(path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool removed = ::unlink(native(path).constData()) == 0;
    ::close(fd);
    return removed;
}

// The note names the device of the copy's folder before the copy: "<device>\n<copy path>". A
// note of an earlier version holds the path alone.
QByteArray noteText(dev_t device, const QString& copy)
{
    return QByteArray::number(qulonglong(device)) + '\n' + native(copy);
}

struct CopyNote {
    QString copy;
    std::optional<dev_t> device;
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
        bool ok = false;
        const qulonglong device = text.left(newline).toULongLong(&ok);
        if (newline < 0 || !ok) {
            return std::nullopt;
        }
        parsed.device = dev_t(device);
        parsed.copy = QFile::decodeName(text.mid(newline + 1));
    }
    // Only a hidden copy's own name is taken from the note: it names nothing else.
    if (!QFileInfo(parsed.copy).isAbsolute() || !isCopyName(QFileInfo(parsed.copy).fileName())) {
        return std::nullopt;
    }
    return parsed;
}

// Removes the noted copy when it is there; true once it is gone for certain. A folder that cannot
// be reached, or that another file system stands in for (a drive not mounted over its mount
// point), may still hold it.
bool copyGone(const CopyNote& note)
{
    struct stat st {};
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
    m_lock = lockFree(m_dir, O_RDONLY | O_DIRECTORY);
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
    m_copy = folder + QLatin1Char('/') + QLatin1String(kCopyPrefix) +
             QUuid::createUuid().toString(QUuid::Id128) + QLatin1String(kCopySuffix);
    {
        // Noted first: a crash during the copy leaves a name the next sweep can find.
        struct stat st {};
        if (::stat(native(folder).constData(), &st) != 0) {
            copyFailed(errno, m_target);
        }
        const QByteArray text = noteText(st.st_dev, m_copy);
        QFile note(m_dir + QLatin1Char('/') + QLatin1String(kCopyNote));
        if (!note.open(QIODevice::WriteOnly) || note.write(text) != text.size() || !note.flush()) {
            copyFailed(note.error() == QFileDevice::ResourceError ? ENOSPC : EIO, m_target);
        }
    }
    const int in = ::open(native(m_file).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(native(m_copy).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    int error = 0;
    if (in < 0 || out < 0 || ::flock(out, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
    }
    std::vector<char> buffer(1 << 20);
    while (error == 0) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            error = errno == EINTR ? 0 : errno;
            continue;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t done = 0; done < n && error == 0;) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w < 0) {
                error = errno == EINTR ? 0 : errno;
            } else if (w == 0) {
                error = ENOSPC;
            } else {
                done += w;
            }
        }
    }
    if (error == 0 && ::fsync(out) != 0) {
        error = errno;
    }
    if (error == 0 && ::rename(native(m_copy).constData(), native(m_target).constData()) != 0) {
        error = errno;
    }
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0) {
        ::close(out);
    }
    if (error != 0) {
        ::unlink(native(m_copy).constData());
        m_copy.clear();
        copyFailed(error, m_target);
    }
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
        const int lock = lockFree(entry.absoluteFilePath(), O_RDONLY | O_DIRECTORY);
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
