/*
 * Walks the bytes of one connection and switches between gathering a head and counting down the
 * body it declared, so several requests in one read, or one request over many reads, are followed
 * alike. feed() hands each complete head to readHead(), which sets the body length to skip and the
 * path and sender last seen. What is unfinished stays in the members until the next feed(), so the
 * bytes must come in arrival order, each once.
 */
#include "services/sync/server/sync_request_size_gate.h"

#include <QList>

namespace quorvan::sync {

std::optional<int> SyncRequestSizeGate::feed(const QByteArray& bytes)
{
    if (m_refused) {
        return m_refused;
    }
    // Body bytes are only counted: a body arrives in pieces of up to what the socket holds, and
    // none is copied here.
    qsizetype at = 0;
    // Holds what followed a head in the same read, or the rest of the read once it is taken for
    // head bytes.
    QByteArray data;
    while (at < bytes.size() || !data.isEmpty()) {
        if (data.isEmpty() && m_bodyLeft > 0) {
            const qint64 take = std::min<qint64>(m_bodyLeft, bytes.size() - at);
            m_bodyLeft -= take;
            at += qsizetype(take);
            if (m_bodyLeft == 0) {
                ++m_completed;
            }
            continue;
        }
        if (data.isEmpty()) {
            data = bytes.mid(at);
            at = bytes.size();
        }
        // A body that starts right behind its head: with 30 bytes declared and 10 already here,
        // m_bodyLeft drops to 20 and the next read goes on counting.
        if (m_bodyLeft > 0) {
            const qint64 take = std::min<qint64>(m_bodyLeft, data.size());
            m_bodyLeft -= take;
            data.remove(0, qsizetype(take));
            if (m_bodyLeft == 0) {
                ++m_completed;
            }
            continue;
        }
        m_head += data;
        data.clear();
        // Blank lines between requests are allowed before a request line.
        while (m_head.startsWith("\r\n")) {
            m_head.remove(0, 2);
        }
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_head.size() > kMaxHeadBytes) {
                m_refused = 431;
            }
            break;
        }
        if (end > kMaxHeadBytes) {
            m_refused = 431;
            break;
        }
        const QByteArray head = m_head.left(end);
        data = m_head.mid(end + 4);
        m_head.clear();
        if (const auto refusal = readHead(head)) {
            m_refused = refusal;
            break;
        }
    }
    return m_refused;
}

std::optional<int> SyncRequestSizeGate::readHead(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray target = requestLine.value(1);
    const qsizetype query = target.indexOf('?');
    m_lastPath = QString::fromLatin1(query < 0 ? target : target.left(query));
    m_lastSender.clear();
    std::optional<qint64> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "x-device-id") {
            m_lastSender = QString::fromUtf8(value);
            continue;
        }
        if (name == "transfer-encoding") {
            return 411;
        }
        if (name == "content-length") {
            bool ok = false;
            const qint64 n = value.toLongLong(&ok);
            // Repeated lengths pass when they agree: 5 and 5 is 5, while 5 and 6 is 400, as is a
            // number too large for 64 bits.
            if (!ok || n < 0 || (length && *length != n)) {
                return 400;
            }
            length = n;
        }
    }
    const qint64 bodyBytes = length.value_or(0);
    if (bodyBytes > m_limitForHead(m_lastPath, m_lastSender)) {
        return 413;
    }
    m_bodyLeft = bodyBytes;
    m_lastBodyBytes = bodyBytes;
    ++m_heads;
    // Without a body no later byte would complete the request, so it counts as complete here.
    if (m_bodyLeft == 0) {
        ++m_completed;
    }
    return std::nullopt;
}

} // namespace quorvan::sync
