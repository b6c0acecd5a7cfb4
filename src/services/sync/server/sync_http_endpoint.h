#pragma once

#include "services/sync/server/sync_body_budget.h"
#include "services/sync/sync_transport.h"

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QTcpSocket;

namespace quorvan::sync {

// One request as the sync server's pipeline sees it.
struct SyncServerRequest {
    QByteArray method = QByteArrayLiteral("POST");
    QString path; // without the query, e.g. "/sync/push"
    QUrlQuery query;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString remoteAddress; // the caller's IP address, empty when it cannot be read

    // Header names are compared without regard to case.
    std::optional<QString> header(const char* name) const;
};

class SyncHttpEndpoint;

// How the endpoint judges a request by its head, before its body is read.
struct SyncHeadPolicy {
    // The largest body a request may carry, by its path, the sender named in "X-Device-Id"
    // (empty when none) and the caller's address. A paired device's first request on a
    // connection may be a full page.
    std::function<qint64(const QString& path, const QString& sender, const QString& address)> bodyLimit;
    // A package from this address was lately verified for this sender. Device ids are public in
    // the discovery adverts: until then a head naming a paired device is a stranger's.
    std::function<bool(const QString& address, const QString& sender)> isProven;
};

// How many connections the endpoint keeps open, how long it waits for their bytes and (its body
// limits) how many body bytes it holds at once. Anyone on the network can connect, so that no caller can hold
// handles or memory for long, and a proven peer keeps its room whatever strangers do.
struct SyncConnectionLimits : SyncBodyLimits {
    int maxConnections = 128;
    int maxPerAddress = 32;
    // From the moment a connection waits for a request until its head has arrived; for a body
    // no larger than a stranger may send, until its whole body has arrived.
    int headTimeoutMs = 10'000;
    // A proven sender's body, and a larger one whose head only names a paired device or contact,
    // is judged by its rate: each window (this long for a proven sender, the head time-out for
    // the other) must bring at least the bytes below, or what is left of the body.
    int stallTimeoutMs = 20'000;
    qint64 minBodyBytesPerWindow = 2LL * 1024 * 1024;
    // A proven sender's request that finds its address's room taken cuts the bodies of that
    // address that came slower than a device on the local network sends (after this grace),
    // such as another's trickles riding its address: one proven there sends its bodies at once.
    int slowBodyGraceMs = 2'000;
    qint64 minFastBodyBytesPerSecond = 1024 * 1024;
};

// The way back to the caller of one request: answered once, by send(). A reply dropped
// without an answer answers 500, so that no caller waits for nothing.
class SyncHttpReply {
  public:
    SyncHttpReply() = default;
    SyncHttpReply(QPointer<SyncHttpEndpoint> endpoint, quint64 id) : m_endpoint(std::move(endpoint)), m_id(id)
    {
    }
    SyncHttpReply(SyncHttpReply&& other) noexcept { *this = std::move(other); }
    SyncHttpReply& operator=(SyncHttpReply&& other) noexcept;
    SyncHttpReply(const SyncHttpReply&) = delete;
    SyncHttpReply& operator=(const SyncHttpReply&) = delete;
    ~SyncHttpReply();

    void send(const SyncReply& answer);

  private:
    QPointer<SyncHttpEndpoint> m_endpoint;
    quint64 m_id = 0;
};

// The listening half of the sync server: QHttpServer's request parsing behind a size check that
// refuses an oversized request by its head, before its body is read, and a watch on every
// connection that closes it when its bytes stop coming and keeps the number of open connections
// bounded. Every answer is JSON and may come after asynchronous work; answers go straight to the
// connection.
class SyncHttpEndpoint : public QAbstractHttpServer {
    Q_OBJECT
  public:
    using Handler = std::function<void(SyncServerRequest, SyncHttpReply)>;

    // What a connection takes from the kernel at once while it reads an admitted body. The
    // kernel lets a loopback socket's receive queue grow to tens of megabytes; taken whole, each
    // such read stood in the socket's buffer, in the size gate's look at it and in the parser's
    // body at once. Bounded, the rest waits in the kernel, which holds back the sender, and the
    // parser drains each piece before the next is read.
    static constexpr qint64 kBodyReadBytes = 256 * 1024;

    SyncHttpEndpoint(Handler handler, SyncHeadPolicy policy, SyncConnectionLimits limits,
                     QObject* parent = nullptr);
    ~SyncHttpEndpoint() override;

    // True when the address and port could be bound.
    bool listenOn(const QHostAddress& address, quint16 port);
    quint16 port() const { return m_port; }
    // The connections open now.
    int openConnections() const;
    // The most bytes one connection has held read from the kernel and not yet parsed, since the
    // endpoint began to listen.
    qint64 mostHeldUnread() const;

    static QByteArray jsonError(const QString& message);

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    friend class SyncHttpReply;
    struct Pending;
    void finish(quint64 id, const SyncReply& answer);

    Handler m_handler;
    SyncHeadPolicy m_policy;
    SyncConnectionLimits m_limits;
    QPointer<QObject> m_listener;
    quint16 m_port = 0;
    quint64 m_nextId = 1;
    std::map<quint64, std::unique_ptr<Pending>> m_pending;
};

} // namespace quorvan::sync
