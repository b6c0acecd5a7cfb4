/*
 * Runs the backup operations as coroutines on the main thread: writing archives, listing and
 * verifying them, copying, pinning, deleting and restoring. Creating and restoring take turns
 * through one slot, held by the coroutine until it ends, and get the data key through `withKey`.
 * Long file work goes to worker threads, which are given copies or shared objects rather than
 * `this`, because a worker may outlive the service. A restore is staged first, then committed in
 * one transaction, and only after that are the attachment files swapped.
 */
#include "services/backup/backup_service.h"

#include "database/db/app_database.h"
#include "database/db/db_access.h"
#include "database/models/setting_keys.h"
#include "foundation/crypto/base64.h"
#include "foundation/crypto/rsa_key_service.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/runtime/app_version.h"
#include "foundation/runtime/signal_wait.h"
#include "foundation/runtime/vault_change_notifier.h"
#include "foundation/utils/json_input.h"
#include "foundation/utils/off_thread.h"
#include "services/app/auth_service.h"
#include "services/backup/backup_blob_store.h"
#include "services/backup/backup_copy_files.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_log.h"
#include "services/backup/backup_reader.h"
#include "services/backup/backup_restore.h"
#include "services/backup/backup_writer.h"
#include "services/backup/zip_archive.h"
#include "store/files/attachment_store_swap.h"
#include "store/files/secure_file_storage.h"
#include "store/logic/device_identity.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>

#include <unistd.h>

namespace quorvan {

Q_LOGGING_CATEGORY(lcBackup, "quorvan.backup")

using namespace backup;

// The exclusive slot of backup runs and restores; released when the last holder lets go.
class BackupService::Slot {
  public:
    explicit Slot(BackupService* service) : m_service(service)
    {
        m_service->m_slotBusy = true;
        Q_EMIT m_service->busyChanged(true);
    }
    // The flag is cleared before the signals go out, so a waiter woken by `slotReleased` finds the
    // slot free. The guarded pointer covers a holder that outlives the service: then nothing is
    // touched.
    ~Slot()
    {
        if (m_service) {
            m_service->m_slotBusy = false;
            Q_EMIT m_service->busyChanged(false);
            Q_EMIT m_service->slotReleased();
        }
    }

  private:
    QPointer<BackupService> m_service;
};

BackupService::BackupService(db::AppDatabase& database, AuthService& auth, SecureFileStorage& storage,
                             DeviceIdentity& device, const RsaKeyService& rsa, QObject* parent)
    : QObject(parent), m_database(database), m_auth(auth), m_storage(storage), m_device(device), m_rsa(rsa)
{
}

BackupService::~BackupService() = default;

// Sets the two callbacks that `createWithKey` and `privateKeyPem` turn to when the account's keys
// are missing; recovery is tried only if the first one says there is a remote session.
void BackupService::setKeyRecovery(std::function<bool()> hasRemoteSession, KeyRecovery recover)
{
    m_hasRemoteSession = std::move(hasRemoteSession);
    m_recoverKeys = std::move(recover);
}

QString BackupService::localBackupsDir() const
{
    if (!m_localBackupsDir.isEmpty()) {
        return m_localBackupsDir;
    }
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
        .filePath(QStringLiteral("Quorvan/backups"));
}

// Gives the slot at once or after waiting. One release can wake several waiters; the first to run
// takes the slot, and the loop sends the others, who find it busy again, back to waiting. Between
// the last test and the making of the `Slot` nothing suspends, so two callers cannot both get it.
QCoro::Task<std::shared_ptr<BackupService::Slot>> BackupService::acquireSlot()
{
    const auto alive = m_tasks.guard();
    while (m_slotBusy) {
        co_await signalOrDestroyed(this, &BackupService::slotReleased);
        alive.check();
    }
    co_return std::make_shared<Slot>(this);
}

// Runs `operation` with the vault's data key. A locked vault is told to the caller as a backup
// error, and this holds also when the lock is first noticed by a call inside `operation`, as its
// exception passes through here as well.
template <typename T, typename Fn> QCoro::Task<T> BackupService::withKey(Fn operation)
{
    try {
        co_return co_await m_auth.withDataKey(std::move(operation));
    } catch (const VaultLockedException&) {
        throw BackupNotAuthenticated();
    }
}

// An empty callback stays empty, so callers can go on testing it. Reports are queued even when
// made on the main thread, so the final "Done" of `createWithKey` lines up behind what its worker
// reported.
BackupProgressFn BackupService::onMainThread(BackupProgressFn progress)
{
    if (!progress) {
        return {};
    }
    // Called on the worker thread: it holds a ticket and a copy of the report only, and the
    // ticket is read on the main thread, where the service is destroyed, so a report that
    // arrives after the service went is dropped there.
    return [alive = m_tasks.guard(), progress](double fraction, const QString& text) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, progress, fraction, text] {
                if (alive) {
                    progress(fraction, text);
                }
            },
            Qt::QueuedConnection);
    };
}

// Describes this device for the archive. The vault title is added only when it says something: a
// blank one and "My Vault" are left out. An error while reading gives no origin at all, and the
// backup is written without it.
QCoro::Task<std::optional<BackupOrigin>> BackupService::thisDevice()
{
    try {
        const QString id = co_await m_device.deviceId();
        BackupOrigin origin{id, m_device.label(), std::nullopt};
        const auto title = co_await m_database.appSettings().read(QStringLiteral("vault_title"));
        if (title) {
            const QString trimmed = title->trimmed();
            if (!trimmed.isEmpty() && trimmed != QStringLiteral("My Vault")) {
                origin.appTitle = trimmed;
            }
        }
        co_return origin;
    } catch (const std::exception& e) {
        qCDebug(lcBackup).noquote() << "BackupService: reading this device failed:" << e.what();
        co_return std::nullopt;
    }
}

// ---------------------------------------------------------------- writing

QCoro::Task<BackupInfo> BackupService::createBackup(QString directory, CreateOptions options)
{
    const auto alive = m_tasks.guard();
    // Held in this coroutine's frame until the whole write is over, errors included, so a second
    // backup or a restore started meanwhile waits.
    auto slot = co_await acquireSlot();
    alive.check();
    co_return co_await withKey<BackupInfo>(
        [this, directory, options](SecretKeyPtr key) { return createWithKey(directory, options, key); });
}

// Collects what the archive needs, hands it to a worker as one job and builds the answer from the
// job and the worker's result. It refuses before any writing when the email, the user id or the
// account's public key is missing, since the job's email and its sealed owner id are made from
// them.
QCoro::Task<BackupInfo> BackupService::createWithKey(QString directory, CreateOptions options,
                                                     SecretKeyPtr key)
{
    const auto alive = m_tasks.guard();
    const BackupProgressFn progress = onMainThread(options.progress);
    if (progress) {
        progress(0.0, QStringLiteral("Reading vault"));
    }
    const QStringList settingKeys{setting::userEmail.name(), setting::remoteUserId.name(),
                                  setting::ppkPublicKey.name()};
    auto pendingSnapshot =
        onDb(m_database, [settings = &m_database.appSettings(), settingKeys](db::Connection& c) {
            return readSnapshot(c, *settings, settingKeys);
        });
    TableSnapshot snapshot = co_await pendingSnapshot;
    alive.check();

    const QString email = snapshot.settings.value(setting::userEmail.name());
    if (email.isEmpty()) {
        throw BackupError(QStringLiteral("No user email found"));
    }
    const QString userId = snapshot.settings.value(setting::remoteUserId.name());
    if (userId.isEmpty()) {
        throw BackupError(QStringLiteral("No user ID found"));
    }
    std::optional<QString> publicKey = snapshot.settings.value(setting::ppkPublicKey.name());
    if (publicKey->isEmpty() && m_hasRemoteSession && m_hasRemoteSession() && m_recoverKeys) {
        try {
            co_await m_recoverKeys();
            alive.check();
            publicKey = co_await m_auth.getPpkPublicKey();
            alive.check();
        } catch (const std::exception& e) {
            qCDebug(lcBackup).noquote() << "BackupService: key recovery failed:" << e.what();
        }
    }
    if (!publicKey || publicKey->isEmpty()) {
        throw BackupAuthRequiredException();
    }
    // The owner's id goes into the metadata only in sealed form; the listing and
    // `checkRestoreOwner` open it with the private key.
    const QString encryptedUserId = m_rsa.encrypt(userId, *publicKey);
    const std::optional<BackupOrigin> origin = co_await thisDevice();
    alive.check();

    WriteJob job;
    job.directory = directory;
    job.safeEmail = fileSafeEmail(email);
    job.createdAt = m_now();
    const QString createdAtText = formatCreatedAt(job.createdAt);
    job.metadata = nlohmann::ordered_json::object();
    job.metadata["backup_version"] = kBackupVersion;
    job.metadata["created_at"] = createdAtText.toStdString();
    job.metadata["user_id"] = encryptedUserId.toStdString();
    job.metadata["schema_version"] = kSchemaVersion;
    job.metadata["encryption_format"] = kEncryptionFormat;
    // A store given by the caller implies external blobs even when the flag is off, and is used in
    // place of the folder beside the archive.
    const bool external = options.externalBlobs || options.blobStore;
    job.metadata["blob_storage"] = external ? "external" : "embedded";
    if (external) {
        job.store =
            options.blobStore
                ? options.blobStore
                : std::make_shared<DirectoryBlobStore>(QDir(directory).filePath(QLatin1String(kBlobsFolder)));
    }
    // An attachment whose path cannot be had is logged and left out rather than failing the
    // backup; a thumbnail is listed only where the snapshot says there is one.
    for (const auto& attachment : snapshot.liveAttachments) {
        try {
            job.blobs.append({blobNameOf(attachment.id, false), m_storage.blobPath(attachment.id)});
            if (attachment.hasThumbnail) {
                job.blobs.append({blobNameOf(attachment.id, true), m_storage.thumbPath(attachment.id)});
            }
        } catch (const std::exception& e) {
            qCDebug(lcBackup).noquote() << "BackupService: attachment skipped:" << e.what();
        }
    }
    job.snapshot = std::move(snapshot);
    job.appVersion = m_appVersion ? *m_appVersion : std::optional<QString>(appVersionText());
    if (job.appVersion && job.appVersion->isEmpty()) {
        job.appVersion.reset();
    }
    job.origin = origin;
    job.key = key->bytes();
    job.progress = progress;
    job.cancel = options.cancel;

    // Shared because both sides need it: the worker keeps the job alive even if this coroutine is
    // dropped, and the counts and names are read from it after the write. Only the key is wiped by
    // the worker, on success and on error.
    auto shared = std::make_shared<WriteJob>(std::move(job));
    auto pendingWrite = offThread([shared]() {
        WipeOnExit wipe(shared->key);
        return writeArchive(*shared);
    });
    const WriteResult written = co_await pendingWrite;
    alive.check();

    BackupInfo info;
    info.filePath = written.finalPath;
    info.fileName = QFileInfo(written.finalPath).fileName();
    info.email = shared->safeEmail;
    info.createdAt = shared->createdAt;
    info.fileSize = written.fileSize;
    info.itemCount = shared->snapshot.itemCount;
    info.linkCount = shared->snapshot.linkCount;
    info.backupVersion = QLatin1String(kBackupVersion);
    info.fileCount = shared->snapshot.fileCount;
    // The archive together with the bytes kept outside it: 2 MB of archive and 30 MB of external
    // blobs give 32 MB, while `fileSize` stays at 2 MB.
    info.totalSize = written.fileSize + written.externalBytes;
    info.appVersion = shared->appVersion;
    info.schemaVersion = kSchemaVersion;
    info.origin = shared->origin;
    qCDebug(lcBackup).noquote() << "BackupService: wrote" << info.fileName << "with" << written.blobCount
                                << "file(s)";
    if (progress) {
        progress(1.0, QStringLiteral("Done"));
    }
    co_return info;
}

// ---------------------------------------------------------------- reading

QCoro::Task<std::optional<Manifest>> BackupService::verifyBackup(QString archivePath,
                                                                 std::shared_ptr<BackupBlobStore> blobStore)
{
    const auto alive = m_tasks.guard();
    auto result = co_await withKey<std::optional<Manifest>>([archivePath, blobStore](SecretKeyPtr key) {
        // The inner lambda is a coroutine: its captures would die with the lambda object at the
        // end of this statement, whereas its parameters are copied into the coroutine's frame.
        // Everything it needs is therefore passed as an argument.
        return [](QString path, std::shared_ptr<BackupBlobStore> store,
                  SecretKeyPtr k) -> QCoro::Task<std::optional<Manifest>> {
            auto pending = offThread([path, store, k]() {
                QByteArray bytes = k->bytes();
                WipeOnExit wipe(bytes);
                return verifyArchive(path, bytes, store.get());
            });
            co_return co_await pending;
        }(archivePath, blobStore, key);
    });
    alive.check();
    co_return result;
}

// Gives the account's private key as text, or nothing when it is not stored, no data key is at
// hand or the box does not open; callers treat these alike. The stored form is base64 of a box
// sealed with the data key, so it is decoded first and then opened. `forRestore` changes only the
// log lines.
QCoro::Task<std::optional<QString>> BackupService::privateKeyPem(SecretKeyPtr key, bool forRestore)
{
    const auto alive = m_tasks.guard();
    std::optional<QString> stored = co_await m_auth.getPpkPrivateKey();
    alive.check();
    if ((!stored || stored->isEmpty()) && m_hasRemoteSession && m_hasRemoteSession() && m_recoverKeys) {
        if (forRestore) {
            qCDebug(lcBackup) << "BackupService: RSA private key missing, attempting recovery";
        }
        try {
            co_await m_recoverKeys();
            alive.check();
            stored = co_await m_auth.getPpkPrivateKey();
            alive.check();
        } catch (const std::exception& e) {
            qCDebug(lcBackup).noquote() << (forRestore ? "Failed to recover PPK during restore: "
                                                       : "Failed to recover PPK while listing backups: ")
                                        << e.what();
        }
    }
    if (!stored || stored->isEmpty() || !key) {
        co_return std::nullopt;
    }
    try {
        QByteArray keyBytes = key->bytes();
        WipeOnExit wipeKey(keyBytes);
        QByteArray pem = sealed_box::open(base64::decode(*stored), keyBytes);
        WipeOnExit wipePem(pem);
        co_return decodeUtf8Strict(pem, "account private key");
    } catch (const std::exception& e) {
        qCDebug(lcBackup).noquote() << "BackupService: failed to decrypt local private key: " << e.what();
        co_return std::nullopt;
    }
}

// Lists the archives of one folder, newest first. Files whose size matches their entry in `known`
// are taken from there; the rest are read one at a time, unless their path is in `skip`. An
// archive that is unreadable, has no metadata or is found to belong to another account is left out
// with no error to the caller.
QCoro::Task<QList<BackupInfo>> BackupService::listBackupsIn(QString folder, QHash<QString, BackupInfo> known,
                                                            QSet<QString> skip)
{
    const auto alive = m_tasks.guard();
    const QDir dir(folder);
    QList<BackupInfo> infos;
    if (!dir.exists()) {
        co_return infos;
    }
    QStringList queued;
    for (const QFileInfo& file :
         dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        if (!isArchiveName(file.fileName())) {
            continue;
        }
        const QString path = file.absoluteFilePath();
        // Path and size are the whole test for reuse: an entry of 5,000 bytes serves as long as
        // the file has 5,000 bytes, and the file is read again at 5,200. A path in `skip` still
        // appears if its entry matches.
        if (auto it = known.constFind(path); it != known.constEnd() && it->fileSize == file.size()) {
            infos.append(*it);
        } else if (!skip.contains(path)) {
            queued << path;
        }
    }
    if (!queued.isEmpty()) {
        const std::optional<QString> remoteUserId = co_await m_auth.getRemoteUserId();
        alive.check();
        // The listing does not insist on an unlocked vault: without a key `privateKeyPem` gives
        // nothing, and archives that name an owner are then left out when an account id is known.
        const SecretKeyPtr held = m_auth.dataKey();
        std::optional<QString> pem = co_await privateKeyPem(held, false);
        alive.check();
        for (const QString& path : queued) {
            // The job takes its own copy of the (stateless) RSA service, as it may outlive this.
            auto pending = offThread(
                [path, remoteUserId, pem, held, rsa = RsaKeyService(m_rsa)]() -> std::optional<BackupInfo> {
                    const QFileInfo file(path);
                    const auto peek = peekArchive(path);
                    if (!peek) {
                        qCDebug(lcBackup).noquote() << "BackupService: skipping invalid ZIP: " + path;
                        return std::nullopt;
                    }
                    if (!peek->metadata) {
                        return std::nullopt;
                    }
                    const auto metadata = parseMetadata(*peek->metadata);
                    auto userId = metadata.find("user_id");
                    if (userId != metadata.end() && userId->is_string() && remoteUserId &&
                        !remoteUserId->isEmpty()) {
                        if (!pem) {
                            return std::nullopt;
                        }
                        try {
                            const QString owner =
                                rsa.decrypt(QString::fromStdString(userId->get<std::string>()), *pem);
                            if (owner != *remoteUserId) {
                                return std::nullopt;
                            }
                        } catch (const std::exception& e) {
                            qCDebug(lcBackup).noquote()
                                << "BackupService: cannot decrypt user_id for " + path + ": " << e.what();
                            return std::nullopt;
                        }
                    }
                    QByteArray key;
                    if (held && !held->isDestroyed()) {
                        key = held->bytes();
                    }
                    WipeOnExit wipe(key);
                    return infoFrom(file, metadata, *peek, tryManifest(peek->manifest, key));
                });
            // Waiting inside the loop reads one archive after another, and the `try` confines a
            // failure to the archive that caused it.
            try {
                if (auto info = co_await pending) {
                    infos.append(*info);
                }
            } catch (const std::exception& e) {
                qCDebug(lcBackup).noquote()
                    << "BackupService: error reading backup " + path + ": " << e.what();
            }
            alive.check();
        }
        if (pem) {
            pem->fill(QLatin1Char('\0')); // the last holder: the workers' copies are gone
        }
    }
    std::stable_sort(infos.begin(), infos.end(),
                     [](const BackupInfo& a, const BackupInfo& b) { return a.createdAt > b.createdAt; });
    // The pin is a separate marker file, so it can change while the archive's size does not; it is
    // looked up for each entry, cached ones included.
    for (BackupInfo& info : infos) {
        info = info.copyWith(QFileInfo::exists(keepMarkerOf(info.filePath)));
    }
    co_return infos;
}

QCoro::Task<QList<BackupInfo>> BackupService::listLocalBackups(QHash<QString, BackupInfo> known)
{
    // A folder not made yet holds no backups; listing leaves it unmade.
    co_return co_await listBackupsIn(localBackupsDir(), std::move(known));
}

// No value means the names could not be learned, for want of a key or a readable manifest; an
// empty set means the manifest was read and names no outside blobs. `fetchForRestore` is given the
// result as it is, so the two must stay distinct. Errors in the worker end there and become no
// value.
QCoro::Task<std::optional<QSet<QString>>> BackupService::externalBlobsOf(QString archivePath)
{
    const SecretKeyPtr held = m_auth.dataKey();
    auto pending = offThread([archivePath, held]() -> std::optional<QSet<QString>> {
        try {
            const auto peek = peekArchive(archivePath);
            if (!peek || !held || held->isDestroyed()) {
                return std::nullopt;
            }
            QByteArray key = held->bytes();
            WipeOnExit wipe(key);
            const auto manifest = tryManifest(peek->manifest, key);
            if (!manifest) {
                return std::nullopt;
            }
            QSet<QString> names;
            for (const auto& [name, size] : manifest->externalBlobs) {
                names.insert(name);
            }
            return names;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    co_return co_await pending;
}

// ---------------------------------------------------------------- copy, pin, delete

namespace {

// Stops a copy its caller asked to stop or stopped waiting for: the coroutine's end, finished
// or abandoned, raises `abandoned`, so the worker does not finish a copy nobody looks for.
struct CopyStop {
    BackupCancelFlag cancel;
    // Shared by pointer, so the copies of this struct in the worker and in the coroutine see the
    // same flag; `cancel` may be null, while this one is made with the struct.
    BackupCancelFlag abandoned = std::make_shared<std::atomic<bool>>(false);
    bool requested() const { return abandoned->load() || (cancel && cancel->load()); }
    void check() const
    {
        if (requested()) {
            throw BackupCancelled();
        }
    }
};

// Its destructor runs however the coroutine ends, by return, exception or destruction of its
// frame, and so reaches a worker that is still copying. After a normal end the flag is raised too,
// but by then the copy is done.
struct RaiseOnExit {
    BackupCancelFlag flag;
    ~RaiseOnExit() { flag->store(true); }
};

// Puts the verified working file in the target's place in one step, an earlier file at the
// target staying whole until then; its bytes are on the disk before the name is.
void replaceWithWorkingFile(const QString& working, const QString& target)
{
    QFile file(working);
    if (!file.open(QIODevice::ReadWrite) || ::fsync(file.handle()) != 0) {
        throw BackupStorageError(QStringLiteral("Cannot finish backup copy"), working);
    }
    file.close();
    makeOwnerFile(working);
    // Replaces the target atomically, which POSIX offers only within one file system; the working
    // file therefore has to lie beside the target and not in a temporary folder. `makeOwnerFile`
    // has run by then, so the target's name never shows a file it has not treated.
    if (::rename(QFile::encodeName(working).constData(), QFile::encodeName(target).constData()) != 0) {
        throw BackupStorageError(QStringLiteral("Cannot finish backup copy"), target);
    }
}

// Writes `target` through a working file beside it: `fill` writes the working file, which then
// takes the target's place in one step. A failure or a stop leaves no working file behind and an
// earlier file at the target as it was.
// The copy is noted while it runs, so that the next start removes what a killed one left.
template <class Fill> void writeThroughWorkingFile(const QString& target, const QString& notes, Fill&& fill)
{
    const QString working = target + QLatin1String(kPartialSuffix);
    // What an earlier copy left under the working name is never part of this one.
    QFile::remove(working);
    const auto noted = makeNotedWorkingFile(working, target, notes);
    try {
        fill(working);
        replaceWithWorkingFile(working, target);
    } catch (...) {
        QFile::remove(working);
        throw;
    }
}

} // namespace

// Makes a copy that carries its attachments inside. The worker fetches outside blobs, verifies the
// source, and then either copies the file as it is or, if the manifest names external blobs,
// builds a new archive with them as members. The result is verified before it takes the target's
// name, so a copy that does not pass never replaces an earlier one.
QCoro::Task<void> BackupService::writeStandaloneCopy(QString sourcePath, QString targetPath,
                                                     BackupCancelFlag cancel)
{
    const auto alive = m_tasks.guard();
    const CopyStop stop{std::move(cancel)};
    const RaiseOnExit abandonOnExit{stop.abandoned};
    const auto blobs = co_await externalBlobsOf(sourcePath);
    alive.check();
    const QString notes = m_storage.copyNotesDir();
    co_await withKey<void>([sourcePath, targetPath, blobs, stop, notes](SecretKeyPtr key) {
        return [](QString source, QString target, std::optional<QSet<QString>> names, SecretKeyPtr k,
                  CopyStop stopped, QString notesDir) -> QCoro::Task<void> {
            auto pending = offThread([source, target, names, k, stopped, notesDir]() {
                QByteArray key = k->bytes();
                WipeOnExit wipe(key);
                writeThroughWorkingFile(target, notesDir, [&](const QString& working) {
                    stopped.check();
                    fetchForRestore(source, names);
                    const auto manifest = verifyArchive(source, key, nullptr);
                    stopped.check();
                    if (manifest && !manifest->externalBlobs.isEmpty()) {
                        auto reader = ZipReader::openFile(source);
                        ZipWriter zip(working);
                        nlohmann::ordered_json entries =
                            manifest->raw.value("entries", nlohmann::ordered_json::object());
                        // Directories and the old manifest are left behind. The metadata is
                        // rewritten, because `blob_storage` has to say "embedded" in the copy;
                        // other members pass through unchanged.
                        for (const auto& member : reader->members()) {
                            if (member.isDirectory || member.name == QLatin1String(kManifestMember)) {
                                continue;
                            }
                            if (member.name == QLatin1String(kMetadataMember)) {
                                auto metadata = parseMetadata(reader->readAll(member, kMaxMetadataBytes));
                                metadata["blob_storage"] = "embedded";
                                zip.addBytes(member.name, QByteArray::fromStdString(metadata.dump(2)), true);
                                continue;
                            }
                            // The callback may open the member later than this pass of the loop,
                            // so it captures the member by value and the reader by pointer;
                            // `reader` is declared before `zip` and so outlives it.
                            const ZipReader* r = reader.get();
                            zip.addDevice(
                                member.name, [r, member]() { return r->open(member); }, member.size);
                        }
                        const QDir blobsDir(blobsFolderOf(source));
                        for (const auto& [name, size] : manifest->externalBlobs) {
                            stopped.check();
                            if (!isValidBlobName(name)) {
                                throw BackupBlobsMissingException(
                                    QStringLiteral("Backup is incomplete: stored File ") + name +
                                    QStringLiteral(" is missing or damaged."));
                            }
                            const QString path = blobsDir.filePath(name);
                            const auto digest = digestOfFile(path);
                            if (!digest) {
                                throw BackupStorageError(QStringLiteral("Cannot read blob ") + name, path);
                            }
                            // The entry is built from the blob on disk, and the same digest gives
                            // the size passed to `addFile`: a blob of 2,048 bytes is entered with
                            // 2,048 and added with 2,048, so manifest and member state the same
                            // length.
                            nlohmann::ordered_json e = nlohmann::ordered_json::object();
                            e["size"] = digest->size;
                            e["sha256"] = digest->sha256.toStdString();
                            entries[QString(QLatin1String(kFilesPrefix) + name).toStdString()] = std::move(e);
                            zip.addFile(QLatin1String(kFilesPrefix) + name, path, digest->size);
                        }
                        // Starts from the source's manifest so that its other fields carry over.
                        // The blobs move from `external_blobs` to `entries`: with 3 entries listed
                        // and 2 outside blobs the copy lists 5 entries and no outside ones. It is
                        // added last, when all digests are known, and sealed with the key that the
                        // check below is given.
                        nlohmann::ordered_json copyManifest = manifest->raw;
                        copyManifest["entries"] = std::move(entries);
                        copyManifest["external_blobs"] = nlohmann::ordered_json::object();
                        zip.addBytes(QLatin1String(kManifestMember),
                                     sealed_box::seal(QByteArray::fromStdString(copyManifest.dump()), key));
                        zip.setCancelled([&stopped] { return stopped.requested(); });
                        zip.close();
                    } else {
                        copyFileInto(source, working, working, QStringLiteral("Cannot copy backup"));
                    }
                    verifyArchive(working, key, nullptr);
                    stopped.check();
                });
            });
            co_await pending;
        }(sourcePath, targetPath, blobs, key, stop, notes);
    });
}

// Copies the archive as it stands. Unlike `writeStandaloneCopy` it needs no data key, does not
// look into the archive and leaves blobs kept outside where they are.
QCoro::Task<void> BackupService::saveArchiveCopy(QString sourcePath, QString targetPath,
                                                 BackupCancelFlag cancel)
{
    const CopyStop stop{std::move(cancel)};
    const RaiseOnExit abandonOnExit{stop.abandoned};
    auto pending = offThread([source = std::move(sourcePath), target = std::move(targetPath), stop,
                              notes = m_storage.copyNotesDir()]() {
        writeThroughWorkingFile(target, notes, [&](const QString& working) {
            stop.check();
            copyFileInto(source, working, target, QStringLiteral("Cannot save backup"));
            stop.check();
        });
    });
    co_await pending;
}

std::unique_ptr<DownloadFolder> BackupService::makeDownloadFolder(const QString& parent)
{
    return std::make_unique<DownloadFolder>(parent, m_storage.copyNotesDir());
}

// A pin is an empty marker file whose path is derived from the archive's; only its presence
// counts. Pinning needs the archive to be there, and pinning twice changes nothing, while
// unpinning works without the archive and passes over a marker already gone.
QCoro::Task<void> BackupService::setKeep(QString archivePath, bool keep)
{
    const QString marker = keepMarkerOf(archivePath);
    if (keep) {
        if (!QFileInfo::exists(archivePath)) {
            throw BackupStorageError(QStringLiteral("Backup not found"), archivePath);
        }
        QFile file(marker);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            !file.flush()) {
            throw BackupStorageError(QStringLiteral("Cannot pin backup"), marker);
        }
        file.close();
    } else if (QFileInfo::exists(marker) && !QFile::remove(marker)) {
        throw BackupStorageError(QStringLiteral("Cannot unpin backup"), marker);
    }
    co_return;
}

// A pinned archive is refused and has to be unpinned first. An archive that is already gone counts
// as deleted. Only the archive file itself is removed, not blobs kept in a folder beside it.
QCoro::Task<void> BackupService::deleteBackup(QString archivePath)
{
    if (QFileInfo::exists(keepMarkerOf(archivePath))) {
        throw BackupKeptException();
    }
    if (QFileInfo::exists(archivePath) && !QFile::remove(archivePath)) {
        throw BackupStorageError(QStringLiteral("Cannot delete backup"), archivePath);
    }
    co_return;
}

} // namespace quorvan

// ---------------------------------------------------------------- restore

namespace quorvan {

QCoro::Task<BackupInfo> BackupService::restoreBackup(QString archivePath, BackupProgressFn progress,
                                                     BackupCancelFlag cancel)
{
    const auto alive = m_tasks.guard();
    // This is the slot `createBackup` takes too, so no backup reads the vault while its rows are
    // restored but its attachments are not yet swapped. It is taken before the key is asked for
    // and kept to the end.
    auto slot = co_await acquireSlot();
    alive.check();
    co_return co_await withKey<BackupInfo>([this, archivePath, progress, cancel](SecretKeyPtr key) {
        return restoreWithKey(archivePath, progress, cancel, key);
    });
}

namespace {

std::optional<QString> stringMember(const nlohmann::ordered_json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

// The archive's metadata member; off the main thread.
nlohmann::ordered_json readRestoreMetadata(const QString& archivePath)
{
    std::unique_ptr<ZipReader> reader;
    try {
        reader = ZipReader::openFile(archivePath);
    } catch (const BackupVerificationException&) {
        throw BackupError(QStringLiteral("Invalid backup file: not a valid ZIP archive."));
    }
    const auto member = reader->find(QLatin1String(kMetadataMember));
    if (!member) {
        throw BackupError(QStringLiteral("Invalid backup: missing metadata"));
    }
    return parseMetadata(reader->readAll(*member, kMaxMetadataBytes));
}

// What the restore answers: the archive as its name, metadata and manifest describe it.
BackupInfo restoredInfo(const QString& archivePath, qint64 length, const nlohmann::ordered_json& metadata,
                        const RestorePlan& plan, const std::optional<QString>& backupVersion)
{
    BackupInfo info;
    info.filePath = archivePath;
    info.fileName = QFileInfo(archivePath).fileName();
    const ParsedArchiveName name = parseArchiveName(archivePath);
    info.email = name.email;
    info.fileSize = length;
    info.createdAt = QDateTime::currentDateTime();
    if (const auto createdAt = stringMember(metadata, "created_at")) {
        const QDateTime parsed = parseCreatedAt(*createdAt);
        if (parsed.isValid()) {
            info.createdAt = parsed;
        }
    }
    auto metaInt = [&](const char* k) -> std::optional<qint64> {
        auto it = metadata.find(k);
        return it == metadata.end() ? std::nullopt : jsonInt64(*it);
    };
    // The manifest's count wins; the metadata is asked only if the manifest gives none, and
    // failing both the count is 0. With 12 in the manifest and 10 in the metadata the answer is
    // 12.
    info.itemCount = (plan.manifest && plan.manifest->itemCount) ? *plan.manifest->itemCount
                                                                 : metaInt("item_count").value_or(0);
    info.linkCount = (plan.manifest && plan.manifest->linkCount) ? *plan.manifest->linkCount
                                                                 : metaInt("link_count").value_or(0);
    info.backupVersion = backupVersion.value_or(QStringLiteral("unknown"));
    return info;
}

} // namespace

namespace {

RestoreStep restoreStepOf(AttachmentStoreSwap::Step step)
{
    switch (step) {
    case AttachmentStoreSwap::Step::movedAside:
        return RestoreStep::storeMovedAside;
    case AttachmentStoreSwap::Step::putInPlace:
        return RestoreStep::storePutInPlace;
    case AttachmentStoreSwap::Step::oldRemoved:
        break;
    }
    return RestoreStep::oldStoreRemoved;
}

} // namespace

// Marks a restore as running for as long as it lives.
class BackupService::RestoreInProgress {
  public:
    explicit RestoreInProgress(BackupService* service) : m_service(service)
    {
        m_service->m_restoreInProgress = true;
        Q_EMIT m_service->restoreInProgressChanged(true);
    }
    // Runs also when the restore throws or its coroutine is dropped, so the flag cannot stay set;
    // the guarded pointer skips it when the service is gone.
    ~RestoreInProgress()
    {
        if (m_service) {
            m_service->m_restoreInProgress = false;
            Q_EMIT m_service->restoreInProgressChanged(false);
        }
    }

  private:
    QPointer<BackupService> m_service;
};

// Checks come before changes: the schema, then the owner, then the full verification while the
// plan is prepared, all with the vault untouched. `applyRestorePlan` is the turning point.
// Afterwards nothing is undone; the attachment swap, the clearing of its record and the notice to
// the views follow in this order.
QCoro::Task<BackupInfo> BackupService::restoreWithKey(QString archivePath, BackupProgressFn progress,
                                                      BackupCancelFlag cancel, SecretKeyPtr key)
{
    const auto alive = m_tasks.guard();
    if (!QFileInfo::exists(archivePath)) {
        throw BackupError(QStringLiteral("Backup file not found"));
    }
    const qint64 length = QFileInfo(archivePath).size();
    const auto blobs = co_await externalBlobsOf(archivePath);
    alive.check();
    co_await offThread([archivePath, blobs]() { fetchForRestore(archivePath, blobs); });
    alive.check();

    const RestoreInProgress inProgress(this);
    const nlohmann::ordered_json metadata =
        co_await offThread([archivePath]() { return readRestoreMetadata(archivePath); });
    alive.check();
    // Only a newer schema is refused: if this build's schema were 7, an archive with 8 would stop
    // here, while 7, 6 or no stated schema goes on.
    if (const auto schema = schemaVersionOf(metadata); schema && *schema > kSchemaVersion) {
        throw BackupFromNewerVersionException(*schema, kSchemaVersion);
    }
    if (const auto userId = stringMember(metadata, "user_id")) {
        co_await checkRestoreOwner(*userId, key);
        alive.check();
    }
    const std::optional<QString> backupVersion = stringMember(metadata, "backup_version");
    const std::shared_ptr<RestorePlan> plan =
        co_await prepareRestorePlan(archivePath, key, backupVersion, progress, cancel);
    alive.check();
    co_await applyRestorePlan(plan, cancel);
    alive.check();
    reachedRestoreStep(RestoreStep::committed);
    // Owed since the commit: should this process die before the swap is done, the next start
    // finishes it. Off the main thread, as removing the old store takes a while.
    co_await offThread([swap = AttachmentStoreSwap(m_storage.rootPath()), hook = m_restoreStepHook] {
        swap.perform([&hook](AttachmentStoreSwap::Step step) {
            if (hook) {
                hook(restoreStepOf(step));
            }
        });
    });
    alive.check();
    // The record is cleared only when the files are in place; cleared earlier, a crash in between
    // would leave the restored rows with the old attachments and nothing to finish the swap.
    co_await AttachmentStoreSwap::forget(m_database);
    alive.check();
    // The restore replaced the vault's contents: every view reloads what it shows.
    m_database.changes().announce(VaultChange{{}, VaultChange::everything()});

    const BackupInfo info = restoredInfo(archivePath, length, metadata, *plan, backupVersion);
    if (progress) {
        progress(1.0, QStringLiteral("Done"));
    }
    co_return info;
}

// The archive names its owner by the account's user id, sealed to the account's key pair: only
// that account restores it, and not over a vault signed in to another one.
QCoro::Task<void> BackupService::checkRestoreOwner(QString sealedUserId, SecretKeyPtr key)
{
    const auto alive = m_tasks.guard();
    std::optional<QString> pem = co_await privateKeyPem(key, true);
    alive.check();
    if (!pem) {
        throw BackupOwnerKeyMissing();
    }
    // The worker gets its own copy of the RSA service, since it may outlive this object, and turns
    // a failed decryption into no value, which below is reported as a wrong account or corrupted
    // key.
    auto pendingOwner =
        offThread([sealedUserId, pem, rsa = RsaKeyService(m_rsa)]() -> std::optional<QString> {
            try {
                return rsa.decrypt(sealedUserId, *pem);
            } catch (const std::exception& e) {
                qCDebug(lcBackup).noquote()
                    << "BackupService: failed to decrypt backup user ID with RSA: " << e.what();
                return std::nullopt;
            }
        });
    const std::optional<QString> owner = co_await pendingOwner;
    pem->fill(QLatin1Char('\0'));
    alive.check();
    if (!owner) {
        throw BackupAccountMismatch(
            QStringLiteral("Cannot decrypt backup metadata. Wrong account or corrupted key."));
    }
    const std::optional<QString> remote = co_await m_auth.getRemoteUserId();
    alive.check();
    // With no signed-in account there is nothing to compare, and the decryption above is then the
    // whole test.
    if (remote && !remote->isEmpty() && *remote != *owner) {
        throw BackupAccountMismatch(QStringLiteral("This backup was created by a different account."));
    }
}

// Reads, verifies and decrypts the archive into a plan, its attachments into a staging folder
// beside the store; off the main thread, the vault untouched.
QCoro::Task<std::shared_ptr<RestorePlan>>
BackupService::prepareRestorePlan(QString archivePath, SecretKeyPtr key, std::optional<QString> backupVersion,
                                  BackupProgressFn progress, BackupCancelFlag cancel)
{
    // Shared so that the input outlives this coroutine if it is dropped; the worker wipes the key
    // once the plan is made or has failed. The progress callback is wrapped by `onMainThread`
    // because `prepareRestore` reports from the worker.
    auto input = std::make_shared<PrepareInput>();
    input->archivePath = archivePath;
    input->key = key->bytes();
    input->storeRoot = m_storage.rootPath();
    input->progress = onMainThread(progress);
    input->cancel = cancel;
    input->backupVersion = backupVersion;
    co_return co_await offThread([input]() {
        WipeOnExit wipe(input->key);
        return std::make_shared<RestorePlan>(prepareRestore(*input));
    });
}

// Serves the steps reached in the coroutines themselves. The steps of the swap and the one inside
// the transaction call the hook from where they run, so a hook has to bear being called on another
// thread.
void BackupService::reachedRestoreStep(RestoreStep step) const
{
    if (m_restoreStepHook) {
        m_restoreStepHook(step);
    }
}

// Replaces the vault's rows with the plan's in one transaction, this device's own kept. The
// last moment to cancel; should anything fail, the staged attachments go and the vault is as it
// was.
QCoro::Task<void> BackupService::applyRestorePlan(std::shared_ptr<RestorePlan> plan, BackupCancelFlag cancel)
{
    const auto alive = m_tasks.guard();
    // The block covers everything up to the commit: the cancel, reading the device id, the hook
    // and the transaction itself. Once it is left normally the staging folder must stay, as the
    // swap moves it into place.
    try {
        if (cancel && cancel->load()) {
            throw BackupCancelled();
        }
        const QString deviceId = co_await m_device.deviceId();
        alive.check();
        reachedRestoreStep(RestoreStep::beforeTransaction);
        const db::AppDatabase* database = &m_database;
        co_await inTransaction(m_database,
                               [plan, database, deviceId, hook = m_restoreStepHook](db::Connection& c) {
                                   applyRestore(c, *database, *plan, deviceId);
                                   // Still inside the transaction, after the last row: an
                                   // exception from the hook here rolls the whole restore back.
                                   if (hook) {
                                       hook(RestoreStep::inTransaction);
                                   }
                               });
    } catch (...) {
        QDir(plan->stagingDir).removeRecursively();
        throw;
    }
}

} // namespace quorvan
