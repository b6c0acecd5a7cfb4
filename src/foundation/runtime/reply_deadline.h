#pragma once

#include <QPointer>
#include <QTimer>

class QNetworkReply;

namespace quorvan {

// A deadline for a whole exchange: connection, status line, heads and body together. The
// transfer time-out of QNetworkRequest counts from the last byte, so whoever answers one byte at a
// time, or heads without end, would hold the request for good; this aborts it once the time is
// up, however busy the other side keeps it. Hold it for as long as the reply is awaited.
class ReplyDeadline {
  public:
    ReplyDeadline(QNetworkReply* reply, int deadlineMs);
    ReplyDeadline(const ReplyDeadline&) = delete;
    ReplyDeadline& operator=(const ReplyDeadline&) = delete;

    // True when the time ran out before the reply finished (it was then aborted).
    bool expired() const { return m_expired; }

  private:
    QPointer<QNetworkReply> m_reply;
    QTimer m_timer;
    bool m_expired = false;
};

} // namespace quorvan
