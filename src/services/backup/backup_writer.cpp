/*
 * Writes one backup archive from a prepared job. The data goes into a ".partial" file first: plain
 * metadata, sealed table members, then the attachments, either embedded or handed to a blob store.
 * The manifest follows last because it lists the sizes and hashes collected on the way. After
 * closing, the file is verified and only then renamed to its final name; an exception before that
 * removes it. Progress runs from 0.1 to 0.5 for attachments, to 0.9 for writing, and stays there
 * during verification.
 */
#include "services/backup/backup_writer.h"

#include "foundation/crypto/sealed_box.h"
#include "services/backup/backup_blob_store.h"
#include "services/backup/backup_copy_files.h"
#include "services/backup/backup_errors.h"
#include "services/backup/backup_reader.h"
#include "services/backup/zip_archive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quorvan::backup {

namespace {

// A job without a cancel flag cannot be cancelled. Throwing, rather than returning a flag, sends a
// cancelled job through the same cleanup as a failed one.
void checkCancelled(const WriteJob& job)
{
    if (job.cancel && job.cancel->load()) {
        throw BackupCancelled();
    }
}

// The callback is optional and runs on the thread that executes writeArchive.
void report(const WriteJob& job, double fraction, const QString& text)
{
    if (job.progress) {
        job.progress(fraction, text);
    }
}

// Size and hash describe the bytes as stored in the archive: the sealed form for table members,
// the file's own content for attachments.
nlohmann::ordered_json entryOf(qint64 size, const QString& sha256)
{
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["size"] = size;
    e["sha256"] = sha256.toStdString();
    return e;
}

} // namespace

// With base and base_2 taken, n reaches 3 and the name built from base_3 is returned. There is no
// upper limit; the loop ends at the first free number.
QString chooseArchivePath(const QString& directory, const QString& base)
{
    const QDir dir(directory);
    for (int n = 1;; ++n) {
        const QString name =
            (n == 1 ? base : base + QLatin1Char('_') + QString::number(n)) + QLatin1String(kArchiveSuffix);
        const QString path = dir.filePath(name);
        if (!QFileInfo::exists(path) && !hasPartialOf(directory, name)) {
            return path;
        }
    }
}

// Uses the job up: the table texts in the snapshot are cleared on the way, so the same job cannot
// be written a second time.
WriteResult writeArchive(WriteJob& job)
{
    if (!makeOwnerFolder(job.directory)) {
        throw BackupStorageError(QStringLiteral("Cannot create backup folder"), job.directory);
    }
    const QString finalPath = chooseArchivePath(job.directory, archiveBaseName(job.safeEmail, job.createdAt));
    const QString partial = finalPath + QLatin1String(kPartialSuffix);
    WriteResult result;
    result.finalPath = finalPath;
    try {
        ZipWriter zip(partial);
        // Goes in unsealed, unlike the table members and the manifest, so it can be read without
        // the key. It is not listed among the manifest's entries.
        zip.addBytes(QLatin1String(kMetadataMember), QByteArray::fromStdString(job.metadata.dump(2)), true);

        nlohmann::ordered_json entries = nlohmann::ordered_json::object();
        for (const QString& member : tableMembers()) {
            // A member that the snapshot lacks gives an empty text here, which is sealed like the
            // others; parseMember reads an empty text as no rows.
            const QByteArray sealed = sealed_box::seal(job.snapshot.members.value(member), job.key);
            entries[member.toStdString()] = entryOf(
                sealed.size(),
                QString::fromLatin1(QCryptographicHash::hash(sealed, QCryptographicHash::Sha256).toHex()));
            zip.addBytes(member, sealed);
        }
        // The texts are in the archive writer's hands now and can be large, so they are released
        // before the attachments. The snapshot's counts stay, as the manifest needs them.
        job.snapshot.members.clear();
        report(job, 0.1, QStringLiteral("Saving attachments"));

        nlohmann::ordered_json external = nlohmann::ordered_json::object();
        const qint64 total = job.blobs.size();
        qint64 done = 0;
        for (const auto& [name, path] : job.blobs) {
            checkCancelled(job);
            // Raised before the existence test, so skipped blobs count towards the progress share
            // as well.
            ++done;
            const QFileInfo file(path);
            if (!file.exists()) {
                continue; // no blob on this device: the row still describes it
            }
            if (job.store) {
                const qint64 length = file.size();
                // An absent blob gives no size and therefore differs, so it is copied. One of
                // equal size is taken as already present and not copied again, but it is still
                // listed in the manifest below.
                if (job.store->sizeOf(name) != std::optional<qint64>(length)) {
                    try {
                        job.store->put(name, path);
                    } catch (const BackupVerificationException&) {
                        // These two types pass through unchanged so the caller can tell them
                        // apart. Other failures are wrapped with the blob's name.
                        throw;
                    } catch (const BackupDiskFullError&) {
                        throw;
                    } catch (const std::exception& e) {
                        throw BackupVerificationException(QStringLiteral("Copying File ") + name +
                                                          QStringLiteral(" to the backup location failed: ") +
                                                          QString::fromUtf8(e.what()));
                    }
                }
                nlohmann::ordered_json e = nlohmann::ordered_json::object();
                e["size"] = length;
                external[name.toStdString()] = std::move(e);
                result.externalBytes += length;
            } else {
                // An attachment that exists but cannot be read fails the backup: an archive
                // silently missing it would only be found out at restore time.
                const auto digest = digestOfFile(path);
                if (!digest) {
                    throw BackupStorageError(QStringLiteral("Cannot read attachment ") + name, path);
                }
                const QString member = QLatin1String(kFilesPrefix) + name;
                entries[member.toStdString()] = entryOf(digest->size, digest->sha256);
                zip.addFile(member, path, digest->size);
            }
            // Thumbnails are stored like other blobs but left out of the count, so blobCount gives
            // the number of attachments.
            if (!name.endsWith(QStringLiteral(".thumb.enc"))) {
                ++result.blobCount;
            }
            // After 5 of 10 blobs this reports 0.1 + 0.4 * 0.5 = 0.3.
            report(job, 0.1 + 0.4 * double(done) / double(qMax<qint64>(total, 1)),
                   QStringLiteral("Saving attachments"));
        }

        nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
        manifest["backup_version"] = job.metadata["backup_version"];
        manifest["created_at"] = job.metadata["created_at"];
        manifest["item_count"] = job.snapshot.itemCount;
        manifest["link_count"] = job.snapshot.linkCount;
        manifest["file_count"] = job.snapshot.fileCount;
        if (job.appVersion && !job.appVersion->isEmpty()) {
            manifest["app_version"] = job.appVersion->toStdString();
        }
        if (job.origin) {
            manifest["device"] = job.origin->toJson();
        }
        manifest["entries"] = std::move(entries);
        manifest["external_blobs"] = std::move(external);
        zip.addBytes(QLatin1String(kManifestMember),
                     sealed_box::seal(QByteArray::fromStdString(manifest.dump()), job.key));

        // Both callbacks must be set before close, which does the reported writing. They refer to
        // the job by reference, which holds because the writer lives inside this function.
        zip.setCancelled([&job] { return job.cancel && job.cancel->load(); });
        zip.setProgress(
            [&job](double share) { report(job, 0.5 + 0.4 * share, QStringLiteral("Writing backup")); });
        zip.close();

        report(job, 0.9, QStringLiteral("Verifying backup"));
        // Checks the partial file, so an archive that fails verification does not appear under its
        // final name.
        verifyArchive(partial, job.key, job.store.get());
        // The last point at which a cancel takes effect; after the rename the archive is complete.
        checkCancelled(job);
        if (!QFile::rename(partial, finalPath)) {
            throw BackupStorageError(QStringLiteral("Cannot finish backup archive"), finalPath);
        }
    } catch (...) {
        // The ZIP writer is destroyed while the exception leaves the try block, so it is gone
        // before the file is removed. Blobs already put into the store remain there.
        QFile::remove(partial);
        throw;
    }
    result.fileSize = QFileInfo(finalPath).size();
    return result;
}

} // namespace quorvan::backup
