#include "services/sync/http_sync_transport.h"

#include "foundation/runtime/reply_ceiling.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>

namespace quorvan::sync {

HttpSyncTransport::HttpSyncTransport()
{
    // Peers are on the local network: never through a proxy, never with cookies or redirects.
    m_network.setProxy(QNetworkProxy::NoProxy);
    m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpSyncTransport::~HttpSyncTransport() = default;

QCoro::Task<SyncReply> HttpSyncTransport::post(SyncEndpoint endpoint, SyncRequest request)
{
    return send(std::move(endpoint), QByteArrayLiteral("POST"), std::move(request), m_connectTimeoutMs,
                m_receiveTimeoutMs);
}

QCoro::Task<SyncReply> HttpSyncTransport::send(SyncEndpoint endpoint, QByteArray method, SyncRequest request,
                                               int connectTimeoutMs, int receiveTimeoutMs)
{
    const QUrl url(endpoint.url(request.route));
    if (!url.isValid() || endpoint.port <= 0 || endpoint.port > 65535) {
        throw SyncTransportError(QStringLiteral("not a peer address: ") + endpoint.baseAddress());
    }
    QNetworkRequest http(url);
    http.setHeader(QNetworkRequest::ContentTypeHeader, kContentType);
    for (const auto& [name, value] : request.headers) {
        http.setRawHeader(name, value);
    }
    http.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    http.setTransferTimeout(receiveTimeoutMs);
    // A GET may carry a signed body (the bridges query).
    QPointer<QNetworkReply> reply = method == "GET" && request.body.isEmpty() ? m_network.get(http)
                                    : method == "POST"
                                        ? m_network.post(http, request.body)
                                        : m_network.sendCustomRequest(http, method, request.body);
    const auto release = qScopeGuard([reply] {
        if (reply) {
            reply->deleteLater();
        }
    });
    // The connection itself must come up within its own time-out.
    QTimer connectLimit;
    connectLimit.setSingleShot(true);
    QObject::connect(&connectLimit, &QTimer::timeout, reply.data(), [reply] {
        if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isNull()) {
            reply->abort();
        }
    });
    QObject::connect(reply.data(), &QNetworkReply::uploadProgress, &connectLimit, &QTimer::stop);
    QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, &connectLimit, &QTimer::stop);
    // Read only up to the ceiling: whoever answers in our peer's place could send any amount.
    ReplyCeiling ceiling(reply.data(), SyncReply::kMaxBodyBytes);
    connectLimit.start(connectTimeoutMs);
    const auto alive = m_tasks.guard();
    const bool finished = co_await m_replies.finished(reply.data());
    alive.check();
    if (!reply) {
        throw SyncTransportError(QStringLiteral("request to ") + url.toString() +
                                 QStringLiteral(" was dropped"));
    }
    if (!finished) {
        throw TaskCancelled{};
    }
    if (ceiling.exceeded()) {
        throw SyncTransportError(QStringLiteral("the reply of ") + url.toString() +
                                 QStringLiteral(" is longer than %1 bytes").arg(SyncReply::kMaxBodyBytes));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isNull() || status.toInt() <= 0) {
        throw SyncTransportError(QStringLiteral("no reply from ") + endpoint.baseAddress() +
                                 QStringLiteral(": ") + reply->errorString());
    }
    co_return SyncReply{status.toInt(), ceiling.takeBody()};
}

} // namespace quorvan::sync
