/*
 * Keeps a growing archive in a private folder and gives it the target's name when it is whole. The
 * constructor makes and locks the folder, scratchPath hands out places for decrypted files, and
 * commit renames the archive or, across file systems, goes through a hidden copy beside the
 * target. The destructor removes what is left. Locks tell a running export from a dead one: sweep
 * skips a staging folder it cannot lock, and sweepDestination does the same with hidden copies.
 */
#include "services/import_export/export_staging.h"

#include "foundation/runtime/copy_notes.h"
#include "foundation/runtime/file_writes.h"
#include "services/import_export/import_export_error.h"
#include "services/import_export/import_export_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan {

namespace {

constexpr const char* kArchiveName = "export.zip.part";
// Where earlier versions noted the hidden copy, in the staging folder.
constexpr const char* kOldCopyNote = "copy-target";
// Between prefix and suffix stands an id of 32 hex digits. isCopyName has to match the names built
// from these, or leftovers are no longer found.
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
    // A running export holds the lock, so this fails and its copy stays. The lock is kept until
    // the name is gone.
    const int fd = openLocked(path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool removed = ::unlink(native(path).constData()) == 0;
    ::close(fd);
    return removed;
}

// Staging folders of earlier versions noted their hidden copy in a file of their own: one by its
// identity, in the format of the copy notes, is carried over to them; one by its path alone (or
// with the device of its folder) names a hidden copy removed by that name where it is in reach.
void carryOverNote(const QString& note, const CopyNotes& notes)
{
    QFile file(note);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QByteArray text = file.read(4096);
    if (text.startsWith("file ")) {
        notes.adoptDeadNote(text);
        return;
    }
    // The path is what follows the first line break, or the whole text if there is none.
    const qsizetype newline = text.indexOf('\n');
    const QString copy = QFile::decodeName(newline < 0 ? text : text.mid(newline + 1));
    // Acts only on an absolute path whose last part has the exact form of a hidden copy, so a
    // damaged note cannot name some other file.
    if (QFileInfo(copy).isAbsolute() && isCopyName(QFileInfo(copy).fileName()) && QFileInfo::exists(copy)) {
        removeStaleCopy(copy);
    }
}

bool isDiskFull(int error)
{
    // A used-up quota counts as a full disk.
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

ExportStaging::ExportStaging(const QString& stagingRoot, const QString& notes, const QString& target)
    : m_notes(notes)
{
    // Made absolute at once, so a later change of the working directory does not move the target.
    m_target = QFileInfo(target).absoluteFilePath();
    const QString dir = QDir(stagingRoot).filePath(QUuid::createUuid().toString(QUuid::Id128));
    // The folder is private from the moment it exists, and mkdir fails on a name already taken, so
    // it is known to be new.
    if (::mkdir(native(dir).constData(), 0700) != 0) {
        throw ImportExportError(QStringLiteral("Could not create the export's staging folder"));
    }
    // Set only once the folder exists, because remove() deletes whatever m_dir names.
    m_dir = dir;
    m_lock = openLocked(m_dir, O_RDONLY | O_DIRECTORY);
    if (m_lock < 0) {
        // A constructor that throws gets no destructor call, so it has to clean up by itself.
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
    // Each call gets its own folder, scratch-1, then scratch-2, so attachments with equal names do
    // not meet.
    const QString dir = m_dir + QStringLiteral("/scratch-") + QString::number(++m_scratch);
    if (::mkdir(native(dir).constData(), 0700) != 0) {
        throw ImportExportError(QStringLiteral("Could not create the export's staging folder"));
    }
    // Keeps the last part of the name alone: "../a.txt" gives "a.txt", and a name ending in a
    // slash gives "file".
    QString clean = QFileInfo(name).fileName().trimmed();
    if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String("..")) {
        clean = QStringLiteral("file");
    }
    return dir + QLatin1Char('/') + clean;
}

void ExportStaging::commit()
{
    ::chmod(native(m_file).constData(), 0600);
    // Within one file system the rename replaces an existing target in one step, so others see the
    // old file or the whole new one.
    if (::rename(native(m_file).constData(), native(m_target).constData()) == 0) {
        return;
    }
    // EXDEV means the target is on another file system, where only a copy helps. Other errors
    // would not be cured by copying.
    if (errno != EXDEV) {
        throw ImportExportError(QStringLiteral("Could not move the export to ") + m_target);
    }
    copyAcross();
}

void ExportStaging::copyAcross()
{
    // The copy is made in the target's own folder, so the final rename stays within one file
    // system.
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
    // Ends the copy after any failure once it is open, and does not return. The error number is
    // passed in because closing and unlinking may change errno.
    const auto fail = [&](int error) {
        ::close(out);
        if (!m_copy.isEmpty()) {
            ::unlink(native(m_copy).constData());
            m_copy.clear();
        }
        copyFailed(error, m_target);
    };
    struct stat fileStat {};
    // The lock marks the copy as in use, so a sweep of this folder by another export leaves it
    // alone.
    if (::fstat(out, &fileStat) != 0 || ::flock(out, LOCK_EX | LOCK_NB) != 0) {
        fail(errno);
    }
    const auto writeNote = [&] {
        try {
            m_copyNote = CopyNotes(m_notes).noteFile(out, hidden);
        } catch (const std::system_error& e) {
            fail(e.code().value());
        }
    };
    if (!nameless) {
        writeNote();
    }
    const int in = ::open(native(m_file).constData(), O_RDONLY | O_CLOEXEC);
    // Holds the first failure; the steps after it run only while it is 0.
    int error = in < 0 ? errno : copyDescriptor(in, out);
    if (in >= 0) {
        ::close(in);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (error == 0 && ::fsync(out) != 0) {
        error = errno;
    }
    if (error == 0 && nameless) {
        // The whole copy takes its hidden name, noted first, then the target's.
        writeNote();
        const QByteArray fdPath = "/proc/self/fd/" + QByteArray::number(out);
        // A link cannot replace an existing file, so the copy takes the hidden name first and is
        // renamed after. The second call names the descriptor directly, for systems where the way
        // through /proc fails.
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
    // The copy now bears the target's name. Forgetting the hidden one leaves remove() nothing to
    // unlink.
    m_copy.clear();
    m_copyNote.reset();
}

// Works from any state, a half-built one included, and resets each member, so a second call does
// nothing. The folder's lock goes last: released sooner, a sweep could enter while the folder is
// being deleted.
void ExportStaging::remove()
{
    if (!m_copy.isEmpty()) {
        ::unlink(native(m_copy).constData());
        m_copy.clear();
    }
    m_copyNote.reset();
    if (!m_dir.isEmpty()) {
        QDir(m_dir).removeRecursively();
        m_dir.clear();
    }
    if (m_lock >= 0) {
        ::close(m_lock);
        m_lock = -1;
    }
}

int ExportStaging::sweep(const QString& stagingRoot, const QString& notes)
{
    int removed = 0;
    const CopyNotes copyNotes(notes);
    const QFileInfoList entries =
        QDir(stagingRoot).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        // A link is left alone, as its target may lie outside the staging folder.
        if (entry.isSymLink()) {
            continue;
        }
        const int lock = openLocked(entry.absoluteFilePath(), O_RDONLY | O_DIRECTORY);
        if (lock < 0) {
            continue; // its export is still running
        }
        // The note lies inside the folder, so it must be read before the folder is removed.
        carryOverNote(entry.absoluteFilePath() + QLatin1Char('/') + QLatin1String(kOldCopyNote), copyNotes);
        if (QDir(entry.absoluteFilePath()).removeRecursively()) {
            ++removed;
        }
        ::close(lock);
    }
    if (removed > 0) {
        qCInfo(lcImportExport) << "Export: removed" << removed << "staging folder(s) of interrupted exports";
    }
    return removed;
}

int ExportStaging::sweepDestination(const QString& folder)
{
    int removed = 0;
    // The names start with a dot, so they are listed only with the Hidden flag. The filter tests
    // the prefix alone; the full patterns below decide what is removed.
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
