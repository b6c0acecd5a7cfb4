#pragma once

#include "services/backup/backup_format.h"

#include <QDate>
#include <QDateTime>
#include <QList>

#include <chrono>

namespace quorvan {

// Which archives of a backup set to delete: the newest few are kept, plus the newest of each
// recent slot (calendar days and Monday weeks, or fixed spans for the testing schedule).
struct RetentionPolicy {
    int keepLatest = 5;
    int firstSlots = 7;
    std::chrono::seconds firstSpan{86400};
    int secondSlots = 4;
    std::chrono::seconds secondSpan{604800};
    bool calendarSlots = true;

    static RetentionPolicy standard() { return {}; }
    static RetentionPolicy testing()
    {
        return {3, 7, std::chrono::seconds(120), 4, std::chrono::seconds(600), false};
    }

    // Positions of `times` (local times, any order) to delete, newest first. The newest archive
    // is never selected.
    QList<int> selectForDeletion(const QList<QDateTime>& times, const QDateTime& now) const;
    // The unpinned archives to delete.
    QList<backup::BackupInfo> select(const QList<backup::BackupInfo>& unpinned, const QDateTime& now) const;

    // The calendar date of a local time; the Monday of a date's week.
    static QDate dateOf(const QDateTime& time) { return time.toLocalTime().date(); }
    static QDate mondayOf(const QDate& date) { return date.addDays(1 - date.dayOfWeek()); }
};

} // namespace quorvan
