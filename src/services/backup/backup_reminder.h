#pragma once

// The state automatic backup shows, the outcome of one run, and the reminder the home screen
// shows when backups are missing, stale, stuck or only on this device.

#include <QDateTime>

#include <optional>
#include <variant>

namespace quorvan {

enum class AutoBackupStatus { off, upToDate, changesPending, running, waitingForLocation, failed };

enum class AutoBackupResult { success, unavailable, failed, busy, notConfigured };

struct NeverBackedUp {
    bool operator==(const NeverBackedUp&) const = default;
};
struct BackupStale {
    qint64 days = 0;
    bool operator==(const BackupStale&) const = default;
};
struct AutoBackupStuck {
    std::optional<QDateTime> lastSuccessAt;
    bool operator==(const AutoBackupStuck&) const = default;
};
struct BackupOnlyOnDevice {
    bool operator==(const BackupOnlyOnDevice&) const = default;
};
using BackupReminder = std::variant<NeverBackedUp, BackupStale, AutoBackupStuck, BackupOnlyOnDevice>;

struct BackupReminderInput {
    bool active = false;
    std::optional<QDateTime> lastSuccessAt;
    bool appStorage = false;
    AutoBackupStatus status = AutoBackupStatus::off;
    std::optional<QDateTime> lastBackupAt;
    QDateTime now;
    std::optional<QDateTime> snoozedUntil;
    bool testFrequency = false;
    bool vaultEmpty = false;
};

struct BackupReminderPolicy {
    static std::optional<BackupReminder> evaluate(const BackupReminderInput& input);
    // The first moment after `input.now` at which time alone can change what `evaluate` gives
    // (a snooze running out, a backup turning stale or stuck, one more day of staleness); none
    // when only an event can.
    static std::optional<QDateTime> nextChange(const BackupReminderInput& input);
};

} // namespace quorvan
