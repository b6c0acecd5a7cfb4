#pragma once

// What this device remembers about its automatic backups, its stored JSON form, and the
// backup frequencies with the timing rules that decide when an automatic backup is due.
// Value types and pure functions only.

#include "services/backup/retention_policy.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace quorvan {

enum class AutoBackupFrequency { onChange, daily, weekly, testOnChange, testEveryMinute, testEvery5Minutes };

namespace auto_backup {

QString idOf(AutoBackupFrequency frequency);
// The frequency with that id; onChange for anything else.
AutoBackupFrequency frequencyFromId(const QString& id);
bool isTesting(AutoBackupFrequency frequency);
std::chrono::seconds minimumGap(AutoBackupFrequency frequency);
// Only the change-driven frequencies wait for a quiet period.
std::optional<std::chrono::seconds> quietPeriod(AutoBackupFrequency frequency);
std::chrono::seconds tickInterval(AutoBackupFrequency frequency);
std::chrono::seconds retryInterval(AutoBackupFrequency frequency);
RetentionPolicy retention(AutoBackupFrequency frequency);

bool isDue(AutoBackupFrequency frequency, bool dirty, const std::optional<QDateTime>& lastChangeAt,
           const std::optional<QDateTime>& lastFailureAt, const std::optional<QDateTime>& lastSuccessAt,
           const QDateTime& now);
// When the next automatic backup becomes due; none when the vault is not dirty or no time applies.
std::optional<QDateTime> nextDue(AutoBackupFrequency frequency, bool dirty,
                                 const std::optional<QDateTime>& lastChangeAt,
                                 const std::optional<QDateTime>& lastFailureAt,
                                 const std::optional<QDateTime>& lastSuccessAt);

} // namespace auto_backup

struct AutoBackupConfig {
    bool enabled = false;
    bool appStorage = false;
    std::optional<QString> folderPath;
    std::optional<QString> bookmark;
    std::optional<QString> folderLabel;
    AutoBackupFrequency frequency = AutoBackupFrequency::onChange;
    std::optional<QString> setId;
    std::optional<QDateTime> lastSuccessAt;
    std::optional<QString> lastFileName;
    std::optional<qint64> lastFolderSize;
    std::optional<QString> lastStateToken;
    std::optional<QDateTime> lastFailureAt;
    std::optional<QString> lastError;
    std::optional<QString> lastErrorDetail;
    bool operator==(const AutoBackupConfig&) const = default;

    static AutoBackupConfig off() { return {}; }
    static AutoBackupConfig firstUse();

    bool hasLocation() const { return appStorage || folderPath.has_value(); }
    bool isActive() const { return enabled && hasLocation(); }

    AutoBackupConfig withSuccess(const QDateTime& time, const QString& fileName, qint64 folderSize,
                                 const QString& stateToken) const;
    AutoBackupConfig withFailure(const QDateTime& time, const QString& reason,
                                 const std::optional<QString>& detail = std::nullopt) const;
    AutoBackupConfig withFolder(const QString& path, const std::optional<QString>& bookmark,
                                const std::optional<QString>& label) const;
    AutoBackupConfig withAppStorage() const;

    QString toJson() const;
    // Throws BackupError for text that is not a configuration.
    static AutoBackupConfig fromJson(const QString& text);
};

} // namespace quorvan
