/*
 * Bounds how much of a reply's body is kept. ReplyCeiling drains the reply on readyRead into a
 * BodyCeiling, which also judges the announced length; passing the ceiling either way drops the
 * bytes for good and queues an abort. exceeded() and takeBody() drain once more first, so bytes
 * still buffered count too.
 */
#include "foundation/runtime/reply_ceiling.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace quorvan {

bool BodyCeiling::append(const char* data, qint64 size)
{
    if (m_exceeded) {
        return false;
    }
    // A body of exactly the ceiling passes: with 100 allowed and 90 held, 10 more fit and 11 do
    // not.
    if (size > room()) {
        exceed();
        return false;
    }
    m_body.append(data, size);
    return true;
}

bool BodyCeiling::announce(qint64 length)
{
    if (!m_exceeded && length > m_maxBytes) {
        exceed();
    }
    return !m_exceeded;
}

void BodyCeiling::exceed()
{
    m_exceeded = true;
    m_body = QByteArray();
}

ReplyCeiling::ReplyCeiling(QNetworkReply* reply, qint64 maxBytes) : m_reply(reply), m_body(maxBytes)
{
    reply->setReadBufferSize(kReadBufferBytes);
    m_byLength = QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this] {
        const QVariant length = m_reply ? m_reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        if (length.isValid() && !m_body.announce(length.toLongLong())) {
            abortLater();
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
    return m_body.exceeded();
}

QByteArray ReplyCeiling::takeBody()
{
    take();
    return m_body.take();
}

void ReplyCeiling::take()
{
    // Once past the ceiling nothing more is read: the full buffer holds the network thread back
    // until the abort lands.
    while (!m_body.exceeded() && m_reply && m_reply->bytesAvailable() > 0) {
        // Asks for one byte beyond the room so that an overrun shows: with no room left it still
        // reads 1 byte, which append() refuses.
        const QByteArray chunk = m_reply->read(std::min(m_reply->bytesAvailable(), m_body.room() + 1));
        if (chunk.isEmpty()) {
            return;
        }
        if (!m_body.append(chunk.constData(), chunk.size())) {
            abortLater();
            return;
        }
    }
}

void ReplyCeiling::abortLater()
{
    if (m_reply) {
        QMetaObject::invokeMethod(m_reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    }
}

} // namespace quorvan
