/*
 * Works out what a reminder shows and how near it is, and defines when two reminders count as the
 * same. Day questions first reduce both instants to local calendar days, so the time of day plays
 * no part. Equality and hashing read the same fields and must be changed together, or equal
 * entries could land in different hash buckets.
 */
#include "database/models/reminder_entry.h"

#include <QHashFunctions>

#include <tuple>

namespace quorvan {

namespace {

QDate localDay(const QDateTime& instant)
{
    return instant.toLocalTime().date();
}

// The due date enters as milliseconds, so one instant expressed in two time zones compares equal.
// A status counts by its id alone; a changed label or colour does not make the entry different.
auto equalityKey(const ReminderEntry& e)
{
    return std::make_tuple(e.itemId, e.itemName, e.itemType, e.fieldKey, e.fieldLabel,
                           e.dueDate.toMSecsSinceEpoch(), e.isTask, e.taskName, e.parentListName,
                           e.status ? std::optional<QString>(e.status->id) : std::nullopt);
}

size_t hashOptional(const std::optional<QString>& value, size_t seed)
{
    return value ? ::qHash(*value, seed) : ::qHash(0, seed);
}

bool hasTaskName(const ReminderEntry& e)
{
    return e.isTask && e.taskName && !e.taskName->isEmpty();
}

} // namespace

QString ReminderEntry::displayName() const
{
    return hasTaskName(*this) ? *taskName : itemName;
}

std::optional<QString> ReminderEntry::secondaryName() const
{
    if (!hasTaskName(*this)) {
        return std::nullopt;
    }
    // A task without a parent list falls back to its item's name.
    return parentListName ? parentListName : std::optional<QString>(itemName);
}

int ReminderEntry::daysUntilDue(const QDateTime& now) const
{
    // Calendar days, not elapsed hours: a 23-hour day before tomorrow still counts as one.
    return static_cast<int>(localDay(now).daysTo(localDay(dueDate)));
}

bool ReminderEntry::isDueToday(const QDateTime& now) const
{
    return localDay(now) == localDay(dueDate);
}

bool ReminderEntry::isOverdue(const QDateTime& now) const
{
    return localDay(dueDate) < localDay(now);
}

bool ReminderEntry::operator==(const ReminderEntry& other) const
{
    return equalityKey(*this) == equalityKey(other);
}

size_t qHash(const ReminderEntry& e, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, e.itemId);
    seed = combine(seed, e.itemName);
    seed = combine(seed, e.itemType);
    seed = hashOptional(e.fieldKey, seed);
    seed = hashOptional(e.fieldLabel, seed);
    seed = combine(seed, e.dueDate.toMSecsSinceEpoch());
    seed = combine(seed, e.isTask);
    seed = hashOptional(e.taskName, seed);
    seed = hashOptional(e.parentListName, seed);
    return hashOptional(e.status ? std::optional<QString>(e.status->id) : std::nullopt, seed);
}

} // namespace quorvan
