/*
 * Converts entries of a shared file manifest to and from JSON, treating the incoming side
 * strictly. Both public parsers run the same template, which checks each member as it fills the
 * entry and gives up with nullopt at the first required one that fails, so a caller never receives
 * a half-filled entry. An entry takes one of two forms: a deletion, which needs only an id and a
 * modification time, or a live file with its sizes, checksum and key.
 */
#include "database/models/shared_file_entry.h"

#include "foundation/crypto/base64.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace quorvan {

namespace {

template <class Json> std::optional<qint64> integer(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    // The library keeps large positive numbers as unsigned, so the upper bound is tested before
    // the cast; otherwise 2^63 would come out negative.
    if (it->is_number_unsigned()) {
        const auto value = it->template get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return qint64(value);
    }
    return it->template get<qint64>();
}

template <class Json> std::optional<QString> text(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->template get<std::string>());
}

template <class Json> std::optional<SharedFileEntry> parse(const Json& value)
{
    // Anchored to the very end: "$" alone also matches before a final line break.
    static const QRegularExpression idPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]+")));
    static const QRegularExpression checksumPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto id = text(value, "id");
    // The length test comes before the pattern match, so the pattern only runs on ids of 1 to 64
    // characters.
    if (!id || id->isEmpty() || id->size() > SharedFileEntry::kMaxIdLength ||
        !idPattern.match(*id).hasMatch()) {
        return std::nullopt;
    }
    const auto lastModified = integer(value, "lastModified");
    if (!lastModified || *lastModified < 0) {
        return std::nullopt;
    }
    const auto deleted = value.find("deleted");
    // Only a real boolean true selects the deletion form; a "deleted" of 1 or "true" is read as a
    // live entry and needs all the required members. For a deletion, any other members are
    // ignored.
    if (deleted != value.end() && deleted->is_boolean() && deleted->template get<bool>()) {
        return SharedFileEntry::deletion(*id, *lastModified);
    }
    SharedFileEntry entry;
    entry.id = *id;
    entry.lastModified = *lastModified;
    const auto name = text(value, "name");
    // Trimming only serves to turn down blank names; the name is kept with its surrounding spaces.
    if (!name || name->trimmed().isEmpty() || name->size() > SharedFileEntry::kMaxTextLength) {
        return std::nullopt;
    }
    entry.name = *name;
    const auto mimeType = text(value, "mimeType");
    // Unlike the name, the MIME type may be empty, but it has to be present as a string.
    if (!mimeType || mimeType->size() > SharedFileEntry::kMaxTextLength) {
        return std::nullopt;
    }
    entry.mimeType = *mimeType;
    const auto sizeBytes = integer(value, "sizeBytes");
    if (!sizeBytes || *sizeBytes < 0 || *sizeBytes > SharedFileEntry::kMaxSizeBytes) {
        return std::nullopt;
    }
    entry.sizeBytes = *sizeBytes;
    const auto cipherSize = integer(value, "cipherSize");
    // The ciphertext may exceed the plain size by at most the fixed allowance: for sizeBytes 1000
    // the limit is 66536. The sum cannot overflow because sizeBytes was capped just before.
    if (!cipherSize || *cipherSize <= 0 || *cipherSize > *sizeBytes + SharedFileEntry::kCipherOverhead) {
        return std::nullopt;
    }
    entry.cipherSize = *cipherSize;
    const auto checksum = text(value, "checksum");
    if (!checksum || !checksumPattern.match(*checksum).hasMatch()) {
        return std::nullopt;
    }
    entry.checksum = *checksum;
    const auto dek = text(value, "dek");
    if (!dek) {
        return std::nullopt;
    }
    try {
        QByteArray bytes = base64::decode(*dek);
        // A key of any length other than 32 bytes rejects the whole entry, and so does text on
        // which the decoder throws.
        if (bytes.size() != 32) {
            return std::nullopt;
        }
        entry.dek = std::move(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // From here on, a missing or mistyped member takes a default instead of rejecting the entry.
    // The creation time falls back to the modification time.
    entry.blobFormat = integer(value, "blobFormat").value_or(1);
    const auto thumb = value.find("hasThumbnail");
    entry.hasThumbnail = thumb != value.end() && thumb->is_boolean() && thumb->template get<bool>();
    entry.sortOrder = integer(value, "sortOrder").value_or(0);
    entry.createdAt = integer(value, "createdAt").value_or(entry.lastModified);
    return entry;
}

} // namespace

SharedFileEntry SharedFileEntry::deletion(QString id, qint64 lastModified)
{
    SharedFileEntry entry;
    entry.id = std::move(id);
    entry.lastModified = lastModified;
    entry.deleted = true;
    return entry;
}

nlohmann::ordered_json SharedFileEntry::toJson() const
{
    nlohmann::ordered_json json;
    json["id"] = id.toStdString();
    json["lastModified"] = lastModified;
    // A deletion is written with three members only, so no name, checksum or key goes along with
    // it.
    if (deleted) {
        json["deleted"] = true;
        return json;
    }
    json["name"] = name.toStdString();
    json["mimeType"] = mimeType.toStdString();
    json["sizeBytes"] = sizeBytes;
    json["cipherSize"] = cipherSize;
    json["checksum"] = checksum.toStdString();
    json["dek"] = base64::encode(dek.value_or(QByteArray())).toStdString();
    json["blobFormat"] = blobFormat;
    json["hasThumbnail"] = hasThumbnail;
    json["sortOrder"] = sortOrder;
    json["createdAt"] = createdAt;
    return json;
}

std::optional<SharedFileEntry> SharedFileEntry::tryParse(const nlohmann::json& value)
{
    return parse(value);
}

std::optional<SharedFileEntry> SharedFileEntry::tryParse(const nlohmann::ordered_json& value)
{
    return parse(value);
}

} // namespace quorvan
