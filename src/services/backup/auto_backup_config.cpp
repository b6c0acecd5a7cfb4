/*
 * Decides when an automatic backup is due and turns the remembered backup state into JSON and
 * back. One table row per frequency feeds the small lookups, and isDue and nextDue combine those
 * spans with the times of the last change, failure and success. The with... methods return changed
 * copies, so a caller must store the result itself. toJson and fromJson share the same keys; the
 * reader takes an absent or null value as unset but throws for a value of the wrong type.
 */
#include "services/backup/auto_backup_config.h"

#include "foundation/utils/json_input.h"
#include "services/backup/backup_errors.h"

#include <nlohmann/json.hpp>

namespace quorvan {

namespace auto_backup {

namespace {

// All spans are in seconds. The id is the text kept in the stored configuration, so changing one
// makes older configurations fall back to onChange.
struct Timing {
    const char* id;
    int gap;
    int quiet; // 0: none
    int tick;
    int retry;
    bool testing;
};

const Timing& timingOf(AutoBackupFrequency f)
{
    // Indexed by the enum's numeric value, so the rows must keep the order of AutoBackupFrequency:
    // daily has the value 1 and takes the second row, with its gap of 86400 seconds.
    static const Timing table[] = {
        {"on_change", 900, 60, 30, 300, false}, {"daily", 86400, 0, 30, 300, false},
        {"weekly", 604800, 0, 30, 300, false},  {"test_on_change", 30, 5, 5, 20, true},
        {"test_1m", 60, 0, 5, 20, true},        {"test_5m", 300, 0, 5, 20, true},
    };
    return table[int(f)];
}

} // namespace

QString idOf(AutoBackupFrequency frequency)
{
    return QString::fromLatin1(timingOf(frequency).id);
}

AutoBackupFrequency frequencyFromId(const QString& id)
{
    // The bound names the last enumerator; a frequency added after it would not be found here
    // until the bound moves too.
    for (int i = 0; i <= int(AutoBackupFrequency::testEvery5Minutes); ++i) {
        if (id == QLatin1String(timingOf(AutoBackupFrequency(i)).id)) {
            return AutoBackupFrequency(i);
        }
    }
    return AutoBackupFrequency::onChange;
}

bool isTesting(AutoBackupFrequency frequency)
{
    return timingOf(frequency).testing;
}

std::chrono::seconds minimumGap(AutoBackupFrequency frequency)
{
    return std::chrono::seconds(timingOf(frequency).gap);
}

std::optional<std::chrono::seconds> quietPeriod(AutoBackupFrequency frequency)
{
    const int quiet = timingOf(frequency).quiet;
    // Zero becomes nullopt, which makes isDue skip the quiet test and nextDue leave the last
    // change out.
    return quiet > 0 ? std::optional<std::chrono::seconds>(quiet) : std::nullopt;
}

std::chrono::seconds tickInterval(AutoBackupFrequency frequency)
{
    return std::chrono::seconds(timingOf(frequency).tick);
}

std::chrono::seconds retryInterval(AutoBackupFrequency frequency)
{
    return std::chrono::seconds(timingOf(frequency).retry);
}

RetentionPolicy retention(AutoBackupFrequency frequency)
{
    return isTesting(frequency) ? RetentionPolicy::testing() : RetentionPolicy::standard();
}

bool isDue(AutoBackupFrequency frequency, bool dirty, const std::optional<QDateTime>& lastChangeAt,
           const std::optional<QDateTime>& lastFailureAt, const std::optional<QDateTime>& lastSuccessAt,
           const QDateTime& now)
{
    // A time that was never recorded does not block. The span's end is exclusive: with a retry of
    // 300 seconds, 299,999 ms after a failure still blocks and 300,000 ms does not.
    auto within = [&](const std::optional<QDateTime>& since, std::chrono::seconds span) {
        return since && since->msecsTo(now) < qint64(span.count()) * 1000;
    };
    if (!dirty || within(lastFailureAt, retryInterval(frequency)) ||
        within(lastSuccessAt, minimumGap(frequency))) {
        return false;
    }
    // Measured from the latest change, so every new change restarts the wait. With onChange,
    // changes seen at 0 s and 40 s make the backup due at 100 s, provided the gap and the retry
    // interval are over too.
    if (const auto quiet = quietPeriod(frequency); quiet && within(lastChangeAt, *quiet)) {
        return false;
    }
    return true;
}

std::optional<QDateTime> nextDue(AutoBackupFrequency frequency, bool dirty,
                                 const std::optional<QDateTime>& lastChangeAt,
                                 const std::optional<QDateTime>& lastFailureAt,
                                 const std::optional<QDateTime>& lastSuccessAt)
{
    if (!dirty) {
        return std::nullopt;
    }
    std::optional<QDateTime> latest;
    auto consider = [&](const std::optional<QDateTime>& since, std::optional<std::chrono::seconds> span) {
        if (since && span) {
            const QDateTime at = since->addSecs(span->count());
            // All waits must be over, so the latest end wins. With onChange, a success at 10:00:00
            // ends its gap at 10:15:00 and a change at 10:14:30 ends its quiet period at 10:15:30;
            // the result is 10:15:30.
            if (!latest || at > *latest) {
                latest = at;
            }
        }
    };
    consider(lastFailureAt, retryInterval(frequency));
    consider(lastSuccessAt, minimumGap(frequency));
    consider(lastChangeAt, quietPeriod(frequency));
    return latest;
}

} // namespace auto_backup

AutoBackupConfig AutoBackupConfig::firstUse()
{
    AutoBackupConfig config;
    config.enabled = true;
    config.appStorage = true;
    return config;
}

AutoBackupConfig AutoBackupConfig::withSuccess(const QDateTime& time, const QString& fileName,
                                               qint64 folderSize, const QString& stateToken) const
{
    // Built from a blank configuration instead of a copy, so that the failure time, reason and
    // detail drop out. A new field that should outlive a success must be copied here.
    AutoBackupConfig c;
    c.enabled = enabled;
    c.appStorage = appStorage;
    c.folderPath = folderPath;
    c.bookmark = bookmark;
    c.folderLabel = folderLabel;
    c.frequency = frequency;
    c.setId = setId;
    c.lastSuccessAt = time;
    c.lastFileName = fileName;
    c.lastFolderSize = folderSize;
    c.lastStateToken = stateToken;
    return c;
}

AutoBackupConfig AutoBackupConfig::withFailure(const QDateTime& time, const QString& reason,
                                               const std::optional<QString>& detail) const
{
    // The copy keeps the last success and its state token, so the vault is still compared with the
    // last backup that worked.
    AutoBackupConfig c = *this;
    c.lastFailureAt = time;
    c.lastError = reason;
    c.lastErrorDetail = detail;
    return c;
}

AutoBackupConfig AutoBackupConfig::withFolder(const QString& path, const std::optional<QString>& newBookmark,
                                              const std::optional<QString>& label) const
{
    // The history of the former place stays behind: without success and failure times neither the
    // gap nor the retry interval holds up a backup to the new folder, and without a state token
    // the vault counts as changed. appStorage falls back to false.
    AutoBackupConfig c;
    c.enabled = enabled;
    c.frequency = frequency;
    c.setId = setId;
    c.folderPath = path;
    c.bookmark = newBookmark;
    c.folderLabel = label;
    return c;
}

AutoBackupConfig AutoBackupConfig::withAppStorage() const
{
    // The folder path, bookmark and label stay empty, so choosing this location ends the use of a
    // chosen folder. The history is dropped as in withFolder.
    AutoBackupConfig c;
    c.enabled = enabled;
    c.frequency = frequency;
    c.setId = setId;
    c.appStorage = true;
    return c;
}

namespace {

using json = nlohmann::ordered_json;

json textOrNull(const std::optional<QString>& v)
{
    return v ? json(v->toStdString()) : json(nullptr);
}

qint64 floorMillis(const QDateTime& time)
{
    return time.toMSecsSinceEpoch(); // QDateTime holds whole milliseconds
}

[[noreturn]] void unreadable(const char* key)
{
    throw BackupError(QStringLiteral("Automatic backup configuration is unreadable: ") + QLatin1String(key));
}

// Missing and null give the same result, so text stored without a key still loads; only a value of
// another type throws.
std::optional<QString> readText(const json& o, const char* key)
{
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        unreadable(key);
    }
    return QString::fromStdString(it->get<std::string>());
}

bool readFlag(const json& o, const char* key)
{
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return false;
    }
    if (!it->is_boolean()) {
        unreadable(key);
    }
    return it->get<bool>();
}

std::optional<qint64> readInt(const json& o, const char* key)
{
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
        unreadable(key);
    }
    // An integer for which no qint64 comes back counts as unreadable, just like a wrong type.
    const auto n = jsonInt64(*it);
    if (!n) {
        unreadable(key);
    }
    return *n;
}

std::optional<QDateTime> readTime(const json& o, const char* key)
{
    if (const auto ms = readInt(o, key)) {
        return QDateTime::fromMSecsSinceEpoch(*ms);
    }
    return std::nullopt;
}

} // namespace

QString AutoBackupConfig::toJson() const
{
    json o = json::object();
    o["enabled"] = enabled;
    o["appStorage"] = appStorage;
    o["folderPath"] = textOrNull(folderPath);
    o["bookmark"] = textOrNull(bookmark);
    o["folderLabel"] = textOrNull(folderLabel);
    o["frequency"] = auto_backup::idOf(frequency).toStdString();
    o["setId"] = textOrNull(setId);
    o["lastSuccessAt"] = lastSuccessAt ? json(floorMillis(*lastSuccessAt)) : json(nullptr);
    o["lastFileName"] = textOrNull(lastFileName);
    o["lastFolderSize"] = lastFolderSize ? json(*lastFolderSize) : json(nullptr);
    o["lastStateToken"] = textOrNull(lastStateToken);
    o["lastFailureAt"] = lastFailureAt ? json(floorMillis(*lastFailureAt)) : json(nullptr);
    o["lastError"] = textOrNull(lastError);
    o["lastErrorDetail"] = textOrNull(lastErrorDetail);
    return QString::fromStdString(o.dump());
}

AutoBackupConfig AutoBackupConfig::fromJson(const QString& text)
{
    const json o = parseJsonInput<json>(text.toUtf8());
    if (!o.is_object()) {
        throw BackupError(QStringLiteral("Automatic backup configuration is not a JSON object"));
    }
    AutoBackupConfig c;
    // Missing flags read as false, so an empty JSON object gives the same configuration as off().
    c.enabled = readFlag(o, "enabled");
    c.appStorage = readFlag(o, "appStorage");
    c.folderPath = readText(o, "folderPath");
    c.bookmark = readText(o, "bookmark");
    c.folderLabel = readText(o, "folderLabel");
    const AutoBackupFrequency frequency =
        auto_backup::frequencyFromId(readText(o, "frequency").value_or(QString()));
    // A testing frequency never survives a reload.
    c.frequency = auto_backup::isTesting(frequency) ? AutoBackupFrequency::onChange : frequency;
    c.setId = readText(o, "setId");
    c.lastSuccessAt = readTime(o, "lastSuccessAt");
    c.lastFileName = readText(o, "lastFileName");
    c.lastFolderSize = readInt(o, "lastFolderSize");
    c.lastStateToken = readText(o, "lastStateToken");
    c.lastFailureAt = readTime(o, "lastFailureAt");
    c.lastError = readText(o, "lastError");
    c.lastErrorDetail = readText(o, "lastErrorDetail");
    return c;
}

} // namespace quorvan
