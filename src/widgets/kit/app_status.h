#pragma once

#include "services/backup/backup_reminder.h"
#include <QColor>
#include <QList>
#include <QString>

#include <optional>

namespace quorvan {

class AppLocalizations;
struct ColorScheme;

enum class StatusTone { normal, active, attention, problem };

// One line of state for the status bar and the heading of its panel.
struct StatusSummary {
    QString icon;
    StatusTone tone = StatusTone::normal;
    QString text;
    QString title;
    bool busy = false;
};

QColor statusToneColor(const ColorScheme& scheme, StatusTone tone);

// The time since a past moment (ms since the epoch): "just now" below a minute (also for a moment
// ahead of the clock), then minutes, hours, days, each truncated ("5m ago", "2 days ago"). The
// count chooses the plural form and is written in the language's own digits.
QString formatSyncRelative(qint64 momentMs, const AppLocalizations& l10n, qint64 nowMs);
QString formatSyncRelative(qint64 momentMs, const AppLocalizations& l10n);

// What the local-sync summary reads; the local-sync view model fills it.
struct SyncStatusSource {
    struct Device {
        QString deviceId;
        std::optional<qint64> lastSyncAt; // epoch milliseconds
        bool online = false;
    };
    bool enabled = false;
    bool anySyncing = false;
    bool anyRePairNeeded = false;
    QList<Device> pairedDevices;
};

// What the backup summary reads; the automatic backup manager fills it.
struct BackupStatusSource {
    AutoBackupStatus status = AutoBackupStatus::off;
    std::optional<qint64> lastSuccessAt; // epoch milliseconds
};

StatusSummary syncStatusSummary(const SyncStatusSource& source, qint64 nowMs);
StatusSummary backupStatusSummary(const BackupStatusSource& source, qint64 nowMs);

} // namespace quorvan
