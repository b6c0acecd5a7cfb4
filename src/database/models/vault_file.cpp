/*
 * Derives a file's extension from its name and turns a stored file row into JSON, with the
 * encrypted columns passed on still encrypted.
 */
#include "database/models/vault_file.h"

#include "database/db/tables.h"

#include <nlohmann/json.hpp>

namespace quorvan {

QString VaultFile::extension() const
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot or a trailing one does not start an extension: ".profile" and "notes." both
    // give empty text, while "Scan.Final.PDF" gives ".pdf", dot included.
    if (dot <= 0 || dot == name.size() - 1) {
        return {};
    }
    return name.mid(dot).toLower();
}

nlohmann::ordered_json vaultFileToJson(const db::VaultFile& row)
{
    // JSON strings must be valid UTF-8, which raw encrypted bytes need not be, hence Base64.
    const auto b64 = [](const QByteArray& bytes) { return bytes.toBase64().toStdString(); };
    nlohmann::ordered_json json;
    json["id"] = row.id.toStdString();
    json["itemId"] = row.itemId.toStdString();
    json["encryptedName"] = b64(row.encryptedName);
    json["encryptedMimeType"] = b64(row.encryptedMimeType);
    json["dekWrapped"] = b64(row.dekWrapped);
    json["sizeBytes"] = row.sizeBytes;
    json["cipherSize"] = row.cipherSize;
    json["checksum"] = row.checksum.toStdString();
    json["blobFormat"] = row.blobFormat;
    json["hasThumbnail"] = row.hasThumbnail;
    json["sortOrder"] = row.sortOrder;
    json["createdAt"] = row.createdAt;
    json["lastModified"] = row.lastModified;
    json["tombstone"] = row.tombstone;
    // An absent device id is written as an explicit null, so the key is present in every row's
    // JSON.
    json["lastEditedByDeviceId"] =
        row.lastEditedByDeviceId ? nlohmann::ordered_json(row.lastEditedByDeviceId->toStdString()) : nullptr;
    return json;
}

} // namespace quorvan
