#pragma once

#include "foundation/runtime/http_answer_reader.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QSslSocket>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <utility>

namespace quorvan {

// One plain HTTP/1.1 request and its answer over a connection of its own, read here so that every
// byte taken is counted. For peers on the local network, where whoever answers at a peer's address
// may never finish: QNetworkAccessManager reads a head a byte at a time on its one network thread
// and bounds neither its length nor its time, so an endless head holds that thread, and every other
// request on it, for as long as it comes. Here the heads together (interim "100 Continue" ones
// and a chunked body's trailers included) are cut at `maxHeadBytes`, the body at `maxBodyBytes`,
// the socket's buffer is bounded, and the whole exchange has a deadline besides the time-outs for
// the connection and for each wait for a byte. The bytes are read by HttpAnswerReader, whose
// verdict does not depend on how they arrive. Over TLS (QSslSocket) for clients of services on the
// Internet, where the same holds of whoever answers. Lives on the thread that awaits it.
class HttpExchange {
  public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    struct Limits {
        int connectTimeoutMs = 60'000;
        // The longest wait for the next byte once connected.
        int receiveTimeoutMs = 60'000;
        int deadlineMs = 60'000;
        qint64 maxHeadBytes = 64 * 1024;
        qint64 maxBodyBytes = 16 * 1024 * 1024;
    };
    enum class Failure {
        none,
        unreachable,
        timedOut,
        headTooLong,
        bodyTooLong,
        malformed,
        cut,
        cancelled,
        certificateRejected
    };
    // Plain for peers on the local network (and loopback services); TLS with the system's trusted
    // certificates, checked against the host, for services on the Internet.
    enum class Transport { plain, tls };

    HttpExchange(const QString& host, int port, Limits limits, Transport transport = Transport::plain);
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;
    ~HttpExchange();

    // Connects and sends the request ("Connection: close": one exchange per connection).
    void start(const QByteArray& method, const QByteArray& target, const Headers& headers,
               const QByteArray& body);
    // Ends an exchange still under way as cancelled and resumes its waiter before returning;
    // false when it had ended already.
    bool cancel();

    struct Wait {
        HttpExchange& exchange;
        bool await_ready() const { return exchange.m_ended; }
        void await_suspend(std::coroutine_handle<> waiter) { exchange.m_waiter = waiter; }
        void await_resume() const {}
    };
    // co_await finished(): resumes once the answer is whole or the exchange failed, from the event
    // loop (never inside the socket's own signals), or at once on cancel().
    Wait finished() { return Wait{*this}; }

    Failure failure() const { return m_failure; }
    QString errorString() const { return m_error; }
    int status() const { return m_answer.status(); }
    // The answer's own head's fields, names in lower case, in the order they came.
    const Headers& headers() const { return m_answer.headers(); }
    QByteArray takeBody() { return m_answer.takeBody(); }

  private:
    void onReadable();
    void onClosed();
    // Ends the exchange once the answer's verdict is in.
    void judge(HttpAnswerReader::Verdict verdict);
    void finish(Failure failure, const QString& error = {});
    void resume();

    QString m_host;
    int m_port;
    Limits m_limits;
    std::unique_ptr<QTcpSocket> m_ownSocket;
    QTcpSocket& m_socket;
    bool m_certificateRejected = false;
    QTimer m_connectLimit;
    QTimer m_idleLimit;
    QTimer m_deadline;
    QByteArray m_request;
    bool m_connected = false;
    HttpAnswerReader m_answer;
    Failure m_failure = Failure::none;
    QString m_error;
    bool m_ended = false;
    std::coroutine_handle<> m_waiter;
};

// The exchanges of one client still under way, so that they can all be ended at once. Declare it
// before the client's task scope, which goes first.
class HttpExchanges {
  public:
    // Counts an exchange as under way for as long as it lives.
    class Entry {
      public:
        Entry(std::shared_ptr<QSet<HttpExchange*>> set, HttpExchange* exchange);
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();

      private:
        std::shared_ptr<QSet<HttpExchange*>> m_set;
        HttpExchange* m_exchange;
    };

    HttpExchanges() = default;
    HttpExchanges(const HttpExchanges&) = delete;
    HttpExchanges& operator=(const HttpExchanges&) = delete;
    ~HttpExchanges() { cancelAll(); }

    Entry add(HttpExchange& exchange) { return Entry(m_set, &exchange); }
    // Cancels every exchange under way, each waiter resumed before this returns (see
    // HttpExchange::cancel). Gives how many there were.
    int cancelAll();

  private:
    // Shared with the entries, which live in the requests' frames and may outlive this by a step.
    std::shared_ptr<QSet<HttpExchange*>> m_set = std::make_shared<QSet<HttpExchange*>>();
};

} // namespace quorvan
