#include "foundation/runtime/http_exchange.h"

#include <QNetworkProxy>

#include <algorithm>

namespace quorvan {

namespace {

// What the socket holds before this takes it, and what is taken at a time.
constexpr qint64 kSocketBufferBytes = 64 * 1024;
// A chunk-size line carries a hexadecimal number and perhaps an extension; nothing needs more.
constexpr qsizetype kMaxChunkLineBytes = 1024;

} // namespace

HttpExchange::HttpExchange(const QString& host, int port, Limits limits, Transport transport)
    : m_host(host), m_port(port), m_limits(limits),
      m_ownSocket(transport == Transport::tls ? new QSslSocket : new QTcpSocket), m_socket(*m_ownSocket),
      m_body(limits.maxBodyBytes)
{
    m_socket.setProxy(QNetworkProxy::NoProxy);
    m_socket.setReadBufferSize(kSocketBufferBytes);
    for (QTimer* timer : {&m_connectLimit, &m_idleLimit, &m_deadline}) {
        timer->setSingleShot(true);
    }
    QObject::connect(&m_connectLimit, &QTimer::timeout, &m_socket,
                     [this] { finish(Failure::timedOut, QStringLiteral("connection timeout")); });
    QObject::connect(&m_idleLimit, &QTimer::timeout, &m_socket,
                     [this] { finish(Failure::timedOut, QStringLiteral("receive timeout")); });
    QObject::connect(&m_deadline, &QTimer::timeout, &m_socket, [this] {
        finish(Failure::timedOut,
               QStringLiteral("exchange timeout: no whole answer within %1 ms").arg(m_limits.deadlineMs));
    });
    // Over TLS the request goes once the handshake is done, which the connection's limit covers.
    const auto ready = [this] {
        m_connectLimit.stop();
        m_stage = Stage::head;
        m_idleLimit.start(m_limits.receiveTimeoutMs);
        m_socket.write(std::exchange(m_request, {}));
    };
    if (auto* tls = qobject_cast<QSslSocket*>(&m_socket)) {
        QObject::connect(tls, &QSslSocket::encrypted, &m_socket, ready);
        QObject::connect(tls, &QSslSocket::sslErrors, &m_socket, [this] { m_certificateRejected = true; });
    } else {
        QObject::connect(&m_socket, &QTcpSocket::connected, &m_socket, ready);
    }
    QObject::connect(&m_socket, &QTcpSocket::bytesWritten, &m_socket,
                     [this] { m_idleLimit.start(m_limits.receiveTimeoutMs); });
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { onReadable(); });
    QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] { onClosed(); });
    QObject::connect(&m_socket, &QTcpSocket::errorOccurred, &m_socket,
                     [this](QAbstractSocket::SocketError e) {
                         if (e == QAbstractSocket::RemoteHostClosedError) {
                             onClosed();
                         } else {
                             finish(m_certificateRejected          ? Failure::certificateRejected
                                    : m_stage == Stage::connecting ? Failure::unreachable
                                                                   : Failure::cut,
                                    m_socket.errorString());
                         }
                     });
}

HttpExchange::~HttpExchange()
{
    QObject::disconnect(&m_socket, nullptr, &m_socket, nullptr);
    m_socket.abort();
}

void HttpExchange::start(const QByteArray& method, const QByteArray& target, const Headers& headers,
                         const QByteArray& body)
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: " + m_host.toUtf8() + ':' +
                         QByteArray::number(m_port) + "\r\nConnection: close\r\n";
    if (!body.isEmpty() || method != "GET") {
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    m_request = request + "\r\n" + body;
    m_deadline.start(m_limits.deadlineMs);
    m_connectLimit.start(m_limits.connectTimeoutMs);
    if (auto* tls = qobject_cast<QSslSocket*>(&m_socket)) {
        tls->connectToHostEncrypted(m_host, quint16(m_port));
    } else {
        m_socket.connectToHost(m_host, quint16(m_port));
    }
}

bool HttpExchange::cancel()
{
    if (m_ended) {
        return false;
    }
    m_ended = true;
    m_failure = Failure::cancelled;
    m_error = QStringLiteral("cancelled");
    QObject::disconnect(&m_socket, nullptr, &m_socket, nullptr);
    m_socket.abort();
    resume();
    return true;
}

void HttpExchange::onReadable()
{
    while (!m_ended && m_socket.bytesAvailable() > 0) {
        m_pending.append(m_socket.read(std::min(m_socket.bytesAvailable(), kSocketBufferBytes)));
        m_idleLimit.start(m_limits.receiveTimeoutMs);
        if (!(m_stage == Stage::head ? readHead() : readBody())) {
            return;
        }
    }
}

void HttpExchange::onClosed()
{
    if (m_ended) {
        return;
    }
    onReadable();
    if (m_ended) {
        return;
    }
    if (m_stage == Stage::body && !m_length) {
        finish(Failure::none);
    } else {
        finish(Failure::cut, QStringLiteral("the connection closed before the answer was whole"));
    }
}

bool HttpExchange::readHead()
{
    for (;;) {
        const qsizetype end = m_pending.indexOf("\r\n\r\n");
        const qint64 length = end < 0 ? m_pending.size() : end + 4;
        if (m_headBytes + length > m_limits.maxHeadBytes) {
            finish(Failure::headTooLong,
                   QStringLiteral("the answer's heads are longer than %1 bytes").arg(m_limits.maxHeadBytes));
            return false;
        }
        if (end < 0) {
            return true;
        }
        m_headBytes += length;
        const QByteArray head = m_pending.left(end);
        m_pending.remove(0, length);
        if (!takeHead(head)) {
            return false;
        }
        if (m_stage != Stage::head) {
            return readBody();
        }
    }
}

bool HttpExchange::takeHead(const QByteArray& head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray statusLine = lines.first().trimmed();
    bool ok = statusLine.startsWith("HTTP/1.") && statusLine.size() >= 12 && statusLine[8] == ' ';
    const int status = ok ? statusLine.mid(9, 3).toInt(&ok) : 0;
    if (!ok || status < 100 || status > 999 || status == 101) {
        finish(Failure::malformed, QStringLiteral("not an HTTP answer"));
        return false;
    }
    if (status < 200) {
        // An interim head: the answer's own follows, within the same limit.
        return true;
    }
    m_status = status;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        m_headers.append({name, value});
        if (name == "content-length") {
            bool valid = false;
            const qint64 length = value.toLongLong(&valid);
            if (!valid || length < 0 || (m_length && *m_length != length)) {
                finish(Failure::malformed, QStringLiteral("a wrong Content-Length"));
                return false;
            }
            m_length = length;
        } else if (name == "transfer-encoding") {
            chunked = value.toLower().endsWith("chunked");
        }
    }
    if (chunked) {
        m_length.reset();
        m_stage = Stage::chunkSize;
        return true;
    }
    if (m_length && !m_body.announce(*m_length)) {
        finish(Failure::bodyTooLong,
               QStringLiteral("the answer is longer than %1 bytes").arg(m_limits.maxBodyBytes));
        return false;
    }
    if (status == 204 || status == 304 || (m_length && *m_length == 0)) {
        finish(Failure::none);
        return false;
    }
    m_stage = Stage::body;
    return true;
}

bool HttpExchange::readBody()
{
    const auto tooLong = [this] {
        finish(Failure::bodyTooLong,
               QStringLiteral("the answer is longer than %1 bytes").arg(m_limits.maxBodyBytes));
        return false;
    };
    for (;;) {
        switch (m_stage) {
        case Stage::body: {
            const qint64 take =
                m_length ? std::min<qint64>(m_pending.size(), *m_length - m_body.size()) : m_pending.size();
            if (!m_body.append(m_pending.constData(), take)) {
                return tooLong();
            }
            m_pending.remove(0, take);
            if (m_length && m_body.size() == *m_length) {
                finish(Failure::none);
                return false;
            }
            return true;
        }
        case Stage::chunkSize: {
            const qsizetype end = m_pending.indexOf("\r\n");
            if (end < 0) {
                if (m_pending.size() > kMaxChunkLineBytes) {
                    finish(Failure::malformed, QStringLiteral("a chunk-size line without end"));
                    return false;
                }
                return true;
            }
            QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 2);
            if (const qsizetype extension = line.indexOf(';'); extension >= 0) {
                line.truncate(extension);
            }
            bool ok = false;
            const qint64 size = line.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                finish(Failure::malformed, QStringLiteral("a wrong chunk size"));
                return false;
            }
            if (size == 0) {
                m_stage = Stage::trailers;
            } else if (!m_body.announce(m_body.size() + size)) {
                return tooLong();
            } else {
                m_chunkLeft = size;
                m_stage = Stage::chunkData;
            }
            break;
        }
        case Stage::chunkData: {
            const qint64 take = std::min<qint64>(m_pending.size(), m_chunkLeft);
            if (!m_body.append(m_pending.constData(), take)) {
                return tooLong();
            }
            m_pending.remove(0, take);
            m_chunkLeft -= take;
            if (m_chunkLeft > 0) {
                return true;
            }
            m_stage = Stage::chunkEnd;
            break;
        }
        case Stage::chunkEnd:
            if (m_pending.size() < 2) {
                return true;
            }
            if (!m_pending.startsWith("\r\n")) {
                finish(Failure::malformed, QStringLiteral("a chunk without its line end"));
                return false;
            }
            m_pending.remove(0, 2);
            m_stage = Stage::chunkSize;
            break;
        case Stage::trailers: {
            const qsizetype end = m_pending.indexOf("\r\n");
            const qint64 length = end < 0 ? m_pending.size() : end + 2;
            if (m_headBytes + length > m_limits.maxHeadBytes) {
                finish(
                    Failure::headTooLong,
                    QStringLiteral("the answer's heads are longer than %1 bytes").arg(m_limits.maxHeadBytes));
                return false;
            }
            if (end < 0) {
                return true;
            }
            m_headBytes += length;
            m_pending.remove(0, length);
            if (end == 0) {
                finish(Failure::none);
                return false;
            }
            break;
        }
        case Stage::connecting:
        case Stage::head:
            return true;
        }
    }
}

void HttpExchange::finish(Failure failure, const QString& error)
{
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_failure = failure;
    m_error = error;
    if (failure != Failure::none) {
        m_body.take();
    }
    for (QTimer* timer : {&m_connectLimit, &m_idleLimit, &m_deadline}) {
        timer->stop();
    }
    // Queued: the waiter may end this exchange, which must not happen inside the socket's signals.
    QMetaObject::invokeMethod(
        &m_socket,
        [this] {
            QObject::disconnect(&m_socket, nullptr, &m_socket, nullptr);
            m_socket.abort();
            resume();
        },
        Qt::QueuedConnection);
}

void HttpExchange::resume()
{
    if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, {})) {
        waiter.resume();
    }
}

HttpExchanges::Entry::Entry(std::shared_ptr<QSet<HttpExchange*>> set, HttpExchange* exchange)
    : m_set(std::move(set)), m_exchange(exchange)
{
    m_set->insert(m_exchange);
}

HttpExchanges::Entry::~Entry()
{
    m_set->remove(m_exchange);
}

int HttpExchanges::cancelAll()
{
    // A resumed waiter may end other exchanges or start new ones: each is looked up again.
    int cancelled = 0;
    const QList<HttpExchange*> under = m_set->values();
    for (HttpExchange* exchange : under) {
        if (m_set->contains(exchange) && exchange->cancel()) {
            ++cancelled;
        }
    }
    return cancelled;
}

} // namespace quorvan
