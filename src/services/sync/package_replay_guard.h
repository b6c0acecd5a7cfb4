#pragma once

#include "services/sync/sync_package.h"

#include <QHash>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace quorvan::sync {

// The server's freshness and replay check of an incoming package: too old or too far ahead is
// "package_expired"; the same sender and request id again within the window is "replayed".
// The pairs it remembers can be written out and read back, so that a restart inside the window
// does not open it to replays; the clock is injectable for tests.
class PackageReplayGuard {
  public:
    static constexpr qint64 kMaxAgeMs = 300'000;
    static constexpr qint64 kMaxFutureMs = 60'000;
    // Above this many entries, expired ones are dropped before the next look-up.
    static constexpr int kPruneAbove = 1000;
    static inline const QString expired = QStringLiteral("package_expired");
    static inline const QString replayed = QStringLiteral("replayed");

    explicit PackageReplayGuard(std::function<qint64()> clock = {}) : m_clock(std::move(clock)) {}

    // The refusal code, or none when the package may be used (it is then remembered).
    std::optional<QString> refuseStaleOrReplayed(const SyncPackage& package);
    int size() const { return int(m_seen.size()); }

    // The remembered pairs still inside the window, as JSON text.
    QString saved() const;
    // Takes back pairs written by saved(); expired ones and anything malformed are left out.
    void restore(const QString& text);

  private:
    qint64 now() const;

    std::function<qint64()> m_clock;
    // Keyed by the pair, not a joined text, so that no two (sender, request) pairs can meet.
    QHash<std::pair<QString, QString>, qint64> m_seen;
};

} // namespace quorvan::sync
