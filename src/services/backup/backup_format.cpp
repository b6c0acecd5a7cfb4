/*
 * Defines the names and JSON forms of a backup, turning values into text and text back into
 * values. Archive names are built from a cleaned e-mail and a time stamp and taken apart again by
 * parseArchiveName, while suffix tests tell archives from leftovers of a write. The readers differ
 * in strictness: a malformed entry in a manifest or listing raises BackupError, but a bad origin
 * or optional text counts as absent. BackupListing nests BackupInfo, which nests BackupOrigin, and
 * each level writes and reads its own object. Nothing is shared between calls except constant
 * lists and patterns built on first use.
 */
#include "services/backup/backup_format.h"

#include "database/models/setting_keys.h"
#include "foundation/utils/iso8601.h"
#include "foundation/utils/json_input.h"
#include "services/backup/backup_errors.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace quorvan::backup {

namespace {

std::string s(const QString& text)
{
    return text.toStdString();
}

// Throws nlohmann's type_error when the value is not a string, so callers either test is_string()
// first or let the exception mark the input as invalid.
QString q(const nlohmann::ordered_json& value)
{
    return QString::fromStdString(value.get<std::string>());
}

// A missing key gives none; for a present one jsonInt64 decides whether the value counts as an
// integer.
std::optional<qint64> optInt(const nlohmann::ordered_json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    return jsonInt64(*it);
}

// A value of the wrong type, null included, is treated like a missing key instead of raising an
// error. That is how the null that BackupInfo::toJson writes for an absent appVersion reads back
// as none.
std::optional<QString> optText(const nlohmann::ordered_json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return q(*it);
}

} // namespace

// The list is built on the first call and shared afterwards, so callers may hold the reference but
// must not expect a fresh copy.
const QStringList& tableMembers()
{
    static const QStringList members{QStringLiteral("items.json"),        QStringLiteral("links.json"),
                                     QStringLiteral("app_settings.json"), QStringLiteral("change_log.json"),
                                     QStringLiteral("note_indices.json"), QStringLiteral("task_indices.json"),
                                     QStringLiteral("vault_files.json")};
    return members;
}

// These are complete setting names. The "auto_backup." family is open-ended and is therefore
// recognised by prefix in isAutoBackupKey instead of being listed here.
const QStringList& deviceLocalSettingKeys()
{
    static const QStringList keys{
        setting::localSyncEnabled.name(), setting::localSyncAutoSync.name(),
        setting::localSyncDeviceName.name(), setting::localSyncKeyGenerated.name(),
        setting::localSyncKeyHolders.name(), setting::localSyncEnabledAt.name(),
        setting::sharingPendingConnectionRemovals.name(), setting::syncFullSyncOwedFlag.name(),
        setting::syncFullSyncOwedTo.name(), setting::syncHighestOwnSequence.name(),
        setting::syncPendingDisconnects.name(), setting::syncPendingRemovedEverywhere.name(),
        // Teardowns this device still owes to its gateways are its own
        // work, like the pending disconnects above.
        setting::sharingOwedGatewayTeardowns.name(),
        // Like the share rows they outweigh, which a backup leaves out.
        setting::sharingRemovedShares.name()};
    return keys;
}

bool isAutoBackupKey(const QString& key)
{
    // SQL LIKE 'auto_backup.%' is case-insensitive for ASCII and "_" matches any character.
    return key.size() >= 12 && key.left(12).compare(QStringLiteral("auto_backup."), Qt::CaseInsensitive) == 0;
}

// Works on UTF-16 units, so the result is as long as the input and a character outside the basic
// plane becomes two underscores. "a+b" and "a b" both give "a_b": the mapping cannot be reversed,
// and an e-mail read back from a file name is only this cleaned form.
QString fileSafeEmail(const QString& email)
{
    QString out;
    out.reserve(email.size());
    for (const QChar c : email) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          u == '_' || u == '@' || u == '.' || u == '-';
        out.append(keep ? c : QLatin1Char('_'));
    }
    return out;
}

// The suffix goes after the whole path, so the marker lies beside its archive as
// "<name>.quorvan.zip.keep" and isArchiveName does not take it for an archive.
QString keepMarkerOf(const QString& archivePath)
{
    return archivePath + QLatin1String(kKeepSuffix);
}

bool isAppleDoubleFile(const QString& path)
{
    return QFileInfo(path).fileName().startsWith(QStringLiteral("._"));
}

// The suffix must come last and match in case, which also rules out "<name>.quorvan.zip.partial"
// while a write is unfinished.
bool isArchiveName(const QString& path)
{
    return path.endsWith(QLatin1String(kArchiveSuffix)) && !isAppleDoubleFile(path);
}

bool isPartialName(const QString& path)
{
    // Exactly six ASCII letters or digits must follow ".partial." at the end: "x.partial.a1B2c3"
    // matches, "x.partial.a1B2" does not.
    static const QRegularExpression libraryCopy(QStringLiteral("\\.partial\\.[A-Za-z0-9]{6}$"));
    return path.endsWith(QLatin1String(kPartialSuffix)) || libraryCopy.match(path).hasMatch();
}

// Looks for the plain "<name>.partial" first, which needs no directory listing, and only then for
// the library's temporary copies.
bool hasPartialOf(const QString& directory, const QString& fileName)
{
    const QString partial = fileName + QLatin1String(kPartialSuffix);
    const QDir dir(directory);
    if (QFileInfo::exists(dir.filePath(partial))) {
        return true;
    }
    // In the name filter each "?" stands for any character, so this finds more than wanted;
    // isPartialName below narrows it to letters and digits. Hidden entries must be asked for,
    // since QDir leaves them out otherwise.
    const QStringList copies =
        dir.entryList({partial + QStringLiteral(".??????")}, QDir::Files | QDir::Hidden | QDir::System);
    return std::any_of(copies.cbegin(), copies.cend(),
                       [](const QString& name) { return isPartialName(name); });
}

// parseArchiveName expects this same prefix and stamp layout, so the two must change together. The
// stamp is exact to the second only, so two archives for one e-mail within a second get the same
// base name.
QString archiveBaseName(const QString& safeEmail, const QDateTime& localTime)
{
    return QStringLiteral("Quorvan_backup_") + safeEmail + QLatin1Char('_') +
           localTime.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
}

// The id part admits neither a dot nor a path separator, so "../x.enc" and "a.b.enc" are refused
// while "ab1.enc" and "ab1.thumb.enc" pass.
bool isValidBlobName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}\\.(thumb\\.)?enc$"));
    return pattern.match(name).hasMatch();
}

// The id is not checked here; one with other characters or more than 64 of them yields a name that
// isValidBlobName refuses.
QString blobNameOf(const QString& fileId, bool thumbnail)
{
    return fileId + (thumbnail ? QStringLiteral(".thumb.enc") : QStringLiteral(".enc"));
}

QString formatCreatedAt(const QDateTime& localTime, int microseconds)
{
    QString text = localTime.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (microseconds > 0) {
        // Only the part below a millisecond is appended, padded to three digits. With 123 ms in
        // localTime, a value of 45 gives ".123045", and so does 123045, because 123045 % 1000 is
        // 45.
        text += QStringLiteral("%1").arg(microseconds % 1000, 3, 10, QLatin1Char('0'));
    }
    return text;
}

// Failure is reported as an invalid QDateTime, not by an exception, so callers must test isValid()
// before using the result.
QDateTime parseCreatedAt(const QString& text)
{
    if (auto parsed = parseIso8601(text)) {
        return parsed->toLocalTime();
    }
    return {};
}

// ---------------------------------------------------------------- BackupOrigin

nlohmann::ordered_json BackupOrigin::toJson() const
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["device_id"] = s(deviceId);
    out["device_name"] = s(deviceName);
    if (appTitle) {
        out["app_title"] = s(*appTitle);
    }
    return out;
}

// The id must be a non-empty string, while the name may be empty but must be present. Anything
// else makes the whole origin absent. An empty title is dropped, so it reads back as no title.
std::optional<BackupOrigin> BackupOrigin::fromJson(const nlohmann::ordered_json& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto id = value.find("device_id");
    auto name = value.find("device_name");
    if (id == value.end() || !id->is_string() || id->get<std::string>().empty() || name == value.end() ||
        !name->is_string()) {
        return std::nullopt;
    }
    BackupOrigin origin{q(*id), q(*name), std::nullopt};
    if (auto title = optText(value, "app_title"); title && !title->isEmpty()) {
        origin.appTitle = title;
    }
    return origin;
}

// ---------------------------------------------------------------- BackupInfo

BackupInfo BackupInfo::copyWith(bool newKeep) const
{
    BackupInfo copy = *this;
    copy.keep = newKeep;
    return copy;
}

// Judges the path text alone and does not touch the disk. An archive at
// "<folder>/00ff00ff00ff00ff/x.quorvan.zip" yields "00ff00ff00ff00ff"; upper-case digits or
// another length yield none.
std::optional<QString> BackupInfo::setId() const
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{16}$"));
    const QString parent = QFileInfo(filePath).dir().dirName();
    if (pattern.match(parent).hasMatch()) {
        return parent;
    }
    return std::nullopt;
}

nlohmann::ordered_json BackupInfo::toJson() const
{
    using json = nlohmann::ordered_json;
    // Absent numbers are written as null, so the keys are present in every object. QString has no
    // conversion to JSON here, which is why appVersion goes through s() separately.
    auto optional = [](const auto& value) -> json { return value ? json(*value) : json(nullptr); };
    json out = json::object();
    out["filePath"] = s(filePath);
    out["fileName"] = s(fileName);
    out["email"] = s(email);
    out["createdAt"] = createdAt.toMSecsSinceEpoch();
    out["fileSize"] = fileSize;
    out["itemCount"] = itemCount;
    out["linkCount"] = linkCount;
    out["backupVersion"] = s(backupVersion);
    out["fileCount"] = optional(fileCount);
    out["totalSize"] = optional(totalSize);
    out["appVersion"] = appVersion ? json(s(*appVersion)) : json(nullptr);
    out["schemaVersion"] = optional(schemaVersion);
    out["origin"] = origin ? origin->toJson() : json(nullptr);
    out["keep"] = keep;
    return out;
}

// filePath, fileName, createdAt and fileSize are required, and a missing one makes at() throw. The
// other keys have fallbacks, but an email or backupVersion that is present and not a string still
// throws in q().
BackupInfo BackupInfo::fromJson(const nlohmann::ordered_json& value)
{
    // Two kinds of failure leave this helper: nlohmann's exception for a missing key and
    // BackupError for a value that is no integer. BackupListing::fromJsonText turns both into
    // BackupError.
    const auto wholeNumber = [&value](const char* key) {
        const std::optional<qint64> n = jsonInt64(value.at(key));
        if (!n) {
            throw BackupError(QStringLiteral("\"%1\" is not a whole number").arg(QLatin1String(key)));
        }
        return *n;
    };
    BackupInfo info;
    info.filePath = q(value.at("filePath"));
    info.fileName = q(value.at("fileName"));
    info.email = value.contains("email") ? q(value.at("email")) : QString();
    info.createdAt = QDateTime::fromMSecsSinceEpoch(wholeNumber("createdAt"));
    info.fileSize = wholeNumber("fileSize");
    info.itemCount = optInt(value, "itemCount").value_or(0);
    info.linkCount = optInt(value, "linkCount").value_or(0);
    info.backupVersion =
        value.contains("backupVersion") ? q(value.at("backupVersion")) : QStringLiteral("unknown");
    info.fileCount = optInt(value, "fileCount");
    info.totalSize = optInt(value, "totalSize");
    info.appVersion = optText(value, "appVersion");
    info.schemaVersion = optInt(value, "schemaVersion");
    // The null that toJson writes for a missing origin is not an object, so BackupOrigin::fromJson
    // returns none for it.
    if (auto it = value.find("origin"); it != value.end()) {
        info.origin = BackupOrigin::fromJson(*it);
    }
    info.keep = value.value("keep", false);
    return info;
}

ParsedArchiveName parseArchiveName(const QString& path)
{
    // The e-mail group is lazy but the pattern is anchored at both ends, so underscores inside the
    // e-mail are kept: "Quorvan_backup_a_b_<stamp>_2.quorvan.zip" gives "a_b". The trailing "_2"
    // is an optional counter and is discarded.
    static const QRegularExpression pattern(QStringLiteral(
        "^Quorvan_backup_(.+?)_(\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2})(?:_\\d+)?\\.quorvan\\.zip$"));
    const auto match = pattern.match(QFileInfo(path).fileName());
    ParsedArchiveName parsed;
    if (!match.hasMatch()) {
        return parsed;
    }
    parsed.matched = true;
    parsed.email = match.captured(1);
    const QDateTime time = QDateTime::fromString(match.captured(2), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    // The pattern checks digit counts only. A stamp with month 13 still leaves matched true and
    // the e-mail set, but createdAt stays empty.
    if (time.isValid()) {
        parsed.createdAt = time;
    }
    return parsed;
}

// ---------------------------------------------------------------- Manifest

Manifest Manifest::fromJson(nlohmann::ordered_json raw)
{
    if (!raw.is_object()) {
        throw BackupError(QStringLiteral("Backup manifest is not an object"));
    }
    Manifest m;
    auto entries = raw.find("entries");
    if (entries == raw.end() || !entries->is_object()) {
        throw BackupError(QStringLiteral("Backup manifest has no entries"));
    }
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        const auto& e = it.value();
        if (!e.is_object()) {
            throw BackupError(QStringLiteral("Backup manifest entry is not an object"));
        }
        // The contains() test must come first, because operator[] on a const object requires the
        // key to exist.
        const auto size = e.contains("size") ? jsonInt64(e["size"]) : std::nullopt;
        auto sha = e.find("sha256");
        if (!size || sha == e.end() || !sha->is_string()) {
            throw BackupError(QStringLiteral("Backup manifest entry is malformed"));
        }
        m.entries.append({QString::fromStdString(it.key()), ManifestEntry{*size, q(*sha)}});
    }
    // A missing or null list means that no blobs are kept outside the archive; any other
    // non-object is an error.
    if (auto blobs = raw.find("external_blobs"); blobs != raw.end() && !blobs->is_null()) {
        if (!blobs->is_object()) {
            throw BackupError(QStringLiteral("Backup manifest blob list is malformed"));
        }
        for (auto it = blobs->begin(); it != blobs->end(); ++it) {
            // A blob without a usable size is recorded as 0 instead of being rejected here. The
            // verification then compares that 0 with the size the blob store reports.
            std::optional<qint64> size;
            if (it.value().is_object() && it.value().contains("size")) {
                size = jsonInt64(it.value()["size"]);
            }
            m.externalBlobs.append({QString::fromStdString(it.key()), size.value_or(0)});
        }
    }
    m.itemCount = optInt(raw, "item_count");
    m.linkCount = optInt(raw, "link_count");
    m.fileCount = optInt(raw, "file_count");
    m.appVersion = optText(raw, "app_version");
    if (auto device = raw.find("device"); device != raw.end()) {
        m.origin = BackupOrigin::fromJson(*device);
    }
    // The move has to stay last: the iterators and references used above point into raw, and the
    // lookups need it intact.
    m.raw = std::move(raw);
    return m;
}

// ---------------------------------------------------------------- BackupListing

QString BackupListing::toJsonText() const
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["info"] = entry.info.toJson();
        e["folder"] = entry.fromFolder;
        list.push_back(std::move(e));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["entries"] = std::move(list);
    out["folderUnavailable"] = folderUnavailable;
    return QString::fromStdString(out.dump());
}

BackupListing BackupListing::fromJsonText(const QString& text)
{
    const auto json = parseJsonInput<nlohmann::ordered_json>(text.toUtf8());
    if (json.is_discarded()) {
        throw BackupError(QStringLiteral("not JSON"));
    }
    if (!json.is_object()) {
        throw BackupError(QStringLiteral("not an object"));
    }
    const auto entries = json.find("entries");
    if (entries == json.end() || !entries->is_array()) {
        throw BackupError(QStringLiteral("\"entries\" is not a list"));
    }
    // Reading is all or nothing: one bad entry discards the listing. A BackupError keeps its own
    // message, while other exceptions, such as nlohmann's for a missing "info", are rewrapped with
    // their text so that callers handle one type.
    try {
        BackupListing listing;
        for (const auto& e : *entries) {
            if (!e.is_object()) {
                throw BackupError(QStringLiteral("an entry is not an object"));
            }
            listing.entries.append({BackupInfo::fromJson(e.at("info")), e.at("folder").get<bool>()});
        }
        listing.folderUnavailable = json.value("folderUnavailable", false);
        return listing;
    } catch (const BackupError&) {
        throw;
    } catch (const std::exception& e) {
        throw BackupError(QString::fromUtf8(e.what()));
    }
}

// The bar starts at 0.4 for this phase: 50 of 200 gives 0.4 + 0.6 * 0.25 = 0.55. A total below 1
// returns the start value and avoids dividing by zero. The result stays within 0.4 to 1 as long as
// done lies between 0 and total.
double searchIndexProgress(qint64 done, qint64 total)
{
    if (total < 1) {
        return 0.4;
    }
    return 0.4 + 0.6 * double(done) / double(total);
}

QString searchIndexProgressText(qint64 done, qint64 total)
{
    return QStringLiteral("Rebuilding search index (%1/%2)").arg(done).arg(total);
}

} // namespace quorvan::backup
