/*
 * Manages where attachment files lie and how long they stay: blobs and thumbnails in an owner-only
 * store, part files on their way into it, and scratch folders for opened, shared, exported and
 * captured files. It hands out paths and does no encryption itself; a writer fills the file at
 * partPath() and then calls commitPart() to move it to blobPath() or thumbPath(). Folders are made
 * when first needed. The path methods throw FileStoreError or a subclass, while deleteFile,
 * deleteAll and the scratch sweeps log such errors and carry on.
 */
#include "store/files/secure_file_storage.h"

#include "foundation/crypto/openssl_util.h"
#include "foundation/runtime/data_folder.h"
#include "store/files/file_store_error.h"
#include "store/files/files_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvan {

namespace {

QString join(const QString& dir, const QString& name)
{
    return dir + QLatin1Char('/') + name;
}

void quietRemove(const QString& path)
{
    QFile file(path);
    // exists() follows links, so a link with a missing target would look absent; the separate link
    // test lets it be removed. remove() then takes the link and not what it points to.
    if (!QFileInfo(path).isSymLink() && !file.exists()) {
        return;
    }
    if (!file.remove()) {
        qCDebug(lcFiles).noquote() << "SecureFileStorage: could not delete " + path + ": " +
                                          file.errorString();
    }
}

// Regular files (and directories when asked) of one directory, never following links.
QFileInfoList listPlain(const QString& dir, bool withDirs)
{
    // Hidden and System bring in dot files and special entries, which a sweep would otherwise
    // leave behind unnoticed.
    QDir::Filters filters = QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::Files;
    if (withDirs) {
        filters |= QDir::Dirs;
    }
    QFileInfoList out;
    const QFileInfoList entries = QDir(dir).entryInfoList(filters, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!entry.isSymLink()) {
            out.append(entry);
        }
    }
    return out;
}

// The mode of a folder made by mkpath depends on the umask, and an existing folder is accepted as
// it is, so the chmod sets 0700 in both cases.
void makeOwnerOnlyDir(const QString& path)
{
    if (!QDir().mkpath(path)) {
        throw FileStoreError(QStringLiteral("Could not create directory ") + path);
    }
    ::chmod(QFile::encodeName(path).constData(), 0700);
}

// A directory with a fixed name in the shared temporary directory: another user could have made
// it first, or planted a link there. Only a real directory of ours is used, and it is kept 0700.
void ensureScratchDir(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // stat would report the directory behind a link, and the link test below could never succeed.
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT) {
            throw FileStoreError(QStringLiteral("Cannot inspect scratch directory ") + path +
                                 QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        }
        const QString parent = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(parent)) {
            throw FileStoreError(QStringLiteral("Could not create directory ") + parent);
        }
        // EEXIST is accepted because the folder may have appeared since the first lstat. The
        // second lstat then fetches what really stands there, and the checks below judge it like
        // any folder found at the start.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            throw FileStoreError(QStringLiteral("Could not create scratch directory ") + path +
                                 QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (::lstat(native.constData(), &st) != 0) {
            throw FileStoreError(QStringLiteral("Scratch directory vanished: ") + path);
        }
    }
    if (S_ISLNK(st.st_mode)) {
        throw FileStoreError(QStringLiteral("Refusing scratch directory reached through a symbolic link: ") +
                             path);
    }
    if (!S_ISDIR(st.st_mode)) {
        throw FileStoreError(QStringLiteral("Refusing scratch directory that is not a directory: ") + path);
    }
    if (st.st_uid != ::geteuid()) {
        throw FileStoreError(QStringLiteral("Refusing scratch directory owned by another user: ") + path);
    }
    // 0700 is left alone, 0755 is tightened. When that fails the folder is refused, not used with
    // the wider mode.
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
        throw FileStoreError(QStringLiteral("Cannot restrict scratch directory ") + path);
    }
}

} // namespace

// The application's data folder holds what must last, the system's temporary folder the opened and
// captured files.
SecureFileStorage::SecureFileStorage() : SecureFileStorage(appDataFolder(), QDir::tempPath()) {}

// Stores the two paths and touches nothing on disk, so it cannot fail for want of a folder.
SecureFileStorage::SecureFileStorage(QString supportDir, QString tempDir)
    : m_supportDir(std::move(supportDir)), m_tempDir(std::move(tempDir))
{
}

// Letters, digits, "_" and "-", 1 to 64 of them. Without slashes an id cannot point out of the
// store, and without dots it cannot take on another file's suffix: the blob of an id "a.thumb"
// would have the same name as the thumbnail of "a".
bool SecureFileStorage::isValidFileId(const QString& id)
{
    // Anchored to the very end: "$" alone also matches before a final line break.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,64}")));
    return pattern.match(id).hasMatch();
}

void SecureFileStorage::requireValidFileId(const QString& id)
{
    if (!isValidFileId(id)) {
        throw InvalidFileIdError(id);
    }
}

// Tells the path without creating anything, so it can be asked before the store exists. root() is
// the variant that makes the folder.
QString SecureFileStorage::rootPath() const
{
    return m_root.value_or(join(m_supportDir, QString::fromLatin1(kStoreDirName)));
}

QString SecureFileStorage::root()
{
    // m_root is set only once the folder has been made, so a failure is tried again at the next
    // call. From then on the folder is not checked again until deleteAll() resets the member.
    if (!m_root) {
        const QString dir = rootPath();
        makeOwnerOnlyDir(dir);
        m_root = dir;
    }
    return *m_root;
}

QString SecureFileStorage::partDir()
{
    const QString dir = join(root(), QString::fromLatin1(kPartDirName));
    // Looked for at every call, because the root is remembered but this folder is not.
    if (!QFileInfo(dir).isDir()) {
        makeOwnerOnlyDir(dir);
    }
    return dir;
}

QString SecureFileStorage::blobPath(const QString& id)
{
    requireValidFileId(id);
    return join(root(), id + QStringLiteral(".enc"));
}

QString SecureFileStorage::thumbPath(const QString& id)
{
    requireValidFileId(id);
    return join(root(), id + QStringLiteral(".thumb.enc"));
}

QString SecureFileStorage::partPath(const QString& id, const QString& suffix)
{
    requireValidFileId(id);
    // Only the two known suffixes pass, so a caller cannot put a part file under a name of its own
    // making.
    if (suffix != QLatin1String(kBlobSuffix) && suffix != QLatin1String(kThumbSuffix)) {
        throw FileStoreError(QStringLiteral("Unknown part suffix: ") + suffix);
    }
    return join(partDir(), id + QLatin1Char('.') + suffix + QStringLiteral(".part"));
}

void SecureFileStorage::commitPart(const QString& partPath, const QString& finalPath)
{
    const QByteArray from = QFile::encodeName(partPath);
    struct stat st {};
    // A link or a folder under the part's name is refused; rename would otherwise carry the link
    // itself into the store.
    if (::lstat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw FileStoreError(QStringLiteral("no part file to commit: ") + partPath);
    }
    // rename(2) replaces the target atomically; both lie in the store root's file system.
    if (::rename(from.constData(), QFile::encodeName(finalPath).constData()) != 0) {
        throw FileStoreError(QStringLiteral("Could not commit ") + partPath + QStringLiteral(": ") +
                             QString::fromLocal8Bit(std::strerror(errno)));
    }
}

// A malformed id throws InvalidFileIdError and does not simply count as absent. Asking also
// creates the store folder if it is not there yet, since the path is built from root().
bool SecureFileStorage::blobExists(const QString& id)
{
    return QFileInfo(blobPath(id)).isFile();
}

bool SecureFileStorage::thumbExists(const QString& id)
{
    return QFileInfo(thumbPath(id)).isFile();
}

// Removes everything an id can have on disk: the blob, the thumbnail and the part file of each.
// Files that do not exist are passed over, so deleting twice does no harm, and an invalid id is
// logged and ignored.
void SecureFileStorage::deleteFile(const QString& id)
{
    if (!isValidFileId(id)) {
        qCDebug(lcFiles).noquote() << "SecureFileStorage: refused to delete files of an invalid id";
        return;
    }
    try {
        quietRemove(blobPath(id));
        quietRemove(thumbPath(id));
        // Joined by hand, as partDir() would create the folder just to delete from it.
        const QString parts = join(root(), QString::fromLatin1(kPartDirName));
        quietRemove(join(parts, id + QStringLiteral(".enc.part")));
        quietRemove(join(parts, id + QStringLiteral(".thumb.enc.part")));
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << "SecureFileStorage: could not delete " + id + ": " +
                                          QString::fromUtf8(e.what());
    }
}

void SecureFileStorage::deleteFiles(const QStringList& ids)
{
    for (const QString& id : ids) {
        deleteFile(id);
    }
}

void SecureFileStorage::deleteAll()
{
    try {
        const QString dir = root();
        if (QFileInfo(dir).isDir() && !QDir(dir).removeRecursively()) {
            throw FileStoreError(QStringLiteral("could not remove ") + dir);
        }
        // The empty store is made again at once, with its owner-only mode.
        makeOwnerOnlyDir(dir);
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << "SecureFileStorage: deleteAll failed: " + QString::fromUtf8(e.what());
    }
    // Forgetting the root makes the next root() call create the folder again, which matters when
    // the lines above failed halfway.
    m_root.reset();
    // Captured photos lie outside the root, so removing the store does not reach them.
    sweepCaptureDir();
}

// The checks run at every call and not just the first, since the temporary folder is shared and
// its contents can change between two uses.
QString SecureFileStorage::scratchDir(const char* name)
{
    const QString dir = join(m_tempDir, QString::fromLatin1(name));
    ensureScratchDir(dir);
    return dir;
}

QString SecureFileStorage::openDir()
{
    return scratchDir(kOpenDirName);
}

// Lies under the support folder and not the temporary one, yet passes the same link, owner and
// mode checks.
QString SecureFileStorage::exportStagingDir()
{
    const QString dir = join(m_supportDir, QString::fromLatin1(kExportStagingDirName));
    ensureScratchDir(dir);
    return dir;
}

QString SecureFileStorage::copyNotesDir()
{
    const QString dir = join(m_supportDir, QString::fromLatin1(kCopyNotesDirName));
    ensureScratchDir(dir);
    return dir;
}

QString SecureFileStorage::captureDir()
{
    return scratchDir(kCaptureDirName);
}

QString SecureFileStorage::extensionOf(const QString& name)
{
    const QString segment = name.section(QLatin1Char('/'), -1);
    // The last dot of ".." is at position 1, so without this test the result would be ".".
    if (segment == QLatin1String("..")) {
        return {};
    }
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    // A dot at the start makes a hidden file, not an extension: ".profile" gives nothing,
    // "photo.tar.gz" gives ".gz", and "dir.d/readme" gives nothing because only the last segment
    // counts.
    if (dot <= 0) {
        return {};
    }
    return segment.mid(dot);
}

// Reduces a name from elsewhere to one plain segment, taking backslashes as separators too.
// "C:\docs\a.pdf" becomes "a.pdf", "dir/" becomes "dir", and "../.." or an empty name becomes
// "file", so the result is never empty and never climbs out of a folder.
QString SecureFileStorage::cleanFileName(const QString& name)
{
    QString unified = name;
    unified.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList segments = unified.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString last = segments.isEmpty() ? QString() : segments.last().trimmed();
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String("..")) {
        return QStringLiteral("file");
    }
    return last;
}

// Gives a path only; the file is not created. The random name avoids clashes and keeps the
// original name out of the temporary folder, while the extension stays so that other programs can
// tell the type.
QString SecureFileStorage::allocateOpenPath(const QString& fileName)
{
    return join(openDir(), randomToken() + extensionOf(fileName));
}

// Here the file keeps its real name, so a fresh folder has to prevent clashes: two shares of
// "report.pdf" lie in two different token folders.
QString SecureFileStorage::allocateSharePath(const QString& fileName)
{
    return join(allocateShareDir(), cleanFileName(fileName));
}

QString SecureFileStorage::allocateShareDir()
{
    const QString dir = join(openDir(), randomToken());
    makeOwnerOnlyDir(dir);
    return dir;
}

QString SecureFileStorage::createFileIn(const QString& dir, const QString& fileName)
{
    const QString name = cleanFileName(fileName);
    const QString extension = extensionOf(name);
    const QString stem = name.left(name.size() - extension.size());
    for (int n = 1; n < 10000; ++n) {
        // "report.pdf" is tried first, then "report (2).pdf", "report (3).pdf" and so on up to
        // 9999. The number goes before the extension so that the type is still recognised.
        const QString path = join(dir, n == 1 ? name : stem + QStringLiteral(" (%1)").arg(n) + extension);
        // O_EXCL checks for the name and claims it in one step, so two callers cannot end up with
        // the same file. The file is left behind empty, readable and writable by its owner alone,
        // for the caller to fill.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Only a taken name is a reason to try the next number; a full disk or a missing folder
        // would fail in the same way each time.
        if (errno != EEXIST) {
            throw FileStoreError(QStringLiteral("Could not create the copy ") + path + QStringLiteral(": ") +
                                 QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    throw FileStoreError(QStringLiteral("No free name for a copy in ") + dir);
}

QString SecureFileStorage::adoptCapture(const QString& path)
{
    const QString target = join(captureDir(), randomToken() + extensionOf(path).toLower());
    // rename cannot cross file systems, so a photo that lies on another one is copied and its
    // original removed. If that removal fails it is only logged, and the photo still counts as
    // adopted.
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) == 0) {
        return target;
    }
    if (!QFile::copy(path, target)) {
        throw FileStoreError(QStringLiteral("Could not move the captured photo ") + path);
    }
    quietRemove(path);
    return target;
}

void SecureFileStorage::discardCaptures(const QStringList& paths)
{
    try {
        // Canonical paths have links and ".." resolved, so the comparison below is between real
        // folders. A path whose file lies elsewhere, such as one picked from the user's own
        // pictures, is passed over and its file kept.
        const QString dir = QDir(captureDir()).canonicalPath();
        for (const QString& path : paths) {
            const QFileInfo info(path);
            if (QDir(info.absolutePath()).canonicalPath() == dir && !info.fileName().isEmpty()) {
                quietRemove(info.absoluteFilePath());
            }
        }
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << "SecureFileStorage: discarding captures failed: " +
                                          QString::fromUtf8(e.what());
    }
}

int SecureFileStorage::sweepOpenDir()
{
    int removed = 0;
    try {
        for (const QFileInfo& entry : listPlain(openDir(), true)) {
            // Folders come from allocateShareDir(), single files from allocateOpenPath(). This
            // removes all of them, so it must not run while another program still needs an opened
            // or shared file.
            if (entry.isDir()) {
                if (QDir(entry.absoluteFilePath()).removeRecursively()) {
                    ++removed;
                } else {
                    qCDebug(lcFiles).noquote()
                        << "SecureFileStorage: could not delete share dir: " + entry.absoluteFilePath();
                }
            } else if (entry.isFile()) {
                quietRemove(entry.absoluteFilePath());
                ++removed;
            }
        }
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << "SecureFileStorage: open-dir sweep failed: " +
                                          QString::fromUtf8(e.what());
    }
    return removed;
}

int SecureFileStorage::sweepCaptureDir()
{
    int removed = 0;
    try {
        // Photos lie directly in this folder, so subfolders are not asked for.
        for (const QFileInfo& entry : listPlain(captureDir(), false)) {
            quietRemove(entry.absoluteFilePath());
            ++removed;
        }
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << "SecureFileStorage: capture sweep failed: " +
                                          QString::fromUtf8(e.what());
    }
    return removed;
}

QSet<QString> SecureFileStorage::listBlobIds()
{
    QSet<QString> ids;
    // rootPath() and not root(): listing a store that does not exist gives an empty set and leaves
    // it unmade.
    const QString dir = rootPath();
    if (!QFileInfo(dir).isDir()) {
        return ids;
    }
    for (const QFileInfo& entry : listPlain(dir, false)) {
        const QString name = entry.fileName();
        // Thumbnail names end in ".enc" as well, so they have to be ruled out separately:
        // "ab12.enc" yields "ab12", while "ab12.thumb.enc" is skipped.
        if (name.endsWith(QLatin1String(".thumb.enc")) || !name.endsWith(QLatin1String(".enc"))) {
            continue;
        }
        // Drops the four characters of ".enc". The rest is not checked against the id pattern,
        // which is why sweepOrphans() also deals with invalid ids.
        ids.insert(name.chopped(4));
    }
    return ids;
}

// Compares the blobs on disk with the live ids in both directions. With live ids a and b and blobs
// b and c, c is deleted, a is reported as missing and b is left alone.
OrphanSweepResult SecureFileStorage::sweepOrphans(const QSet<QString>& live,
                                                  const std::optional<QSet<QString>>& listedBlobIds)
{
    OrphanSweepResult result;
    // Deletion goes by this set alone, so a blob committed after a listing that was passed in is
    // not taken for an orphan.
    const QSet<QString> blobIds = listedBlobIds ? *listedBlobIds : listBlobIds();
    QStringList ordered(blobIds.begin(), blobIds.end());
    // A QSet has no fixed order; sorting makes the deletions run in the same order each time.
    ordered.sort();
    for (const QString& id : std::as_const(ordered)) {
        if (live.contains(id)) {
            continue;
        }
        if (isValidFileId(id)) {
            deleteFile(id);
        } else {
            // A name no attachment can have; it came from the listing, so it stays inside the root.
            quietRemove(join(root(), id + QStringLiteral(".enc")));
        }
        ++result.deleted;
    }
    try {
        const QString parts = join(root(), QString::fromLatin1(kPartDirName));
        if (QFileInfo(parts).isDir()) {
            // Part files go without regard to their ids, live ones included, so no attachment may
            // be in the middle of being written when this runs.
            for (const QFileInfo& entry : listPlain(parts, false)) {
                quietRemove(entry.absoluteFilePath());
            }
        }
    } catch (const std::exception& e) {
        qCDebug(lcFiles).noquote() << "SecureFileStorage: tmp sweep failed: " + QString::fromUtf8(e.what());
    }
    // The set from before the deletions still serves here, as only ids outside `live` were
    // deleted.
    for (const QString& id : live) {
        if (!blobIds.contains(id)) {
            result.missing.insert(id);
        }
    }
    if (result.deleted > 0 || !result.missing.isEmpty()) {
        qCDebug(lcFiles).noquote()
            << QStringLiteral("SecureFileStorage: swept %1 orphan blob(s), %2 row(s) missing their blob")
                   .arg(result.deleted)
                   .arg(result.missing.size());
    }
    return result;
}

// Nine random bytes give 18 hex digits, so the token has no character with a special meaning in a
// path.
QString SecureFileStorage::randomToken()
{
    return QString::fromLatin1(ossl::randomBytes(9).toHex());
}

} // namespace quorvan
