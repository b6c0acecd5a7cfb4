/*
 * Reads backup archives from a file or from memory, checks them against their sealed manifest and
 * condenses them into a BackupInfo. For a listing, a peek collects the raw metadata and manifest
 * bytes, parseMetadata and tryManifest interpret them, and infoFrom merges the results with the
 * file's status. Verification instead opens the manifest with the key and compares members by size
 * and digest, and external blobs by size. The listing path answers unreadable input with none,
 * whereas the verification path throws. No state is kept between calls.
 */
#include "services/backup/backup_reader.h"

#include "foundation/crypto/base64.h"
#include "foundation/crypto/sealed_box.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/utils/json_input.h"
#include "services/backup/backup_blob_store.h"
#include "services/backup/backup_errors.h"
#include "services/backup/zip_archive.h"

#include <QDir>
#include <QFile>

namespace quorvan::backup {

namespace {

// One text serves every way of failing to open a manifest, since a wrong key and damaged bytes are
// not told apart.
const QString& manifestUnreadable()
{
    static const QString text =
        QStringLiteral("Backup manifest cannot be read. It may be damaged or belong to another account.");
    return text;
}

ArchivePeek peekReader(const ZipReader& reader)
{
    ArchivePeek peek;
    for (const auto& m : reader.members()) {
        // Thumbnails also end in ".enc" and must be excluded, so "files/a.enc" with
        // "files/a.thumb.enc" counts as one file.
        if (m.name.startsWith(QLatin1String(kFilesPrefix)) && m.name.endsWith(QStringLiteral(".enc")) &&
            !m.name.endsWith(QStringLiteral(".thumb.enc"))) {
            ++peek.embeddedFileCount;
        }
    }
    if (auto m = reader.find(QLatin1String(kMetadataMember))) {
        peek.metadata = reader.readAll(*m, kMaxMetadataBytes);
    }
    if (auto m = reader.find(QLatin1String(kManifestMember))) {
        peek.manifest = reader.readAll(*m, kMaxManifestBytes);
    }
    return peek;
}

// Failures are thrown; none is returned only when the archive has no manifest, in which case no
// member or blob has been checked. Callers must not read that result as a successful verification.
std::optional<Manifest> verifyReader(const ZipReader& reader, const QByteArray& key, BackupBlobStore& blobs)
{
    if (!reader.contains(QLatin1String(kMetadataMember))) {
        throw BackupVerificationException(QStringLiteral("Invalid backup: missing metadata"));
    }
    const auto manifestMember = reader.find(QLatin1String(kManifestMember));
    if (!manifestMember) {
        return std::nullopt;
    }
    QByteArray sealed;
    try {
        sealed = reader.readAll(*manifestMember, kMaxManifestBytes);
    } catch (const BackupVerificationException&) {
        throw BackupVerificationException(manifestUnreadable());
    }
    Manifest manifest = decryptManifest(sealed, key);
    for (const auto& [name, entry] : manifest.entries) {
        const auto member = reader.find(name);
        if (!member) {
            throw BackupVerificationException(QStringLiteral("Backup is incomplete: ") + name +
                                              QStringLiteral(" is missing."));
        }
        const QString damaged =
            QStringLiteral("Backup is damaged: ") + name + QStringLiteral(" does not match its manifest.");
        // A member can fail by an exception from opening or reading it, by an empty digest, or by
        // a different size or hash. All of these end in the same "damaged" message.
        std::optional<StreamDigest> digest;
        try {
            digest = digestOf(reader.open(*member));
        } catch (const BackupVerificationException&) {
            throw BackupVerificationException(damaged);
        }
        // An unreadable member (a CRC or inflate error) is as damaged as a changed one.
        if (!digest || digest->size != entry.size || digest->sha256 != entry.sha256) {
            throw BackupVerificationException(damaged);
        }
    }
    for (const auto& [name, size] : manifest.externalBlobs) {
        const QString missing = QStringLiteral("Backup is incomplete: stored File ") + name +
                                QStringLiteral(" is missing or damaged.");
        // The name comes from the manifest, so its form is checked before it reaches the blob
        // store.
        if (!isValidBlobName(name)) {
            throw BackupBlobsMissingException(missing);
        }
        // External blobs are compared by size, as the manifest's list holds no digest for them.
        // Comparing optionals keeps a blob without a size distinct from one of 0 bytes.
        if (blobs.sizeOf(name) != std::optional<qint64>(size)) {
            throw BackupBlobsMissingException(missing);
        }
    }
    return manifest;
}

} // namespace

// The reader is a temporary that lives until the peek has been built. BackupError becomes none,
// but exceptions of other types pass through.
std::optional<ArchivePeek> peekArchive(const QString& path)
{
    try {
        return peekReader(*ZipReader::openFile(path));
    } catch (const BackupError&) {
        return std::nullopt;
    }
}

std::optional<ArchivePeek> peekArchiveBytes(const QByteArray& bytes)
{
    try {
        return peekReader(*ZipReader::openBuffer(bytes));
    } catch (const BackupError&) {
        return std::nullopt;
    }
}

nlohmann::ordered_json parseMetadata(const QByteArray& bytes)
{
    auto json = parseJsonInput<nlohmann::ordered_json>(bytes);
    // Text that does not parse is not an object either, so this one test covers malformed JSON as
    // well as arrays and plain values.
    if (!json.is_object()) {
        throw BackupError(QStringLiteral("Backup metadata is not a JSON object"));
    }
    return json;
}

Manifest decryptManifest(const QByteArray& sealed, const QByteArray& key)
{
    nlohmann::ordered_json json;
    try {
        QByteArray plain = sealed_box::open(sealed, key);
        // Declared right after plain, so it is destroyed before plain is, also when the decoding
        // or parsing below throws.
        WipeOnExit wipe(plain);
        const QString text = decodeUtf8Strict(plain, "backup manifest");
        json = parseJsonInput<nlohmann::ordered_json>(text.toUtf8());
    } catch (const std::exception&) {
        throw BackupVerificationException(manifestUnreadable());
    }
    if (!json.is_object()) {
        throw BackupVerificationException(manifestUnreadable());
    }
    // Stays outside the try block so that a manifest that opens but has malformed entries keeps
    // its specific BackupError message.
    return Manifest::fromJson(std::move(json));
}

// Unlike decryptManifest, this also turns malformed entries into none, so a listing can fall back
// on the plain metadata.
std::optional<Manifest> tryManifest(const std::optional<QByteArray>& sealed, const QByteArray& key)
{
    if (!sealed || key.isEmpty()) {
        return std::nullopt;
    }
    try {
        return decryptManifest(*sealed, key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString blobsFolderOf(const QString& archivePath)
{
    return QFileInfo(archivePath).dir().filePath(QLatin1String(kBlobsFolder));
}

// A null store selects the folder beside the archive; a given store replaces it entirely.
std::optional<Manifest> verifyArchive(const QString& archivePath, const QByteArray& key,
                                      BackupBlobStore* blobs)
{
    auto reader = ZipReader::openFile(archivePath);
    DirectoryBlobStore beside(blobsFolderOf(archivePath));
    return verifyReader(*reader, key, blobs ? *blobs : beside);
}

std::optional<Manifest> verifyArchiveBytes(const QByteArray& bytes, const QByteArray& key,
                                           BackupBlobStore& blobs)
{
    auto reader = ZipReader::openBuffer(bytes);
    return verifyReader(*reader, key, blobs);
}

// Where both sources have a count, the manifest wins over the metadata. The e-mail is the cleaned
// form from the file name, empty when the name does not match, and keep is left false for the
// caller to set.
BackupInfo infoFrom(const QFileInfo& file, const nlohmann::ordered_json& metadata, const ArchivePeek& peek,
                    const std::optional<Manifest>& manifest)
{
    BackupInfo info;
    info.filePath = file.absoluteFilePath();
    info.fileName = file.fileName();
    info.email = parseArchiveName(info.fileName).email;
    info.fileSize = file.size();
    // The file's modification time is only a fallback for a missing or unparsable "created_at".
    info.createdAt = file.lastModified();
    if (auto it = metadata.find("created_at"); it != metadata.end() && it->is_string()) {
        const QDateTime parsed = parseCreatedAt(QString::fromStdString(it->get<std::string>()));
        if (parsed.isValid()) {
            info.createdAt = parsed;
        }
    }
    auto metaInt = [&](const char* key) -> std::optional<qint64> {
        auto it = metadata.find(key);
        return it == metadata.end() ? std::nullopt : jsonInt64(*it);
    };
    info.itemCount =
        (manifest && manifest->itemCount) ? *manifest->itemCount : metaInt("item_count").value_or(0);
    info.linkCount =
        (manifest && manifest->linkCount) ? *manifest->linkCount : metaInt("link_count").value_or(0);
    if (auto it = metadata.find("backup_version"); it != metadata.end() && it->is_string()) {
        info.backupVersion = QString::fromStdString(it->get<std::string>());
    } else {
        info.backupVersion = QStringLiteral("unknown");
    }
    // Prefers the manifest's own count, then counts external blobs without thumbnails, then takes
    // the embedded files. External a.enc, a.thumb.enc and b.enc give 2.
    if (manifest && manifest->fileCount) {
        info.fileCount = manifest->fileCount;
    } else if (manifest && !manifest->externalBlobs.isEmpty()) {
        qint64 count = 0;
        for (const auto& [name, size] : manifest->externalBlobs) {
            if (name.endsWith(QStringLiteral(".enc")) && !name.endsWith(QStringLiteral(".thumb.enc"))) {
                ++count;
            }
        }
        info.fileCount = count;
    } else {
        info.fileCount = peek.embeddedFileCount;
    }
    // Thumbnails do count here: an archive of 1000 bytes with external blobs of 300 and 50 totals
    // 1350. Without a manifest the total is the archive's size alone.
    qint64 total = info.fileSize;
    if (manifest) {
        for (const auto& [name, size] : manifest->externalBlobs) {
            total += size;
        }
        info.appVersion = manifest->appVersion;
        info.origin = manifest->origin;
    }
    info.totalSize = total;
    info.schemaVersion = schemaVersionOf(metadata);
    return info;
}

std::optional<qint64> schemaVersionOf(const nlohmann::ordered_json& metadata)
{
    auto it = metadata.find("schema_version");
    if (it == metadata.end() || !it->is_number()) {
        return std::nullopt;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Written as a negation so that NaN, which fails both comparisons, is refused too. The
        // bounds keep the conversion within qint64; the fraction is cut off, so 27.9 becomes 27.
        if (!(d > -1e15 && d < 1e15)) {
            return std::nullopt;
        }
        return qint64(d);
    }
    return jsonInt64(*it);
}

void fetchForRestore(const QString& archivePath, const std::optional<QSet<QString>>& externalBlobs)
{
    auto readThrough = [](const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return false;
        }
        QByteArray chunk(256 * 1024, Qt::Uninitialized);
        while (file.read(chunk.data(), chunk.size()) > 0) {
        }
        return true;
    };
    if (!readThrough(archivePath)) {
        throw BackupStorageError(QStringLiteral("Cannot read backup file"), archivePath);
    }
    // None means that only the archive needs reading. Once it has been read, blobs that cannot be
    // opened are passed over without an error.
    if (!externalBlobs) {
        return;
    }
    const QDir blobs(blobsFolderOf(archivePath));
    for (const QString& name : *externalBlobs) {
        if (isValidBlobName(name)) {
            readThrough(blobs.filePath(name)); // an unreadable blob is judged by the verification
        }
    }
}

} // namespace quorvan::backup
