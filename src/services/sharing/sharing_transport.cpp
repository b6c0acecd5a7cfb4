/*
 * Turns a post or get into a single HttpExchange and its end into a reply: a status with a body,
 * or an error text. Cancellation leaves as an exception instead. Each running exchange is
 * registered in m_exchanges, through which cancelAll() and the destructor reach it.
 */
#include "services/sharing/sharing_transport.h"

#include <QUrl>

#include <algorithm>

namespace quorvan::sharing {

HttpSharingTransport::HttpSharingTransport(int timeoutMs) : m_timeoutMs(timeoutMs) {}

HttpSharingTransport::~HttpSharingTransport()
{
    // Done in the body, while the members still exist: the coroutines it resumes still find
    // m_exchanges and m_tasks.
    m_exchanges.cancelAll();
}

QCoro::Task<SharingHttpReply> HttpSharingTransport::exchange(SharingTarget target, QByteArray method,
                                                             QString pathAndQuery, HttpHeaders headers,
                                                             QByteArray body, int timeoutMs)
{
    // The path goes in last, so a %20 in it is not taken for a placeholder.
    const QUrl url(QStringLiteral("http://%1:%2%3").arg(target.host).arg(target.port).arg(pathAndQuery));
    SharingHttpReply out;
    // Port 0, the default of a target, ends here without a connection.
    if (!url.isValid() || target.port <= 0 || target.port > 65535) {
        out.error = QStringLiteral("not a contact address: ") + url.toString();
        co_return out;
    }
    QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery()) {
        path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    }
    HttpExchange exchange(url.host(), target.port,
                          {timeoutMs, timeoutMs, timeoutMs, kMaxHeadBytes, SharingHttpReply::kMaxBodyBytes});
    // Declared after `exchange`, so destroyed before it: the entry does not outlive what it was
    // made for.
    const HttpExchanges::Entry underWay = m_exchanges.add(exchange);
    exchange.start(method, path, headers, body);
    const auto alive = m_tasks.guard();
    co_await exchange.finished();
    alive.check();
    // Thrown, not returned, so that a caller does not take it for a device that gave no answer.
    if (exchange.failure() == HttpExchange::Failure::cancelled) {
        throw TaskCancelled{};
    }
    if (exchange.failure() == HttpExchange::Failure::none) {
        out.status = exchange.status();
        out.body = exchange.takeBody();
    } else {
        out.error = exchange.errorString();
    }
    co_return out;
}

QCoro::Task<SharingHttpReply> HttpSharingTransport::post(SharingTarget target, QString path,
                                                         HttpHeaders headers, QByteArray body)
{
    const bool typed = std::any_of(headers.cbegin(), headers.cend(), [](const auto& header) {
        return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
    });
    if (!typed) {
        headers.prepend({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    }
    return exchange(std::move(target), QByteArrayLiteral("POST"), std::move(path), std::move(headers),
                    std::move(body), m_timeoutMs);
}

QCoro::Task<SharingHttpReply> HttpSharingTransport::get(SharingTarget target, QString pathAndQuery,
                                                        int timeoutMs)
{
    return exchange(std::move(target), QByteArrayLiteral("GET"), std::move(pathAndQuery), {}, {}, timeoutMs);
}

} // namespace quorvan::sharing
