#pragma once

#include <QHash>
#include <QList>
#include <QString>

namespace quorvan::sync {

// The requests of each address within the last rate window.
class RequestRateLog {
  public:
    static constexpr qint64 kWindowMs = 60'000;

    // Notes a request of this address at `at`; true when there were more than max in the window.
    bool note(const QString& address, int max, qint64 at);
    // Whether another request of this address at `at` would be one too many.
    bool full(const QString& address, int max, qint64 at);
    // Drops the addresses that asked nothing within the window, once the log has grown large.
    void forgetQuiet(qint64 at, qsizetype above);

  private:
    QList<qint64>& timesOf(const QString& address, qint64 at);

    QHash<QString, QList<qint64>> m_times;
};

} // namespace quorvan::sync
