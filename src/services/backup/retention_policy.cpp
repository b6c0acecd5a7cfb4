/*
 * Works out deletions by gathering the positions to keep and returning the rest. The latest few,
 * the first slots and the second slots add to one shared set, so an archive survives if a single
 * rule wants it. The select overload maps archives to creation times and the chosen positions back
 * to archives; leaving out pinned ones is the caller's part.
 */
#include "services/backup/retention_policy.h"

#include <QSet>

#include <algorithm>
#include <functional>
#include <numeric>

namespace quorvan {

QList<int> RetentionPolicy::selectForDeletion(const QList<QDateTime>& times, const QDateTime& now) const
{
    if (times.isEmpty()) {
        return {};
    }
    QList<int> order(times.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return times[a] > times[b]; });

    QSet<int> kept;
    for (int i = 0; i < std::min<qsizetype>(keepLatest, order.size()); ++i) {
        kept.insert(order[i]);
    }
    // Covers a keepLatest of 0.
    kept.insert(order.first());

    // Calendar slots count days between dates, so a daylight-saving change (a 23- or 25-hour
    // day) never moves an archive into another slot.
    const QDate today = dateOf(now);
    const QDate thisMonday = mondayOf(today);
    auto slotOf = [&](const QDateTime& time, bool first) -> qint64 {
        if (calendarSlots) {
            const QDate date = dateOf(time);
            // With today a Wednesday, last Sunday is day slot 3 and, its Monday lying 7 days
            // before this one, week slot 1.
            return first ? date.daysTo(today) : mondayOf(date).daysTo(thisMonday) / 7;
        }
        // Integer division rounds toward zero, so a time 30 s ahead with a 120 s span would give
        // -30000 / 120000 = 0 and take the current slot.
        if (time > now) {
            return -1;
        }
        const qint64 span = (first ? firstSpan : secondSpan).count() * 1000;
        return time.msecsTo(now) / span;
    };
    for (const bool first : {true, false}) {
        const int slotCount = first ? firstSlots : secondSlots;
        QSet<qint64> met;
        // Newest first, so the first position met in a slot is its newest.
        for (const int position : order) {
            const qint64 slot = slotOf(times[position], first);
            if (slot >= 0 && slot < slotCount && !met.contains(slot)) {
                met.insert(slot);
                kept.insert(position);
            }
        }
    }
    QList<int> doomed;
    for (const int position : order) {
        if (!kept.contains(position)) {
            doomed.append(position);
        }
    }
    return doomed;
}

QList<backup::BackupInfo> RetentionPolicy::select(const QList<backup::BackupInfo>& unpinned,
                                                  const QDateTime& now) const
{
    QList<QDateTime> times;
    for (const auto& info : unpinned) {
        times.append(info.createdAt);
    }
    QList<backup::BackupInfo> out;
    for (const int position : selectForDeletion(times, now)) {
        out.append(unpinned[position]);
    }
    return out;
}

} // namespace quorvan
