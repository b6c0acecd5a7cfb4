#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace quorvan::sync {

// Follows the bytes of one connection as they arrive and refuses a request by its head alone,
// before its body is buffered or parsed: a declared body larger than its path allows (413), a
// head that never ends within the head limit (431), a body without a declared length (411) or
// a length that is not a number (400). Requests on a kept-alive connection are followed one
// after the other.
class SyncRequestSizeGate {
  public:
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;

    // The largest body a path may carry.
    using LimitForPath = std::function<qint64(const QString& path)>;

    explicit SyncRequestSizeGate(LimitForPath limitForPath) : m_limitForPath(std::move(limitForPath)) {}

    // The status that refuses the connection's current request, or none while it may go on.
    // Once refused, the gate stays refused.
    std::optional<int> feed(const QByteArray& bytes);
    // The path of the request whose head was read last.
    const QString& lastPath() const { return m_lastPath; }

  private:
    std::optional<int> readHead(const QByteArray& head);

    LimitForPath m_limitForPath;
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
    QString m_lastPath;
    std::optional<int> m_refused;
};

} // namespace quorvan::sync
