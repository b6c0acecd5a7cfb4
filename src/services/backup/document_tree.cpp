/*
 * Keeps backup sets in a folder tree that is reached through a channel of named calls instead of
 * file paths. LocalFolderChannel answers those calls on the local disk, and DocumentTree wraps
 * them in typed methods and checks the answers. DocumentTreeBackupDestination builds on that: a
 * backup is made in a local cache folder, its blobs go to the tree through TreeBlobStore, and the
 * finished archive is uploaded after them. Listing works the other way, bringing the cache in line
 * with the set and letting the service read the local copies. Restoring gathers an archive and its
 * blobs in a separate local folder.
 */
#include "services/backup/document_tree.h"

#include "services/backup/backup_errors.h"
#include "services/backup/backup_log.h"
#include "services/backup/backup_service.h"
#include "services/backup/zip_archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quorvan {

using namespace backup;

namespace {

const QString kLocalPrefix = QStringLiteral("content://local");

// A name taken from a channel answer or an archive must stay one path segment.
bool isPlainName(const QString& name)
{
    // Both kinds of slash are refused on each platform. An empty name and "." would mean the
    // folder itself, and ".." its parent.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

} // namespace

// ---------------------------------------------------------------- LocalFolderChannel

QString LocalFolderChannel::uriOf(const QString& path)
{
    // Cleaning the path here is what lets pathOf accept the result, since that refuses a path not
    // in its shortest form.
    return kLocalPrefix + QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString LocalFolderChannel::pathOf(const QString& uri)
{
    if (!uri.startsWith(kLocalPrefix + QLatin1Char('/'))) {
        throw BackupStorageError(QStringLiteral("Not a local tree"), uri);
    }
    const QString path = uri.mid(kLocalPrefix.size());
    // Refuses paths with "..", doubled slashes or a trailing slash instead of repairing them:
    // /a/../b cleans to /b, differs, and raises an error.
    if (QDir::cleanPath(path) != path) {
        throw BackupStorageError(QStringLiteral("Not a local tree"), uri);
    }
    return path;
}

// Picks the action by method name and reads its arguments from the map. Some failures throw, such
// as a bad URI or a failed copy; others come back as an invalid value or false, which DocumentTree
// turns into an empty optional or false.
QVariant LocalFolderChannel::invoke(const QString& method, const QVariantMap& args)
{
    // Walks down from the tree one segment at a time and gives an invalid value as soon as a step
    // fails. Without segments it returns the tree's own URI and does not check that the folder
    // exists.
    auto segmentsPath = [&](bool create) -> QVariant {
        QString path = pathOf(args.value(QStringLiteral("tree")).toString());
        for (const QString& segment : args.value(QStringLiteral("segments")).toStringList()) {
            if (!isPlainName(segment)) {
                return {};
            }
            path += QLatin1Char('/') + segment;
            // mkdir is tried only in create mode and makes one level, which suffices because the
            // parent was handled in the step before. A plain file of that name fails both tests
            // and ends the walk.
            if (!QFileInfo(path).isDir() && !(create && QDir().mkdir(path))) {
                return {};
            }
        }
        return uriOf(path);
    };
    if (method == QStringLiteral("hasAccess")) {
        return QFileInfo(pathOf(args.value(QStringLiteral("tree")).toString())).isDir();
    }
    if (method == QStringLiteral("findDir")) {
        return segmentsPath(false);
    }
    if (method == QStringLiteral("ensureDir")) {
        return segmentsPath(true);
    }
    if (method == QStringLiteral("list")) {
        QVariantList out;
        const QDir dir(pathOf(args.value(QStringLiteral("dir")).toString()));
        // Hidden entries must be asked for, because Qt leaves them out of a listing by default.
        for (const QFileInfo& info :
             dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            out.append(QVariantMap{{QStringLiteral("name"), info.fileName()},
                                   {QStringLiteral("uri"), uriOf(info.absoluteFilePath())},
                                   {QStringLiteral("size"), info.isDir() ? 0 : info.size()},
                                   {QStringLiteral("isDir"), info.isDir()}});
        }
        return out;
    }
    if (method == QStringLiteral("write")) {
        const QString name = args.value(QStringLiteral("name")).toString();
        if (!isPlainName(name)) {
            throw BackupStorageError(QStringLiteral("Invalid document name"), name);
        }
        const QString target = pathOf(args.value(QStringLiteral("dir")).toString()) + QLatin1Char('/') + name;
        // QFile::copy refuses to overwrite, so an older document of that name has to go first.
        QFile::remove(target);
        if (!QFile::copy(args.value(QStringLiteral("source")).toString(), target)) {
            throw BackupStorageError(QStringLiteral("Cannot write document"), target);
        }
        // Hashes the copy as it lies on disk, not the source, so the caller can compare the two.
        // If the copy cannot be read, the hash is empty, and DocumentTree::write rejects the
        // answer.
        const auto digest = digestOfFile(target);
        return QVariantMap{{QStringLiteral("uri"), uriOf(target)},
                           {QStringLiteral("sha256"), digest ? digest->sha256 : QString()}};
    }
    if (method == QStringLiteral("read")) {
        const QString target = args.value(QStringLiteral("target")).toString();
        // The target is a plain local path, not a URI. An old file there would make the copy fail.
        QFile::remove(target);
        if (!QFile::copy(pathOf(args.value(QStringLiteral("uri")).toString()), target)) {
            throw BackupStorageError(QStringLiteral("Cannot read document"), target);
        }
        return {};
    }
    if (method == QStringLiteral("delete")) {
        const QString path = pathOf(args.value(QStringLiteral("uri")).toString());
        // A folder is removed together with its contents, a file on its own.
        return QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
    }
    if (method == QStringLiteral("rename")) {
        const QString path = pathOf(args.value(QStringLiteral("uri")).toString());
        const QString name = args.value(QStringLiteral("name")).toString();
        if (!isPlainName(name)) {
            return {};
        }
        // The new name stays in the same folder. A file already bearing it is removed, as
        // QFile::rename does not replace one.
        const QString target = QFileInfo(path).dir().filePath(name);
        QFile::remove(target);
        return QFile::rename(path, target) ? QVariant(uriOf(target)) : QVariant();
    }
    throw BackupStorageError(QStringLiteral("Unknown folder-access method"), method);
}

// ---------------------------------------------------------------- DocumentTree

bool DocumentTree::hasAccess(const QString& tree)
{
    // An invalid answer converts to false, so a channel that answers nothing counts as no access.
    return m_channel.invoke(QStringLiteral("hasAccess"), {{QStringLiteral("tree"), tree}}).toBool();
}

// Entries whose name is not a plain one are dropped here. Callers build local paths from these
// names, for instance in the cache folder, and depend on this.
QList<DocumentTreeEntry> DocumentTree::list(const QString& dir)
{
    QList<DocumentTreeEntry> out;
    for (const QVariant& v :
         m_channel.invoke(QStringLiteral("list"), {{QStringLiteral("dir"), dir}}).toList()) {
        const QVariantMap m = v.toMap();
        const QString name = m.value(QStringLiteral("name")).toString();
        if (!isPlainName(name)) {
            continue;
        }
        out.append({name, m.value(QStringLiteral("uri")).toString(),
                    m.value(QStringLiteral("size")).toLongLong(), m.value(QStringLiteral("isDir")).toBool()});
    }
    return out;
}

// An invalid and an empty answer both mean that the folder was not found. Nothing is created,
// unlike with ensureDir.
std::optional<QString> DocumentTree::findDir(const QString& tree, const QStringList& segments)
{
    const QVariant v = m_channel.invoke(
        QStringLiteral("findDir"), {{QStringLiteral("tree"), tree}, {QStringLiteral("segments"), segments}});
    return v.isValid() && !v.toString().isEmpty() ? std::optional<QString>(v.toString()) : std::nullopt;
}

// Creates the folders on the path that do not exist yet. An empty result means that this failed.
std::optional<QString> DocumentTree::ensureDir(const QString& tree, const QStringList& segments)
{
    const QVariant v =
        m_channel.invoke(QStringLiteral("ensureDir"),
                         {{QStringLiteral("tree"), tree}, {QStringLiteral("segments"), segments}});
    return v.isValid() && !v.toString().isEmpty() ? std::optional<QString>(v.toString()) : std::nullopt;
}

// Both parts of the answer are required: the URI for renaming or removing the document later, the
// hash for the comparison in upload.
DocumentTreeWrite DocumentTree::write(const QString& dir, const QString& name, const QString& source)
{
    const QVariantMap m = m_channel
                              .invoke(QStringLiteral("write"), {{QStringLiteral("dir"), dir},
                                                                {QStringLiteral("name"), name},
                                                                {QStringLiteral("source"), source}})
                              .toMap();
    const QString uri = m.value(QStringLiteral("uri")).toString();
    const QString sha = m.value(QStringLiteral("sha256")).toString();
    if (uri.isEmpty() || sha.isEmpty()) {
        throw BackupStorageError(QStringLiteral("Incomplete answer to write"), name);
    }
    return {uri, sha};
}

// Copies a document to a local file. The channel's answer is not looked at, so a failure shows up
// only as an exception from the channel.
void DocumentTree::read(const QString& uri, const QString& target)
{
    m_channel.invoke(QStringLiteral("read"),
                     {{QStringLiteral("uri"), uri}, {QStringLiteral("target"), target}});
}

bool DocumentTree::remove(const QString& uri)
{
    return m_channel.invoke(QStringLiteral("delete"), {{QStringLiteral("uri"), uri}}).toBool();
}

// Use the returned URI from here on. In the local channel the URI contains the name, so the old
// one no longer points to the document.
std::optional<QString> DocumentTree::rename(const QString& uri, const QString& name)
{
    const QVariant v = m_channel.invoke(QStringLiteral("rename"),
                                        {{QStringLiteral("uri"), uri}, {QStringLiteral("name"), name}});
    return v.isValid() && !v.toString().isEmpty() ? std::optional<QString>(v.toString()) : std::nullopt;
}

// ---------------------------------------------------------------- TreeBlobStore

TreeBlobStore::TreeBlobStore(DocumentTreeBackupDestination& destination, DocumentTree& tree, QString blobDir,
                             const QList<DocumentTreeEntry>& entries)
    : m_destination(destination), m_tree(tree), m_blobDir(std::move(blobDir))
{
    // The listing becomes the store's memory of what is present. Partial files are left out, so a
    // blob whose upload broke off counts as absent and is copied again.
    for (const auto& e : entries) {
        if (!e.isDir && !e.name.endsWith(QLatin1String(kPartialSuffix))) {
            m_entries.insert(e.name, e);
        }
    }
}

// Replaces a blob of the same name. The name is checked first because it becomes a document name,
// and the error text is cut to 80 characters.
void TreeBlobStore::put(const QString& name, const QString& sourcePath)
{
    if (!isValidBlobName(name)) {
        throw BackupError(QStringLiteral("Invalid blob name: ") + name.left(80));
    }
    // take also drops the remembered entry, so if the upload below throws, sizeOf reports the blob
    // as absent. An unknown name gives an entry with an empty URI, and nothing is removed.
    if (auto old = m_entries.take(name); !old.uri.isEmpty()) {
        m_tree.remove(old.uri);
    }
    const QString uri = m_destination.upload(m_blobDir, name, sourcePath);
    // The source's size may stand for the uploaded one, because upload has just compared the
    // hashes of both.
    m_entries.insert(name, {name, uri, QFileInfo(sourcePath).size(), false});
}

// Answers from memory without a channel call, so it reflects the listing given at construction
// plus later puts.
std::optional<qint64> TreeBlobStore::sizeOf(const QString& name)
{
    auto it = m_entries.constFind(name);
    return it == m_entries.constEnd() ? std::nullopt : std::optional<qint64>(it->size);
}

// ---------------------------------------------------------------- DocumentTreeBackupDestination

DocumentTreeBackupDestination::DocumentTreeBackupDestination(FolderAccessChannel& channel, QString treeUri,
                                                             QStringList names, QString cacheFolder)
    : m_tree(channel), m_treeUri(std::move(treeUri)), m_names(std::move(names)),
      m_cacheFolder(std::move(cacheFolder))
{
}

// Creates the set's folder if needed, so it belongs to the writing paths; entries looks the folder
// up without creating it.
QString DocumentTreeBackupDestination::setDir()
{
    if (auto uri = m_tree.ensureDir(m_treeUri, m_names)) {
        return *uri;
    }
    throw BackupStorageError(QStringLiteral("Backup folder unavailable"), m_treeUri);
}

// The blob folder lies inside the set's folder, so creating it creates the set's folder as well.
QString DocumentTreeBackupDestination::blobDirUri()
{
    if (auto uri = m_tree.ensureDir(m_treeUri, m_names + QStringList{QLatin1String(kBlobsFolder)})) {
        return *uri;
    }
    throw BackupStorageError(QStringLiteral("Backup folder unavailable"), m_treeUri);
}

// A set that does not exist yet gives an empty list, and asking for it leaves no folder behind.
QList<DocumentTreeEntry> DocumentTreeBackupDestination::entries()
{
    const auto dir = m_tree.findDir(m_treeUri, m_names);
    return dir ? m_tree.list(*dir) : QList<DocumentTreeEntry>();
}

QList<DocumentTreeEntry> DocumentTreeBackupDestination::blobEntries()
{
    const auto dir = m_tree.findDir(m_treeUri, m_names + QStringList{QLatin1String(kBlobsFolder)});
    return dir ? m_tree.list(*dir) : QList<DocumentTreeEntry>();
}

// Writes under the partial name, compares hashes and then renames, so a document bears its final
// name only once its content has been confirmed. Both failure paths remove the partial document.
// Returns the URI valid after the rename.
QString DocumentTreeBackupDestination::upload(const QString& dirUri, const QString& name,
                                              const QString& localPath)
{
    const DocumentTreeWrite written = m_tree.write(dirUri, name + QLatin1String(kPartialSuffix), localPath);
    const auto local = digestOfFile(localPath);
    // A local file that cannot be read counts as a mismatch, since there is nothing to compare
    // with.
    if (!local || local->sha256 != written.sha256) {
        m_tree.remove(written.uri);
        throw BackupVerificationException(QStringLiteral("Copying ") + name +
                                          QStringLiteral(" to the backup folder was corrupted."));
    }
    if (auto uri = m_tree.rename(written.uri, name)) {
        return *uri;
    }
    m_tree.remove(written.uri);
    throw BackupStorageError(QStringLiteral("Could not finish writing"), name);
}

// Blobs reach the tree while the service builds the archive, and the archive follows afterwards,
// so an archive in the set does not appear ahead of its blobs. The store refers to this object and
// its tree, so the destination must outlive the coroutine. The returned info points to the cached
// copy.
QCoro::Task<BackupInfo> DocumentTreeBackupDestination::write(BackupService& service)
{
    const QString set = setDir();
    const QString blobs = blobDirUri();
    auto store = std::make_shared<TreeBlobStore>(*this, m_tree, blobs, m_tree.list(blobs));
    if (!QDir().mkpath(m_cacheFolder)) {
        throw BackupStorageError(QStringLiteral("Cannot create backup cache"), m_cacheFolder);
    }
    BackupService::CreateOptions options;
    options.blobStore = store;
    const BackupInfo info = co_await service.createBackup(m_cacheFolder, options);
    try {
        upload(set, info.fileName, info.filePath);
    } catch (...) {
        // The set has no such archive after a failed upload, so the cached copy is dropped too. A
        // failure to delete is just logged, which lets the upload's own exception reach the
        // caller.
        if (!QFile::remove(info.filePath)) {
            qCDebug(lcBackup) << "DocumentTreeBackupDestination: could not delete" << info.filePath;
        }
        throw;
    }
    co_return info;
}

// Runs in three steps: drop cached archives that no longer match the set, fetch those the cache
// lacks, then let the service read the local copies. Archives already cached at the same size are
// not fetched again.
QCoro::Task<QList<BackupInfo>> DocumentTreeBackupDestination::list(BackupService& service,
                                                                   QHash<QString, BackupInfo> known)
{
    QHash<QString, DocumentTreeEntry> archives;
    QSet<QString> markers;
    for (const auto& e : entries()) {
        if (e.isDir) {
            continue;
        }
        if (isArchiveName(e.name)) {
            archives.insert(e.name, e);
        } else if (e.name.endsWith(QLatin1String(kKeepSuffix))) {
            markers.insert(e.name);
        }
    }
    QDir().mkpath(m_cacheFolder);
    const QDir cache(m_cacheFolder);
    for (const QFileInfo& local : cache.entryInfoList(QDir::Files | QDir::Hidden)) {
        if (!isArchiveName(local.fileName())) {
            continue;
        }
        auto it = archives.constFind(local.fileName());
        // A cached archive is stale when the set has none of that name or one of another size. In
        // the second case the next loop fetches the current one.
        if (it == archives.constEnd() || it->size != local.size()) {
            quietly("deleting a stale cached archive", [&] { QFile::remove(local.absoluteFilePath()); });
        }
    }
    for (const auto& e : archives) {
        const QString local = cache.filePath(e.name);
        if (QFileInfo::exists(local)) {
            continue;
        }
        try {
            // Read under the partial name first, so a broken transfer does not leave something in
            // the cache that passes for an archive.
            m_tree.read(e.uri, local + QLatin1String(kPartialSuffix));
            if (!QFile::rename(local + QLatin1String(kPartialSuffix), local)) {
                throw BackupStorageError(QStringLiteral("Cannot finish cached archive"), local);
            }
        } catch (const std::exception& error) {
            qCDebug(lcBackup).noquote()
                << "DocumentTreeBackupDestination: could not read" << e.name << error.what();
            // One unreadable archive does not end the listing: its remains are removed, the error
            // is logged and the others are still shown.
            QFile::remove(local + QLatin1String(kPartialSuffix));
        }
    }
    QList<BackupInfo> infos = co_await service.listBackupsIn(m_cacheFolder, std::move(known));
    for (BackupInfo& info : infos) {
        // Marker files stay in the set and are not copied to the cache, so the service cannot see
        // them there and the flag is set afterwards.
        info = info.copyWith(markers.contains(info.fileName + QLatin1String(kKeepSuffix)));
    }
    co_return infos;
}

// Builds a folder holding the archive and a blob subfolder beside it, and returns the path of the
// archive copy. The files stay until endRestore or the next call of this method.
QCoro::Task<QString> DocumentTreeBackupDestination::prepareRestore(BackupService& service, BackupInfo info)
{
    // Clears what an earlier restore left. Otherwise old blobs would mix in, and copying an
    // archive of the same name would fail.
    endRestore();
    const QDir restore(restoreDir());
    if (!QDir().mkpath(restore.filePath(QLatin1String(kBlobsFolder)))) {
        throw BackupStorageError(QStringLiteral("Cannot create restore folder"), restore.path());
    }
    const QString copy = restore.filePath(info.fileName);
    // Expects a local path in info.filePath, such as list gives for a cached archive.
    if (!QFile::copy(info.filePath, copy)) {
        throw BackupStorageError(QStringLiteral("Cannot copy backup for restore"), copy);
    }
    const auto names = co_await service.externalBlobsOf(copy);
    if (names && !names->isEmpty()) {
        for (const auto& e : blobEntries()) {
            // Fetches only the blobs this archive names, since the folder is shared by the
            // archives of the set. The name is checked because it becomes a local file name.
            if (!e.isDir && names->contains(e.name) && isValidBlobName(e.name)) {
                m_tree.read(e.uri, restore.filePath(QLatin1String(kBlobsFolder) + QLatin1Char('/') + e.name));
            }
        }
    }
    co_return copy;
}

// May be called repeatedly; without a restore folder it does nothing.
void DocumentTreeBackupDestination::endRestore()
{
    if (QFileInfo(restoreDir()).isDir()) {
        QDir(restoreDir()).removeRecursively();
    }
}

// Adds up the files in the set and its blob folder, including markers and partial files. The local
// cache is not counted.
qint64 DocumentTreeBackupDestination::size()
{
    qint64 total = 0;
    for (const auto& list : {entries(), blobEntries()}) {
        for (const auto& e : list) {
            if (!e.isDir) {
                total += e.size;
            }
        }
    }
    return total;
}

// Removes the archive from the set and its copy from the cache. Its keep marker and its blobs are
// left alone; deleteFile and deleteBlob serve those.
void DocumentTreeBackupDestination::deleteArchive(const BackupInfo& info)
{
    for (const auto& e : entries()) {
        if (!e.isDir && e.name == info.fileName) {
            m_tree.remove(e.uri);
        }
    }
    quietly("deleting the cached archive",
            [&] { QFile::remove(QDir(m_cacheFolder).filePath(info.fileName)); });
}

// Looks the name up in a fresh listing, because removal needs the URI. A name that is not there is
// no error, and the blob folder is not searched.
void DocumentTreeBackupDestination::deleteFile(const QString& name)
{
    for (const auto& e : entries()) {
        if (!e.isDir && e.name == name) {
            m_tree.remove(e.uri);
        }
    }
}

void DocumentTreeBackupDestination::deleteBlob(const QString& name)
{
    for (const auto& e : blobEntries()) {
        if (!e.isDir && e.name == name) {
            m_tree.remove(e.uri);
        }
    }
}

// Leaves out unfinished uploads and the AppleDouble side files that macOS writes next to real
// ones, so neither is taken for a blob.
QStringList DocumentTreeBackupDestination::blobNames()
{
    QStringList out;
    for (const auto& e : blobEntries()) {
        if (!e.isDir && !e.name.endsWith(QLatin1String(kPartialSuffix)) && !isAppleDoubleFile(e.name)) {
            out << e.name;
        }
    }
    return out;
}

// Unlike blobNames this keeps partial files, next to archives and markers.
QSet<QString> DocumentTreeBackupDestination::fileNames()
{
    QSet<QString> out;
    for (const auto& e : entries()) {
        if (!e.isDir && !isAppleDoubleFile(e.name)) {
            out.insert(e.name);
        }
    }
    return out;
}

int DocumentTreeBackupDestination::archiveCount()
{
    int count = 0;
    for (const auto& e : entries()) {
        if (!e.isDir && isArchiveName(e.name)) {
            ++count;
        }
    }
    return count;
}

// Marks an archive with an empty file named after it. The channel copies from a local file, so an
// empty one is made in the cache first and removed again on success and on failure.
void DocumentTreeBackupDestination::writeMarker(const QString& archiveName)
{
    const QString marker = archiveName + QLatin1String(kKeepSuffix);
    // An existing marker already says all there is to say, so a repeated call changes nothing.
    if (fileNames().contains(marker)) {
        return;
    }
    QDir().mkpath(m_cacheFolder);
    const QString empty = QDir(m_cacheFolder).filePath(QStringLiteral(".empty.keep"));
    QFile file(empty);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.flush()) {
        throw BackupStorageError(QStringLiteral("Cannot pin backup"), empty);
    }
    // Closed before the channel opens the same file for copying.
    file.close();
    try {
        m_tree.write(setDir(), marker, empty);
    } catch (...) {
        QFile::remove(empty);
        throw;
    }
    QFile::remove(empty);
}

// Deletes the files singly, then the blob folder, then the set's folder that contains it, and
// finally the local cache. A set or cache that does not exist is passed over.
void DocumentTreeBackupDestination::removeSet()
{
    for (const auto& list : {blobEntries(), entries()}) {
        for (const auto& e : list) {
            if (!e.isDir) {
                quietly("deleting a set file", [&] { m_tree.remove(e.uri); });
            }
        }
    }
    if (auto blobs = m_tree.findDir(m_treeUri, m_names + QStringList{QLatin1String(kBlobsFolder)})) {
        m_tree.remove(*blobs);
    }
    if (auto set = m_tree.findDir(m_treeUri, m_names)) {
        m_tree.remove(*set);
    }
    if (QFileInfo(m_cacheFolder).isDir()) {
        QDir(m_cacheFolder).removeRecursively();
    }
}

// Cleans both remote folders and the local cache. Run it while no backup is being written, because
// the files of a running one bear the same kind of name.
void DocumentTreeBackupDestination::deleteLeftovers()
{
    for (const auto& list : {entries(), blobEntries()}) {
        for (const auto& e : list) {
            if (!e.isDir && e.name.endsWith(QLatin1String(kPartialSuffix))) {
                quietly("deleting a leftover", [&] { m_tree.remove(e.uri); });
            }
        }
    }
    // The archive is written in the local cache first, with the ZIP library's temporary copy.
    const QDir cache(m_cacheFolder);
    for (const QString& name : cache.entryList(QDir::Files | QDir::Hidden)) {
        // The cache is tested with isPartialName rather than by the bare suffix, so that the
        // temporary copies mentioned above are covered.
        if (isPartialName(name)) {
            QFile::remove(cache.filePath(name));
        }
    }
}

} // namespace quorvan
