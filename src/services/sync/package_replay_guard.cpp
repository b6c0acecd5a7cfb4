#include "services/sync/package_replay_guard.h"

#include <QDateTime>

namespace quorvan::sync {

qint64 PackageReplayGuard::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

std::optional<QString> PackageReplayGuard::refuseStaleOrReplayed(const SyncPackage& package)
{
    const qint64 at = now();
    const qint64 age = at - package.timestamp;
    if (age > kMaxAgeMs || age < -kMaxFutureMs) {
        return expired;
    }
    if (m_seen.size() > kPruneAbove) {
        for (auto it = m_seen.begin(); it != m_seen.end();) {
            it = it.value() < at ? m_seen.erase(it) : std::next(it);
        }
    }
    const std::pair<QString, QString> key{package.senderDeviceId, package.requestId};
    if (m_seen.contains(key)) {
        return replayed;
    }
    m_seen.insert(key, package.timestamp + kMaxAgeMs);
    return std::nullopt;
}

} // namespace quorvan::sync
