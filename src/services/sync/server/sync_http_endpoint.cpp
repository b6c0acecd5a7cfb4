#include "services/sync/server/sync_http_endpoint.h"

#include "services/sync/server/sync_request_size_gate.h"

#include <QHash>
#include <QHttpServerRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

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
    case 503:
        return QStringLiteral("Server temporarily unavailable - please retry");
    default:
        return QStringLiteral("Malformed request");
    }
}

// The caller's address as the server compares it: an IPv4 address in its plain form.
QString addressText(const QHostAddress& peer)
{
    if (peer.isNull()) {
        return {};
    }
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : peer.toString();
}

// What a connection may hold while its head is judged: a whole head, with room. Left unbounded,
// each wake takes all the kernel holds (megabytes from a sender that pushes its body without
// waiting for an answer), and a stranger refused by its head would cost as much as one read.
constexpr qint64 kHeadBufferBytes = 64 * 1024;

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Watches one connection ahead of the HTTP parser. Connected to readyRead before the parser is,
// so it sees each arrival first: a request refused by its head is answered here, its bytes are
// read away unparsed and the connection is closed. It also keeps the connection's deadline: a
// head (and a stranger's body) must arrive within the head time-out of the moment the connection
// began to wait for it, a larger body must keep its rate window by window, and while a request
// is being answered nothing runs out. A request counts as its sender's (never cut for room, its
// body from the room strangers cannot take, the longer window) only when a package from this
// connection's address was verified for that sender; a head naming a paired device is not enough.
class ConnectionWatch : public QObject {
  public:
    // Cuts the slow bodies of an address for a proven sender's request there; whether any went.
    using CutSlowBodies = std::function<bool(const QString& address)>;

    ConnectionWatch(QTcpSocket* socket, const SyncHeadPolicy& policy, const SyncConnectionLimits& limits,
                    std::shared_ptr<SyncBodyBudget> budget, CutSlowBodies cutSlowBodies,
                    std::shared_ptr<qint64> mostHeldUnread)
        : QObject(socket), m_socket(socket), m_policy(policy), m_limits(limits),
          m_cutSlowBodies(std::move(cutSlowBodies)), m_mostHeldUnread(std::move(mostHeldUnread)),
          m_gate([this](const QString& path, const QString& sender) {
              return m_policy.bodyLimit(path, sender, m_address);
          }),
          m_budget(std::move(budget)), m_address(addressText(socket->peerAddress())), m_since(steadyMs())
    {
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] { deadlinePassed(); });
        connect(socket, &QTcpSocket::readyRead, this, [this] { check(); });
        m_deadline.start(m_limits.headTimeoutMs);
    }

    ~ConnectionWatch() override { release(); }

    const QString& address() const { return m_address; }
    // Since when the connection has waited for its current request.
    qint64 since() const { return m_since; }
    bool isOpen() const { return m_socket->state() != QAbstractSocket::UnconnectedState; }
    // A proven sender's request that has begun and is not answered yet is never cut off.
    bool mayBeClosedForRoom() const
    {
        return !(m_proven && (m_gate.readingBody() || m_answered < m_completed));
    }
    void close() { m_socket->abort(); }

    // A body this connection reads, slower than a device on the local network sends it.
    bool readsSlowBody(qint64 now) const
    {
        const qint64 elapsed = now - m_bodySince;
        return m_gate.readingBody() && elapsed >= m_limits.slowBodyGraceMs &&
               m_bodyReceived * 1000 < m_limits.minFastBodyBytesPerSecond * elapsed;
    }
    // Ends the connection and gives its room back at once.
    void cutForRoom() { cutOff(); }

    // The answer to one complete request went out.
    void answered()
    {
        ++m_answered;
        if (m_answered >= m_completed) {
            // The parser keeps the request it read last, body and all, until the connection
            // reads on or ends: a stranger's large body holds its room as long.
            if (m_held.unprovenLarge > 0) {
                m_heldUntilRead = true;
            } else {
                release();
            }
            // The next head is judged from a bounded buffer again, once nothing of it waits there.
            if (m_socket->bytesAvailable() == 0) {
                m_socket->setReadBufferSize(kHeadBufferBytes);
            }
            m_since = steadyMs();
            m_deadline.start(m_limits.headTimeoutMs);
        }
    }

  private:
    bool proven(const QString& sender) const
    {
        return !sender.isEmpty() && !m_address.isEmpty() && m_policy.isProven(m_address, sender);
    }

    void check()
    {
        if (std::exchange(m_heldUntilRead, false)) {
            release();
        }
        if (m_refused) {
            m_socket->readAll();
            return;
        }
        const bool waiting = !m_gate.midRequest() && m_answered >= m_completed;
        const int heads = m_gate.headsRead();
        const QByteArray bytes = m_socket->peek(m_socket->bytesAvailable());
        *m_mostHeldUnread = std::max(*m_mostHeldUnread, qint64(bytes.size()));
        if (m_gate.readingBody()) {
            m_windowBytes += bytes.size();
            m_bodyReceived += bytes.size();
        }
        auto refusal = m_gate.feed(bytes);
        if (!refusal && m_gate.headsRead() > heads) {
            if (m_gate.headsRead() - m_answered > 1) {
                // A request sent before the one ahead of it is answered. The parser does not
                // hand on pipelined requests one by one, and an answer written now could be
                // taken for another request's: the connection ends with none.
                cutOff();
                return;
            }
            refusal = startRequest();
        }
        if (refusal) {
            refuse(*refusal);
            return;
        }
        if (m_gate.completedRequests() > m_completed) {
            // Being answered: the handler may take as long as it needs.
            m_completed = m_gate.completedRequests();
            m_deadline.stop();
        } else if (waiting && m_gate.midRequest()) {
            m_since = steadyMs();
            if (!(m_rated && m_gate.readingBody())) {
                m_deadline.start(m_limits.headTimeoutMs);
            }
        }
    }

    // The head of a new request has arrived: its body is judged by who is proven to send it.
    std::optional<int> startRequest()
    {
        const qint64 length = m_gate.lastBodyBytes();
        m_proven = proven(m_gate.lastSender());
        m_rated = m_proven || length > m_policy.bodyLimit(m_gate.lastPath(), QString(), QString());
        if (length > 0) {
            // Each request's body counts until it is answered; a body that does not fit waits.
            const qint64 unproven = m_proven ? 0 : length;
            const SyncBodyBudget::Share share{length, unproven, m_rated ? unproven : 0};
            if (!m_budget->take(m_address, share) &&
                !(m_proven && m_cutSlowBodies(m_address) && m_budget->take(m_address, share))) {
                return 503;
            }
            m_bodySince = steadyMs();
            m_bodyReceived = 0;
            bodyAdmitted();
            m_held.bytes += share.bytes;
            m_held.unproven += share.unproven;
            m_held.unprovenLarge += share.unprovenLarge;
        }
        if (m_rated && m_gate.readingBody()) {
            m_windowBytes = 0;
            m_windowNeeds = std::min(m_limits.minBodyBytesPerWindow, m_gate.bodyBytesLeft());
            m_deadline.start(window());
        }
        return std::nullopt;
    }

    // A body that took its room is read at the pace it comes, which its room and rate bound, a
    // bounded piece at a time: the parser drains each piece as it comes, which lets the socket
    // read the next.
    void bodyAdmitted()
    {
        m_socket->setReadBufferSize(SyncHttpEndpoint::kBodyReadBytes);
        if (!m_drainsBody) {
            // Connected now, after the parser: each arrival is seen by it first.
            m_drainsBody = true;
            connect(m_socket, &QTcpSocket::readyRead, this, [this] { bodyParsed(); });
        }
    }

    // The parser reads a request under a transaction of the socket that it ends with the whole
    // request, so that every byte of a body it has taken in stays in the socket's buffer as well
    // (twice the body at its end), and a bounded buffer fills up with them and stops reading.
    // Past the head, the parser never goes back in what it has read: what it took is let go
    // and the transaction begun again where it stands.
    void bodyParsed()
    {
        if (m_refused || !m_gate.readingBody() || !m_socket->isTransactionStarted()) {
            return;
        }
        m_socket->commitTransaction();
        m_socket->startTransaction();
        if (m_socket->bytesAvailable() == 0) {
            // Reading, stopped while the buffer was full, resumes at a read of the empty buffer.
            m_socket->readAll();
        }
    }

    void deadlinePassed()
    {
        // A large body that kept its rate over the window has the next one; nothing else goes on.
        if (m_rated && m_gate.readingBody() && m_windowBytes >= m_windowNeeds) {
            m_windowNeeds = std::min(m_limits.minBodyBytesPerWindow, m_gate.bodyBytesLeft());
            m_windowBytes = 0;
            m_deadline.start(window());
            return;
        }
        m_socket->abort();
    }

    // A proven peer's body has the longer window; a body whose head only names one has the head's.
    int window() const { return m_proven ? m_limits.stallTimeoutMs : m_limits.headTimeoutMs; }

    void refuse(int status)
    {
        m_refused = true;
        release();
        // A caller that does not take the answer is cut off all the same.
        m_rated = false;
        m_deadline.start(m_limits.headTimeoutMs);
        m_socket->setProperty("quorvanRefused", true);
        m_socket->readAll();
        m_socket->write(httpAnswer(status, SyncHttpEndpoint::jsonError(refusalText(status)), true));
        m_socket->disconnectFromHost();
    }

    void cutOff()
    {
        m_refused = true;
        release();
        m_deadline.stop();
        m_socket->setProperty("quorvanRefused", true);
        m_socket->readAll();
        m_socket->abort();
    }

    void release()
    {
        if (m_held.bytes > 0) {
            m_budget->give(m_address, std::exchange(m_held, {}));
        }
    }

    QTcpSocket* m_socket;
    const SyncHeadPolicy& m_policy;
    const SyncConnectionLimits& m_limits;
    CutSlowBodies m_cutSlowBodies;
    std::shared_ptr<qint64> m_mostHeldUnread;
    SyncRequestSizeGate m_gate;
    std::shared_ptr<SyncBodyBudget> m_budget;
    SyncBodyBudget::Share m_held;
    QString m_address;
    qint64 m_since;
    QTimer m_deadline;
    qint64 m_windowBytes = 0;
    qint64 m_windowNeeds = 0;
    qint64 m_bodySince = 0;
    qint64 m_bodyReceived = 0;
    int m_completed = 0;
    int m_answered = 0;
    bool m_proven = false;
    bool m_rated = false;
    bool m_refused = false;
    bool m_drainsBody = false;
    bool m_heldUntilRead = false;
};

// Accepts connections up to the limits. A newcomer over a limit takes the place of the
// connection that waited longest without a proven sender's request in progress (an idle or
// unproven caller's), so that strangers holding connections open cannot lock paired devices
// out; when there is none, the newcomer is closed at once.
class GuardedTcpServer : public QTcpServer {
  public:
    GuardedTcpServer(const SyncHeadPolicy& policy, const SyncConnectionLimits& limits, QObject* parent)
        : QTcpServer(parent), m_policy(policy), m_limits(limits)
    {
    }

    int openConnections()
    {
        prune();
        return int(m_watches.size());
    }
    qint64 mostHeldUnread() const { return *m_mostHeldUnread; }

  protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // What the connection holds before its head's verdict (see ConnectionWatch::bodyAdmitted).
        socket->setReadBufferSize(kHeadBufferBytes);
        prune();
        const QString address = addressText(socket->peerAddress());
        const auto fromAddress = std::count_if(m_watches.cbegin(), m_watches.cend(),
                                               [&](const auto& w) { return w->address() == address; });
        if ((fromAddress >= m_limits.maxPerAddress && !makeRoom(address)) ||
            (m_watches.size() >= m_limits.maxConnections && !makeRoom(QString()))) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        m_watches.append(new ConnectionWatch(
            socket, m_policy, m_limits, m_budget, [this](const QString& from) { return cutSlowBodies(from); },
            m_mostHeldUnread));
        addPendingConnection(socket);
    }

  private:
    void prune()
    {
        m_watches.removeIf([](const QPointer<ConnectionWatch>& w) { return !w || !w->isOpen(); });
    }

    bool cutSlowBodies(const QString& address)
    {
        const qint64 now = steadyMs();
        QList<ConnectionWatch*> slow;
        for (const auto& w : std::as_const(m_watches)) {
            if (w && w->address() == address && w->readsSlowBody(now)) {
                slow.append(w);
            }
        }
        for (ConnectionWatch* w : std::as_const(slow)) {
            w->cutForRoom();
        }
        return !slow.isEmpty();
    }

    // Closes the connection of `address` (of any address when empty) that waited longest and
    // may be closed; false when none may.
    bool makeRoom(const QString& address)
    {
        ConnectionWatch* oldest = nullptr;
        for (const auto& w : std::as_const(m_watches)) {
            if ((address.isEmpty() || w->address() == address) && w->mayBeClosedForRoom() &&
                (!oldest || w->since() < oldest->since())) {
                oldest = w;
            }
        }
        if (!oldest) {
            return false;
        }
        oldest->close();
        prune();
        return true;
    }

    const SyncHeadPolicy& m_policy;
    const SyncConnectionLimits& m_limits;
    std::shared_ptr<SyncBodyBudget> m_budget = std::make_shared<SyncBodyBudget>(m_limits);
    std::shared_ptr<qint64> m_mostHeldUnread = std::make_shared<qint64>(0);
    QList<QPointer<ConnectionWatch>> m_watches;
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

SyncHttpEndpoint::SyncHttpEndpoint(Handler handler, SyncHeadPolicy policy, SyncConnectionLimits limits,
                                   QObject* parent)
    : QAbstractHttpServer(parent), m_handler(std::move(handler)), m_policy(std::move(policy)),
      m_limits(limits)
{
}

SyncHttpEndpoint::~SyncHttpEndpoint()
{
    // Its connections watch through the policy and limits held here: they go first.
    delete m_listener.data();
}

bool SyncHttpEndpoint::listenOn(const QHostAddress& address, quint16 port)
{
    auto* server = new GuardedTcpServer(m_policy, m_limits, this);
    if (!server->listen(address, port)) {
        delete server;
        return false;
    }
    m_port = server->serverPort();
    m_listener = server;
    bind(server);
    return true;
}

int SyncHttpEndpoint::openConnections() const
{
    auto* server = static_cast<GuardedTcpServer*>(m_listener.data());
    return server ? server->openConnections() : 0;
}

qint64 SyncHttpEndpoint::mostHeldUnread() const
{
    auto* server = static_cast<GuardedTcpServer*>(m_listener.data());
    return server ? server->mostHeldUnread() : 0;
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
    r.remoteAddress = addressText(request.remoteAddress());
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
        for (QObject* child : socket->children()) {
            if (auto* watch = dynamic_cast<ConnectionWatch*>(child)) {
                watch->answered();
            }
        }
    }
}

} // namespace quorvan::sync
