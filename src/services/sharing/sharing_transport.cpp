#include "services/sharing/sharing_transport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>

#include <memory>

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
    // A contact's reply is read only up to its ceiling; the abort is queued so that the reply
    // never finishes inside its own signal.
    const auto tooLarge = std::make_shared<bool>(false);
    const QPointer<QNetworkReply> guarded(raw);
    const auto overCeiling = [tooLarge, guarded](qint64 bytes) {
        if (bytes > SharingHttpReply::kMaxBodyBytes && !*tooLarge && guarded) {
            *tooLarge = true;
            QMetaObject::invokeMethod(guarded.data(), &QNetworkReply::abort, Qt::QueuedConnection);
        }
    };
    const QMetaObject::Connection byLength =
        QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [guarded, overCeiling] {
            const QVariant length = guarded->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid()) {
                overCeiling(length.toLongLong());
            }
        });
    const QMetaObject::Connection byProgress =
        QObject::connect(raw, &QNetworkReply::downloadProgress, raw,
                         [overCeiling](qint64 received, qint64) { overCeiling(received); });
    co_await reply.get();
    QObject::disconnect(byLength);
    QObject::disconnect(byProgress);
    SharingHttpReply out;
    if (*tooLarge || reply->bytesAvailable() > SharingHttpReply::kMaxBodyBytes) {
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
