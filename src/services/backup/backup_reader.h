#pragma once

// Reading archives from outside: the peek of the listing, the manifest, the verification and
// the building of a listed BackupInfo. Synchronous; the service runs these on worker threads.
// Every input is treated as hostile: member sizes are bounded, names checked, JSON nesting
// limited.

#include "services/backup/backup_format.h"

#include <QByteArray>
#include <QFileInfo>
#include <QSet>
#include <QString>

#include <optional>

namespace quorvan {

class BackupBlobStore;

namespace backup {

inline constexpr qint64 kMaxMetadataBytes = 1 << 20;
inline constexpr qint64 kMaxManifestBytes = 64 << 20;

struct ArchivePeek {
    std::optional<QByteArray> metadata;
    std::optional<QByteArray> manifest;
    qint64 embeddedFileCount = 0;
};

// Central directory, "metadata.json", "manifest.enc" and the count of embedded file blobs;
// nullopt when the file is not a readable ZIP archive.
std::optional<ArchivePeek> peekArchive(const QString& path);
std::optional<ArchivePeek> peekArchiveBytes(const QByteArray& bytes);

// The metadata object; BackupError when the bytes are not a JSON object.
nlohmann::ordered_json parseMetadata(const QByteArray& bytes);

// Opens a sealed manifest with the key; BackupVerificationException "Backup manifest cannot be
// read. ..." when it does not open to a JSON object; a manifest whose entries are malformed
// raises BackupError.
Manifest decryptManifest(const QByteArray& sealed, const QByteArray& key);
// nullopt when there is no key or the manifest does not open.
std::optional<Manifest> tryManifest(const std::optional<QByteArray>& sealed, const QByteArray& key);

// Checks the archive against its manifest (see BackupService::verifyBackup). `blobs` null: the
// folder "blobs" beside the archive.
std::optional<Manifest> verifyArchive(const QString& archivePath, const QByteArray& key,
                                      BackupBlobStore* blobs);
// The same over an archive in memory with a given blob store (fuzzing).
std::optional<Manifest> verifyArchiveBytes(const QByteArray& bytes, const QByteArray& key,
                                           BackupBlobStore& blobs);

// The folder "blobs" beside an archive.
QString blobsFolderOf(const QString& archivePath);

// A listed archive's info from its peek: file status, metadata, manifest (when it opened).
BackupInfo infoFrom(const QFileInfo& file, const nlohmann::ordered_json& metadata, const ArchivePeek& peek,
                    const std::optional<Manifest>& manifest);

// "schema_version" of the metadata taken as an integer, or none.
std::optional<qint64> schemaVersionOf(const nlohmann::ordered_json& metadata);

// Reads the archive once to its end and each external blob beside it, discarding the bytes, so
// that files a synchronised folder keeps on demand are local before they are relied on.
void fetchForRestore(const QString& archivePath, const std::optional<QSet<QString>>& externalBlobs);

} // namespace backup
} // namespace quorvan
