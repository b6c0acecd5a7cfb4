/*
 * Turns a sync request into one HTTP exchange and its outcome into a reply or an exception. The
 * post call only supplies the method and the default time-outs; send checks the address, registers
 * the exchange so that it can be cancelled, starts it and suspends until it finishes.
 */
#include "services/sync/http_sync_transport.h"

#include <QUrl>

namespace quorvan::sync {

HttpSyncTransport::HttpSyncTransport() = default;

HttpSyncTransport::~HttpSyncTransport()
{
    // Done in the destructor's body, while the members that resumed requests use still exist.
    m_exchanges.cancelAll();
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
    // Ports such as 0 or 65536 are refused before any connection is tried.
    if (!url.isValid() || endpoint.port <= 0 || endpoint.port > 65535) {
        throw SyncTransportError(QStringLiteral("not a peer address: ") + endpoint.baseAddress());
    }
    HttpExchange::Headers headers = request.headers;
    // A Content-Type set by the caller wins; the default is added only when there is none.
    if (!request.header(QByteArrayLiteral("Content-Type"))) {
        headers.prepend({QByteArrayLiteral("Content-Type"), kContentType});
    }
    // Path and query stay percent-encoded as the request line needs them: path /a with query x=1
    // becomes /a?x=1.
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    }
    // However steadily bytes come, the exchange as a whole ends within both time-outs together.
    const int deadlineMs = connectTimeoutMs + receiveTimeoutMs;
    HttpExchange exchange(
        url.host(), endpoint.port,
        {connectTimeoutMs, receiveTimeoutMs, deadlineMs, kMaxHeadBytes, SyncReply::kMaxBodyBytes});
    // Registered before the start, so cancelAll can reach it from the outset. Declared after the
    // exchange, the entry is destroyed before it.
    const HttpExchanges::Entry underWay = m_exchanges.add(exchange);
    exchange.start(method, target, headers, request.body);
    // Taken before suspending, because the transport may be destroyed during the wait; the check
    // afterwards stops the call in that case.
    const auto alive = m_tasks.guard();
    co_await exchange.finished();
    alive.check();
    switch (exchange.failure()) {
    // The status is passed on unjudged, so a 500 returns normally and the caller must look at it.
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
