#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <deque>
#include <optional>

namespace quorvan::account_service {

// Meters one kind of request per key (an account's address, a client's network address) in a
// sliding window. Kept in memory only: a restart forgets at most one window of history.
class RequestRateLimiter {
  public:
    struct Quota {
        QString key;
        int allowance;
    };

    explicit RequestRateLimiter(std::chrono::seconds window);

    // Counts the request against every key when each is still within its allowance; otherwise
    // counts nothing and gives the seconds until every key has room again.
    std::optional<qint64> admit(const QList<Quota>& quotas, const QDateTime& now);
    // Forgets requests that left the window, and keys left with none.
    void prune(const QDateTime& now);

  private:
    qint64 m_windowMs;
    QHash<QString, std::deque<QDateTime>> m_seen;
};

} // namespace quorvan::account_service
