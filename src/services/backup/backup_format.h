#pragma once

// The backup archive as files and JSON: names, metadata, manifest, the listed BackupInfo and
// its JSON form. Pure functions and values; no I/O but what the names say.

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace quorvan::backup {

inline constexpr const char* kArchiveSuffix = ".quorvan.zip";
inline constexpr const char* kPartialSuffix = ".partial";
inline constexpr const char* kKeepSuffix = ".keep";
inline constexpr const char* kBackupVersion = "1.2";
inline constexpr const char* kEncryptionFormat = "v1_individual_files_rsa_uid";
inline constexpr int kSchemaVersion = 27;
inline constexpr const char* kMetadataMember = "metadata.json";
inline constexpr const char* kManifestMember = "manifest.enc";
inline constexpr const char* kFilesPrefix = "files/";
inline constexpr const char* kBlobsFolder = "blobs";
inline constexpr const char* kAutoBackupPattern = "auto_backup.%";

// The seven sealed table members, in the order they are written and restored.
const QStringList& tableMembers();
// The device-local settings a restore keeps from this device (besides "auto_backup." keys).
const QStringList& deviceLocalSettingKeys();
bool isAutoBackupKey(const QString& key);

// Every character but ASCII letters, digits, "_", "@", "." and "-" becomes "_".
QString fileSafeEmail(const QString& email);
QString keepMarkerOf(const QString& archivePath);
// The last path component begins with "._" (a resource-fork companion of other systems).
bool isAppleDoubleFile(const QString& path);
// Ends in ".quorvan.zip" and is no resource-fork companion.
bool isArchiveName(const QString& path);
// What a write in progress leaves when it is stopped: "<name>.partial", or the temporary copy
// the ZIP library writes beside it and moves over it when the archive closes
// ("<name>.partial.XXXXXX").
bool isPartialName(const QString& path);
// Whether a leftover of a write to `path` is in `directory` (either form of isPartialName).
bool hasPartialOf(const QString& directory, const QString& fileName);
// "yyyy-MM-dd_HH-mm-ss" base of an archive name: "Quorvan_backup_<safe e-mail>_<stamp>".
QString archiveBaseName(const QString& safeEmail, const QDateTime& localTime);
// Blob names an id may form: the id is [A-Za-z0-9_-]{1,64} and the suffix ".enc" or ".thumb.enc".
bool isValidBlobName(const QString& name);
QString blobNameOf(const QString& fileId, bool thumbnail);

// "created_at": local time without zone, milliseconds, and microseconds only when not zero.
QString formatCreatedAt(const QDateTime& localTime, int microseconds = 0);
// Parses the text back as local time; invalid when it does not parse.
QDateTime parseCreatedAt(const QString& text);

struct BackupOrigin {
    QString deviceId;
    QString deviceName;
    std::optional<QString> appTitle;
    bool operator==(const BackupOrigin&) const = default;

    nlohmann::ordered_json toJson() const;
    static std::optional<BackupOrigin> fromJson(const nlohmann::ordered_json& value);
};

struct BackupInfo {
    QString filePath;
    QString fileName;
    QString email;
    QDateTime createdAt;
    qint64 fileSize = 0;
    qint64 itemCount = 0;
    qint64 linkCount = 0;
    QString backupVersion;
    std::optional<qint64> fileCount;
    std::optional<qint64> totalSize;
    std::optional<QString> appVersion;
    std::optional<qint64> schemaVersion;
    std::optional<BackupOrigin> origin;
    bool keep = false;
    bool operator==(const BackupInfo&) const = default;

    BackupInfo copyWith(bool newKeep) const;
    // The parent folder's name when it is 16 lower-case hex digits.
    std::optional<QString> setId() const;
    // Written under a schema this application cannot read.
    bool needsNewerApp() const { return schemaVersion.value_or(0) > kSchemaVersion; }

    nlohmann::ordered_json toJson() const;
    // Throws nlohmann exceptions for a form that is not a BackupInfo.
    static BackupInfo fromJson(const nlohmann::ordered_json& value);
};

// What the file name says of an archive: the safe e-mail and the stamp as local time.
struct ParsedArchiveName {
    QString email;
    std::optional<QDateTime> createdAt;
    bool matched = false;
};
ParsedArchiveName parseArchiveName(const QString& path);

// One entry of the manifest's "entries".
struct ManifestEntry {
    qint64 size = 0;
    QString sha256;
};

// The opened "manifest.enc". `raw` keeps every key as written (a standalone copy keeps them).
struct Manifest {
    nlohmann::ordered_json raw;
    QList<QPair<QString, ManifestEntry>> entries; // in the manifest's order
    QList<QPair<QString, qint64>> externalBlobs;  // in the manifest's order
    std::optional<qint64> itemCount;
    std::optional<qint64> linkCount;
    std::optional<qint64> fileCount;
    std::optional<QString> appVersion;
    std::optional<BackupOrigin> origin;

    // Throws BackupError for a manifest whose entries are not objects of the expected form.
    static Manifest fromJson(nlohmann::ordered_json raw);
};

// The listing the backups screen shows and caches.
struct BackupListingEntry {
    BackupInfo info;
    bool fromFolder = false;
    bool operator==(const BackupListingEntry&) const = default;
};
struct BackupListing {
    QList<BackupListingEntry> entries;
    bool folderUnavailable = false;
    bool operator==(const BackupListing&) const = default;

    QString toJsonText() const;
    // Throws BackupError, saying what is wrong, for an unreadable text.
    static BackupListing fromJsonText(const QString& text);
};

// The search-index share of a restore's progress: 0.4 + 0.6 * done / total.
double searchIndexProgress(qint64 done, qint64 total);
QString searchIndexProgressText(qint64 done, qint64 total);

} // namespace quorvan::backup
