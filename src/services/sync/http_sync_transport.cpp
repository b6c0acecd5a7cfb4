#include "services/sync/http_sync_transport.h"

#include <QScopeGuard>
#include <QUrl>

#include <algorithm>

namespace quorvan::sync {

HttpSyncTransport::HttpSyncTransport() = default;

HttpSyncTransport::~HttpSyncTransport()
{
    cancelAll();
}

int HttpSyncTransport::cancelAll()
{
    // A resumed caller may end other requests or start new ones: each is looked up again.
    int cancelled = 0;
    const QList<HttpExchange*> under = m_exchanges->values();
    for (HttpExchange* exchange : under) {
        if (m_exchanges->contains(exchange) && exchange->cancel()) {
            ++cancelled;
        }
    }
    return cancelled;
}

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
    HttpExchange::Headers headers{{QByteArrayLiteral("Content-Type"), kContentType}};
    for (const auto& [name, value] : request.headers) {
        headers.append({name, value});
    }
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    }
    const int deadlineMs = std::min(kExchangeDeadlineMs, connectTimeoutMs + receiveTimeoutMs);
    HttpExchange exchange(
        url.host(), endpoint.port,
        {connectTimeoutMs, receiveTimeoutMs, deadlineMs, kMaxHeadBytes, SyncReply::kMaxBodyBytes});
    const std::shared_ptr<QSet<HttpExchange*>> exchanges = m_exchanges;
    exchanges->insert(&exchange);
    const auto forget = qScopeGuard([&] { exchanges->remove(&exchange); });
    exchange.start(method, target, headers, request.body);
    const auto alive = m_tasks.guard();
    co_await exchange.finished();
    alive.check();
    switch (exchange.failure()) {
    case HttpExchange::Failure::none:
        co_return SyncReply{exchange.status(), exchange.takeBody()};
    case HttpExchange::Failure::cancelled:
        throw TaskCancelled{};
    case HttpExchange::Failure::bodyTooLong:
        throw SyncTransportError(QStringLiteral("the reply of ") + url.toString() +
                                 QStringLiteral(" is longer than %1 bytes").arg(SyncReply::kMaxBodyBytes));
    default:
        throw SyncTransportError(QStringLiteral("no reply from ") + endpoint.baseAddress() +
                                 QStringLiteral(": ") + exchange.errorString());
    }
}

} // namespace quorvan::sync
