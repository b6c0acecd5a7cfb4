#pragma once

#include "core/backup/backup_reminder.h"
#include <QColor>
#include <QList>
#include <QString>

#include <optional>

namespace quorvan {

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

// "just now", "5m ago", "3h ago", "2 days ago" from a time in epoch milliseconds.
QString formatSyncRelative(qint64 epochMs, qint64 nowMs);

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
