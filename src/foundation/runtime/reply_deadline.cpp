/*
 * Aborts a reply still unfinished when a single-shot timer runs out, noting the expiry first
 * because abort() can emit finished before returning.
 */
#include "foundation/runtime/reply_deadline.h"

#include <QNetworkReply>

namespace quorvan {

ReplyDeadline::ReplyDeadline(QNetworkReply* reply, int deadlineMs) : m_reply(reply)
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
        if (m_reply && !m_reply->isFinished()) {
            m_expired = true;
            m_reply->abort();
        }
    });
    m_timer.start(deadlineMs);
}

} // namespace quorvan
