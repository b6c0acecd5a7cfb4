#pragma once

// How a sync client reaches a peer's sync server, and how a server answers one request.
//
//   SyncTransport        the client's side: POST a body to a route of a peer, get status and body.
//                        The HTTP implementation talks to the peer's QHttpServer; the in-process one
//                        (in_process_sync_transport.h) calls a SyncRequestHandler directly, so
//                        that two cores converge in one process without sockets.
//   SyncRequestHandler   the server's side: one request in, one reply out, exactly what a route
//                        receives and answers over HTTP (status, JSON body). The HTTP server feeds
//                        it from QHttpServer; the in-process transport calls it directly.
//
// Both sides use the same request and reply values, so a handler answers the in-process
// transport and the HTTP server alike. The payload shapes of the routes are in sync_wire.h.

#include "foundation/runtime/quorvan_error.h"
#include "foundation/utils/json_input.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace quorvan::sync {

// Where a peer's sync server listens.
struct SyncEndpoint {
    QString host;
    int port = 0;

    // "http://" + host + ":" + port
    QString baseAddress() const
    {
        return QStringLiteral("http://") + host + QLatin1Char(':') + QString::number(port);
    }
    QString url(const QString& route) const { return baseAddress() + route; }
    bool operator==(const SyncEndpoint&) const = default;
};

// One POST to a route. Header names are compared without regard to case.
struct SyncRequest {
    QString route; // the path alone, e.g. "/sync/push"
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Filled by the server side only: the caller's address as the server saw it ("127.0.0.1").
    QString remoteAddress;

    std::optional<QByteArray> header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) {
                return value;
            }
        }
        return std::nullopt;
    }
    void setHeader(const QByteArray& name, const QByteArray& value)
    {
        for (auto& [key, old] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) {
                old = value;
                return;
            }
        }
        headers.append({name, value});
    }
};

// What a route answered, whatever the status. The body is JSON text ("application/json").
struct SyncReply {
    // The longest body a client takes: as much as a server takes in one request, a package with a
    // file chunk or a page of changes. Longer replies are cut off unread.
    static constexpr qsizetype kMaxBodyBytes = 16 * 1024 * 1024;
    // Members and elements of a reply read as a plain object (not a package): an error, a pairing
    // or health answer, or the list of bridges, one per sharing contact.
    static constexpr std::size_t kMaxJsonItems = 4096;

    int status = 200;
    QByteArray body;

    bool ok() const { return status >= 200 && status < 300; }
    // The body as a JSON object, or none when it is not one (or too long or too deep to read).
    std::optional<nlohmann::ordered_json> jsonObject() const
    {
        auto value = parseJsonInput<nlohmann::ordered_json>(
            body, JsonLimits(std::size_t(kMaxBodyBytes), kMaxJsonItems));
        if (value.is_discarded() || !value.is_object()) {
            return std::nullopt;
        }
        return value;
    }
    // The "error" text of a JSON object body, or none.
    std::optional<QString> errorCode() const
    {
        const auto object = jsonObject();
        if (!object) {
            return std::nullopt;
        }
        const auto it = object->find("error");
        if (it == object->end() || !it->is_string()) {
            return std::nullopt;
        }
        return QString::fromStdString(it->get<std::string>());
    }

    static SyncReply json(int status, const nlohmann::ordered_json& object)
    {
        return {status, QByteArray::fromStdString(object.dump())};
    }
    static SyncReply error(int status, const QString& code)
    {
        return json(status, nlohmann::ordered_json{{"error", code.toStdString()}});
    }
};

// No reply at all: the connection was refused, the peer is unreachable, the exchange timed out
// or was cut off, or the reply ran past SyncReply::kMaxBodyBytes and was dropped unread. A run
// that meets it is worth retrying.
class SyncTransportError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The client's way to a peer. Implementations give every reply that arrived, whatever its
// status, and throw SyncTransportError only when none did. They wait at most the connect and
// receive time-outs below for a connection and for each reply, and both together for the whole
// exchange (connection, heads and body), however steadily bytes come.
class SyncTransport {
  public:
    static constexpr int kConnectTimeoutMs = 60'000;
    static constexpr int kReceiveTimeoutMs = 60'000;
    static inline const QByteArray kContentType = QByteArrayLiteral("application/json");

    virtual ~SyncTransport() = default;
    virtual QCoro::Task<SyncReply> post(SyncEndpoint endpoint, SyncRequest request) = 0;
};

// The server's answer to one request, as every route gives it. Failures that are the server's
// own are answered (status 500), not thrown; a handler that throws is treated as a 500 by the
// transport.
class SyncRequestHandler {
  public:
    virtual ~SyncRequestHandler() = default;
    virtual QCoro::Task<SyncReply> handle(SyncRequest request) = 0;
};

} // namespace quorvan::sync
