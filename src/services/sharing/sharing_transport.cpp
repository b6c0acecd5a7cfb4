#include "services/sharing/sharing_transport.h"

#include "services/sync/reply_ceiling.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>

namespace quorvan::sharing {

namespace {

QUrl urlOf(const SharingTarget& target, const QString& pathAndQuery)
{
    return QUrl(QStringLiteral("http://%1:%2%3").arg(target.host).arg(target.port).arg(pathAndQuery));
}

QCoro::Task<SharingHttpReply> finish(QNetworkReply* raw)
{
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        raw, [](QNetworkReply* r) { r->deleteLater(); });
    const sync::ReplyCeiling ceiling(raw, SharingHttpReply::kMaxBodyBytes);
    co_await reply.get();
    SharingHttpReply out;
    if (ceiling.exceeded()) {
        out.error = QStringLiteral("the reply is longer than %1 bytes").arg(SharingHttpReply::kMaxBodyBytes);
        co_return out;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        out.status = status.toInt();
        out.body = reply->readAll();
    } else {
        out.error = QStringLiteral("%1 %2").arg(int(reply->error())).arg(reply->errorString());
    }
    co_return out;
}

} // namespace

HttpSharingTransport::HttpSharingTransport(int timeoutMs)
    : m_timeoutMs(timeoutMs), m_network(std::make_unique<QNetworkAccessManager>())
{
}

HttpSharingTransport::~HttpSharingTransport() = default;

QCoro::Task<SharingHttpReply> HttpSharingTransport::post(SharingTarget target, QString path,
                                                         HttpHeaders headers, QByteArray body)
{
    QNetworkRequest request(urlOf(target, path));
    request.setTransferTimeout(m_timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    co_return co_await finish(m_network->post(request, body));
}

QCoro::Task<SharingHttpReply> HttpSharingTransport::get(SharingTarget target, QString pathAndQuery,
                                                        int timeoutMs)
{
    QNetworkRequest request(urlOf(target, pathAndQuery));
    request.setTransferTimeout(timeoutMs);
    co_return co_await finish(m_network->get(request));
}

} // namespace quorvan::sharing
