#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace quorvan::sync {

// Follows the bytes of one connection as they arrive and refuses a request by its head alone,
// before its body is buffered or parsed: a declared body larger than its path and sender allow
// (413), a head that never ends within the head limit (431), a body without a declared length
// (411) or a length that is not a number (400). Requests on a kept-alive connection are followed
// one after the other.
class SyncRequestSizeGate {
  public:
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;

    // The largest body a request may carry, by its path and the sender its head names in
    // "X-Device-Id" (empty when none).
    using LimitForHead = std::function<qint64(const QString& path, const QString& sender)>;

    explicit SyncRequestSizeGate(LimitForHead limitForHead) : m_limitForHead(std::move(limitForHead)) {}

    // The status that refuses the connection's current request, or none while it may go on.
    // Once refused, the gate stays refused.
    std::optional<int> feed(const QByteArray& bytes);
    // The path and sender of the request whose head was read last.
    const QString& lastPath() const { return m_lastPath; }
    const QString& lastSender() const { return m_lastSender; }
    // The body length the last head declared.
    qint64 lastBodyBytes() const { return m_lastBodyBytes; }
    // Heads read so far, and requests whose head and whole body have arrived.
    int headsRead() const { return m_heads; }
    int completedRequests() const { return m_completed; }
    // Part of a request (its head or its body) has arrived, not all of it.
    bool midRequest() const { return m_bodyLeft > 0 || !m_head.isEmpty(); }
    // The head of the current request has arrived and its body is still coming.
    bool readingBody() const { return m_bodyLeft > 0; }
    qint64 bodyBytesLeft() const { return m_bodyLeft; }

  private:
    std::optional<int> readHead(const QByteArray& head);

    LimitForHead m_limitForHead;
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
    QString m_lastPath;
    QString m_lastSender;
    qint64 m_lastBodyBytes = 0;
    int m_heads = 0;
    int m_completed = 0;
    std::optional<int> m_refused;
};

} // namespace quorvan::sync
