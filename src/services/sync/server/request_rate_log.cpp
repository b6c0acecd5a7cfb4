/*
 * Counts the requests of an address over a sliding minute. Both note() and full() reach the list
 * through timesOf(), which first drops the expired times; note() then adds its own, so a request
 * found to be one too many still counts.
 */
#include "services/sync/server/request_rate_log.h"

namespace quorvan::sync {

QList<qint64>& RequestRateLog::timesOf(const QString& address, qint64 at)
{
    QList<qint64>& times = m_times[address.isEmpty() ? QStringLiteral("unknown") : address];
    times.removeIf([at](qint64 t) { return t < at - kWindowMs; });
    return times;
}

bool RequestRateLog::note(const QString& address, int max, qint64 at)
{
    QList<qint64>& times = timesOf(address, at);
    times.append(at);
    return times.size() > max;
}

bool RequestRateLog::full(const QString& address, int max, qint64 at)
{
    return timesOf(address, at).size() >= max;
}

void RequestRateLog::forgetQuiet(qint64 at, qsizetype above)
{
    if (m_times.size() < above) {
        return;
    }
    // Empty lists come from full(), which creates an entry for an address that noted nothing.
    m_times.removeIf(
        [at](const auto& entry) { return entry.value().isEmpty() || entry.value().last() < at - kWindowMs; });
}

} // namespace quorvan::sync
