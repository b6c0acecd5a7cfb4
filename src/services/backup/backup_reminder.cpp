/*
 * Decides from plain input values which backup reminder applies, and at what later moment time
 * alone could alter that answer. Both methods keep no state and read the current time from the
 * input, and they have to share the same limits: `evaluate` changes its answer exactly at a limit,
 * so `nextChange` can name that very instant.
 */
#include "services/backup/backup_reminder.h"

namespace quorvan {

namespace {
constexpr qint64 kDayMs = 86'400'000;
constexpr qint64 kWeekMs = 7 * kDayMs;
constexpr qint64 kTestStuckMs = 120'000;
} // namespace

std::optional<BackupReminder> BackupReminderPolicy::evaluate(const BackupReminderInput& in)
{
    if (in.vaultEmpty) {
        return std::nullopt;
    }
    if (in.snoozedUntil && in.now < *in.snoozedUntil) {
        return std::nullopt;
    }
    if (in.active) {
        const bool stuck =
            in.status == AutoBackupStatus::failed || in.status == AutoBackupStatus::waitingForLocation;
        const qint64 stuckAfter = in.testFrequency ? kTestStuckMs : kDayMs;
        // With no recorded success a stuck status reminds at once; otherwise it waits out the
        // limit.
        if (stuck && (!in.lastSuccessAt || in.lastSuccessAt->msecsTo(in.now) >= stuckAfter)) {
            return AutoBackupStuck{in.lastSuccessAt};
        }
        if (in.appStorage) {
            return BackupOnlyOnDevice{};
        }
        return std::nullopt;
    }
    if (!in.lastBackupAt) {
        return NeverBackedUp{};
    }
    // Microseconds matter at the seven-day edge; Qt keeps milliseconds, which is what is stored.
    const qint64 elapsed = in.lastBackupAt->msecsTo(in.now);
    if (elapsed >= kWeekMs) {
        return BackupStale{elapsed / kDayMs};
    }
    return std::nullopt;
}

std::optional<QDateTime> BackupReminderPolicy::nextChange(const BackupReminderInput& in)
{
    std::optional<QDateTime> next;
    const auto consider = [&](const QDateTime& at) {
        if (at > in.now && (!next || at < *next)) {
            next = at;
        }
    };
    if (in.snoozedUntil) {
        consider(*in.snoozedUntil);
    }
    if (in.active) {
        if (in.lastSuccessAt) {
            consider(in.lastSuccessAt->addMSecs(in.testFrequency ? kTestStuckMs : kDayMs));
        }
    } else if (in.lastBackupAt) {
        const qint64 elapsed = in.lastBackupAt->msecsTo(in.now);
        // Before seven days the next edge is the seventh; after it, the next whole day: 7.5 days
        // elapsed gives (7 + 1) days.
        consider(in.lastBackupAt->addMSecs(elapsed < kWeekMs ? kWeekMs : (elapsed / kDayMs + 1) * kDayMs));
    }
    return next;
}

} // namespace quorvan
