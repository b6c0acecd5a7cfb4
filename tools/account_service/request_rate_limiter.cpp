/*
 * Keeps a queue of admission times per key, oldest first, and drops entries from the front as they
 * age out. Admission checks every key before it records anything, and pruning clears out keys that
 * no longer see requests. Callers should pass times that do not run backwards.
 */
#include "request_rate_limiter.h"

#include <algorithm>

namespace quorvan::account_service {

// At least 1 ms, so the window is never zero or negative.
RequestRateLimiter::RequestRateLimiter(std::chrono::seconds window)
    : m_windowMs(std::max<qint64>(1, std::chrono::duration_cast<std::chrono::milliseconds>(window).count()))
{
}

std::optional<qint64> RequestRateLimiter::admit(const QList<Quota>& quotas, const QDateTime& now)
{
    qint64 waitMs = 0;
    for (const auto& [key, allowance] : quotas) {
        auto it = m_seen.find(key);
        if (it == m_seen.end()) {
            continue;
        }
        std::deque<QDateTime>& times = *it;
        while (!times.empty() && times.front().msecsTo(now) >= m_windowMs) {
            times.pop_front();
        }
        const auto limit = size_t(std::max(1, allowance));
        if (times.size() >= limit) {
            // Room comes back when the oldest request that keeps the key full leaves the window.
            const QDateTime& freeing = times[times.size() - limit];
            waitMs = std::max(waitMs, m_windowMs - freeing.msecsTo(now));
        }
    }
    if (waitMs > 0) {
        // Rounds up to whole seconds, so 1001 ms gives 2 and a caller who waits that long is not
        // early.
        return std::max<qint64>(1, (waitMs + 999) / 1000);
    }
    for (const Quota& quota : quotas) {
        m_seen[quota.key].push_back(now);
    }
    return std::nullopt;
}

void RequestRateLimiter::prune(const QDateTime& now)
{
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        while (!it->empty() && it->front().msecsTo(now) >= m_windowMs) {
            it->pop_front();
        }
        it = it->empty() ? m_seen.erase(it) : std::next(it);
    }
}

} // namespace quorvan::account_service
