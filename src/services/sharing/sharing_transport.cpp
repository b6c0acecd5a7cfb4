#include "services/sharing/sharing_transport.h"

#include "foundation/runtime/reply_ceiling.h"
#include "foundation/runtime/reply_deadline.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QUrl>

namespace quorvan::sharing {

namespace {

QUrl urlOf(const SharingTarget& target, const QString& pathAndQuery)
{
    return QUrl(QStringLiteral("http://%1:%2%3").arg(target.host).arg(target.port).arg(pathAndQuery));
}

} // namespace

HttpSharingTransport::HttpSharingTransport(int timeoutMs)
    : m_timeoutMs(timeoutMs), m_network(std::make_unique<QNetworkAccessManager>())
{
}

HttpSharingTransport::~HttpSharingTransport() = default;

QCoro::Task<SharingHttpReply> HttpSharingTransport::finish(QNetworkReply* raw, int deadlineMs)
{
    const QPointer<QNetworkReply> reply(raw);
    const auto release = qScopeGuard([reply] {
        if (reply) {
            reply->deleteLater();
        }
    });
    ReplyCeiling ceiling(raw, SharingHttpReply::kMaxBodyBytes);
    // The transfer time-out counts from the last byte only; a trickle is cut off all the same.
    const ReplyDeadline deadline(raw, deadlineMs);
    const auto alive = m_tasks.guard();
    const bool finished = co_await m_replies.finished(raw);
    alive.check();
    if (reply && !finished) {
        throw TaskCancelled{};
    }
    SharingHttpReply out;
    if (!reply) {
        out.error = QStringLiteral("request dropped");
        co_return out;
    }
    if (deadline.expired()) {
        out.error = QStringLiteral("no whole reply within %1 ms").arg(deadlineMs);
        co_return out;
    }
    if (ceiling.exceeded()) {
        out.error = QStringLiteral("the reply is longer than %1 bytes").arg(SharingHttpReply::kMaxBodyBytes);
        co_return out;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        out.status = status.toInt();
        out.body = ceiling.takeBody();
    } else {
        out.error = QStringLiteral("%1 %2").arg(int(reply->error())).arg(reply->errorString());
    }
    co_return out;
}

QCoro::Task<SharingHttpReply> HttpSharingTransport::post(SharingTarget target, QString path,
                                                         HttpHeaders headers, QByteArray body)
{
    QNetworkRequest request(urlOf(target, path));
    request.setTransferTimeout(m_timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    co_return co_await finish(m_network->post(request, body), m_timeoutMs);
}

QCoro::Task<SharingHttpReply> HttpSharingTransport::get(SharingTarget target, QString pathAndQuery,
                                                        int timeoutMs)
{
    QNetworkRequest request(urlOf(target, pathAndQuery));
    request.setTransferTimeout(timeoutMs);
    co_return co_await finish(m_network->get(request), timeoutMs);
}

} // namespace quorvan::sharing
