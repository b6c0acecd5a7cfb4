#pragma once

#include "database/models/file_kind.h"

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace quorvan {

namespace db {
struct VaultFile;
}

// An attachment as callers see it: name and MIME type opened, keys left out.
struct VaultFile {
    QString id;
    QString itemId;
    QString name;
    QString mimeType;
    qint64 sizeBytes = 0;
    qint64 cipherSize = 0;
    QString checksum;
    bool hasThumbnail = false;
    bool blobAvailable = true;
    qint64 sortOrder = 0;
    qint64 createdAt = 0;
    qint64 lastModified = 0;
    bool tombstone = false;
    std::optional<QString> lastEditedByDeviceId;

    bool operator==(const VaultFile&) const = default;

    // Lower-case extension with its dot, or "" (no dot, a leading dot only, or a trailing dot).
    QString extension() const;
    FileViewerKind viewerKind() const { return resolveFileViewerKind(mimeType, extension()); }
    FileKind kind() const { return fileKindFromMimeType(mimeType); }
};

// A vault_files row as the JSON object of a file operation in the change log (byte columns in
// standard Base64).
nlohmann::ordered_json vaultFileToJson(const db::VaultFile& row);

} // namespace quorvan
