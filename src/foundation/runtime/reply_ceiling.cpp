#include "foundation/runtime/reply_ceiling.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace quorvan {

ReplyCeiling::ReplyCeiling(QNetworkReply* reply, qint64 maxBytes) : m_reply(reply), m_maxBytes(maxBytes)
{
    reply->setReadBufferSize(kReadBufferBytes);
    m_byLength = QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this] {
        const QVariant length = m_reply ? m_reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        if (length.isValid() && length.toLongLong() > m_maxBytes) {
            exceed();
        }
    });
    m_byData = QObject::connect(reply, &QIODevice::readyRead, reply, [this] { take(); });
}

ReplyCeiling::~ReplyCeiling()
{
    QObject::disconnect(m_byLength);
    QObject::disconnect(m_byData);
}

bool ReplyCeiling::exceeded()
{
    take();
    return m_exceeded;
}

QByteArray ReplyCeiling::takeBody()
{
    take();
    if (m_exceeded) {
        return {};
    }
    return std::exchange(m_body, {});
}

void ReplyCeiling::take()
{
    // Once past the ceiling nothing more is read: the full buffer holds the network thread back
    // until the abort lands.
    while (!m_exceeded && m_reply && m_reply->bytesAvailable() > 0) {
        const qint64 room = m_maxBytes - m_body.size();
        const QByteArray chunk = m_reply->read(std::min(m_reply->bytesAvailable(), room + 1));
        if (chunk.isEmpty()) {
            return;
        }
        if (chunk.size() > room) {
            exceed();
            return;
        }
        m_body.append(chunk);
    }
}

void ReplyCeiling::exceed()
{
    if (m_exceeded) {
        return;
    }
    m_exceeded = true;
    m_body = QByteArray();
    if (m_reply) {
        QMetaObject::invokeMethod(m_reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    }
}

} // namespace quorvan
