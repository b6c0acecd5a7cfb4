#pragma once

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
// refuses an oversized request by its head, before its body is read. Every answer is JSON and
// may come after asynchronous work; answers go straight to the connection.
class SyncHttpEndpoint : public QAbstractHttpServer {
    Q_OBJECT
  public:
    using Handler = std::function<void(SyncServerRequest, SyncHttpReply)>;
    using LimitForPath = std::function<qint64(const QString& path)>;

    SyncHttpEndpoint(Handler handler, LimitForPath limitForPath, QObject* parent = nullptr);
    ~SyncHttpEndpoint() override;

    // True when the address and port could be bound.
    bool listenOn(const QHostAddress& address, quint16 port);
    quint16 port() const { return m_port; }

    static QByteArray jsonError(const QString& message);

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    friend class SyncHttpReply;
    struct Pending;
    void finish(quint64 id, const SyncReply& answer);

    Handler m_handler;
    LimitForPath m_limitForPath;
    quint16 m_port = 0;
    quint64 m_nextId = 1;
    std::map<quint64, std::unique_ptr<Pending>> m_pending;
};

} // namespace quorvan::sync
