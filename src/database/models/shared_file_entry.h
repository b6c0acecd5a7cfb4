#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace quorvan {

// One attachment in the file manifest of a shared item. A live entry carries the plain name,
// MIME type and file key; it leaves the device only inside a sealed sharing payload.
struct SharedFileEntry {
    static constexpr int kMaxIdLength = 64;
    static constexpr int kMaxTextLength = 255;
    static constexpr qint64 kMaxSizeBytes = 26214400;
    static constexpr qint64 kCipherOverhead = 65536;

    QString id;
    qint64 lastModified = 0;
    bool deleted = false;
    QString name;
    QString mimeType;
    qint64 sizeBytes = 0;
    qint64 cipherSize = 0;
    QString checksum;
    std::optional<QByteArray> dek;
    qint64 blobFormat = 1;
    bool hasThumbnail = false;
    qint64 sortOrder = 0;
    qint64 createdAt = 0;

    bool operator==(const SharedFileEntry&) const = default;

    static SharedFileEntry deletion(QString id, qint64 lastModified);
    nlohmann::ordered_json toJson() const;
    // Nullopt when the value is not a well-formed entry.
    static std::optional<SharedFileEntry> tryParse(const nlohmann::json& value);
    static std::optional<SharedFileEntry> tryParse(const nlohmann::ordered_json& value);
};

struct SharedFilesApplyResult {
    int added = 0;
    int updated = 0;
    int removed = 0;
    bool operator==(const SharedFilesApplyResult&) const = default;
};

} // namespace quorvan
