/*
 * A posted request goes straight to the handler registered for its host and port, and failures are
 * turned into what an HTTP caller would see. A missing handler throws, since no peer was reached,
 * while an exception inside the handler comes back as a 500 reply.
 */
#include "fakes/in_process_sync_transport.h"

#include "store/sync/sync_log.h"

namespace quorvan::sync {

QString InProcessSyncTransport::key(const SyncEndpoint& endpoint)
{
    return endpoint.host + QLatin1Char(':') + QString::number(endpoint.port);
}

void InProcessSyncTransport::attach(const SyncEndpoint& endpoint, SyncRequestHandler* handler)
{
    m_handlers.insert(key(endpoint), handler);
}

void InProcessSyncTransport::detach(const SyncEndpoint& endpoint)
{
    m_handlers.remove(key(endpoint));
}

QCoro::Task<SyncReply> InProcessSyncTransport::post(SyncEndpoint endpoint, SyncRequest request)
{
    auto* handler = m_handlers.value(key(endpoint));
    if (!handler) {
        throw SyncTransportError(QStringLiteral("Connection refused (%1)").arg(endpoint.baseAddress()));
    }
    // What the HTTP side adds: the caller's address and the body's type.
    request.remoteAddress = QStringLiteral("127.0.0.1");
    // A content type the caller has set is kept; only a missing one is filled in.
    if (!request.header(QByteArrayLiteral("Content-Type"))) {
        request.setHeader(QByteArrayLiteral("Content-Type"), kContentType);
    }
    try {
        co_return co_await handler->handle(std::move(request));
    } catch (const std::exception& e) {
        // The exception's text goes to the log alone; the caller gets a fixed message.
        qCWarning(lcSync) << "In-process sync handler failed:" << e.what();
        co_return SyncReply::error(500, QStringLiteral("Internal server error"));
    }
}

} // namespace quorvan::sync
