#pragma once

#include "database/models/task_status.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace quorvan {

// One dated thing that falls due soon: a date field of an item or a task's due date.
struct ReminderEntry {
    QString itemId;
    QString itemName;
    QString itemType;
    std::optional<QString> fieldKey;
    std::optional<QString> fieldLabel;
    QDateTime dueDate; // local midnight of the due day
    bool isTask = false;
    std::optional<QString> taskName;
    std::optional<QString> parentListName;
    std::optional<TaskStatus> status;
    QList<TaskStatus> statuses; // takes no part in equality

    QString displayName() const;
    std::optional<QString> secondaryName() const;

    // Calendar days between the local due day and the local day of `today`; a day with a
    // clock change still counts as one.
    int daysUntilDue(const QDateTime& now = QDateTime::currentDateTime()) const;
    bool isDueToday(const QDateTime& now = QDateTime::currentDateTime()) const;
    bool isOverdue(const QDateTime& now = QDateTime::currentDateTime()) const;

    bool operator==(const ReminderEntry& other) const;
};

size_t qHash(const ReminderEntry& entry, size_t seed = 0);

} // namespace quorvan
