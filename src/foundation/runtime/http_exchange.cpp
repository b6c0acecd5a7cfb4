/*
 * Runs one HTTP/1.1 request over a plain or TLS socket, driven by socket signals and timers.
 * start() builds the request and connects, the ready handler sends it, and onReadable() feeds what
 * arrives to the answer reader and hands its verdict to judge(). Verdicts, time-outs and socket
 * errors meet in finish(), whose first call settles the outcome and queues the waiter's
 * resumption; cancel() settles it too but resumes at once. Both check m_ended, so an exchange ends
 * only once.
 */
#include "foundation/runtime/http_exchange.h"

#include <QNetworkProxy>

#include <algorithm>

namespace quorvan {

namespace {

// What the socket holds before this takes it, and what is taken at a time.
constexpr qint64 kSocketBufferBytes = 64 * 1024;

} // namespace

HttpExchange::HttpExchange(const QString& host, int port, Limits limits, Transport transport)
    : m_host(host), m_port(port), m_limits(limits),
      m_ownSocket(transport == Transport::tls ? new QSslSocket : new QTcpSocket), m_socket(*m_ownSocket),
      m_answer({limits.maxHeadBytes, limits.maxBodyBytes})
{
    m_socket.setProxy(QNetworkProxy::NoProxy);
    // With the buffer bounded, a peer that sends faster than onReadable() takes is held back by
    // TCP flow control instead of filling memory.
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
        // From here on a socket error is reported as cut, no longer as unreachable.
        m_connected = true;
        m_idleLimit.start(m_limits.receiveTimeoutMs);
        m_socket.write(std::exchange(m_request, {}));
    };
    if (auto* tls = qobject_cast<QSslSocket*>(&m_socket)) {
        QObject::connect(tls, &QSslSocket::encrypted, &m_socket, ready);
        // Nothing here ignores the errors, so the handshake fails and errorOccurred follows; the
        // flag lets that handler tell a bad certificate from an unreachable host.
        QObject::connect(tls, &QSslSocket::sslErrors, &m_socket, [this] { m_certificateRejected = true; });
    } else {
        QObject::connect(&m_socket, &QTcpSocket::connected, &m_socket, ready);
    }
    // Bytes sent count as progress too, so a long upload is not taken for silence from the peer.
    QObject::connect(&m_socket, &QTcpSocket::bytesWritten, &m_socket,
                     [this] { m_idleLimit.start(m_limits.receiveTimeoutMs); });
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { onReadable(); });
    QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] { onClosed(); });
    QObject::connect(&m_socket, &QTcpSocket::errorOccurred, &m_socket,
                     [this](QAbstractSocket::SocketError e) {
                         // A close by the peer may be the regular end of a body without a length,
                         // so the reader decides between whole and cut.
                         if (e == QAbstractSocket::RemoteHostClosedError) {
                             onClosed();
                         } else {
                             finish(m_certificateRejected ? Failure::certificateRejected
                                    : !m_connected        ? Failure::unreachable
                                                          : Failure::cut,
                                    m_socket.errorString());
                         }
                     });
}

HttpExchange::~HttpExchange()
{
    // abort() can emit disconnected, whose handler would otherwise run on an exchange being
    // destroyed.
    QObject::disconnect(&m_socket, nullptr, &m_socket, nullptr);
    m_socket.abort();
}

void HttpExchange::start(const QByteArray& method, const QByteArray& target, const Headers& headers,
                         const QByteArray& body)
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: " + m_host.toUtf8() + ':' +
                         QByteArray::number(m_port) + "\r\nConnection: close\r\n";
    // A GET without a body sends no length, while a POST with an empty one still sends
    // "Content-Length: 0".
    if (!body.isEmpty() || method != "GET") {
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    m_request = request + "\r\n" + body;
    // Started before the connection, so the deadline covers connecting, sending and the whole
    // answer.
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
    // The waiter may destroy this exchange as it runs on, so no member is touched after this.
    resume();
    return true;
}

void HttpExchange::onReadable()
{
    // m_ended is checked on every pass, because judge() may end the exchange while bytes are still
    // buffered.
    while (!m_ended && m_socket.bytesAvailable() > 0) {
        const QByteArray bytes = m_socket.read(std::min(m_socket.bytesAvailable(), kSocketBufferBytes));
        m_idleLimit.start(m_limits.receiveTimeoutMs);
        judge(m_answer.feed(bytes));
    }
}

void HttpExchange::onClosed()
{
    if (m_ended) {
        return;
    }
    // What is still buffered is read first; otherwise an answer that came just before the close
    // would be judged cut.
    onReadable();
    if (!m_ended) {
        judge(m_answer.close());
    }
}

void HttpExchange::judge(HttpAnswerReader::Verdict verdict)
{
    using V = HttpAnswerReader::Verdict;
    const auto failure = [verdict] {
        switch (verdict) {
        case V::reading:
        case V::whole:
            return Failure::none;
        case V::headTooLong:
            return Failure::headTooLong;
        case V::bodyTooLong:
            return Failure::bodyTooLong;
        case V::malformed:
            return Failure::malformed;
        case V::cut:
            return Failure::cut;
        }
        return Failure::malformed;
    };
    if (verdict != V::reading) {
        finish(failure(), verdict == V::whole ? QString() : m_answer.errorString());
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
        // Part of a body may have been kept before a time-out or a lost connection; it is dropped
        // so that the caller's takeBody() gives nothing.
        m_answer.takeBody();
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
    // Cleared before resuming, so a handle is never resumed twice. It is null when nobody waits
    // yet; a later co_await then finds m_ended set and does not suspend.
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
        // The lookup comes first, as the copied pointer may be to an exchange already gone. One
        // that has ended but whose waiter is still to be resumed gives false and is not counted.
        if (m_set->contains(exchange) && exchange->cancel()) {
            ++cancelled;
        }
    }
    return cancelled;
}

} // namespace quorvan
