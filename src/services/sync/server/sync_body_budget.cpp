/*
 * Keeps the running sums that decide whether another request body may be read: in total, by
 * address, and for large bodies of unproven senders. take() tests every bound before it changes
 * anything, and give() must get the same address and share, or the sums drift. The sum over the
 * time window is the exception: give() leaves it alone, and its entries go only by age.
 */
#include "services/sync/server/sync_body_budget.h"

#include <chrono>

namespace quorvan::sync {

SyncBodyBudget::SyncBodyBudget(const SyncBodyLimits& limits, Clock clock)
    : m_limits(limits), m_clock(std::move(clock))
{
}

qint64 SyncBodyBudget::now() const
{
    if (m_clock) {
        return m_clock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 SyncBodyBudget::admittedLately(qint64 at)
{
    // Entries are in order of admission, so the expired ones are at the front. With a window of
    // 10,000 ms, a body admitted at 0 counts at 9,999 and is gone at 10,000.
    while (!m_admitted.empty() && at - m_admitted.front().first >= m_limits.unprovenLargeWindowMs) {
        m_admittedBytes -= m_admitted.front().second;
        m_admitted.pop_front();
    }
    return m_admittedBytes;
}

bool SyncBodyBudget::take(const QString& address, const Share& share)
{
    // Looked up without inserting, so that a refused body leaves no entry for its address.
    const auto found = m_byAddress.constFind(address);
    const Held held = found == m_byAddress.cend() ? Held{} : *found;
    const bool large = share.unprovenLarge > 0;
    const qint64 at = now();
    // With the default limits, a third large body of 16 MiB within ten seconds is refused (32 + 16
    // > 32), even when the first two have been given back.
    if (m_used + share.bytes > m_limits.maxBodyBytesInFlight ||
        held.bytes + share.bytes > m_limits.maxBodyBytesPerAddress ||
        held.unproven + share.unproven > m_limits.maxUnprovenBodyBytesPerAddress ||
        (large && (m_unprovenLarge + share.unprovenLarge > m_limits.maxUnprovenBodyBytesInFlight ||
                   m_unprovenLargeBodies >= m_limits.maxUnprovenLargeBodies ||
                   admittedLately(at) + share.unprovenLarge > m_limits.maxUnprovenLargeBytesPerWindow))) {
        return false;
    }
    Held& mine = m_byAddress[address];
    mine.bytes += share.bytes;
    mine.unproven += share.unproven;
    m_used += share.bytes;
    if (large) {
        m_unprovenLarge += share.unprovenLarge;
        ++m_unprovenLargeBodies;
        m_admitted.emplace_back(at, share.unprovenLarge);
        m_admittedBytes += share.unprovenLarge;
    }
    return true;
}

void SyncBodyBudget::give(const QString& address, const Share& share)
{
    m_used -= share.bytes;
    if (share.unprovenLarge > 0) {
        m_unprovenLarge -= share.unprovenLarge;
        --m_unprovenLargeBodies;
    }
    const auto it = m_byAddress.find(address);
    if (it != m_byAddress.end()) {
        it->bytes -= share.bytes;
        it->unproven -= share.unproven;
        // The unproven bytes are part of these, so at zero nothing is left and the entry can go.
        if (it->bytes <= 0) {
            m_byAddress.erase(it);
        }
    }
}

} // namespace quorvan::sync
