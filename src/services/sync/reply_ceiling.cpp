/*
 * Watches a reply through two signals, the announced length and the bytes received so far, and
 * aborts it once either passes the ceiling. `m_exceeded` makes sure the abort is queued a single
 * time.
 */
#include "services/sync/reply_ceiling.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace quorvan::sync {

ReplyCeiling::ReplyCeiling(QNetworkReply* reply, qint64 maxBytes) : m_reply(reply), m_maxBytes(maxBytes)
{
    m_byLength = QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this] {
        const QVariant length = m_reply ? m_reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        if (length.isValid()) {
            check(length.toLongLong());
        }
    });
    m_byProgress = QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                                    [this](qint64 received, qint64) { check(received); });
}

ReplyCeiling::~ReplyCeiling()
{
    QObject::disconnect(m_byLength);
    QObject::disconnect(m_byProgress);
}

bool ReplyCeiling::exceeded() const
{
    // Also counts the bytes waiting unread, so an excess shows even before a signal has reported
    // it.
    return m_exceeded || (m_reply && m_reply->bytesAvailable() > m_maxBytes);
}

void ReplyCeiling::check(qint64 bytes)
{
    if (bytes > m_maxBytes && !m_exceeded && m_reply) {
        m_exceeded = true;
        QMetaObject::invokeMethod(m_reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    }
}

} // namespace quorvan::sync
