/*
 * Accepts a sync package when its timestamp lies close enough to the local clock and its sender
 * and request id are not yet remembered. An accepted pair goes into `m_seen` with the time at
 * which its timestamp becomes too old. saved() and restore() carry that table across a restart as
 * a JSON list of triples.
 */
#include "services/sync/package_replay_guard.h"

#include "foundation/utils/json_input.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

namespace quorvan::sync {

qint64 PackageReplayGuard::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

std::optional<QString> PackageReplayGuard::refuseStaleOrReplayed(const SyncPackage& package)
{
    const qint64 at = now();
    const qint64 age = at - package.timestamp;
    // Both ends are inclusive: a package stamped 1,000,000 passes while the clock reads 940,000 to
    // 1,300,000.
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
    // Counted from the package's own timestamp, not its arrival, so the pair is remembered exactly
    // as long as the age check would admit the package.
    m_seen.insert(key, package.timestamp + kMaxAgeMs);
    return std::nullopt;
}

QString PackageReplayGuard::saved() const
{
    const qint64 at = now();
    nlohmann::json list = nlohmann::json::array();
    for (auto it = m_seen.cbegin(); it != m_seen.cend(); ++it) {
        if (it.value() >= at) {
            list.push_back({it.key().first.toStdString(), it.key().second.toStdString(), it.value()});
        }
    }
    return QString::fromStdString(list.dump());
}

void PackageReplayGuard::restore(const QString& text)
{
    if (text.isEmpty()) {
        return;
    }
    const auto list = parseJsonInput<nlohmann::json>(text.toUtf8());
    if (!list.is_array()) {
        return;
    }
    const qint64 at = now();
    for (const auto& entry : list) {
        if (!entry.is_array() || entry.size() != 3 || !entry[0].is_string() || !entry[1].is_string() ||
            !entry[2].is_number_integer()) {
            continue;
        }
        const qint64 until = entry[2].get<qint64>();
        if (until < at) {
            continue;
        }
        const std::pair<QString, QString> key{QString::fromStdString(entry[0].get<std::string>()),
                                              QString::fromStdString(entry[1].get<std::string>())};
        // A pair already remembered keeps the later of the two expiry times.
        m_seen.insert(key, std::max(until, m_seen.value(key, 0)));
    }
}

} // namespace quorvan::sync
