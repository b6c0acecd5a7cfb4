#include "services/sync/server/sync_http_endpoint.h"

#include "services/sync/server/sync_request_size_gate.h"

#include <QHttpServerRequest>
#include <QTcpServer>
#include <QTcpSocket>

#include <nlohmann/json.hpp>

namespace quorvan::sync {

namespace {

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// One whole JSON answer. Written directly to the connection, so that an answer given after
// asynchronous work depends on nothing but the connection still being there.
QByteArray httpAnswer(int status, const QByteArray& body, bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    out += "content-type: application/json\r\ncontent-length: " + QByteArray::number(body.size()) + "\r\n";
    if (close) {
        out += "connection: close\r\n";
    }
    out += "\r\n" + body;
    return out;
}

QString refusalText(int status)
{
    switch (status) {
    case 411:
        return QStringLiteral("Content-Length required");
    case 413:
        return QStringLiteral("Request body too large");
    case 431:
        return QStringLiteral("Request head too large");
    default:
        return QStringLiteral("Malformed request");
    }
}

// Watches a connection's incoming bytes ahead of the HTTP parser. Connected to readyRead before
// the parser is, so it sees each arrival first; a refused request is answered here, its bytes
// are read away unparsed and the connection is closed.
class SizeWatch : public QObject {
  public:
    SizeWatch(QTcpSocket* socket, SyncHttpEndpoint::LimitForPath limit)
        : QObject(socket), m_socket(socket), m_gate(std::move(limit))
    {
        connect(socket, &QTcpSocket::readyRead, this, [this] { check(); });
    }

  private:
    void check()
    {
        if (m_refused) {
            m_socket->readAll();
            return;
        }
        const auto refusal = m_gate.feed(m_socket->peek(m_socket->bytesAvailable()));
        if (!refusal) {
            return;
        }
        m_refused = true;
        m_socket->setProperty("quorvanRefused", true);
        m_socket->readAll();
        m_socket->write(httpAnswer(*refusal, SyncHttpEndpoint::jsonError(refusalText(*refusal)), true));
        m_socket->disconnectFromHost();
    }

    QTcpSocket* m_socket;
    SyncRequestSizeGate m_gate;
    bool m_refused = false;
};

class GuardedTcpServer : public QTcpServer {
  public:
    GuardedTcpServer(SyncHttpEndpoint::LimitForPath limit, QObject* parent)
        : QTcpServer(parent), m_limit(std::move(limit))
    {
    }

  protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        new SizeWatch(socket, m_limit);
        addPendingConnection(socket);
    }

  private:
    SyncHttpEndpoint::LimitForPath m_limit;
};

} // namespace

std::optional<QString> SyncServerRequest::header(const char* name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(QByteArray(name), Qt::CaseInsensitive) == 0) {
            return QString::fromUtf8(value);
        }
    }
    return std::nullopt;
}

struct SyncHttpEndpoint::Pending {
    QPointer<QTcpSocket> socket;
};

SyncHttpReply& SyncHttpReply::operator=(SyncHttpReply&& other) noexcept
{
    if (this != &other) {
        if (m_endpoint && m_id) {
            m_endpoint->finish(m_id,
                               {500, SyncHttpEndpoint::jsonError(QStringLiteral("Internal server error"))});
        }
        m_endpoint = std::move(other.m_endpoint);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

SyncHttpReply::~SyncHttpReply()
{
    if (m_endpoint && m_id) {
        m_endpoint->finish(m_id, {500, SyncHttpEndpoint::jsonError(QStringLiteral("Internal server error"))});
    }
}

void SyncHttpReply::send(const SyncReply& answer)
{
    if (m_endpoint && m_id) {
        m_endpoint->finish(std::exchange(m_id, 0), answer);
    }
    m_id = 0;
}

SyncHttpEndpoint::SyncHttpEndpoint(Handler handler, LimitForPath limitForPath, QObject* parent)
    : QAbstractHttpServer(parent), m_handler(std::move(handler)), m_limitForPath(std::move(limitForPath))
{
}

SyncHttpEndpoint::~SyncHttpEndpoint() = default;

bool SyncHttpEndpoint::listenOn(const QHostAddress& address, quint16 port)
{
    auto* server = new GuardedTcpServer(m_limitForPath, this);
    if (!server->listen(address, port)) {
        delete server;
        return false;
    }
    m_port = server->serverPort();
    bind(server);
    return true;
}

QByteArray SyncHttpEndpoint::jsonError(const QString& message)
{
    return QByteArray::fromStdString(nlohmann::ordered_json{{"error", message.toStdString()}}.dump());
}

bool SyncHttpEndpoint::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (socket->property("quorvanRefused").toBool()) {
        return true;
    }
    SyncServerRequest r;
    switch (request.method()) {
    case QHttpServerRequest::Method::Get:
        r.method = "GET";
        break;
    case QHttpServerRequest::Method::Put:
        r.method = "PUT";
        break;
    case QHttpServerRequest::Method::Delete:
        r.method = "DELETE";
        break;
    case QHttpServerRequest::Method::Post:
        r.method = "POST";
        break;
    case QHttpServerRequest::Method::Head:
        r.method = "HEAD";
        break;
    case QHttpServerRequest::Method::Options:
        r.method = "OPTIONS";
        break;
    case QHttpServerRequest::Method::Patch:
        r.method = "PATCH";
        break;
    default:
        r.method = "OTHER";
        break;
    }
    r.path = request.url().path();
    r.query = request.query();
    for (const auto& [name, value] : request.headers()) {
        r.headers.append({name, value});
    }
    r.body = request.body();
    const QHostAddress peer = request.remoteAddress();
    if (!peer.isNull()) {
        bool isV4 = false;
        const quint32 v4 = peer.toIPv4Address(&isV4);
        r.remoteAddress = isV4 ? QHostAddress(v4).toString() : peer.toString();
    }
    const quint64 id = m_nextId++;
    m_pending.emplace(id, std::make_unique<Pending>(Pending{socket}));
    m_handler(std::move(r), SyncHttpReply(this, id));
    return true;
}

void SyncHttpEndpoint::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

void SyncHttpEndpoint::finish(quint64 id, const SyncReply& answer)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end()) {
        return;
    }
    const QPointer<QTcpSocket> socket = it->second->socket;
    m_pending.erase(it);
    // A caller that left while its request was served gets nothing.
    if (socket && socket->state() == QAbstractSocket::ConnectedState) {
        socket->write(httpAnswer(answer.status, answer.body, false));
    }
}

} // namespace quorvan::sync
